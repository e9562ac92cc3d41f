// Traces of a user's own processes: a program with the trace client run as uid 65534 writes
// into that account's folder below a home made for it, never into the system's folder, and
// the archive takes that folder's traces as "<user>_<file>", following no link.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <pwd.h>

#include "vlcommon/trace.h"
#include "vldiagtool/src/gatherer.h"
#include "vldiagtool/src/tracesettings.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/registry.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace fs = std::filesystem;
using namespace vldiag;

namespace {

std::string TraceApp() { return std::string(getenv("VL_BIN_DIR")) + "/vldiag_traceapp"; }

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

class UserTracesTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as uid 65534";
    RootTest::SetUp();
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    system_ = vl::U8(DefaultTraceFolder());
    ASSERT_EQ(CreateTraceFolder(vl::W(system_)), S_OK);
    TraceSettings s;
    s.tracingOn = true;
    s.tracePath32 = s.tracePath64 = vl::W(system_);
    ASSERT_EQ(WriteTraceSettings(s), S_OK);
    vltest::ResetProcessCaches();
    // The system account's own trace makes the cipher key every writer shares.
    { VL_TRACE_SCOPE("UserTracesSetUp"); }
    VLTraceNS::ReleaseOutputs();
    vltest::ResetProcessCaches();
    char templ[] = "/tmp/vlhome.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    home_ = templ;
    ASSERT_EQ(chown(home_.c_str(), vltest::kNobody, vltest::kNobody), 0);
    userFolder_ = home_ + "/.local/state/veltrane/Tracing";
    archive_ = root_ + "/out.zip";
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
    vltest::ResetProcessCaches();
    RootTest::TearDown();
  }

  // The trace program as uid 65534 with the given environment; its exit code.
  int RunAsNobody(const std::string& text, std::vector<std::pair<std::string, std::string>> env) {
    vltest::PeerOptions o = vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody);
    o.env = std::move(env);
    o.pipeStderr = true;
    vltest::PeerProcess p(TraceApp(), {text}, o);
    return p.Communicate("", 60000).rc;
  }

  // Gathers with the given user folders; the archive's listing.
  std::string Gather(const std::vector<UserTraceSource>& users) {
    TraceGatherer g(GetCurrentThreadId(), ReadTraceSettings(), archive_);
    g.SetUserFolders(users);
    g.Start();
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0)
      if (m.message == kMsgDone) break;
    g.Join();
    return Unzip({"-Z1", archive_});
  }
  std::string Unzip(const std::vector<std::string>& args) {
    vltest::PeerOptions o;
    o.pipeStderr = true;
    vltest::PeerProcess p("/usr/bin/unzip", args, o);
    return p.Communicate("", 60000).out;
  }

  std::string system_, home_, userFolder_, archive_;
};

TEST_F(UserTracesTest, AUserProcessTracesIntoItsOwnFolderAndTheArchiveNamesItsUser) {
  struct Case {
    const char* what;
    bool stateHome;        // XDG_STATE_HOME set (to a folder below the home), else HOME alone
    const char* fileName;  // FileName setting (in the system's folder), kept as a name only
    std::string prefix;    // of the file written
  } cases[] = {{"HOME", false, nullptr, "vldiag_traceapp."},
               {"XDG_STATE_HOME", true, nullptr, "vldiag_traceapp."},
               {"FileName", true, "fixed.trc3", "fixed.trc3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fileName) {
      ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, kTracingKey, u"FileName", vl::W(system_ + "/" + c.fileName)),
                ERROR_SUCCESS);
      vltest::ResetProcessCaches();
    }
    const std::string state = home_ + "/state";
    if (c.stateHome) fs::remove_all(state);
    const std::string folder = c.stateHome ? state + "/veltrane/Tracing" : userFolder_;
    ASSERT_EQ(RunAsNobody(std::string("traced as nobody via ") + c.what,
                          {{"HOME", home_}, {"XDG_STATE_HOME", c.stateHome ? state : ""}}),
              0);

    struct stat st{};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, vltest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> files = FilesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind(c.prefix, 0), 0u) << files[0];
    ASSERT_EQ(lstat((folder + "/" + files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vltest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const std::string& f : FilesIn(system_)) EXPECT_EQ(f.find(c.prefix), std::string::npos) << f;

    std::string listing = Gather({{vltest::kNobody, "nobody", folder}});
    const std::string member = "nobody_" + files[0] + ".txt";
    EXPECT_NE(listing.find(member + "\n"), std::string::npos) << listing;
    std::string decoded = Unzip({"-p", archive_, member});
    EXPECT_NE(decoded.find(std::string("traced as nobody via ") + c.what), std::string::npos) << decoded;
    fs::remove(archive_);
  }
}

TEST_F(UserTracesTest, LinksAndForeignFoldersAreNeitherWrittenNorCollected) {
  // The user's .local is a link to a folder of the same user elsewhere, which holds a
  // trace folder with a file in it.
  const std::string elsewhere = home_ + "/elsewhere";
  const std::string planted = elsewhere + "/state/veltrane/Tracing";
  fs::create_directories(planted);
  ASSERT_TRUE(vltest::WriteFile(planted + "/planted.log", "planted"));
  for (const std::string& p : {elsewhere, elsewhere + "/state", elsewhere + "/state/veltrane", planted,
                               planted + "/planted.log"})
    ASSERT_EQ(chown(p.c_str(), vltest::kNobody, vltest::kNobody), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (home_ + "/.local").c_str()), 0);

  EXPECT_EQ(RunAsNobody("through a link", {{"HOME", home_}, {"XDG_STATE_HOME", ""}}), 0);
  EXPECT_EQ(FilesIn(planted), std::vector<std::string>{"planted.log"});

  // A folder of another owner than the session's user is not that user's either.
  const std::string foreign = root_ + "/foreign";
  fs::create_directories(foreign);
  ASSERT_TRUE(vltest::WriteFile(foreign + "/foreign.log", "foreign"));
  std::string listing = Gather({{vltest::kNobody, "nobody", userFolder_}, {vltest::kNobody, "nobody", foreign}});
  EXPECT_EQ(listing.find("nobody_"), std::string::npos) << listing;
}

TEST_F(UserTracesTest, SessionUsersGiveOneFolderEachBelowTheirHomes) {
  // Two sessions of one user, one of the system account and one without a user.
  std::vector<vl::session::SessionInfo> table(4);
  table[0].id = 1, table[0].uid = vltest::kNobody, table[0].user = "nobody";
  table[1].id = 2, table[1].uid = vltest::kNobody, table[1].user = "nobody";
  table[2].id = 3, table[2].uid = 0, table[2].user = "root";
  table[3].id = 4;
  ASSERT_EQ(vl::session::WriteSessionTable(table), 0u);
  std::vector<UserTraceSource> users = SessionUserTraceFolders();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].uid, vltest::kNobody);
  EXPECT_EQ(users[0].user, "nobody");
  EXPECT_EQ(users[0].folder, AccountHome(vltest::kNobody) + "/.local/state/veltrane/Tracing");
}

TEST(UserTraceSources, AccountHomeIsThePasswordDatabases) {
  for (uid_t uid : {uid_t{0}, uid_t{65534}}) {
    passwd* pw = getpwuid(uid);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(AccountHome(uid), pw->pw_dir);
  }
  EXPECT_EQ(AccountHome(4000000000u), "");
}

}  // namespace
