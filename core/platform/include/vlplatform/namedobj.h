// Named kernel objects shared between processes: mutexes and events.
//
// They live as files under <run>/objects/: "Global\name" in objects/global/, any other
// name ("Local\name" or a bare name) in objects/session-<id>/ of the caller's session
// (CurrentSessionId). Names are case-sensitive; the file name is the UTF-8 name with
// every byte outside [A-Za-z0-9._{}-] as %XX, and ".mutex" or ".event". The session
// namespace folders are world-writable with the sticky bit, like /tmp (the global one is
// the system account's, 0755), and are used only when
// they are real folders owned by the system account or the caller (ERROR_ACCESS_DENIED
// otherwise); files are opened without following links. Opening and creating run under
// an flock on the folder's ".lock". OwnerUid() tells who created an object, so a
// service can refuse one that another user created first under its name. Each global
// mutex the system account makes keeps a second link in
// global/.kept/, so a single-instance mutex survives the unlinking of its file: its
// holder keeps the inode by descriptor, and the next Create or Open by the system account
// links that inode back under the name (a second instance then finds it held).
//
// Access: ObjectAccess::OwnerOnly makes the file 0600; OthersMayWait 0644, so other
// users may open the object to wait (NamedAccess::Wait) but not to set, reset or own
// it. A waiter of an auto-reset event takes it, so it needs NamedAccess::Modify.
//
// A named mutex is an flock on its file, held by one thread of one process and
// recursive for that thread. Its owner writes "held <pid>" into the file and "free" at
// release; when the owner process dies the kernel drops the flock, and the next thread
// that takes the mutex gets WAIT_ABANDONED because the file still says "held" (only
// owners that may write leave that mark). A thread that ends while it owns the mutex
// does not abandon it; its process still holds it. Waiters wake at once on an orderly
// release (it writes the file, inotify reports it) and within NamedMutexRetryMs() after
// an owner's death.
//
// A named event is a two-byte state file: state '0'/'1', type 'M' (manual reset) or 'A'
// (auto reset). Set and Reset write it; each wait watches it with its own inotify
// descriptor. Every open handle holds a shared flock on the file, so the file's state
// outlives its handles only as a left-over: the next Create after every handle closed
// (and the owner is the caller) starts it afresh with the requested type and state,
// as a new object would.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "vlplatform/sync.h"
#include "vlplatform/types.h"

namespace vl {

enum class ObjectAccess { OwnerOnly, OthersMayWait };
enum class NamedAccess { Wait, Modify };

// The caller's session: the provider's answer, else the session layer's
// (vlplatform/session.h ProcessSessionId: VL_SESSION_ID, else the backend's).
DWORD CurrentSessionId();
// Installs the session layer's answer (nullptr: back to the session layer).
void SetSessionIdProvider(DWORD (*provider)());

// The file path for a name with its suffix; ERROR_INVALID_PARAMETER for an empty name,
// ERROR_FILENAME_EXCED_RANGE for one too long.
DWORD NamedObjectPath(std::u16string_view name, const char* suffix, std::string& path);

// How long a mutex waiter sleeps at most between checks for a dead owner (default 50).
int NamedMutexRetryMs();
void SetNamedMutexRetryMs(int ms);

class NamedEvent : public Waitable {
 public:
  // Opens the event when it exists (manualReset and initialState are ignored and
  // GetLastError() is ERROR_ALREADY_EXISTS), else creates it (GetLastError() 0).
  // Needs modify access to an existing one. nullptr and GetLastError() on failure;
  // ERROR_INVALID_HANDLE when the name is a mutex.
  static std::unique_ptr<NamedEvent> Create(std::u16string_view name, bool manualReset, bool initialState,
                                            ObjectAccess access = ObjectAccess::OwnerOnly);
  // ERROR_FILE_NOT_FOUND when it does not exist, ERROR_ACCESS_DENIED without the right.
  static std::unique_ptr<NamedEvent> Open(std::u16string_view name, NamedAccess access);
  ~NamedEvent() override;

  // FALSE with ERROR_ACCESS_DENIED when opened for waiting only.
  BOOL Set();
  BOOL Reset();
  bool IsManualReset() const { return manual_; }
  uid_t OwnerUid() const;
  const std::string& Path() const { return path_; }

  Token BeginWait() override;
  void Drain(Token& t) override;
  DWORD TryAcquire() override;
  bool IsSignalled() override;
  void Undo() override { Set(); }
  // Without an inotify watch (none could be made) the wait checks every 50 ms.
  int RetryMs() const override { return watchFailed_.load() ? 50 : -1; }

 private:
  NamedEvent() = default;
  std::atomic<bool> watchFailed_{false};
  bool Write(char state);
  int fd_ = -1;
  bool writable_ = false;
  bool manual_ = true;
  std::string path_;
};

// Signalled once a named object may have appeared under a name: something was created,
// moved in or changed in the name's namespace folder since the watch last was taken (a
// wait that returns it takes it; TryAcquire clears it). Folders that do not exist yet
// are watched from the nearest one that does, and followed down as they are made. Make
// the watch before looking for the object, so one made between the look and the wait is
// not missed. One waiter at a time.
class NamedObjectWatch : public Waitable {
 public:
  // nullptr and GetLastError() on failure.
  static std::unique_ptr<NamedObjectWatch> Create(std::u16string_view name);
  ~NamedObjectWatch() override;

  Token BeginWait() override { return Token{fd_, false}; }
  void Drain(Token& t) override;
  DWORD TryAcquire() override;
  bool IsSignalled() override;
  void Undo() override { pending_ = true; }

 private:
  NamedObjectWatch() = default;
  void Collect();
  bool Rearm();
  int fd_ = -1;
  int wd_ = -1;
  std::string target_, watched_;
  std::atomic<bool> pending_{false};
};

class NamedMutex : public Waitable {
 public:
  // Opens or creates; initialOwner takes it only when this call created it.
  static std::unique_ptr<NamedMutex> Create(std::u16string_view name, bool initialOwner,
                                            ObjectAccess access = ObjectAccess::OwnerOnly);
  static std::unique_ptr<NamedMutex> Open(std::u16string_view name);
  ~NamedMutex() override;

  // FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
  BOOL Release();
  uid_t OwnerUid() const;
  const std::string& Path() const;

  struct Core;
  Token BeginWait() override;
  void Drain(Token& t) override;
  DWORD TryAcquire() override;
  bool IsSignalled() override;
  void Undo() override { Release(); }
  int RetryMs() const override { return NamedMutexRetryMs(); }

 private:
  explicit NamedMutex(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace vl

VL_PLATFORM_API_END
