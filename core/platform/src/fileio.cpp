#include "vlplatform/fileio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "vlplatform/guid.h"

namespace vl::fs {

namespace {

int WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int WriteFileAtomic(const std::string& path, const void* data, size_t size, const AtomicWriteOptions& opts,
                    struct stat* written) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  uint8_t rnd[8];
  RandomBytes(rnd, sizeof rnd);
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<int>(getpid()), rnd[0],
                rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + suffix;

  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.mode & 0600);
  if (fd < 0) return errno;
  int err = 0;
  if ((opts.owner != static_cast<uid_t>(-1) || opts.group != static_cast<gid_t>(-1)) &&
      fchown(fd, opts.owner, opts.group) != 0)
    err = errno;
  if (!err && fchmod(fd, opts.mode) != 0) err = errno;
  if (!err) err = WriteAll(fd, data, size);
  if (!err && opts.sync && fsync(fd) != 0) err = errno;
  if (!err && written && fstat(fd, written) != 0) err = errno;
  close(fd);
  if (!err) {
    if (opts.replace) {
      if (rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    } else if (link(tmp.c_str(), path.c_str()) != 0) {
      err = errno;
    }
  }
  if (err || !opts.replace) unlink(tmp.c_str());
  if (!err && opts.sync) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  return err;
}

}  // namespace vl::fs

namespace vl::fs {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileLock::Unlock() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));  // closing drops the flock
}

namespace {

// Opens an existing lock file, or creates it; -1 with errno set on failure.
int OpenLockFile(const std::string& path, const FileLock::Options& opts) {
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT || !opts.create) return fd;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.createMode);
    if (fd >= 0) {
      (void)!fchmod(fd, opts.createMode);
      return fd;
    }
    if (errno != EEXIST) return -1;  // else another process created it meanwhile
  }
}

}  // namespace

int FileLock::Lock(const std::string& path, const Options& opts) {
  Unlock();
  int fd = OpenLockFile(path, opts);
  if (fd < 0) return errno == EISDIR ? EINVAL : errno;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return EINVAL;
  }
  return Lock(fd, opts);
}

int FileLock::Lock(int fd, const Options& opts) {
  Unlock();
  if (fd < 0) return EBADF;
  const int op = opts.shared ? LOCK_SH : LOCK_EX;
  int err = 0;
  if (opts.timeoutMs < 0) {
    while (flock(fd, op) != 0)
      if (errno != EINTR) {
        err = errno;
        break;
      }
  } else {
    // flock has no time-out of its own: try again with a growing pause until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeoutMs);
    auto pause = std::chrono::microseconds(200);
    while (flock(fd, op | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        err = errno;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        err = EWOULDBLOCK;
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }
  if (err) {
    close(fd);
    return err;
  }
  fd_ = fd;
  return 0;
}

int LockTimeoutMs() {
  if (const char* v = std::getenv("VL_LOCK_TIMEOUT_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= 3600000) return static_cast<int>(ms);
  }
  return 10000;
}

int OpenOwnedFile(const std::string& path, int& fd, const OwnedFileOptions& opts, struct stat* opened) {
  fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  const uid_t owner = opts.owner == static_cast<uid_t>(-1) ? geteuid() : opts.owner;
  struct stat st{};
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if ((!opts.anyOwner && st.st_uid != owner && st.st_uid != 0 && st.st_uid != opts.alsoOwner) ||
           (st.st_mode & opts.forbiddenMode) != 0)
    err = EPERM;
  else if (static_cast<uint64_t>(st.st_size) > opts.maxSize)
    err = EFBIG;
  if (err) {
    close(fd);
    fd = -1;
    return err;
  }
  if (opened) *opened = st;
  return 0;
}

int ReadOwnedFile(const std::string& path, std::string& out, const OwnedFileOptions& opts, struct stat* read) {
  out.clear();
  int fd = -1;
  struct stat st{};
  int err = OpenOwnedFile(path, fd, opts, &st);
  if (err) return err;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  while (!err) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > opts.maxSize) err = EFBIG;  // grew while read
    else out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (err) out.clear();
  if (!err && read) *read = st;
  return err;
}

int RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

int MakePrivateDirs(const std::string& dir, const PrivateDirOptions& opts) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return ENOENT;
  struct stat st{};
  if (lstat(d.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    for (size_t pos = 1; pos <= d.size(); ++pos) {
      if (pos != d.size() && d[pos] != '/') continue;
      std::string prefix = d.substr(0, pos);
      if (mkdir(prefix.c_str(), opts.mode) == 0) {
        if (opts.group != static_cast<gid_t>(-1) && chown(prefix.c_str(), static_cast<uid_t>(-1), opts.group) != 0) {
          // Without the group the folder stays private to the owner.
        }
        if (chmod(prefix.c_str(), opts.mode) != 0) return errno;  // not narrowed by the umask
      } else if (errno != EEXIST) {
        return errno;
      }
    }
    if (lstat(d.c_str(), &st) != 0) return errno;
  }
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != geteuid() && st.st_uid != 0 && st.st_uid != opts.alsoOwner) return EPERM;
  if (const mode_t wide = st.st_mode & (S_IWGRP | S_IWOTH) & ~opts.mode; wide != 0) {
    if (!opts.narrow) return EPERM;
    if (chmod(d.c_str(), st.st_mode & 07777 & ~wide) != 0) return errno;
  }
  return 0;
}

bool IsSafeFolder(const std::string& dir) {
  const bool absolute = !dir.empty() && dir[0] == '/';
  int fd = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0;
  size_t pos = 0;
  while (ok) {
    if (st.st_uid != geteuid() && st.st_uid != 0) ok = false;
    while (pos < dir.size() && dir[pos] == '/') ++pos;
    if (!ok || pos >= dir.size()) break;
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) ok = false;  // anyone may swap the next level
    size_t end = dir.find('/', pos);
    if (end == std::string::npos) end = dir.size();
    const std::string level = dir.substr(pos, end - pos);
    pos = end;
    if (level == ".") continue;
    if (level == "..") ok = false;
    int next = ok ? openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    close(fd);
    fd = next;
    ok = fd >= 0 && fstat(fd, &st) == 0;
  }
  if (fd >= 0) close(fd);
  return ok && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace vl::fs
