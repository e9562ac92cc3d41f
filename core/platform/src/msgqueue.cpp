// Per-thread message queues, windows, thread timers and registered message numbers.
#include "vlplatform/msgqueue.h"
#include "vlplatform/desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "singleton.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"

namespace {

using steady = std::chrono::steady_clock;

struct ThreadTimer {
  UINT ms;
  TIMERPROC proc;
  steady::time_point due;
};

struct ThreadQueue;

// A message sent from another thread: the sender waits until done, running what is sent
// to its own queue meanwhile.
struct SentMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool failed = false;            // the window was gone: nothing ran
  std::atomic<bool> done{false};
  std::shared_ptr<ThreadQueue> sender;
};

struct ThreadQueue {
  std::mutex m;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool closed = false;  // the thread ended: sends fail
  std::map<UINT_PTR, ThreadTimer> timers;
  UINT_PTR nextTimerId = 1;
  bool quit = false;
  int quitCode = 0;
  int fd = -1;  // eventfd: readable after a post
  ThreadQueue() { fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~ThreadQueue() {
    if (fd >= 0) close(fd);
  }
  void Wake() {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  }
  void Drain() {
    uint64_t v;
    ssize_t n = read(fd, &v, sizeof v);
    (void)n;
  }
};

struct WindowRecord {
  DWORD tid;
  WNDPROC proc;
  void* context;
  std::weak_ptr<ThreadQueue> queue;
};

struct QueueTable {
  std::mutex m;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
  std::unordered_map<uintptr_t, WindowRecord> windows;
  uint32_t nextWindow = 0;
};
QueueTable& Table() { return vl::detail::ForkSafeSingleton<QueueTable>::Get(); }

void Finish(SentMessage& s, LRESULT result, bool failed) {
  s.result = result;
  s.failed = failed;
  s.done.store(true, std::memory_order_release);
  s.sender->Wake();
}

// Removes the thread's queue and windows from the table when the thread ends; sends
// still waiting for it fail.
struct QueueOwner {
  DWORD tid = 0;
  std::shared_ptr<ThreadQueue> q;
  ~QueueOwner() {
    if (!q) return;
    {
      auto& t = Table();
      std::lock_guard<std::mutex> g(t.m);
      auto it = t.queues.find(tid);
      if (it != t.queues.end() && it->second == q) t.queues.erase(it);
      for (auto w = t.windows.begin(); w != t.windows.end();) {
        if (w->second.queue.lock() == q)
          w = t.windows.erase(w);
        else
          ++w;
      }
    }
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
      std::lock_guard<std::mutex> g(q->m);
      q->closed = true;
      pending.swap(q->sent);
    }
    for (auto& s : pending) Finish(*s, 0, true);
  }
};
thread_local QueueOwner t_queue;

const std::shared_ptr<ThreadQueue>& OwnQueuePtr() {
  DWORD tid = GetCurrentThreadId();
  if (!t_queue.q || t_queue.tid != tid) {  // a forked child's thread has a new id
    t_queue.q = std::make_shared<ThreadQueue>();
    t_queue.tid = tid;
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.m);
    t.queues[tid] = t_queue.q;
  }
  return t_queue.q;
}
ThreadQueue& OwnQueue() { return *OwnQueuePtr(); }

// ---- windows ----

uint32_t ProcessHalf(HWND hwnd) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd) >> 32); }
bool OwnProcess(HWND hwnd) { return ProcessHalf(hwnd) == static_cast<uint32_t>(GetCurrentProcessId()); }

bool FindWindow(HWND hwnd, WindowRecord& out) {
  if (hwnd == nullptr || !OwnProcess(hwnd)) return false;
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == t.windows.end()) return false;
  out = it->second;
  return true;
}

// Calls the window's procedure when hwnd is still a window of the calling thread.
bool CallProcedure(HWND hwnd, UINT msg, WPARAM w, LPARAM l, LRESULT& result) {
  WindowRecord rec;
  if (!FindWindow(hwnd, rec) || rec.tid != GetCurrentThreadId() || rec.proc == nullptr) return false;
  result = rec.proc(hwnd, msg, w, l);
  return true;
}

// Runs the messages sent to the calling thread, in order, until none is left.
void RunSentMessages(ThreadQueue& q) {
  for (;;) {
    std::shared_ptr<SentMessage> s;
    {
      std::lock_guard<std::mutex> g(q.m);
      if (q.sent.empty()) return;
      s = std::move(q.sent.front());
      q.sent.pop_front();
    }
    struct Done {
      SentMessage& s;
      LRESULT result = 0;
      bool ran = false;
      ~Done() { Finish(s, result, !ran); }
    } done{*s};
    done.ran = CallProcedure(s->hwnd, s->msg, s->wParam, s->lParam, done.result);
  }
}

bool HasSent(ThreadQueue& q) {
  std::lock_guard<std::mutex> g(q.m);
  return !q.sent.empty();
}

std::shared_ptr<ThreadQueue> FindQueue(DWORD tid) {
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.queues.find(tid);
  return it == t.queues.end() ? nullptr : it->second;
}

bool Matches(UINT msg, UINT lo, UINT hi) { return (lo == 0 && hi == 0) || (msg >= lo && msg <= hi); }

MSG Make(UINT message, WPARAM w, LPARAM l) {
  MSG m{};
  m.message = message;
  m.wParam = w;
  m.lParam = l;
  m.time = GetTickCount();
  return m;
}

// Takes (or with remove false, copies) the next matching message; under q.m.
// Otherwise returns false and sets wait to the time until the next timer.
bool Take(ThreadQueue& q, MSG* out, HWND hwnd, UINT lo, UINT hi, bool remove, int& waitMs) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!Matches(it->message, lo, hi) || (hwnd != nullptr && it->hwnd != hwnd)) continue;
    *out = *it;
    if (remove) q.posted.erase(it);
    return true;
  }
  if (q.quit && Matches(WM_QUIT, lo, hi)) {
    *out = Make(WM_QUIT, static_cast<WPARAM>(q.quitCode), 0);
    if (remove) q.quit = false;
    return true;
  }
  waitMs = -1;
  if (!q.timers.empty() && hwnd == nullptr && Matches(WM_TIMER, lo, hi)) {
    auto now = steady::now();
    auto next = q.timers.end();
    for (auto it = q.timers.begin(); it != q.timers.end(); ++it)
      if (next == q.timers.end() || it->second.due < next->second.due) next = it;
    if (next->second.due <= now) {
      *out = Make(WM_TIMER, next->first, reinterpret_cast<LPARAM>(next->second.proc));
      if (remove) next->second.due = now + std::chrono::milliseconds(next->second.ms);
      return true;
    }
    waitMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next->second.due - now).count() + 1);
  }
  return false;
}

struct MessageNames {
  std::mutex m;
  std::map<std::u16string, UINT, vl::LessNoCase> names;
  UINT next = 0xC000;
};

}  // namespace

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto q = FindQueue(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(q->m);
    if (q->posted.size() >= kMaxQueuedMessages) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
    q->posted.push_back(Make(msg, wParam, lParam));
  }
  q->Wake();
  return TRUE;
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  ThreadQueue& q = OwnQueue();
  for (;;) {
    q.Drain();  // before the check, so a post after it wakes the poll
    RunSentMessages(q);
    int waitMs = -1;
    {
      std::lock_guard<std::mutex> g(q.m);
      if (!q.sent.empty()) continue;
      if (Take(q, msg, hwnd, filterMin, filterMax, true, waitMs)) return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    if (waitMs != 0) vl::RunBlockHooks();
    pollfd p{q.fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) < 0 && errno != EINTR) {
      SetLastError(vl::Win32FromErrno(errno));
      return -1;
    }
  }
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (msg == nullptr) return FALSE;
  ThreadQueue& q = OwnQueue();
  const UINT kinds = removeFlags >> 16;
  q.Drain();  // before the check, so a post after it makes the descriptor readable again
  RunSentMessages(q);
  if (kinds != 0 && (kinds & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_TIMER)) == 0) return FALSE;
  int waitMs = -1;
  std::lock_guard<std::mutex> g(q.m);
  return Take(q, msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, waitMs) ? TRUE : FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr) return 0;
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  LRESULT result = 0;
  if (msg->hwnd != nullptr) CallProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam, result);
  return result;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd != nullptr && !OwnProcess(hwnd)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  WindowRecord rec;
  if (!FindWindow(hwnd, rec)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (rec.tid == GetCurrentThreadId()) {
    LRESULT result = 0;
    if (!CallProcedure(hwnd, msg, wParam, lParam, result)) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return result;
  }
  std::shared_ptr<ThreadQueue> target = rec.queue.lock();
  if (!target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const std::shared_ptr<ThreadQueue>& own = OwnQueuePtr();
  auto s = std::make_shared<SentMessage>();
  s->hwnd = hwnd;
  s->msg = msg;
  s->wParam = wParam;
  s->lParam = lParam;
  s->sender = own;
  {
    std::lock_guard<std::mutex> g(target->m);
    if (target->closed) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    target->sent.push_back(s);
  }
  target->Wake();
  for (;;) {
    own->Drain();  // before the checks, so a wake after them ends the poll
    RunSentMessages(*own);
    if (s->done.load(std::memory_order_acquire)) break;
    if (HasSent(*own)) continue;
    pollfd p{own->fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      // The receiver still holds the record; it finishes it whenever it runs.
      SetLastError(vl::Win32FromErrno(errno));
      return 0;
    }
  }
  if (s->failed) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return s->result;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == nullptr) return PostThreadMessageW(GetCurrentThreadId(), msg, wParam, lParam);
  if (!OwnProcess(hwnd)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  WindowRecord rec;
  std::shared_ptr<ThreadQueue> q;
  if (!FindWindow(hwnd, rec) || !(q = rec.queue.lock())) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(q->m);
    if (q->posted.size() >= kMaxQueuedMessages) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
    MSG m = Make(msg, wParam, lParam);
    m.hwnd = hwnd;
    q->posted.push_back(m);
  }
  q->Wake();
  return TRUE;
}

BOOL DestroyWindow(HWND hwnd) {
  WindowRecord rec;
  if (!FindWindow(hwnd, rec)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (rec.tid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  LRESULT ignored = 0;
  CallProcedure(hwnd, WM_DESTROY, 0, 0, ignored);
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.m);
  t.windows.erase(reinterpret_cast<uintptr_t>(hwnd));
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  WindowRecord rec;
  return FindWindow(hwnd, rec) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  WindowRecord rec;
  if (!FindWindow(hwnd, rec)) {
    // A window of another process: as its owner published it in the session's table.
    vl::desktop::PublishedWindow w;
    if ((reinterpret_cast<uintptr_t>(hwnd) >> 32) != GetCurrentProcessId() &&
        vl::desktop::FindWindow(vl::desktop::CurrentSession(), hwnd, w)) {
      if (processId) *processId = w.process;
      return w.thread;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId) *processId = GetCurrentProcessId();
  return rec.tid;
}

namespace {

// The calling thread's queue as one more object of a wait: signalled while input of the
// wake kinds is there. Each readable descriptor is drained; the state is re-checked.
class QueueInput final : public vl::Waitable {
 public:
  QueueInput(ThreadQueue& q, DWORD kinds) : q_(q), kinds_(kinds) {}
  Token BeginWait() override { return Token{q_.fd, false}; }
  void Drain(Token&) override { q_.Drain(); }
  DWORD TryAcquire() override { return IsSignalled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  bool IsSignalled() override {
    std::lock_guard<std::mutex> g(q_.m);
    if ((kinds_ & QS_SENDMESSAGE) && !q_.sent.empty()) return true;
    if ((kinds_ & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && (!q_.posted.empty() || q_.quit)) return true;
    if (kinds_ & QS_TIMER) {
      auto now = steady::now();
      for (auto& [id, timer] : q_.timers)
        if (timer.due <= now) return true;
    }
    return false;
  }
  void Undo() override {}
  int RetryMs() const override { return (kinds_ & QS_TIMER) ? 10 : -1; }

 private:
  ThreadQueue& q_;
  DWORD kinds_;
};

}  // namespace

DWORD MsgWaitForMultipleObjects(DWORD count, vl::Waitable* const* objs, BOOL waitAll, DWORD ms, DWORD wakeMask) {
  if (waitAll || count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && objs == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  ThreadQueue& q = OwnQueue();
  QueueInput input(q, wakeMask);
  std::vector<vl::Waitable*> all;
  for (DWORD i = 0; i < count; ++i) all.push_back(objs[i]);
  all.push_back(&input);
  return vl::WaitForMultipleObjects(count + 1, all.data(), FALSE, ms);
}

void PostQuitMessage(int exitCode) {
  ThreadQueue& q = OwnQueue();
  {
    std::lock_guard<std::mutex> g(q.m);
    q.quit = true;
    q.quitCode = exitCode;
  }
  q.Wake();
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
  if (hwnd != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (ms < 10) ms = 10;
  ThreadQueue& q = OwnQueue();
  {
    std::lock_guard<std::mutex> g(q.m);
    if (id == 0 || q.timers.find(id) == q.timers.end()) {
      while (q.timers.count(q.nextTimerId) || q.nextTimerId == 0) ++q.nextTimerId;
      id = q.nextTimerId++;
    }
    q.timers[id] = ThreadTimer{ms, proc, steady::now() + std::chrono::milliseconds(ms)};
  }
  q.Wake();
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  ThreadQueue& q = OwnQueue();
  std::lock_guard<std::mutex> g(q.m);
  if (q.timers.erase(id) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

UINT RegisterWindowMessageW(const WCHAR* name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Kept across fork: a child speaks with the numbers its parent registered.
  static MessageNames& t = *new MessageNames;
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.names.find(std::u16string_view(name));
  if (it != t.names.end()) return it->second;
  if (t.next > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  UINT v = t.next++;
  t.names.emplace(std::u16string(name), v);
  return v;
}

namespace vl {
bool ThreadHasQueue(DWORD threadId) { return FindQueue(threadId) != nullptr; }

HWND CreateMessageWindow(WNDPROC proc, void* context) {
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::shared_ptr<ThreadQueue>& q = OwnQueuePtr();
  const uintptr_t pid = static_cast<uint32_t>(GetCurrentProcessId());
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.m);
  if (t.windows.size() >= 0xFFFFFFFEu) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  uintptr_t h;
  do {
    if (++t.nextWindow == 0) t.nextWindow = 1;
    h = (pid << 32) | t.nextWindow;
  } while (t.windows.count(h));
  t.windows.emplace(h, WindowRecord{GetCurrentThreadId(), proc, context, q});
  return reinterpret_cast<HWND>(h);
}

void* WindowContext(HWND hwnd) {
  WindowRecord rec;
  return FindWindow(hwnd, rec) ? rec.context : nullptr;
}

DWORD WaitRunningSentMessages(Waitable* obj, DWORD ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
  for (;;) {
    DWORD left = INFINITE;
    if (ms != INFINITE) {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      left = d > 0 ? static_cast<DWORD>(d) : 0;
    }
    DWORD r = MsgWaitForMultipleObjects(1, &obj, FALSE, left, QS_SENDMESSAGE);
    if (r != WAIT_OBJECT_0 + 1) return r;
    RunSentMessages(OwnQueue());
  }
}

int QueueWakeFd() { return OwnQueue().fd; }

int NextTimerDueMs() {
  ThreadQueue& q = OwnQueue();
  std::lock_guard<std::mutex> g(q.m);
  if (q.timers.empty()) return -1;
  auto now = steady::now();
  auto next = q.timers.begin()->second.due;
  for (auto& [id, timer] : q.timers)
    if (timer.due < next) next = timer.due;
  if (next <= now) return 0;
  // Rounded up, so a wait of this length finds the timer due.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
}
}  // namespace vl
