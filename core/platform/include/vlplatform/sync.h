// Waitable objects, events, recursive critical sections and the waits over them.
//
// Every waitable object exposes a file descriptor that becomes readable when its state
// may have changed (an eventfd for local events, a per-wait inotify descriptor for named
// objects), so one wait can mix local and named objects: WaitForMultipleObjects polls
// them together. Results are the Windows codes: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i
// (a named mutex whose owner process died holding it), WAIT_TIMEOUT, WAIT_FAILED with
// the reason in GetLastError().
//
// Wait-all takes every object only when all are signalled at the same check; when one
// of them is taken by someone else in between, what was already taken is given back and
// the wait goes on. That is atomic for every observer that waits, not for one that only
// reads the state.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <atomic>
#include <memory>
#include <mutex>

#include "vlplatform/types.h"

constexpr DWORD WAIT_ABANDONED_0 = WAIT_ABANDONED;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_THREADS = 565;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// The calling thread's last Win32 error, as set by the platform functions that report
// failure through it (waits, message queues, thread pool, named objects).
DWORD GetLastError();
void SetLastError(DWORD err);

namespace vl {

// What one wait needs from an object.
class Waitable {
 public:
  virtual ~Waitable() = default;
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // A descriptor to poll for POLLIN while this wait runs; -1 when the object has none
  // (then RetryMs must be positive). The token lets an object open a descriptor for one
  // wait (named objects) and close it in EndWait.
  struct Token {
    int fd = -1;
    bool owned = false;
  };
  virtual Token BeginWait() = 0;
  // Called when the descriptor was readable: drains what must be drained (inotify
  // events), never the object's state.
  virtual void Drain(Token& t) {}
  void EndWait(Token& t);
  // Takes the object when it is signalled: WAIT_OBJECT_0, WAIT_ABANDONED (taken, its
  // last owner died), WAIT_TIMEOUT (not signalled) or WAIT_FAILED.
  virtual DWORD TryAcquire() = 0;
  // Whether TryAcquire would succeed now, without taking anything.
  virtual bool IsSignalled() = 0;
  // Gives back what a successful TryAcquire took (wait-all that could not take all).
  virtual void Undo() = 0;
  // Longest time between two checks for state changes that no descriptor reports (the
  // death of a named mutex's owner); -1 for none.
  virtual int RetryMs() const { return -1; }
};

// A local (unnamed) event: manual-reset stays signalled until Reset; auto-reset lets
// exactly one waiter through per Set.
class Event : public Waitable {
 public:
  // Throws com_error when no eventfd can be made.
  Event(bool manualReset, bool initialState);
  ~Event() override;

  void Set();
  void Reset();
  bool IsManualReset() const { return manual_; }

  Token BeginWait() override { return Token{fd_, false}; }
  DWORD TryAcquire() override;
  bool IsSignalled() override;
  void Undo() override { Set(); }

 private:
  void SetLocked();
  void ResetLocked();
  std::mutex m_;
  bool state_ = false;
  const bool manual_;
  int fd_ = -1;
};

// An auto-reset event whose whole state is an eventfd counter (non-zero: signalled), so
// every process that holds the descriptor can set it (a non-blocking write of 1) and a
// wait takes it by reading the counter. The descriptor is non-blocking and close-on-exec.
class SharedEvent : public Waitable {
 public:
  // Throws com_error when no eventfd can be made.
  SharedEvent();
  // Takes fd, an eventfd this process received.
  explicit SharedEvent(int fd) noexcept : fd_(fd) {}
  ~SharedEvent() override;

  void Set();
  int Descriptor() const { return fd_; }
  // Whether fd is an eventfd.
  static bool IsEventDescriptor(int fd);

  Token BeginWait() override { return Token{fd_, false}; }
  DWORD TryAcquire() override;
  bool IsSignalled() override;
  void Undo() override { Set(); }

 private:
  int fd_ = -1;
};

// Functions a thread runs before it may block in Sleep, a wait with a time-out or a
// message wait (the trace clients write out what the thread has buffered). A hook must not
// block. At most 64; RemoveBlockHook returns once no thread runs the hook.
using BlockHook = void (*)();
bool AddBlockHook(BlockHook hook);
void RemoveBlockHook(BlockHook hook);
void RunBlockHooks();

// Waits for one object; ms may be INFINITE.
DWORD WaitForSingleObject(Waitable* obj, DWORD ms);
// Waits for any (waitAll false) or all of count objects (1 to MAXIMUM_WAIT_OBJECTS).
DWORD WaitForMultipleObjects(DWORD count, Waitable* const* objs, BOOL waitAll, DWORD ms);

// A recursive critical section; InitializeCriticalSectionEx semantics (no spin count).
class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() { m_.lock(); }
  bool TryEnter() { return m_.try_lock(); }
  void Leave() { m_.unlock(); }
  // For std::lock_guard and friends.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

// Enters a critical section for its scope; Leave/Enter may be repeated and the
// destructor leaves as many times as it entered.
class ScopeLock {
 public:
  explicit ScopeLock(CriticalSection& cs) : cs_(cs) { Enter(); }
  ~ScopeLock() {
    while (count_ > 0) Leave();
  }
  ScopeLock(const ScopeLock&) = delete;
  ScopeLock& operator=(const ScopeLock&) = delete;
  void Enter() {
    cs_.Enter();
    ++count_;
  }
  void Leave() {
    if (count_ > 0) {
      --count_;
      cs_.Leave();
    }
  }

 private:
  CriticalSection& cs_;
  int count_ = 0;
};

}  // namespace vl

VL_PLATFORM_API_END
