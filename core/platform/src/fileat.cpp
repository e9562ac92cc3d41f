#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vlplatform/fileio.h"

namespace vl::fs {

namespace {

bool OneLevel(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// ELOOP, EISDIR or EINVAL for a target that exists and is no regular file; else 0.
int CheckTarget(const std::string& target) {
  struct stat st{};
  if (lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

}  // namespace

int RemoveFileAt(int dirFd, const std::string& name) {
  if (!OneLevel(name)) return EINVAL;
  return unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
}

int MakeDirAt(int dirFd, const std::string& name, mode_t mode) {
  if (!OneLevel(name)) return EINVAL;
  return mkdirat(dirFd, name.c_str(), mode) == 0 ? 0 : errno;
}

int RemoveEmptyDir(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return rmdir(path.c_str()) == 0 ? 0 : errno;
}

int ReplacementFile::Create(const std::string& target, mode_t mode) {
  Discard();
  if (target.empty() || target.back() == '/') return EINVAL;
  if (int e = CheckTarget(target)) return e;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "" : target.substr(0, slash));
  std::string temp = dir + "/." + (slash == std::string::npos ? target : target.substr(slash + 1)) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL: no link followed
  if (fd < 0) return errno;
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    close(fd);
    unlink(temp.c_str());
    return e;
  }
  fd_ = fd;
  temp_ = temp;
  target_ = target;
  return 0;
}

int ReplacementFile::Commit() {
  if (fd_ < 0) return EBADF;
  int err = fsync(fd_) != 0 ? errno : 0;
  if (close(fd_) != 0 && !err) err = errno;
  fd_ = -1;
  if (!err) err = CheckTarget(target_);
  if (!err && rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err) {
    Discard();
    return err;
  }
  temp_.clear();
  size_t slash = target_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

void ReplacementFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace vl::fs
