// Changes below an open folder and the file that replaces its target only once complete:
// links are never followed, a failure leaves nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "vlplatform/fileio.h"
#include "vltest/files.h"
#include "vltest/root.h"

namespace fs = std::filesystem;

namespace {

class FileAtTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    dir_ = root_ + "/d";
    fs::create_directories(dir_ + "/sub");
    ASSERT_TRUE(vltest::WriteFile(root_ + "/outside", "keep"));
    ASSERT_TRUE(vltest::WriteFile(dir_ + "/file", "x"));
    fs::create_symlink(root_ + "/outside", dir_ + "/link");
    fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    RootTest::TearDown();
  }
  std::string dir_;
  int fd_ = -1;
};

TEST_F(FileAtTest, RemoveFileAtTakesFilesAndLinksButNoFolderOrPath) {
  const struct {
    const char* name;
    int want;
  } cases[] = {{"file", 0}, {"link", 0}, {"sub", EISDIR}, {"missing", ENOENT}, {"", EINVAL},
               {".", EINVAL}, {"..", EINVAL}, {"sub/../file", EINVAL}};
  for (const auto& c : cases) EXPECT_EQ(vl::fs::RemoveFileAt(fd_, c.name), c.want) << c.name;
  EXPECT_EQ(vltest::ListDir(dir_), std::vector<std::string>{"sub"});
  EXPECT_EQ(vltest::ReadFile(root_ + "/outside"), "keep");  // the link went, not its target
}

TEST_F(FileAtTest, MakeDirAtAndRemoveEmptyDir) {
  EXPECT_EQ(vl::fs::MakeDirAt(fd_, "new", 0700), 0);
  EXPECT_EQ(vltest::ModeOf(dir_ + "/new") & 0077, 0);
  EXPECT_EQ(vl::fs::MakeDirAt(fd_, "new", 0700), EEXIST);
  EXPECT_EQ(vl::fs::MakeDirAt(fd_, "link", 0700), EEXIST);
  EXPECT_EQ(vl::fs::MakeDirAt(fd_, "a/b", 0700), EINVAL);
  EXPECT_FALSE(fs::exists(dir_ + "/a"));

  fs::create_directory_symlink(dir_ + "/new", dir_ + "/dirlink");
  EXPECT_EQ(vl::fs::RemoveEmptyDir(dir_ + "/dirlink"), ENOTDIR);
  EXPECT_TRUE(fs::is_directory(dir_ + "/new"));
  ASSERT_TRUE(vltest::WriteFile(dir_ + "/new/f", "x"));
  EXPECT_EQ(vl::fs::RemoveEmptyDir(dir_ + "/new"), ENOTEMPTY);
  fs::remove(dir_ + "/new/f");
  EXPECT_EQ(vl::fs::RemoveEmptyDir(dir_ + "/new"), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/new"));
}

TEST_F(FileAtTest, ReplacementFileAppearsOnlyWhenCommitted) {
  const std::string target = dir_ + "/file";
  {
    vl::fs::ReplacementFile f;
    ASSERT_EQ(f.Create(target, 0640), 0);
    EXPECT_EQ(vltest::ModeOf(f.TempPath()), 0640);
    ASSERT_EQ(write(f.Fd(), "new", 3), 3);
    EXPECT_EQ(vltest::ReadFile(target), "x");
    ASSERT_EQ(f.Commit(), 0);
  }
  EXPECT_EQ(vltest::ReadFile(target), "new");
  EXPECT_EQ(vltest::ModeOf(target), 0640);
  {
    vl::fs::ReplacementFile f;
    ASSERT_EQ(f.Create(target), 0);
    ASSERT_EQ(write(f.Fd(), "lost", 4), 4);
  }  // never committed
  EXPECT_EQ(vltest::ReadFile(target), "new");
  {
    // A link put there after Create is refused at Commit as well.
    vl::fs::ReplacementFile f;
    ASSERT_EQ(f.Create(dir_ + "/late"), 0);
    fs::create_symlink(root_ + "/outside", dir_ + "/late");
    EXPECT_EQ(f.Commit(), ELOOP);
  }
  EXPECT_TRUE(fs::is_symlink(dir_ + "/late"));
  vl::fs::ReplacementFile f;
  EXPECT_EQ(f.Create(dir_ + "/link"), ELOOP);
  EXPECT_EQ(f.Create(dir_ + "/sub"), EISDIR);
  EXPECT_EQ(f.Create(root_ + "/missing/x"), ENOENT);
  EXPECT_EQ(vltest::ReadFile(root_ + "/outside"), "keep");
  EXPECT_EQ(vltest::ListDir(dir_), (std::vector<std::string>{"file", "late", "link", "sub"}));
}

}  // namespace
