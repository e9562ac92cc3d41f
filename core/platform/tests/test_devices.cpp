// The device table in a fresh VL_ROOT: node text, the ids udev nodes get, which folders
// and files are trusted, and the watcher's posts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "vlplatform/clock.h"
#include "vlplatform/com.h"
#include "vlplatform/devices.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

using namespace vl::devices;

namespace {

class DeviceTable : public vltest::RootTest {};

DeviceNode Node(const std::string& serial) {
  DeviceNode n;
  n.instanceId = UsbInstanceId(0x2F70, 0x000C, serial);
  n.hardwareId = UsbHardwareId(0x2F70, 0x000C, 1);
  n.description = u"Reader \u00e9";
  return n;
}

std::vector<std::u16string> Ids(const std::vector<DeviceNode>& nodes) {
  std::vector<std::u16string> out;
  for (const auto& n : nodes) out.push_back(n.instanceId);
  return out;
}

TEST(DeviceIds, UsbIdsAreSpelledAsTheSystemDoes) {
  EXPECT_EQ(UsbInstanceId(0x2f70, 0xc, "{7b2c-ab}"), u"USB\\VID_2F70&PID_000C\\{7B2C-AB}");
  EXPECT_EQ(UsbInstanceId(0x147e, 0x2016, "1-1.2:1.0", 1), u"USB\\VID_147E&PID_2016&MI_01\\1-1.2:1.0");
  EXPECT_EQ(UsbHardwareId(0x2F70, 0xC, 0x0102), u"usb\\vid_2f70&pid_000c&rev_0102");
  EXPECT_EQ(UsbHardwareId(0x2F70, 0xC, 1, 0), u"usb\\vid_2f70&pid_000c&rev_0001&mi_00");
}

TEST(DeviceIds, NodeTextRoundTripsAndDefaults) {
  DeviceNode n = Node("{A}");
  n.started = false;
  n.setupClass = vl::GuidLiteral("745A17A0-74D3-11D0-B6FE-00A0C90F57DA");
  DeviceNode back;
  ASSERT_TRUE(ParseDeviceNode(FormatDeviceNode(n), back));
  EXPECT_EQ(back, n);
  ASSERT_TRUE(ParseDeviceNode("# a node\r\ninstance=X\r\nhardware=USB\\VID_1\nclass=bad\nunknown=1\n", back));
  EXPECT_EQ(back.instanceId, u"X");
  EXPECT_EQ(back.hardwareId, u"usb\\vid_1");  // lower-cased
  EXPECT_TRUE(back.started);
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.setupClass, GUID_NULL);
  EXPECT_FALSE(ParseDeviceNode("hardware=usb\\x\n", back));
}

TEST_F(DeviceTable, NodesAreReadInNameOrderAndDuplicatesDropped) {
  ASSERT_EQ(WriteDeviceNode("b", Node("{B}")), ERROR_SUCCESS);
  ASSERT_EQ(WriteDeviceNode("a", Node("{A}")), ERROR_SUCCESS);
  ASSERT_EQ(WriteDeviceNode("c", Node("{A}")), ERROR_SUCCESS);
  EXPECT_EQ(WriteDeviceNode("../x", Node("{X}")), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WriteDeviceNode(".hidden", Node("{X}")), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DeviceNode twoLines = Node("{X}");
  twoLines.description = u"a\nstarted=0";
  EXPECT_EQ(WriteDeviceNode("x", twoLines), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  std::vector<DeviceNode> nodes;
  for (DeviceNode& n : Snapshot())
    if (n.instanceId.find(u"PID_000C\\{") != std::u16string::npos) nodes.push_back(n);
  EXPECT_EQ(Ids(nodes), (std::vector<std::u16string>{Node("{A}").instanceId, Node("{B}").instanceId}));
  EXPECT_EQ(nodes[0], Node("{A}"));
  EXPECT_EQ(RemoveDeviceNode("a"), ERROR_SUCCESS);
  EXPECT_EQ(RemoveDeviceNode("a"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DeviceTable, OnlyATableOfTheSystemAccountClosedToOthersCounts) {
  ASSERT_EQ(WriteDeviceNode("a", Node("{A}")), ERROR_SUCCESS);
  ASSERT_EQ(TableSnapshot().size(), 1u);
  // Switched off.
  setenv("VL_DEVICE_TABLE", "0", 1);
  EXPECT_TRUE(TableSnapshot().empty());
  unsetenv("VL_DEVICE_TABLE");
  // A folder others may write.
  const std::string dir = DeviceTableDir();
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  EXPECT_TRUE(TableSnapshot().empty());
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // A file of another account.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir + "/a").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(TableSnapshot().empty());
  }
  // A folder that is a link.
  const std::string real = root_ + "/elsewhere";
  ASSERT_EQ(rename(dir.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), dir.c_str()), 0);
  EXPECT_TRUE(TableSnapshot().empty());
}

TEST_F(DeviceTable, TheWatcherPostsAChangeForEveryTableEdit) {
  DWORD tid = GetCurrentThreadId();
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  DeviceWatcher watcher;
  EXPECT_EQ(watcher.StartPosting(0x7FFFFFF0), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  ASSERT_EQ(watcher.StartPosting(tid), ERROR_SUCCESS);
  EXPECT_EQ(watcher.StartPosting(tid), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  auto nextChange = [&] {
    // A timer bounds the wait; the change is what is waited for.
    UINT_PTR timer = SetTimer(nullptr, 0, 20000, nullptr);
    bool got = false;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_DEVICECHANGE && msg.wParam == DBT_DEVNODES_CHANGED) {
        got = true;
        break;
      }
      if (msg.message == WM_TIMER) break;
    }
    KillTimer(nullptr, timer);
    while (PeekMessageW(&msg, nullptr, WM_DEVICECHANGE, WM_DEVICECHANGE, PM_REMOVE)) {
    }
    return got;
  };
  ASSERT_EQ(WriteDeviceNode("a", Node("{A}")), ERROR_SUCCESS);
  EXPECT_TRUE(nextChange());
  ASSERT_EQ(RemoveDeviceNode("a"), ERROR_SUCCESS);
  EXPECT_TRUE(nextChange());
  watcher.Stop();
  while (PeekMessageW(&msg, nullptr, WM_DEVICECHANGE, WM_DEVICECHANGE, PM_REMOVE)) {
  }
  ASSERT_EQ(WriteDeviceNode("b", Node("{B}")), ERROR_SUCCESS);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_DEVICECHANGE, WM_DEVICECHANGE, PM_REMOVE));
}

}  // namespace
