// Per-thread message queues, thread timers and registered message numbers.
#include "vlplatform/msgqueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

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

struct ThreadQueue {
  std::mutex m;
  std::deque<MSG> posted;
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

struct QueueTable {
  std::mutex m;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
};
QueueTable& Table() { return vl::detail::ForkSafeSingleton<QueueTable>::Get(); }

// Removes the thread's queue from the table when the thread ends.
struct QueueOwner {
  DWORD tid = 0;
  std::shared_ptr<ThreadQueue> q;
  ~QueueOwner() {
    if (!q) return;
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.queues.find(tid);
    if (it != t.queues.end() && it->second == q) t.queues.erase(it);
  }
};
thread_local QueueOwner t_queue;

ThreadQueue& OwnQueue() {
  DWORD tid = GetCurrentThreadId();
  if (!t_queue.q || t_queue.tid != tid) {  // a forked child's thread has a new id
    t_queue.q = std::make_shared<ThreadQueue>();
    t_queue.tid = tid;
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.m);
    t.queues[tid] = t_queue.q;
  }
  return *t_queue.q;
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
bool Take(ThreadQueue& q, MSG* out, UINT lo, UINT hi, bool remove, int& waitMs) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!Matches(it->message, lo, hi)) continue;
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
  if (!q.timers.empty() && Matches(WM_TIMER, lo, hi)) {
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
    int waitMs = -1;
    {
      std::lock_guard<std::mutex> g(q.m);
      if (Take(q, msg, filterMin, filterMax, true, waitMs)) return msg->message == WM_QUIT ? FALSE : TRUE;
    }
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
  int waitMs = -1;
  std::lock_guard<std::mutex> g(q.m);
  return Take(q, msg, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, waitMs) ? TRUE : FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg && msg->message == WM_TIMER && msg->lParam != 0)
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
  return 0;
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
}  // namespace vl
