// One timer of the default timer queue per object, parked while idle.
//
// CVLTimerQueue<F> keeps its timer for its whole life: StartTimer stores the callback
// and its argument and sets due time and period; StopTimer parks it (due kIdleDueMs,
// period 0). An expiry while the previous callback still runs is skipped, not queued.
// The callback and argument are one pair, published together: an expiry sees the old
// pair or the new one, never half of each. DestroyTimer and the destructor return only
// after a running callback has returned (do not call them from the callback).
// CVLCallbackTimerQueue<T> is the owner-bound form; CVLAutoCallbackTimerQueue<T> also
// parks the timer in its destructor.
#pragma once
#include <atomic>
#include <mutex>

#include "vlcommon/lock.h"
#include "vlcommon/trace.h"
#include "vlplatform/sync.h"
#include "vlplatform/threadpool.h"

using VLTIMERCALLBACK = void (*)(void* argument);

template <class F = VLTIMERCALLBACK>
class CVLTimerQueue : public CSimpleLockObject {
 public:
  static constexpr ULONG kIdleDueMs = 0x1FFFFFFF;

  CVLTimerQueue() {
    VL_TRACE_SCOPE("CVLTimerQueue::CVLTimerQueue");
    if (!CreateTimerQueueTimer(&m_timer, nullptr, &CVLTimerQueue::Expiry, this, kIdleDueMs, 0,
                               WT_EXECUTELONGFUNCTION)) {
      m_timer = nullptr;
      _vlScope.Trace(0, "Problem to start the timer!!! Error %d", static_cast<int>(GetLastError()));
    }
  }

  virtual ~CVLTimerQueue() {
    VL_TRACE_SCOPE("CVLTimerQueue::~CVLTimerQueue");
    TIMER_HANDLE t = TakeTimer();
    if (t && !DeleteTimerQueueTimer(nullptr, t, VL_WAIT_FOR_CALLBACKS))
      _vlScope.Trace(0, "Problem with stoping timer!!! Error %d", static_cast<int>(GetLastError()));
  }

  CVLTimerQueue(const CVLTimerQueue&) = delete;
  CVLTimerQueue& operator=(const CVLTimerQueue&) = delete;

  HRESULT StartTimer(ULONG dueMs, ULONG periodMs, F callback, void* argument) {
    CSimpleLockScope l(this);
    if (m_timer == nullptr) return E_FAIL;
    {
      std::lock_guard<std::mutex> g(m_pairLock);
      m_callback = callback;
      m_argument = argument;
    }
    return ChangeTimer(dueMs, periodMs);
  }

  HRESULT ChangeTimer(ULONG dueMs, ULONG periodMs) {
    CSimpleLockScope l(this);
    if (m_timer == nullptr) return E_FAIL;
    if (!ChangeTimerQueueTimer(nullptr, m_timer, dueMs, periodMs)) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
  }

  // Parks the timer; the callback and argument stay stored.
  void StopTimer() {
    CSimpleLockScope l(this);
    if (m_timer) ChangeTimer(kIdleDueMs, 0);
  }

  HRESULT DestroyTimer() {
    VL_TRACE_SCOPE("CVLTimerQueue::DestroyTimer");
    // The handle is taken out under the lock first, so a concurrent start sees no timer
    // rather than one being deleted; the deletion itself waits without the lock.
    TIMER_HANDLE t = TakeTimer();
    if (t == nullptr) return S_FALSE;
    if (!DeleteTimerQueueTimer(nullptr, t, VL_WAIT_FOR_CALLBACKS)) {
      DWORD err = GetLastError();
      _vlScope.Trace(0, "Problem with stoping timer!!! Error 0x%X", static_cast<unsigned>(err));
      return HRESULT_FROM_WIN32(err);
    }
    return S_OK;
  }

  bool HasTimer() {
    CSimpleLockScope l(this);
    return m_timer != nullptr;
  }
  // Set while the callback runs.
  vl::Event& BusyEvent() { return m_busy; }

 protected:
  TIMER_HANDLE TakeTimer() {
    CSimpleLockScope l(this);
    TIMER_HANDLE t = m_timer;
    m_timer = nullptr;
    return t;
  }

  static void Expiry(void* context, BOOLEAN) {
    auto* self = static_cast<CVLTimerQueue*>(context);
    try {
      if (self->m_running.exchange(true)) return;  // the previous callback still runs
      self->m_busy.Set();
      F callback;
      void* argument;
      {
        std::lock_guard<std::mutex> g(self->m_pairLock);
        callback = self->m_callback;
        argument = self->m_argument;
      }
      if (callback) {
        try {
          callback(argument);
        } catch (...) {
        }
      }
      self->m_busy.Reset();
      self->m_running.store(false);
    } catch (...) {
    }
  }

  TIMER_HANDLE m_timer = nullptr;
  F m_callback{};
  void* m_argument = nullptr;
  vl::Event m_busy{true, false};
  std::mutex m_pairLock;
  std::atomic<bool> m_running{false};
};

template <class T>
class CVLCallbackTimerQueue : public CVLTimerQueue<VLTIMERCALLBACK> {};

template <class T>
class CVLAutoCallbackTimerQueue : public CVLCallbackTimerQueue<T> {
 public:
  ~CVLAutoCallbackTimerQueue() override {
    CSimpleLockScope l(this);
    if (this->m_timer) this->ChangeTimer(CVLTimerQueue<VLTIMERCALLBACK>::kIdleDueMs, 0);
  }
};
