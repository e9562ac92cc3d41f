#include "vltraycore/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vltray {
namespace {

// A real folder of this user with no access for anyone else.
bool PrivateFolder(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string LockPath(std::string_view name, DWORD session) {
  std::string dir = AgentRuntimeDir();
  if (dir.empty()) return {};
  return dir + "/" + std::string(name) + "-" + std::to_string(session) + ".lock";
}

}  // namespace

std::string AgentRuntimeDir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || run[0] != '/' || !PrivateFolder(run)) return {};
  std::string dir = std::string(run) + "/veltrane";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return PrivateFolder(dir) ? dir : std::string();
}

SessionLock::~SessionLock() { Release(); }

void SessionLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

LockResult SessionLock::Acquire(std::string_view name, DWORD session) {
  Release();
  std::string path = LockPath(name, session);
  if (path.empty()) return LockResult::NoRuntime;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LockResult::Failed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    return e == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
  }
  fd_ = fd;
  return LockResult::Held;
}

bool SessionLock::IsHeld(std::string_view name, DWORD session) {
  std::string path = LockPath(name, session);
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace vltray
