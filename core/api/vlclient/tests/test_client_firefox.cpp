// The local authority added to Firefox profiles from client processes of other accounts:
// real NSS databases made by certutil, as the profile's owner, in folders of their own.
// The host runs in this process (it makes the authority in the Root store).
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "clienttest.h"
#include "vlcommon/certstore.h"
#include "vlcommon/sysutil.h"
#include "vlplatform/process.h"
#include "vlplatform/registry.h"

namespace {

using cltest::ClientPeer;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;
const std::string kCertutil = "/usr/bin/certutil";

// Name -> (owner, content) of every file of a folder.
using Files = std::map<std::string, std::pair<uid_t, std::string>>;

Files Snapshot(const std::string& dir) {
  Files out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st{};
    stat(e.path().c_str(), &st);
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename()] = {st.st_uid, std::string(std::istreambuf_iterator<char>(in), {})};
  }
  return out;
}

// Whether every folder above path lets uid pass (the helper runs as the caller).
bool Reachable(const std::string& path) {
  for (std::filesystem::path p = std::filesystem::path(path).parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st{};
    if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

class FirefoxCertTest : public cltest::HostProcessTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients and certutil as uids 65534 and 1";
    if (access(kCertutil.c_str(), X_OK) != 0) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    HostProcessTest::SetUp();
    if (HasFatalFailure()) return;
    if (!Reachable(vl::paths::ModuleDir() + "/libexec/vlnsscert"))
      GTEST_SKIP() << "the helper's folder is not reachable by uid 65534";
    // The callback transport's folder, as an installation provides it.
    const std::string mailslots = vl::paths::RunDir() + "/mailslot";
    mkdir(mailslots.c_str(), 01777);
    ASSERT_EQ(chmod(mailslots.c_str(), 01777), 0);
    char tmpl[] = "/tmp/vlfirefox.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    profiles_ = tmpl;
    ASSERT_EQ(chmod(profiles_.c_str(), 0755), 0);
    RegisterFirefox();
  }
  void TearDown() override {
    if (!profiles_.empty()) std::filesystem::remove_all(profiles_);
    HostProcessTest::TearDown();
  }
  void RegisterFirefox() {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, std::u16string(vlcore::kFirefoxKey) + u"\\128.0 (x64 en-US)\\Main",
                                 vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"Install Directory", u"/opt/firefox"), ERROR_SUCCESS);
  }
  // A profile folder of uid (0700) with a new database of the form ("sql" or "dbm");
  // empty when certutil cannot make that form.
  std::string Profile(uid_t uid, const std::string& name, const std::string& form = "sql") {
    std::string dir = profiles_ + "/" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(chown(dir.c_str(), uid, uid), 0);
    vl::process::RunRequest r;
    r.program = kCertutil;
    r.args = {"-N", "-d", form + ":" + dir, "--empty-password"};
    r.uid = uid;
    r.gid = uid;
    r.groups = {uid};
    vl::process::RunResult res = vl::process::Run(r);
    if (res.error != ERROR_SUCCESS || res.exitCode != 0) return {};
    return dir;
  }
  // certutil's listing of the profile's SQL database.
  static std::string Listing(const std::string& dir) {
    std::string out;
    FILE* p = popen((kCertutil + " -L -d sql:" + dir + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
  }
  static size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string Install(uid_t uid, const std::string& dir) {
    ClientPeer c(uid);
    EXPECT_TRUE(c.Ready());
    EXPECT_EQ(c.Do("init"), "VLFPInit 0x00000000");
    return c.Do("firefox " + dir);
  }

  std::string profiles_;
};

TEST_F(FirefoxCertTest, SqlProfileGetsTheAuthorityOnceAndKeepsItsOwner) {
  std::string dir = Profile(kNobody, "sql");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(Install(kNobody, dir), "firefox 0x00000000");
  std::string listing = Listing(dir);
  EXPECT_NE(listing.find("Veltrane CA Certificate"), std::string::npos) << listing;
  EXPECT_NE(listing.find("C,,"), std::string::npos) << listing;
  Files after = Snapshot(dir);
  for (const auto& [name, file] : after) EXPECT_EQ(file.first, kNobody) << name;

  EXPECT_EQ(Install(kNobody, dir), "firefox 0x00000001");
  EXPECT_EQ(Snapshot(dir), after);

  // The system account installs into a user's profile as its owner.
  std::string other = Profile(kNobody, "bysystem");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(Install(getuid(), other), "firefox 0x00000000");
  EXPECT_NE(Listing(other).find("Veltrane CA Certificate"), std::string::npos);
  for (const auto& [name, file] : Snapshot(other)) EXPECT_EQ(file.first, kNobody) << name;
}

TEST_F(FirefoxCertTest, OlderProfileIsOpenedWithItsModuleDatabase) {
  std::string dir = Profile(kNobody, "dbm", "dbm");
  if (dir.empty()) GTEST_SKIP() << "this NSS cannot make a database of the older form";
  ASSERT_FALSE(std::filesystem::exists(dir + "/cert9.db"));
  EXPECT_EQ(Install(kNobody, dir), "firefox 0x00000000");
  EXPECT_NE(Listing(dir).find("Veltrane CA Certificate"), std::string::npos);
  EXPECT_EQ(Install(kNobody, dir), "firefox 0x00000001");
}

TEST_F(FirefoxCertTest, NothingIsTouchedWithoutFirefoxOrAuthority) {
  std::string dir = Profile(kNobody, "p");
  ASSERT_FALSE(dir.empty());
  const Files before = Snapshot(dir);
  {
    vl::RegKey software;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE", vl::KEY_ALL_ACCESS, software), ERROR_SUCCESS);
    ASSERT_EQ(software.DeleteTree(u"Mozilla"), ERROR_SUCCESS);
  }
  EXPECT_EQ(Install(kNobody, dir), "firefox 0x80070003");
  EXPECT_EQ(Snapshot(dir), before);

  RegisterFirefox();
  std::vector<vl::certstore::Certificate> roots;
  ASSERT_EQ(vl::certstore::ReadStoreDir(vl::certstore::StoreDir("Root"), roots), S_OK);
  ASSERT_FALSE(roots.empty());
  for (const auto& c : roots) std::filesystem::remove(vl::certstore::StoreDir("Root") + "/" + c.id + ".der");
  EXPECT_EQ(Install(kNobody, dir), "firefox 0x80092004");
  EXPECT_EQ(Snapshot(dir), before);
}

TEST_F(FirefoxCertTest, ACallerCannotInstallIntoAnotherUsersProfile) {
  std::string theirs = Profile(kDaemon, "daemon");
  ASSERT_FALSE(theirs.empty());
  const Files before = Snapshot(theirs);
  EXPECT_EQ(Install(kNobody, theirs), "firefox 0x80070005");
  EXPECT_EQ(Snapshot(theirs), before);
  EXPECT_EQ(Listing(theirs).find("Veltrane CA Certificate"), std::string::npos);
  // Only an absolute path names a profile; a missing folder is not created.
  EXPECT_EQ(Install(kNobody, "relative/profile"), "firefox 0x80070057");
  EXPECT_EQ(Install(kNobody, profiles_ + "/missing"), "firefox 0x80070003");
  EXPECT_FALSE(std::filesystem::exists(profiles_ + "/missing"));
}

TEST_F(FirefoxCertTest, OverlappingInstallationsIntoOneProfile) {
  std::string dir = Profile(kNobody, "shared");
  ASSERT_FALSE(dir.empty());
  ClientPeer a(kNobody), b(kNobody);
  ASSERT_TRUE(a.Ready() && b.Ready());
  ASSERT_EQ(a.Do("init"), "VLFPInit 0x00000000");
  ASSERT_EQ(b.Do("init"), "VLFPInit 0x00000000");
  ASSERT_TRUE(a.Say("firefox " + dir));
  ASSERT_TRUE(b.Say("firefox " + dir));
  std::multiset<std::string> answers = {a.Line(60000), b.Line(60000)};
  EXPECT_EQ(answers, (std::multiset<std::string>{"firefox 0x00000000", "firefox 0x00000001"}));
  EXPECT_EQ(CountOf(Listing(dir), "Veltrane CA Certificate"), 1u);
}

}  // namespace
