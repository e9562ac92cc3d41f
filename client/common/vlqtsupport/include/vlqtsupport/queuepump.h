// The calling thread's platform message queue (vlplatform/msgqueue.h) run from Qt's event
// loop: a QSocketNotifier on the queue's descriptor and a single-shot timer for the next
// platform timer. Each turn runs PeekMessageW/DispatchMessageW until the queue is empty,
// so sent and posted messages, timers and WM_QUIT reach their windows from Qt's loop, also
// from the nested loop of a modal QDialog::exec(). Made and used on one thread, after its
// QCoreApplication exists.
#pragma once
#include <functional>
#include <memory>

#include "vlplatform/msgqueue.h"

namespace vl::qt {

class QtQueuePump {
 public:
  QtQueuePump();
  ~QtQueuePump();
  QtQueuePump(const QtQueuePump&) = delete;
  QtQueuePump& operator=(const QtQueuePump&) = delete;

  // Sees every message before it is dispatched; true takes it (not dispatched). Thread
  // messages (hwnd null) reach no window otherwise.
  void SetFilter(std::function<bool(const MSG&)> filter);
  // WM_QUIT with its exit code; by default QCoreApplication::exit(code), which ends every
  // running event loop of the thread.
  void SetQuitHandler(std::function<void(int)> quit);

  // One turn now (it also runs by itself whenever the queue has input).
  void Pump();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::qt
