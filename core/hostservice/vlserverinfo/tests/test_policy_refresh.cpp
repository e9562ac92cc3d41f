// Group Policy refreshes made by vlreg child processes reach the provider in this
// process: one rebuild per refresh, its notice with previous and current values, and a
// release that waits for a refresh callback still running.
#include <atomic>
#include <thread>

#include "vlplatform/regtext.h"
#include "vlserverinfo/tests/support/notifytest.h"
#include "vltest/peer.h"

using namespace vltest;

namespace {

const std::string kVlreg = std::string(VL_POLICY_BIN_DIR) + "/vlreg";
const std::string kOstrel = "HKLM\\SOFTWARE\\Policies\\Veltrane\\Ostrel";

int Vlreg(const std::vector<std::string>& args, const std::string& input = "") {
  vltest::PeerOptions opts;
  opts.pipeStderr = true;
  vltest::PeerProcess p(kVlreg, args, opts);
  vltest::PeerResult r = p.Communicate(input);
  EXPECT_EQ(r.rc, 0) << r.err;
  return r.rc;
}

// A subscriber that holds its callback until Open(); Entered() waits until it is inside.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::atomic<bool> returned{false};

  HRESULT Hold() {
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
    returned = true;
    return S_OK;
  }
  bool Entered() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

class PolicyRefresh : public NotifyTest {
 protected:
  // A subscriber of the value Gate, and a refresh of it that is now held inside it.
  void HoldARefresh() {
    gateRec_ = MakeRecorder();
    gateRec_->onNotice = [this](const Notice&) { return gate_.Hold(); };
    Subscribe(gateRec_, u"Gate");
    Vlreg({"set", kOstrel, "/v", "Gate", "/t", "REG_DWORD", "/d", "1"});
    ASSERT_TRUE(gate_.Entered());
  }
  void TearDown() override {
    gate_.Open();
    NotifyTest::TearDown();
  }
  Gate gate_;
  vl::ComPtr<Recorder> gateRec_;
};

// Changes, additions and deletions by separate vlreg processes while one refresh is still
// being delivered arrive together in the next rebuild's notice.
TEST_F(PolicyRefresh, VlregChangesArriveInOneNotice) {
  SetDword(Source::Of(Source::Gpo), u"Probe\\Changed", 1);
  SetString(Source::Of(Source::Gpo), u"Probe\\Deleted", u"old");
  ASSERT_EQ(info_->GetInfo(0, nullptr), S_OK);
  auto probe = MakeRecorder();
  Subscribe(probe, u"Probe");
  const size_t seen = probe->Count();  // the first load's values

  HoldARefresh();
  Vlreg({"set", kOstrel + "\\Probe", "/v", "Changed", "/t", "REG_DWORD", "/d", "5"});
  Vlreg({"set", kOstrel + "\\Probe", "/v", "Created", "/d", "new"});
  Vlreg({"delete", kOstrel + "\\Probe", "/v", "Deleted"});
  gate_.Open();
  EXPECT_EQ(probe->WaitAfter(seen), (Notice{"Probe\\Changed|00000000|d:1|00000000|d:5",
                                            "Probe\\Created|80070032||00000000|s:new",
                                            "Probe\\Deleted|00000000|s:old|80070002|"}));
  EXPECT_EQ(Ask(info_.Get(), u"Probe\\Changed").text, "d:5");
}

TEST_F(PolicyRefresh, ImportOfTwoHundredValuesIsOneNotice) {
  ASSERT_EQ(info_->GetInfo(0, nullptr), S_OK);
  auto rec = MakeRecorder();
  Subscribe(rec, u"Bulk");
  std::string text = std::string(vl::kRegFileHeader) + "\n\n[" + kOstrel + "\\Bulk]\n";
  Notice expected;
  for (int i = 0; i < 200; ++i) {
    std::string name = vl::Format("V%03d", i);
    text += "\"" + name + "\"=dword:" + vl::Format("%08x", i) + "\n";
    expected.push_back("Bulk\\" + name + "|80070032||00000000|d:" + std::to_string(i));
  }
  text += "\n" + std::string(vl::kRegFileEnd) + "\n";
  Vlreg({"import", "-"}, text);
  EXPECT_EQ(rec->WaitAfter(0), expected);
}

// Separate writes inside the machine section make one refresh once it is left.
TEST_F(PolicyRefresh, WritesInsideTheSectionArriveTogetherAfterIt) {
  const Source gpo = Source::Of(Source::Gpo);
  SetDword(gpo, u"Inner\\Gone", 1);
  ASSERT_EQ(info_->GetInfo(0, nullptr), S_OK);
  auto rec = MakeRecorder();
  Subscribe(rec, u"Inner");
  Notice n = ChangeGroupPolicy(*rec, [&] {
    SetDword(gpo, u"Inner\\A", 1);
    SetString(gpo, u"Inner\\B", u"b");
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, std::u16string(kGpoKey) + u"\\Inner", vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.DeleteValue(u"Gone"), ERROR_SUCCESS);
  });
  EXPECT_EQ(n, (Notice{"Inner\\A|80070032||00000000|d:1", "Inner\\B|80070032||00000000|s:b",
                       "Inner\\Gone|00000000|d:1|80070002|"}));
}

// The final release (no Term first) while a refresh callback is held in a subscriber:
// the release returns only after the callback did.
TEST_F(PolicyRefresh, ReleaseWaitsForARunningRefreshCallback) {
  ASSERT_EQ(info_->GetInfo(0, nullptr), S_OK);
  HoldARefresh();
  std::atomic<bool> releasing{false}, callbackDoneFirst{false};
  std::thread releaser([&] {
    notify_.Reset();
    info_.Reset();
    releasing = true;
    host_.Reset();
    RevokeHost();  // the last reference: the provider's final release
    callbackDoneFirst = gate_.returned.load();
  });
  while (!releasing) std::this_thread::yield();
  // Gives the release time to reach its wait; the result does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate_.Open();
  releaser.join();
  EXPECT_TRUE(callbackDoneFirst);
}

}  // namespace
