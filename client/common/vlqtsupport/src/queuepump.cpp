#include "vlqtsupport/queuepump.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace vl::qt {

namespace {
// Messages taken in one turn before Qt's own events get their turn again.
constexpr int kMessagesPerTurn = 256;
}  // namespace

struct QtQueuePump::Impl {
  QObject context;
  QSocketNotifier notifier{vl::QueueWakeFd(), QSocketNotifier::Read};
  QTimer timer;
  std::function<bool(const MSG&)> filter;
  std::function<void(int)> quit;
  bool again = false;  // a turn is queued

  Impl() {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
  }

  void Turn() {
    MSG msg{};
    int n = 0;
    for (; n < kMessagesPerTurn; ++n) {
      if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) break;
      if (msg.message == WM_QUIT) {
        if (quit)
          quit(static_cast<int>(msg.wParam));
        else
          QCoreApplication::exit(static_cast<int>(msg.wParam));
        continue;
      }
      if (filter && filter(msg)) continue;
      DispatchMessageW(&msg);
    }
    if (n == kMessagesPerTurn && !again) {
      // More is waiting; the descriptor was drained, so come back after Qt's events.
      again = true;
      QTimer::singleShot(0, &context, [this] {
        again = false;
        Turn();
      });
    }
    int due = vl::NextTimerDueMs();
    if (due < 0)
      timer.stop();
    else
      timer.start(due);
  }
};

QtQueuePump::QtQueuePump() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  QObject::connect(&impl->notifier, &QSocketNotifier::activated, &impl->context, [impl] { impl->Turn(); });
  QObject::connect(&impl->timer, &QTimer::timeout, &impl->context, [impl] { impl->Turn(); });
  // What was queued before the pump existed.
  QTimer::singleShot(0, &impl->context, [impl] { impl->Turn(); });
}

QtQueuePump::~QtQueuePump() = default;

void QtQueuePump::SetFilter(std::function<bool(const MSG&)> filter) { impl_->filter = std::move(filter); }
void QtQueuePump::SetQuitHandler(std::function<void(int)> quit) { impl_->quit = std::move(quit); }
void QtQueuePump::Pump() { impl_->Turn(); }

}  // namespace vl::qt
