// scripts/run.sh on a root of its own, with the programs of this build: wrong arguments
// stop it before it builds or makes anything; a root held by another run is left as it
// is; --no-enrol keeps the root of an earlier --enrol-only run and verifies its enrolment.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "vltest/peer.h"

namespace fs = std::filesystem;

namespace {

class RunScript : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlrunsh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    root_ = work_ + "/root";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // run.sh with args on root_ and the programs of this build; stdout and stderr together.
  vltest::PeerResult Run(const std::vector<std::string>& args, const std::string& buildDir = getenv("VL_BUILD_DIR")) {
    vltest::PeerOptions o;
    o.pipeStderr = true;
    o.env = {{"VL_ROOT", root_}, {"BUILD_DIR", buildDir}, {"NO_BUILD", "1"}};
    vltest::PeerProcess p(std::string(VL_SOURCE_DIR) + "/scripts/run.sh", args, o);
    auto r = p.Communicate("", 150000);
    r.out += r.err;
    return r;
  }

  // Every entry below root_: its kind, and for a file its time and contents.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(root_).string();
      if (!it->is_regular_file() || it->is_symlink()) {
        out[rel] = std::to_string(static_cast<int>(it->symlink_status().type()));
        continue;
      }
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::to_string(it->last_write_time().time_since_epoch().count()) + ":" +
                 std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  std::string work_, root_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(RunScript, AWrongArgumentGivesTheUsageAndExit2BeforeAnythingIsBuiltOrMade) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--finger", "x"}, "--finger wants a decimal number"},
      {{"--type", "-1"}, "--type wants a decimal number"},
      {{"--enrol", "4294967296"}, "--enrol wants a decimal number"},
      {{"--other", "7", "--priority"}, "--priority needs a value"},
      {{"--user", "--no-enrol"}, "--user wants an account name"},
      {{"--no-enrol", "--capture-only"}, "--no-enrol and --capture-only exclude each other"},
      {{"--enrol-only", "extra"}, "unknown option 'extra'"},
  };
  // A build folder that does not exist: a build or a run started from it would make it.
  const std::string build = work_ + "/build";
  for (const auto& c : cases) {
    auto r = Run(c.args, build);
    EXPECT_EQ(r.rc, 2) << testing::PrintToString(c.args) << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, std::string("run.sh: ") + c.says)) << r.out;
    EXPECT_TRUE(Has(r.out, "usage: scripts/run.sh")) << r.out;
    EXPECT_FALSE(fs::exists(root_)) << testing::PrintToString(c.args);
    EXPECT_FALSE(fs::exists(build)) << testing::PrintToString(c.args);
  }
}

TEST_F(RunScript, AHeldRootIsLeftAloneAndNoEnrolVerifiesTheEnrolmentOfTheEarlierRun) {
  // Nothing to keep yet: refused with the reason, and no root made.
  auto r = Run({"--no-enrol"});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "there is no root " + root_)) << r.out;
  EXPECT_FALSE(fs::exists(root_));

  r = Run({"--enrol-only"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(Has(r.out, "step VLFPCommitRegistrationChanges 0x00000000 S_OK")) << r.out;

  {
    // Another run holds the root: a second run says so and touches nothing.
    const int fd = open((root_ + "/.run.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto before = Snapshot();
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--no-enrol"}}) {
      auto held = Run(args);
      EXPECT_EQ(held.rc, 1) << held.out;
      EXPECT_TRUE(Has(held.out, "the root " + root_ + " is in use by another run")) << held.out;
      EXPECT_FALSE(Has(held.out, "==")) << held.out;
      EXPECT_EQ(Snapshot(), before);
    }
    close(fd);
  }

  r = Run({"--no-enrol"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Keeping the root " + root_)) << r.out;
  EXPECT_FALSE(Has(r.out, "step VLFPCreateRegistration")) << r.out;
  EXPECT_TRUE(Has(r.out, "step VLFPIdentifyUser 0x00000000 S_OK")) << r.out;
  EXPECT_TRUE(Has(r.out, "step VLFPIdentifyUser 0x00000001 S_FALSE")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nresult ok\n")) << r.out;
}

}  // namespace
