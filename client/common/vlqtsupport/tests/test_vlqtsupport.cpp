// The platform queue on Qt's loop: posts and sends from other threads reach a window also
// inside a modal dialog's loop, platform timers fire, WM_QUIT ends the loop with its code.
#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QImage>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "vlplatform/clock.h"
#include "vlplatform/msgqueue.h"
#include "vlqtsupport/queuepump.h"
#include "vlqtsupport/screenshots.h"
#include "vltest/buildpath.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace {

constexpr UINT kDone = WM_USER + 1;
constexpr UINT kAsk = WM_USER + 2;

class PumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }
  void SetUp() override { app_ = std::make_unique<QApplication>(argc_, argv_); }
  void TearDown() override { app_.reset(); }

  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

QDialog* g_dialog = nullptr;

LRESULT DialogWindow(HWND, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == kAsk) return static_cast<LRESULT>(wParam * 2);
  if (msg == kDone && g_dialog) g_dialog->done(static_cast<int>(wParam));
  return 0;
}

TEST_F(PumpTest, OtherThreadsReachAWindowDuringAModalDialog) {
  vl::qt::QtQueuePump pump;
  HWND hwnd = vl::CreateMessageWindow(&DialogWindow);
  ASSERT_NE(hwnd, nullptr);
  QDialog dialog;
  g_dialog = &dialog;
  std::thread other;
  LRESULT answer = 0;
  // Once the dialog's own loop runs: a send (answered from that loop), then a post that
  // closes the dialog.
  QTimer::singleShot(0, &dialog, [&] {
    other = std::thread([&] {
      answer = SendMessageW(hwnd, kAsk, 21, 0);
      PostMessageW(hwnd, kDone, 7, 0);
    });
  });
  EXPECT_EQ(dialog.exec(), 7);
  other.join();
  EXPECT_EQ(answer, 42);
  g_dialog = nullptr;
  DestroyWindow(hwnd);
}

std::atomic<int> g_ticks{0};
void Tick(HWND, UINT, UINT_PTR id, DWORD) {
  if (++g_ticks == 3) {
    KillTimer(nullptr, id);
    PostQuitMessage(5);
  }
}

TEST_F(PumpTest, TimersFireAndQuitEndsTheLoop) {
  vl::qt::QtQueuePump pump;
  g_ticks = 0;
  ASSERT_NE(SetTimer(nullptr, 0, 20, &Tick), 0u);
  EXPECT_EQ(QApplication::exec(), 5);
  EXPECT_EQ(g_ticks.load(), 3);
  EXPECT_EQ(vl::NextTimerDueMs(), -1);
}

TEST_F(PumpTest, FilterSeesThreadMessagesAndAFloodKeepsQtRunning) {
  vl::qt::QtQueuePump pump;
  int seen = 0;
  pump.SetFilter([&](const MSG& m) {
    if (m.hwnd == nullptr && m.message == kAsk) ++seen;
    return true;
  });
  // More than one turn's worth, posted before the loop runs.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), kAsk, 0, 0));
  bool qtRan = false;
  QTimer::singleShot(0, [&] { qtRan = true; });
  PostQuitMessage(0);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(seen, 1000);
  EXPECT_TRUE(qtRan);
}

// On a private X display: a dialog is saved under its object name after its first paint.
TEST(Screenshots, ADialogIsSavedUnderItsNameOnAPrivateDisplay) {
  vltest::PrivateRoot root;
  vltest::PeerOptions o;
  o.pipeStderr = true;
  vltest::PeerProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, o);
  const std::string number = xvfb.Line();
  ASSERT_FALSE(number.empty());
  // Kept for a person to look at.
  const std::string shots = vltest_paths::BuildRoot() + "/test-artifacts/vlqtsupport";
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("VL_SCREENSHOT_DIR", shots.c_str(), 1);
  {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_TRUE(vl::qt::InstallDialogScreenshots());
    QDialog dialog;
    dialog.setObjectName("VLTestDialog");
    dialog.resize(320, 200);
    const QString file = vl::qt::ScreenshotPath("VLTestDialog");
    EXPECT_EQ(file.toStdString(), shots + "/VLTestDialog.png");
    // The dialog closes once its picture is there.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (QFileInfo(file).size() > 0) dialog.done(1);
    });
    watch.start(20);
    EXPECT_EQ(dialog.exec(), 1);
    QImage image(file);
    EXPECT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), dialog.size() * dialog.devicePixelRatio());
  }
  unsetenv("VL_SCREENSHOT_DIR");
  unsetenv("DISPLAY");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  xvfb.Kill();
}

}  // namespace
