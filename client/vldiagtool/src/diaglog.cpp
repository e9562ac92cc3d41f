/*
 * Appends timestamped lines to log.txt inside a switch folder, and only when that folder is a real
 * directory owned by the effective user or a system account that no group or other user can write.
 * SwitchFolderFd opens and checks the folder once per process. Each public Log function asks it
 * first, so with the switch absent they return before building any text. Append then opens log.txt
 * relative to that descriptor for every line and writes only to a regular file of the caller that
 * has a single link.
 */
#include "diaglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vldiag {

namespace {

// The switch folder's descriptor, opened once per process; -1 when logging is off.
int SwitchFolderFd() {
  // The lambda runs once, at the first call, and C++ guarantees this even across threads. Its
  // result, a descriptor or -1, is kept for the whole process, so a folder created later changes
  // nothing until the next run.
  static int fd = [] {
    int d = open(LogSwitchFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) return -1;
    struct stat st{};
    bool ok = fstat(d, &st) == 0 && S_ISDIR(st.st_mode) &&
              (st.st_uid == geteuid() || vl::paths::IsSystemAccount(st.st_uid)) && (st.st_mode & 022) == 0;
    if (!ok) {
      close(d);
      return -1;
    }
    return d;
  }();
  return fd;
}

void Append(const std::string& text) {
  int dir = SwitchFolderFd();
  if (dir < 0) return;
  int fd = openat(dir, "log.txt", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st{};
  // A file with another owner or more than one hard link is closed without writing, so a link
  // placed in the folder cannot steer the lines elsewhere.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm{};
    localtime_r(&now, &tm);
    // The format gives 21 characters for a four-digit year, well inside the 32-byte buffer. n is
    // the count strftime wrote, used as the length.
    size_t n = strftime(stamp, sizeof stamp, "%d-%m-%Y %H:%M:%S: ", &tm);
    std::string line = std::string(stamp, n) + text + "\n";
    // One write: O_APPEND places the whole line at the end, never between another's bytes.
    ssize_t w;
    do {
      w = write(fd, line.data(), line.size());
    } while (w < 0 && errno == EINTR);
  }
  close(fd);
}

}  // namespace

std::string LogSwitchFolder() { return vl::paths::LogDir() + "/TraceTool"; }

void LogLine(std::u16string_view text) {
  if (SwitchFolderFd() < 0) return;
  Append(vl::U8(text));
}

void LogPair(std::u16string_view first, std::u16string_view second) {
  if (SwitchFolderFd() < 0) return;
  Append(vl::U8(first) + ": " + vl::U8(second));
}

void LogCount(std::u16string_view first, std::u16string_view second, int count) {
  if (SwitchFolderFd() < 0) return;
  Append(vl::U8(first) + ": " + vl::U8(second) + ": " + std::to_string(count));
}

void LogResult(std::u16string_view text, int value) {
  if (SwitchFolderFd() < 0) return;
  Append(vl::U8(text) + ": " + std::to_string(value));
}

}  // namespace vldiag
