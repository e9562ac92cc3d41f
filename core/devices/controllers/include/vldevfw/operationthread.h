// The worker thread of a framework reader. It always has an operation to run: the one a
// caller started (a capture or a stream) or, when none is pending, a new default
// operation, so a reader captures continuously while its thread runs. Starting an
// operation cancels the running one and waits for it to finish.
//
// What T (the reader, not counted) provides:
//   HRESULT ProcessOperation(IVLPendingOp* op);  // runs op to its end on the worker
//   void CancelCapture();                        // makes a blocking device call return
// An operation's result is what ProcessOperation returned; 0x8007001F (the device does
// not function) ends the thread. An operation cancelled before the worker runs it
// completes with 0x800704C7 without reaching ProcessOperation.
//
// Stop cancels the current operation and waits for the thread in rounds (CancelCapture,
// then a short wait). A thread that outlives the rounds is traced and kept: Start refuses
// to run a second one beside it (0x800700AA) until it has ended, and Shutdown, which the
// destructor calls, waits for it, calling CancelCapture meanwhile. A reader whose
// ProcessOperation or CancelCapture use its own members calls Shutdown at the start of
// its destructor, so that no worker runs while those members go away.
//
// The thread lock guards the thread, the flags and the current operation; it is never
// held while ProcessOperation runs, and StartOperation holds it across its wait. Lock
// order: the thread lock before the owner's own lock (StartOperation calls CancelCapture
// under it). An owner that starts the thread under its own lock takes ThreadLock() first;
// IsStopRequested reads the flag without the lock, so the owner may ask under its own.
#pragma once
#include <atomic>
#include <system_error>
#include <thread>

#include "vlcommon/trace.h"
#include "vldevfw/pendingop.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/sync.h"

// Waits and rounds, shortened by tests.
struct VLOperationThreadLimits {
  static inline std::atomic<DWORD> cancelWaitMs{5000};  // StartOperation: the old operation must finish
  static inline std::atomic<int> stopRounds{10};        // Stop: CancelCapture and wait, this often
  static inline std::atomic<DWORD> stopRoundMs{200};
};

constexpr HRESULT VL_E_DEVICE_NOT_FUNCTIONING = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);  // 0x8007001F
constexpr HRESULT VL_E_OPERATION_CANCELLED = HRESULT_FROM_WIN32(ERROR_CANCELLED);       // 0x800704C7
constexpr HRESULT VL_E_OPERATION_TIMEOUT = HRESULT_FROM_WIN32(WAIT_TIMEOUT);            // 0x80070102

template <class T>
class CVLOperationThread {
 public:
  explicit CVLOperationThread(T* owner, ULONG defaultType = VL_OPERATION_CAPTURE)
      : m_pOwner(owner), m_uDefaultType(defaultType) {}
  CVLOperationThread(const CVLOperationThread&) = delete;
  CVLOperationThread& operator=(const CVLOperationThread&) = delete;

  virtual ~CVLOperationThread() {
    Shutdown();
    vl::ScopeLock lock(m_lock);
    m_pCurrent.Reset();
  }

  // S_FALSE when a thread runs (or ended by itself and was not stopped yet).
  HRESULT Start() {
    VL_TRACE_SCOPE("CVLOperationThread::Start");
    vl::ScopeLock lock(m_lock);
    if (m_bAbandoned) {
      if (!m_evEnded.IsSignalled()) {
        _vlScope.Trace(0, "Previous operation thread is still running");
        return HRESULT_FROM_WIN32(ERROR_BUSY);
      }
      m_thread.join();
      m_bAbandoned = FALSE;
    }
    if (m_thread.joinable()) return S_FALSE;
    m_bStopRequested = FALSE;
    m_evEnded.Reset();
    try {
      m_thread = std::thread([this] {
        OperationThreadProc(this);
        m_evEnded.Set();
      });
    } catch (const std::system_error&) {
      m_evEnded.Set();
      return HRESULT_FROM_WIN32(ERROR_TOO_MANY_THREADS);
    }
    return S_OK;
  }

  void Stop() {
    VL_TRACE_SCOPE("CVLOperationThread::Stop");
    vl::ComPtr<IVLPendingOp> op;
    {
      vl::ScopeLock lock(m_lock);
      if (!m_thread.joinable() || m_bAbandoned) return;
      m_bStopRequested = TRUE;
      op = m_pCurrent;
    }
    if (op) op->Cancel();
    bool ended = false;
    for (int round = 0; round < VLOperationThreadLimits::stopRounds.load() && !ended; ++round) {
      m_pOwner->CancelCapture();
      ended = vl::WaitForSingleObject(&m_evEnded, VLOperationThreadLimits::stopRoundMs.load()) == WAIT_OBJECT_0;
    }
    vl::ScopeLock lock(m_lock);
    if (!ended) {
      _vlScope.Trace(0, "Cannot stop operation thread...");
      if (m_thread.joinable()) m_bAbandoned = TRUE;
    } else if (m_thread.joinable()) {
      m_thread.join();
    }
  }

  // Stop, then wait for a thread that outlived it, calling CancelCapture meanwhile.
  void Shutdown() {
    VL_TRACE_SCOPE("CVLOperationThread::Shutdown");
    Stop();
    {
      vl::ScopeLock lock(m_lock);
      if (!m_thread.joinable()) return;
    }
    _vlScope.Trace(0, "Waiting for the operation thread to end");
    while (vl::WaitForSingleObject(&m_evEnded, VLOperationThreadLimits::stopRoundMs.load()) != WAIT_OBJECT_0)
      m_pOwner->CancelCapture();
    vl::ScopeLock lock(m_lock);
    if (m_thread.joinable()) m_thread.join();
    m_bAbandoned = FALSE;
  }

  // Cancels the current operation, waits for it and makes a new one current; out (may
  // be null) receives the new operation.
  virtual HRESULT StartOperation(ULONG type, LPCWSTR text, ULONG number, const DATA_BLOB* firstBlob,
                                 const DATA_BLOB* secondBlob, IVLPendingOp** out) {
    VL_TRACE_SCOPE("CVLOperationThread::StartOperation");
    HRESULT hr = vl::Guard([&]() -> HRESULT {
      if (out) *out = nullptr;
      vl::ComPtr<IVLPendingOp> op;
      HRESULT r = CVLPendingOp::Create(type, text, number, firstBlob, secondBlob, op.GetAddressOf());
      if (FAILED(r)) return r;
      vl::ScopeLock lock(m_lock);
      if (m_pCurrent) {
        m_pCurrent->Cancel();
        if (m_pCurrent.Get() != m_pRunning && m_pCurrent->IsCompleted() == S_FALSE) {
          // Not picked up by the worker, which cannot take it while this lock is held.
          m_pCurrent->Complete(VL_E_OPERATION_CANCELLED);
        } else {
          m_pOwner->CancelCapture();
          if (FAILED(m_pCurrent->Wait(VLOperationThreadLimits::cancelWaitMs.load()))) {
            _vlScope.Trace(0, "Cannot stop pending operation!!!!");
            return VL_E_OPERATION_TIMEOUT;
          }
        }
      }
      m_pCurrent = op;
      if (out) return op->QueryInterface(IID_IVLPendingOp, reinterpret_cast<void**>(out));
      return S_OK;
    });
    _vlScope.TraceResult("", hr);
    return hr;
  }

  // A new operation of the default type, no text, number 0, no blobs (not made current).
  HRESULT CreateDefaultOp(IVLPendingOp** out) {
    return CVLPendingOp::Create(m_uDefaultType, nullptr, 0, nullptr, nullptr, out);
  }

  // The current operation; 0x80070002 when there is none.
  HRESULT GetPendingOp(IVLPendingOp** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    vl::ScopeLock lock(m_lock);
    if (!m_pCurrent) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return m_pCurrent->QueryInterface(IID_IVLPendingOp, reinterpret_cast<void**>(out));
  }

  BOOL IsStopRequested() { return m_bStopRequested.load(); }

  ULONG DefaultType() const { return m_uDefaultType; }

 protected:
  static DWORD OperationThreadProc(CVLOperationThread* self) {
    self->MessageHandling();
    return 0;
  }

  HRESULT MessageHandling() {
    VL_TRACE_SCOPE("CVLOperationThread::MessageHandling");
    HRESULT hr = vl::Guard([&]() -> HRESULT {
      for (;;) {
        if (IsStopRequested()) return S_OK;
        vl::ComPtr<IVLPendingOp> op;
        vl::ScopeLock lock(m_lock);
        if (m_pCurrent && m_pCurrent->IsCompleted() == S_FALSE) {
          op = m_pCurrent;
        } else {
          HRESULT r = CreateDefaultOp(op.GetAddressOf());
          if (FAILED(r)) return r;
          m_pCurrent = op;
        }
        if (op->IsCancelled() == S_FALSE) {
          m_pRunning = op.Get();
          lock.Leave();
          HRESULT r = Process(op.Get());
          op->Complete(r);
          lock.Enter();
          m_pRunning = nullptr;
          lock.Leave();
          if (r == VL_E_DEVICE_NOT_FUNCTIONING) {
            _vlScope.Trace(0, "Device is not functioning correctly. Let's close thread.");
            return S_OK;
          }
        } else {
          op->Complete(VL_E_OPERATION_CANCELLED);
        }
      }
    });
    _vlScope.TraceResult("", hr);
    return hr;
  }

  T* m_pOwner;

  vl::CriticalSection& ThreadLock() { return m_lock; }

 private:
  HRESULT Process(IVLPendingOp* op) {
    return vl::Guard([&]() -> HRESULT { return m_pOwner->ProcessOperation(op); });
  }

  const ULONG m_uDefaultType;
  vl::CriticalSection m_lock;
  std::thread m_thread;
  vl::Event m_evEnded{true, true};
  std::atomic<BOOL> m_bStopRequested{FALSE};  // written under the thread lock
  BOOL m_bAbandoned = FALSE;  // Stop gave up on a thread that still runs
  vl::ComPtr<IVLPendingOp> m_pCurrent;
  IVLPendingOp* m_pRunning = nullptr;  // the operation inside ProcessOperation, not counted
};
