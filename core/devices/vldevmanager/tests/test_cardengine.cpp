// Card engine start by the multiplexor's PnP thread: the stand-in vlcardsvc records who
// it runs as, in which session and folder, with which arguments, environment and
// descriptors. Sessions come from the file table.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <set>

#include "pnptest.h"
#include "vltest/peer.h"

namespace {

using vltest::PnPTest;
using vltest::Record;
using vl::session::SessionInfo;

SessionInfo Session(DWORD id, bool console, bool connected, bool active, uid_t uid) {
  SessionInfo s;
  s.id = id;
  s.console = console;
  s.remote = !console && id != 0;
  s.connected = connected;
  s.active = active;
  s.uid = uid;
  if (uid != static_cast<uid_t>(-1)) s.user = uid == 0 ? "root" : "user" + std::to_string(uid);
  s.name = id == 0 ? "Services" : console ? "Console" : "Remote";
  return s;
}

class CardEngine : public PnPTest {
 protected:
  void SetUp() override {
    PnPTest::SetUp();
    asRoot_ = geteuid() == 0;
    // As root the user instance runs as another uid; otherwise it can only be the own.
    user_ = asRoot_ ? vltest::kNobody : geteuid();
    staged_.emplace(VL_TEST_CARDSVC);
    ASSERT_TRUE(staged_->Ok());
    CVLMultiplexor::CardEngine().folder = staged_->Dir();
  }
  void TearDown() override {
    PnPTest::TearDown();
    staged_.reset();
  }
  void NoteUid() {
    if (!asRoot_) std::cout << "[ NOTE ] not root: the user instance runs as the test's own uid\n";
  }
  // "session:uid" of every record.
  static std::multiset<std::string> Who(const std::vector<Record>& records) {
    std::multiset<std::string> out;
    for (const Record& r : records) {
      out.insert(r.at("VL_SESSION_ID") + ":" + r.at("uid"));
    }
    return out;
  }
  std::string Sys(int session) const { return std::to_string(session) + ":" + std::to_string(geteuid()); }
  std::string Usr(int session) const { return std::to_string(session) + ":" + std::to_string(user_); }
  size_t Tries() { return Occurrences(TraceText(), "Cannot get user token! Error is 1008"); }
  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  bool asRoot_ = false;
  uid_t user_ = 0;
  std::optional<vltest::StagedProgram> staged_;
};

TEST_F(CardEngine, StartUpStartsSystemInstancesInEverySessionButZeroAndAUserOneWhereActive) {
  NoteUid();
  ASSERT_EQ(vl::session::WriteSessionTable({Session(0, false, false, false, static_cast<uid_t>(-1)),
                                            Session(1, true, true, true, user_),
                                            Session(2, false, false, false, user_)}),
            ERROR_SUCCESS);
  RegisterVendor(1);
  Start(1);
  auto records = Records(3);
  EXPECT_EQ(Who(records), (std::multiset<std::string>{Sys(1), Sys(2), Usr(1)}));
  for (const Record& r : records) {
    EXPECT_EQ(r.at("argc"), "1");
    EXPECT_EQ(r.at("argv0"), staged_->Program());
    EXPECT_EQ(r.at("cwd"), staged_->Dir());
    EXPECT_EQ(r.at("fds"), "0,1,2");
    if (r.at("uid") == std::to_string(vltest::kNobody)) {
      EXPECT_EQ(r.at("USER"), "nobody");
      EXPECT_EQ(r.at("groups"), std::to_string(vltest::kNobody));  // not root's groups
    }
  }
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("We have 3 terminal sessions running..."), std::string::npos);
  EXPECT_NE(trace.find("It looks like user has already logged-in to WS."), std::string::npos);
  EXPECT_NE(trace.find("Session state is 4"), std::string::npos);  // session 2, disconnected
}

TEST_F(CardEngine, ConnectStartsTheSystemInstanceAndLogonTheUserOne) {
  NoteUid();
  RegisterVendor(1);
  Start(1);
  ASSERT_EQ(vl::session::UpdateSession(Session(5, false, true, false, static_cast<uid_t>(-1))), ERROR_SUCCESS);
  EXPECT_EQ(Who(Records(1)), (std::multiset<std::string>{Sys(5)}));
  ASSERT_EQ(vl::session::UpdateSession(Session(5, false, true, true, user_)), ERROR_SUCCESS);
  EXPECT_EQ(Who(Records(2)), (std::multiset<std::string>{Sys(5), Usr(5)}));
}

TEST_F(CardEngine, TheUserIsAskedForAgainUntilTheLogonProducesOne) {
  RegisterVendor(1);
  Start(1);
  CVLMultiplexor::Timings().userTokenRetryMs = 1;
  CVLMultiplexor::Timings().userTokenTries = 41;
  // None within 41 calls: no instance. (Not connected: no connect event starts anything.)
  ASSERT_EQ(vl::session::UpdateSession(Session(3, false, false, false, static_cast<uid_t>(-1))), ERROR_SUCCESS);
  const size_t before = Tries();
  Impl()->StartSCEngineAsUser(3);
  EXPECT_EQ(Tries(), before + 41);
  EXPECT_TRUE(Records(0).empty());
  // Found after a few calls.
  CVLMultiplexor::Timings().userTokenRetryMs = 20;
  std::thread logon([&] {
    WaitFor([&] { return Tries() >= before + 41 + 2; });
    vl::session::UpdateSession(Session(3, false, false, false, user_));
  });
  Impl()->StartSCEngineAsUser(3);
  logon.join();
  // This call's instance, and the one of the logon event the table change made.
  EXPECT_EQ(Who(Records(2)), (std::multiset<std::string>{Usr(3), Usr(3)}));
  EXPECT_LT(Tries(), before + 41 + 41);
}

TEST_F(CardEngine, TheXpRuleStartsOnlySystemInstancesInEverySession) {
  CVLMultiplexor::CardEngine().windowsXp = true;
  ASSERT_EQ(vl::session::WriteSessionTable({Session(0, false, false, false, static_cast<uid_t>(-1)),
                                            Session(1, true, true, true, user_)}),
            ERROR_SUCCESS);
  RegisterVendor(1);
  Start(1);
  EXPECT_EQ(Who(Records(2)), (std::multiset<std::string>{Sys(0), Sys(1)}));
  // No session at all: session 0.
  ASSERT_EQ(vl::session::WriteSessionTable({}), ERROR_SUCCESS);
  Impl()->StartSCEngine();
  EXPECT_EQ(Who(Records(3)), (std::multiset<std::string>{Sys(0), Sys(0), Sys(1)}));
}

TEST_F(CardEngine, AFolderWithSpacesNeedsNoQuoting) {
  const std::string folder = root_ + "/Program Files/Card Engine";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(VL_TEST_CARDSVC, folder + "/vlcardsvc");
  CVLMultiplexor::CardEngine().folder = folder;  // no trailing slash: one is added
  RegisterVendor(1);
  Start(1);
  int leak = open("/dev/null", O_RDONLY);  // not close-on-exec
  Impl()->StartSCEngineAsSystem(7);
  close(leak);
  auto records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("cwd"), folder);
  EXPECT_EQ(records[0].at("argv0"), folder + "/vlcardsvc");
  EXPECT_EQ(records[0].at("argc"), "1");
  EXPECT_EQ(records[0].at("fds"), "0,1,2");
  EXPECT_EQ(records[0].at("VL_SESSION_ID"), "7");
  EXPECT_EQ(CVLMultiplexor::CardEnginePath(), folder + "/vlcardsvc");
}

// ---- a session layer ready only later ----

TEST_F(CardEngine, ALayerReadyLaterStartsTheEngineOnceTheReadyEventIsSet) {
  NoteUid();
  std::atomic<bool> ready{false};
  vl::session::SetReadinessProbe([&] { return ready.load(); });
  vl::session::SetReadinessPollMs(5);
  ASSERT_EQ(vl::session::WriteSessionTable({Session(1, true, true, true, user_)}), ERROR_SUCCESS);
  RegisterVendor(1);
  Start(1);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("Error 1702"), std::string::npos);
  EXPECT_NE(trace.find("Terminal service is not started yet...."), std::string::npos);
  EXPECT_TRUE(Records(0).empty());
  // Every user may wait on the event; only the system account may set it.
  auto ev = vl::NamedEvent::Open(vl::session::kTermSrvReadyEvent, vl::NamedAccess::Wait);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->OwnerUid(), vl::paths::SystemUid());
  if (geteuid() == 0) {
    const std::string path = ev->Path();
    pid_t child = fork();
    if (child == 0) {
      if (setgid(vltest::kNobody) != 0 || setuid(vltest::kNobody) != 0) _exit(2);
      int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
      _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another uid could open the event to set it";
  } else {
    std::cout << "[ NOTE ] not root: another uid's attempt to set the event is not tried\n";
  }
  ready = true;
  EXPECT_EQ(Who(Records(2)), (std::multiset<std::string>{Sys(1), Usr(1)}));
  ASSERT_TRUE(WaitFor([&] { return TraceText().find("Register to TS notification events successfully!!!") !=
                                   std::string::npos; }));
  // Session changes reach the PnP thread from here on.
  ASSERT_EQ(vl::session::UpdateSession(Session(6, false, true, false, static_cast<uid_t>(-1))), ERROR_SUCCESS);
  EXPECT_EQ(Records(3).size(), 3u);
  vl::session::SetReadinessProbe({});
  vl::session::SetReadinessPollMs(250);
}

TEST_F(CardEngine, AnEventAnotherUserMadeFirstIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "making the event as another uid needs root";
  vl::session::SetReadinessProbe([] { return false; });
  // Planted by another user: a file of that uid under the event's name.
  std::string path;
  ASSERT_EQ(vl::NamedObjectPath(vl::session::kTermSrvReadyEvent, ".event", path), ERROR_SUCCESS);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream(path) << "0M";
  }
  ASSERT_EQ(chown(path.c_str(), vltest::kNobody, vltest::kNobody), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  RegisterVendor(1);
  Start(1);
  // Refused, and made anew by the system account.
  ASSERT_TRUE(WaitFor([&] { return TraceText().find("Cannot open event. Error is 5") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && st.st_uid == vl::paths::SystemUid() && (st.st_mode & 022) == 0;
  }));
  EXPECT_EQ(TraceText().find("not used"), std::string::npos);
  vl::session::SetReadinessProbe({});
}

}  // namespace
