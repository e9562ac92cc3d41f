// Named mutexes and events as files under <run>/objects/.
#include "vlplatform/namedobj.h"
#include "vlplatform/session.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "singleton.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vl {
namespace {

std::atomic<DWORD (*)()> g_sessionProvider{nullptr};
std::atomic<int> g_mutexRetryMs{50};

constexpr size_t kMarkerSize = 32;  // "held <pid>" / "free", then one wake byte
constexpr off_t kWakeOffset = 32;

DWORD Fail(DWORD err) {
  SetLastError(err);
  return err;
}

bool IsGlobalPath(const std::string& objectPath) {
  const std::string ns = objectPath.substr(0, objectPath.rfind('/'));
  return ns.size() >= 7 && ns.compare(ns.size() - 7, 7, "/global") == 0;
}

std::string Encode(const std::string& utf8) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '{' || c == '}') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (!out.empty() && out[0] == '.') out.replace(0, 1, "%2E");  // never a hidden or "." name
  return out;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

struct Opened {
  int fd = -1;
  bool writable = false;
  bool created = false;
  DWORD error = 0;
};

// Holds the namespace folder's lock for the open-or-create sequence, waiting at most
// fs::LockTimeoutMs(). The global namespace's lock is the system account's alone (0600);
// others only open objects there and take no lock.
class NamespaceLock {
 public:
  explicit NamespaceLock(const std::string& objectPath) {
    const bool global = IsGlobalPath(objectPath);
    if (global && !paths::IsSystemAccount()) {
      skipped_ = true;
      return;
    }
    const std::string path = objectPath.substr(0, objectPath.rfind('/')) + "/.lock";
    int e = lock_.Lock(path, {.timeoutMs = vl::fs::LockTimeoutMs(), .createMode = static_cast<mode_t>(global ? 0600 : 0644)});
    if (e == 0 && global) {
      struct stat st{};
      if (fstat(lock_.Fd(), &st) != 0 || st.st_uid != geteuid())
        e = EPERM;
      else if ((st.st_mode & 077) != 0 && fchmod(lock_.Fd(), 0600) != 0)
        e = errno;
      if (e) lock_.Unlock();
    }
    error_ = e == 0 ? ERROR_SUCCESS : e == EWOULDBLOCK ? ERROR_TIMEOUT : ERROR_ACCESS_DENIED;
  }
  bool Ok() const { return skipped_ || lock_.Held(); }
  DWORD Error() const { return error_; }

 private:
  vl::fs::FileLock lock_;
  bool skipped_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// An object file of an owner other than the system account, in the global namespace, or
// than the system account or the caller, when the caller creates it, was planted: it is
// never used. The system account removes a planted global one.
bool PlantedObject(const std::string& path, int fd, bool creating) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return true;
  if (IsGlobalPath(path)) return st.st_uid != paths::SystemUid();
  return creating && st.st_uid != paths::SystemUid() && st.st_uid != geteuid();
}

// Closes o when it is a planted object. false when it was and stays in the way; true
// otherwise (o then is either a usable object or, once a planted global one is removed
// by the system account, not found).
bool DropPlanted(const std::string& path, Opened& o, bool creating) {
  if (o.fd < 0 || !PlantedObject(path, o.fd, creating)) return true;
  close(o.fd);
  o = Opened{};
  if (!creating || !IsGlobalPath(path) || !paths::IsSystemAccount() || unlink(path.c_str()) != 0) return false;
  o.error = ERROR_FILE_NOT_FOUND;
  return true;
}

// Opens path for reading and, when it may, writing; O_NOFOLLOW, a regular file only.
Opened OpenExisting(const std::string& path, bool needWrite) {
  Opened o;
  o.fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  o.writable = o.fd >= 0;
  if (o.fd < 0 && (errno == EACCES || errno == EPERM) && !needWrite)
    o.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (o.fd < 0) {
    o.error = errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(errno);
    return o;
  }
  struct stat st{};
  if (fstat(o.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(o.fd);
    o.fd = -1;
    o.error = ERROR_INVALID_HANDLE;
  }
  return o;
}

Opened CreateNew(const std::string& path, mode_t mode, const void* content, size_t size) {
  Opened o;
  o.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (o.fd < 0) {
    o.error = Win32FromErrno(errno);
    return o;
  }
  fchmod(o.fd, mode);  // regardless of the umask
  if (pwrite(o.fd, content, size, 0) != static_cast<ssize_t>(size)) {
    o.error = Win32FromErrno(errno);
    close(o.fd);
    unlink(path.c_str());
    o.fd = -1;
    return o;
  }
  o.writable = true;
  o.created = true;
  return o;
}

// Every global mutex has a second name in global/.kept/ (0700, the system account's; no
// object name starts with a dot): the single-instance object survives the unlinking of
// its file, as its holder keeps the inode by descriptor and the next Create or Open links
// that inode back under its name.
std::string KeptPath(const std::string& objectPath) {
  const size_t slash = objectPath.rfind('/');
  return objectPath.substr(0, slash) + "/.kept" + objectPath.substr(slash);
}

// Under the global namespace lock: names the object file's inode in global/.kept/
// unless it already is (fd open on the object file).
void KeepGlobal(const std::string& path, int fd) {
  const std::string kept = KeptPath(path);
  struct stat st{}, ks{};
  if (fstat(fd, &st) != 0) return;
  if (lstat(kept.c_str(), &ks) == 0 && ks.st_dev == st.st_dev && ks.st_ino == st.st_ino) return;
  if (vl::fs::MakePrivateDirs(kept.substr(0, kept.rfind('/')), {.mode = 0700}) != 0) return;
  unlink(kept.c_str());
  (void)!link(path.c_str(), kept.c_str());
}

// Under the global namespace lock, with the object file missing: links the kept inode
// back under its name. True when it did.
bool RestoreGlobal(const std::string& path) {
  const std::string kept = KeptPath(path);
  struct stat ks{};
  if (lstat(kept.c_str(), &ks) != 0 || !S_ISREG(ks.st_mode) || ks.st_uid != paths::SystemUid()) return false;
  return link(kept.c_str(), path.c_str()) == 0;
}

mode_t ModeOf(ObjectAccess a) { return a == ObjectAccess::OwnerOnly ? 0600 : 0644; }

bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::string Sibling(const std::string& path, const char* from, const char* to) {
  return path.substr(0, path.size() - std::strlen(from)) + to;
}

int WatchFile(const std::string& path) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (inotify_add_watch(fd, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_CLOSE_WRITE) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void DrainInotify(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

uid_t FileOwner(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

DWORD CurrentSessionId() {
  if (auto p = g_sessionProvider.load()) return p();
  return session::ProcessSessionId();
}

void SetSessionIdProvider(DWORD (*provider)()) { g_sessionProvider.store(provider); }

int NamedMutexRetryMs() { return g_mutexRetryMs.load(); }
void SetNamedMutexRetryMs(int ms) { g_mutexRetryMs.store(ms > 0 ? ms : 1); }

DWORD NamedObjectPath(std::u16string_view name, const char* suffix, std::string& path) {
  std::string ns;
  if (StartsWithNoCase(name, u"Global\\")) {
    name.remove_prefix(7);
    ns = "global";
  } else {
    if (StartsWithNoCase(name, u"Local\\")) name.remove_prefix(6);
    ns = "session-" + std::to_string(CurrentSessionId());
  }
  if (name.empty()) return ERROR_INVALID_PARAMETER;
  std::string utf8;
  if (!Utf16ToUtf8Strict(name, utf8)) return ERROR_INVALID_NAME;
  std::string file = Encode(utf8) + suffix;
  if (file.size() > NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
  std::string objects = paths::RunDir() + "/objects";
  if (!paths::MakeDirs(paths::RunDir(), 0755)) return ERROR_PATH_NOT_FOUND;
  if (!paths::MakeSharedDir(objects) || !paths::MakeSharedDir(objects + "/" + ns, ns == "global")) return ERROR_ACCESS_DENIED;
  path = objects + "/" + ns + "/" + file;
  return ERROR_SUCCESS;
}

// ---- watches of a namespace folder ----

std::unique_ptr<NamedObjectWatch> NamedObjectWatch::Create(std::u16string_view name) {
  std::string ns;
  if (StartsWithNoCase(name, u"Global\\"))
    ns = "global";
  else
    ns = "session-" + std::to_string(CurrentSessionId());
  std::unique_ptr<NamedObjectWatch> w(new NamedObjectWatch);
  w->target_ = paths::RunDir() + "/objects/" + ns;
  w->fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ < 0) return Fail(Win32FromErrno(errno)), nullptr;
  if (!w->Rearm()) return Fail(Win32FromErrno(errno)), nullptr;
  w->pending_ = false;
  SetLastError(ERROR_SUCCESS);
  return w;
}

NamedObjectWatch::~NamedObjectWatch() {
  if (fd_ >= 0) close(fd_);
}

// Watches the deepest folder of the target's path that exists; a change of folder counts
// as a change (the object may have come with it).
bool NamedObjectWatch::Rearm() {
  std::string dir = target_;
  for (;;) {
    struct stat st{};
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      dir = "/";
      break;
    }
    dir.resize(slash);
  }
  if (dir == watched_ && wd_ >= 0) return true;
  constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return false;
  if (wd_ >= 0 && wd_ != wd) inotify_rm_watch(fd_, wd_);
  wd_ = wd;
  watched_ = dir;
  pending_ = true;
  return true;
}

void NamedObjectWatch::Collect() {
  alignas(inotify_event) char buf[4096];
  bool any = false, gone = false;
  ssize_t n;
  while ((n = read(fd_, buf, sizeof buf)) > 0) {
    any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // Only the current watch's end counts: a replaced one reports IN_IGNORED later.
      if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) && ev->wd == wd_) gone = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  if (any) pending_ = true;
  if (gone) {
    inotify_rm_watch(fd_, wd_);
    wd_ = -1;
  }
  if (any && (gone || watched_ != target_)) Rearm();
}

void NamedObjectWatch::Drain(Token&) { Collect(); }

DWORD NamedObjectWatch::TryAcquire() {
  Collect();
  return pending_.exchange(false) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

bool NamedObjectWatch::IsSignalled() {
  Collect();
  return pending_.load();
}

// ---- events ----

std::unique_ptr<NamedEvent> NamedEvent::Create(std::u16string_view name, bool manualReset, bool initialState,
                                               ObjectAccess access) {
  std::string path;
  if (DWORD e = NamedObjectPath(name, ".event", path)) return Fail(e), nullptr;
  if (Exists(Sibling(path, ".event", ".mutex"))) return Fail(ERROR_INVALID_HANDLE), nullptr;
  NamespaceLock nsl(path);
  if (!nsl.Ok()) return Fail(nsl.Error()), nullptr;
  const char content[2] = {initialState ? '1' : '0', manualReset ? 'M' : 'A'};
  Opened o = OpenExisting(path, true);
  if (!DropPlanted(path, o, true)) return Fail(ERROR_ACCESS_DENIED), nullptr;
  if (o.fd < 0 && o.error == ERROR_FILE_NOT_FOUND) o = CreateNew(path, ModeOf(access), content, 2);
  if (o.fd < 0) return Fail(o.error), nullptr;
  if (!o.created && flock(o.fd, LOCK_EX | LOCK_NB) == 0 && FileOwner(o.fd) == geteuid()) {
    // Left over from handles that are all closed: start it as a new object.
    if (ftruncate(o.fd, 0) == 0 && pwrite(o.fd, content, 2, 0) == 2) {
      fchmod(o.fd, ModeOf(access));
      o.created = true;
    }
  }
  flock(o.fd, LOCK_SH);
  std::unique_ptr<NamedEvent> ev(new NamedEvent);
  ev->fd_ = o.fd;
  ev->writable_ = o.writable;
  ev->path_ = path;
  char buf[2] = {};
  ev->manual_ = !(pread(o.fd, buf, 2, 0) == 2 && buf[1] == 'A');
  SetLastError(o.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return ev;
}

std::unique_ptr<NamedEvent> NamedEvent::Open(std::u16string_view name, NamedAccess access) {
  std::string path;
  if (DWORD e = NamedObjectPath(name, ".event", path)) return Fail(e), nullptr;
  if (Exists(Sibling(path, ".event", ".mutex"))) return Fail(ERROR_INVALID_HANDLE), nullptr;
  NamespaceLock nsl(path);
  Opened o = OpenExisting(path, access == NamedAccess::Modify);
  if (!DropPlanted(path, o, false)) return Fail(ERROR_ACCESS_DENIED), nullptr;
  if (o.fd < 0) return Fail(o.error), nullptr;
  flock(o.fd, LOCK_SH);
  std::unique_ptr<NamedEvent> ev(new NamedEvent);
  ev->fd_ = o.fd;
  ev->writable_ = o.writable;
  ev->path_ = path;
  char buf[2] = {};
  ev->manual_ = !(pread(o.fd, buf, 2, 0) == 2 && buf[1] == 'A');
  SetLastError(ERROR_SUCCESS);
  return ev;
}

NamedEvent::~NamedEvent() {
  if (fd_ >= 0) close(fd_);
}

uid_t NamedEvent::OwnerUid() const { return FileOwner(fd_); }

bool NamedEvent::Write(char state) {
  if (!writable_) return Fail(ERROR_ACCESS_DENIED), false;
  if (pwrite(fd_, &state, 1, 0) != 1) return Fail(Win32FromErrno(errno)), false;
  return true;
}

BOOL NamedEvent::Set() { return Write('1') ? TRUE : FALSE; }
BOOL NamedEvent::Reset() { return Write('0') ? TRUE : FALSE; }

Waitable::Token NamedEvent::BeginWait() {
  int fd = WatchFile(path_);
  watchFailed_.store(fd < 0);
  return Token{fd, true};
}
void NamedEvent::Drain(Token& t) { DrainInotify(t.fd); }

bool NamedEvent::IsSignalled() {
  char c = 0;
  return pread(fd_, &c, 1, 0) == 1 && c == '1';
}

DWORD NamedEvent::TryAcquire() {
  if (manual_) return IsSignalled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  if (!writable_) return Fail(ERROR_ACCESS_DENIED), WAIT_FAILED;
  // Taking an auto-reset event is read-and-clear under a write lock on its state byte.
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0)
    if (errno != EINTR) return Fail(Win32FromErrno(errno)), WAIT_FAILED;
  DWORD r = WAIT_TIMEOUT;
  char c = 0;
  if (pread(fd_, &c, 1, 0) == 1 && c == '1') {
    const char zero = '0';
    r = pwrite(fd_, &zero, 1, 0) == 1 ? WAIT_OBJECT_0 : WAIT_FAILED;
  }
  fl.l_type = F_UNLCK;
  fcntl(fd_, F_OFD_SETLK, &fl);
  return r;
}

// ---- mutexes ----

// One per file in a process, so that every handle of the process shares the owner.
struct NamedMutex::Core {
  int fd = -1;
  bool writable = false;
  std::string path;
  std::mutex m;
  DWORD ownerTid = 0;
  int count = 0;
  ~Core() {
    if (fd >= 0) close(fd);
  }
};

namespace {
struct MutexTable {
  std::mutex m;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<NamedMutex::Core>> cores;
};

void WriteMarker(NamedMutex::Core& c, bool held) {
  if (!c.writable) return;
  char buf[kMarkerSize] = {};
  if (held)
    std::snprintf(buf, sizeof buf, "held %d\n", static_cast<int>(getpid()));
  else
    std::snprintf(buf, sizeof buf, "free\n");
  ssize_t n = pwrite(c.fd, buf, sizeof buf, 0);
  (void)n;
}

// Under c.m: takes the flock when it is free.
DWORD TakeLocked(NamedMutex::Core& c) {
  if (c.count > 0) {
    if (c.ownerTid != GetCurrentThreadId()) return WAIT_TIMEOUT;
    ++c.count;
    return WAIT_OBJECT_0;
  }
  if (flock(c.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return WAIT_TIMEOUT;
    return Fail(Win32FromErrno(errno)), WAIT_FAILED;
  }
  char buf[5] = {};
  bool abandoned = pread(c.fd, buf, 4, 0) == 4 && std::memcmp(buf, "held", 4) == 0;
  WriteMarker(c, true);
  c.ownerTid = GetCurrentThreadId();
  c.count = 1;
  return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

std::shared_ptr<NamedMutex::Core> CoreFor(Opened o, const std::string& path) {
  struct stat st{};
  fstat(o.fd, &st);
  auto& t = detail::ForkSafeSingleton<MutexTable>::Get();
  std::lock_guard<std::mutex> g(t.m);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  if (auto existing = t.cores[key].lock()) {
    close(o.fd);
    return existing;
  }
  auto c = std::make_shared<NamedMutex::Core>();
  c->fd = o.fd;
  c->writable = o.writable;
  c->path = path;
  t.cores[key] = c;
  return c;
}
}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Create(std::u16string_view name, bool initialOwner, ObjectAccess access) {
  std::string path;
  if (DWORD e = NamedObjectPath(name, ".mutex", path)) return Fail(e), nullptr;
  if (Exists(Sibling(path, ".mutex", ".event"))) return Fail(ERROR_INVALID_HANDLE), nullptr;
  NamespaceLock nsl(path);
  if (!nsl.Ok()) return Fail(nsl.Error()), nullptr;
  char free[kMarkerSize + 1] = "free\n";
  Opened o = OpenExisting(path, false);
  if (!DropPlanted(path, o, true)) return Fail(ERROR_ACCESS_DENIED), nullptr;
  const bool keep = IsGlobalPath(path) && paths::IsSystemAccount();
  if (o.fd < 0 && o.error == ERROR_FILE_NOT_FOUND && keep && RestoreGlobal(path)) o = OpenExisting(path, false);
  if (o.fd < 0 && o.error == ERROR_FILE_NOT_FOUND) o = CreateNew(path, ModeOf(access), free, sizeof free);
  if (o.fd < 0) return Fail(o.error), nullptr;
  if (keep) KeepGlobal(path, o.fd);
  const bool created = o.created;
  std::unique_ptr<NamedMutex> mx(new NamedMutex(CoreFor(o, path)));
  if (created && initialOwner) {
    std::lock_guard<std::mutex> g(mx->core_->m);
    TakeLocked(*mx->core_);
  }
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return mx;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::u16string_view name) {
  std::string path;
  if (DWORD e = NamedObjectPath(name, ".mutex", path)) return Fail(e), nullptr;
  if (Exists(Sibling(path, ".mutex", ".event"))) return Fail(ERROR_INVALID_HANDLE), nullptr;
  NamespaceLock nsl(path);
  Opened o = OpenExisting(path, false);
  if (!DropPlanted(path, o, false)) return Fail(ERROR_ACCESS_DENIED), nullptr;
  if (o.fd < 0 && o.error == ERROR_FILE_NOT_FOUND && nsl.Ok() && IsGlobalPath(path) && paths::IsSystemAccount() &&
      RestoreGlobal(path))
    o = OpenExisting(path, false);
  if (o.fd < 0) return Fail(o.error), nullptr;
  std::unique_ptr<NamedMutex> mx(new NamedMutex(CoreFor(o, path)));
  SetLastError(ERROR_SUCCESS);
  return mx;
}

NamedMutex::~NamedMutex() = default;

uid_t NamedMutex::OwnerUid() const { return FileOwner(core_->fd); }
const std::string& NamedMutex::Path() const { return core_->path; }

BOOL NamedMutex::Release() {
  Core& c = *core_;
  {
    std::lock_guard<std::mutex> g(c.m);
    if (c.count == 0 || c.ownerTid != GetCurrentThreadId()) return Fail(ERROR_NOT_OWNER), FALSE;
    if (--c.count > 0) return TRUE;
    WriteMarker(c, false);
    c.ownerTid = 0;
    flock(c.fd, LOCK_UN);
  }
  // Wakes the waiters' inotify watches after the lock is free.
  if (c.writable) {
    const char wake = 'w';
    ssize_t n = pwrite(c.fd, &wake, 1, kWakeOffset);
    (void)n;
  }
  return TRUE;
}

Waitable::Token NamedMutex::BeginWait() { return Token{WatchFile(core_->path), true}; }
void NamedMutex::Drain(Token& t) { DrainInotify(t.fd); }

DWORD NamedMutex::TryAcquire() {
  std::lock_guard<std::mutex> g(core_->m);
  return TakeLocked(*core_);
}

bool NamedMutex::IsSignalled() {
  Core& c = *core_;
  std::lock_guard<std::mutex> g(c.m);
  if (c.count > 0) return c.ownerTid == GetCurrentThreadId();
  if (flock(c.fd, LOCK_EX | LOCK_NB) != 0) return false;
  flock(c.fd, LOCK_UN);
  return true;
}

}  // namespace vl
