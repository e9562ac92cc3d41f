// The multiplexor's scans over real libudev and a umockdev test bed (run under
// umockdev-wrapper): a USB device and one of its interfaces arrive with their ids, a
// second "add" of the same device is offered once, and a "remove" takes it away.
#include <stdlib.h>
#include <string.h>
#include <umockdev.h>

#include "vldevmanager/tests/pnptest.h"

namespace {

class PnPUdev : public vltest::PnPTest {
 protected:
  void SetUp() override {
    PnPTest::SetUp();
    const char* preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "libumockdev-preload")) GTEST_SKIP() << "not run under umockdev-wrapper";
    tb_ = umockdev_testbed_new();
  }
  void TearDown() override {
    PnPTest::TearDown();
    if (tb_) g_object_unref(tb_);
  }
  UMockdevTestbed* tb_ = nullptr;
};

TEST_F(PnPUdev, ADeviceAndItsInterfaceArriveOnceAndGo) {
  RegisterVendor(1);
  V(1).script->pnpResult = S_FALSE;  // nobody claims: every node is seen
  Start(1);
  gchar* dev = umockdev_testbed_add_device(tb_, "usb", "3-1", nullptr, "idVendor", "2f70", "idProduct", "000c",
                                           "bcdDevice", "0102", "serial", "ab12", "product", "Test Reader",
                                           "authorized", "1", nullptr, "DEVTYPE", "usb_device", nullptr);
  umockdev_testbed_set_attribute_link(tb_, dev, "driver", "../../bus/usb/drivers/usb");
  gchar* itf = umockdev_testbed_add_device(tb_, "usb", "3-1:1.0", dev, "bInterfaceNumber", "00", nullptr, "DEVTYPE",
                                           "usb_interface", nullptr);
  umockdev_testbed_set_attribute_link(tb_, itf, "driver", "../../../bus/usb/drivers/usbhid");
  umockdev_testbed_uevent(tb_, itf, "add");
  const std::string devLine = "V1 DeviceAddedEx4 usb\\vid_2f70&pid_000c&rev_0102 USB\\VID_2F70&PID_000C\\AB12";
  const std::string itfLine =
      "V1 DeviceAddedEx4 usb\\vid_2f70&pid_000c&rev_0102&mi_00 USB\\VID_2F70&PID_000C&MI_00\\AB12";
  ASSERT_TRUE(WaitFor([&] { return Count(devLine) == 1 && Count(itfLine) == 1; }));
  // Announced again: nothing new.
  umockdev_testbed_uevent(tb_, dev, "add");
  Settle(1);
  EXPECT_EQ(Count(devLine), 1u);
  EXPECT_EQ(Count(itfLine), 1u);
  // Gone.
  umockdev_testbed_uevent(tb_, itf, "remove");
  umockdev_testbed_uevent(tb_, dev, "remove");
  umockdev_testbed_remove_device(tb_, itf);
  umockdev_testbed_remove_device(tb_, dev);
  Settle(1);
  EXPECT_EQ(Count("V1 DeviceRemovedEx4 usb\\vid_2f70&pid_000c&rev_0102 USB\\VID_2F70&PID_000C\\AB12"), 1u);
  EXPECT_EQ(Count("V1 DeviceRemovedEx4 usb\\vid_2f70&pid_000c&rev_0102&mi_00 USB\\VID_2F70&PID_000C&MI_00\\AB12"), 1u);
  g_free(itf);
  g_free(dev);
}

}  // namespace
