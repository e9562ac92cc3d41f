// The reader manager's device notifications from real libudev over a umockdev test bed
// (run under umockdev-wrapper): a reader provider of the ports class hears of udev "tty"
// nodes that have a parent device, one of the HID class of "hidraw" nodes, by node path.
// The device watcher follows the "usb" subsystem: the nodes are looked at again when their
// USB device reports a change.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <umockdev.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "cardstokens/vlcardsvc/src/engine.h"
#include "cardstokens/vlcardsvc/tests/simcards/simclient.h"
#include "vlplatform/devices.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/text.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace {

// Set in Start and cleared in TearDown only after the window thread has been joined, so WndProc
// never calls an interface that has already been released.
IVLPnPDevices* g_pnp = nullptr;

LRESULT WndProc(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Passes the change code and the broadcast pointer on to the engine, and does nothing while
  // g_pnp is null.
  if (msg == WM_DEVICECHANGE && g_pnp) g_pnp->OnDeviceChangesEx(static_cast<int>(wParam), reinterpret_cast<void*>(lParam));
  return 0;
}

std::string Id(const GUID& g) {
  // 40 characters hold a GUID in its braced form of 38 characters plus the terminating zero.
  char16_t buf[40] = {};
  StringFromGUID2(g, buf, 40);
  return vl::U8(buf);
}

class CardServiceUdev : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    const char* preload = getenv("LD_PRELOAD");
    // Without the umockdev preload, libudev would see the real system instead of the test bed, so
    // the test is skipped.
    if (!preload || !strstr(preload, "libumockdev-preload")) GTEST_SKIP() << "not run under umockdev-wrapper";
    tb_ = umockdev_testbed_new();
    sim_.emplace(VL_SIMCARDS);
    ASSERT_TRUE(sim_->Ok());
    // Clears the simulated providers' state and call history, so that Told only sees calls from
    // this test.
    sim_->Op("reset");
  }
  // Order matters: the window thread stops first, then g_pnp is cleared, then the interfaces are
  // released, then the test bed. The method is also called by hand between cases, and it stays
  // harmless on an unstarted window because StopWindow checks joinable.
  void TearDown() override {
    StopWindow();
    g_pnp = nullptr;
    pnp_.Reset();
    engine_.Reset();
    sim_.reset();
    if (tb_) g_object_unref(tb_);
    RootTest::TearDown();
  }
  // The engine with the simulated reader provider of that class, and a window thread
  // subscribed to its device changes.
  void Start(const GUID& cls) {
    // The provider's device class has to be chosen before registration, so that the engine loads a
    // provider for that class.
    sim_->Op("readerprovider", {{"class", Id(cls)}});
    // RTLD_NOLOAD only returns a handle to the simcards library that is already loaded; it never
    // loads the library a second time.
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(dlopen(VL_SIMCARDS, RTLD_NOW | RTLD_NOLOAD), "DllRegisterServer"));
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg(), S_OK);
    ASSERT_EQ(vl::CreateComInstance<vlcardsvc::CVLCEngine>(nullptr, vl::IidOf<IVLCEngine>(),
                                                           reinterpret_cast<void**>(engine_.GetAddressOf())),
              S_OK);
    ASSERT_EQ(engine_->InitEngine(), S_OK);
    ASSERT_EQ(engine_->QueryInterface(IID_PPV_ARGS(&pnp_)), S_OK);
    g_pnp = pnp_.Get();
    // Starts at 0 while pending, then becomes 1 when the subscription succeeds and -1 when it
    // fails.
    std::atomic<int> subscribed{0};
    window_ = std::thread([&] {
      // The thread id is stored first so that StopWindow can post WM_QUIT even if creating the
      // window failed.
      thread_ = GetCurrentThreadId();
      HWND hwnd = vl::CreateMessageWindow(&WndProc);
      subscribed = hwnd && SUCCEEDED(g_pnp->SubscribeForDeviceChanges(hwnd)) ? 1 : -1;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    ASSERT_TRUE(vltest::WaitFor([&] { return subscribed != 0; }));
    ASSERT_EQ(subscribed, 1);
  }
  void StopWindow() {
    if (!window_.joinable()) return;
    PostThreadMessageW(thread_, WM_QUIT, 0, 0);
    window_.join();
  }
  // The device names the provider was told of by a method.
  std::vector<std::string> Told(const std::string& method) {
    std::vector<std::string> out;
    const Json::Value calls = sim_->Op("history")["calls"];
    for (const auto& c : calls)
      if (c["m"].asString() == method) out.push_back(c["a"].asString());
    return out;
  }
  // Adds a USB device with vendor and product attributes and a DEVTYPE property. The returned
  // sysfs path serves as the parent for nodes and as the target of uevents, and the caller frees
  // it with g_free.
  gchar* Usb(const char* name) {
    return umockdev_testbed_add_device(tb_, "usb", name, nullptr, "idVendor", "2f70", "idProduct", "000c", nullptr,
                                       "DEVTYPE", "usb_device", nullptr);
  }

  UMockdevTestbed* tb_ = nullptr;
  std::optional<vltest::SimCards> sim_;
  vl::ComPtr<IVLCEngine> engine_;
  vl::ComPtr<IVLPnPDevices> pnp_;
  std::thread window_;
  std::atomic<DWORD> thread_{0};
};

TEST_F(CardServiceUdev, PortsAndHidNodesReachTheirProvider) {
  struct Case {
    GUID cls;
    const char* subsystem;
    const char* other;  // a node of the other kind, never reported
  } cases[] = {{GUID_DEVINTERFACE_COMPORT, "tty", "hidraw"}, {GUID_DEVINTERFACE_HID, "hidraw", "tty"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subsystem);
    // Each class gets a fresh engine and test bed. The round number keeps names apart: round 0
    // uses usb "1-0", node "/dev/ttyX0" and other "/dev/hidrawY0".
    TearDown();
    SetUp();
    Start(c.cls);
    const std::string n = std::to_string(round++);
    gchar* usb = Usb(("1-" + n).c_str());
    const std::string node = std::string("/dev/") + c.subsystem + "X" + n;
    const std::string other = std::string("/dev/") + c.other + "Y" + n;
    gchar* skip = umockdev_testbed_add_device(tb_, c.other, (std::string(c.other) + "Y" + n).c_str(), usb, nullptr,
                                              "DEVNAME", other.c_str(), nullptr);
    gchar* dev = umockdev_testbed_add_device(tb_, c.subsystem, (std::string(c.subsystem) + "X" + n).c_str(), usb,
                                             nullptr, "DEVNAME", node.c_str(), nullptr);
    // Nodes are scanned again only when their USB parent reports a change, so the change is sent
    // to the usb device and not to the new nodes.
    umockdev_testbed_uevent(tb_, usb, "change");
    // Exactly one arrival, the node of the provider's kind; the other node under the same parent
    // must not be reported.
    ASSERT_TRUE(vltest::WaitFor([&] { return Told("OnDeviceArrival") == std::vector<std::string>{node}; }))
        << Told("OnDeviceArrival").size();
    // The node gets a remove event and leaves the test bed before the parent's change, so that the
    // next scan no longer finds it.
    umockdev_testbed_uevent(tb_, dev, "remove");
    umockdev_testbed_remove_device(tb_, dev);
    umockdev_testbed_uevent(tb_, usb, "change");
    ASSERT_TRUE(vltest::WaitFor([&] { return Told("OnDeviceRemoveComplete") == std::vector<std::string>{node}; }));
    // The second scan must not report the remaining devices as new arrivals.
    EXPECT_EQ(Told("OnDeviceArrival"), std::vector<std::string>{node});
    g_free(dev);
    g_free(skip);
    g_free(usb);
  }
}

TEST_F(CardServiceUdev, ATtyWithoutAParentDeviceIsNoPort) {
  Start(GUID_DEVINTERFACE_COMPORT);
  // A tty with no parent device, such as a console, must not count as a port.
  gchar* console = umockdev_testbed_add_device(tb_, "tty", "tty7", nullptr, nullptr, "DEVNAME", "/dev/tty7", nullptr);
  gchar* usb = Usb("2-1");
  gchar* port = umockdev_testbed_add_device(tb_, "tty", "ttyACM0", usb, nullptr, "DEVNAME", "/dev/ttyACM0", nullptr);
  umockdev_testbed_uevent(tb_, usb, "change");
  // Waits for the first arrival after the parent's change, then requires that ttyACM0 was the only
  // one reported.
  ASSERT_TRUE(vltest::WaitFor([&] { return !Told("OnDeviceArrival").empty(); }));
  EXPECT_EQ(Told("OnDeviceArrival"), std::vector<std::string>{"/dev/ttyACM0"});
  g_free(port);
  g_free(usb);
  g_free(console);
}

}  // namespace
