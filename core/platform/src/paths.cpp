#include "vlplatform/paths.h"
#include "vlplatform/guid.h"

#include "changewatch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <memory>

namespace vl::paths {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string Root() {
  std::string r = Env("VL_ROOT");
  if (!r.empty() && r[0] != '/') {
    // A relative root is taken from the current folder, as the shell that set it meant.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) r = std::filesystem::path(std::string(cwd) + "/" + r).lexically_normal().string();
  }
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

bool IsPrivateRoot() { return !Root().empty(); }

std::string MailslotDir() { return RunDir() + "/mailslot"; }

std::string StateDir() { return Root() + "/var/lib/veltrane"; }
std::string RunDir() { return Root() + "/run/veltrane"; }
std::string LogDir() { return Root() + "/var/log/veltrane"; }

std::string ModuleDir() {
  std::string m = Env("VL_MODULE_DIR");
  if (!m.empty()) return m;
  return Root() + "/usr/lib/veltrane";
}

std::string BinDir() {
  std::string m = Env("VL_BIN_DIR");
  if (!m.empty()) return m;
  return Root() + "/usr/bin";
}

namespace {
// The owner of an absolute root as last read, kept until the root reports a change of
// its own (owner, mode, deleted or moved: inotify). VL_ROOT is compared on every call.
struct RootOwner {
  std::string root;
  std::shared_ptr<internal::ChangeWatch> watch;
  uint64_t generation = 0;
  uid_t uid = 0;
};
std::atomic<std::shared_ptr<const RootOwner>> g_rootOwner;
}  // namespace

uid_t SystemUid() {
  const char* v = std::getenv("VL_ROOT");
  if (!v || !*v) return 0;
  std::shared_ptr<const RootOwner> known = g_rootOwner.load();
  if (known && v[0] == '/' && known->root == v && known->watch->Alive() &&
      known->watch->Generation() == known->generation)
    return known->uid;
  std::string r = Root();
  if (r.empty()) return 0;
  auto fresh = std::make_shared<RootOwner>();
  fresh->watch = internal::ChangeWatch::For(r, IN_ATTRIB);
  if (fresh->watch) fresh->generation = fresh->watch->Generation();
  struct stat st{};
  if (stat(r.c_str(), &st) != 0) return geteuid();
  fresh->uid = st.st_uid;
  // Only a root named absolutely as it stands is kept (a relative one depends on the folder).
  if (fresh->watch && v[0] == '/' && r == v) {
    fresh->root = v;
    g_rootOwner.store(fresh);
  }
  return st.st_uid;
}

bool IsSystemAccount(uid_t uid) { return uid == SystemUid(); }

bool MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return false;
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string prefix = dir.substr(0, pos);
      if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string MachineName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

std::string ModulePathOf(const void* addr) {
  if (!addr) return ExecutablePath();
  Dl_info info{};
  if (dladdr(addr, &info) == 0 || !info.dli_fname || !*info.dli_fname) return ExecutablePath();
  char real[PATH_MAX];
  if (realpath(info.dli_fname, real)) return real;
  return info.dli_fname;
}

namespace {
// prefix and 16 random hex digits: a name beside dir no one else picks.
std::string RandomName(const char* prefix) {
  uint8_t rnd[8];
  vl::RandomBytes(rnd, sizeof rnd);
  char name[48];
  std::snprintf(name, sizeof name, "%s%02x%02x%02x%02x%02x%02x%02x%02x", prefix, rnd[0], rnd[1], rnd[2], rnd[3],
                rnd[4], rnd[5], rnd[6], rnd[7]);
  return name;
}

// Makes dir with exactly mode (the umask does not apply), never visible with another: it is
// made under a private name and moved into place only if nothing is there. 1 made, 0 an
// entry is already there (or this caller may not make one), -1 failed (errno).
int MakeDirWithMode(const std::string& dir, mode_t mode) {
  const std::string fresh = dir.substr(0, dir.rfind('/') + 1) + RandomName(".new.");
  if (mkdir(fresh.c_str(), 0700) != 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return 0;  // may still exist
    return -1;
  }
  if (chmod(fresh.c_str(), mode) != 0) {
    const int e = errno;
    rmdir(fresh.c_str());
    errno = e;
    return -1;
  }
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) == 0) return 1;
  const int e = errno;
  rmdir(fresh.c_str());
  if (e == EEXIST) return 0;
  if (e != EINVAL && e != ENOSYS) {
    errno = e;
    return -1;
  }
  // A file system without RENAME_NOREPLACE: made in place, its mode set right after.
  if (mkdir(dir.c_str(), mode) == 0) return chmod(dir.c_str(), mode) == 0 ? 1 : -1;
  return errno == EEXIST ? 0 : -1;
}
}  // namespace

// A folder that every user may create objects in (mode 01777), or that only the system
// account may (0755, `systemOnly`). An existing one must be a real folder (not a link)
// owned by the system account or the caller, so that no other user can plant a namespace
// of their own; the system account moves a planted global one aside.
bool MakeSharedDir(const std::string& dir, bool systemOnly) {
  const mode_t mode = systemOnly ? 0755 : 01777;
  const bool system = IsSystemAccount();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int made = MakeDirWithMode(dir, mode);
    if (made > 0) return true;
    struct stat st{};
    if (made < 0 || lstat(dir.c_str(), &st) != 0) return false;
    const bool ownerOk = st.st_uid == SystemUid() || (!systemOnly && st.st_uid == geteuid());
    if (S_ISDIR(st.st_mode) && ownerOk) {
      if (systemOnly && system && (st.st_mode & 07777) != mode && chmod(dir.c_str(), mode) != 0) return false;
      return true;
    }
    if (!systemOnly || !system) return false;
    if (rename(dir.c_str(), (dir.substr(0, dir.rfind('/') + 1) + RandomName(".planted.")).c_str()) != 0) return false;
  }
  return false;
}

}  // namespace vl::paths
