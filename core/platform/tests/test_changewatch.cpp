// Change watches: one inotify instance for all of a process's watches, changes counted to
// the watches of their path, and a child forked without exec leaving the parent's events.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/src/changewatch.h"

using vl::internal::ChangeWatch;

namespace {

class ChangeWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "vlwatch.XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Folder(int i) {
    std::string d = dir_ + "/f" + std::to_string(i);
    std::filesystem::create_directory(d);
    return d;
  }
  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }
  std::string dir_;
};

TEST_F(ChangeWatchTest, ManyWatchesShareOneInstanceAndCountOnlyTheirPaths) {
  // More watches than an account has inotify instances (128 by default).
  std::vector<std::shared_ptr<ChangeWatch>> watches;
  for (int i = 0; i < 300; ++i) {
    watches.push_back(ChangeWatch::For(Folder(i), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE));
    ASSERT_TRUE(watches.back()) << i;
  }
  std::vector<uint64_t> before;
  for (auto& w : watches) before.push_back(w->Generation());
  Touch(dir_ + "/f7/file");
  for (size_t i = 0; i < watches.size(); ++i) EXPECT_EQ(watches[i]->Generation() != before[i], i == 7) << i;
  // Two watches of one path both see its changes; the one left still does.
  auto again = ChangeWatch::For(dir_ + "/f7", IN_CREATE);
  ASSERT_TRUE(again);
  uint64_t g = again->Generation(), h = watches[7]->Generation();
  Touch(dir_ + "/f7/other");
  EXPECT_NE(again->Generation(), g);
  EXPECT_NE(watches[7]->Generation(), h);
  watches[7].reset();
  g = again->Generation();
  Touch(dir_ + "/f7/third");
  EXPECT_NE(again->Generation(), g);
  // A removed folder ends its watch.
  EXPECT_TRUE(watches[9]->Alive());
  std::filesystem::remove_all(dir_ + "/f9");
  watches[9]->Generation();
  EXPECT_FALSE(watches[9]->Alive());
}

TEST_F(ChangeWatchTest, AForkedChildLeavesTheParentsEvents) {
  auto w = ChangeWatch::For(Folder(0), IN_CREATE | IN_CLOSE_WRITE);
  ASSERT_TRUE(w);
  const uint64_t g = w->Generation();
  pid_t pid = fork();
  if (pid == 0) {
    Touch(dir_ + "/f0/from-child");
    // Every question counts as a change here, and reads nothing of the shared queue.
    const uint64_t a = w->Generation(), b = w->Generation();
    _exit(b != a && !ChangeWatch::For(dir_ + "/f0", IN_CREATE) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(w->Generation(), g);
}

}  // namespace
