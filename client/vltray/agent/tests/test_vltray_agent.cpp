// The agent program as a real child: its command line, its session locks and its
// registration in a fresh root.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vltray/agent/src/module.h"
#include "vltraycore/instance.h"
#include "vlcommon/sysutil.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace {

using vltest::PeerOptions;
using vltest::PeerProcess;

// A private X display (Xvfb, no TCP) and a private session bus, each a child stopped by
// its PID with the helper.
class Desktop {
 public:
  // Xvfb is told to print its display number on fd 1 and the session bus its address on stdout, so
  // each constructor step reads the first stdout line of its child; the stderr pipe keeps their
  // messages out of the test output.
  explicit Desktop(const std::string& dir) {
    vltest::PeerOptions o;
    o.pipeStderr = true;
    xvfb_ = std::make_unique<PeerProcess>("/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                                                     "1280x800x24", "-nolisten", "tcp"},
                                          o);
    // Xvfb picks a free display and prints its number, e.g. "99", which becomes ":99"; an empty
    // line leaves display_ empty, and Ok() then reports the desktop as unusable.
    std::string number = xvfb_->Line();
    if (!number.empty()) display_ = ":" + number;
    const std::string config = dir + "/session-bus.conf";
    // The bus listens on a unix socket inside dir, with EXTERNAL authentication and a policy that
    // lets every client send, own names and eavesdrop, so the agent's bus use is not refused by
    // policy.
    vltest::WriteFile(config,
                      "<busconfig><type>session</type><listen>unix:dir=" + dir +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                          "<allow own=\"*\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n",
                      0644);
    bus_ = std::make_unique<PeerProcess>("/usr/bin/dbus-daemon",
                                         std::vector<std::string>{"--config-file=" + config, "--nofork", "--print-address=1"},
                                         o);
    // --print-address=1 makes dbus-daemon write its address as its first stdout line; an empty
    // line leaves address_ empty and Ok() false.
    address_ = bus_->Line();
  }
  ~Desktop() {
    // The bus goes before the display; each child is killed only if its PeerProcess was made.
    if (bus_) bus_->Kill();
    if (xvfb_) xvfb_->Kill();
  }
  bool Ok() const { return !display_.empty() && !address_.empty(); }
  const std::string& Display() const { return display_; }
  const std::string& Bus() const { return address_; }

 private:
  std::unique_ptr<PeerProcess> xvfb_, bus_;
  std::string display_, address_;
};

class AgentTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The runtime folder is made 0700, because the agent refuses a runtime folder that others can
    // reach (see RuntimeFolderOfTheUserOnly).
    runtime_ = root_ + "/xdg-run";
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    bin_ = root_ + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    record_ = root_ + "/console.log";
    // The console records its arguments: "<count>:<first>".
    ASSERT_TRUE(vltest::WriteFile(bin_ + "/vlconsole", "#!/bin/sh\necho \"$#:$1\" >> '" + record_ + "'\n", 0755));
    // VeltranePath points at root_, the folder where Registration later reads Cleanup.txt.
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vlcore::kVeltraneKey, u"VeltranePath", vl::W(root_)),
              ERROR_SUCCESS);
    // BinDir points at the recording console script in bin_; Registration also expects
    // KORVINSTALLPATH to be this folder with a trailing slash.
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Applications", u"BinDir", vl::W(bin_)),
              ERROR_SUCCESS);
  }

  // XDG_RUNTIME_DIR must stay the first env entry, because RuntimeFolderOfTheUserOnly replaces
  // env[0] to point it elsewhere. The display, bus and screenshot variables are added only once a
  // Desktop exists.
  PeerOptions Options(const std::string& session = "7") const {
    PeerOptions o;
    o.pipeStderr = true;
    o.env = {{"XDG_RUNTIME_DIR", runtime_}, {"VL_SESSION_ID", session}, {"VL_ROOT", root_}};
    if (desktop_) {
      o.env.push_back({"DISPLAY", desktop_->Display()});
      o.env.push_back({"DBUS_SESSION_BUS_ADDRESS", desktop_->Bus()});
      o.env.push_back({"VL_SCREENSHOT_DIR", root_ + "/shots"});
    }
    return o;
  }

  vltest::PeerResult Run(const std::vector<std::string>& args, PeerOptions o) {
    PeerProcess p(VLTRAY_PROGRAM, args, o);
    // Communicate waits for the child to end and returns its exit code with everything it wrote to
    // stdout and stderr.
    return p.Communicate();
  }
  vltest::PeerResult Run(const std::vector<std::string>& args) { return Run(args, Options()); }

  // The console's record once it holds n lines.
  std::string Record(size_t lines) {
    std::string text;
    // The console may write its line after the agent has already exited, so the file is polled.
    // WaitFor's result is ignored: after a timeout the last text read is returned, and the
    // caller's check then fails on it.
    vltest::WaitFor([&] {
      text = vltest::ReadFile(record_);
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return text;
  }

  std::string runtime_, bin_, record_;
  std::unique_ptr<Desktop> desktop_;
};

TEST_F(AgentTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string errHas;   // part of stderr ("" : empty stderr)
    std::string console;  // the console's record line ("" : not started)
  };
  // The exit codes are 2 for an unknown switch or a stray word, even after a known switch, and 3
  // for a command that fails. A successful command is code 0 and starts the console once. Switch
  // names match without regard to case, and a leading "/" works like "-".
  const std::vector<Case> cases{
      {{"-OpenConsole", "extra"}, 2, "unknown switch or word: extra", ""},
      {{"-Foo"}, 2, "unknown switch or word: -Foo", ""},
      {{"-RegServerX"}, 2, "unknown switch or word", ""},
      {{"-ShowAbout"}, 3, "the command failed", ""},
      {{"-OpenConsole"}, 0, "", "0:"},
      {{"/openconsole"}, 0, "", "0:"},
      {{"-RUNSETUPWIZARD"}, 0, "", "0:"},
      {{"-EnrollCredentials"}, 0, "", "0:"},
      {{"-ManageCredentials"}, 0, "", "1:-tile:72AF293F-9D47-4B71-9C71-97232B991A83"},
      {{"-ResetCredentials"}, 0, "", "1:-mode:UserReset"},
      {{"/StartRecovery"}, 0, "", "1:{77CEA7E9-B930-4DBD-953F-BCFE32667182}"},
  };
  // started counts the console launches expected so far; each successful case adds one record
  // line.
  size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = Run(c.args);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    if (c.errHas.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    if (!c.console.empty()) {
      // Record(++started) waits for the n-th line, but find searches the whole record, so a
      // repeated "0:" line may be matched by an earlier one. The count check after the loop
      // catches any extra launch.
      std::string rec = Record(++started);
      EXPECT_NE(rec.find(c.console + "\n"), std::string::npos) << rec;
    }
  }
  const std::string all = Record(started);
  // Seven cases start the console, so the record must hold exactly seven lines: a failing case
  // that still launched it would add one.
  EXPECT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')), started) << all;

  auto help = Run({"--help"});
  EXPECT_EQ(help.rc, 0);
  EXPECT_NE(help.out.find("usage: vltray"), std::string::npos);

  // A console that cannot start fails the command with its reason.
  ASSERT_EQ(unlink((bin_ + "/vlconsole").c_str()), 0);
  auto missing = Run({"-OpenConsole"});
  EXPECT_EQ(missing.rc, 3);
  // With the script unlinked the console cannot start; the agent exits 3 and shows the failure's
  // HRESULT in hex in its error text.
  EXPECT_NE(missing.err.find("0x80070002"), std::string::npos) << missing.err;
}

// Each case runs on the state the previous one left, so the cases alternate the autostart file's
// presence: unregistered, registered, registered again, unregistered. -NoWizard beside -RegServer
// does not stop the registration.
TEST_F(AgentTest, TheLastRegistrationSwitchDecides) {
  const std::string autostart = vltray::AgentFilePaths().autostart;
  struct Case {
    std::vector<std::string> args;
    bool registered;
  };
  for (const Case& c : std::vector<Case>{{{"-RegServer", "-UnRegServer"}, false},
                                         {{"-UnRegServer", "-RegServer"}, true},
                                         {{"-NoWizard", "-RegServer"}, true},
                                         {{"/unregserver"}, false}}) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = Run(c.args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(access(autostart.c_str(), F_OK) == 0, c.registered);
  }
}

TEST_F(AgentTest, OneAgentPerSession) {
  // The agents run as in a graphical session: on a display, with a session bus.
  desktop_ = std::make_unique<Desktop>(root_);
  ASSERT_TRUE(desktop_->Ok());
  PeerProcess first(VLTRAY_PROGRAM, {}, Options());
  // Expect returns "" once the line has appeared, so any other value is the failure's text.
  ASSERT_EQ(first.Expect("vltray: agent running"), "") ;

  // A second plain start ends at once with 0; the first runs on.
  auto second = Run({});
  EXPECT_EQ(second.rc, 0) << second.err;
  EXPECT_EQ(second.out, "");
  // Signal 0 only checks that the first agent still exists.
  EXPECT_EQ(kill(first.Pid(), 0), 0);

  // Another session has its own agent.
  PeerProcess other(VLTRAY_PROGRAM, {}, Options("8"));
  EXPECT_EQ(other.Expect("vltray: agent running"), "");

  // A command start works while the agent runs.
  EXPECT_EQ(Run({"-OpenConsole"}).rc, 0);
  EXPECT_NE(Record(1).find("0:\n"), std::string::npos);

  // A killed agent leaves no lock behind.
  first.Kill();
  PeerProcess next(VLTRAY_PROGRAM, {}, Options());
  // The killed agent never released its lock, yet a new agent in the same session starts, so the
  // lock does not outlive its process.
  EXPECT_EQ(next.Expect("vltray: agent running"), "");
  ASSERT_EQ(kill(next.Pid(), SIGTERM), 0);
  // SIGTERM ends an agent with exit code 0 within 30 s.
  EXPECT_EQ(next.Wait(30000), 0);
  ASSERT_EQ(kill(other.Pid(), SIGTERM), 0);
  EXPECT_EQ(other.Wait(30000), 0);
}

// The test takes session 7's command lock in its own process. XDG_RUNTIME_DIR is switched to the
// child's runtime folder only around Acquire, so the lock lands where the children look. The env
// is restored before the ASSERT, so a failure does not leave it changed for later tests.
TEST_F(AgentTest, OneCommandAtATime) {
  // Another start holds this session's command lock.
  const char* had = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = had ? had : "";
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  vltray::SessionLock running;
  const vltray::LockResult taken = running.Acquire(vltray::kCommandLock, 7);
  if (had)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(taken, vltray::LockResult::Held);
  auto r = Run({"-OpenConsole"});
  // Exit code 1 marks a busy session, apart from 2 (usage) and 3 (failure).
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("another command runs in this session"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"-OpenConsole"}, Options("8")).rc, 0);  // another session's command
  running.Release();
  EXPECT_EQ(Run({"-OpenConsole"}).rc, 0);
  // Only the session-8 run and the run after Release started the console; the refused run left no
  // line.
  EXPECT_EQ(Record(2), "0:\n0:\n");
}

TEST_F(AgentTest, RuntimeFolderOfTheUserOnly) {
  // No runtime folder: no user session.
  PeerOptions none = Options();
  // env[0] is XDG_RUNTIME_DIR (see Options); the folder does not exist.
  none.env[0].second = root_ + "/missing";
  auto r = Run({}, none);
  EXPECT_EQ(r.rc, 3);
  EXPECT_NE(r.err.find("not in a user session"), std::string::npos) << r.err;

  // A runtime folder others can reach is refused, so its locks cannot be squatted.
  ASSERT_EQ(chmod(runtime_.c_str(), 0777), 0);
  // Both a plain agent start and a command start check the folder before they take their lock.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-OpenConsole"}}) {
    auto open = Run(args);
    EXPECT_EQ(open.rc, 3);
    EXPECT_NE(open.err.find("not in a user session"), std::string::npos) << open.err;
  }
  // The mode goes back to 0700 so the agent below can start.
  ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);

  if (geteuid() != 0) GTEST_SKIP() << "needs root for a second uid";
  PeerProcess agent(VLTRAY_PROGRAM, {}, Options());
  ASSERT_EQ(agent.Expect("vltray: agent running"), "");
  // Another uid pointed at this user's runtime folder takes neither lock.
  PeerOptions nobody = Options();
  // Setting another uid needs root, hence the skip above. The nobody account sees the same runtime
  // folder while the real user's agent holds its lock.
  nobody.uid = nobody.gid = vltest::kNobody;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-OpenConsole"}}) {
    auto n = Run(args, nobody);
    EXPECT_EQ(n.rc, 3) << n.err;
  }
  ASSERT_EQ(kill(agent.Pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(30000), 0);
}

// The file is UTF-16 in this machine's byte order after a two-byte prefix. A 10-byte file gives 4
// code units, an odd trailing byte is dropped, and a file under 2 bytes gives "".
std::string CleanupText(const std::string& path) {
  std::string raw = vltest::ReadFile(path);
  if (raw.size() < 2) return {};
  std::u16string w(reinterpret_cast<const char16_t*>(raw.data() + 2), (raw.size() - 2) / 2);
  return vl::U8(w);
}

TEST_F(AgentTest, Registration) {
  const vltray::AgentFiles f = vltray::AgentFilePaths();
  const std::string agent = VLTRAY_PROGRAM;
  const std::u16string winlogon = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
  // An older copy of the agent elsewhere gives way; other entries stay.
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, winlogon, u"Userinit", u"/usr/bin/userinit,/old/vltray,"),
            ERROR_SUCCESS);
  ASSERT_EQ(Run({"-RegServer"}).rc, 0);
  for (const std::string& p : {f.autostart, f.menu, f.settings, f.environment}) {
    SCOPED_TRACE(p);
    // Each of the four files is written with mode 0644.
    EXPECT_EQ(vltest::ModeOf(p) & 0777, 0644);
  }
  const std::string menu = vltest::ReadFile(f.menu);
  // The program is quoted and the arguments follow unquoted, as DesktopExec builds the Exec line.
  EXPECT_NE(menu.find("Exec=\"" + agent + "\" -OpenConsole\n"), std::string::npos) << menu;
  EXPECT_NE(vltest::ReadFile(f.settings).find("Categories=Settings;Security;\n"), std::string::npos);
  EXPECT_NE(vltest::ReadFile(f.autostart).find("Exec=\"" + agent + "\"\n"), std::string::npos);
  // agentDir keeps the trailing slash: "/b/vltray" gives "/b/". Both environment paths end in "/".
  const std::string agentDir = agent.substr(0, agent.rfind('/') + 1);
  EXPECT_EQ(vltest::ReadFile(f.environment),
            "KORVINSTALLPATH=" + bin_ + "/\nKORVINSTALLPATH_X86=" + agentDir + "\n");

  // Twice: the same files, one autostart entry in the Winlogon list.
  const std::string autostart = vltest::ReadFile(f.autostart);
  ASSERT_EQ(Run({"-RegServer"}).rc, 0);
  // A second registration rewrites byte-identical files.
  EXPECT_EQ(vltest::ReadFile(f.autostart), autostart);
  EXPECT_EQ(vltest::ReadFile(f.menu), menu);
  // The child wrote the registry, so cached values in this process are dropped before the read.
  vltest::ResetProcessCaches();
  std::u16string userinit;
  ASSERT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, winlogon, u"Userinit", userinit),
            ERROR_SUCCESS);
  std::string list = vl::U8(userinit);
  // find equal to rfind means at most one copy of the agent's path; the next check requires at
  // least one.
  EXPECT_EQ(list.find(agent), list.rfind(agent)) << list;
  EXPECT_NE(list.find(agent), std::string::npos) << list;
  EXPECT_EQ(list.find("/old/vltray"), std::string::npos) << list;
  // The foreign entry keeps its place at the head of the list.
  EXPECT_EQ(list.find("/usr/bin/userinit,"), 0u) << list;

  // Unregistration removes every file and writes the clean-up list.
  ASSERT_EQ(Run({"-UnRegServer"}).rc, 0);
  for (const std::string& p : {f.autostart, f.menu, f.settings, f.environment})
    EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
  const std::string cleanup = CleanupText(root_ + "/Cleanup.txt");
  // Each record is tab-separated fields ending in CRLF: hive, key, a number and, in some records,
  // a value name.
  EXPECT_NE(cleanup.find("HKU\tSOFTWARE\\Veltrane\\Applications\\ZephAppSettings\\QuickActions\\\t1\tF+Shift\r\n"),
            std::string::npos)
      << cleanup;
  EXPECT_NE(cleanup.find("HKLM\tSOFTWARE\\Veltrane\\Applications\\Agent\\PasswordResets\t2\r\n"), std::string::npos);
  EXPECT_NE(cleanup.find("HK\tSOFTWARE\\Veltrane\\Applications\\ZephAppSettings\t1\tMachineConfigured\r\n"),
            std::string::npos);
  vltest::ResetProcessCaches();
  ASSERT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, winlogon, u"Userinit", userinit),
            ERROR_SUCCESS);
  // Only the foreign entry is left, and the trailing comma of the old list is gone too.
  EXPECT_EQ(vl::U8(userinit), "/usr/bin/userinit");
}

TEST_F(AgentTest, LowProfileRegistersOnlyTheStart) {
  // A version under this product key is enough to make the installed product low-profile here, so
  // registration writes only the autostart file.
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Products\\Trillo", u"Version", u"5.0"),
            ERROR_SUCCESS);
  const vltray::AgentFiles f = vltray::AgentFilePaths();
  ASSERT_EQ(Run({"-RegServer"}).rc, 0);
  EXPECT_EQ(access(f.autostart.c_str(), F_OK), 0);
  for (const std::string& p : {f.menu, f.settings, f.environment}) EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
}

TEST_F(AgentTest, RegistrationNeedsTheSystemAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a second uid";
  PeerOptions nobody = Options();
  nobody.uid = nobody.gid = vltest::kNobody;
  for (const char* sw : {"-RegServer", "-UnRegServer"}) {
    // Both switches are refused with exit code 3 for a non-system account.
    auto r = Run({sw}, nobody);
    EXPECT_EQ(r.rc, 3) << sw;
    EXPECT_NE(r.err.find("system account"), std::string::npos) << r.err;
  }
  const vltray::AgentFiles f = vltray::AgentFilePaths();
  // The refused runs wrote nothing, not even the clean-up list.
  for (const std::string& p : {f.autostart, f.menu, f.settings, f.environment, root_ + "/Cleanup.txt"})
    EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
}

TEST(DesktopExec, QuotesEverySpecialCharacter) {
  struct Case {
    std::string program, exec;
  };
  for (const Case& c : std::vector<Case>{{"/opt/a b/vltray", "\"/opt/a b/vltray\" -x"},
                                         {"/o/$HOME`x`\"q\"", "\"/o/\\\\$HOME\\\\`x\\\\`\\\\\"q\\\\\"\" -x"},
                                         {"/o/a\\b", "\"/o/a\\\\\\\\b\" -x"},
                                         {"/o/100%", "\"/o/100%%\" -x"}}) {
    std::string out;
    ASSERT_EQ(vltray::DesktopExec(c.program, "-x", out), S_OK);
    EXPECT_EQ(out, c.exec) << c.program;
  }
  std::string out;
  // A line break in the path would start a new key line in the desktop file, so it is refused with
  // E_INVALIDARG.
  EXPECT_EQ(vltray::DesktopExec("/o/a\nExec=evil", "", out), E_INVALIDARG);
}

}  // namespace
