// The simulated driver on its own: the control socket and its guards, the start-up
// script, and the reader calls a controller makes besides capturing (which the wrapper
// tests cover): status, streaming, LEDs and the fake-finger parameter.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "simtest.h"
#include "vlplatform/devices.h"
#include "vlinterfaces/makervids.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vlreaderdrv/simdefaults.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace {

using vltest::SimDriver;

class SimDriverTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700);
  }
  std::string Socket() const { return vl::paths::RunDir() + "/simreader/vlreaderdrv5000.sock"; }
  static vltest::PeerResult Tool(const std::vector<std::string>& args, vltest::PeerOptions opts = {}) {
    vltest::PeerProcess p(vltest::BinDir() + "/vlsimreader", args, std::move(opts));
    return p.Communicate("", 20000);
  }
  // Loaded and initialised.
  std::unique_ptr<SimDriver> Load(const char* path = VL_SIMDRIVER_5000) {
    auto d = std::make_unique<SimDriver>(path);
    EXPECT_TRUE(*d) << dlerror();
    EXPECT_EQ(d->Get<PFN_vlreaderdrv_init>("vlreaderdrv_init")(), VLREADERDRV_OK);
    return d;
  }
};

TEST_F(SimDriverTest, ScriptRunsBeforeTheFirstAnswerAndBadLinesAreSkipped) {
  std::ofstream(vl::paths::StateDir() + "/simreader/vlreaderdrv5000.script")
      << "# readers of the test\n"
         "version lib=5.1.3 api=2.0\n"
         "attach serial={11111111-2222-3333-4444-555555555555}\n"
         "attach vid=zz\n"
         "bogus line\n"
         "\n"
         "attach pid=000d\n";
  SimDriver d(VL_SIMDRIVER_5000);
  ASSERT_TRUE(d);
  VLREADERDRV_VER_INFO v{};
  v.size = sizeof v;
  ASSERT_EQ(d.Get<PFN_vlreaderdrv_version>("vlreaderdrv_version")(&v), VLREADERDRV_OK);
  EXPECT_EQ(v.lib_major * 100 + v.lib_minor * 10 + v.lib_maintenance, 513u);
  EXPECT_EQ(v.api_major * 10 + v.api_minor, 20u);
  std::string list = d.Control("list");
  EXPECT_NE(list.find("1:usb/vid_2f70&pid_000c&rev_0001/{11111111-2222-3333-4444-555555555555}:2f70:000c"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("2:usb/vid_2f70&pid_000d"), std::string::npos) << list;
  EXPECT_EQ(list.find(" 3:"), std::string::npos) << list;
}

TEST_F(SimDriverTest, DefaultsOfEachLibrary) {
  struct Case {
    const char* path;
    uint16_t vid, pid;
    uint32_t libMajor;
  };
  for (const Case& c : {Case{VL_SIMDRIVER_5000, VL_MAKER_VID_FIRST, 0x000C, 5},
                        Case{VL_SIMDRIVER_7K, VL_MAKER_VID_SECOND, 0x010B, 7}}) {
    SCOPED_TRACE(c.path);
    auto d = Load(c.path);
    ASSERT_EQ(d->Control("attach"), "OK 1");
    uint32_t count = 1;
    VLREADERDRV_DEV_INFO info{};
    info.size = sizeof info;
    ASSERT_EQ(d->Get<PFN_vlreaderdrv_query_devices>("vlreaderdrv_query_devices")(&count, &info), VLREADERDRV_OK);
    EXPECT_EQ(info.usb_vid, c.vid);
    EXPECT_EQ(info.usb_pid, c.pid);
    EXPECT_EQ(info.usb_rev, 1);
    std::string serial = info.serial_number;
    EXPECT_EQ(serial.size(), 38u);
    EXPECT_EQ(serial.front(), '{');
    VLREADERDRV_VER_INFO v{};
    v.size = sizeof v;
    d->Get<PFN_vlreaderdrv_version>("vlreaderdrv_version")(&v);
    EXPECT_EQ(v.lib_major, c.libMajor);
    EXPECT_EQ(v.api_major * 10 + v.api_minor, 19u);
  }
}

TEST_F(SimDriverTest, SocketIsPrivateAndTheToolTalksToIt) {
  auto d = Load();
  struct stat st;
  ASSERT_EQ(stat(Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((vl::paths::RunDir() + "/simreader").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  vltest::PeerResult r = Tool({"attach", "product=\"Front desk\""});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "OK 1\n");
  r = Tool({"detach", "reader=7"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "ERR no such reader\n");
  vltest::PeerOptions withStderr;
  withStderr.pipeStderr = true;
  r = Tool({"--library", "vlreaderdrv7k", "list"}, withStderr);
  EXPECT_EQ(r.rc, 2) << "no 7k driver is loaded";
  EXPECT_NE(r.err.find("no vlreaderdrv7k driver is loaded yet"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("start vlhostproc"), std::string::npos) << r.err;
  // The help names every command of the driver's language.
  r = Tool({"--help"}, withStderr);
  EXPECT_EQ(r.rc, 0) << r.err;
  for (const char* command : {"attach", "detach", "touch", "lift", "wait-capture", "fail", "version", "describe",
                              "list", "history"})
    EXPECT_NE(r.out.find("\n  " + std::string(command) + " "), std::string::npos) << command << "\n" << r.out;
  r = Tool({"--bogus"}, withStderr);
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find("unknown option --bogus\nusage: vlsimreader"), std::string::npos) << r.err;

  uint32_t count = 1;
  VLREADERDRV_DEV_INFO info{};
  info.size = sizeof info;
  ASSERT_EQ(d->Get<PFN_vlreaderdrv_query_devices>("vlreaderdrv_query_devices")(&count, &info), VLREADERDRV_OK);
  EXPECT_STREQ(info.product_name, "Front desk");
}

TEST_F(SimDriverTest, AttachAndDetachAddAndRemoveTheReadersDeviceNode) {
  auto d = Load();
  const std::string serial = "{7B2C3D4E-000A-4F60-9BAC-1D2E3F4A5B6C}";
  vltest::PeerResult r = Tool({"attach", "serial=" + serial, "rev=0102", "product=\"Front desk\""});
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(Tool({"attach"}).rc, 0);
  EXPECT_EQ(d->Control("describe reader=1"),
            "OK reader=1 vid=" + vl::U8(VL_MAKER_VID_FIRST_TEXT) + " pid=000c rev=0102 serial=" +
                serial + " product=Front desk");
  auto nodes = vl::devices::TableSnapshot();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].instanceId, vl::devices::UsbInstanceId(VL_MAKER_VID_FIRST, 0x000C, serial));
  EXPECT_EQ(nodes[0].hardwareId, vl::devices::UsbHardwareId(VL_MAKER_VID_FIRST, 0x000C, 0x0102));
  EXPECT_EQ(nodes[0].description, u"Front desk");
  // Detach without a number takes the first reader, and its node.
  ASSERT_EQ(Tool({"detach"}).rc, 0);
  nodes = vl::devices::TableSnapshot();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_NE(nodes[0].instanceId, vl::devices::UsbInstanceId(VL_MAKER_VID_FIRST, 0x000C, serial));
  ASSERT_EQ(Tool({"detach", "reader=2"}).rc, 0);
  EXPECT_TRUE(vl::devices::TableSnapshot().empty());
  EXPECT_EQ(Tool({"detach", "reader=2"}).rc, 1);
}

// Before any controller loaded the driver, attach records the reader for the driver's
// start and adds its node; the driver, once loaded, has the reader the node names.
TEST_F(SimDriverTest, AttachBeforeTheDriverIsLoadedIsRecordedForItsStart) {
  const std::string serial = "{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}";
  vltest::PeerResult r = Tool({"attach", "serial=" + serial, "product=\"Front desk\""});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "OK 1\n");
  r = Tool({"attach", "pid=000d"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "OK 2\n");
  EXPECT_EQ(Tool({"attach", "vid=zz"}).rc, 1);
  auto nodes = vl::devices::TableSnapshot();
  ASSERT_EQ(nodes.size(), 2u);

  auto d = Load();
  EXPECT_EQ(d->Control("describe reader=1"), "OK reader=1 vid=" + vl::U8(VL_MAKER_VID_FIRST_TEXT) +
                                                 " pid=000c rev=0001 serial=" + serial + " product=Front desk");
  std::string second = d->Control("describe reader=2");
  ASSERT_EQ(second.rfind("OK reader=2 vid=", 0), 0u) << second;
  const std::string secondSerial = second.substr(second.find(" serial=") + 8, 38);
  for (const auto& node : nodes) {
    const bool first = node.instanceId == vl::devices::UsbInstanceId(VL_MAKER_VID_FIRST, 0x000C, serial);
    EXPECT_TRUE(first || node.instanceId == vl::devices::UsbInstanceId(VL_MAKER_VID_FIRST, 0x000D, secondSerial))
        << vl::U8(node.instanceId);
    EXPECT_EQ(node.description, first ? u"Front desk" : vl::W(SimReaderDefaults("vlreaderdrv5000").product));
  }
  // The loaded driver answers from now on; detach takes the node it recorded.
  ASSERT_EQ(Tool({"detach", "reader=1"}).rc, 0);
  EXPECT_EQ(vl::devices::TableSnapshot().size(), 1u);
}

TEST_F(SimDriverTest, MalformedCommandsGetErrorsAndChangeNothing) {
  auto d = Load();
  ASSERT_EQ(d->Control("attach"), "OK 1");
  const std::string before = d->Control("list");
  const std::string longLine = "attach product=" + std::string(5000, 'x');
  const char* const bad[] = {
      "", "   ", "frobnicate", "attach vid=12345", "attach vid=0xg1", "attach size=0x10", "attach size=10x",
      "attach delay=-1", "attach product=\"open", "attach pid=1 pid=2", "attach colour=blue", "attach =x",
      "attach extra", "detach reader=x", "detach reader=99999999999", "touch", "touch file=/nonexistent.pgm",
      "touch gen=1", "touch gen=a,b", "touch gen=1,2,soft", "touch bad=0", "touch bad=4 gen=1,2", "touch bad=4 count=0",
      "touch bad=4 report=1x", "fail", "fail nothing", "fail capture count=x", "fail capture code=0", "version lib=1.2.3.4",
      "version api=a.b", "wait-capture timeout=x", "history now", "list all", "attach\x01", longLine.c_str()};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    std::string reply = d->Control(line);
    EXPECT_EQ(reply.rfind("ERR ", 0), 0u) << reply;
  }
  EXPECT_EQ(d->Control("list"), before);

  // Over the socket: a line without its end, one that is too long, and a file that is
  // no PGM image.
  std::ofstream(root_ + "/bad.pgm") << "P2\n2 2\n255\n1 2 3 4\n";
  vltest::PeerResult r = Tool({"touch", "file=" + root_ + "/bad.pgm"});
  EXPECT_EQ(r.out, "ERR not an 8-bit binary PGM file\n");
  r = Tool({"attach", "name=" + std::string(8000, 'n')});
  EXPECT_EQ(r.out, "ERR line too long\n");
  EXPECT_EQ(d->Control("list"), before);
}

TEST_F(SimDriverTest, PeerOfAnotherUidIsRefusedByItsCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another uid";
  auto d = Load();
  // Open the folder and socket to everyone, so that only the credential check stands.
  ASSERT_EQ(chmod((vl::paths::RunDir() + "/simreader").c_str(), 0755), 0);
  ASSERT_EQ(chmod(Socket().c_str(), 0666), 0);
  vltest::PeerResult r = Tool({"attach"}, vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody));
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(r.out, "ERR access denied\n");
  EXPECT_EQ(d->Control("list"), "OK");
}

TEST_F(SimDriverTest, StatusStreamingLedsAndFakeFingerParameter) {
  auto d = Load();
  ASSERT_EQ(d->Control("attach size=8x4"), "OK 1");
  uint32_t count = 1;
  VLREADERDRV_DEV_INFO info{};
  info.size = sizeof info;
  ASSERT_EQ(d->Get<PFN_vlreaderdrv_query_devices>("vlreaderdrv_query_devices")(&count, &info), VLREADERDRV_OK);
  VLREADERDRV_HANDLE h = nullptr;
  ASSERT_EQ(d->Get<PFN_vlreaderdrv_open>("vlreaderdrv_open")(info.dev_name, &h), VLREADERDRV_OK);
  auto status = [&] {
    VLREADERDRV_DEV_STATUS s{};
    s.size = sizeof s;
    EXPECT_EQ(d->Get<PFN_vlreaderdrv_get_device_status>("vlreaderdrv_get_device_status")(h, &s), VLREADERDRV_OK);
    return std::make_pair(s.status, s.finger_detected);
  };
  auto stream = d->Get<PFN_vlreaderdrv_get_stream_image>("vlreaderdrv_get_stream_image");
  VLREADERDRV_CAPTURE_PARAM param{16, 0, 0, 500};
  VLREADERDRV_CAPTURE_RESULT result{};
  result.size = sizeof result;
  uint8_t image[32];
  uint32_t size = sizeof image;
  EXPECT_EQ(stream(h, &param, &result, &size, image), VLREADERDRV_E_INVALID_STATE);
  EXPECT_EQ(status(), std::make_pair(0u, 0u));

  ASSERT_EQ(d->Get<PFN_vlreaderdrv_start_stream>("vlreaderdrv_start_stream")(h), VLREADERDRV_OK);
  EXPECT_EQ(status(), std::make_pair(1u, 0u));
  // No finger: an empty image flagged "no finger", at once.
  ASSERT_EQ(stream(h, &param, &result, &size, image), VLREADERDRV_OK);
  EXPECT_EQ(result.success, 1u);
  EXPECT_EQ(result.quality, VLREADERDRV_QUALITY_NOFINGER);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(image[0], 0xFF);
  // A finger: its image, then the finger stays until lifted.
  std::vector<uint8_t> pixels = vltest::WritePgm(root_ + "/f.pgm", 8, 4, 5);
  EXPECT_EQ(d->Control("touch-times"), "OK touched=0 taken=0");
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // The driver's own stamps of the touch and of the capture that took it, on the
  // monotonic clock every process of the machine shares.
  auto stamps = [&] {
    long long touched = -1, taken = -1;
    std::sscanf(d->Control("touch-times").c_str(), "OK touched=%lld taken=%lld", &touched, &taken);
    return std::make_pair(touched, taken);
  };
  const long long before = now();
  ASSERT_EQ(d->Control("touch file=" + root_ + "/f.pgm"), "OK");
  const long long after = now();
  auto [touched, taken] = stamps();
  EXPECT_GE(touched, before);
  EXPECT_LE(touched, after);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(status(), std::make_pair(1u, 1u));
  ASSERT_EQ(stream(h, &param, &result, &size, image), VLREADERDRV_OK);
  EXPECT_EQ(result.quality, 0u);
  EXPECT_EQ(std::vector<uint8_t>(image, image + size), pixels);
  taken = stamps().second;
  EXPECT_GE(taken, after);
  EXPECT_LE(taken, now());
  EXPECT_EQ(status(), std::make_pair(1u, 1u));
  ASSERT_EQ(d->Control("lift"), "OK");
  EXPECT_EQ(status(), std::make_pair(1u, 0u));
  ASSERT_EQ(d->Get<PFN_vlreaderdrv_stop_stream>("vlreaderdrv_stop_stream")(h), VLREADERDRV_OK);
  EXPECT_EQ(status().first, 0u);

  EXPECT_EQ(d->Get<PFN_vlreaderdrv_led_ctrl>("vlreaderdrv_led_ctrl")(h, 2, 1), VLREADERDRV_OK);
  EXPECT_EQ(d->Get<PFN_vlreaderdrv_led_config>("vlreaderdrv_led_config")(h, 2, 3, nullptr), VLREADERDRV_OK);
  EXPECT_NE(d->Control("history").find("led_ctrl 1 2=1"), std::string::npos);

  auto set = d->Get<PFN_vlreaderdrv_set_parameter>("vlreaderdrv_set_parameter");
  auto get = d->Get<PFN_vlreaderdrv_get_parameter>("vlreaderdrv_get_parameter");
  uint32_t value = 1, back = 0;
  EXPECT_EQ(set(h, VLREADERDRV_PARAM_FAKE_FINGER, 4, &value), VLREADERDRV_OK);
  EXPECT_EQ(get(h, VLREADERDRV_PARAM_FAKE_FINGER, 4, &back), VLREADERDRV_OK);
  EXPECT_EQ(back, 1u);
  EXPECT_EQ(set(h, 0xF004, 4, &value), VLREADERDRV_E_INVALID_PARAM);
  EXPECT_EQ(get(h, VLREADERDRV_PARAM_FAKE_FINGER, 2, &back), VLREADERDRV_E_INVALID_PARAM);

  // An injected failure, then the call works again; a closed handle is refused.
  ASSERT_EQ(d->Control("fail get_device_status count=1 code=0xA00100FF"), "OK");
  VLREADERDRV_DEV_STATUS s{};
  s.size = sizeof s;
  EXPECT_EQ(d->Get<PFN_vlreaderdrv_get_device_status>("vlreaderdrv_get_device_status")(h, &s), 0xA00100FFu);
  EXPECT_EQ(status().first, 0u);
  ASSERT_EQ(d->Get<PFN_vlreaderdrv_close>("vlreaderdrv_close")(h), VLREADERDRV_OK);
  EXPECT_EQ(d->Get<PFN_vlreaderdrv_get_device_status>("vlreaderdrv_get_device_status")(h, &s),
            VLREADERDRV_E_INVALID_HANDLE);
}

}  // namespace
