// The smart-card reader class's source: device notifications follow pcscd's readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cardstokens/vlcardsvc/src/readerlist.h"
#include "vlplatform/clock.h"
#include "vlplatform/devices.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"
#include "vltest/pcscd.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace {

// A window on a thread of its own that records its device broadcasts.
class Recorder {
 public:
  // The ready event makes the constructor wait until the thread has created the window and stored
  // its thread id, so Window() and the destructor never see the initial zero values.
  Recorder() {
    vl::Event ready(true, false);
    thread_ = std::thread([this, &ready] {
      window_ = vl::CreateMessageWindow(&Recorder::Proc, this);
      threadId_ = GetCurrentThreadId();
      ready.Set();
      MSG msg;
      // Loops until WM_QUIT makes GetMessageW return 0, or until it fails with a negative value.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      }
    });
    WaitForSingleObject(&ready, INFINITE);
  }
  ~Recorder() {
    // WM_QUIT is posted to the thread id, not to the window, because the loop only ends on a
    // thread message.
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND Window() const { return window_; }
  // Returns a copy taken under the lock, since the window thread may append at the same time.
  std::vector<std::pair<WPARAM, std::u16string>> Events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }

 private:
  static LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Only device changes that carry a broadcast are recorded, each as the event code plus the
    // interface name.
    if (msg == WM_DEVICECHANGE && lParam) {
      auto* self = static_cast<Recorder*>(vl::WindowContext(hwnd));
      auto* b = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
      std::lock_guard<std::mutex> g(self->lock_);
      self->events_.emplace_back(wParam, b->dbcc_name);
    }
    return 0;
  }
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
  std::mutex lock_;
  std::vector<std::pair<WPARAM, std::u16string>> events_;
};

// Sorted so that the comparison does not depend on the order in which interfaces are listed.
std::vector<std::u16string> Readers() {
  auto names = vl::devices::InterfaceNames(GUID_DEVINTERFACE_SMARTCARD_READER);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReaderList, RestartWithOtherReadersGivesOneRemovalAndOneArrivalPerName) {
  vltest::PrivateRoot root;
  vltest::Pcscd pcscd(root.Sub("pcscd"));
  ASSERT_TRUE(pcscd.Start("Virtual PCD"));
  int owner = 0;
  // The address of owner serves only as a token, and the same address has to be passed to
  // StopReaderListSource.
  vlcardsvc::StartReaderListSource(&owner);
  const std::vector<std::u16string> before = {u"Virtual PCD 00 00", u"Virtual PCD 00 01"};
  ASSERT_TRUE(vltest::WaitFor([&] { return Readers() == before; }));

  Recorder rec;
  // Subscribes only after the first readers are listed, so that the recorder sees just the events
  // caused by the restart.
  HDEVNOTIFY h = RegisterDeviceNotification(rec.Window(), GUID_DEVINTERFACE_SMARTCARD_READER);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(pcscd.Restart("Other PCD"));
  // Waiting for at least four events and then comparing for equality also fails the test if any
  // extra event arrives.
  ASSERT_TRUE(vltest::WaitFor([&] { return rec.Events().size() >= 4; }));
  auto events = rec.Events();
  // Sorting by code and then by name puts the arrivals first, because DBT_DEVICEARRIVAL is smaller
  // than DBT_DEVICEREMOVECOMPLETE.
  std::sort(events.begin(), events.end());
  const std::vector<std::pair<WPARAM, std::u16string>> expected = {
      {DBT_DEVICEARRIVAL, u"Other PCD 00 00"},
      {DBT_DEVICEARRIVAL, u"Other PCD 00 01"},
      {DBT_DEVICEREMOVECOMPLETE, u"Virtual PCD 00 00"},
      {DBT_DEVICEREMOVECOMPLETE, u"Virtual PCD 00 01"},
  };
  EXPECT_EQ(events, expected);
  UnregisterDeviceNotification(h);
  vlcardsvc::StopReaderListSource(&owner);
  // Once the source stops, no reader interface may stay behind.
  EXPECT_TRUE(Readers().empty());
}

}  // namespace
