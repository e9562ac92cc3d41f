// Device nodes from real libudev over a umockdev test bed (the test runs under
// umockdev-wrapper): ids, started and enabled, and the monitor's arrival and removal.
#include <gtest/gtest.h>

#include <algorithm>

#include "vlplatform/clock.h"
#include "vlplatform/com.h"
#include "vlplatform/devices.h"
#include "vlplatform/msgqueue.h"
#include "vltest/udevtest.h"

using namespace vl::devices;

namespace {

// The fixture builds mock USB devices in the test bed tb_ and looks nodes up by instance id. Each
// path that a helper returns belongs to the caller, who frees it with g_free.
class UdevNodes : public vltest::UdevTest {
 protected:
  // A USB device 1-1 with one interface 1-1:1.0, both bound to a driver unless told.
  gchar* AddDevice(const char* name, const char* serial, bool bound = true, const char* authorized = "1") {
    // Every device gets vendor 2f70, product 000c and bcdDevice 0102. The test expects these as
    // USB\VID_2F70&PID_000C\<serial in upper case> and as the lower-case hardware id ending in
    // rev_0102. The attribute list and the property list (DEVTYPE) each end with their own
    // nullptr.
    gchar* dev = umockdev_testbed_add_device(tb_, "usb", name, nullptr, "idVendor", "2f70", "idProduct", "000c",
                                             "bcdDevice", "0102", "serial", serial, "product", "Test Reader",
                                             "authorized", authorized, nullptr, "DEVTYPE", "usb_device", nullptr);
    // The driver link is what makes a node count as started. A device added with bound=false is
    // expected to be not started.
    if (bound) umockdev_testbed_set_attribute_link(tb_, dev, "driver", "../../../bus/usb/drivers/usb");
    return dev;
  }
  gchar* AddInterface(gchar* parent, const char* name) {
    // bInterfaceNumber "01" becomes the &MI_01 part of the id. The test expects the interface's
    // instance id to carry its parent's serial (AB12).
    gchar* itf = umockdev_testbed_add_device(tb_, "usb", name, parent, "bInterfaceNumber", "01", "authorized", "1",
                                             nullptr, "DEVTYPE", "usb_interface", nullptr);
    umockdev_testbed_set_attribute_link(tb_, itf, "driver", "../../../../bus/usb/drivers/usbhid");
    return itf;
  }
  // The pointer points into nodes and is valid only while that vector lives unchanged. It is null
  // when no node has the id.
  static const DeviceNode* Find(const std::vector<DeviceNode>& nodes, const std::u16string& id) {
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const DeviceNode& n) { return n.instanceId == id; });
    return it == nodes.end() ? nullptr : &*it;
  }
};

TEST_F(UdevNodes, DevicesAndInterfacesGetTheirIdsAndStates) {
  gchar* dev = AddDevice("1-1", "ab12");
  gchar* itf = AddInterface(dev, "1-1:1.1");
  // Has an empty serial and no driver link; both effects are checked below.
  gchar* unbound = AddDevice("1-2", "", false);
  // authorized "0" is expected to give enabled == false, while the node is still started through
  // its driver.
  gchar* off = AddDevice("1-3", "cd34", true, "0");
  auto nodes = UdevSnapshot();
  const DeviceNode* d = Find(nodes, u"USB\\VID_2F70&PID_000C\\AB12");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->hardwareId, u"usb\\vid_2f70&pid_000c&rev_0102");
  EXPECT_EQ(d->description, u"Test Reader");
  EXPECT_TRUE(d->started);
  EXPECT_TRUE(d->enabled);
  // A node read from udev carries no setup class.
  EXPECT_EQ(d->setupClass, GUID_NULL);
  const DeviceNode* i = Find(nodes, u"USB\\VID_2F70&PID_000C&MI_01\\AB12");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->hardwareId, u"usb\\vid_2f70&pid_000c&rev_0102&mi_01");
  EXPECT_TRUE(i->started);
  // No serial: the sysfs name; no driver: not started.
  const DeviceNode* u = Find(nodes, u"USB\\VID_2F70&PID_000C\\1-2");
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->started);
  const DeviceNode* o = Find(nodes, u"USB\\VID_2F70&PID_000C\\CD34");
  ASSERT_NE(o, nullptr);
  EXPECT_FALSE(o->enabled);
  // The table comes after udev, and udev wins for an id both have.
  DeviceNode dup = *d;
  dup.description = u"from the table";
  // Stored under its own key with the same instance id as the udev node, so the merged Snapshot
  // sees the id twice.
  ASSERT_EQ(WriteDeviceNode("dup", dup), ERROR_SUCCESS);
  auto all = Snapshot();
  EXPECT_EQ(Find(all, d->instanceId)->description, u"Test Reader");
  // Frees the sysfs paths that umockdev_testbed_add_device returned.
  for (gchar* p : {dev, itf, unbound, off}) g_free(p);
}

TEST_F(UdevNodes, TheMonitorReportsArrivalAndRemoval) {
  MSG msg;
  // Creates this thread's message queue before the watcher posts to the thread id, so that early
  // posts have a queue to land in.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  DeviceWatcher watcher;
  ASSERT_EQ(watcher.StartPosting(GetCurrentThreadId()), ERROR_SUCCESS);
  // Waits at most 20 s, ended by a thread timer whose WM_TIMER stops the loop. It returns true at
  // the first DBT_DEVNODES_CHANGED and skips any other message.
  auto nextChange = [&] {
    UINT_PTR timer = SetTimer(nullptr, 0, 20000, nullptr);
    bool got = false;
    while (!got && GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_TIMER)
      got = msg.message == WM_DEVICECHANGE && msg.wParam == DBT_DEVNODES_CHANGED;
    KillTimer(nullptr, timer);
    // Drains the extra WM_DEVICECHANGE posts of the same event, so they are not counted for the
    // next step.
    while (PeekMessageW(&msg, nullptr, WM_DEVICECHANGE, WM_DEVICECHANGE, PM_REMOVE)) {
    }
    return got;
  };
  gchar* dev = AddDevice("2-1", "ef56");  // sends "add"
  EXPECT_TRUE(nextChange());
  // Sends the remove uevent while the device still exists in the bed, so the monitor reports the
  // removal. Deleting it from the bed follows separately.
  umockdev_testbed_uevent(tb_, dev, "remove");
  EXPECT_TRUE(nextChange());
  umockdev_testbed_remove_device(tb_, dev);
  EXPECT_EQ(Find(UdevSnapshot(), u"USB\\VID_2F70&PID_000C\\EF56"), nullptr);
  g_free(dev);
}

// Serial and HID nodes that appear on their own (no USB event) are changes too.
TEST_F(UdevNodes, TheMonitorReportsSerialAndHidNodes) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  DeviceWatcher watcher;
  ASSERT_EQ(watcher.StartPosting(GetCurrentThreadId()), ERROR_SUCCESS);
  for (const char* sub : {"tty", "hidraw"}) {
    SCOPED_TRACE(sub);
    const std::string name = std::string(sub) + "7";
    // The node has no attributes and no properties, only a subsystem and a name (tty7, hidraw7).
    // Adding it sends an "add" uevent.
    gchar* node = umockdev_testbed_add_device(tb_, sub, name.c_str(), nullptr, nullptr, nullptr);  // sends "add"
    ASSERT_TRUE(node);
    UINT_PTR timer = SetTimer(nullptr, 0, 20000, nullptr);
    bool got = false;
    while (!got && GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_TIMER)
      got = msg.message == WM_DEVICECHANGE && msg.wParam == DBT_DEVNODES_CHANGED;
    KillTimer(nullptr, timer);
    EXPECT_TRUE(got);
    // The device is removed without waiting for its event. The drain below clears any posts, so
    // the next subsystem starts with an empty queue.
    umockdev_testbed_remove_device(tb_, node);
    g_free(node);
    while (PeekMessageW(&msg, nullptr, WM_DEVICECHANGE, WM_DEVICECHANGE, PM_REMOVE)) {
    }
  }
}

}  // namespace
