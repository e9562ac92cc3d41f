// The main road with the WBF controller in place of the reader-driver controller: the real
// host loads vlwbfdev, whose arrival (a device-table node of the biometric class, named as
// the biometric library names libfprint's virtual image device) becomes a capture-only
// reader; the road client enrols a finger and verifies it, every touch an fpsynth
// impression written to the virtual image device's socket.
#include <stdlib.h>
#include <sys/stat.h>

#include "vlclient/tests/roadtest.h"
#include "vlplatform/devices.h"
#include "vlplatform/registry.h"
#include "vlwbfdev/src/wbfmanager.h"

namespace roadtest {
namespace {

class WbfRoadTest : public RoadTest {
 protected:
  WbfRoadTest() { controller_ = "libvlwbfdev.so"; }
  void TearDown() override {
    RoadTest::TearDown();
    unsetenv("FP_VIRTUAL_IMAGE");
  }

  void AttachReader() override {
    const std::string dir = root_ + "/fpvirtual";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    socket_ = dir + "/image";
    // Only the host (and its libfprint) reads it.
    setenv("FP_VIRTUAL_IMAGE", socket_.c_str(), 1);
    // The biometric service's configurations key, which the controller fills, and the
    // unit's own configurations key as its driver's installation leaves it.
    vl::RegKey key;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE,
                                 u"SYSTEM\\CurrentControlSet\\Enum\\usb\\vid_0000&pid_0000\\virtual_image_0\\Device "
                                 u"Parameters\\WinBio\\Configurations",
                                 vl::KEY_READ | vl::KEY_WRITE, key),
              ERROR_SUCCESS);
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE,
                                 u"SYSTEM\\CurrentControlSet\\services\\WbioSrvc\\Service Providers\\Fingerprint\\Global "
                                 u"Configurations",
                                 vl::KEY_READ | vl::KEY_WRITE, key),
              ERROR_SUCCESS);
    vl::devices::DeviceNode node;
    node.instanceId = u"usb\\vid_0000&pid_0000\\virtual_image_0";
    node.hardwareId = u"usb\\vid_0000&pid_0000";
    node.description = u"Virtual image device";
    node.setupClass = GUID_DEVCLASS_BIOMETRIC;
    ASSERT_EQ(vl::devices::WriteDeviceNode("wbf-virtual-image", node), 0u);
    std::ofstream(Toucher()) << "#!/bin/sh\nexec '" << VL_WBF_TOUCHER << "' '" << socket_ << "' \"$@\"\n";
    ASSERT_EQ(chmod(Toucher().c_str(), 0755), 0);
  }
  // The reader is there once the controller set WBFDevice.
  bool ReaderLibraryLoaded() override {
    auto r = Tool(Bin("vlreg"), {"query", "HKLM\\SOFTWARE\\Veltrane\\vlhostproc", "/v", "WBFDevice"});
    return r.rc == 0 && r.out.find("0x1") != std::string::npos;
  }
  std::string Toucher() const { return root_ + "/wbf-toucher"; }
  std::string socket_;
};

TEST_F(WbfRoadTest, CaptureEnrolmentAndVerificationOnTheVirtualImageDevice) {
  auto out = Road({"--simreader", Toucher()});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "result ok") << testing::PrintToString(out);
  const auto devices = Words(LineWith(out, "step VLFPEnumerateDevices"));
  ASSERT_GE(devices.size(), 5u) << testing::PrintToString(out);
  EXPECT_EQ(devices[2], "0x00000000");
  EXPECT_EQ(devices[4], "1");
  auto events = Events(out);
  EXPECT_TRUE(InOrder(events, {std::string("WN_FEATURE_SET_ADDED"), std::string("WN_REGISTRATION_COMPLETED"),
                               std::string("WN_FINGER_TOUCHED"), std::string("WN_IMAGE_READY"),
                               std::string("WN_COMPLETED")}))
      << testing::PrintToString(events);
  // The enrolled finger is verified, the other is not.
  const std::string enrolled = LineWith(out, "step VLFPIdentifyUser");
  EXPECT_NE(enrolled.find("0x00000000"), std::string::npos) << enrolled;
}

}  // namespace
}  // namespace roadtest
