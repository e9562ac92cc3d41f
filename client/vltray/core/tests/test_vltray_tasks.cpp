// Posted and scheduled tasks on a real message window of the test thread.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vlplatform/error.h"
#include "vlplatform/msgqueue.h"
#include "vltraycore/posttask.h"

namespace {

using vltray::CPostTaskHandler;

constexpr UINT kStop = WM_APP + 1;

class TaskTest : public ::testing::Test {
 protected:
  static LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    auto* self = static_cast<TaskTest*>(vl::WindowContext(hwnd));
    if (msg == CPostTaskHandler::kTaskMessage) ++self->taskMessages;
    LRESULT r = 0;
    if (self && self->handler && self->handler->ProcessWindowMessage(msg, w, l, r)) return r;
    return 0;
  }
  void SetUp() override {
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    window = vl::CreateMessageWindow(&TaskTest::WindowProc, this);
    ASSERT_NE(window, nullptr);
    handler = std::make_unique<CPostTaskHandler>(window);
  }
  void TearDown() override {
    handler.reset();
    DestroyWindow(window);
  }
  // Runs the thread's messages until kStop arrives (a guard timer ends a hung run).
  void RunUntilStop() {
    UINT_PTR guard = SetTimer(nullptr, 0, 60000, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      if (m.message == kStop) break;
      if (m.message == WM_TIMER && m.wParam == guard) {
        ADD_FAILURE() << "the run did not end";
        break;
      }
      DispatchMessageW(&m);
    }
    KillTimer(nullptr, guard);
  }
  void Stop() { PostMessageW(window, kStop, 0, 0); }

  HWND window = nullptr;
  std::unique_ptr<CPostTaskHandler> handler;
  int taskMessages = 0;
};

TEST_F(TaskTest, PostedTasksRunInOrderAcrossANestedModalLoop) {
  std::vector<std::string> log;
  bool nestedSawTaskMessage = false;
  handler->Post([&] {
    log.push_back("a");
    // A task posted now waits until this one returns, although its message arrives in the
    // loop below.
    handler->Post([&] {
      log.push_back("c");
      Stop();
    });
    int before = taskMessages;
    PostMessageW(window, kStop, 0, 0);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      if (m.message == kStop) break;
      DispatchMessageW(&m);
    }
    nestedSawTaskMessage = taskMessages > before;
    log.push_back("b");
  });
  // Posted from another thread, before or after the first ran.
  std::thread([&] { handler->Post([&] { log.push_back("d"); }); }).join();
  handler->Post([&] { log.push_back("e"); });
  RunUntilStop();
  EXPECT_TRUE(nestedSawTaskMessage);
  // "d" and "e" were queued before the first pass swapped the queue; "c" after it.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "d", "e", "c"}));
}

TEST_F(TaskTest, AThrowingTaskIsDroppedAndTheRestRun) {
  std::vector<int> log;
  handler->Post([&] { throw vl::com_error(E_FAIL); });
  handler->Post([&] { throw 5; });
  handler->Post([&] {
    log.push_back(1);
    Stop();
  });
  RunUntilStop();
  EXPECT_EQ(log, std::vector<int>{1});
}

TEST_F(TaskTest, ARepeatingScheduledTaskRunsUntilItIsDone) {
  int runs = 0;
  UINT id = handler->Schedule(10, [&](UINT) {
    ++runs;
    if (runs < 3) return false;
    Stop();
    return true;
  });
  EXPECT_GE(id, 10000u);
  EXPECT_TRUE(handler->IsScheduled(id));
  RunUntilStop();
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(handler->IsScheduled(id));
  // The timer is gone: a WM_TIMER of the id does nothing more.
  bool handled = false;
  handler->OnTimer(id, handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(runs, 3);
}

TEST_F(TaskTest, CancelInsideATaskTakesEffectWhenTheTaskReturns) {
  int scheduledRuns = 0;
  UINT id = handler->Schedule(3600000, [&](UINT) {
    ++scheduledRuns;
    return true;
  });
  bool stillScheduledInside = false;
  handler->Post([&] {
    handler->CancelSchedule(id);
    stillScheduledInside = handler->IsScheduled(id);
  });
  handler->Post([&] { Stop(); });
  RunUntilStop();
  EXPECT_TRUE(stillScheduledInside);
  EXPECT_FALSE(handler->IsScheduled(id));
  // A WM_TIMER queued before the cancel runs nothing.
  LRESULT r = 1;
  EXPECT_TRUE(handler->ProcessWindowMessage(WM_TIMER, id, 0, r));
  EXPECT_EQ(scheduledRuns, 0);
  // Cancelling again, or an id never drawn, only traces.
  handler->CancelSchedule(id);
  handler->CancelSchedule(12);
}

TEST_F(TaskTest, TimerIdsBelowTheRangeAreLeftToTheWindow) {
  LRESULT r = 0;
  EXPECT_FALSE(handler->ProcessWindowMessage(WM_TIMER, 9998, 0, r));
  EXPECT_TRUE(handler->ProcessWindowMessage(WM_TIMER, 9999, 0, r));
  EXPECT_FALSE(handler->ProcessWindowMessage(WM_USER + 501, 0, 0, r));
}

TEST_F(TaskTest, IdsWrapTo9999AndAFullRangeAborts) {
  const uint32_t saved = CPostTaskHandler::LastTimerId();
  // 10000 ids in use across the wrap: 0xFFFFFFFF - 4999 .. 0xFFFFFFFF, then 9999 .. 14998.
  const uint32_t start = 0xFFFFFFFFu - 5000;
  CPostTaskHandler::SetLastTimerId(start);
  auto never = [](UINT) { return true; };
  std::vector<UINT> ids;
  for (int i = 0; i < 10000; ++i) ids.push_back(handler->Schedule(3600000, never));
  EXPECT_EQ(ids.front(), start + 1);
  EXPECT_EQ(ids[4999], 0xFFFFFFFFu);
  EXPECT_EQ(ids[5000], 9999u);
  EXPECT_EQ(ids.back(), 14998u);
  CPostTaskHandler::SetLastTimerId(start);
  try {
    handler->Schedule(10, never);
    ADD_FAILURE() << "a full range gave an id";
  } catch (const vl::com_error& e) {
    EXPECT_EQ(e.Error(), E_ABORT);
  }
  // One freed id is found again.
  handler->CancelSchedule(ids[7]);
  CPostTaskHandler::SetLastTimerId(start);
  EXPECT_EQ(handler->Schedule(10, never), ids[7]);
  handler->OnDestroy();
  EXPECT_FALSE(handler->IsScheduled(ids[0]));
  CPostTaskHandler::SetLastTimerId(saved);
}

TEST_F(TaskTest, DestroyDropsWaitingTasksWithoutRunningThem) {
  int runs = 0;
  handler->Post([&] { ++runs; });
  UINT id = handler->Schedule(10, [&](UINT) {
    ++runs;
    return true;
  });
  LRESULT r = 0;
  EXPECT_FALSE(handler->ProcessWindowMessage(WM_DESTROY, 0, 0, r));
  EXPECT_FALSE(handler->IsScheduled(id));
  handler->Post([&] { Stop(); });
  RunUntilStop();
  EXPECT_EQ(runs, 0);
}

}  // namespace
