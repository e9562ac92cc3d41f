// Posted and scheduled tasks of a window: any thread posts work for the window's thread;
// the window's thread schedules work after a delay.
//
// The window is one of vl::CreateMessageWindow; its procedure offers every message to
// ProcessWindowMessage. Posted tasks run on WM_USER+500. Scheduled tasks use thread timers
// of the window's thread with ids from 9999 up; their WM_TIMER reaches the handler through
// DispatchMessageW (a timer procedure) or through ProcessWindowMessage. A task that pumps
// messages itself (a modal loop) sees WM_USER+500 without running the queue; the queue runs
// again after it returns. CancelSchedule inside a posted task is applied when that task
// returns.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "vlplatform/msgqueue.h"
#include "vlplatform/types.h"

namespace vltray {

class CPostTaskHandler {
 public:
  static constexpr UINT kTaskMessage = WM_USER + 500;
  static constexpr uint32_t kFirstTimerId = 9999;
  static constexpr uint32_t kMaxDraws = 10000;

  using Task = std::function<void()>;
  using ScheduledTask = std::function<bool(UINT)>;

  explicit CPostTaskHandler(HWND window);
  ~CPostTaskHandler();
  CPostTaskHandler(const CPostTaskHandler&) = delete;
  CPostTaskHandler& operator=(const CPostTaskHandler&) = delete;

  // Any thread.
  void Post(Task task);
  // Window thread. Throws vl::com_error(E_ABORT) when no timer id is free.
  UINT Schedule(UINT delayMs, ScheduledTask task);
  void CancelSchedule(UINT id);
  bool IsScheduled(UINT id) const;

  // The window procedure's part: true when the message was handled (result set).
  bool ProcessWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);
  LRESULT OnTask();
  void OnTimer(UINT_PTR id, bool& handled);
  LRESULT OnDestroy();

  // The process-wide last timer id (tests of the numbering).
  static uint32_t LastTimerId();
  static void SetLastTimerId(uint32_t id);

 private:
  static void CALLBACK_TimerProc(HWND, UINT, UINT_PTR id, DWORD);
  void ApplyDeferredCancels();
  // Kills the thread timer of a task id; under lock_.
  void StopTimer(uint32_t id);

  HWND window_;
  mutable std::mutex lock_;
  std::deque<Task> posted_;
  std::map<uint32_t, ScheduledTask> scheduled_;
  bool running_ = false;
  std::vector<UINT> deferredCancels_;
  std::map<uint32_t, UINT_PTR> timers_;  // task id to its thread timer
};

}  // namespace vltray
