// Without the device service the readers are counted over udev (the test runs under
// umockdev-wrapper): usb_device nodes of vendor 0525 or 1FAE, in sysfs order.
#include <gtest/gtest.h>

#include "vltest/udevtest.h"
#include "vlv100/service.h"

using namespace vl::v100;

namespace {

class UsbCount : public vltest::UdevTest {
 protected:
  void Add(const char* name, const char* vid, const char* type = "usb_device") {
    g_free(umockdev_testbed_add_device(tb_, "usb", name, nullptr, "idVendor", vid, "idProduct", "3424", nullptr,
                                       "DEVTYPE", type, nullptr));
  }
};

TEST_F(UsbCount, ReadersAreCountedAndDescribedWithoutTheService) {
  Add("1-4", "0525");
  Add("1-2", "0525");
  Add("1-3", "2f70");                   // another maker's device
  Add("1-5", "1fae", "usb_interface");  // not a device node
  bool ok = false;
  const auto paths = UsbReaderPaths(&ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0].find("1-2"), std::string::npos) << paths[0];
  EXPECT_NE(paths[1].find("1-4"), std::string::npos) << paths[1];

  auto* handler = V100DeviceHandler::GetInstance();
  uint32_t n = 0;
  EXPECT_EQ(handler->GetNumDevices(&n), 0);
  EXPECT_EQ(n, 2u);
  V100DeviceEntry e = V100DeviceEntry::Make();
  ASSERT_EQ(handler->GetDevice(1, &e), 0);
  EXPECT_EQ(e.device_index, 1u);
  EXPECT_EQ(e.service_id, 1u);
  EXPECT_EQ(e.access_kind, 0u);
  EXPECT_EQ(e.pipe_name, "");
  EXPECT_EQ(handler->GetDevice(2, &e), kNoSuchReader);
  V100DeviceHandler::ReleaseInstance();
}

}  // namespace
