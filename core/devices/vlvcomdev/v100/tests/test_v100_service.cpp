// The device-service client and the pipe transport against the service stand-in
// vllumisvc: readers, statuses and broken replies, the server name, a reader reached
// through its pipe, and pipes or locks planted by another uid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "lumisvc.h"
#include "usbbed.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vlv100/calls.h"
#include "vlv100/service.h"
#include "vlv100/transport.h"

using namespace vl::v100;

namespace {

class Service : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    svc_ = std::make_unique<v100test::LumiService>(
        root_, std::vector<std::string>{"kind=3", "kind=2,index=0", "kind=3,pipe=custom_pipe.1,desc=vid_1fae&pid_212c"});
    ASSERT_TRUE(svc_->ready());
  }
  void TearDown() override {
    if (svc_) {
      EXPECT_EQ(svc_->Stop(), 0) << "the service stand-in stops cleanly";
    }
    svc_.reset();
    RootTest::TearDown();
  }
  // GetInstance is paired with ReleaseInstance here and in Count, so each query leaves the
  // handler's reference count as it was.
  int Get(uint32_t index, V100DeviceEntry* e) {
    const int rc = V100DeviceHandler::GetInstance()->GetDevice(index, e);
    V100DeviceHandler::ReleaseInstance();
    return rc;
  }
  int Count(uint32_t* n) {
    const int rc = V100DeviceHandler::GetInstance()->GetNumDevices(n);
    V100DeviceHandler::ReleaseInstance();
    return rc;
  }
  v100test::UsbBedScope usb_;  // no USB reader: a fallback would count none
  std::unique_ptr<v100test::LumiService> svc_;
};

TEST_F(Service, ListsReadersOfBothKinds) {
  uint32_t n = 0;
  ASSERT_EQ(Count(&n), 0);
  EXPECT_EQ(n, 3u);
  V100DeviceEntry e = V100DeviceEntry::Make();
  ASSERT_EQ(Get(0, &e), 0);
  EXPECT_EQ(e.access_kind, 1u);
  // The first kind-3 reader without a pipe spec gets the name v100-0 and the id 100.
  EXPECT_EQ(e.pipe_name, "v100-0");
  EXPECT_EQ(e.service_id, 100u);
  EXPECT_EQ(e.service_kind, 3u);
  EXPECT_EQ(e.server_name, ".");
  ASSERT_EQ(Get(2, &e), 0);
  EXPECT_EQ(e.pipe_name, "custom_pipe.1");
  EXPECT_EQ(e.description, "vid_1fae&pid_212c");
  EXPECT_EQ(e.device_index, 2u);

  ASSERT_EQ(svc_->Control("history"), "OK 0:0;2:0;1:100;2:2;1:102");
  // Kind 2: direct access, no details asked.
  ASSERT_EQ(Get(1, &e), 0);
  EXPECT_EQ(e.access_kind, 0u);
  EXPECT_EQ(e.pipe_name, "");
  EXPECT_EQ(e.description, "");
  EXPECT_EQ(e.service_kind, 2u);
  EXPECT_EQ(e.service_id, 101u);
  EXPECT_EQ(e.device_index, 0u);
  // The kind-2 query adds only one entry to the log.
  EXPECT_EQ(svc_->Control("history"), "OK 0:0;2:0;1:100;2:2;1:102;2:1");
  // Index 3 is past the three readers.
  EXPECT_EQ(Get(3, &e), kNoSuchReader);
}

TEST_F(Service, StatusesAndBrokenRepliesGiveTheirResults) {
  struct Case {
    std::vector<std::string> control;
    uint32_t index;
    int result;
  };
  const std::vector<Case> cases = {
      {{"status 0 1"}, 0, 162},         {{"status 0 2"}, 0, 163},    {{"status 0 3"}, 0, 163},
      {{"status 0 5"}, 0, 162},         {{"status 0 6"}, 0, 164},    {{"status 0 7"}, 0, 165},
      {{"status 0 99"}, 0, 162},        {{"short"}, 0, 164},         {{"long"}, 0, 164},
      {{"drop"}, 0, 164},               {{"unterminated"}, 0, 165},  {{"bad-name ../x"}, 0, 165},
      {{"bad-name x/y"}, 0, 165},       {{"bad-name .."}, 0, 165},   {{"bad-name nosuchpipe"}, 0, 165},
      {{"bad-name " + std::string(65, 'a')}, 0, 165},
      {{"count 9"}, 5, 162},
  };
  for (const Case& c : cases) {
    // Each case sets a fault. The entry must stay as it was on every failure, and the status and
    // count are reset for the next case.
    for (const auto& line : c.control) ASSERT_EQ(svc_->Control(line), "OK") << line;
    V100DeviceEntry e = V100DeviceEntry::Make();
    e.pipe_name = "untouched";
    // The results 162 to 165 are the ones this table pairs with each status or broken reply.
    // "count 9" makes index 5 exist in the count, yet it still fails with 162.
    EXPECT_EQ(Get(c.index, &e), c.result) << c.control[0];
    EXPECT_EQ(e.pipe_name, "untouched") << c.control[0];
    ASSERT_EQ(svc_->Control("status 0 0"), "OK");
    ASSERT_EQ(svc_->Control("count off"), "OK");
  }
  // A count reply that is not whole.
  uint32_t n = 7;
  for (const char* fault : {"short", "long", "drop"}) {
    ASSERT_EQ(svc_->Control(fault), "OK");
    EXPECT_EQ(Count(&n), 164) << fault;
    // n was 7 before, so a failed count sets it to 0 rather than leaving it.
    EXPECT_EQ(n, 0u);
  }
  ASSERT_EQ(svc_->Control("count 9"), "OK");
  // A whole reply is taken as it is, so the count is the service's 9.
  EXPECT_EQ(Count(&n), 0);
  EXPECT_EQ(n, 9u);
}

TEST_F(Service, TheServerIsAlwaysThisMachine) {
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  struct Case {
    const char16_t* machine;  // nullptr: no value
    const char16_t* user;
  };
  const std::u16string self = vl::W(vl::paths::MachineName());
  for (const Case& c : {Case{u".", nullptr}, Case{u"otherhost", nullptr}, Case{self.c_str(), nullptr},
                        Case{nullptr, u"otherhost"}, Case{u"otherhost", u"."}}) {
    vl::RegBatch b;
    // Both values are deleted first so that no earlier case carries over.
    b.DeleteValue(vl::HKEY_LOCAL_MACHINE, key, u"XDClientName");
    b.DeleteValue(vl::HKEY_CURRENT_USER, u"Environment", u"XDClientName");
    ASSERT_EQ(b.Commit(), 0u);
    if (c.machine) {
      ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, key, u"XDClientName", c.machine), 0u);
    }
    if (c.user) {
      ASSERT_EQ(vl::RegSetString(vl::HKEY_CURRENT_USER, u"Environment", u"XDClientName", c.user), 0u);
    }
    EXPECT_EQ(ServerName(), ".");
    uint32_t n = 0;
    EXPECT_EQ(Count(&n), 0);
    EXPECT_EQ(n, 3u) << "the local service answers";
  }
}

TEST_F(Service, AReaderAnswersThroughItsPipe) {
  ASSERT_EQ(svc_->Control("reader 0 sensor type=371 rev=2"), "OK");
  V100DeviceHandle h;
  ASSERT_EQ(V100_Open(&h), 0);
  ASSERT_NE(dynamic_cast<TransportSE*>(h.transport), nullptr);
  uint32_t type = 0;
  EXPECT_EQ(V100_Get_Sensor_Type(&h, &type), 0);
  // The sensor configured as 371 gives type 5 through the pipe as well.
  EXPECT_EQ(type, 5u);
  ASSERT_EQ(svc_->Control("reader 0 touch gen=1,1"), "OK");
  std::vector<uint8_t> image(400 * 500);
  uint32_t value = 0, size = 0;
  EXPECT_EQ(V100_Get_Composite_Image(&h, image.data(), image.size(), &value, &size), 0);
  EXPECT_EQ(size, 400u * 500);
  ASSERT_EQ(svc_->Control("reader 0 fail 0x4C code=0x2A"), "OK");
  uint8_t cmd[64];
  // 0x2A is 42, and 0x4C is the Get_Cmd opcode.
  EXPECT_EQ(V100_Get_Cmd(&h, cmd), 42);

  // The service cuts the next reply short and goes: the call fails at once, and so do the next.
  ASSERT_EQ(svc_->Control("vanish"), "OK");
  const auto began = std::chrono::steady_clock::now();
  // After the cut reply the transport fails at once on every later call, and the two calls
  // together take less than 5 seconds.
  EXPECT_EQ(V100_Get_Sensor_Type(&h, &type), kNoReply);
  EXPECT_EQ(V100_Get_Sensor_Type(&h, &type), kNoReply);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << "bounded by the read limit";
  EXPECT_EQ(V100_Close(&h), 0);
  // Close succeeds after the loss and empties the open-reader table.
  EXPECT_EQ(OpenReaderCount(), 0u);
}

TEST_F(Service, ReaderProcessesAreRelayed) {
  // A reader of its own process, reached on its packet socket through the service.
  const std::string sim_dir = root_ + "/sim";
  ASSERT_EQ(::mkdir(sim_dir.c_str(), 0700), 0);
  vltest::PeerProcess sim(VL_V100SIM, {"--openpty", "--control", sim_dir + "/ctl.sock", "--packet", sim_dir + "/packet.sock"});
  // The simulator prints READY once its sockets exist.
  ASSERT_NE(sim.Expect("READY "), "<none>");
  svc_.reset();
  svc_ = std::make_unique<v100test::LumiService>(root_, std::vector<std::string>{"kind=3,packet=" + sim_dir + "/packet.sock"});
  ASSERT_TRUE(svc_->ready());
  V100DeviceHandle h;
  ASSERT_EQ(V100_Open(&h), 0);
  uint8_t config[128];
  EXPECT_EQ(V100_Get_Config(&h, config), 0);
  // 4242 comes from the reader process, so the request went through the service to it.
  EXPECT_EQ(config[4] | config[5] << 8, 4242) << "the reader process's serial number";
  EXPECT_EQ(V100_Close(&h), 0);
  ::kill(sim.Pid(), SIGTERM);
  EXPECT_EQ(sim.Wait(10000), 0);
}

TEST_F(Service, PipeTransportOpenResultsAndPrefix) {
  uint8_t prefix[kPrefixSize];
  PutPrefix(prefix, 0x00030D48);  // 200,008
  // The prefix is 8 zero bytes and then the length as little-endian: 0x00030D48 is 200,008.
  const uint8_t want[kPrefixSize] = {0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x0D, 0x03, 0x00};
  EXPECT_EQ(std::memcmp(prefix, want, kPrefixSize), 0);
  EXPECT_EQ(PrefixLength(want), 200008u);

  struct Case {
    bool slot;
    uint32_t index;
    const char* pipe;
    const char* count;
    int result;
  };
  // Results seen on Open: 0 when it succeeds, 2 without an entry or with index 3, 1 when the
  // service counts 0 readers, and 7 for a missing pipe or one named with "../".
  for (const Case& c : {Case{true, 0, "v100-0", "off", 0}, Case{false, 0, "v100-0", "off", 2},
                        Case{true, 3, "v100-0", "off", 2}, Case{true, 0, "v100-0", "0", 1},
                        Case{true, 0, "v100-gone", "off", 7}, Case{true, 0, "../v100-0", "off", 7}}) {
    ASSERT_EQ(svc_->Control(std::string("count ") + c.count), "OK");
    V100DeviceEntry e = V100DeviceEntry::Make();
    e.access_kind = 1;
    e.device_index = c.index;
    e.pipe_name = c.pipe;
    V100DeviceHandle h;
    h.entry = c.slot ? &e : nullptr;
    TransportSE t(500);
    EXPECT_EQ(t.Open(&h), c.result) << c.pipe << " " << c.index;
    if (c.result == 0) {
      // A reply larger than the buffer fails the exchange without reading it.
      Atomic_Get_Config ask;
      const uint8_t* req;
      uint32_t n;
      ASSERT_TRUE(ask.BuildRequest(&req, &n));
      // The Get_Config reply is 142 bytes, more than these 64.
      std::vector<uint8_t> reply(64);
      uint32_t got = uint32_t(reply.size());
      EXPECT_FALSE(t.Transact(&h, req, n, reply.data(), &got));
      EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(t.Close(&h), 0);
  }
}

// ---- another uid plants pipes and locks ----

class Planted : public Service {
 protected:
  void SetUp() override {
    // Running the peer as another uid needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a step as uid " << vltest::kNobody;
    Service::SetUp();
    evil_ = root_ + "/evil";
    // The folder is made by root and handed to nobody, so the peer can create its socket there.
    ASSERT_EQ(::mkdir(evil_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(evil_.c_str(), vltest::kNobody, vltest::kNobody), 0);
    peer_ = std::make_unique<vltest::PeerProcess>(VL_V100_PEER, std::vector<std::string>{},
                                                  vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody));
    ASSERT_TRUE(peer_->Started());
  }
  void TearDown() override {
    peer_.reset();
    Service::TearDown();
  }
  // The peer's socket, made in its own folder and moved to `to`.
  void Plant(const std::string& to) {
    // The peer listens on a socket in its own folder, and the rename then moves that socket to the
    // target path.
    ASSERT_EQ(peer_->Ask("listen " + evil_ + "/s", ""), "listening");
    ASSERT_EQ(::rename((evil_ + "/s").c_str(), to.c_str()), 0);
  }
  std::string evil_;
  std::unique_ptr<vltest::PeerProcess> peer_;
};

TEST_F(Planted, APipeOfAnotherUidIsRefused) {
  V100DeviceEntry e = V100DeviceEntry::Make();
  // A pipe name that leads into nobody's folder is refused before any request is sent.
  ASSERT_EQ(svc_->Control("bad-name ../evil/s"), "OK");
  EXPECT_EQ(Get(0, &e), kRequestNotSent);

  // Now the socket at the reader's own path belongs to nobody; both the query and V100_Open refuse
  // it.
  Plant(ReaderSocketPath("v100-0"));  // the socket file is nobody's
  EXPECT_EQ(Get(0, &e), kRequestNotSent);
  V100DeviceHandle h;
  EXPECT_EQ(V100_Open(&h), kRequestNotSent);
  EXPECT_EQ(h.transport, nullptr);
  // The file given to the service account: the peer behind it is still nobody.
  ASSERT_EQ(::lchown(ReaderSocketPath("v100-0").c_str(), 0, 0), 0);
  EXPECT_EQ(Get(0, &e), kRequestNotSent);
  EXPECT_EQ(V100_Open(&h), kRequestNotSent);
  // The peer answers 0 to "got" after all these attempts.
  EXPECT_EQ(peer_->Ask("got", "got "), "0");
}

TEST_F(Planted, AMainSocketOrFolderOfAnotherUidIsNotAsked) {
  // The service's main socket is replaced by nobody's, so the count falls back to the USB bed,
  // which is empty.
  Plant(MainSocketPath());
  uint32_t n = 9;
  EXPECT_EQ(Count(&n), 0);
  EXPECT_EQ(n, 0u) << "the USB count: no reader";
  V100DeviceHandle h;
  EXPECT_EQ(V100_Open(&h), kNoSuchReader);
  EXPECT_EQ(peer_->Ask("got", "got "), "0");
  // The service folder handed to nobody: nothing in it is used.
  svc_.reset();
  svc_ = std::make_unique<v100test::LumiService>(root_, std::vector<std::string>{"kind=3"});
  ASSERT_TRUE(svc_->ready());
  ASSERT_EQ(Count(&n), 0);
  ASSERT_EQ(n, 1u);
  // With the service folder owned by nobody the count drops to 0 and Open finds no reader. The
  // owner is restored afterwards for TearDown.
  ASSERT_EQ(::chown(ServiceDir().c_str(), vltest::kNobody, vltest::kNobody), 0);
  EXPECT_EQ(Count(&n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(V100_Open(&h), kNoSuchReader);
  ASSERT_EQ(::chown(ServiceDir().c_str(), 0, 0), 0);
}

TEST_F(Planted, AnotherUidCannotCreateOrHoldTheReaderLock) {
  // Before the service user has made the lock file, the peer cannot create it.
  EXPECT_EQ(peer_->Ask("lock LUMI/bus/usb/001/009", "lock "), "refused") << "it cannot create the file";
  auto& dev = usb_.bed->Add("/dev/bus/usb/001/009");
  (void)dev;
  // Stopping the service leaves only the USB bed, so Open picks the USB reader just added.
  svc_.reset();  // the USB reader is counted without the service
  V100DeviceHandle h;
  ASSERT_EQ(V100_Open(&h), 0);
  uint32_t type;
  ASSERT_EQ(V100_Get_Sensor_Type(&h, &type), 0);  // creates the lock file
  struct stat st;
  ASSERT_EQ(::stat(UsbLock::FileFor("LUMI/bus/usb/001/009").c_str(), &st), 0);
  // The lock file is made readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(peer_->Ask("lock LUMI/bus/usb/001/009", "lock "), "refused") << "it cannot open the file";
  // The peer's refused attempt does not stop this handle from using the reader.
  EXPECT_EQ(V100_Get_Sensor_Type(&h, &type), 0);
  EXPECT_EQ(V100_Close(&h), 0);
}

}  // namespace
