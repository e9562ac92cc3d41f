#include "vlplatform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vlplatform/error.h"

extern char** environ;

namespace vl::process {

namespace {

struct AccountData {
  uid_t uid;
  gid_t gid;
  std::string name, home, shell;
  std::vector<gid_t> groups;
};

bool LookUp(uid_t uid, AccountData& out) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  out.uid = uid;
  out.gid = pw.pw_gid;
  out.name = pw.pw_name ? pw.pw_name : "";
  out.home = pw.pw_dir ? pw.pw_dir : "/";
  out.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  int count = 32;
  out.groups.resize(static_cast<size_t>(count));
  if (getgrouplist(out.name.c_str(), out.gid, out.groups.data(), &count) < 0) {
    out.groups.resize(static_cast<size_t>(count));
    if (getgrouplist(out.name.c_str(), out.gid, out.groups.data(), &count) < 0) count = 0;
  }
  out.groups.resize(static_cast<size_t>(count));
  return true;
}

bool Overridden(const char* entry) {
  static const char* const kNames[] = {"HOME=", "USER=", "LOGNAME=", "SHELL=", "XDG_RUNTIME_DIR=", "VL_SESSION_ID="};
  for (const char* n : kNames)
    if (std::strncmp(entry, n, std::strlen(n)) == 0) return true;
  return false;
}

// A write straight to the kernel: between fork and execve a preloaded library's wrapper
// of write() (or of open, chdir, close) may take a lock another thread held at fork.
ssize_t RawWrite(int fd, const void* data, size_t size) { return syscall(SYS_write, fd, data, size); }

// fd moved above the standard three, which the child replaces (a host started with them
// closed gets its first descriptors there); -1 with errno on failure.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  close(fd);
  errno = err;
  return moved;
}

// Writes the failing errno to the pipe and ends the child; async-signal-safe.
[[noreturn]] void Fail(int fd, int err) {
  [[maybe_unused]] ssize_t n = RawWrite(fd, &err, sizeof err);
  _exit(127);
}

}  // namespace

int RunAndWait(const std::string& program, const std::vector<std::string>& args, int* status) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)) return err;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status) *status = st;
  return 0;
}

LaunchResult LaunchInSession(const std::string& program, DWORD session, Account account, uid_t uid) {
  LaunchResult result;
  if (program.empty() || program[0] != '/') {
    result.error = ERROR_INVALID_PARAMETER;
    return result;
  }
  const bool asUser = account == Account::SessionUser;
  const uid_t self = geteuid();
  AccountData acct;
  if (!LookUp(asUser ? uid : self, acct)) {
    result.error = ERROR_NO_SUCH_USER;
    return result;
  }
  const bool switchUser = asUser && uid != self;
  if (switchUser && self != 0) {
    result.error = ERROR_PRIVILEGE_NOT_HELD;
    return result;
  }

  // Everything the child needs, made before fork.
  const std::string folder = program.substr(0, program.rfind('/') + 1);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!Overridden(*e)) env.emplace_back(*e);
  env.push_back("HOME=" + acct.home);
  env.push_back("USER=" + acct.name);
  env.push_back("LOGNAME=" + acct.name);
  env.push_back("SHELL=" + acct.shell);
  const std::string runtime = "/run/user/" + std::to_string(acct.uid);
  struct stat st{};
  if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back("VL_SESSION_ID=" + std::to_string(session));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};

  // Opened here, so that the child opens nothing by name (see RawWrite).
  const int null = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null < 0) {
    result.error = Win32FromErrno(errno);
    return result;
  }
  const int dir = AboveStdio(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) {
    result.error = Win32FromErrno(errno);
    close(null);
    return result;
  }
  int fds[2] = {-1, -1};
  int pipeErr = pipe2(fds, O_CLOEXEC) != 0 ? errno : 0;
  for (int& fd : fds)
    if (!pipeErr && (fd = AboveStdio(fd)) < 0) pipeErr = errno;
  if (pipeErr) {
    result.error = Win32FromErrno(pipeErr);
    for (int fd : fds)
      if (fd >= 0) close(fd);
    close(dir);
    close(null);
    return result;
  }
  pid_t middle = fork();
  if (middle < 0) {
    result.error = Win32FromErrno(errno);
    close(dir);
    close(null);
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (middle == 0) {
    // Middle process: starts the program and ends, so the program is nobody's child here.
    pid_t child = _Fork();
    if (child != 0) _exit(child < 0 ? 126 : 0);
    // The program's process: its pid first, then (only when it cannot run) an errno.
    pid_t me = getpid();
    if (RawWrite(fds[1], &me, sizeof me) != static_cast<ssize_t>(sizeof me)) _exit(127);
    setsid();
    if (dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) Fail(fds[1], errno);
    if (switchUser) {
      if (setgroups(acct.groups.size(), acct.groups.data()) != 0) Fail(fds[1], errno);
      if (setgid(acct.gid) != 0 || setuid(acct.uid) != 0) Fail(fds[1], errno);
    }
    // Entered as the program's account, which must be allowed into the folder.
    if (fchdir(dir) != 0) Fail(fds[1], errno);
    // Nothing else crosses execve (the status pipe is close-on-exec).
    if (fds[1] > 3) close_range(3, static_cast<unsigned>(fds[1] - 1), 0);
    close_range(static_cast<unsigned>(fds[1] + 1), ~0U, 0);
    execve(path.c_str(), argv, envp.data());
    Fail(fds[1], errno);
  }
  close(dir);
  close(null);
  close(fds[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    close(fds[0]);
    result.error = ERROR_NOT_ENOUGH_MEMORY;
    return result;
  }
  pid_t child = 0;
  int err = 0;
  ssize_t n = 0;
  while ((n = read(fds[0], &child, sizeof child)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof child)) {
    close(fds[0]);
    result.error = ERROR_NOT_ENOUGH_MEMORY;
    return result;
  }
  while ((n = read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  result.pid = child;
  if (n == static_cast<ssize_t>(sizeof err)) result.error = err ? Win32FromErrno(err) : ERROR_GEN_FAILURE;
  return result;
}

}  // namespace vl::process
