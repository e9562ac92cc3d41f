// A simulated reader plugged into a real host (run under umockdev-wrapper): vlhostproc
// -Foreground as a child with the multiplexor, vlsdkdev and the test bridge; a client of
// the console session waits for any reader with a capture at level 1. The reader comes as
// a udev node of the test bed plus the simulated driver's reader of the same serial, is
// touched, is unplugged, and the host stops on SIGTERM.
#include <stdlib.h>
#include <string.h>
#include <umockdev.h>

#include <algorithm>
#include <optional>

#include "vldevmanager/tests/modules/testbridge.h"
#include "vlhostproc/tests/hostchild.h"
#include "vlsdkdev/tests/sdktest.h"
#include "vltest/peer.h"

namespace {

using vltest::PeerProcess;

const std::string kSerial = "{5C0FFEE0-0001-4ABC-8DEF-0123456789AB}";
const CLSID kSdkdev = vl::GuidLiteral("5B701E0F-61D8-497D-9FE5-96BC3AAC2A42");

class ReaderPlug : public vltest::DevTest {
 protected:
  void SetUp() override {
    DevTest::SetUp();
    const char* preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "libumockdev-preload")) GTEST_SKIP() << "not run under umockdev-wrapper";
    // Readers come from udev only here: the tool's device-table node stays unread.
    setenv("VL_DEVICE_TABLE", "0", 1);
    tb_ = umockdev_testbed_new();  // the host child inherits the test bed
  }
  void TearDown() override {
    host_.reset();
    if (tb_) g_object_unref(tb_);
    unsetenv("VL_DEVICE_TABLE");
    DevTest::TearDown();
  }

  void StartHost() {
    Register(u"CVlreaderdrvFPDeviceManager", kSdkdev, VL_SDKDEV_MODULE);
    vltest::RegisterTestOperations();
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kSysComponentsKey, vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"CVLMultiplexor",
                          vl::GuidToWString(CLSID_VLMultiplexor) + u":" + vl::W(std::string(VL_DEVMANAGER_MODULE))),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"TestBridge",
                          vl::GuidToWString(CLSID_TestBridge) + u":" + vl::W(std::string(VL_TEST_BRIDGE_MODULE))),
              ERROR_SUCCESS);
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(vlcallback::GetCallbackDllProc("DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
    vl::RegResetCache();
    host_.emplace(root_ + "/host-stderr.txt");
    ASSERT_TRUE(host_->Start());
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return vltest::HostChild::Serving() || host_->Exited(&status); }));
    ASSERT_NE(host_->Pid(), 0) << host_->Stderr();
  }

  static vltest::PeerResult Sim(const std::vector<std::string>& args) {
    PeerProcess p(std::string(getenv("VL_BIN_DIR")) + "/vlsimreader", args);
    return p.Communicate("", 20000);
  }
  // The client's next event lines ("<group> <type>"), n of them; other lines skipped.
  static std::vector<std::string> Events(PeerProcess& client, size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      std::string l = client.Line(20000);
      if (l.empty()) break;
      if (l.rfind("event ", 0) == 0) out.push_back(l.substr(6));
    }
    return out;
  }

  UMockdevTestbed* tb_ = nullptr;
  std::optional<vltest::HostChild> host_;
};

TEST_F(ReaderPlug, PlugTouchUnplugAndStop) {
  const std::string blobs = root_ + "/blobs";
  ASSERT_TRUE(vl::paths::MakeDirs(blobs, 0700));
  setenv("VL_TEST_BRIDGE_BLOBS", blobs.c_str(), 1);
  PeerProcess client(VL_TEST_BRIDGE_CLIENT, {});
  unsetenv("VL_TEST_BRIDGE_BLOBS");
  ASSERT_NE(client.Expect("ready ", 20000), "<none>");
  vltest::ConsoleIsSessionThree({client.Pid()});
  StartHost();
  const std::string created = client.Ask("create 1", "created ", 20000);
  ASSERT_EQ(created.substr(0, 9), "00000000 ") << created;
  // Started with no reader present: "disconnected", then the subscription accepted (a
  // status event, which may come ahead of the other and of the reply).
  client.Say("start " + created.substr(9));
  std::string started;
  std::vector<std::string> first;
  while (started.empty() || first.size() < 2) {
    std::string l = client.Line(20000);
    if (l.empty()) break;
    if (l.rfind("start ", 0) == 0) started = l.substr(6);
    if (l.rfind("event ", 0) == 0) first.push_back(l.substr(6));
  }
  ASSERT_EQ(started, "00000000");
  std::sort(first.begin(), first.end());
  ASSERT_EQ(first, (std::vector<std::string>{"1 102", "4 505"}));

  // Plugged: the udev node brings the driver in, which then has the reader.
  gchar* dev = umockdev_testbed_add_device(tb_, "usb", "3-1", nullptr, "idVendor", "2f70", "idProduct", "000c",
                                           "bcdDevice", "0001", "serial", kSerial.c_str(), "product",
                                           "Veltrane Reader 5000", "authorized", "1", nullptr, "DEVTYPE", "usb_device",
                                           nullptr);
  umockdev_testbed_set_attribute_link(tb_, dev, "driver", "../../bus/usb/drivers/usb");
  umockdev_testbed_uevent(tb_, dev, "add");
  const std::string socket = vl::paths::RunDir() + "/simreader/vlreaderdrv5000.sock";
  ASSERT_TRUE(WaitFor([&] { return access(socket.c_str(), F_OK) == 0; })) << host_->Stderr();
  vltest::PeerResult r = Sim({"attach", "serial=" + kSerial});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(Events(client, 2), (std::vector<std::string>{"1 101", "1 104"}));

  // Touched: touch, sample, gone; the sample carries the file's pixels.
  ASSERT_EQ(Sim({"wait-capture"}).rc, 0);
  const std::string pgm = root_ + "/finger.pgm";
  const std::vector<uint8_t> pixels = vltest::WritePgm(pgm, 316, 472, 5);
  r = Sim({"touch", "file=" + pgm});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(Events(client, 3), (std::vector<std::string>{"2 4", "2 9", "2 7"}));
  std::ifstream in(blobs + "/2.9." + std::to_string(PRMID_SAMPLE), std::ios::binary);
  const std::vector<uint8_t> sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<uint8_t> image = vltest::SampleImage(sample);
  ASSERT_EQ(image.size(), 112u + pixels.size());
  EXPECT_EQ(vltest::HeaderWord(image, 16), 316u);
  EXPECT_EQ(vltest::HeaderWord(image, 17), 472u);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.begin() + 112));

  // Unplugged. Any uevent makes the host scan again; one sent before the node is gone
  // may be scanned while it is still there, so the scan that finds it gone is brought
  // by a "change" of another node, one without a driver, which is never offered.
  ASSERT_EQ(Sim({"detach"}).rc, 0);
  gchar* other = umockdev_testbed_add_device(tb_, "usb", "3-2", nullptr, "idVendor", "1d6b", "idProduct", "0002",
                                             "authorized", "1", nullptr, "DEVTYPE", "usb_device", nullptr);
  umockdev_testbed_remove_device(tb_, dev);
  g_free(dev);
  umockdev_testbed_uevent(tb_, other, "change");
  g_free(other);
  EXPECT_EQ(Events(client, 2), (std::vector<std::string>{"1 102", "1 105"}));

  // Stopped: every client is told. A status event (group 4) is delivered ahead of the
  // client's pool, so it may overtake the other.
  host_->Terminate();
  std::vector<std::string> last = Events(client, 2);
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{"1 102", "4 502"}));
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return host_->Exited(&status); })) << host_->Stderr();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_->Stderr();
  client.Say("quit");
}

}  // namespace
