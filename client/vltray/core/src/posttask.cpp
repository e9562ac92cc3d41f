// Posted and scheduled tasks of a window.
#include "vltraycore/posttask.h"

#include "vlcommon/trace.h"
#include "vlplatform/error.h"

namespace vltray {

namespace {

constexpr UINT kEndSession = 0x0016;  // WM_ENDSESSION

std::mutex g_idLock;
// Shared by all handlers in the process and guarded by g_idLock, so task ids of different handlers
// do not repeat while the numbering advances.
uint32_t g_lastId = CPostTaskHandler::kFirstTimerId;

// The thread timers of this thread's handlers: the timer's id to the handler and its task id.
struct TimerOwner {
  CPostTaskHandler* handler;
  uint32_t taskId;
};
// A timer procedure receives only the system timer id; this map routes it to the handler and its
// task id. It is per thread because thread timers fire on the thread that set them.
thread_local std::map<UINT_PTR, TimerOwner> t_timers;

// Must be called inside a catch block; it rethrows to classify the exception. A com_error keeps
// its HRESULT; anything else maps the last error, or E_UNEXPECTED when that is zero.
HRESULT CurrentExceptionHr() {
  try {
    throw;
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (...) {
    DWORD err = GetLastError();
    return err ? HRESULT_FROM_WIN32(err) : E_UNEXPECTED;
  }
}

}  // namespace

CPostTaskHandler::CPostTaskHandler(HWND window) : window_(window) {}

CPostTaskHandler::~CPostTaskHandler() { OnDestroy(); }

uint32_t CPostTaskHandler::LastTimerId() {
  std::lock_guard<std::mutex> g(g_idLock);
  return g_lastId;
}

void CPostTaskHandler::SetLastTimerId(uint32_t id) {
  std::lock_guard<std::mutex> g(g_idLock);
  g_lastId = id;
}

void CPostTaskHandler::CALLBACK_TimerProc(HWND, UINT, UINT_PTR timer, DWORD) {
  auto it = t_timers.find(timer);
  if (it == t_timers.end()) return;
  bool handled = false;
  it->second.handler->OnTimer(it->second.taskId, handled);
}

// Touches the calling thread's t_timers, so it takes effect only on the thread that set the timer.
void CPostTaskHandler::StopTimer(uint32_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  t_timers.erase(it->second);
  KillTimer(nullptr, it->second);
  timers_.erase(it);
}

void CPostTaskHandler::Post(Task task) {
  VL_TRACE_SCOPE("CPostTaskHandler::Post");
  _vlScope.Trace(0, "##== Post ==>>");
  {
    std::lock_guard<std::mutex> g(lock_);
    posted_.push_back(std::move(task));
  }
  // One message per Post, but OnTask drains the whole queue, so later messages may find it empty.
  PostMessageW(window_, kTaskMessage, 0, 0);
}

UINT CPostTaskHandler::Schedule(UINT delayMs, ScheduledTask task) {
  VL_TRACE_SCOPE("CPostTaskHandler::Schedule");
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    std::lock_guard<std::mutex> gi(g_idLock);
    bool found = false;
    // Ids wrap past the top: with g_lastId at 0xFFFFFFFF, the next draw gives 0, which is raised
    // to 9999. Ids still scheduled are skipped, for up to kMaxDraws tries. The lock order is
    // lock_, then g_idLock.
    for (uint32_t draw = 0; draw < kMaxDraws; ++draw) {
      id = g_lastId + 1;
      if (id < kFirstTimerId) id = kFirstTimerId;
      g_lastId = id;
      if (scheduled_.find(id) == scheduled_.end()) {
        found = true;
        break;
      }
    }
    if (!found) {
      _vlScope.TraceResult("Task queue is overflown", E_INVALIDARG);
      vl::ThrowHr(E_ABORT);
    }
    scheduled_.emplace(id, std::move(task));
  }
  // A null window with id 0 gets a fresh system timer id, which differs from the task id; timers_
  // links the two.
  UINT_PTR timer = SetTimer(nullptr, 0, delayMs, &CPostTaskHandler::CALLBACK_TimerProc);
  if (timer == 0) {
    std::lock_guard<std::mutex> g(lock_);
    // Drops the entry reserved above, so a failed timer leaves no task behind.
    scheduled_.erase(id);
    vl::ThrowHr(HRESULT_FROM_WIN32(GetLastError()));
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    timers_[id] = timer;
    t_timers[timer] = TimerOwner{this, id};
  }
  _vlScope.Trace(0, "id = %d, delay = %d ms", static_cast<int>(id), static_cast<int>(delayMs));
  return id;
}

void CPostTaskHandler::CancelSchedule(UINT id) {
  VL_TRACE_SCOPE("CPostTaskHandler::CancelSchedule");
  _vlScope.Trace(0, "XX== CancelSchedule ==>>");
  _vlScope.Trace(0, "id = %d", static_cast<int>(id));
  std::lock_guard<std::mutex> g(lock_);
  if (running_) {
    // Applied when the running task returns.
    deferredCancels_.push_back(id);
    return;
  }
  auto it = scheduled_.find(id);
  if (it == scheduled_.end()) {
    _vlScope.TraceResult("No such task found", E_INVALIDARG);
    return;
  }
  scheduled_.erase(it);
  StopTimer(id);
}

bool CPostTaskHandler::IsScheduled(UINT id) const {
  std::lock_guard<std::mutex> g(lock_);
  return scheduled_.count(id) != 0;
}

void CPostTaskHandler::ApplyDeferredCancels() {
  std::vector<UINT> ids;
  {
    std::lock_guard<std::mutex> g(lock_);
    ids.swap(deferredCancels_);
  }
  // Each id goes through CancelSchedule outside the lock, because that method takes lock_ itself.
  for (UINT id : ids) CancelSchedule(id);
}

LRESULT CPostTaskHandler::OnTask() {
  std::deque<Task> tasks;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A nested call from a task's own message loop returns here; its posts wait for the re-post
    // below.
    if (running_) return 0;
    tasks.swap(posted_);
  }
  while (!tasks.empty()) {
    {
      std::lock_guard<std::mutex> g(lock_);
      running_ = true;
    }
    {
      VL_TRACE_SCOPE("======== Task ========");
      HRESULT hr = S_OK;
      try {
        tasks.front()();
      } catch (...) {
        // A throwing task is traced, and the queue goes on with the next task.
        hr = CurrentExceptionHr();
      }
      _vlScope.TraceResult("Task failed", hr);
      tasks.pop_front();
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      running_ = false;
    }
    // Applied after each task, not after the whole batch, so a later task in the batch already
    // sees the cancel.
    ApplyDeferredCancels();
  }
  bool more;
  {
    std::lock_guard<std::mutex> g(lock_);
    more = !posted_.empty();
  }
  // Covers tasks posted during the batch whose messages were consumed by a nested call.
  if (more) PostMessageW(window_, kTaskMessage, 0, 0);
  return 0;
}

void CPostTaskHandler::OnTimer(UINT_PTR id, bool& handled) {
  // Ids below kFirstTimerId are left unhandled, so the window procedure can treat them as its own
  // timers.
  if (id < kFirstTimerId) return;
  handled = true;
  ScheduledTask task;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = scheduled_.find(static_cast<uint32_t>(id));
    if (it == scheduled_.end()) return;
    // Copied so the task runs without the lock and may itself schedule or cancel.
    task = it->second;
  }
  VL_TRACE_SCOPE("======== Scheduled Task ========");
  _vlScope.Trace(0, "id = %d", static_cast<int>(id));
  bool done = false;
  try {
    // False keeps the timer repeating; a throw also leaves the task scheduled.
    done = task(static_cast<UINT>(id));
  } catch (...) {
    _vlScope.TraceResult("Task failed", CurrentExceptionHr());
    return;
  }
  if (!done) return;
  _vlScope.Trace(0, "Task %d complete", static_cast<int>(id));
  {
    std::lock_guard<std::mutex> g(lock_);
    // The task may have been cancelled and its id drawn again meanwhile: only its own
    // entry goes.
    auto it = scheduled_.find(static_cast<uint32_t>(id));
    if (it == scheduled_.end()) return;
    scheduled_.erase(it);
    StopTimer(static_cast<uint32_t>(id));
  }
}

LRESULT CPostTaskHandler::OnDestroy() {
  // Tasks are moved into these locals and destroyed after the lock is released, so their
  // destructors do not run under lock_.
  std::map<uint32_t, ScheduledTask> scheduled;
  std::deque<Task> posted;
  {
    std::lock_guard<std::mutex> g(lock_);
    scheduled.swap(scheduled_);
    posted.swap(posted_);
    deferredCancels_.clear();
    while (!timers_.empty()) StopTimer(timers_.begin()->first);
  }
  return 0;
}

bool CPostTaskHandler::ProcessWindowMessage(UINT msg, WPARAM wParam, LPARAM, LRESULT& result) {
  switch (msg) {
    case kTaskMessage:
      result = OnTask();
      return true;
    case WM_TIMER: {
      bool handled = false;
      OnTimer(wParam, handled);
      if (handled) result = 0;
      return handled;
    }
    case WM_DESTROY:
      OnDestroy();
      return false;
    case kEndSession:
      // Cleans up only when the session really ends (wParam nonzero); returning false leaves the
      // message to default handling.
      if (wParam != 0) OnDestroy();
      return false;
    default:
      return false;
  }
}

}  // namespace vltray
