// The program vldiagtool as a child process on a fresh root: its roles, the single-instance
// guard, the elevation, the logon notification on a private session bus, and a whole run
// through the terminal form.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "vldiagtool/src/cleanup.h"
#include "vldiagtool/src/diaglog.h"
#include "vldiagtool/src/toolmain.h"
#include "vldiagtool/src/tracesettings.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace fs = std::filesystem;
using namespace vldiag;

namespace {

std::string Tool() { return std::string(getenv("VL_BIN_DIR")) + "/vldiagtool"; }
std::string TraceApp() { return std::string(getenv("VL_BIN_DIR")) + "/vldiag_traceapp"; }

// The canonical path, or p itself when it cannot be resolved.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Runs a command line through sh; its standard output.
std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  // The exit code of sh, or -1 when it did not end normally.
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class ToolTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The log switch folder exists before each tool start, because the tool decides once per
    // process whether to log.
    fs::create_directories(LogSwitchFolder());
    chmod(LogSwitchFolder().c_str(), 0700);
  }
  vltest::PeerOptions Opts() {
    vltest::PeerOptions o;
    // An empty bus address means no session bus, and /bin/false as the elevation command makes
    // that step fail rather than run anything.
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"VL_DIAG_ELEVATE", "/bin/false"}};
    o.pipeStderr = true;
    return o;
  }
  std::string Log() { return vltest::ReadFile(LogSwitchFolder() + "/log.txt"); }
  // Matches the whole text after the timestamp of a line, so a longer line does not count.
  bool Logged(const std::string& text) { return Log().find(": " + text + "\n") != std::string::npos; }
  // Written through WriteTraceSettings, so DeleteAtEnd is set as when the tool switches tracing
  // on.
  void SetTracing(bool on) {
    TraceSettings s = ReadTraceSettings();
    s.tracingOn = on;
    ASSERT_EQ(WriteTraceSettings(s), S_OK);
  }
};

TEST_F(ToolTest, RolesTable) {
  struct Case {
    std::string args;  // "<folder>" stands for the trace folder
    bool tracing;
    int rc;
    bool filesGone, autostartGone, unitsGone;
    std::vector<std::string> logged;
  } cases[] = {
      {"/DeleteFiles <folder>", false, 0, true, true, true,
       {"/DeleteFiles <folder>", "Deleteing Files...", "Deleted Files OK", "DeleteTask returned : 0"}},
      {"/DeleteFiles <folder>", true, 0, false, false, false, {"Deleteing Files..."}},
      {"/DeleteFilesX", false, 0, false, true, true, {"Deleted Files OK", "DeleteTask returned : 0"}},
      {"/Auto", false, 0, false, false, false, {"AutoLunched", "Tracing is OFF", "No UI - done"}},
      {"/AutoStart", false, 0, false, false, false, {"AutoLunched", "No UI - done"}},
      {"/auto", false, 0, false, false, false, {"Proceeding normal launch", "Elevated, Show UI"}},
      {"", false, 0, false, false, false, {"<NO COMMAND LINE>", "Proceeding normal launch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + (c.tracing ? " tracing on" : " tracing off"));
    // A fresh root for each case, and SetUp again to make its log switch folder.
    root.reset();
    root.emplace();
    root_ = root->Path();
    SetUp();
    SetTracing(c.tracing);
    const std::string folder = vl::U8(ReadTraceSettings().tracePath32);
    ASSERT_EQ(CreateTraceFolder(vl::W(folder)), S_OK);
    vltest::WriteFile(folder + "/app.trc3", "trace");
    vltest::WriteFile(folder + "/app.log", "log");
    // The autostart entry and the units are put in place, so each role's removal can be seen.
    ASSERT_EQ(SetAutoStart(Tool()), S_OK);
    ASSERT_EQ(CreateCleanupTask(Tool(), {folder}), S_OK);

    std::string args = c.args;
    // 8 is the length of "<folder>".
    if (size_t at = args.find("<folder>"); at != std::string::npos) args.replace(at, 8, folder);
    std::vector<std::string> argv;
    // Splits on single spaces; an empty string gives no arguments at all.
    for (size_t b = 0; b < args.size();) {
      size_t e = args.find(' ', b);
      if (e == std::string::npos) e = args.size();
      argv.push_back(args.substr(b, e - b));
      b = e + 1;
    }
    vltest::PeerProcess p(Tool(), argv, Opts());
    vltest::PeerResult r = p.Communicate("", 60000);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_EQ(!fs::exists(folder + "/app.trc3"), c.filesGone);
    EXPECT_EQ(!fs::exists(AutoStartFile()), c.autostartGone);
    EXPECT_EQ(!fs::exists(CleanupUnitDir() + "/" + kCleanupService), c.unitsGone);
    EXPECT_EQ(!fs::exists(CleanupUnitDir() + "/" + kCleanupTimer), c.unitsGone);
    for (std::string line : c.logged) {
      if (size_t at = line.find("<folder>"); at != std::string::npos) line.replace(at, 8, folder);
      EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }
    if (c.args.rfind("/Auto", 0) == 0) {
      // The autostart roles write nothing to stdout.
      EXPECT_EQ(r.out, "");
    }
    if (c.args.rfind("/DeleteFiles", 0) != 0) {
      EXPECT_FALSE(Logged("Deleteing Files..."));
    }
  }
}

// A subfolder keeps the deletion from finishing: exit 3, and the units stay for the next boot.
TEST_F(ToolTest, CleanupThatLeavesFilesExits3AndKeepsTheUnits) {
  const std::string folder = vl::U8(ReadTraceSettings().tracePath32);
  ASSERT_EQ(CreateTraceFolder(vl::W(folder)), S_OK);
  fs::create_directories(folder + "/sub");
  ASSERT_EQ(CreateCleanupTask(Tool(), {folder}), S_OK);
  vltest::PeerProcess p(Tool(), {"/DeleteFiles", folder}, Opts());
  EXPECT_EQ(p.Communicate("", 60000).rc, 3);
  EXPECT_TRUE(fs::exists(CleanupUnitDir() + "/" + kCleanupService));
}

TEST_F(ToolTest, OneInstanceAtATimeAndAKilledOneBlocksNothing) {
  vltest::PeerProcess first(Tool(), {}, Opts());
  ASSERT_EQ(first.Expect("Veltrane Trace Tool"), "");  // the guard is held from here
  {
    vltest::PeerProcess second(Tool(), {}, Opts());
    // The second instance finds the guard held and exits with 1.
    EXPECT_EQ(second.Communicate("", 60000).rc, 1);
  }
  // With no session bus, the second instance only logs that it could not broadcast its message.
  EXPECT_NE(Log().find("no session-wide broadcast for message: 016ED575-15D2-4a78-BFB1-EE0B1930F310"),
            std::string::npos)
      << Log();
  // The first one still answers and ends normally.
  ASSERT_TRUE(first.Say("m"));
  ASSERT_TRUE(first.Say("q"));
  EXPECT_EQ(first.Wait(60000), 0);

  vltest::PeerProcess killed(Tool(), {}, Opts());
  ASSERT_EQ(killed.Expect("Veltrane Trace Tool"), "");
  // Killing the holder frees the guard, so the next instance starts and quits normally.
  killed.Kill();
  vltest::PeerProcess next(Tool(), {}, Opts());
  EXPECT_EQ(next.Communicate("q\n", 60000).rc, 0);
}

TEST_F(ToolTest, NotElevatedRunsTheElevationCommandWithTheAbsolutePathAndAFreeGuard) {
  // The session namespace exists already; the guard's own file is the tool's to make.
  ASSERT_TRUE(vl::NamedMutex::Create(u"vldiag-test-namespace", false) != nullptr);
  std::string guard;
  ASSERT_EQ(vl::NamedObjectPath(kGuardName, ".mutex", guard), 0u);
  const std::string out = root_ + "/out";
  fs::create_directories(out);
  // Open to all, so the tool running as nobody can write its args file there.
  chmod(out.c_str(), 0777);
  const std::string script = out + "/elevate.sh";
  // The script records its argument count, each argument, and whether the guard file can be locked
  // right now.
  ASSERT_TRUE(vltest::WriteFile(script,
                                "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + out +
                                    "/args\nif flock -n '" + guard + "' true; then echo free; else echo held; fi >> " +
                                    out + "/args\n",
                                0755));
  // As nobody the tool is not elevated, so it runs the VL_DIAG_ELEVATE command.
  vltest::PeerOptions o = vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody);
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"VL_DIAG_ELEVATE", script}};
  vltest::PeerProcess p(Tool(), {}, o);
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Communicate("", 60000).rc, 0);
  ASSERT_NE(p.Stage(), nullptr);
  std::string program = RealPath(p.Stage()->Program());
  // One argument, the tool's absolute path, and a free guard: the tool has released it before
  // handing over.
  EXPECT_EQ(vltest::ReadFile(out + "/args"), "1\n" + program + "\nfree\n");
}

TEST_F(ToolTest, AutostartWithTracingOnNotifiesOnTheSessionBus) {
  SetTracing(true);
  const std::string conf = "/usr/share/dbus-1/session.conf";
  // A private session bus; its address and pid are printed on the first two lines.
  std::string started = Shell("dbus-daemon --config-file=" + conf + " --print-address=1 --print-pid=1 --fork");
  std::istringstream in(started);
  std::string address, pid;
  std::getline(in, address);
  std::getline(in, pid);
  ASSERT_FALSE(address.empty()) << started;
  // On every exit from the test, this clears the variable, stops the mock and kills the bus.
  struct Stop {
    std::string pid;
    pid_t mock = -1;
    ~Stop() {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      if (mock > 0) kill(mock, SIGTERM), waitpid(mock, nullptr, 0);
      if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
    }
  } stop{pid};
  // Set in this process, so the forked mock joins the private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  stop.mock = fork();
  if (stop.mock == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr);
    _exit(127);
  }
  const std::string calls = "dbus-send --session --print-reply --dest=org.freedesktop.Notifications "
                            "/org/freedesktop/Notifications org.freedesktop.DBus.Mock.GetCalls 2>/dev/null";
  int rc = -1;
  // Until the mock owns its name (each try is a real call that answers or fails).
  for (int i = 0; i < 600 && rc != 0; ++i) {
    Shell(calls, &rc);
    if (rc != 0) usleep(50 * 1000);
  }
  ASSERT_EQ(rc, 0) << "the notification mock did not start";
  vltest::PeerOptions o = Opts();
  // The environment holds the bus address only, replacing the one from Opts.
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
  vltest::PeerProcess p(Tool(), {"/Auto"}, o);
  vltest::PeerResult r = p.Communicate("", 60000);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "");  // no dialog
  std::string recorded = Shell(calls, &rc);
  // Exactly one Notify call, carrying the tracing text.
  size_t first = recorded.find("\"Notify\"");
  ASSERT_NE(first, std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("\"Notify\"", first + 1), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("Tracing of the Veltrane software is running"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("run vldiagtool again"), std::string::npos) << recorded;
  EXPECT_TRUE(Logged("Tracing is ON"));
}

TEST_F(ToolTest, AutostartWithoutABusPrintsTheNotification) {
  SetTracing(true);
  vltest::PeerProcess p(Tool(), {"/Auto"}, Opts());
  vltest::PeerResult r = p.Communicate("", 60000);
  EXPECT_EQ(r.rc, 0);
  // Without a bus, the notification goes to stdout.
  EXPECT_NE(r.out.find("Veltrane Trace Tool: Tracing of the Veltrane software is running"), std::string::npos) << r.out;
}

TEST_F(ToolTest, WholeRunThroughTheTerminalForm) {
  const std::string archive = root_ + "/support.zip";
  vltest::PeerProcess tool(Tool(), {}, Opts());
  ASSERT_EQ(tool.Expect("Veltrane Trace Tool"), "");
  // "s" starts tracing; the prompt then offers stop and gather.
  ASSERT_TRUE(tool.Say("s"));
  ASSERT_EQ(tool.Expect("Veltrane Trace Tool: "), "Stop tracing and Gather trace files");
  const std::string folder = vl::U8(ReadTraceSettings().tracePath32);

  // A separate program with the trace client traces its argument, so the archive has something to
  // decode.
  vltest::PeerProcess app(TraceApp(), {"reproduced the problem"}, Opts());
  ASSERT_EQ(app.Communicate("", 60000).rc, 0);

  ASSERT_TRUE(tool.Say("s"));
  ASSERT_TRUE(tool.Say(archive));
  // A "q" during the gathering would cancel it: closed once it is done.
  std::string rest;
  bool done = false;
  // Reads at most 200 lines until "Done.", because a "q" sent earlier would cancel the gathering.
  for (int n = 0; n < 200 && !done; ++n) {
    std::string l = tool.Line();
    done = l == "Done.";
    rest += l + "\n";
  }
  ASSERT_TRUE(done) << rest;
  ASSERT_TRUE(tool.Say("q"));
  EXPECT_EQ(tool.Wait(60000), 0);
  EXPECT_NE(rest.find("Archive: " + archive), std::string::npos) << rest;
  EXPECT_NE(rest.find("Trace files will be deleted after the next reboot."), std::string::npos) << rest;

  int rc = -1;
  std::string listing = Shell("unzip -l '" + archive + "'", &rc);
  ASSERT_EQ(rc, 0) << listing;
  // The archive holds a text file named after the trace app that contains the traced argument.
  std::string decoded = Shell("unzip -p '" + archive + "' 'vldiag_traceapp*.txt'", &rc);
  EXPECT_NE(decoded.find("reproduced the problem"), std::string::npos) << listing;

  vl::RegResetCache();
  vl::RegKey key;
  // The Tracing key is gone, since the tool had set tracing on itself.
  EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_READ, key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(AutoStartFile()));

  const std::string service = CleanupUnitDir() + "/" + kCleanupService;
  const std::string timer = CleanupUnitDir() + "/" + kCleanupTimer;
  std::string verify = Shell("systemd-analyze verify --man=no '" + service + "' '" + timer + "' 2>&1", &rc);
  EXPECT_EQ(rc, 0) << verify;
  // The unit's command, run as it stands, removes the folder.
  std::string exec;
  std::istringstream unit(vltest::ReadFile(service));
  for (std::string l; std::getline(unit, l);)
    if (l.rfind("ExecStart=", 0) == 0) exec = l.substr(10);
  ASSERT_FALSE(exec.empty());
  // The unit's command is run through sh as it stands, without a session bus.
  std::string ran = Shell("env DBUS_SESSION_BUS_ADDRESS= " + exec + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << ran;
  EXPECT_FALSE(fs::exists(folder));
  // The run deletes the folder and also removes the service unit.
  EXPECT_FALSE(fs::exists(service));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
