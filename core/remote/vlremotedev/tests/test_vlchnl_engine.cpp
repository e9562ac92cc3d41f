// The engine base over the loopback transport: delivery on the one thread in last-chunk
// order, the session rules of connection requests and the kiosk-account path.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopengine.h"
#include "vlcommon/asn.h"

namespace {

using Bytes = std::vector<BYTE>;

struct Delivered {
  std::thread::id thread;
  LONG session;
  ULONG group;
  ULONG type;
};

class RecordingManager : public IVLChnlEventSink {
 public:
  HRESULT NotifyDeviceManger(const VL_OPER_EVENT* h, ULONG, const VL_EVPARAM*) override {
    std::lock_guard<std::mutex> g(m);
    seen.push_back({std::this_thread::get_id(), h->SessionID, h->uGroup, h->uType});
    cv.notify_all();
    return S_OK;
  }
  // Waits for n events (the bound only turns a hang into a failure).
  std::vector<Delivered> WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    return seen;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<Delivered> seen;
};

struct KioskCall {
  ULONG session;
  VLCHNL_PEER_CRED peer;
  std::u16string user, password;
};

class FakeGate : public IVLChnlKioskGate {
 public:
  HRESULT SetKioskAccount(ULONG session, const VLCHNL_PEER_CRED& peer, const WCHAR* user, const WCHAR* pw) override {
    std::lock_guard<std::mutex> g(m);
    calls.push_back({session, peer, user, pw});
    cv.notify_all();
    return S_OK;
  }
  std::vector<KioskCall> WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(20), [&] { return calls.size() >= n; });
    return calls;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<KioskCall> calls;
};

Bytes EventMessage(ULONG group, ULONG type, LONG clientSession, size_t padding = 0) {
  VL_OPER_EVENT h{};
  h.uGroup = group;
  h.uType = type;
  h.SessionID = clientSession;
  VL_EVPARAM p{};
  p.EvParamID = 1;
  Bytes pad(padding, 0x5A);
  p.EvValue.SetBlob(static_cast<DWORD>(pad.size()), pad.data());
  CVLOperEvent ev(&h, 1, &p);
  CHeapBlob enc, msg;
  ev.Encode(&enc);
  VlChnlBuildMessage(VLCHNL_MSG_EVENT, &enc, msg);
  return Bytes(msg.pbData, msg.pbData + msg.cbData);
}

std::vector<Bytes> Chunks(const Bytes& msg) {
  std::vector<Bytes> out;
  VlChnlSplit(msg.data(), static_cast<ULONG>(msg.size()), [&](const BYTE* p, ULONG n) {
    out.emplace_back(p, p + n);
    return true;
  });
  return out;
}

void Write(int fd, const Bytes& chunk) { ASSERT_EQ(send(fd, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size())); }

Bytes Whole(const Bytes& msg) { return Chunks(msg).at(0); }

TEST(VlChnlEngine, DeliversOnOneThreadInLastChunkOrder) {
  RecordingManager mgr;
  CVLLoopEngine engine(&mgr);
  ASSERT_EQ(engine.AddSession(5), S_OK);
  ASSERT_EQ(engine.AddSession(9), S_OK);

  // The server's record went out first, whole and without a header.
  Bytes first(kChunkBytes);
  ssize_t n = recv(engine.PeerEnd(5), first.data(), first.size(), 0);
  ULONG type = 99;
  CHeapBlob payload;
  ASSERT_EQ(VlChnlReadMessage(first.data(), static_cast<ULONG>(n), type, payload), S_OK);
  EXPECT_EQ(type, VLCHNL_MSG_CONNECT);
  VLCHNL_CLIENT_INFO own;
  ASSERT_EQ(VlChnlReadClientInfo(payload.pbData, payload.cbData, own), S_OK);
  EXPECT_EQ(own.dwKind, VLCHNL_PEER_SERVER);

  std::vector<Bytes> big = Chunks(EventMessage(3, 1, 77, 5000));
  ASSERT_EQ(big.size(), 4u);
  for (size_t i = 0; i + 1 < big.size(); ++i) Write(engine.PeerEnd(5), big[i]);
  Write(engine.PeerEnd(9), Whole(EventMessage(3, 2, 77)));
  ASSERT_EQ(mgr.WaitFor(1).size(), 1u);
  Write(engine.PeerEnd(5), big.back());
  // Each channel has its own reader: what session 9 sends next is ordered after the
  // delivery of session 5's message only once that has happened.
  ASSERT_EQ(mgr.WaitFor(2).size(), 2u);
  // Bad input on the way changes nothing: garbage and a stray last chunk are dropped.
  Write(engine.PeerEnd(9), Whole(Bytes{0x31, 0x00}));
  Write(engine.PeerEnd(9), Bytes{1, 0, 0, 0, 2, 0, 0, 0, 9});
  Write(engine.PeerEnd(9), Whole(EventMessage(3, 3, 77)));

  std::vector<Delivered> seen = mgr.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  const ULONG types[] = {2, 1, 3};
  const LONG sessions[] = {9, 5, 9};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].type, types[i]);
    EXPECT_EQ(seen[i].session, sessions[i]) << "the header's session is the channel's";
    EXPECT_EQ(seen[i].thread, seen[0].thread);
    EXPECT_NE(seen[i].thread, std::this_thread::get_id());
  }
}

TEST(VlChnlEngine, ConnectionRequestsAndLateConnect) {
  RecordingManager mgr;
  CVLLoopEngine engine(&mgr);
  ASSERT_EQ(engine.AddSession(3), S_OK);
  VLCHNL_CLIENT_INFO peer{};
  peer.dwKind = VLCHNL_PEER_ICA_CLIENT;
  peer.ModuleVersion.dwProductVersionMS = 0x00070001;
  CHeapBlob info, msg;
  VlChnlWriteClientInfo(peer, info);
  VlChnlBuildMessage(VLCHNL_MSG_CONNECT, &info, msg);
  Write(engine.PeerEnd(3), Whole(Bytes(msg.pbData, msg.pbData + msg.cbData)));
  Write(engine.PeerEnd(3), Whole(EventMessage(1, 204, 0)));
  ASSERT_EQ(mgr.WaitFor(1).size(), 1u);  // delivery is in order: the request was handled

  VLCHNL_CLIENT_INFO stored{};
  ASSERT_TRUE(engine.PeerInfo(3, stored));
  EXPECT_EQ(stored.dwKind, VLCHNL_PEER_ICA_CLIENT);
  EXPECT_EQ(stored.ModuleVersion.dwProductVersionMS, 0x00070001u);
  EXPECT_EQ(engine.CallbackStub(3, VLCHNL_MSG_CONNECT, &info), S_OK);
  ASSERT_TRUE(engine.DeleteSession(3));
  EXPECT_FALSE(engine.DeleteSession(3));
  EXPECT_EQ(engine.CallbackStub(3, VLCHNL_MSG_CONNECT, &info), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(engine.Send(3, VLCHNL_MSG_DISCONNECT, nullptr), static_cast<HRESULT>(0x80070002));
}

TEST(VlChnlEngine, KioskAccountGoesToTheGateWithSessionAndPeerUid) {
  RecordingManager mgr;
  FakeGate gate;
  CVLLoopEngine engine(&mgr);
  ASSERT_EQ(engine.AddSession(12), S_OK);
  CVLAsnSequence acct;
  acct.AddString(u"kiosk").AddString(u"s3cret");
  CHeapBlob payload, msg;
  ASSERT_TRUE(acct.Encode(payload));
  VlChnlBuildMessage(VLCHNL_MSG_KIOSK_ACCOUNT, &payload, msg);
  // Without a gate the account is refused; the stub still answers S_OK.
  EXPECT_EQ(engine.CallbackStub(12, VLCHNL_MSG_KIOSK_ACCOUNT, &payload), S_OK);
  engine.SetKioskGate(&gate);
  Write(engine.PeerEnd(12), Whole(Bytes(msg.pbData, msg.pbData + msg.cbData)));
  std::vector<KioskCall> calls = gate.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session, 12u);
  EXPECT_TRUE(calls[0].peer.valid);
  EXPECT_EQ(calls[0].peer.uid, getuid());
  EXPECT_EQ(calls[0].user, u"kiosk");
  EXPECT_EQ(calls[0].password, u"s3cret");
}

TEST(VlChnlLockOrder, HigherLevelBeforeLowerIsReported) {
  EXPECT_TRUE(VlChnlLockOrder::Enter(VlChnlLockLevel::Manager));
  EXPECT_TRUE(VlChnlLockOrder::Enter(VlChnlLockLevel::Engine));
  EXPECT_TRUE(VlChnlLockOrder::Enter(VlChnlLockLevel::Client));
  VlChnlLockOrder::Leave(VlChnlLockLevel::Client);
  VlChnlLockOrder::Leave(VlChnlLockLevel::Engine);
  VlChnlLockOrder::Leave(VlChnlLockLevel::Manager);
#ifdef NDEBUG
  EXPECT_TRUE(VlChnlLockOrder::Enter(VlChnlLockLevel::Client));
  EXPECT_FALSE(VlChnlLockOrder::Enter(VlChnlLockLevel::Engine));
  VlChnlLockOrder::Leave(VlChnlLockLevel::Engine);
  VlChnlLockOrder::Leave(VlChnlLockLevel::Client);
#else
  EXPECT_DEATH(
      {
        VlChnlLockOrder::Enter(VlChnlLockLevel::Client);
        VlChnlLockOrder::Enter(VlChnlLockLevel::Engine);
      },
      "out of order");
#endif
}

}  // namespace
