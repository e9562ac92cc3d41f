/*
 * Builds, writes and removes the boot-time cleanup units, and carries out the cleanup run they
 * start. CreateCleanupTask checks the program, renders the service text with each argument quoted,
 * then writes both units atomically and, outside a private root, reloads systemd and enables the
 * timer. DeleteCleanupTask logs the service file's owner and mode, disables the timer, removes
 * both units and reloads. DeleteTraceFiles is the run itself: each named folder is opened only
 * after path and ownership checks, its non-folder entries are removed through that descriptor, and
 * the folders are removed afterwards.
 */
#include "cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diaglog.h"
#include "vlcommon/systemdunit.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vldiag {

namespace {

constexpr char kSwitch[] = "/DeleteFiles";

// An Environment= assignment in double quotes: '\' and '"' escaped, '%' doubled.
std::string QuoteEnvironment(const std::string& text) {
  // Any control character makes the whole result empty, which callers take as "cannot be written";
  // for example a%b"c comes out as "a%%b\"c" with its surrounding quotes.
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return {};
    if (c == '%') out += '%';
    else if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The folder opened when it may be emptied: absolute, no link on the way, a folder of the
// system account that no one else can write. -1 otherwise.
int OpenOwnFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return -1;
  char real[PATH_MAX];
  if (!realpath(folder.c_str(), real)) return -1;
  std::string norm = folder;
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  // Trailing slashes are dropped before the comparison, so "/x/y/" matches its real path "/x/y"; a
  // link, "." or ".." anywhere on the way makes realpath differ and refuses the folder.
  if (norm != real) return -1;
  // O_NOFOLLOW refuses a link put at the last component after realpath ran, and the fstat below
  // checks the opened folder itself rather than the path.
  int fd = open(norm.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  // The 022 mask rejects group or other write bits: 0755 passes, 0775 is refused.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !vl::paths::IsSystemAccount(st.st_uid) || (st.st_mode & 022)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Removes the folder's entries that are not folders (a link itself, never its target).
bool DeleteFilesIn(int fd) {
  // The listing gets its own duplicate because closedir closes the descriptor it was given; fd
  // stays open for fstatat and the removals.
  int listFd = dup(fd);
  if (listFd < 0) return false;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return false;
  }
  // Names are collected first and removed only after the listing is closed, so the folder is not
  // changed while readdir walks it.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    // Only entries confirmed as folders are skipped; an entry whose fstatat fails is still listed,
    // and a link to a folder is removed as a link.
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  bool ok = true;
  for (const std::string& name : names) {
    // An entry that is already gone (ENOENT) counts as removed.
    if (int e = vl::fs::RemoveFileAt(fd, name); e != 0 && e != ENOENT) {
      LogPair(u"Cannot delete", vl::W(name));
      ok = false;
    }
  }
  return ok;
}

}  // namespace

std::string CleanupUnitDir() { return vl::paths::Root() + "/etc/systemd/system"; }

std::vector<std::string> CleanupFolderList(const TraceSettings& s) {
  std::vector<std::string> list;
  if (FolderExists(s.tracePath64)) list.push_back(vl::U8(s.tracePath64));
  // When both views name the same folder it is listed once; missing folders are left out, so the
  // list may be empty.
  if (s.tracePath32 != s.tracePath64 && FolderExists(s.tracePath32)) list.push_back(vl::U8(s.tracePath32));
  return list;
}

std::string CleanupServiceText(const std::string& program, const std::vector<std::string>& folders) {
  // Any argument that cannot be quoted empties the whole text, so no unit is written with a
  // partial command line.
  std::string exec = vl::systemd::QuoteExecArg(program);
  if (exec.empty()) return {};
  exec += " /DeleteFiles";
  for (const std::string& f : folders) {
    std::string q = vl::systemd::QuoteExecArg(f);
    if (q.empty()) return {};
    exec += " " + q;
  }
  std::string text =
      "[Unit]\n"
      "Description=Veltrane trace file cleanup\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n";
  // Under a private root the current root is carried into the run as VL_ROOT, quoted by
  // QuoteEnvironment.
  if (vl::paths::IsPrivateRoot()) {
    std::string env = QuoteEnvironment("VL_ROOT=" + vl::paths::Root());
    if (env.empty()) return {};
    text += "Environment=" + env + "\n";
  }
  // For uid 0 no User= line is written, and systemd then runs the service as root.
  if (vl::paths::SystemUid() != 0) text += "User=" + std::to_string(vl::paths::SystemUid()) + "\n";
  return text + "ExecStart=" + exec + "\n";
}

std::string CleanupTimerText() {
  // OnBootSec counts from each boot, so while the timer is enabled the service runs once per boot.
  return "[Unit]\n"
         "Description=Veltrane trace file cleanup after boot\n"
         "\n"
         "[Timer]\n"
         "OnBootSec=2min\n"
         "Unit=" + std::string(kCleanupService) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

HRESULT CreateCleanupTask(const std::vector<std::string>& folders) {
  return CreateCleanupTask(vl::paths::ExecutablePath(), folders);
}

HRESULT CreateCleanupTask(const std::string& program, const std::vector<std::string>& folders) {
  // The program is checked before anything is written, so a refused program leaves any existing
  // units as they are.
  HRESULT hr = CheckTrustedProgram(program);
  if (FAILED(hr)) {
    LogPair(u"Cleanup not registered, untrusted program", vl::W(program));
    return hr;
  }
  std::string service = CleanupServiceText(program, folders);
  if (service.empty()) return E_INVALIDARG;
  std::string dir = CleanupUnitDir();
  if (!vl::paths::MakeDirs(dir, 0755)) return vl::HResultFromErrno(errno);
  vl::fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  std::string timer = CleanupTimerText();
  // Each unit is replaced atomically; the first write error is returned and every later step is
  // skipped.
  if (int e = vl::fs::WriteFileAtomic(dir + "/" + kCleanupService, service.data(), service.size(), opts))
    return vl::HResultFromErrno(e);
  if (int e = vl::fs::WriteFileAtomic(dir + "/" + kCleanupTimer, timer.data(), timer.size(), opts))
    return vl::HResultFromErrno(e);
  // Under a private root systemd is not told anything; the files are only written.
  if (!vl::paths::IsPrivateRoot()) {
    vl::systemd::Systemctl({"daemon-reload"});
    vl::systemd::Systemctl({"enable", kCleanupTimer});
  }
  return S_OK;
}

HRESULT DeleteCleanupTask() {
  if (auto pw = vl::sec::PasswdByUid(geteuid())) LogPair(u"UseName", vl::W(pw->name));
  const std::string dir = CleanupUnitDir();
  std::string owner;
  struct stat st{};
  // lstat reads the service file itself, not a link's target; when the file is absent the owner
  // text stays empty and is logged empty.
  if (lstat((dir + "/" + kCleanupService).c_str(), &st) == 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "owner %u mode %04o", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777));
    owner = buf;
  }
  LogPair(u"SDDL", vl::W(owner));
  if (!vl::paths::IsPrivateRoot()) vl::systemd::Systemctl({"disable", kCleanupTimer});
  HRESULT hr = S_OK;
  // The timer is removed before its service; both removals are tried, a missing file is not an
  // error, and only the first other error is kept.
  for (const char* unit : {kCleanupTimer, kCleanupService}) {
    int e = vl::fs::RemoveFile(dir + "/" + unit);
    if (e != 0 && e != ENOENT && SUCCEEDED(hr)) hr = vl::HResultFromErrno(e);
  }
  if (!vl::paths::IsPrivateRoot()) vl::systemd::Systemctl({"daemon-reload"});
  return hr;
}

bool DeleteTraceFiles(int argc, const char* const* argv) {
  // Without the switch in argv[1] this is not a cleanup run, and true is returned with nothing
  // touched.
  if (argc < 2 || !argv[1] || strcmp(argv[1], kSwitch) != 0) return true;
  std::vector<std::string> folders;
  // Only argv[2] and argv[3] are read; any further folders are ignored.
  for (int i = 2; i < argc && i < 4; ++i)
    if (argv[i]) folders.emplace_back(argv[i]);
  bool ok = true;
  std::vector<std::string> emptied;
  for (const std::string& f : folders) {
    // A folder that no longer exists is skipped without counting as a failure.
    if (!FolderExists(vl::W(f))) continue;
    int fd = OpenOwnFolder(f);
    if (fd < 0) {
      LogPair(u"Folder refused", vl::W(f));
      ok = false;
      continue;
    }
    if (!DeleteFilesIn(fd)) ok = false;
    close(fd);
    // A folder that passed the checks is listed even when some of its files stayed; folders are
    // removed only in the second pass, and one already gone by then is skipped.
    emptied.push_back(f);
  }
  for (const std::string& f : emptied) {
    if (FolderExists(vl::W(f)) && vl::fs::RemoveEmptyDir(f) != 0) {
      LogPair(u"Cannot remove folder", vl::W(f));
      ok = false;
    }
  }
  return ok;
}

}  // namespace vldiag
