// The sensor controller's manager over the simulated sensor library, with a recording
// sink: discovery from the library's enumeration (duplicates, letter case, malformed
// entries, an empty list), capture per console session, sleep and wake, and the capture
// faults the library can produce (time-out storms, quality messages, a sensor lost while
// grabbing).
#include <algorithm>

#include "upektest.h"

namespace {

using upektest::Called;
using upektest::Calls;
using upektest::History;
using upektest::Tfm;

const GUID kSensorA = vl::GuidLiteral("5C0FFEE0-0001-4ABC-8DEF-0123456789AB");

class UpekManagerTest : public upektest::UpekTest {
 protected:
  vl::ComPtr<IADDeviceCaptureControl> Capture() {
    vl::ComPtr<IADDeviceCaptureControl> c;
    EXPECT_EQ(manager_->manager->QueryInterface(IID_PPV_ARGS(&c)), S_OK);
    return c;
  }
  CUpekDevice* Reader(const GUID& id) { return manager_->Reader(id); }
  // The last device event of that type.
  std::shared_ptr<CVLOperEvent> Last(ULONG type) {
    std::shared_ptr<CVLOperEvent> found;
    for (auto& e : manager_->sink->DeviceEvents())
      if (e->Header().uType == type) found = e;
    return found;
  }
  void TouchAndWait(const std::string& touch, size_t images) {
    ASSERT_EQ(Tfm("wait-capture timeout=20000"), "OK");
    ASSERT_EQ(Tfm("touch " + touch), "OK");
    ASSERT_TRUE(WaitCount("2.9", images)) << vltest::LiveTrace();
  }
};

TEST_F(UpekManagerTest, EnumerationAddsEachSensorOnce) {
  Sensors("attach fw=0x02000000 name=usb,vid=147e,pid=2016,sn=1 guid=" + vl::GuidToString(kSensorA) +
          "\n"
          "attach fw=0x02000000 name=USB,VID=147E,PID=2016,SN=1\n"
          "attach fw=0x02000000 name=" +
          std::string(PT_DEVICE_ENTRY_SIZE - PT_DEVICE_ENTRY_DSN_OFFSET, 'x') + "\n");
  Start();
  ASSERT_TRUE(WaitCount("1.101", 1));
  // The enumeration's later entries are looked at after the first one's reader came.
  ASSERT_TRUE(vltest::WaitFor([&] { return vltest::LiveTrace().find("is already present") != std::string::npos; }));
  ASSERT_EQ(Readers().size(), 1u);
  EXPECT_TRUE(vl::GuidEquals(Readers()[0], kSensorA));
  CUpekDevice* reader = Reader(kSensorA);
  ASSERT_NE(reader, nullptr);
  // The sensor strings came from the arrival.
  VL_DEVICE_INFO info;
  ASSERT_EQ(reader->GetInfo(&info), S_OK);
  EXPECT_EQ(vl::U8(info.szProduct), "TouchChip");
  EXPECT_EQ(info.ullReaderId >> 32, 0x147e2016ull);
  EXPECT_EQ(reader->InstanceId(), upektest::kInstanceId);
  const std::string trace = vltest::LiveTrace();
  EXPECT_NE(trace.find("device <USB,VID=147E,PID=2016,SN=1> is already present"), std::string::npos) << trace;
  EXPECT_NE(trace.find("unterminated connection string, skipped"), std::string::npos) << trace;
  EXPECT_EQ(Count("1.101"), 1u);

  // A removal of another instance changes nothing; of the reader's, it goes.
  EXPECT_EQ(manager_->manager->DeviceRemovedEx4(upektest::kHardwareId.c_str(), u"USB\\VID_147E&PID_2016\\9", nullptr),
            S_FALSE);
  EXPECT_EQ(Readers().size(), 1u);
  EXPECT_EQ(manager_->manager->DeviceRemovedEx4(upektest::kHardwareId.c_str(), upektest::kInstanceId.c_str(), nullptr),
            S_FALSE);
  EXPECT_TRUE(Readers().empty());
  EXPECT_EQ(Count("1.102"), 1u);
  manager_->held.clear();
  EXPECT_EQ(manager_->manager->UnloadDriver(), S_OK);
  BOOL loaded = TRUE;
  EXPECT_EQ(manager_->manager->IsDriverLoaded(&loaded), S_OK);
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(Mapped("libtfm.so"));
}

TEST_F(UpekManagerTest, EmptyEnumerationKeepsPollingUntilASensorComes) {
  Start();
  ASSERT_TRUE(vltest::WaitFor([&] { return Calls("PTEnumerateDevices") >= 2; }));
  EXPECT_TRUE(Readers().empty());
  ASSERT_EQ(Tfm("attach fw=0x02000000 guid=" + vl::GuidToString(kSensorA)), "OK 1");
  ASSERT_TRUE(WaitCount("1.101", 1));
  EXPECT_TRUE(vl::GuidEquals(Readers().at(0), kSensorA));
}

TEST_F(UpekManagerTest, CaptureFollowsTheConsoleSessionSleepAndWake) {
  Sensors("attach fw=0x02000000 guid=" + vl::GuidToString(kSensorA) + "\n");
  Start();
  ASSERT_TRUE(WaitCount("1.101", 1));
  CUpekDevice* reader = Reader(kSensorA);
  ASSERT_NE(reader, nullptr);
  auto capture = Capture();
  ASSERT_TRUE(capture);

  EXPECT_EQ(capture->StartCapture(5), S_FALSE) << "not the console session";
  EXPECT_FALSE(reader->IsCapturing());
  EXPECT_EQ(capture->StartCapture(3), S_OK);
  EXPECT_EQ(capture->StartCapture(3), S_FALSE);
  EXPECT_EQ(capture->StopCapture(4), S_FALSE) << "another session does not stop it";
  EXPECT_TRUE(reader->IsCapturing());
  TouchAndWait("gen=4,1", 1);
  const std::vector<std::string> codes = manager_->sink->Codes();
  // Touched, gone, then the image.
  const auto at = [&](const std::string& c) { return std::find(codes.begin(), codes.end(), c) - codes.begin(); };
  EXPECT_LT(at("2.4"), at("2.7"));
  EXPECT_LT(at("2.7"), at("2.9"));
  auto image = vltest::SampleImage(vltest::ParamBlob(*Last(AD_FPEVENT_FINGERPRINT_TRANSFERRED), PRMID_SAMPLE));
  EXPECT_EQ(image.size(), 112u + 192 * 270) << "three quarters of the 256 x 360 window";

  // The console that started capture disconnects: capture stops.
  EXPECT_EQ(manager_->manager->WTSessionChange(3, VL_WTS_CONSOLE_DISCONNECT), S_OK);
  EXPECT_FALSE(reader->IsCapturing());
  EXPECT_EQ(capture->StopCapture(3), S_FALSE);

  // Sleep while capturing, then wake: the reader is closed and comes back.
  EXPECT_EQ(capture->StartCapture(0xFFFFFFFF), S_OK);
  EXPECT_TRUE(reader->IsCapturing());
  const size_t gone = Count("1.102"), back = Count("1.101");
  EXPECT_EQ(manager_->manager->ToSleep(), S_OK);
  EXPECT_EQ(manager_->manager->ToSleep(), S_FALSE);
  EXPECT_FALSE(reader->IsCapturing());
  EXPECT_EQ(Count("1.102"), gone + 1);
  EXPECT_EQ(manager_->manager->WakeUp(), S_OK);
  EXPECT_EQ(manager_->manager->WakeUp(), S_FALSE);
  EXPECT_EQ(Count("1.101"), back + 1);
  EXPECT_TRUE(reader->IsCapturing());
  TouchAndWait("gen=4,2", 2);

  // Capture started while sleeping waits for the wake.
  EXPECT_EQ(capture->StopCapture(0xFFFFFFFF), S_OK);
  EXPECT_EQ(manager_->manager->ToSleep(), S_OK);
  EXPECT_EQ(capture->StartCapture(3), S_OK);
  EXPECT_FALSE(reader->IsCapturing());
  EXPECT_EQ(manager_->manager->WakeUp(), S_OK);
  EXPECT_TRUE(reader->IsCapturing());
  EXPECT_EQ(capture->StopCapture(3), S_OK);
  EXPECT_EQ(Calls("PTOpen"), Calls("PTClose"));
}

TEST_F(UpekManagerTest, CaptureFaults) {
  // Firmware that allows smart suspend: grabs with a time-out, then sleep-then-grab.
  Sensors("attach fw=0x05000000 guid=" + vl::GuidToString(kSensorA) + "\n");
  Start();
  ASSERT_TRUE(WaitCount("1.101", 1));
  ASSERT_EQ(Tfm("fail PTGrab count=21 code=-1050"), "OK");
  ASSERT_EQ(Tfm("fail PTSleepThenGrab count=20 code=-1050"), "OK");
  ASSERT_EQ(Capture()->StartCapture(3), S_OK);

  // After the storm the 21st time-out waits in sleep-then-grab; a quality message
  // arrives, then an image.
  ASSERT_EQ(Tfm("wait-capture timeout=20000"), "OK");
  EXPECT_EQ(Calls("PTSleepThenGrab"), 21u);
  ASSERT_EQ(Tfm("touch quality=5"), "OK");
  ASSERT_TRUE(WaitCount("2.14", 1));
  auto quality = Last(AD_FPEVENT_SAMPLE_QUALITY);
  ASSERT_EQ(quality->Count(), 1u);
  EXPECT_EQ(quality->Params()[0].EvValue.ulVal, 9u) << "quality code 5 with its group bits";
  TouchAndWait("gen=5,1", 1);

  // The sensor goes while a grab waits: the reader is reported gone, discovery goes on.
  ASSERT_EQ(Tfm("wait-capture timeout=20000"), "OK");
  ASSERT_EQ(Tfm("detach"), "OK");
  ASSERT_TRUE(WaitCount("1.102", 1));
  ASSERT_TRUE(vltest::WaitFor([&] { return Readers().empty(); }));
  const size_t enumerations = Calls("PTEnumerateDevices");
  ASSERT_TRUE(vltest::WaitFor([&] { return Calls("PTEnumerateDevices") > enumerations; }));
  const std::string trace = vltest::LiveTrace();
  EXPECT_NE(trace.find("device error, remove device, restart detection"), std::string::npos) << trace;
}

}  // namespace
