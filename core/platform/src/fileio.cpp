#include "vlplatform/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
