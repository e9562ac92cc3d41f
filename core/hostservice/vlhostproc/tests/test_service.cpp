// The host service as a real child process under a fresh VL_ROOT: registration, start
// with test components and a test RPC listener, the host-started event, the stop
// controls and the failure path.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hosttest.h"
#include "vlhostproc/src/servicemodule.h"
#include "vlhostproc/src/systemd_unit.h"
#include "vlplatform/datagram.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

// Declared so that SpawnProgram can copy this process's environment into each child.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The host binary in VL_BIN_DIR when that variable is set, otherwise in the current directory.
const std::string kHostExe = std::string(getenv("VL_BIN_DIR") ? getenv("VL_BIN_DIR") : ".") + "/vlhostproc";
// Upper bound for every wait loop; a child that hangs is killed instead of blocking the suite.
constexpr auto kWaitLimit = 20s;

// Starts host and tool processes and tracks the children it has not yet reaped. root_, AddSystem,
// JournalLines and TearDown come from HostTest.
class ServiceTest : public vltest::HostTest {
 protected:
  // Kills and reaps every child still tracked, so a failed assertion never leaves a host running
  // into the next test. Wait and WaitStarted forget the children they reap, so none is waited for
  // twice.
  void TearDown() override {
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    HostTest::TearDown();
  }

  // Starts vlhostproc with args; stdout and stderr go to <root>/stdout.<n>.txt and
  // <root>/stderr.<n>.txt.
  pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    return SpawnProgram(kHostExe, args, extraEnv);
  }
  // Spawns exe with the inherited environment plus extraEnv. The output paths move to this child's
  // files, so Stdout() and Stderr() always read the most recent spawn.
  pid_t SpawnProgram(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      // Drops the markers of a systemd start, whatever environment runs the tests. The Run({})
      // case depends on this: it expects the "not started by systemd" failure.
      if (s.rfind("INVOCATION_ID=", 0) == 0 || s.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
      env.push_back(s);
    }
    // extraEnv entries come after the inherited ones.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp, argv;
    // envp and argv point into env and a, which stay alive in this frame until posix_spawn
    // returns.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = {exe};
    a.insert(a.end(), args.begin(), args.end());
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    // spawned_ numbers the files, so the third spawn writes stdout.2.txt and stderr.2.txt. It is
    // incremented only once, on the stderr line, so both files share the number.
    stdoutPath_ = root_ + "/stdout." + std::to_string(spawned_) + ".txt";
    stderrPath_ = root_ + "/stderr." + std::to_string(spawned_++) + ".txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // A failed spawn is recorded as a test failure, but the pid is still tracked.
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    children_.push_back(pid);
    return pid;
  }
  // Exit code, or -1 when it did not end in time (it is then killed).
  int Wait(pid_t pid) {
    auto until = std::chrono::steady_clock::now() + kWaitLimit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running; the loop polls every 5 ms.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        Forget(pid);
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    Forget(pid);
    // A child ended by a signal also gives -1, the same as a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    return Wait(Spawn(args, extraEnv));
  }
  void Forget(pid_t pid) { std::erase(children_, pid); }
  std::string Stderr() const { return ReadText(stderrPath_); }
  std::string Stdout() const { return ReadText(stdoutPath_); }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // False when the named event does not exist, so a host that never created it counts as not
  // started.
  static bool HostStarted() {
    auto ev = vl::NamedEvent::Open(vlhost::kHostStartedEventName, vl::NamedAccess::Wait);
    return ev && ev->IsSignalled();
  }
  // Waits until the host-started event is set or the child is gone.
  bool WaitStarted(pid_t pid) {
    auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (HostStarted()) return true;
      // If the child exits first, it is reaped and forgotten here, so a failed start returns
      // quickly instead of waiting out kWaitLimit.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        Forget(pid);
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    // On timeout the child stays tracked, and TearDown kills it.
    return false;
  }
  // Waits until the journal has n lines.
  void WaitJournal(size_t n) {
    auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (JournalLines().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }

  // The soft "Max open files" of a process, as /proc shows it.
  static std::string SoftOpenFilesLimit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Max open files", 0) != 0) continue;
      // The line starts with the 14-character label "Max open files", followed by the soft limit,
      // the hard limit and the units; the first field after the label is the soft limit.
      std::istringstream fields(line.substr(14));
      std::string soft;
      fields >> soft;
      // "unlimited" becomes RLIM_INFINITY in decimal, so it compares with a std::to_string of
      // rlim_max. An empty string means no such line was found.
      return soft == "unlimited" ? std::to_string(RLIM_INFINITY) : soft;
    }
    return "";
  }

  // The journal lines below starting "A", "B" and "listener" come from these three registrations.
  void RegisterTestComponents() {
    AddSystem(u"CompA", CLSID_TestHostCompA, vltest::kCompA);
    AddSystem(u"CompB", CLSID_TestHostCompB, vltest::kCompB);
    AddSystem(u"Listener", CLSID_TestHostListener, vltest::kListener);
  }
  static std::u16string Str(std::u16string_view key, std::u16string_view name) {
    std::u16string v;
    // The return code is ignored, so a missing value reads as an empty string.
    vl::RegGetString(vl::HKEY_LOCAL_MACHINE, key, name, v);
    return v;
  }

  std::vector<pid_t> children_;
  std::string stdoutPath_;
  std::string stderrPath_;
  int spawned_ = 0;
};

// The cases show that a switch may start with "/", "-" or "--", ignores case, and matches when the
// word begins with the switch name, so "-regserverXYZ" counts. "-RegServe" and bare "RegServer" do
// not count, and both reg and unreg can be set by one line.
TEST(ServiceCommandLine, Switches) {
  struct Case {
    const char16_t* line;
    bool reg, unreg, fg;
  } cases[] = {
      {u"", false, false, false},
      {u"/RegServer", true, false, false},
      {u"-regserverXYZ", true, false, false},
      {u"--regserver", true, false, false},
      {u"/UNREGSERVER", false, true, false},
      {u"--unregserver", false, true, false},
      {u"-UnRegServer /RegServer", true, true, false},
      {u"RegServer", false, false, false},
      {u"-Foreground", false, false, true},
      {u"-RegServe", false, false, false},
  };
  for (const Case& c : cases) {
    vlhost::CommandLine cl = vlhost::ParseCommandLine(c.line);
    EXPECT_EQ(cl.regServer, c.reg) << vl::U8(c.line);
    EXPECT_EQ(cl.unregServer, c.unreg) << vl::U8(c.line);
    EXPECT_EQ(cl.foreground, c.fg) << vl::U8(c.line);
  }
  // A path with a space and a percent sign is quoted in ExecStart, and its % is doubled.
  std::string unit = vlhost::SystemdUnitText("/opt/v 100%/vlhostproc");
  EXPECT_NE(unit.find("ExecStart=\"/opt/v 100%%/vlhostproc\"\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  // The unit a system installation installs is the one -RegServer writes.
  std::ifstream in(VL_HOST_UNIT_TEMPLATE);
  std::string installed(std::istreambuf_iterator<char>(in), {});
  ASSERT_NE(installed.find("@VL_HOSTPROC_PATH@"), std::string::npos);
  // 18 is the length of "@VL_HOSTPROC_PATH@"; after the substitution the template must equal the
  // generated unit exactly.
  installed.replace(installed.find("@VL_HOSTPROC_PATH@"), 18, "/usr/bin/vlhostproc");
  EXPECT_EQ(installed, vlhost::SystemdUnitText("/usr/bin/vlhostproc"));
}

TEST_F(ServiceTest, RegistersRunsAndStopsInOrder) {
  ASSERT_EQ(Run({"-RegServer"}), 0) << Stderr();
  // Called after a child has written the registry and before this process reads it back.
  vl::RegResetCache();
  std::u16string svc = u"SYSTEM\\CurrentControlSet\\Services\\vlhostproc";
  EXPECT_EQ(Str(svc, u"ImagePath"), u"\"" + vl::W(kHostExe) + u"\"");
  EXPECT_EQ(Str(svc, u"DisplayName"), u"Veltrane Authentication Service");
  EXPECT_EQ(Str(svc, u"Group"), u"BiometricGroup");
  DWORD start = 0;
  EXPECT_EQ(vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, svc, u"Start", start), ERROR_SUCCESS);
  EXPECT_EQ(start, vlhost::SERVICE_AUTO_START);
  std::u16string cls = u"SOFTWARE\\Classes\\CLSID\\{D01AC23A-B04B-4BD2-B9D4-FBC9AD8A0A03}";
  EXPECT_EQ(Str(cls, u""), u"FPHost");
  EXPECT_EQ(Str(cls + u"\\LocalServer32", u""), vl::W(kHostExe));
  std::u16string appId = u"SOFTWARE\\Classes\\AppID\\{0D228640-0579-11D2-92F7-5CEB20524153}";
  EXPECT_EQ(Str(appId, u"LocalService"), u"vlhostproc");
  vl::RegKey hostKey = vlhost::OpenHostKey();
  std::vector<uint8_t> id;
  ASSERT_EQ(hostKey.QueryBinary(vlhost::kHostIdValue, id), ERROR_SUCCESS);
  // The host id has 16 bytes, the size of a GUID; it is read again after the stop to show the run
  // kept it.
  EXPECT_EQ(id.size(), 16u);
  GUID hostId = vlhost::GetHostId(hostKey);

  RegisterTestComponents();
  // Started with a low soft descriptor limit, the host raises it to the hard limit.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The child inherits this low soft limit, which is at most the hard limit. The parent's own
  // limit is restored right after the spawn.
  low.rlim_cur = std::min<rlim_t>(64, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  pid_t pid = Spawn({"-Foreground"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(WaitStarted(pid)) << Stderr();
  // The running host's soft limit must equal the hard limit it inherited.
  EXPECT_EQ(SoftOpenFilesLimit(pid), std::to_string(saved.rlim_max));
  // Set only after every component's Init and the listener's start.
  EXPECT_EQ(JournalLines(), (std::vector<std::string>{"A Init event=0", "B Init event=0",
                                                      "listener StartListening event=0"}));
  // An interrogate changes nothing.
  kill(pid, SIGHUP);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(HostStarted());
  EXPECT_EQ(JournalLines().size(), 3u);

  kill(pid, SIGTERM);
  // On stop, the listener stops listening first, then A and B terminate, and finally the listener
  // waits and unregisters.
  EXPECT_EQ(Wait(pid), 0) << Stderr();
  EXPECT_FALSE(HostStarted());
  // The signal and the main loop both reach the stop: one line says so.
  const std::string err = Stderr();
  size_t stopping = 0;
  // Counts the occurrences of the text; ++at moves past the start of each match so the next search
  // can find a later one.
  for (size_t at = 0; (at = err.find("vlhostproc: stopping\n", at)) != std::string::npos; ++at) ++stopping;
  EXPECT_EQ(stopping, 1u) << err;
  EXPECT_EQ(JournalLines(), (std::vector<std::string>{"A Init event=0", "B Init event=0",
                                                      "listener StartListening event=0",
                                                      "listener StopListening event=0", "A Term event=0",
                                                      "B Term event=0", "listener WaitAndUnregister event=0"}));
  vl::RegResetCache();
  EXPECT_EQ(vlhost::ReadHostId(), hostId);
}

TEST_F(ServiceTest, WithoutAListenerTheStartFailsWithTheEventAndTerminatesTheComponents) {
  AddSystem(u"CompA", CLSID_TestHostCompA, vltest::kCompA);
  // With only CompA registered and no listener, A is initialised and then terminated, the host
  // exits 1 and the event is never set.
  EXPECT_EQ(Run({"-Foreground"}), 1);
  EXPECT_NE(Stderr().find("event 0xC1100405: Invalid pointer (0x80004003)\n"), std::string::npos) << Stderr();
  EXPECT_NE(Stderr().find("vlhostproc: stopped: Invalid pointer (0x80004003)\n"), std::string::npos) << Stderr();
  EXPECT_NE(Stderr().find("vlhostproc: failed: Invalid pointer (0x80004003)\n"), std::string::npos) << Stderr();
  EXPECT_EQ(JournalLines(), (std::vector<std::string>{"A Init event=0", "A Term event=0"}));
  EXPECT_FALSE(HostStarted());
}

// The start failure's event goes to the event log; only when it cannot does the host's
// trace say "Logging failure.".
TEST_F(ServiceTest, TheStartFailureEventIsLoggedOrTheTraceSaysItWasNot) {
  AddSystem(u"CompA", CLSID_TestHostCompA, vltest::kCompA);
  const std::string bin = std::string(getenv("VL_BIN_DIR") ? getenv("VL_BIN_DIR") : ".");
  // vlregsvr registers the event-log module before either pass.
  ASSERT_EQ(Wait(SpawnProgram(bin + "/vlregsvr", {VL_EVENTLOG_MODULE})), 0) << Stderr();
  const std::string sock = root_ + "/events.sock";
  // The first pass leaves the socket with no receiver; the second binds a datagram receiver there
  // before running the host.
  for (bool received : {false, true}) {
    SCOPED_TRACE(received ? "a receiver" : "no receiver");
    const std::string logDir = root_ + (received ? "/log-received" : "/log-lost");
    ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", u"DoTrace", 1), ERROR_SUCCESS);
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", u"TracePath", vl::W(logDir)),
              ERROR_SUCCESS);
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\EventLog", u"SyslogSocket", vl::W(sock)),
              ERROR_SUCCESS);
    // Removes the socket the previous pass bound, so the "no receiver" pass finds nothing there
    // and the bind can succeed.
    unlink(sock.c_str());
    int fd = -1;
    if (received) {
      ASSERT_EQ(vl::BindDatagramReceiver(sock, 0600, 0, fd), 0);
    }
    EXPECT_EQ(Run({"-Foreground"}), 1);
    if (received) {
      // The send is done before the host exits.
      char buf[8192];
      // MSG_DONTWAIT: the host has already exited, so the message must already be queued; a
      // non-blocking recv fails instead of hanging if it is not.
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      close(fd);
      ASSERT_GT(n, 0);
      EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("Invalid pointer (0x80004003)"), std::string::npos)
          << std::string(buf, static_cast<size_t>(n));
    }
    // vltrace decodes the host's trace file; its output becomes the new Stdout().
    ASSERT_EQ(Wait(SpawnProgram(bin + "/vltrace", {logDir + "/vlhostproc.vlhostproc.x64.0.trc3"})), 0) << Stderr();
    // "Logging failure." must appear exactly in the pass without a receiver.
    EXPECT_EQ(Stdout().find("Logging failure.") != std::string::npos, !received) << Stdout();
  }
}

TEST_F(ServiceTest, AFailedListenerStopStillTerminatesTheComponents) {
  RegisterTestComponents();
  pid_t pid = Spawn({"-Foreground"}, {"VL_TEST_FAIL_STOP=1"});
  ASSERT_TRUE(WaitStarted(pid)) << Stderr();
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 1);
  EXPECT_NE(Stderr().find("0x80004004"), std::string::npos) << Stderr();
  auto lines = JournalLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "A Term event=0");
  EXPECT_EQ(lines[5], "B Term event=0");
}

TEST_F(ServiceTest, OneInstancePerRootAndReregistrationStopsTheRunningService) {
  ASSERT_EQ(Run({"-RegServer"}), 0) << Stderr();
  RegisterTestComponents();
  pid_t pid = Spawn({"-Foreground"});
  ASSERT_TRUE(WaitStarted(pid)) << Stderr();
  // A second foreground instance under the same root is refused while the first runs.
  EXPECT_EQ(Run({"-Foreground"}), 1);
  EXPECT_NE(Stderr().find("vlhostproc: failed: An instance of the service is already running. (0x80070420)\n"),
            std::string::npos)
      << Stderr();

  // Registering again stops the running service through the stop request.
  EXPECT_EQ(Run({"/RegServer"}), 0) << Stderr();
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_FALSE(HostStarted());
  // Waits for all seven start-and-stop lines before checking that the last one is the listener's
  // unregister.
  WaitJournal(7);
  EXPECT_EQ(JournalLines().back(), "listener WaitAndUnregister event=0");

  // Outside the service manager and without -Foreground nothing starts.
  EXPECT_EQ(Run({}), 1);
  EXPECT_NE(Stderr().find("vlhostproc: failed: The service process could not connect to the service controller. "
                          "(0x80070427)\nvlhostproc: not started by systemd; -Foreground runs it from a terminal"),
            std::string::npos)
      << Stderr();

  EXPECT_EQ(Run({"-UnRegServer"}), 0) << Stderr();
  vl::RegResetCache();
  vl::RegKey k;
  EXPECT_NE(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\vlhostproc",
                             vl::KEY_READ, k),
            ERROR_SUCCESS);
}

TEST_F(ServiceTest, HelpAndUnknownSwitches) {
  // Each help form exits 0 with the usage on stdout and nothing on stderr.
  for (const char* help : {"--help", "-h", "/?"}) {
    EXPECT_EQ(Run({help}), 0) << help;
    EXPECT_NE(Stdout().find("usage: vlhostproc [-RegServer] [-UnRegServer] [-Foreground]"), std::string::npos) << help;
    EXPECT_EQ(Stderr(), "") << help;
  }
  struct Case {
    std::vector<std::string> args;
    const char* bad;
  } unknown[] = {{{"-Foo"}, "-Foo"}, {{"RegServer"}, "RegServer"}, {{"-Foreground", "--bogus"}, "--bogus"}, {{"-RegServe"}, "-RegServe"}};
  for (const auto& c : unknown) {
    EXPECT_EQ(Run(c.args), 2) << c.bad;
    // rfind with position 0 tests that stderr starts with the message; an unknown switch exits 2
    // before any work is done.
    EXPECT_EQ(Stderr().rfind("vlhostproc: unknown switch \"" + std::string(c.bad) + "\"\nusage: ", 0), 0u) << Stderr();
  }
  // Nothing ran: no service definition was written.
  vl::RegKey k;
  EXPECT_NE(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\vlhostproc", vl::KEY_READ, k),
            ERROR_SUCCESS);
}

TEST_F(ServiceTest, ASecondInstanceLeavesTheRunningInstancesTraceWhole) {
  const std::string logDir = root_ + "/var/log/veltrane";
  {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword(u"DoTrace", 1), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"TracePath", vl::W(logDir)), ERROR_SUCCESS);
  }
  RegisterTestComponents();
  pid_t first = Spawn({"-Foreground"});
  ASSERT_TRUE(WaitStarted(first)) << Stderr();
  // The first instance's trace file; the second instance's file below adds its pid to the name.
  const std::string trace = logDir + "/vlhostproc.vlhostproc.x64.0.trc3";

  pid_t second = Spawn({"-Foreground"});
  EXPECT_EQ(Wait(second), 1);
  EXPECT_NE(Stderr().find("vlhostproc: failed: An instance of the service is already running. (0x80070420)"),
            std::string::npos)
      << Stderr();
  kill(first, SIGTERM);
  EXPECT_EQ(Wait(first), 0);

  // The first instance's trace decodes whole and holds only its own run, start to stop.
  const std::string vltrace = std::string(getenv("VL_BIN_DIR") ? getenv("VL_BIN_DIR") : ".") + "/vltrace";
  EXPECT_EQ(Wait(SpawnProgram(vltrace, {trace})), 0) << Stderr();
  EXPECT_EQ(Stderr(), "");
  std::string text = Stdout();
  size_t starts = 0;
  // The first instance's trace must contain exactly one start message, so the second instance
  // wrote nothing into it.
  for (size_t at = text.find("vlhostproc is starting"); at != std::string::npos; at = text.find("vlhostproc is starting", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << text;
  EXPECT_NE(text.find(" U Sys Acct OK\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" U vlhostproc stopped\n"), std::string::npos) << text;
  // The refusal code must not appear in the first instance's trace.
  EXPECT_EQ(text.find("0x80070420"), std::string::npos) << text;

  // The second wrote a file of its own, with its refusal.
  const std::string own = logDir + "/vlhostproc.vlhostproc.x64.0." + std::to_string(second) + ".trc3";
  EXPECT_EQ(Wait(SpawnProgram(vltrace, {own})), 0) << Stderr();
  EXPECT_NE(Stdout().find("_Module.Start() hr=0x80070420"), std::string::npos) << Stdout();
}

}  // namespace
