// Worker pools, FIFOs of COM items, work-item queues and FIFOs, and CSmartEnum.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vlcommon/threads.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> g_liveItems{0};

// A counted item; fn runs in OnEvent. withEvent false answers only IUnknown.
class Item final : public IVLEvent {
 public:
  explicit Item(std::function<void()> fn, bool withEvent = true) : fn_(std::move(fn)), withEvent_(withEvent) {
    ++g_liveItems;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (failUnknown && riid == IID_IUnknown) return *ppv = nullptr, E_UNEXPECTED;
    if (riid == IID_IUnknown || (withEvent_ && riid == IID_IVLEvent)) {
      *ppv = static_cast<IVLEvent*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT OnEvent() override {
    ran = true;
    fn_();
    return S_OK;
  }
  std::atomic<bool> ran{false};
  bool failUnknown = false;

 private:
  ~Item() { --g_liveItems; }
  std::function<void()> fn_;
  bool withEvent_;
  std::atomic<ULONG> refs_{1};
};

// Posts a new item (the caller keeps no reference).
BOOL PostFn(CVLThreadPool& pool, std::function<void()> fn) {
  Item* it = new Item(std::move(fn));
  BOOL ok = pool.Post(it);
  it->Release();
  return ok;
}

bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {VLThreadLimits::stopTimeoutMs.load(), VLThreadLimits::retryDelayMs.load(),
              static_cast<DWORD>(VLThreadLimits::postTries.load()), VLThreadLimits::idleTimeoutMs.load()};
  }
  void TearDown() override {
    VLThreadLimits::stopTimeoutMs = saved_[0];
    VLThreadLimits::retryDelayMs = saved_[1];
    VLThreadLimits::postTries = static_cast<int>(saved_[2]);
    VLThreadLimits::idleTimeoutMs = saved_[3];
    EXPECT_EQ(g_liveItems.load(), 0);  // every reference was released
  }
  std::array<DWORD, 4> saved_{};
};

TEST_F(Threads, ZeroThreadPoolRunsEachItemOnThePostingThread) {
  CVLThreadPool pool(0, u"VLTest.Sync");
  DWORD ranOn = 0;
  EXPECT_TRUE(PostFn(pool, [&] { ranOn = GetCurrentThreadId(); }));
  EXPECT_EQ(ranOn, GetCurrentThreadId());
  EXPECT_TRUE(PostFn(pool, [&] { throw 1; }) == FALSE);
  Item* plain = new Item([] {}, false);
  EXPECT_FALSE(pool.Post(plain));
  plain->Release();
  EXPECT_EQ(pool.QueuedCount(), 0u);  // nothing queued
}

TEST_F(Threads, OneThreadRunsItemsInPostingOrder) {
  CVLThreadPool pool(1, u"VLTest.Order");
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> done{0};
  std::atomic<DWORD> worker{0};
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(PostFn(pool, [&, i] {
      worker = GetCurrentThreadId();
      std::lock_guard<std::mutex> g(m);
      order.push_back(i);
      ++done;
    }));
  ASSERT_TRUE(WaitFor([&] { return done.load() == 200; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(worker.load(), GetCurrentThreadId());
}

TEST_F(Threads, AllBusySweepFailsAndTheItemRunsAtALaterWakeUp) {
  VLThreadLimits::postTries = 5;
  VLThreadLimits::retryDelayMs = 1;
  vl::Event gate(true, false);
  std::atomic<int> entered{0};
  Item* late = nullptr;
  Item* last = nullptr;
  {
    CVLThreadPool pool(2, u"VLTest.Busy");
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(PostFn(pool, [&] {
        ++entered;
        vl::WaitForSingleObject(&gate, 5000);
      }));
    ASSERT_TRUE(WaitFor([&] { return entered.load() == 2; }));
    late = new Item([] {});
    late->AddRef();  // kept to look at after the pool is gone
    EXPECT_FALSE(pool.Post(late));
    EXPECT_EQ(pool.QueuedCount(), 1u);  // not lost
    gate.Set();
    // The next wake-up takes the queue's head: the item whose wake-up failed.
    last = new Item([] {});
    last->AddRef();
    ASSERT_TRUE(WaitFor([&] { return pool.Post(last) == TRUE; }));
    ASSERT_TRUE(WaitFor([&] { return late->ran.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(last->ran.load());  // no wake-up of its own: still queued
  }  // the pool releases it unrun
  EXPECT_FALSE(last->ran.load());
  late->Release();
  late->Release();
  last->Release();
  last->Release();
}

TEST_F(Threads, StopRunsWakeUpsPostedBeforeItAndWaitsForASlowItem) {
  VLThreadLimits::stopTimeoutMs = 20;  // "Cannot stop thread." comes early, the wait goes on
  std::atomic<bool> slowDone{false};
  std::atomic<int> after{0};
  {
    CVLThreadPool pool(1, u"VLTest.Stop");
    ASSERT_TRUE(PostFn(pool, [&] {
      std::this_thread::sleep_for(80ms);
      slowDone = true;
    }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostFn(pool, [&] { ++after; }));
  }
  EXPECT_TRUE(slowDone.load());  // never left running over the freed pool
  EXPECT_EQ(after.load(), 3);
}

TEST_F(Threads, FifoPopKeepsTheHeadWhenItsInterfaceRequestFails) {
  CVLFifo fifo;
  IUnknown* out = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(fifo.Pop(&out), S_FALSE);
  EXPECT_EQ(fifo.Push(nullptr), E_POINTER);
  Item* bad = new Item([] {});
  bad->failUnknown = true;
  ASSERT_EQ(fifo.Push(bad), S_OK);
  bad->Release();
  EXPECT_EQ(fifo.Pop(&out), E_UNEXPECTED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(fifo.Count(), 1u);
  Item* good = new Item([] {});
  ASSERT_EQ(fifo.Push(good), S_OK);
  good->Release();
  fifo.RemoveAll();
  EXPECT_EQ(fifo.Count(), 0u);
}

struct Worker {
  vl::Event gate{true, false};
  vl::Event entered{true, false};
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  void UserWorkItemCallback() {
    ++runs;
    entered.Set();
    vl::WaitForSingleObject(&gate, 5000);
    finished = true;
  }
};

TEST_F(Threads, WorkItemQueueRunsOneItemAtATimeAndItsDestructorWaits) {
  Worker w;
  std::thread opener;
  {
    CVLUserWorkItemQueue<Worker> q(&w);
    EXPECT_EQ(q.Start(), S_OK);
    ASSERT_EQ(vl::WaitForSingleObject(&w.entered, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(q.Start(), S_FALSE);  // still running: nothing queued
    w.gate.Set();
    ASSERT_EQ(q.WaitIdle(5000), WAIT_OBJECT_0);
    EXPECT_EQ(w.runs.load(), 1);
    w.gate.Reset();
    w.entered.Reset();
    w.finished = false;
    EXPECT_EQ(q.Start(), S_OK);
    ASSERT_EQ(vl::WaitForSingleObject(&w.entered, 5000), WAIT_OBJECT_0);
    VLThreadLimits::idleTimeoutMs = 10;
    opener = std::thread([&] {
      std::this_thread::sleep_for(40ms);
      w.gate.Set();
    });
  }  // waits past its idle time-out for the running item
  opener.join();
  EXPECT_TRUE(w.finished.load());
  EXPECT_EQ(w.runs.load(), 2);
}

struct Record {
  int value;
  static inline std::atomic<int> live{0};
  explicit Record(int v) : value(v) { ++live; }
  ~Record() { --live; }
};

struct Drainer {
  std::mutex m;
  std::vector<int> seen;
  vl::Event gate{true, true};
  vl::Event entered{true, false};
  void Handle(Record* r) {
    entered.Set();
    vl::WaitForSingleObject(&gate, 5000);
    if (r->value < 0) throw 1;
    std::lock_guard<std::mutex> g(m);
    seen.push_back(r->value);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return seen.size();
  }
};

TEST_F(Threads, WorkItemFifoHandsRecordsAddedWhileDrainingToTheRunningItem) {
  Drainer d;
  {
    CVLUserWorkItemFifo<Drainer, Record> fifo(&d, &Drainer::Handle);
    d.gate.Reset();
    EXPECT_EQ(fifo.add(new Record(1)), S_OK);
    ASSERT_EQ(vl::WaitForSingleObject(&d.entered, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(fifo.add(new Record(-1)), S_FALSE);  // throws: dropped, draining goes on
    EXPECT_EQ(fifo.add(new Record(2)), S_FALSE);
    EXPECT_EQ(fifo.add(nullptr), E_POINTER);
    d.gate.Set();
    ASSERT_TRUE(WaitFor([&] { return d.Count() == 2 && fifo.IsIdle(); }));
    EXPECT_EQ(d.seen, (std::vector<int>{1, 2}));
  }
  EXPECT_EQ(Record::live.load(), 0);
}

TEST_F(Threads, WorkItemFifoLosesNoRecordUnderConcurrentAdds) {
  Drainer d;
  constexpr int kThreads = 4, kEach = 500;
  {
    CVLUserWorkItemFifo<Drainer, Record> fifo(&d, &Drainer::Handle);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          HRESULT hr = fifo.add(new Record(t * kEach + i));
          ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    for (auto& t : ts) t.join();
    // Without a re-check after going idle, a record added at the wrong moment would sit
    // in the FIFO with no work item to take it.
    ASSERT_TRUE(WaitFor([&] { return d.Count() == size_t(kThreads * kEach); }));
  }
  EXPECT_EQ(Record::live.load(), 0);
}

TEST(SmartEnum, ZeroTerminatedFixedCapacity) {
  CSmartEnum<GUID> e(2);
  GUID a = vl::MakeGuid("{AA2FD877-ED65-4499-9C86-D90FB5CC1F9D}");
  EXPECT_EQ(e.Add(a), S_OK);
  EXPECT_EQ(e.Add(a), S_OK);
  EXPECT_EQ(e.Add(a), E_BOUNDS);
  EXPECT_EQ(e.Count(), 2u);
  EXPECT_EQ(e[1], a);
  EXPECT_EQ(e.Data()[2], GUID_NULL);  // the extra element stays zero
  try {
    CSmartEnum<GUID> huge(static_cast<size_t>(-1) / 4);
    FAIL();
  } catch (const vl::com_error& err) {
    EXPECT_EQ(err.Error(), E_OUTOFMEMORY);
  }
}

}  // namespace
