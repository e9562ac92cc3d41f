// The remote-desktop engine over its relay socket, with this test playing the relay:
// admission by the relay's process, the connection request, chunked writes toward a
// kind-4 peer, the disconnect, oversized packets and a relay that goes away; relays of a
// second uid (nobody) for sessions that are not theirs or not remote are refused.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "recordingsink.h"
#include "relaymanager.h"
#include "remote/vlremotedev/src/rdpengine.h"
#include "remote/vlremotedev/src/tsmanager.h"
#include "vlplatform/session.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace {

using vlchnltest::Bytes;
constexpr ULONG kConsole = 1, kRemote = 3, kNobodys = 4;

class RecordingManager : public IVLChnlEventSink {
 public:
  HRESULT NotifyDeviceManger(const VL_OPER_EVENT* h, ULONG, const VL_EVPARAM*) override {
    std::lock_guard<std::mutex> g(m);
    events.push_back(*h);
    cv.notify_all();
    return S_OK;
  }
  void ChannelLost(ULONG session) override {
    std::lock_guard<std::mutex> g(m);
    lost.push_back(session);
    cv.notify_all();
  }
  // Waits for n events and k lost channels (the bound only turns a hang into a failure).
  void WaitFor(size_t n, size_t k = 0) {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(20), [&] { return events.size() >= n && lost.size() >= k; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<VL_OPER_EVENT> events;
  std::vector<ULONG> lost;
};

int ConnectRelay(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the engine closes the relay (within the bound).
bool Refused(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) return false;
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

Bytes Packet(int fd) {
  Bytes b(kMaxChannelMessage);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) return {};
  ssize_t n = recv(fd, b.data(), b.size(), 0);
  b.resize(n > 0 ? n : 0);
  return b;
}

ULONG TypeOf(const Bytes& msg) {
  ULONG type = 99;
  CHeapBlob payload;
  EXPECT_EQ(VlChnlReadMessage(msg.data(), static_cast<ULONG>(msg.size()), type, payload), S_OK);
  return type;
}

Bytes EventMessage(ULONG group, ULONG code, const GUID& dev = GUID{}, ULONG count = 0,
                   const VL_EVPARAM* params = nullptr) {
  VL_OPER_EVENT h{};
  h.uGroup = group;
  h.uType = code;
  h.DevUID = dev;
  return vlchnltest::EventMessage(h, count, params);
}

void SendChunks(int fd, const Bytes& msg, size_t upTo = SIZE_MAX) {
  size_t i = 0;
  VlChnlSplit(msg.data(), static_cast<ULONG>(msg.size()), [&](const BYTE* c, ULONG n) {
    if (i++ >= upTo) return false;
    return send(fd, c, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  });
}

class RdpEngineTest : public vltest::RootTest {
 public:
  void SetUp() override {
    RootTest::SetUp();
    WriteTable({getpid()}, {});
  }
  // The remote session 3 (user 1001) lists remotePids; nobody's console-less local
  // session 4 lists nobodyPids.
  void WriteTable(std::vector<pid_t> remotePids, std::vector<pid_t> nobodyPids) {
    vl::session::SessionInfo console, remote, local;
    console.id = kConsole;
    console.console = console.connected = console.active = true;
    console.uid = 1000;
    console.user = "alice";
    remote.id = kRemote;
    remote.remote = remote.connected = remote.active = true;
    remote.uid = 1001;
    remote.user = "bob";
    remote.pids = std::move(remotePids);
    local.id = kNobodys;
    local.connected = true;
    local.uid = vltest::kNobody;
    local.user = "nobody";
    local.pids = std::move(nobodyPids);
    ASSERT_EQ(vl::session::WriteSessionTable({console, remote, local}), ERROR_SUCCESS);
  }
};

TEST_F(RdpEngineTest, ConnectChunkedWritesAndDisconnect) {
  RecordingManager mgr;
  CVLServerVCEngine engine(&mgr);
  ASSERT_EQ(engine.ListenStatus(), S_OK);
  int relay = ConnectRelay(engine.SocketPath());
  ASSERT_GE(relay, 0);
  ASSERT_EQ(engine.AddSession(kRemote), S_OK);
  Bytes first = Packet(relay);
  EXPECT_EQ(TypeOf(first), VLCHNL_MSG_CONNECT) << "the connection request goes out whole";

  // Toward an unknown peer a message is one write; toward kind 4 it is chunked.
  Bytes big(4000, 0x42);
  ASSERT_EQ(engine.WriteChannelData(kRemote, big.data(), 4000), S_OK);
  EXPECT_EQ(Packet(relay).size(), 4000u);
  VLCHNL_CLIENT_INFO peer{};
  peer.dwKind = VLCHNL_PEER_ICA_CLIENT;
  CHeapBlob info, msg;
  VlChnlWriteClientInfo(peer, info);
  VlChnlBuildMessage(VLCHNL_MSG_CONNECT, &info, msg);
  SendChunks(relay, Bytes(msg.pbData, msg.pbData + msg.cbData));
  SendChunks(relay, EventMessage(2, 4));
  mgr.WaitFor(1);  // delivered in order: the peer record is stored
  VLCHNL_CLIENT_INFO stored{};
  ASSERT_TRUE(engine.PeerInfo(kRemote, stored));
  ASSERT_EQ(stored.dwKind, VLCHNL_PEER_ICA_CLIENT);
  ASSERT_EQ(engine.WriteChannelData(kRemote, big.data(), 4000), S_OK);
  const size_t sizes[] = {1608, 1608, 808};
  const uint32_t flags[] = {1, 0, 2};
  for (int i = 0; i < 3; ++i) {
    Bytes c = Packet(relay);
    ASSERT_EQ(c.size(), sizes[i]);
    VLCHNL_CHUNK_HEADER h;
    std::memcpy(&h, c.data(), sizeof h);
    EXPECT_EQ(h.dwFlags, flags[i]);
    EXPECT_EQ(h.dwTotalLength, 4000u);
  }
  {
    std::lock_guard<std::mutex> g(mgr.m);
    ASSERT_EQ(mgr.events.size(), 1u);
    EXPECT_EQ(mgr.events[0].SessionID, static_cast<LONG>(kRemote));
  }

  // Delete: the relay hears the disconnect; the relay stays and serves a new client.
  EXPECT_TRUE(engine.DeleteSession(kRemote));
  Bytes bye = Packet(relay);
  ASSERT_FALSE(bye.empty());
  VLCHNL_CHUNK_HEADER h;
  std::memcpy(&h, bye.data(), sizeof h);
  EXPECT_EQ(h.dwFlags, 3u) << "a kind-4 peer gets its disconnect as a whole chunk";
  EXPECT_EQ(TypeOf(Bytes(bye.begin() + sizeof h, bye.end())), VLCHNL_MSG_DISCONNECT);
  EXPECT_FALSE(engine.DeleteSession(kRemote));
  ASSERT_EQ(engine.AddSession(kRemote), S_OK);
  EXPECT_EQ(TypeOf(Packet(relay)), VLCHNL_MSG_CONNECT);
  close(relay);
}

TEST_F(RdpEngineTest, OversizedPacketAndVanishingRelayDropTheMessageInProgress) {
  RecordingManager mgr;
  CVLServerVCEngine engine(&mgr);
  int relay = ConnectRelay(engine.SocketPath());
  ASSERT_EQ(engine.AddSession(kRemote), S_OK);
  Packet(relay);
  // The first chunk of a long message, then an oversized packet.
  Bytes big(3000, 0);
  VL_EVPARAM p{};
  p.EvValue.SetBlob(3000, big.data());
  Bytes longMsg = EventMessage(2, 14, GUID{}, 1, &p);
  SendChunks(relay, longMsg, 1);
  Bytes oversized(kChunkBytes + 1, 0);
  ASSERT_EQ(send(relay, oversized.data(), oversized.size(), 0), static_cast<ssize_t>(oversized.size()));
  // The rest of the long message is stray now; a later message is delivered.
  size_t i = 0;
  VlChnlSplit(longMsg.data(), static_cast<ULONG>(longMsg.size()), [&](const BYTE* c, ULONG n) {
    if (i++ > 0) send(relay, c, n, 0);
    return true;
  });
  SendChunks(relay, EventMessage(2, 7));
  // The relay goes away in the middle of a message.
  SendChunks(relay, longMsg, 1);
  close(relay);
  mgr.WaitFor(1, 1);
  {
    std::lock_guard<std::mutex> g(mgr.m);
    ASSERT_EQ(mgr.events.size(), 1u);
    EXPECT_EQ(mgr.events[0].uType, 7u);
    ASSERT_EQ(mgr.lost.size(), 1u);
    EXPECT_EQ(mgr.lost[0], kRemote);
  }
  // The silent client is still deleted (its term wait runs out), and a new relay for
  // the session serves the next client.
  EXPECT_TRUE(engine.DeleteSession(kRemote));
  int again = ConnectRelay(engine.SocketPath());
  ASSERT_EQ(engine.AddSession(kRemote), S_OK);
  EXPECT_EQ(TypeOf(Packet(again)), VLCHNL_MSG_CONNECT);
  close(again);
}

TEST_F(RdpEngineTest, RelaysOutsideARemoteSessionAreRefused) {
  RecordingManager mgr;
  CVLServerVCEngine engine(&mgr);
  int first = ConnectRelay(engine.SocketPath());
  ASSERT_GE(first, 0);
  ASSERT_EQ(engine.AddSession(kRemote), S_OK);  // the first relay was admitted
  int second = ConnectRelay(engine.SocketPath());
  EXPECT_TRUE(Refused(second)) << "a second relay for the session";
  close(second);
  EXPECT_EQ(TypeOf(Packet(first)), VLCHNL_MSG_CONNECT) << "the first relay is kept";

  WriteTable({}, {});
  int outside = ConnectRelay(engine.SocketPath());
  EXPECT_TRUE(Refused(outside)) << "a process in no session";
  close(outside);
  close(first);
}

// A relay run as nobody for session: the child connects once its pid is in the table
// and reports 0 when the engine closes the connection.
int NobodyRelay(RdpEngineTest& t, const std::string& path, bool inRemote) {
  int go[2];
  if (pipe(go) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    char b;
    if (read(go[0], &b, 1) != 1) _exit(3);
    if (setresgid(vltest::kNobody, vltest::kNobody, vltest::kNobody) != 0 ||
        setresuid(vltest::kNobody, vltest::kNobody, vltest::kNobody) != 0)
      _exit(4);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() < sizeof a.sun_path - 1 ? path.size() : sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) _exit(1);
    _exit(recv(fd, &b, 1, MSG_DONTWAIT) == 0 ? 0 : 1);
  }
  close(go[0]);
  if (inRemote)
    t.WriteTable({getpid(), pid}, {});
  else
    t.WriteTable({getpid()}, {pid});
  char b = 1;
  int rc = -1;
  if (write(go[1], &b, 1) == 1) {
    int st = 0;
    waitpid(pid, &st, 0);
    rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(go[1]);
  return rc;
}

TEST_F(RdpEngineTest, SecondUidRelaysAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  RecordingManager mgr;
  CVLServerVCEngine engine(&mgr);
  EXPECT_EQ(NobodyRelay(*this, engine.SocketPath(), true), 0) << "nobody's relay for bob's remote session";
  EXPECT_EQ(NobodyRelay(*this, engine.SocketPath(), false), 0) << "nobody's relay for its own local session";
  // Nothing was admitted: the session's client still waits for a relay.
  int relay = ConnectRelay(engine.SocketPath());
  ASSERT_EQ(engine.AddSession(kRemote), S_OK);
  EXPECT_EQ(TypeOf(Packet(relay)), VLCHNL_MSG_CONNECT);
  close(relay);
}

// The device manager with its own remote-desktop engine: a remote connect opens the
// channel over the admitted relay; the client's reader appears for that session only,
// its sample is rewritten, and the relay going away reports the reader gone.
TEST_F(RdpEngineTest, ManagerOverTheRelay) {
  vlchnltest::RelayManager m;
  ASSERT_TRUE(m.Start());
  auto& mgr = m.mgr;
  auto& sink = m.sink;
  CVLServerVCEngine* engine = m.engine;

  int relay = ConnectRelay(engine->SocketPath());
  ASSERT_EQ(mgr->WTSessionChange(kRemote, 3), S_OK);
  EXPECT_EQ(TypeOf(Packet(relay)), VLCHNL_MSG_CONNECT);
  constexpr GUID kReader = vl::GuidLiteral("5E0D1C2B-0000-4000-8000-0000000000C1");
  Bytes rec = vlchnltest::DeviceRecord(kReader);
  VL_EVPARAM p{};
  p.EvValue.SetBlob(static_cast<DWORD>(rec.size()), rec.data());
  SendChunks(relay, EventMessage(1, 204, kReader, 1, &p));
  Bytes sample{7, 7, 7};
  VL_EVPARAM pair[2] = {{}, {}};
  pair[1].EvValue.SetBlob(3, sample.data());
  pair[0].EvValue.SetULong(1);
  SendChunks(relay, EventMessage(3, 1, kReader, 2, pair));
  std::vector<vlchnltest::Seen> seen = sink->WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.uType, 101u);
  EXPECT_EQ(seen[0].header.SessionID, static_cast<LONG>(kRemote));
  EXPECT_EQ(seen[0].header.DevUID, kReader);
  EXPECT_EQ(seen[1].header.uGroup, 2u);
  EXPECT_EQ(seen[1].header.uType, 9u);
  EXPECT_EQ(seen[1].params.size(), 2u);
  ULONG n = 0;
  EXPECT_EQ(mgr->GetDeviceCount(kRemote, &n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(mgr->GetDeviceCount(kConsole, &n), S_OK);
  EXPECT_EQ(n, 0u);

  close(relay);
  seen = sink->WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header.uType, 102u);
  EXPECT_EQ(seen[2].header.DevUID, kReader);
  EXPECT_EQ(mgr->GetDeviceCount(kRemote, &n), S_OK);
  EXPECT_EQ(n, 0u);
}

}  // namespace
