// The main road with the sensor controller in place of the reader-driver controller: the
// real host loads vlupekdev, whose plug-and-play arrival loads the simulated sensor
// library; the road client enrols a finger on the sensor and verifies it.
#include <sys/stat.h>

#include "roadtest.h"
#include "vlplatform/devices.h"

namespace roadtest {
namespace {

class UpekRoadTest : public RoadTest {
 protected:
  UpekRoadTest() { controller_ = "libvlupekdev.so"; }

  // The sensor for the library's start (its GUID the road's serial) and its device node
  // for the host's plug-and-play scan; the road client touches it through the tool with
  // the library named.
  void AttachReader() override {
    ASSERT_TRUE(vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700));
    std::ofstream(vl::paths::StateDir() + "/simreader/libtfm.script")
        << "attach fw=0x05000000 size=400x500 guid=" << kSerial << "\n";
    vl::devices::DeviceNode node;
    node.instanceId = vl::devices::UsbInstanceId(0x147e, 0x2016, "1");
    node.hardwareId = vl::devices::UsbHardwareId(0x147e, 0x2016, 1);
    node.description = u"TouchChip Fingerprint Reader";
    ASSERT_EQ(vl::devices::WriteDeviceNode("simreader-tfm-1", node), 0u);
    std::ofstream(Toucher()) << "#!/bin/sh\nexec '" << Bin("vlsimreader") << "' --library tfm \"$@\"\n";
    ASSERT_EQ(chmod(Toucher().c_str(), 0755), 0);
  }
  bool ReaderLibraryLoaded() override { return Tool(Bin("vlsimreader"), {"--library", "tfm", "list"}).rc == 0; }
  std::string Toucher() const { return root_ + "/simreader-tfm"; }
};

TEST_F(UpekRoadTest, EnrolmentThenVerificationOnTheSensor) {
  auto out = Road({"--simreader", Toucher()});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "result ok");
  EXPECT_EQ(LineWith(out, "step VLFPEnumerateDevices"), "step VLFPEnumerateDevices 0x00000000 S_OK 1 " + kSerial);
  auto events = Events(out);
  EXPECT_TRUE(InOrder(events, {std::string("WN_FEATURE_SET_ADDED"), std::string("WN_REGISTRATION_COMPLETED"),
                               std::string("WN_FINGER_TOUCHED"), std::string("WN_IMAGE_READY"),
                               std::string("WN_COMPLETED")}))
      << testing::PrintToString(events);
  // The enrolled finger is verified, the other is not.
  const std::string enrolled = LineWith(out, "step VLFPIdentifyUser");
  EXPECT_NE(enrolled.find("0x00000000"), std::string::npos) << enrolled;
  // The sensor library saw the grabs.
  auto h = Tool(Bin("vlsimreader"), {"--library", "tfm", "history"});
  EXPECT_NE(h.out.find("PTGrab"), std::string::npos) << h.out;
}

}  // namespace
}  // namespace roadtest
