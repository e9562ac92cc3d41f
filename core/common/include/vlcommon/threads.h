// Worker threads with a message loop fed by a pool through a FIFO of COM items, work
// items on the process's work pool, a FIFO of records drained by such a work item, and
// a small zero-terminated array.
//
// CVLThreadPool(n, name): n CVLThread workers (0: every item runs at once on the
// posting thread). Post pushes the item into the pool's FIFO and posts the wake
// message (RegisterWindowMessageW of the name) to one worker; every wake message makes
// one worker take one item and call its IVLEvent::OnEvent. Items whose wake-up failed
// stay queued and run at a later wake-up; the pool's destructor stops the workers and
// releases what is still queued unrun. A worker that does not stop within the stop
// time-out is traced ("Cannot stop thread.") and then waited for, never left running
// over freed state.
//
// CVLUserWorkItemQueue<T>: at most one work item at a time calls the owner's member;
// its destructor waits for it (tracing when that takes longer than the idle time-out),
// or, for an owner the work item shares, a bounded time.
// CVLUserWorkItemFifo<T,E>: add() queues a record and starts the draining work item
// when none runs; records arriving while it drains are handled by it. A record whose
// handler throws is dropped and draining goes on. The destructor waits for a running
// work item, then deletes what is left.
//
// Time-outs and retry counts are in VLThreadLimits, so tests can shorten them.
#pragma once
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "vlcommon/ivlevent.h"
#include "vlcommon/lock.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/clock.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/sync.h"
#include "vlplatform/threadpool.h"

struct VLThreadLimits {
  static inline std::atomic<DWORD> startTimeoutMs{2000};  // a worker's loop must start within
  static inline std::atomic<DWORD> stopTimeoutMs{20000};  // before "Cannot stop thread."
  static inline std::atomic<DWORD> retryDelayMs{10};      // between two failed posts or sweeps
  static inline std::atomic<int> postTries{100};          // posts (or sweeps) before giving up
  static inline std::atomic<DWORD> idleTimeoutMs{10000};  // work-item queue destructor wait
};

// A FIFO of counted IUnknown references.
class CVLFifo : public CSimpleLockObject {
 public:
  CVLFifo() = default;
  ~CVLFifo() override { RemoveAll(); }

  // Appends item with its own reference; E_POINTER for null, E_OUTOFMEMORY.
  HRESULT Push(IUnknown* item);
  // S_FALSE when empty; otherwise the head's IUnknown (counted, for the caller) and the
  // head removed. A failed request returns its HRESULT and leaves the head in place.
  HRESULT Pop(IUnknown** item);
  // Takes item (the pointer pushed) out of the queue and releases it; false when it is
  // no longer queued.
  bool Remove(IUnknown* item);
  void RemoveAll();
  size_t Count();

 private:
  std::deque<IUnknown*> m_items;
};

class CVLThread : public CSimpleLockObject {
 public:
  CVLThread(CVLFifo* fifo, UINT wakeMessage);
  // Stops the thread: WM_QUIT, then waits for it (see the file comment).
  ~CVLThread() override;

  // Creates the thread and waits for its loop to start; HRESULT_FROM_WIN32 of
  // ERROR_TOO_MANY_THREADS when it does not start in time.
  HRESULT Start();
  // The message loop; derived workers may replace it.
  virtual void Run();

  BOOL IsBusy();
  DWORD ThreadId() const { return m_threadId.load(); }
  BOOL PostWake() { return PostThreadMessageW(ThreadId(), m_wakeMessage, 0, 0); }

 protected:
  // Takes one item from the FIFO and delivers it; exceptions are swallowed.
  void RunOneItem();
  void SetBusy(BOOL busy);
  // True once the destructor gave up posting WM_QUIT: a loop that starts late ends at once.
  bool StopRequested() const { return m_stopping.load(); }
  // What the destructor does; a worker whose loop uses members of its own calls it from
  // its destructor, so the thread ends before those members do. Harmless when repeated.
  void Stop();

  CVLFifo* m_pFifo;
  UINT m_wakeMessage;
  BOOL m_busy = FALSE;
  vl::Event m_started{true, false};
  vl::Event m_exited{true, false};

 private:
  void ThreadRoutine();
  std::thread m_thread;
  std::atomic<DWORD> m_threadId{0};
  std::atomic<bool> m_stopping{false};
};

class CVLThreadPool {
 public:
  // Throws com_error: the registration's Win32 error, or ERROR_TOO_MANY_THREADS.
  CVLThreadPool(ULONG threadCount, const WCHAR* poolName);
  virtual ~CVLThreadPool();
  CVLThreadPool(const CVLThreadPool&) = delete;
  CVLThreadPool& operator=(const CVLThreadPool&) = delete;

  // TRUE when the item ran (no threads) or a worker was woken for it.
  BOOL Post(IUnknown* item);

  ULONG ThreadCount() const { return m_threadCount; }
  UINT WakeMessage() const { return m_wakeMessage; }
  size_t QueuedCount() { return m_fifo.Count(); }

 protected:
  const ULONG m_threadCount;
  ULONG m_rrIndex = 0;  // under m_lock
  UINT m_wakeMessage = 0;
  CVLFifo m_fifo;
  std::vector<std::unique_ptr<CVLThread>> m_threads;
  vl::CriticalSection m_lock;

 private:
  BOOL PostOne();
  BOOL PostSeveral();
};

namespace vlthreads_detail {
// The idle state of a work item shared with the running item, so it outlives the owner's
// object until the item has set it.
struct IdleState {
  vl::Event idle{true, true};
  std::mutex m;
  // Atomically: if idle, make it busy and return true.
  bool TryBegin() {
    std::lock_guard<std::mutex> g(m);
    if (!idle.IsSignalled()) return false;
    idle.Reset();
    return true;
  }
  void End() { idle.Set(); }
  // Waits until idle; traces once the first wait times out and then waits on.
  void WaitIdle(const char* scopeName) {
    if (vl::WaitForSingleObject(&idle, VLThreadLimits::idleTimeoutMs.load()) == WAIT_OBJECT_0) return;
    VL_TRACE_SCOPE(scopeName);
    _vlScope.Trace(0, "Work item still running, waiting for it.");
    vl::WaitForSingleObject(&idle, INFINITE);
  }
};
}  // namespace vlthreads_detail

template <class T>
class CVLUserWorkItemQueue {
 public:
  using Work = void (T::*)();
  explicit CVLUserWorkItemQueue(T* owner, Work work = &T::UserWorkItemCallback)
      : m_owner(owner), m_work(work), m_state(std::make_shared<vlthreads_detail::IdleState>()) {}
  // An owner shared with each work item, which keeps it alive while it runs: the
  // destructor then waits at most waitMs and leaves a work item still running to end on
  // its own.
  CVLUserWorkItemQueue(std::shared_ptr<T> owner, Work work, DWORD waitMs)
      : m_owner(owner.get()), m_work(work), m_state(std::make_shared<vlthreads_detail::IdleState>()),
        m_shared(std::move(owner)), m_waitMs(waitMs) {}
  virtual ~CVLUserWorkItemQueue() {
    if (m_shared) {
      WaitIdle(m_waitMs);
      return;
    }
    m_state->WaitIdle("CVLUserWorkItemQueue::~CVLUserWorkItemQueue");
  }
  CVLUserWorkItemQueue(const CVLUserWorkItemQueue&) = delete;
  CVLUserWorkItemQueue& operator=(const CVLUserWorkItemQueue&) = delete;

  // S_FALSE while the work item runs; S_OK when queued; the Win32 error as HRESULT.
  HRESULT Start() {
    if (!m_state->TryBegin()) return S_FALSE;
    auto state = m_state;
    T* owner = m_owner;
    Work work = m_work;
    if (!vl::QueueWorkItem([state, owner, work, keep = m_shared] {
          try {
            (owner->*work)();
          } catch (...) {
          }
          state->End();
        })) {
      DWORD err = GetLastError();
      m_state->End();
      return HRESULT_FROM_WIN32(err ? err : ERROR_NOT_ENOUGH_MEMORY);
    }
    return S_OK;
  }
  bool IsIdle() { return m_state->idle.IsSignalled(); }
  // Waits for the running work item; WAIT_OBJECT_0 or WAIT_TIMEOUT.
  DWORD WaitIdle(DWORD ms) { return vl::WaitForSingleObject(&m_state->idle, ms); }

 private:
  T* m_owner;
  Work m_work;
  std::shared_ptr<vlthreads_detail::IdleState> m_state;
  std::shared_ptr<T> m_shared;
  DWORD m_waitMs = INFINITE;
};

// A locked FIFO of owned records.
class CVLCommonFifo : public CSimpleLockObject {};

template <class E>
class _fifo_t : public CVLCommonFifo {
 public:
  ~_fifo_t() override { RemoveAll(); }
  // Takes ownership; E_OUTOFMEMORY leaves the record with the caller.
  HRESULT Push(E* record) {
    CSimpleLockScope l(this);
    try {
      m_items.push_back(record);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // The head record (owned by the caller), or null when empty.
  E* Pop() {
    CSimpleLockScope l(this);
    if (m_items.empty()) return nullptr;
    E* e = m_items.front();
    m_items.pop_front();
    return e;
  }
  bool IsEmpty() {
    CSimpleLockScope l(this);
    return m_items.empty();
  }
  void RemoveAll() {
    CSimpleLockScope l(this);
    for (E* e : m_items) delete e;
    m_items.clear();
  }

 private:
  std::deque<E*> m_items;
};

template <class T, class E>
class CVLUserWorkItemFifo {
 public:
  using Handler = void (T::*)(E* record);
  CVLUserWorkItemFifo(T* owner, Handler handler)
      : m_owner(owner), m_handler(handler), m_shared(std::make_shared<Shared>()) {}
  virtual ~CVLUserWorkItemFifo() {
    m_shared->state.WaitIdle("CVLUserWorkItemFifo::~CVLUserWorkItemFifo");
    m_shared->fifo.RemoveAll();
  }
  CVLUserWorkItemFifo(const CVLUserWorkItemFifo&) = delete;
  CVLUserWorkItemFifo& operator=(const CVLUserWorkItemFifo&) = delete;

  // Takes ownership of record. S_OK when a draining work item was queued for it,
  // S_FALSE when the running one will handle it; E_OUTOFMEMORY (the record is deleted)
  // or the work pool's error (the record stays queued for the next add).
  HRESULT add(E* record) {
    if (record == nullptr) return E_POINTER;
    HRESULT hr = m_shared->fifo.Push(record);
    if (FAILED(hr)) {
      delete record;
      return hr;
    }
    if (!m_shared->state.TryBegin()) return S_FALSE;
    auto shared = m_shared;
    T* owner = m_owner;
    Handler handler = m_handler;
    if (!vl::QueueWorkItem([shared, owner, handler] { Drain(*shared, owner, handler); })) {
      DWORD err = GetLastError();
      m_shared->state.End();
      return HRESULT_FROM_WIN32(err ? err : ERROR_NOT_ENOUGH_MEMORY);
    }
    return S_OK;
  }
  bool IsIdle() { return m_shared->state.idle.IsSignalled(); }
  DWORD WaitIdle(DWORD ms) { return vl::WaitForSingleObject(&m_shared->state.idle, ms); }

 private:
  struct Shared {
    vlthreads_detail::IdleState state;
    _fifo_t<E> fifo;
  };
  static void Drain(Shared& s, T* owner, Handler handler) {
    for (;;) {
      while (E* e = s.fifo.Pop()) {
        try {
          (owner->*handler)(e);
        } catch (...) {
        }
        delete e;
      }
      s.state.End();
      // A record pushed after the last pop whose add saw this item still running is
      // taken here, unless that add already started a new work item.
      if (s.fifo.IsEmpty() || !s.state.TryBegin()) return;
    }
  }

  T* m_owner;
  Handler m_handler;
  std::shared_ptr<Shared> m_shared;
};

// A fixed-capacity array of n + 1 zero-filled T (the last stays zero) and a fill count.
template <class T>
class CSmartEnum {
 public:
  explicit CSmartEnum(size_t capacity) : m_capacity(capacity) {
    if (capacity >= static_cast<size_t>(-1) / sizeof(T) - 1) vl::ThrowHr(E_OUTOFMEMORY);
    m_items = new (std::nothrow) T[capacity + 1]();
    if (m_items == nullptr) vl::ThrowHr(E_OUTOFMEMORY);
  }
  virtual ~CSmartEnum() { delete[] m_items; }
  CSmartEnum(const CSmartEnum&) = delete;
  CSmartEnum& operator=(const CSmartEnum&) = delete;

  // E_BOUNDS when full.
  HRESULT Add(const T& v) {
    if (m_count >= m_capacity) return E_BOUNDS;
    m_items[m_count++] = v;
    return S_OK;
  }
  size_t Count() const { return m_count; }
  size_t Capacity() const { return m_capacity; }
  const T* Data() const { return m_items; }
  T* Data() { return m_items; }
  const T& operator[](size_t i) const { return m_items[i]; }

 private:
  size_t m_capacity;
  size_t m_count = 0;
  T* m_items = nullptr;
};
