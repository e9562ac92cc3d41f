// FIFO of COM items, message-loop workers and their pool.
#include "vlcommon/threads.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "vlplatform/paths.h"
#include "vlplatform/text.h"

void CVLFifo::RemoveAll() {
  std::deque<IUnknown*> items;
  {
    CSimpleLockScope l(this);
    items.swap(m_items);
  }
  for (IUnknown* p : items) p->Release();  // outside the lock: a release may re-enter
}

HRESULT CVLFifo::Push(IUnknown* item) {
  if (item == nullptr) return E_POINTER;
  CSimpleLockScope l(this);
  try {
    m_items.push_back(item);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  item->AddRef();
  return S_OK;
}

HRESULT CVLFifo::Pop(IUnknown** item) {
  if (item == nullptr) return E_POINTER;
  *item = nullptr;
  IUnknown* head = nullptr;
  {
    CSimpleLockScope l(this);
    if (m_items.empty()) return S_FALSE;
    HRESULT hr = m_items.front()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(item));
    if (FAILED(hr)) {
      *item = nullptr;
      return hr;
    }
    head = m_items.front();
    m_items.pop_front();
  }
  head->Release();  // the FIFO's reference; the caller holds the one QueryInterface gave
  return S_OK;
}

bool CVLFifo::Remove(IUnknown* item) {
  {
    CSimpleLockScope l(this);
    auto it = std::find(m_items.begin(), m_items.end(), item);
    if (it == m_items.end()) return false;
    m_items.erase(it);
  }
  item->Release();
  return true;
}

size_t CVLFifo::Count() {
  CSimpleLockScope l(this);
  return m_items.size();
}

// ---- CVLThread ----

CVLThread::CVLThread(CVLFifo* fifo, UINT wakeMessage) : m_pFifo(fifo), m_wakeMessage(wakeMessage) {}

namespace {
// Fault point for tests: with a private root, VL_TEST_THREAD_START_FAILS names a pool (the
// name of its wake message) whose threads all count as not started in time.
bool StartFailsByTest(UINT wakeMessage) {
  const char* v = std::getenv("VL_TEST_THREAD_START_FAILS");
  if (!v || !*v || !vl::paths::IsPrivateRoot()) return false;
  return RegisterWindowMessageW(vl::W(v).c_str()) == wakeMessage;
}
}  // namespace

HRESULT CVLThread::Start() {
  VL_TRACE_SCOPE("CVLThread::Start");
  const HRESULT late = HRESULT_FROM_WIN32(ERROR_TOO_MANY_THREADS);
  try {
    m_thread = std::thread([this] { ThreadRoutine(); });
  } catch (const std::system_error&) {
    _vlScope.TraceResult("cannot create the thread", late);
    return late;
  }
  if (StartFailsByTest(m_wakeMessage) ||
      vl::WaitForSingleObject(&m_started, VLThreadLimits::startTimeoutMs.load()) != WAIT_OBJECT_0) {
    _vlScope.TraceResult("the thread did not start in time", late);
    return late;  // the destructor still stops and joins it
  }
  return S_OK;
}

void CVLThread::ThreadRoutine() {
  // The in-process object model has no apartments to join.
  m_threadId.store(GetCurrentThreadId());
  try {
    Run();
  } catch (...) {
  }
  m_exited.Set();
}

void CVLThread::Run() {
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before "started"
  m_started.Set();
  if (m_stopping.load()) return;  // stopped before its queue could take WM_QUIT
  for (;;) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r == 0 || r == -1) break;
    DispatchMessageW(&msg);
    if (msg.message == m_wakeMessage) RunOneItem();
  }
}

void CVLThread::RunOneItem() {
  SetBusy(TRUE);
  IUnknown* item = nullptr;
  IVLEvent* ev = nullptr;
  try {
    if (m_pFifo && m_pFifo->Pop(&item) == S_OK && item &&
        SUCCEEDED(item->QueryInterface(IID_IVLEvent, reinterpret_cast<void**>(&ev))) && ev)
      ev->OnEvent();
  } catch (...) {
  }
  try {
    if (ev) ev->Release();
    if (item) item->Release();
  } catch (...) {
  }
  SetBusy(FALSE);
}

void CVLThread::SetBusy(BOOL busy) {
  CSimpleLockScope l(this);
  m_busy = busy;
}

BOOL CVLThread::IsBusy() {
  CSimpleLockScope l(this);
  return m_busy;
}

CVLThread::~CVLThread() { Stop(); }

void CVLThread::Stop() {
  VL_TRACE_SCOPE("CVLThread::~CVLThread");
  if (!m_thread.joinable()) return;
  auto postQuit = [this] {
    DWORD tid = m_threadId.load();
    return tid != 0 && PostThreadMessageW(tid, WM_QUIT, 0, 0);
  };
  bool posted = false;
  const int tries = VLThreadLimits::postTries.load();
  for (int i = 0; i < tries && !posted; ++i) {
    posted = postQuit();
    if (!posted && vl::WaitForSingleObject(&m_exited, VLThreadLimits::retryDelayMs.load()) == WAIT_OBJECT_0) break;
  }
  if (!posted) {
    // The thread has no queue yet: once it makes one it sees the flag and ends. A last
    // post covers a queue made between the failures and the flag.
    m_stopping.store(true);
    postQuit();
  }
  if (vl::WaitForSingleObject(&m_exited, VLThreadLimits::stopTimeoutMs.load()) != WAIT_OBJECT_0) {
    _vlScope.Trace(0, "Cannot stop thread.");
    // It still uses this object and the pool's FIFO: wait for it rather than free them.
  }
  m_thread.join();
}

// ---- CVLThreadPool ----

CVLThreadPool::CVLThreadPool(ULONG threadCount, const WCHAR* poolName) : m_threadCount(threadCount) {
  VL_TRACE_SCOPE("CVLThreadPool::CVLThreadPool");
  m_wakeMessage = RegisterWindowMessageW(poolName);
  if (m_wakeMessage == 0) vl::ThrowHr(HRESULT_FROM_WIN32(GetLastError()));
  m_threads.reserve(threadCount);
  for (ULONG i = 0; i < threadCount; ++i) {
    m_threads.push_back(std::make_unique<CVLThread>(&m_fifo, m_wakeMessage));
    HRESULT hr = m_threads.back()->Start();
    if (FAILED(hr)) vl::ThrowHr(hr);  // the members' destructors stop what started
  }
}

CVLThreadPool::~CVLThreadPool() {
  VL_TRACE_SCOPE("CVLThreadPool::~CVLThreadPool");
  for (auto& t : m_threads) t.reset();
  m_threads.clear();
  m_fifo.RemoveAll();
}

BOOL CVLThreadPool::Post(IUnknown* item) {
  if (item == nullptr) return FALSE;
  if (m_threadCount == 0) {
    IVLEvent* ev = nullptr;
    BOOL called = FALSE;
    try {
      if (SUCCEEDED(item->QueryInterface(IID_IVLEvent, reinterpret_cast<void**>(&ev))) && ev) {
        ev->OnEvent();
        called = TRUE;
      }
    } catch (...) {
      called = FALSE;
    }
    if (ev) ev->Release();
    return called;
  }
  if (FAILED(m_fifo.Push(item))) return FALSE;
  return m_threadCount == 1 ? PostOne() : PostSeveral();
}

BOOL CVLThreadPool::PostOne() {
  const int tries = VLThreadLimits::postTries.load();
  for (int i = 0; i < tries; ++i) {
    if (m_threads[0]->PostWake()) return TRUE;
    Sleep(VLThreadLimits::retryDelayMs.load());
  }
  return FALSE;
}

BOOL CVLThreadPool::PostSeveral() {
  ULONG index;
  {
    vl::ScopeLock l(m_lock);
    index = m_rrIndex;
  }
  CVLThread* t = m_threads[index].get();
  if (!t->IsBusy() && t->PostWake()) {
    vl::ScopeLock l(m_lock);
    if (m_rrIndex == index) m_rrIndex = (index + 1) % m_threadCount;
    return TRUE;
  }
  const int sweeps = VLThreadLimits::postTries.load();
  for (int s = 0; s < sweeps; ++s) {
    for (auto& w : m_threads)
      if (!w->IsBusy() && w->PostWake()) return TRUE;
    Sleep(VLThreadLimits::retryDelayMs.load());
  }
  return FALSE;
}
