#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vlplatform/fileio.h"

namespace {

constexpr uid_t kNobody = 65534;

class FileSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vl-fileio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

// A file owned by someone else: when running as root it is given away; otherwise the
// caller's own file is checked against another expected owner.
void MakeForeign(const std::string& path, vl::fs::OwnedFileOptions& opts) {
  if (geteuid() == 0)
    ASSERT_EQ(chown(path.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  else
    opts.owner = kNobody;
}

}  // namespace

TEST_F(FileSeam, LockExcludesOthersUntilReleased) {
  std::string path = dir_ + "/a.lock";
  vl::fs::FileLock a, b;
  ASSERT_EQ(a.Lock(path), 0);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(b.Lock(path, {.timeoutMs = 0}), EWOULDBLOCK);
  EXPECT_EQ(b.Lock(path, {.timeoutMs = 30}), EWOULDBLOCK);
  EXPECT_FALSE(b.Held());
  a.Unlock();
  EXPECT_EQ(b.Lock(path, {.timeoutMs = 0}), 0);

  // Shared holders coexist and keep an exclusive one out.
  b.Unlock();
  vl::fs::FileLock s1, s2, x;
  ASSERT_EQ(s1.Lock(path, {.shared = true}), 0);
  ASSERT_EQ(s2.Lock(path, {.shared = true, .timeoutMs = 0}), 0);
  EXPECT_EQ(x.Lock(path, {.timeoutMs = 0}), EWOULDBLOCK);
  s1 = std::move(s2);  // the moved-over lock is released, the moved one kept
  EXPECT_EQ(x.Lock(path, {.timeoutMs = 0}), EWOULDBLOCK);
  s1.Unlock();
  EXPECT_EQ(x.Lock(path, {.timeoutMs = 0}), 0);
}

TEST_F(FileSeam, LockRefusesLinksAndNonFiles) {
  std::string target = Write("target", "");
  std::string link = dir_ + "/link.lock";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  vl::fs::FileLock l;
  EXPECT_EQ(l.Lock(link), ELOOP);
  ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0700), 0);
  EXPECT_EQ(l.Lock(dir_ + "/d"), EINVAL);
  EXPECT_EQ(l.Lock(dir_ + "/missing", {.create = false}), ENOENT);
  EXPECT_FALSE(l.Held());
}

TEST_F(FileSeam, LockOfAKilledProcessIsReleased) {
  std::string path = dir_ + "/k.lock";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    vl::fs::FileLock held;
    char c = held.Lock(path) == 0 ? '1' : '0';
    (void)!write(p[1], &c, 1);
    for (;;) pause();
  }
  close(p[1]);
  char c = 0;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  close(p[0]);
  ASSERT_EQ(c, '1');
  vl::fs::FileLock l;
  EXPECT_EQ(l.Lock(path, {.timeoutMs = 0}), EWOULDBLOCK);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(l.Lock(path, {.timeoutMs = 0}), 0);
}

TEST_F(FileSeam, ReadOwnedFileChecksLinkOwnerModeAndSize) {
  std::string ok = Write("ok", "hello");
  std::string out;
  EXPECT_EQ(vl::fs::ReadOwnedFile(ok, out), 0);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(vl::fs::ReadOwnedFile(ok, out, {.maxSize = 4}), EFBIG);
  EXPECT_TRUE(out.empty());

  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(ok.c_str(), link.c_str()), 0);
  EXPECT_EQ(vl::fs::ReadOwnedFile(link, out), ELOOP);

  std::string open = Write("open", "x", 0666);
  EXPECT_EQ(vl::fs::ReadOwnedFile(open, out, {.forbiddenMode = S_IWGRP | S_IWOTH}), EPERM);

  std::string foreign = Write("foreign", "x");
  vl::fs::OwnedFileOptions opts;
  MakeForeign(foreign, opts);
  EXPECT_EQ(vl::fs::ReadOwnedFile(foreign, out, opts), EPERM);
  EXPECT_EQ(vl::fs::ReadOwnedFile(dir_, out), EINVAL);
}

TEST_F(FileSeam, MakePrivateDirsCreatesWithExactModeAndRefusesLinksAndForeignFolders) {
  umask(077);
  std::string deep = dir_ + "/a/b/c";
  ASSERT_EQ(vl::fs::MakePrivateDirs(deep, {.mode = 0750}), 0);
  umask(022);
  for (std::string d : {dir_ + "/a", dir_ + "/a/b", deep}) {
    struct stat st{};
    ASSERT_EQ(lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
  }
  EXPECT_EQ(vl::fs::MakePrivateDirs(deep + "/"), 0);  // an existing one is fine

  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(deep.c_str(), link.c_str()), 0);
  EXPECT_EQ(vl::fs::MakePrivateDirs(link), ELOOP);
  std::string file = Write("file", "");
  EXPECT_EQ(vl::fs::MakePrivateDirs(file), ENOTDIR);

  std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(vl::fs::MakePrivateDirs(open), EPERM);
  EXPECT_EQ(vl::fs::MakePrivateDirs(open, {.mode = 0777}), 0);

  if (geteuid() == 0) {
    std::string foreign = dir_ + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(vl::fs::MakePrivateDirs(foreign), EPERM);
    EXPECT_EQ(vl::fs::MakePrivateDirs(foreign, {.alsoOwner = kNobody}), 0);
  }
}

TEST_F(FileSeam, LockOfAnOpenFileOwnsItsDescriptor) {
  std::string path = Write("open.lock", "");
  vl::fs::FileLock held;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(held.Lock(fd, {.timeoutMs = 0}), 0);
  EXPECT_EQ(held.Fd(), fd);

  // Another open file of the same path is kept out and closed by the failed lock.
  vl::fs::FileLock other;
  int fd2 = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(other.Lock(fd2, {.shared = true, .timeoutMs = 0}), EWOULDBLOCK);
  EXPECT_FALSE(other.Held());
  EXPECT_EQ(fcntl(fd2, F_GETFD), -1);

  // Released, the descriptor stays open and keeps the lock until it is closed.
  int kept = held.Release();
  EXPECT_EQ(kept, fd);
  EXPECT_FALSE(held.Held());
  EXPECT_EQ(other.Lock(path, {.timeoutMs = 0}), EWOULDBLOCK);
  close(kept);
  EXPECT_EQ(other.Lock(path, {.timeoutMs = 0}), 0);
  EXPECT_EQ(held.Lock(-1, {}), EBADF);
}

TEST_F(FileSeam, OpenOwnedFileAndRemoveFile) {
  std::string ok = Write("ok", "hello");
  int fd = -1;
  struct stat st{};
  ASSERT_EQ(vl::fs::OpenOwnedFile(ok, fd, {}, &st), 0);
  char buf[8] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 5);
  EXPECT_EQ(st.st_size, 5);
  close(fd);
  EXPECT_EQ(vl::fs::OpenOwnedFile(ok, fd, {.maxSize = 4}), EFBIG);
  EXPECT_EQ(fd, -1);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(vl::fs::OpenOwnedFile(dir_ + "/fifo", fd), EINVAL);  // without blocking in open

  EXPECT_EQ(vl::fs::RemoveFile(ok), 0);
  EXPECT_EQ(vl::fs::RemoveFile(ok), ENOENT);
  EXPECT_EQ(vl::fs::RemoveFile(dir_), EISDIR);
}

TEST_F(FileSeam, MakePrivateDirsNarrowsAnOpenFolderWhenAsked) {
  std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(vl::fs::MakePrivateDirs(open, {.mode = 0755, .narrow = true}), 0);
  struct stat st{};
  ASSERT_EQ(lstat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(FileSeam, SafeFolderWalksEveryLevel) {
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  EXPECT_TRUE(vl::fs::IsSafeFolder(dir_));
  std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((open + "/inner").c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_FALSE(vl::fs::IsSafeFolder(open));             // others may write it
  EXPECT_FALSE(vl::fs::IsSafeFolder(open + "/inner"));  // below a level others may swap
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  EXPECT_TRUE(vl::fs::IsSafeFolder(open + "/inner"));   // sticky, as /tmp
  ASSERT_EQ(symlink((open + "/inner").c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(vl::fs::IsSafeFolder(dir_ + "/link"));
  EXPECT_FALSE(vl::fs::IsSafeFolder(open + "/inner/.."));
}
