#include "vltest/peer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace vltest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool IsSystemPath(const std::string& p) {
  for (const char* d : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/usr/local/lib/"})
    if (p.rfind(d, 0) == 0) return true;
  return false;
}

// The libraries the dynamic loader resolves for program, by absolute path.
std::vector<std::string> LoadedLibraries(const std::string& program) {
  std::vector<std::string> libs;
  std::string cmd = "ldd '" + program + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return libs;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    const char* arrow = std::strstr(line, "=> /");
    const char* start = arrow ? arrow + 3 : nullptr;
    if (!start) {
      const char* p = line;
      while (*p == ' ' || *p == '\t') ++p;
      if (*p == '/') start = p;
    }
    if (!start) continue;
    std::string path(start);
    path = path.substr(0, path.find(' '));
    if (!path.empty() && path.back() == '\n') path.pop_back();
    libs.push_back(path);
  }
  pclose(f);
  return libs;
}

bool CopyReadable(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  return chmod(to.c_str(), 0755) == 0;
}

}  // namespace

StagedProgram::StagedProgram(const std::string& program, const std::vector<std::string>& extra) {
  char tmpl[] = "/tmp/vltest-stage.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);
  program_ = File(fs::path(program).filename().string());
  ok_ = CopyReadable(program, program_);
  for (const auto& lib : LoadedLibraries(program))
    if (!IsSystemPath(lib)) ok_ = CopyReadable(lib, File(fs::path(lib).filename().string())) && ok_;
  for (const auto& f : extra) {
    ok_ = CopyReadable(f, File(fs::path(f).filename().string())) && ok_;
    // A staged library brings the libraries it needs itself.
    if (f.size() > 3 && f.compare(f.size() - 3, 3, ".so") == 0)
      for (const auto& lib : LoadedLibraries(f))
        if (!IsSystemPath(lib) && !fs::exists(File(fs::path(lib).filename().string())))
          ok_ = CopyReadable(lib, File(fs::path(lib).filename().string())) && ok_;
  }
}

StagedProgram::~StagedProgram() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args, PeerOptions opts)
    : waitMs_(opts.waitMs) {
  bool switchUser = opts.uid != static_cast<uid_t>(-1);
  std::string exe = program;
  if (switchUser && opts.stageProgram) {
    stage_ = std::make_unique<StagedProgram>(program, opts.stage);
    if (!stage_->Ok()) return;
    exe = stage_->Program();
    opts.env.emplace_back("LD_LIBRARY_PATH", stage_->LibraryPath());
  }
  // Everything the child needs is made before fork: it only switches user and execs.
  std::vector<std::string> argStore{exe};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (auto& [k, v] : opts.env) replaced = replaced || kv.rfind(k + "=", 0) == 0;
    if (!replaced) envStore.push_back(kv);
  }
  for (auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = stage_ ? stage_->Dir() : std::string("/");

  int in[2], out[2], err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  if (opts.pipeStderr && pipe2(err, O_CLOEXEC) != 0) err[0] = err[1] = -1;
  signal(SIGPIPE, SIG_IGN);  // a peer that has ended must not end the test
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err[1] >= 0) dup2(err[1], 2);
    if (switchUser) {
      if (setgroups(0, nullptr) != 0 || setgid(opts.gid) != 0 || setuid(opts.uid) != 0) _exit(126);
      if (chdir(cwd.c_str()) != 0) _exit(126);
    }
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return;
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

PeerProcess::~PeerProcess() {
  CloseInput();
  if (pid_ > 0 && Wait(5000) < 0) Kill();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
  if (pidfd_ >= 0) close(pidfd_);
}

bool PeerProcess::Write(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool PeerProcess::Say(const std::string& line) { return Write(line + "\n"); }

void PeerProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::string PeerProcess::Line(int ms) {
  if (ms < 0) ms = waitMs_;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    if (out_ < 0) return "";
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, MsLeft(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char b[4096];
    ssize_t n = read(out_, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    buf_.append(b, static_cast<size_t>(n));
  }
}

std::string PeerProcess::Expect(const std::string& prefix, int ms) {
  if (ms < 0) ms = waitMs_;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::string l = Line(MsLeft(end));
    if (l.empty()) return "<none>";
    if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
  }
}

std::string PeerProcess::Ask(const std::string& command, const std::string& prefix, int ms) {
  if (!Say(command)) return "<gone>";
  return Expect(prefix, ms);
}

PeerResult PeerProcess::Communicate(const std::string& input, int ms) {
  PeerResult r;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  Write(input);
  CloseInput();
  r.out = std::exchange(buf_, {});
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open = (out_ >= 0) + (err_ >= 0);
  while (open > 0) {
    int n = poll(p, 2, MsLeft(end));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b[4096];
      ssize_t got = read(p[i].fd, b, sizeof b);
      if (got <= 0) {
        p[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(b, static_cast<size_t>(got));
      }
    }
  }
  r.rc = Wait(MsLeft(end));
  if (r.rc < 0) Kill();
  return r;
}

int PeerProcess::Wait(int ms) {
  if (pid_ <= 0) return status_;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int st = 0;
    pid_t got = waitpid(pid_, &st, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    int left = MsLeft(end);
    if (left == 0) return -1;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, left);
    } else {
      usleep(static_cast<useconds_t>(std::min(left, 10)) * 1000);
    }
  }
}

void PeerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
  status_ = 128 + SIGKILL;
}

}  // namespace vltest
