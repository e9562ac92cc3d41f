// A helper program run as a second process of a test, with pipes, optionally as another
// uid, waited for with a time-out and killed when the handle goes.
//
//   vltest::PeerProcess p(program, {"arg", ...});                 // stdin/stdout piped
//   vltest::PeerProcess p(program, args, vltest::PeerOptions::AsUser(65534, 65534));
//   p.Started(), p.Pid()
//   p.Say("line")          writes "line\n" to its stdin; CloseInput() ends stdin
//   p.Line(ms)             the next stdout line, "" at end of output or after ms
//   p.Expect("pre ", ms)   the rest of the next line starting with "pre " (others are
//                          skipped), "<none>" when none comes
//   p.Ask("cmd", "pre ")   Say("cmd"), then Expect("pre "); "<gone>" when the peer no
//                          longer reads its input
//   Line, Expect and Ask without ms wait PeerOptions::waitMs (30 s unless set: only a
//                          peer that never answers waits it out, and a loaded machine
//                          can take seconds to start one).
//   p.Communicate(in, ms)  writes in, closes stdin, reads stdout and stderr to their end,
//                          waits: {rc, out, err}; rc -1 after ms (the process is killed)
//   p.Wait(ms)             exit code; 128 + signal when killed by one; -1 after ms
//   p.Kill()               SIGKILL and reap
//   ~PeerProcess()         closes stdin, waits up to 5 s, then kills
// The first PeerProcess makes the test process ignore SIGPIPE (a peer that has ended must
// not end the test). Without a uid switch the child keeps the test's folder; with one it
// runs in the staging folder.
//
// Running as another uid (root only): the program, the libraries it loads from outside
// the system folders and PeerOptions::stage files are copied into a fresh folder that
// every user can enter (a StagedProgram), the child runs from there with LD_LIBRARY_PATH
// set to it, so the step works wherever the checkout lives (also in a 0700 folder).
// StagedProgram can be used alone: Program(), Dir(), File(name), LibraryPath().
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vltest {

inline constexpr uid_t kNobody = 65534;

class StagedProgram {
 public:
  explicit StagedProgram(const std::string& program, const std::vector<std::string>& extra = {});
  ~StagedProgram();
  StagedProgram(const StagedProgram&) = delete;
  StagedProgram& operator=(const StagedProgram&) = delete;
  bool Ok() const { return ok_; }
  const std::string& Program() const { return program_; }
  const std::string& Dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& LibraryPath() const { return dir_; }

 private:
  std::string dir_, program_;
  bool ok_ = false;
};

struct PeerOptions {
  uid_t uid = static_cast<uid_t>(-1);  // -1: stay who we are
  gid_t gid = static_cast<gid_t>(-1);
  bool stageProgram = true;             // with uid: run a staged copy
  std::vector<std::string> stage;       // further files to stage beside the program
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  bool pipeStderr = false;              // else the child shares the test's stderr
  int waitMs = 30000;                   // the time-out of Line, Expect and Ask when none is given

  static PeerOptions AsUser(uid_t uid, gid_t gid) {
    PeerOptions o;
    o.uid = uid;
    o.gid = gid;
    return o;
  }
};

struct PeerResult {
  int rc = -1;
  std::string out, err;
};

class PeerProcess {
 public:
  PeerProcess(const std::string& program, const std::vector<std::string>& args, PeerOptions opts = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Started() const { return pid_ > 0 || status_ >= 0; }
  pid_t Pid() const { return pid_; }
  const StagedProgram* Stage() const { return stage_.get(); }

  bool Say(const std::string& line);
  bool Write(const std::string& data);
  void CloseInput();
  std::string Line(int ms = -1);
  std::string Expect(const std::string& prefix, int ms = -1);
  std::string Ask(const std::string& command, const std::string& prefix, int ms = -1);
  PeerResult Communicate(const std::string& input = "", int ms = 30000);
  int Wait(int ms);
  void Kill();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int waitMs_;
  std::string buf_;
  std::unique_ptr<StagedProgram> stage_;
};

}  // namespace vltest
