// CVLRegisterForEventQueue<T>: one registered one-time wait on an event, with no
// time-out, calling T::WaitCallback(timedOut) on a pool thread when the event is set.
// Stop ends the registration and waits for a callback that runs.
#pragma once
#include "vlplatform/sync.h"
#include "vlplatform/threadpool.h"

template <class T>
class CVLRegisterForEventQueue {
 public:
  CVLRegisterForEventQueue() = default;
  ~CVLRegisterForEventQueue() { Stop(); }
  CVLRegisterForEventQueue(const CVLRegisterForEventQueue&) = delete;
  CVLRegisterForEventQueue& operator=(const CVLRegisterForEventQueue&) = delete;

  // S_FALSE when a wait is already registered; the Win32 error when none can be made.
  // The event must outlive the registration.
  HRESULT Start(vl::Waitable* event, T* owner) {
    if (m_wait) return S_FALSE;
    m_owner = owner;
    if (!RegisterWaitForSingleObject(&m_wait, event, &CVLRegisterForEventQueue::Thunk, this, INFINITE,
                                     WT_EXECUTELONGFUNCTION | WT_EXECUTEONLYONCE)) {
      m_wait = nullptr;
      return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
  }
  void Stop() {
    if (WAIT_HANDLE w = m_wait) {
      m_wait = nullptr;
      UnregisterWaitEx(w, VL_WAIT_FOR_CALLBACKS);
    }
  }
  bool Registered() const { return m_wait != nullptr; }

 private:
  static void Thunk(void* self, BOOLEAN timedOut) {
    auto* q = static_cast<CVLRegisterForEventQueue*>(self);
    q->m_owner->WaitCallback(timedOut);
  }
  WAIT_HANDLE m_wait = nullptr;
  T* m_owner = nullptr;
};
