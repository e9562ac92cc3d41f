// The test clock of VL_TEST_CLOCK: honoured only for an offset file of the private root's
// owner below that root, and then seen at every reading. The clock is chosen once per
// process, so every case reads it in a forked child; this process never reads it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "vlplatform/clock.h"

namespace {

constexpr int64_t kOffsetMs = 1000000000;  // far more than a slow child takes
constexpr int64_t kSlackMs = 60000;
constexpr uid_t kNobody = 65534;

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
int64_t RealtimeFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(vl::UnixToFileTime(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec)));
}

void WriteOffsetFile(const std::string& path, int64_t offset, size_t size = sizeof(uint64_t)) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  char bytes[sizeof offset];
  std::memcpy(bytes, &offset, sizeof offset);
  ASSERT_EQ(write(fd, bytes, size), static_cast<ssize_t>(size));
  close(fd);
}

struct Reading {
  int64_t aheadMs = 0;    // TickCount64 ahead of CLOCK_MONOTONIC
  int64_t aheadFtMs = 0;  // FileTimeNow ahead of CLOCK_REALTIME
  int64_t bumpedMs = 0;   // TickCount64 ahead after the file grew by kOffsetMs
};

// In a child with VL_ROOT=root (none when empty) and VL_TEST_CLOCK=file: how far the
// clock runs ahead, before and after the child adds kOffsetMs through a shared mapping of
// the file, as a test does.
Reading ReadInChild(const std::string& root, const std::string& file) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (root.empty()) {
      unsetenv("VL_ROOT");
    } else {
      setenv("VL_ROOT", root.c_str(), 1);
    }
    setenv("VL_TEST_CLOCK", file.c_str(), 1);
    Reading r;
    r.aheadMs = static_cast<int64_t>(vl::CurrentClock().TickCount64()) - MonotonicMs();
    r.aheadFtMs = (static_cast<int64_t>(vl::CurrentClock().FileTimeNow()) - RealtimeFileTime()) / 10000;
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    void* map = fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) __atomic_fetch_add(static_cast<uint64_t*>(map), uint64_t{kOffsetMs}, __ATOMIC_RELEASE);
    r.bumpedMs = static_cast<int64_t>(vl::CurrentClock().TickCount64()) - MonotonicMs();
    _exit(write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
  }
  close(fds[1]);
  Reading r;
  EXPECT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
  close(fds[0]);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return r;
}

class TestClock : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vltestclock.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    char other[] = "/tmp/vltestclock-other.XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    other_ = other;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::remove_all(other_, ec);
  }
  std::string root_, other_;
};

TEST_F(TestClock, AnOffsetFileOfThePrivateRootMovesTicksAndWallTimeAndIsReadAtEveryReading) {
  const std::string file = root_ + "/clock";
  ASSERT_NO_FATAL_FAILURE(WriteOffsetFile(file, kOffsetMs));
  const Reading r = ReadInChild(root_, file);
  // Each difference is read a moment apart, so it is the offset less that moment.
  EXPECT_NEAR(r.aheadMs, kOffsetMs, kSlackMs);
  EXPECT_NEAR(r.aheadFtMs, kOffsetMs, kSlackMs);
  EXPECT_NEAR(r.bumpedMs, 2 * kOffsetMs, kSlackMs);
}

TEST_F(TestClock, WithoutThePrivateRootsOwnOffsetFileTheClockIsTheRealOne) {
  ASSERT_NO_FATAL_FAILURE(WriteOffsetFile(root_ + "/clock", kOffsetMs));
  ASSERT_NO_FATAL_FAILURE(WriteOffsetFile(other_ + "/clock", kOffsetMs));
  ASSERT_NO_FATAL_FAILURE(WriteOffsetFile(root_ + "/short", kOffsetMs, 4));
  ASSERT_EQ(symlink((root_ + "/clock").c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::string root, file;
  } cases[] = {
      {"no private root", "", root_ + "/clock"},
      {"a file outside the root", root_, other_ + "/clock"},
      {"a path leaving the root", root_, root_ + "/../" + std::filesystem::path(other_).filename().string() + "/clock"},
      {"a relative path", root_, "clock"},
      {"a symbolic link", root_, root_ + "/link"},
      {"a folder", root_, root_ + "/dir"},
      {"a file shorter than the offset", root_, root_ + "/short"},
      {"no file", root_, root_ + "/missing"},
  };
  for (const Case& c : cases) {
    const Reading r = ReadInChild(c.root, c.file);
    EXPECT_NEAR(r.aheadMs, 0, kSlackMs) << c.what;
    EXPECT_NEAR(r.aheadFtMs, 0, kSlackMs) << c.what;
    EXPECT_NEAR(r.bumpedMs, 0, kSlackMs) << c.what;
  }
  if (geteuid() == 0) {
    // A file of another user in the root of root.
    ASSERT_EQ(chown((root_ + "/clock").c_str(), kNobody, kNobody), 0);
    const Reading r = ReadInChild(root_, root_ + "/clock");
    EXPECT_NEAR(r.aheadMs, 0, kSlackMs) << "a file of another user";
  }
}

}  // namespace
