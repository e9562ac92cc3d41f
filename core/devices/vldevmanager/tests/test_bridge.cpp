// Real processes: the multiplexor in a vlhostproc -Foreground child, reached through the
// test bridge by two client processes of one session, each with a real callback object
// on its own mailslot. As root the second client runs as another user.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "opstest.h"
#include "vldevmanager/tests/modules/testbridge.h"
#include "vlhostproc/tests/hostchild.h"
#include "vltest/peer.h"

namespace {

using vltest::DevTest;
using vltest::PeerProcess;

constexpr const char* kUnknown = "80070002";

class Bridge : public DevTest {
 protected:
  void TearDown() override {
    if (host_) {
      int status = 0;
      host_->Terminate();
      EXPECT_TRUE(WaitFor([&] { return host_->Exited(&status); })) << host_->Stderr();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_->Stderr();
      host_.reset();
    }
    DevTest::TearDown();
  }

  // The multiplexor, vendor 1, the test operation, the bridge and the callback proxy in
  // the root's registry; the host started.
  void StartHost() {
    RegisterVendor(1);
    vltest::RegisterTestOperations();
    {
      vl::RegKey k;
      ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kSysComponentsKey, vl::KEY_ALL_ACCESS, k),
                ERROR_SUCCESS);
      ASSERT_EQ(k.SetString(u"CVLMultiplexor", vl::GuidToWString(CLSID_VLMultiplexor) + u":" +
                                                   vl::W(std::string(VL_DEVMANAGER_MODULE))),
                ERROR_SUCCESS);
      ASSERT_EQ(k.SetString(u"TestBridge", vl::GuidToWString(CLSID_TestBridge) + u":" +
                                               vl::W(std::string(VL_TEST_BRIDGE_MODULE))),
                ERROR_SUCCESS);
    }
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(vlcallback::GetCallbackDllProc("DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
    vl::RegResetCache();

    host_.emplace(root_ + "/host-stderr.txt");
    ASSERT_TRUE(host_->Start());
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return vltest::HostChild::Serving() || host_->Exited(&status); }));
    ASSERT_NE(host_->Pid(), 0) << host_->Stderr();
  }

  // A client process; its lines are waited for up to 20 s.
  static std::unique_ptr<PeerProcess> Client(bool otherUser) {
    vltest::PeerOptions o;
    if (otherUser) {
      o = vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody);
      o.stage.push_back(std::string(getenv("VL_MODULE_DIR")) + "/libvlcallback.so");
    }
    o.waitMs = 20000;
    return std::make_unique<PeerProcess>(VL_TEST_BRIDGE_CLIENT,
                                         otherUser ? std::vector<std::string>{"staged"} : std::vector<std::string>{}, o);
  }
  static HRESULT Raise(ULONG type) { return CallTestBridge(TestBridgeRequest(VLTB_RAISE, 0, static_cast<int32_t>(type))).hr; }
  static HRESULT Get(uint32_t handle) { return CallTestBridge(TestBridgeRequest(VLTB_GET, handle)).hr; }

  // A started operation of the client at level; its handle.
  static uint32_t StartOperation(PeerProcess& client, ULONG level) {
    const std::string created = client.Ask("create " + std::to_string(level), "created ");
    EXPECT_EQ(created.substr(0, 9), "00000000 ") << created;
    uint32_t handle = static_cast<uint32_t>(std::stoul(created.size() > 9 ? created.substr(9) : "0"));
    EXPECT_EQ(client.Ask("start " + std::to_string(handle), "start "), "00000000");
    return handle;
  }
  // The client's lines up to and including its next reader event; its type, "" when none
  // comes.
  static std::string NextReaderEvent(PeerProcess& client, std::vector<std::string>* before, int ms) {
    for (;;) {
      std::string l = client.Line(ms);
      if (l.empty()) return "";
      if (l.rfind("event 2 ", 0) == 0) return l.substr(8);
      if (before) before->push_back(l);
    }
  }

  std::optional<vltest::HostChild> host_;
};

TEST_F(Bridge, OnlyTheActiveClientGetsReaderEventsAndTheOtherTakesOverWhenItDies) {
  const bool root = geteuid() == 0;
  if (!root) std::cerr << "not root: both clients run as this user; the checks of another user are skipped\n";
  // A client's first line: "ready <pid>", or the step that failed.
  auto ready = [](PeerProcess& c) {
    const std::string l = c.Line();
    return l.empty() ? "no line, exit " + std::to_string(c.Wait(5000)) : l;
  };
  // The first, of the system account, makes the run folders as the service would; another
  // user could not, so the second starts after it.
  auto first = Client(false);
  const std::string firstReady = ready(*first);
  ASSERT_EQ(firstReady.rfind("ready ", 0), 0u) << firstReady;
  auto second = Client(root);
  const std::string secondReady = ready(*second);
  ASSERT_EQ(secondReady.rfind("ready ", 0), 0u) << secondReady;
  vltest::ConsoleIsSessionThree({first->Pid(), second->Pid()});
  StartHost();

  // The first client's operation ranks above the second's and is never asked.
  const uint32_t top = StartOperation(*first, 1);
  const uint32_t asked = StartOperation(*second, 2);
  EXPECT_NE(top, asked);

  if (root) {
    // Another user's calls find no operation; the operation stays as it was.
    for (const char* call : {"start", "stop", "get", "led"}) {
      EXPECT_EQ(second->Ask(std::string(call) + " " + std::to_string(top) + " 3", std::string(call) + " "), kUnknown)
          << call;
    }
    EXPECT_EQ(second->Ask("delete " + std::to_string(top), "delete "), "00000001");
    EXPECT_EQ(first->Ask("get " + std::to_string(top), "get "), "00000000");
  }

  ASSERT_EQ(Raise(AD_FPEVENT_FINGER_TOUCHED), S_OK);
  EXPECT_EQ(NextReaderEvent(*first, nullptr, 20000), std::to_string(AD_FPEVENT_FINGER_TOUCHED));

  // Its process ends: the next delivery to it fails and deletes its operation.
  first->Kill();
  ASSERT_EQ(Raise(AD_FPEVENT_FINGER_GONE), S_OK);
  EXPECT_TRUE(WaitFor([&] { return Get(top) == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); }));
  EXPECT_EQ(Get(asked), S_OK);

  // The second client is asked, answers from its own process naming itself, and gets
  // the event: its first reader event is one raised after the first client's deletion. A
  // raise is repeated only when the answer missed the host's wait.
  std::vector<std::string> lines;
  std::string type;
  for (int attempt = 0; attempt < 5 && type.empty(); ++attempt) {
    ASSERT_EQ(Raise(AD_FPEVENT_SAMPLE_QUALITY), S_OK);
    type = NextReaderEvent(*second, &lines, 5000);
  }
  EXPECT_EQ(type, std::to_string(AD_FPEVENT_SAMPLE_QUALITY));
  const std::string pid = std::to_string(second->Pid());
  auto q = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.rfind("asked ", 0) == 0; });
  ASSERT_NE(q, lines.rend()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(q->ends_with(" pids=" + pid)) << *q;  // only it subscribes at level 2
  EXPECT_NE(std::find(lines.begin(), lines.end(), "answered 00000000"), lines.end());
}

}  // namespace
