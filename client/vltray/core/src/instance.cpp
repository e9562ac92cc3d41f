/*
 * Builds per-session lock paths inside a runtime folder checked to be private, and takes
 * non-blocking file locks on them. AgentRuntimeDir accepts XDG_RUNTIME_DIR only when it is
 * absolute and private, then makes and checks its own subfolder; Acquire and IsHeld both derive
 * their path from it and report a missing folder as having no runtime.
 */
#include "vltraycore/instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vltray {
namespace {

// A real folder of this user with no access for anyone else.
bool PrivateFolder(const std::string& dir) {
  struct stat st{};
  // lstat does not follow symlinks, so a link to a folder fails the S_ISDIR test.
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
  if (vl::fs::MakePrivateDirs(dir, {.mode = 0700}) != 0) return {};
  // Checked again because the subfolder may already have existed with another owner or mode.
  return PrivateFolder(dir) ? dir : std::string();
}

LockResult SessionLock::Acquire(std::string_view name, DWORD session) {
  // Any lock this object held is dropped first, so a failed Acquire leaves nothing held.
  lock_.Unlock();
  std::string path = LockPath(name, session);
  if (path.empty()) return LockResult::NoRuntime;
  int e = lock_.Lock(path, {.timeoutMs = 0, .createMode = 0600});
  if (e == 0) return LockResult::Held;
  return e == EWOULDBLOCK || e == EAGAIN ? LockResult::Busy : LockResult::Failed;
}

bool SessionLock::IsHeld(std::string_view name, DWORD session) {
  std::string path = LockPath(name, session);
  if (path.empty()) return false;
  vl::fs::FileLock probe;
  // A shared probe without creation conflicts only with an exclusive holder; a missing file yields
  // another error and therefore false.
  int e = probe.Lock(path, {.shared = true, .timeoutMs = 0, .create = false});
  return e == EWOULDBLOCK || e == EAGAIN;
}

}  // namespace vltray
