// The remote-desktop channel end to end over FreeRDP: Xvfb, vlrdpshadow (FreeRDP's shadow
// server with the channel relay) and xfreerdp with a scripted VLCHNL add-in, all inside
// this process's own network and mount namespaces (lo up, a tmpfs on /tmp, an overlay on
// the system library folder where xfreerdp looks for add-ins), against the device manager
// with its remote-desktop engine in this process, which restarts once while the relay is
// attached. Skipped, with the reason, where the
// namespaces, the overlay or the programs cannot be had.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "freerdpenv.h"
#include "recordingsink.h"
#include "relaymanager.h"
#include "remote/vlremotedev/src/rdpengine.h"
#include "remote/vlremotedev/src/tsmanager.h"
#include "vlplatform/session.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace {

using vlchnltest::Bytes;
constexpr ULONG kConsole = vlchnltest::kConsoleSession, kRemote = vlchnltest::kRemoteSession;
constexpr int kPort = 33890;
constexpr GUID kReader = vl::GuidLiteral("5E0D1C2B-0000-4000-8000-0000000000D7");

const bool g_entered = vlchnltest::EnterFreeRdpNamespaces(VL_SCRIPT_ADDIN);
using vlchnltest::AppendRecord;
using vlchnltest::WaitForLine;

Bytes Event(ULONG group, ULONG code, ULONG count = 0, const VL_EVPARAM* params = nullptr) {
  VL_OPER_EVENT h{};
  h.uGroup = group;
  h.uType = code;
  h.DevUID = kReader;
  return vlchnltest::EventMessage(h, count, params);
}

// Waits for the relay of the remote session (the bound only turns a hang into a failure).
bool WaitForRelay(CVLServerVCEngine& engine) {
  for (int i = 0; i < 3000; ++i) {
    if (engine.HasRelay(kRemote)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class RdpOverFreeRdp : public vltest::RootTest {
 protected:
  void SetUp() override {
    if (!g_entered) GTEST_SKIP() << "no private namespaces here: " << vlchnltest::NamespaceProblem();
    RootTest::SetUp();
    home_ = root_ + "/home";
    mkdir(home_.c_str(), 0700);
    log_ = root_ + "/addin.log";
    WriteScript();
  }
  // The client's side: its peer record (kind 4), its reader, a touch with a sample, and
  // a fingerprint-transferred event of its own that the server drops.
  void WriteScript() {
    std::string script;
    VLCHNL_CLIENT_INFO peer{};
    peer.dwKind = VLCHNL_PEER_ICA_CLIENT;
    CHeapBlob info, connect;
    VlChnlWriteClientInfo(peer, info);
    VlChnlBuildMessage(VLCHNL_MSG_CONNECT, &info, connect);
    AppendRecord(script, Bytes(connect.pbData, connect.pbData + connect.cbData));
    Bytes rec = vlchnltest::DeviceRecord(kReader);
    VL_EVPARAM dev{};
    dev.EvParamID = 4;
    dev.EvValue.SetBlob(static_cast<DWORD>(rec.size()), rec.data());
    AppendRecord(script, Event(1, 204, 1, &dev));
    AppendRecord(script, Event(2, 4));
    Bytes sample(3000, 0x5A);
    VL_EVPARAM pair[2] = {{}, {}};
    pair[0].EvValue.SetULong(1);
    pair[1].EvValue.SetBlob(static_cast<DWORD>(sample.size()), sample.data());
    AppendRecord(script, Event(3, 1, 2, pair));
    AppendRecord(script, Event(2, 9));
    AppendRecord(script, Event(2, 7));
    ASSERT_TRUE(vltest::WriteFile(root_ + "/script.bin", script));
  }
  std::vector<std::pair<std::string, std::string>> Env(const std::string& display) {
    return {{"DISPLAY", display},
            {"HOME", home_},
            {"VL_ROOT", root_},
            {"WLOG_LEVEL", "WARN"},
            {"WLOG_APPENDER", "FILE"},
            {"WLOG_FILEAPPENDER_OUTPUT_FILE_PATH", root_},
            {"VLCHNL_ADDIN_SCRIPT", root_ + "/script.bin"},
            {"VLCHNL_ADDIN_LOG", log_}};
  }
  std::string home_, log_;
};

TEST_F(RdpOverFreeRdp, ReaderEventsAndChunkedWritesThroughTheRelay) {
  vltest::PeerOptions xo;
  xo.env = {{"HOME", home_}};
  vltest::PeerProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, xo);
  const std::string display = ":" + xvfb.Line(20000);
  ASSERT_NE(display, ":") << "Xvfb did not start";

  // The host side: the device manager with its remote-desktop engine.
  std::optional<vlchnltest::RelayManager> m;
  m.emplace();
  ASSERT_TRUE(m->Start());

  vltest::PeerOptions so;
  so.env = Env(display);
  vltest::PeerProcess server(VL_RDPSHADOW,
                             {"/bind-address:127.0.0.1", "/port:" + std::to_string(kPort), "-auth", "/sec:tls"}, so);
  ASSERT_EQ(server.Expect("vlrdpshadow: listening on port ", 30000), std::to_string(kPort));
  ASSERT_EQ(vlchnltest::WriteConsoleAndRemote({server.Pid()}), ERROR_SUCCESS);

  vltest::PeerOptions co;
  co.env = Env(display);
  vltest::PeerProcess client("/usr/bin/xfreerdp",
                             {"/v:127.0.0.1:" + std::to_string(kPort), "/cert:ignore", "/sec:tls", "/u:bob",
                              "/p:unused", "/vc:vlchnl", "/size:320x240", "-gfx", "-grab-keyboard"},
                             co);
  // The relay of the server process attaches when the peer has connected.
  ASSERT_TRUE(WaitForRelay(*m->engine)) << "no relay from vlrdpshadow; add-in log:\n" << vltest::ReadFile(log_);
  // The host restarts: the relay connects to the new one.
  m.reset();
  m.emplace();
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(WaitForRelay(*m->engine)) << "the relay did not come back";
  auto& mgr = m->mgr;
  auto& sink = m->sink;
  CVLServerVCEngine* engine = m->engine;
  // The client drops what arrives before it has opened its end.
  ASSERT_TRUE(WaitForLine(log_, "open")) << vltest::ReadFile(log_);

  ASSERT_EQ(mgr->WTSessionChange(kRemote, WTS_REMOTE_CONNECT), S_OK);
  std::vector<vlchnltest::Seen> seen = sink->WaitFor(4);
  ASSERT_EQ(seen.size(), 4u) << "add-in log:\n" << vltest::ReadFile(log_);
  EXPECT_EQ(seen[0].header.uGroup, 1u);
  EXPECT_EQ(seen[0].header.uType, 101u);
  EXPECT_EQ(seen[0].header.DevUID, kReader);
  for (auto& s : seen) {
    EXPECT_EQ(s.header.SessionID, static_cast<LONG>(kRemote));
    EXPECT_EQ(s.header.VendorUID, CLSID_VLTSDeviceManager);
  }
  EXPECT_EQ(seen[1].header.uGroup, 2u);
  EXPECT_EQ(seen[1].header.uType, 4u);
  EXPECT_EQ(seen[2].header.uGroup, 2u) << "the sample becomes fingerprint transferred";
  EXPECT_EQ(seen[2].header.uType, 9u);
  ASSERT_EQ(seen[2].params.size(), 2u) << "the sample and the reader's description";
  EXPECT_EQ(seen[2].params[0].EvValue.blob.cbData, 3000u);
  EXPECT_EQ(seen[2].params[1].EvValue.blob.cbData, sizeof(VL_DEVICE_INFO_EX));
  EXPECT_EQ(seen[3].header.uType, 7u) << "the client's own code 9 was dropped";
  ULONG n = 0;
  EXPECT_EQ(mgr->GetDeviceCount(kRemote, &n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(mgr->GetDeviceCount(kConsole, &n), S_OK);
  EXPECT_EQ(n, 0u) << "not listed for the console session";

  // Toward the kind-4 peer a 4000-byte message goes out as three chunks.
  Bytes big(4000, 0x42);
  ASSERT_EQ(engine->WriteChannelData(kRemote, big.data(), 4000), S_OK);
  EXPECT_TRUE(WaitForLine(log_, "recv 1608 1 4000")) << vltest::ReadFile(log_);
  EXPECT_TRUE(WaitForLine(log_, "recv 1608 0 4000"));
  EXPECT_TRUE(WaitForLine(log_, "recv 808 2 4000"));

  // The client goes away: its reader is reported gone.
  client.Kill();
  seen = sink->WaitFor(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].header.uGroup, 1u);
  EXPECT_EQ(seen[4].header.uType, 102u);
  EXPECT_EQ(seen[4].header.DevUID, kReader);
  EXPECT_EQ(mgr->GetDeviceCount(kRemote, &n), S_OK);
  EXPECT_EQ(n, 0u);
  server.Kill();  // neither reads its input: no need to wait for them to end
  xvfb.Kill();
}

}  // namespace
