// The provider in a real host service process: a probe component subscribed to every
// change sees Group Policy changes made with vlreg while the host runs, the cache file
// and CachedInfo keep the values over a stop, and changes made while the host was
// stopped arrive after the restart.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "vlhostproc/tests/hosttest.h"
#include "vlhostproc/tests/modules/testitf.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/namedobj.h"
#include "vlserverinfo/src/serverinfo.h"
#include "vlserverinfo/tests/modules/policyprobe.h"
#include "vltest/peer.h"

using namespace vltest;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(30);

const std::string kBin = VL_POLICY_BIN_DIR;
const std::string kProvider = std::string(VL_POLICY_MODULE_DIR) + "/libvlserverinfo.so";
const std::string kProbe = std::string(VL_POLICY_PROBE_DIR) + "/libvltestpolicyprobe.so";
const std::string kOstrel = "HKLM\\SOFTWARE\\Policies\\Veltrane\\Ostrel";

class PolicyHost : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    notices_ = root_ + "/notices.txt";
    AddSystem(u"CServerInfo", CLSID_ServerInfo, kProvider);
    AddSystem(u"Listener", CLSID_TestHostListener, kListener);
    AddSystem(u"Probe", CLSID_TestPolicyProbe, kProbe);
  }
  void TearDown() override {
    if (host_) host_->Kill();
    host_.reset();
    HostTest::TearDown();
  }

  static bool HostStarted() {
    auto ev = vl::NamedEvent::Open(u"Global\\{AA2FD877-ED65-4499-9C86-D90FB5CC1F9D}", vl::NamedAccess::Wait);
    return ev && ev->IsSignalled();
  }
  void Start() {
    PeerOptions opts;
    opts.env = {{"VL_TEST_NOTICES", notices_}};
    host_ = std::make_unique<PeerProcess>(kBin + "/vlhostproc", std::vector<std::string>{"-Foreground"}, opts);
    auto until = Clock::now() + kLimit;
    while (!HostStarted() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(HostStarted());
  }
  void Stop() {
    ASSERT_EQ(kill(host_->Pid(), SIGTERM), 0);
    EXPECT_EQ(host_->Wait(30000), 0);
    host_.reset();
    vl::RegResetCache();
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    std::ifstream in(notices_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits until the probe wrote more than n notices; the one after them.
  std::string NoticeAfter(size_t n) const {
    auto until = Clock::now() + kLimit;
    while (Clock::now() < until) {
      auto all = Notices();
      if (all.size() > n) return all[n];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "(none)";
  }
  static void Vlreg(const std::vector<std::string>& args) {
    PeerOptions opts;
    opts.pipeStderr = true;
    PeerProcess p(kBin + "/vlreg", args, opts);
    PeerResult r = p.Communicate();
    EXPECT_EQ(r.rc, 0) << r.err;
  }

  std::string notices_;
  std::unique_ptr<PeerProcess> host_;
};

TEST_F(PolicyHost, NoticesFollowTheRunningHostAndItsRestart) {
  Vlreg({"set", kOstrel, "/v", "Kept", "/t", "REG_DWORD", "/d", "1"});
  Vlreg({"set", kOstrel, "/v", "Changed", "/d", "before"});
  Start();
  EXPECT_EQ(NoticeAfter(0), "Changed|80070032||00000000|s:before;Kept|80070032||00000000|d:1");

  // A change while the host runs.
  Vlreg({"set", kOstrel, "/v", "Deleted", "/t", "REG_QWORD", "/d", "0x10"});
  EXPECT_EQ(NoticeAfter(1), "Deleted|80070032||00000000|q:16");

  // The stop saves the values to the cache file and CachedInfo.
  Stop();
  std::ifstream in(vlsi::CacheFilePath(), std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  vlsi::ValueMap saved;
  ASSERT_EQ(vlsi::DecodeCacheFile(file, saved), S_OK);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[u"Changed"].str, u"before");
  EXPECT_EQ(saved[u"Deleted"].num, 16u);
  EXPECT_EQ(saved[u"Kept"].num, 1u);
  const std::u16string cached = u"SOFTWARE\\Veltrane\\Applications\\Logon\\CachedInfo";
  std::u16string text;
  DWORD kept = 0;
  EXPECT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, cached, u"Changed", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"before");
  EXPECT_EQ(vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, cached, u"Kept", kept), ERROR_SUCCESS);
  EXPECT_EQ(kept, 1u);

  // Changes while it is stopped arrive after the restart, measured against the cache.
  Vlreg({"set", kOstrel, "/v", "Changed", "/d", "after"});
  Vlreg({"delete", kOstrel, "/v", "Deleted"});
  Vlreg({"set", kOstrel, "/v", "Created", "/t", "REG_DWORD", "/d", "7"});
  Start();
  EXPECT_EQ(NoticeAfter(2),
            "Changed|00000000|s:before|00000000|s:after;Created|80070032||00000000|d:7;Deleted|00000000|q:16|80070002|");
  Stop();
}

}  // namespace
