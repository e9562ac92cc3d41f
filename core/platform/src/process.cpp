#include "vlplatform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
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

int Start(const std::string& program, const std::vector<std::string>& args, pid_t* child) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)) return err;
  if (child) {
    *child = pid;
  } else {
    std::thread([pid] {
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return 0;
}

int WaitForChild(pid_t child, int* status) {
  int st = 0;
  pid_t r;
  while ((r = waitpid(child, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return errno;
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

namespace {

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Writes input to fd until all is written, the reader is gone or the deadline passes.
void Feed(int fd, const std::string& input, std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = send(fd, input.data() + done, input.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r == 0) return;
    if (r < 0 && errno != EINTR) return;
  }
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

}  // namespace

RunResult Run(const RunRequest& request) {
  RunResult result;
  if (request.program.empty() || request.program[0] != '/') {
    result.error = ERROR_INVALID_PARAMETER;
    return result;
  }
  const uid_t uid = request.uid == static_cast<uid_t>(-1) ? geteuid() : request.uid;
  const gid_t gid = request.gid == static_cast<gid_t>(-1) ? getegid() : request.gid;
  const bool switchUser = uid != geteuid() || gid != getegid() || !request.groups.empty();
  if (switchUser && geteuid() != 0) {
    result.error = ERROR_PRIVILEGE_NOT_HELD;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeoutMs);

  std::string path = request.program;
  std::vector<std::string> args = request.args;
  std::vector<char*> argv{path.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::vector<gid_t> groups = request.groups;

  // stdin is a socket, so that a child that leaves early cannot raise SIGPIPE here.
  int in[2] = {-1, -1}, status[2] = {-1, -1};
  const int null = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC));
  int err = null < 0 ? errno : 0;
  if (!err && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) err = errno;
  if (!err && pipe2(status, O_CLOEXEC) != 0) err = errno;
  for (int* fd : {&in[0], &in[1], &status[0], &status[1]})
    if (!err && (*fd = AboveStdio(*fd)) < 0) err = errno;
  if (!err) shutdown(in[1], SHUT_RD);
  if (err) {
    CloseAll({null, in[0], in[1], status[0], status[1]});
    result.error = Win32FromErrno(err);
    return result;
  }
  pid_t pid = _Fork();
  if (pid < 0) {
    result.error = Win32FromErrno(errno);
    CloseAll({null, in[0], in[1], status[0], status[1]});
    return result;
  }
  if (pid == 0) {
    // The child has one thread: plain system calls, which neither the C library's
    // identity broadcast to other threads nor a wrapper of another library can hold up.
    if (syscall(SYS_dup3, in[0], 0, 0) < 0 || syscall(SYS_dup3, null, 1, 0) < 0 || syscall(SYS_dup3, null, 2, 0) < 0)
      Fail(status[1], errno);
    if (switchUser) {
      if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) Fail(status[1], errno);
      if (syscall(SYS_setresgid, gid, gid, gid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0)
        Fail(status[1], errno);
    }
    if (syscall(SYS_chdir, "/") != 0) Fail(status[1], errno);
    if (status[1] > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(status[1] - 1), 0U);
    syscall(SYS_close_range, static_cast<unsigned>(status[1] + 1), ~0U, 0U);
    syscall(SYS_execve, path.c_str(), argv.data(), environ);
    Fail(status[1], errno);
  }
  CloseAll({null, in[0], status[1]});
  // End of file on the status pipe: execve ran; an errno: it did not. A child that gets
  // neither far by the deadline is killed below.
  int startErr = 0;
  ssize_t n = -1;
  for (;;) {
    pollfd p{status[0], POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    while ((n = read(status[0], &startErr, sizeof startErr)) < 0 && errno == EINTR) {
    }
    break;
  }
  close(status[0]);
  if (n == static_cast<ssize_t>(sizeof startErr)) result.error = Win32FromErrno(startErr);
  else if (n == 0) Feed(in[1], request.input, deadline);
  close(in[1]);

  // Wait until it ends or the deadline passes.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd (an old kernel) the wait has no limit.
  bool ended = pidfd < 0;
  while (pidfd >= 0 && !ended) {
    pollfd p{pidfd, POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r > 0) ended = true;
    else if (r == 0 || errno != EINTR) break;
  }
  if (pidfd >= 0) close(pidfd);
  if (!ended) {
    kill(pid, SIGKILL);
    if (result.error == ERROR_SUCCESS) result.error = ERROR_TIMEOUT;
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (ended && result.error == ERROR_SUCCESS && WIFEXITED(st)) result.exitCode = WEXITSTATUS(st);
  else if (ended && result.error == ERROR_SUCCESS) result.error = ERROR_GEN_FAILURE;
  return result;
}

}  // namespace vl::process
