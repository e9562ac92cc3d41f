// Crash-safe file writes: the data goes to a new temporary file beside the target, with
// exactly the requested mode from its creation on, is synced, and then either replaces
// the target (rename) or is linked into place only when the target does not exist yet.
// The folder is synced afterwards, so the change survives a crash once this returns.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace vl::fs {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  uid_t owner = static_cast<uid_t>(-1);  // -1: the caller's
  gid_t group = static_cast<gid_t>(-1);  // -1: the caller's
  bool replace = true;                    // false: EEXIST when the target exists
  bool sync = true;                       // false: skip the fsyncs (load tests only)
};

// 0 on success, else the errno value of the step that failed (the target is then
// unchanged). `written`, when given, receives the new file's status.
int WriteFileAtomic(const std::string& path, const void* data, size_t size, const AtomicWriteOptions& opts = {},
                    struct stat* written = nullptr);

}  // namespace vl::fs

namespace vl::fs {

// An flock on a lock file, opened without following a link (O_NOFOLLOW) and only when it
// is a regular file. A missing file is created with `createMode` (not narrowed by the
// umask); one the caller may not write is opened read-only, which flock accepts. The
// kernel drops the lock when the descriptor is closed, also when its process dies.
class FileLock {
 public:
  struct Options {
    bool shared = false;
    int timeoutMs = -1;  // -1: wait as long as it takes; 0: one try
    bool create = true;
    mode_t createMode = 0600;
  };

  FileLock() = default;
  ~FileLock() { Unlock(); }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // 0 once held, else an errno value: EWOULDBLOCK when another holder kept it past the
  // time-out, ELOOP for a link, EINVAL for something other than a regular file.
  int Lock(const std::string& path, const Options& opts);
  int Lock(const std::string& path) { return Lock(path, Options{}); }
  // Locks a file the caller opened and takes its descriptor over: it is closed as the lock
  // file's is, also when the lock is not granted (create and createMode do not apply).
  int Lock(int fd, const Options& opts);
  // Releases the lock and closes the file.
  void Unlock();
  // Hands the descriptor back without closing it: the lock lasts as long as it stays open.
  int Release() { return std::exchange(fd_, -1); }
  bool Held() const { return fd_ >= 0; }
  // The lock file's descriptor (read-write unless only read access was granted).
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// How long a wait for a lock guarding shared state may last: VL_LOCK_TIMEOUT_MS when set
// to a positive number, else 10000 ms.
int LockTimeoutMs();

// Reads a whole regular file that must not be a link, must belong to `owner`, to root or
// to `alsoOwner` (any owner with anyOwner) and must have none of the `forbiddenMode` bits.
// 0 on success; otherwise an errno value: ELOOP for a link, EINVAL for no regular file,
// EPERM for a foreign owner or a forbidden mode bit, EFBIG above maxSize. `read`, when
// given, receives the file's status.
struct OwnedFileOptions {
  uid_t owner = static_cast<uid_t>(-1);  // -1: the caller
  uid_t alsoOwner = static_cast<uid_t>(-1);
  bool anyOwner = false;
  mode_t forbiddenMode = 0;
  size_t maxSize = 1 << 20;
};
int ReadOwnedFile(const std::string& path, std::string& out, const OwnedFileOptions& opts = {},
                  struct stat* read = nullptr);
// Opens such a file for reading (non-blocking, close-on-exec) and leaves the reading to the
// caller: the same checks and results, fd set on success.
int OpenOwnedFile(const std::string& path, int& fd, const OwnedFileOptions& opts = {}, struct stat* opened = nullptr);

// Removes a file (not a folder): 0, or the errno value of unlink (ENOENT when it was not there).
int RemoveFile(const std::string& path);

// Creates dir and the levels above it that are missing, each with exactly `mode` (and
// `group` when it can be given). dir itself, checked without following a link, must then be a
// folder of the caller, of root or of `alsoOwner`, writable by the group or others only
// as far as `mode` allows (with narrow, those write bits are taken away instead). 0 on
// success, else an errno value (ELOOP for a link, ENOTDIR, EPERM for a foreign owner or a
// folder others may write).
struct PrivateDirOptions {
  mode_t mode = 0700;
  gid_t group = static_cast<gid_t>(-1);
  uid_t alsoOwner = static_cast<uid_t>(-1);
  bool narrow = false;
};
int MakePrivateDirs(const std::string& dir, const PrivateDirOptions& opts = {});

// Whether dir, walked from the root (or the working folder) level by level without following
// a link, is safe to keep private files in: no level belongs to someone other than root or
// the caller, none lies below a level others may write (a sticky one, as /tmp, is fine),
// and dir itself is a folder only the caller may write. An empty dir is the working folder.
bool IsSafeFolder(const std::string& dir);

// Entries below a folder the caller opened (dirFd), named by one level (no '/', not "."
// or ".."; else EINVAL). 0 or an errno value.
// Removes an entry that is not a folder: a link itself, never its target (EISDIR for a folder).
int RemoveFileAt(int dirFd, const std::string& name);
// Creates the folder name with mode (narrowed by the umask, as mkdir); EEXIST when the
// name is taken, also by a link.
int MakeDirAt(int dirFd, const std::string& name, mode_t mode);
// Removes an empty folder; a link there is not followed (ENOTDIR).
int RemoveEmptyDir(const std::string& path);

// A new file made beside its target and put in the target's place only once complete.
// Create refuses a target that exists as something other than a regular file (ELOOP for
// a link, EISDIR for a folder, EINVAL else) and makes "<dir>/.<name>.XXXXXX" with exactly
// mode, following no link; the caller writes through Fd(). Commit syncs and closes it,
// checks the target again, renames it over the target and syncs the folder. A failed
// Commit, Discard and the destructor remove the temporary file.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile() { Discard(); }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int Create(const std::string& target, mode_t mode = 0600);
  int Fd() const { return fd_; }
  const std::string& TempPath() const { return temp_; }
  int Commit();
  void Discard();

 private:
  std::string target_, temp_;
  int fd_ = -1;
};

}  // namespace vl::fs

VL_PLATFORM_API_END
