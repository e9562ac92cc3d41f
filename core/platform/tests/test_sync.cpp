// Events and waits, critical sections, thread message queues, the work pool, registered
// waits and the default timer queue.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <vector>

#include "vlplatform/clock.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/sync.h"
#include "vlplatform/threadpool.h"

using namespace std::chrono_literals;
using vl::Event;

TEST(Event, ManualAndAutoResetWaits) {
  Event manual(true, false), autoev(false, true);
  EXPECT_EQ(vl::WaitForSingleObject(&manual, 0), WAIT_TIMEOUT);
  manual.Set();
  EXPECT_EQ(vl::WaitForSingleObject(&manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(vl::WaitForSingleObject(&manual, 0), WAIT_OBJECT_0);  // stays set
  manual.Reset();
  EXPECT_EQ(vl::WaitForSingleObject(&manual, 10), WAIT_TIMEOUT);

  EXPECT_EQ(vl::WaitForSingleObject(&autoev, 0), WAIT_OBJECT_0);  // initially set, taken
  EXPECT_EQ(vl::WaitForSingleObject(&autoev, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(autoev.IsSignalled());
}

TEST(Event, AutoResetLetsOneWaiterThroughPerSet) {
  Event ev(false, false);
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (vl::WaitForSingleObject(&ev, 30000) == WAIT_OBJECT_0) ++passed;
    });
  for (int i = 0; i < 4; ++i) {
    ev.Set();
    for (int k = 0; k < 5000 && passed.load() <= i; ++k) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(passed.load(), i + 1);
  }
  for (auto& t : ts) t.join();
}

// Another process sets the event through the descriptor it inherited; its two sets
// before the wait are one signal.
TEST(SharedEvent, SetByAnotherProcessAndTakenOncePerWait) {
  vl::SharedEvent ev;
  EXPECT_TRUE(vl::SharedEvent::IsEventDescriptor(ev.Descriptor()));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(vl::SharedEvent::IsEventDescriptor(p[0]));
  EXPECT_FALSE(vl::SharedEvent::IsEventDescriptor(-1));
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(vl::WaitForSingleObject(&ev, 0), WAIT_TIMEOUT);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint64_t one = 1;
    _exit(write(ev.Descriptor(), &one, sizeof one) == sizeof one && write(ev.Descriptor(), &one, sizeof one) == sizeof one ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(vl::WaitForSingleObject(&ev, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(vl::WaitForSingleObject(&ev, 0), WAIT_TIMEOUT);  // both writes were one signal
  ev.Set();
  EXPECT_TRUE(ev.IsSignalled());
  EXPECT_EQ(vl::WaitForSingleObject(&ev, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(ev.IsSignalled());
}

TEST(Wait, AnyAllTimeoutAndInvalidArguments) {
  Event a(true, false), b(false, false);
  vl::Waitable* both[] = {&a, &b};
  EXPECT_EQ(vl::WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  b.Set();
  EXPECT_EQ(vl::WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);

  // Wait-all takes nothing until all are signalled.
  b.Set();
  EXPECT_EQ(vl::WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(b.IsSignalled());
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    a.Set();
  });
  EXPECT_EQ(vl::WaitForMultipleObjects(2, both, TRUE, 5000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_TRUE(a.IsSignalled());   // manual stays
  EXPECT_FALSE(b.IsSignalled());  // auto taken

  vl::Waitable* dup[] = {&a, &a};
  EXPECT_EQ(vl::WaitForMultipleObjects(2, dup, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(vl::WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  vl::Waitable* null[] = {nullptr};
  EXPECT_EQ(vl::WaitForMultipleObjects(1, null, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CriticalSection, RecursiveAndScopeLeavesAllEntries) {
  vl::CriticalSection cs;
  {
    vl::ScopeLock l(cs);
    l.Enter();
    l.Enter();  // three entries, all left by the destructor
  }
  std::atomic<bool> got{false};
  std::thread([&] { got = cs.TryEnter(); if (got) cs.Leave(); }).join();
  EXPECT_TRUE(got);
}

namespace {
DWORD RunThreadWithQueue(std::atomic<DWORD>& tid, Event& ready, std::vector<MSG>& got) {
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  tid = GetCurrentThreadId();
  ready.Set();
  BOOL r;
  while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) got.push_back(m);
  got.push_back(m);
  return static_cast<DWORD>(r);
}
}  // namespace

TEST(MessageQueue, PostGetOrderQuitAndMissingQueue) {
  std::atomic<DWORD> tid{0};
  Event ready(true, false);
  std::vector<MSG> got;
  std::thread t([&] { RunThreadWithQueue(tid, ready, got); });
  ASSERT_EQ(vl::WaitForSingleObject(&ready, 5000), WAIT_OBJECT_0);
  for (WPARAM i = 0; i < 5; ++i) EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 1, i, -static_cast<LPARAM>(i)));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 7, 0));
  t.join();
  ASSERT_EQ(got.size(), 6u);
  for (WPARAM i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].message, WM_USER + 1);
    EXPECT_EQ(got[i].wParam, i);
    EXPECT_EQ(got[i].lParam, -static_cast<LPARAM>(i));
  }
  EXPECT_EQ(got[5].message, WM_QUIT);
  EXPECT_EQ(got[5].wParam, 7u);
  // The thread and its queue are gone.
  EXPECT_FALSE(vl::ThreadHasQueue(tid));
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, PeekFilterQuitAfterPostedAndQuota) {
  std::thread([] {
    MSG m{};
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    DWORD me = GetCurrentThreadId();
    PostThreadMessageW(me, WM_USER + 1, 1, 0);
    PostThreadMessageW(me, WM_USER + 2, 2, 0);
    PostQuitMessage(3);
    EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_NOREMOVE));
    EXPECT_EQ(m.wParam, 2u);
    EXPECT_TRUE(GetMessageW(&m, nullptr, WM_USER + 2, WM_USER + 2));
    EXPECT_EQ(m.wParam, 2u);
    EXPECT_TRUE(GetMessageW(&m, nullptr, 0, 0));  // posted before quit
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_FALSE(GetMessageW(&m, nullptr, 0, 0));
    EXPECT_EQ(m.wParam, 3u);
    for (size_t i = 0; i < kMaxQueuedMessages; ++i) ASSERT_TRUE(PostThreadMessageW(me, WM_USER, 0, 0));
    EXPECT_FALSE(PostThreadMessageW(me, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  }).join();
}

namespace {
std::atomic<int> g_timerProcCalls{0};
void CountingTimerProc(HWND, UINT msg, UINT_PTR, DWORD) {
  if (msg == WM_TIMER) ++g_timerProcCalls;
}
}  // namespace

TEST(MessageQueue, ThreadTimersAndKill) {
  std::thread([] {
    UINT_PTR id = SetTimer(nullptr, 0, 10, nullptr);
    ASSERT_NE(id, 0u);
    UINT_PTR withProc = SetTimer(nullptr, 0, 10, CountingTimerProc);
    ASSERT_NE(withProc, id);
    int plain = 0;
    MSG m;
    while (plain < 3 || g_timerProcCalls.load() < 3) {
      ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
      ASSERT_EQ(m.message, WM_TIMER);
      if (m.wParam == id) ++plain;
      DispatchMessageW(&m);
    }
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_TRUE(KillTimer(nullptr, withProc));
    EXPECT_FALSE(KillTimer(nullptr, id));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  }).join();
}

TEST(MessageQueue, RegisteredNumbersAreSharedAndCaseInsensitive) {
  UINT a = RegisterWindowMessageW(u"VLTestPool.Wake");
  UINT b = 0;
  std::thread([&] { b = RegisterWindowMessageW(u"vltestpool.WAKE"); }).join();
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(a, b);
  EXPECT_NE(RegisterWindowMessageW(u"VLTestPool.Other"), a);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
}

TEST(ThreadPool, WorkItemsRunConcurrentlyOnPoolThreads) {
  // Two items that each wait for the other prove they run at the same time.
  struct Ctx {
    Event a{true, false}, b{true, false}, done{true, false};
    std::atomic<int> ok{0}, finished{0};
  } c;
  auto first = [](void* p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    c->a.Set();
    if (vl::WaitForSingleObject(&c->b, 5000) == WAIT_OBJECT_0) ++c->ok;
    if (++c->finished == 2) c->done.Set();
    return 0;
  };
  auto second = [](void* p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    c->b.Set();
    if (vl::WaitForSingleObject(&c->a, 5000) == WAIT_OBJECT_0) ++c->ok;
    if (++c->finished == 2) c->done.Set();
    return 0;
  };
  ASSERT_TRUE(QueueUserWorkItem(first, &c, WT_EXECUTELONGFUNCTION));
  ASSERT_TRUE(QueueUserWorkItem(second, &c, WT_EXECUTELONGFUNCTION));
  EXPECT_EQ(vl::WaitForSingleObject(&c.done, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(c.ok.load(), 2);
  EXPECT_FALSE(QueueUserWorkItem(nullptr, nullptr, 0));
}

TEST(ThreadPool, ExitQuiescesThePoolWithoutWaitingForStuckItems) {
  // Each case runs in a freshly started copy of this program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Never destroyed: threads still wait on them while the process exits.
  static Event& never = *new Event(true, false);
  static Event& started = *new Event(true, false);
  static TIMER_HANDLE timer = nullptr;
  // Resting workers, a stuck item, a timer and a given-up wait: exit still completes.
  EXPECT_EXIT(
      {
        auto stuck = [](void*) -> DWORD {
          started.Set();
          vl::WaitForSingleObject(&never, INFINITE);
          return 0;
        };
        QueueUserWorkItem(stuck, nullptr, WT_EXECUTELONGFUNCTION);
        vl::WaitForSingleObject(&started, INFINITE);
        CreateTimerQueueTimer(&timer, nullptr, [](void*, BOOLEAN) {}, nullptr, 1, 1, 0);
        WAIT_HANDLE wait = nullptr;
        RegisterWaitForSingleObject(&wait, &never, [](void*, BOOLEAN) {}, nullptr, 1, 0);
        UnregisterWaitEx(wait, nullptr);
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  // Exit called from a work item.
  EXPECT_EXIT(
      {
        QueueUserWorkItem([](void*) -> DWORD { std::exit(7); }, nullptr, 0);
        vl::WaitForSingleObject(&never, INFINITE);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(RegisteredWait, SignalTimeoutOnceAndUnregisterWaitsForCallback) {
  struct Ctx {
    std::atomic<int> fired{0}, timedOut{0};
    Event entered{true, false}, release{true, false};
  } c;
  Event ev(false, false);
  auto cb = [](void* p, BOOLEAN timedOut) {
    auto* c = static_cast<Ctx*>(p);
    if (timedOut) {
      ++c->timedOut;
      return;
    }
    ++c->fired;
    c->entered.Set();
    vl::WaitForSingleObject(&c->release, 5000);
  };
  WAIT_HANDLE h = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&h, &ev, cb, &c, 20, 0));
  for (int i = 0; i < 500 && c.timedOut.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(c.timedOut.load(), 2);
  ev.Set();
  ASSERT_EQ(vl::WaitForSingleObject(&c.entered, 5000), WAIT_OBJECT_0);
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    c.release.Set();
  });
  ASSERT_TRUE(UnregisterWaitEx(h, VL_WAIT_FOR_CALLBACKS));
  EXPECT_TRUE(c.release.IsSignalled());  // it returned only after the callback did
  releaser.join();
  EXPECT_EQ(c.fired.load(), 1);

  Ctx once;
  once.release.Set();
  Event set(true, true);
  ASSERT_TRUE(RegisterWaitForSingleObject(&h, &set, cb, &once, INFINITE, WT_EXECUTEONLYONCE));
  ASSERT_EQ(vl::WaitForSingleObject(&once.entered, 5000), WAIT_OBJECT_0);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(UnregisterWaitEx(h, VL_WAIT_FOR_CALLBACKS));
  EXPECT_EQ(once.fired.load(), 1);
}

namespace {
struct TimerCtx {
  std::atomic<int> calls{0};
  std::atomic<int> concurrent{0}, maxConcurrent{0};
  std::atomic<int> sleepMs{0};
  Event* gate = nullptr;  // when set, the callback waits for it
  std::atomic<bool> returned{false};
};
void TimerCb(void* p, BOOLEAN) {
  auto* c = static_cast<TimerCtx*>(p);
  int now = ++c->concurrent;
  int prev = c->maxConcurrent.load();
  while (now > prev && !c->maxConcurrent.compare_exchange_weak(prev, now)) {
  }
  ++c->calls;
  if (int ms = c->sleepMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (c->gate) vl::WaitForSingleObject(c->gate, 5000);
  --c->concurrent;
  c->returned = true;
}
}  // namespace

TEST(TimerQueue, OneShotPeriodicChangeAndDelete) {
  TimerCtx once, periodic;
  TIMER_HANDLE a = nullptr, b = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&a, nullptr, TimerCb, &once, 10, 0, 0));
  ASSERT_TRUE(CreateTimerQueueTimer(&b, nullptr, TimerCb, &periodic, 0x1FFFFFFF, 0, 0));
  ASSERT_TRUE(ChangeTimerQueueTimer(nullptr, b, 5, 10));
  for (int i = 0; i < 1000 && periodic.calls.load() < 5; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(periodic.calls.load(), 5);
  EXPECT_EQ(once.calls.load(), 1);
  ASSERT_TRUE(DeleteTimerQueueTimer(nullptr, b, VL_WAIT_FOR_CALLBACKS));
  int after = periodic.calls.load();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(periodic.calls.load(), after);  // nothing after the delete returned
  ASSERT_TRUE(DeleteTimerQueueTimer(nullptr, a, nullptr));
  EXPECT_FALSE(CreateTimerQueueTimer(&a, nullptr, nullptr, nullptr, 0, 0, 0));
}

TEST(TimerQueue, LongCallbacksOverlapAndDeleteWaitsForThem) {
  TimerCtx c;
  c.sleepMs = 60;
  TIMER_HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, nullptr, TimerCb, &c, 0, 10, WT_EXECUTELONGFUNCTION));
  for (int i = 0; i < 1000 && c.maxConcurrent.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(c.maxConcurrent.load(), 2);  // the platform queue itself does not skip
  ASSERT_TRUE(DeleteTimerQueueTimer(nullptr, t, VL_WAIT_FOR_CALLBACKS));
  EXPECT_EQ(c.concurrent.load(), 0);
}

TEST(TimerQueue, DeleteWithCompletionEventAndFromOwnCallback) {
  TimerCtx c;
  Event gate(true, false);
  c.gate = &gate;
  TIMER_HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, nullptr, TimerCb, &c, 0, 0, 0));
  for (int i = 0; i < 5000 && c.concurrent.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  Event done(true, false);
  EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, t, &done));  // running: pending
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(done.IsSignalled());
  gate.Set();
  EXPECT_EQ(vl::WaitForSingleObject(&done, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(c.returned.load());

  // Deleting a timer from its own callback with a wait does not deadlock.
  struct Self {
    std::atomic<TIMER_HANDLE> h{nullptr};
    std::atomic<BOOL> result{TRUE};
    std::atomic<DWORD> err{0};
    Event done{true, false};
  } s;
  auto selfDelete = [](void* p, BOOLEAN) {
    auto* s = static_cast<Self*>(p);
    while (s->h == nullptr) std::this_thread::yield();
    s->result = DeleteTimerQueueTimer(nullptr, s->h, VL_WAIT_FOR_CALLBACKS);
    s->err = GetLastError();
    s->done.Set();
  };
  TIMER_HANDLE h = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&h, nullptr, selfDelete, &s, 20, 0, 0));
  s.h = h;
  ASSERT_EQ(vl::WaitForSingleObject(&s.done, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(s.result.load());
  EXPECT_EQ(s.err.load(), ERROR_IO_PENDING);
}

#include <dlfcn.h>

#include <cstdlib>
#include <string>

TEST(MessageQueue, TwoModulesShareQueuesAndRegisteredNumbers) {
  const char* dir = std::getenv("VL_MODULE_DIR");
  if (!dir) GTEST_SKIP() << "VL_MODULE_DIR not set";
  using Reg = UINT (*)(const WCHAR*);
  using Post = BOOL (*)(DWORD, UINT, WPARAM);
  void* a = dlopen((std::string(dir) + "/libvltest_msgmoda.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  void* b = dlopen((std::string(dir) + "/libvltest_msgmodb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(a && b) << dlerror();
  auto regA = reinterpret_cast<Reg>(dlsym(a, "VlTestRegister"));
  auto regB = reinterpret_cast<Reg>(dlsym(b, "VlTestRegister"));
  auto postB = reinterpret_cast<Post>(dlsym(b, "VlTestPost"));
  ASSERT_TRUE(regA && regB && postB);
  UINT msg = regA(u"VLTest.TwoModules");
  EXPECT_GE(msg, 0xC000u);
  EXPECT_EQ(regB(u"VLTest.TwoModules"), msg);
  EXPECT_EQ(RegisterWindowMessageW(u"VLTest.TwoModules"), msg);
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue, made here
  ASSERT_TRUE(postB(GetCurrentThreadId(), msg, 42));
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, msg);
  EXPECT_EQ(m.wParam, 42u);
  dlclose(b);
  dlclose(a);
}
