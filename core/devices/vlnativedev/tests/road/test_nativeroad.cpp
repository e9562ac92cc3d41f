// The road over the native reader controller: the real host with vlnativedev and the
// simulated native driver, the road client and client peers as separate processes.
#include <stdlib.h>

#include "api/vlclient/tests/roadtest.h"
#include "vlnativedrv/fd.h"

namespace roadtest {
namespace {

// Runs the road tests against libvlnativedev.so with the simulated reader switched to the
// vlnativedrv library.
class NativeRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    // Set before RoadTest::SetUp so that the processes it starts see it, and removed only after
    // RoadTest::TearDown.
    setenv("VL_SIMREADER_LIBRARY", "vlnativedrv", 1);
    controller_ = "libvlnativedev.so";
    RoadTest::SetUp();
  }
  void TearDown() override {
    RoadTest::TearDown();
    unsetenv("VL_SIMREADER_LIBRARY");
  }
  // The simulated driver's call log as one text, used to count driver calls.
  static std::string History() { return Sim("history").out; }
};

TEST_F(NativeRoadTest, CaptureEnrolmentAndVerification) {
  auto out = Road({});
  // Enumeration must succeed and report exactly one reader, the simulated one with kSerial.
  EXPECT_EQ(LineWith(out, "step VLFPEnumerateDevices"), "step VLFPEnumerateDevices 0x00000000 S_OK 1 " + kSerial);
  auto events = Events(out);
  EXPECT_TRUE(InOrder(events, {std::string("WN_FINGER_TOUCHED"), std::string("WN_IMAGE_READY"),
                               std::string("WN_COMPLETED")}))
      << testing::PrintToString(events);
  EXPECT_NE(LineWith(out, "event WN_REGISTRATION_COMPLETED"), "") << testing::PrintToString(out);
  // Enrolment and verification must each have reached the matcher at least once.
  EXPECT_GE(MatcherCount(), 2u);
  EXPECT_EQ(out.back(), "result ok") << testing::PrintToString(out);
}

TEST_F(NativeRoadTest, DriverParametersFromAClientOnlyFromTheList) {
  // Setting reader parameters is for administrators: the client runs as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run an administrator's client";
  auto p = Peer(0);
  ASSERT_EQ(Do(*p, "init"), "VLFPInit 0x00000000");
  // Clearing the log after init means only the cases below add driver calls.
  ASSERT_EQ(Sim("history clear").rc, 0);
  const std::string gain = std::to_string(FD_PARAM_GAIN), serial = std::to_string(FD_PARAM_SERIAL);
  struct Case {
    std::string command, reply;
    bool reachesDriver;
  } cases[] = {
      {"setparam " + kSerial + " " + gain + " 01020304", "setparam 0x00000000", true},
      {"getparam " + kSerial + " " + gain + " 4", "getparam 0x00000000 01020304", true},
      {"setparam " + kSerial + " " + gain + " 010203", "setparam 0x80070057", false},
      {"setparam " + kSerial + " " + gain + " 0102030405", "setparam 0x80070057", false},
      {"getparam " + kSerial + " " + gain + " 8", "getparam 0x80070057 0000000000000000", false},
      {"setparam " + kSerial + " " + serial + " " + std::string(64, 'a'), "setparam 0x00000000", true},
      {"setparam " + kSerial + " 18 01020304", "setparam 0x80070057", false},
      {"setparam " + kSerial + " " + std::to_string(FD_PARAM_STREAMING) + " " + std::string(58, '0'),
       "setparam 0x80070057", false},
  };
  // The expected running total of driver parameter calls; only accepted cases add one.
  size_t driverCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Do(*p, c.command), c.reply);
    const std::string h = History();
    size_t n = 0;
    for (const char* entry : {"FD_SetParameter", "FD_GetParameter"})
      for (size_t at = h.find(entry); at != std::string::npos; at = h.find(entry, at + 1)) ++n;
    if (c.reachesDriver) ++driverCalls;
    EXPECT_EQ(n, driverCalls) << h;
  }
}

}  // namespace
}  // namespace roadtest
