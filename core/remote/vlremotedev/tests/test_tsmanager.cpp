// The remote-session device manager over loopback engines: the session-change table,
// the reset of a repeated connect, the event rewrite table and the reader list.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "loopengine.h"
#include "recordingsink.h"
#include "relaymanager.h"
#include "remote/vlremotedev/src/tsmanager.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/comenum.h"
#include "vlplatform/session.h"
#include "vltest/root.h"

namespace {

using namespace vlchnltest;

constexpr GUID kReaderA = vl::GuidLiteral("0A1B2C3D-0000-4000-8000-00000000000A");
constexpr GUID kReaderB = vl::GuidLiteral("0A1B2C3D-0000-4000-8000-00000000000B");
// These must match the sessions WriteConsoleAndRemote writes: console 1 is active and 3 is remote.
constexpr ULONG kConsole = 1, kRemote = 3;

// VendorUID is left zero here, so the checks below can see the manager fill it in on what it
// forwards.
VL_OPER_EVENT Header(ULONG group, ULONG code, ULONG session, const GUID& dev = kReaderA) {
  VL_OPER_EVENT h{};
  h.uGroup = group;
  h.uType = code;
  h.SessionID = static_cast<LONG>(session);
  h.DevUID = dev;
  return h;
}

VL_EVPARAM BlobParam(ULONG id, const Bytes& b) {
  VL_EVPARAM p{};
  p.EvParamID = id;
  p.EvValue.SetBlob(static_cast<DWORD>(b.size()), b.data());
  return p;
}

class TSManagerTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The console session 1 is active; session 3 is a remote one.
    ASSERT_EQ(vlchnltest::WriteConsoleAndRemote(), ERROR_SUCCESS);
    // Every engine slot gets a factory that builds a CVLLoopEngine over the sink the manager
    // passes. The tests can then add sessions and talk over local socket pairs. TearDown clears
    // the factories again.
    for (auto slot : {VlChnlEngineSlot::RemoteDesktop, VlChnlEngineSlot::Citrix, VlChnlEngineSlot::Blast})
      CVLTSDeviceManager::SetEngineFactory(slot, [](IVLChnlEventSink* sink) {
        return std::unique_ptr<CVLServerVCEngineBase>(new CVLLoopEngine(sink));
      });
    ASSERT_EQ(vl::ComObject<CVLTSDeviceManager>::CreateInstance(&raw), S_OK);
    mgr = vl::ComPtr<vl::ComObject<CVLTSDeviceManager>>(raw);
    ASSERT_EQ(vl::ComObject<RecordingSink>::CreateInstance(&rawSink), S_OK);
    sink = vl::ComPtr<vl::ComObject<RecordingSink>>(rawSink);
    // The recording sink is the manager's data callback, so every event the manager forwards lands
    // in it.
    ASSERT_EQ(mgr->Init(static_cast<IVLDataCallback*>(sink.Get())), S_OK);
  }
  void TearDown() override {
    // The manager, and with it its engines, is released before the factories that built them are
    // cleared.
    mgr.Reset();
    for (auto slot : {VlChnlEngineSlot::RemoteDesktop, VlChnlEngineSlot::Citrix, VlChnlEngineSlot::Blast})
      CVLTSDeviceManager::SetEngineFactory(slot, nullptr);
    RootTest::TearDown();
  }
  // Engine returns a base pointer. The static_cast holds only because SetUp put a loop engine in
  // every slot.
  CVLLoopEngine& Loop(VlChnlEngineSlot slot) { return *static_cast<CVLLoopEngine*>(mgr->Engine(slot)); }
  // Which engines (RemoteDesktop, Citrix, Blast) have session.
  std::vector<bool> Has(ULONG session) {
    return {Loop(VlChnlEngineSlot::RemoteDesktop).HasSession(session), Loop(VlChnlEngineSlot::Citrix).HasSession(session),
            Loop(VlChnlEngineSlot::Blast).HasSession(session)};
  }
  // This simulates a client's reader connect: group 1, code 204, with the device record as
  // parameter 0.
  void Connect(ULONG session, const GUID& id) {
    Bytes rec = DeviceRecord(id);
    VL_OPER_EVENT h = Header(1, 204, session, id);
    VL_EVPARAM p = BlobParam(0, rec);
    ASSERT_EQ(mgr->NotifyDeviceManger(&h, 1, &p), S_OK);
  }
  ULONG Count(ULONG session) {
    // n starts at 99 so that a call which never wrote it cannot pass for an empty session.
    ULONG n = 99;
    EXPECT_EQ(mgr->GetDeviceCount(session, &n), S_OK);
    return n;
  }

  vl::ComObject<CVLTSDeviceManager>* raw = nullptr;
  vl::ComPtr<vl::ComObject<CVLTSDeviceManager>> mgr;
  vl::ComObject<RecordingSink>* rawSink = nullptr;
  vl::ComPtr<vl::ComObject<RecordingSink>> sink;
};

TEST_F(TSManagerTest, InfoAndEmptySession) {
  VL_DEVICE_MANAGER_INFO info;
  ASSERT_EQ(mgr->GetInfo(&info), S_OK);
  EXPECT_EQ(info.VendorUID, CLSID_VLTSDeviceManager);
  EXPECT_EQ(std::u16string(info.szCompany), u"Veltrane, Inc.");
  EXPECT_EQ(std::u16string(info.szBrand), u"Trillo. Virtual Device");
  EXPECT_EQ(Count(42), 0u);
  // e starts as a non-null value to show that EnumerateDevices sets it to null for a session with
  // no readers. It returns S_FALSE in that case.
  IUnknown* e = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(mgr->EnumerateDevices(42, &e), S_FALSE);
  EXPECT_EQ(e, nullptr);
  IUnknown* d = nullptr;
  EXPECT_EQ(mgr->GetDevice(42, &kReaderA, &d), static_cast<HRESULT>(0x80070002));
  // On a manager already initialised in SetUp, Init with a null callback returns E_FAIL.
  EXPECT_EQ(mgr->Init(nullptr), E_FAIL);
}

// Each row gives every engine both sessions again, applies one change code to one session, and
// compares which engines still hold that session. For example, code 3 on session 3 leaves
// RemoteDesktop and Blast with it and drops Citrix.
TEST_F(TSManagerTest, SessionChangeTable) {
  // Before: every engine has sessions 1 and 3; after the change, which still do.
  struct Row {
    ULONG code, session;
    std::vector<bool> after;
  } rows[] = {
      {1, kRemote, {false, true, true}},   // console connect: RDP stopped, others (re)started
      {2, kRemote, {true, false, false}},  // console disconnect
      {3, kRemote, {true, false, true}},   // remote connect
      {4, kRemote, {false, true, true}},   // remote disconnect
      {5, kConsole, {false, true, true}},  // logon in the active console session
      {6, kConsole, {false, true, true}},
      {7, kConsole, {false, true, true}},
      {8, kConsole, {false, true, true}},
      {7, kRemote, {true, true, true}},  // lock elsewhere: nothing
      {99, kRemote, {true, true, true}},
  };
  for (const Row& r : rows) {
    // Re-adding the sessions before each row keeps the rows independent. AddSession is expected to
    // return S_OK even when the session is already there.
    for (ULONG s : {kConsole, kRemote})
      for (auto slot : {VlChnlEngineSlot::RemoteDesktop, VlChnlEngineSlot::Citrix, VlChnlEngineSlot::Blast})
        ASSERT_EQ(Loop(slot).AddSession(s), S_OK);
    EXPECT_EQ(mgr->WTSessionChange(r.session, r.code), S_OK);
    EXPECT_EQ(Has(r.session), r.after) << "code " << r.code << " session " << r.session;
    // Whatever the code, the session that was not named keeps its place in all three engines.
    EXPECT_EQ(Has(r.session == kConsole ? kRemote : kConsole), (std::vector<bool>{true, true, true}))
        << "the other session is left alone, code " << r.code;
  }
}

// Code 3 runs first so that the RemoteDesktop loop engine holds session 3. Code 4 then reports
// each listed reader as removed (group 1, code 102) in connect order, with no parameters, and
// empties the list.
TEST_F(TSManagerTest, RemoteDisconnectReportsReadersOnlyWhenTheEngineHadTheSession) {
  ASSERT_EQ(mgr->WTSessionChange(kRemote, 3), S_OK);
  Connect(kRemote, kReaderA);
  Connect(kRemote, kReaderB);
  EXPECT_EQ(Count(kRemote), 2u);
  sink->Take();
  ASSERT_EQ(mgr->WTSessionChange(kRemote, 4), S_OK);
  std::vector<Seen> seen = sink->Take();
  ASSERT_EQ(seen.size(), 2u);
  const GUID order[] = {kReaderA, kReaderB};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].header.uGroup, 1u);
    EXPECT_EQ(seen[i].header.uType, 102u);
    EXPECT_EQ(seen[i].header.SessionID, static_cast<LONG>(kRemote));
    EXPECT_EQ(seen[i].header.DevUID, order[i]);
    EXPECT_EQ(seen[i].header.VendorUID, CLSID_VLTSDeviceManager);
    EXPECT_TRUE(seen[i].params.empty());
  }
  EXPECT_EQ(Count(kRemote), 0u);

  // Without the session in the engine: nothing is reported, the readers stay listed.
  Connect(kRemote, kReaderA);
  sink->Take();
  ASSERT_EQ(mgr->WTSessionChange(kRemote, 4), S_OK);
  EXPECT_TRUE(sink->Take().empty());
  EXPECT_EQ(Count(kRemote), 1u);
}

TEST_F(TSManagerTest, RepeatedConnectResetsTheSessionSilently) {
  ASSERT_EQ(mgr->WTSessionChange(kRemote, 3), S_OK);
  Connect(kRemote, kReaderA);
  sink->Take();
  // A second code 3 for a connected session drops its readers without forwarding any event. The
  // engine then opens a new channel.
  ASSERT_EQ(mgr->WTSessionChange(kRemote, 3), S_OK);
  EXPECT_TRUE(sink->Take().empty()) << "a reset tells the multiplexor nothing";
  EXPECT_EQ(Count(kRemote), 0u);
  // PeerEnd is the test's socket at the far end of the session's loop channel. A negative value
  // would mean there is no channel.
  int peer = Loop(VlChnlEngineSlot::RemoteDesktop).PeerEnd(kRemote);
  ASSERT_GE(peer, 0);
  // The new channel got the server's connection request.
  Bytes first(kChunkBytes);
  ssize_t n = recv(peer, first.data(), first.size(), 0);
  ASSERT_GT(n, 0);
  ULONG type = 99;
  CHeapBlob payload;
  ASSERT_EQ(VlChnlReadMessage(first.data(), static_cast<ULONG>(n), type, payload), S_OK);
  EXPECT_EQ(type, VLCHNL_MSG_CONNECT);
}

// Events go straight to NotifyDeviceManger. Each row gives the expected result, whether one event
// reaches the sink, and the group, code and parameter count it is rewritten to. The rows share
// state: the first row lists reader A and the last row removes it.
TEST_F(TSManagerTest, EventRewriteTable) {
  Bytes rec = DeviceRecord(kReaderA);
  Bytes sample{1, 2, 3, 4, 5};
  VL_EVPARAM blob0 = BlobParam(0, rec);
  // The sample is the second parameter, with id 8. The forwarded event renumbers it to id 1.
  VL_EVPARAM pair[2] = {BlobParam(7, Bytes{9}), BlobParam(8, sample)};
  VL_EVPARAM intPair[2] = {BlobParam(7, Bytes{9}), {}};
  intPair[1].EvParamID = 8;
  intPair[1].EvValue.SetULong(1234);
  // At 851 bytes the record is one short of the 852 that CVLTSDevice::Init accepts, so that
  // connect is not forwarded.
  VL_EVPARAM shortRec = BlobParam(0, Bytes(851, 0));
  struct Row {
    const char* what;
    VL_OPER_EVENT header;
    ULONG count;
    const VL_EVPARAM* params;
    HRESULT result;
    bool forwarded;
    ULONG group, code, outCount;
  } rows[] = {
      {"connect", Header(1, 204, kRemote), 1, &blob0, S_OK, true, 1, 101, 0},
      {"connect again keeps the first reader", Header(1, 204, kRemote), 1, &blob0, S_OK, true, 1, 101, 0},
      {"connect without a record", Header(1, 204, kRemote), 0, nullptr, S_OK, false, 0, 0, 0},
      {"connect with an 851-byte record", Header(1, 204, kRemote, kReaderB), 1, &shortRec, S_OK, false, 0, 0, 0},
      {"sample of a listed reader", Header(3, 1, kRemote), 2, pair, S_OK, true, 2, 9, 2},
      {"sample of an unknown reader", Header(3, 1, kRemote, kReaderB), 2, pair, S_OK, true, 2, 9, 1},
      {"sample whose parameter 1 is an integer", Header(3, 1, kRemote), 2, intPair, S_FALSE, false, 0, 0, 0},
      {"sample with one parameter", Header(3, 1, kRemote), 1, pair, S_FALSE, false, 0, 0, 0},
      {"reader event 4", Header(2, 4, kRemote), 0, nullptr, S_OK, true, 2, 4, 0},
      {"reader event 7", Header(2, 7, kRemote), 1, pair, S_OK, true, 2, 7, 1},
      {"reader event 14", Header(2, 14, kRemote), 0, nullptr, S_OK, true, 2, 14, 0},
      {"a client-made code 9", Header(2, 9, kRemote), 2, pair, S_OK, false, 0, 0, 0},
      {"reader event outside the table", Header(2, 5, kRemote), 0, nullptr, S_FALSE, false, 0, 0, 0},
      {"group 1 outside the table", Header(1, 101, kRemote), 0, nullptr, S_FALSE, false, 0, 0, 0},
      {"group 4", Header(4, 0, kRemote), 0, nullptr, S_FALSE, false, 0, 0, 0},
      {"all-zero header", VL_OPER_EVENT{}, 0, nullptr, S_FALSE, false, 0, 0, 0},
      {"disconnect of an unlisted reader", Header(1, 205, kRemote, kReaderB), 0, nullptr, S_OK, false, 0, 0, 0},
      {"disconnect", Header(1, 205, kRemote), 0, nullptr, S_OK, true, 1, 102, 0},
  };
  for (const Row& r : rows) {
    sink->Take();
    EXPECT_EQ(mgr->NotifyDeviceManger(&r.header, r.count, r.params), r.result) << r.what;
    std::vector<Seen> seen = sink->Take();
    ASSERT_EQ(seen.size(), r.forwarded ? 1u : 0u) << r.what;
    if (!r.forwarded) continue;
    const Seen& s = seen[0];
    EXPECT_EQ(s.header.VendorUID, CLSID_VLTSDeviceManager) << r.what;
    EXPECT_EQ(s.header.SessionID, static_cast<LONG>(kRemote)) << r.what;
    EXPECT_EQ(s.header.uGroup, r.group) << r.what;
    EXPECT_EQ(s.header.uType, r.code) << r.what;
    ASSERT_EQ(s.params.size(), r.outCount) << r.what;
    // A sample (group 3, code 1) comes out as group 2, code 9. Its first parameter is the sample
    // blob with id 1. For a listed reader a second parameter with id 0 holds the first
    // sizeof(VL_DEVICE_INFO_EX) bytes of the reader's record.
    if (r.group == 2 && r.code == 9) {
      EXPECT_EQ(s.params[0].EvParamID, 1u);
      ASSERT_EQ(s.params[0].EvValue.VarType, VLVAR_BLOB);
      EXPECT_EQ(Bytes(s.params[0].EvValue.blob.pbData, s.params[0].EvValue.blob.pbData + s.params[0].EvValue.blob.cbData),
                sample);
      if (r.outCount == 2) {
        EXPECT_EQ(s.params[1].EvParamID, 0u);
        ASSERT_EQ(s.params[1].EvValue.blob.cbData, sizeof(VL_DEVICE_INFO_EX));
        EXPECT_EQ(std::memcmp(s.params[1].EvValue.blob.pbData, rec.data(), sizeof(VL_DEVICE_INFO_EX)), 0);
      }
    }
  }
  // After the last row's disconnect no reader is left. A null header is refused with S_FALSE.
  EXPECT_EQ(Count(kRemote), 0u);
  EXPECT_EQ(mgr->NotifyDeviceManger(nullptr, 0, nullptr), S_FALSE);
}

// After code 3, the test's end of the RemoteDesktop loop channel acts as the client. Messages sent
// there pass through the same rewrite as NotifyDeviceManger.
TEST_F(TSManagerTest, ReadersOverTheChannel) {
  ASSERT_EQ(mgr->WTSessionChange(kRemote, 3), S_OK);
  int peer = Loop(VlChnlEngineSlot::RemoteDesktop).PeerEnd(kRemote);
  // What the client sends: a reader connect, then a reader event (group 2, code 4).
  for (const VL_OPER_EVENT& h : {Header(1, 204, 0), Header(2, 4, 0)}) {
    Bytes rec = DeviceRecord(kReaderA);
    VL_EVPARAM p = BlobParam(0, rec);
    Bytes msg = EventMessage(h, h.uType == 204 ? 1 : 0, &p);
    // VlChnlSplit cuts each message into chunks, and each chunk goes out in its own send.
    // Returning true lets the split go on.
    VlChnlSplit(msg.data(), static_cast<ULONG>(msg.size()), [&](const BYTE* c, ULONG n) {
      EXPECT_EQ(send(peer, c, n, 0), static_cast<ssize_t>(n));
      return true;
    });
  }
  std::vector<Seen> seen = sink->WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.uType, 101u);
  EXPECT_EQ(seen[0].header.SessionID, static_cast<LONG>(kRemote)) << "the channel's session, not the client's";
  EXPECT_EQ(seen[1].header.uType, 4u);
  EXPECT_EQ(Count(kRemote), 1u);
  EXPECT_EQ(Count(kConsole), 0u);
  IUnknown* e = nullptr;
  // S_FALSE comes back here too, so only a non-null enumerator tells a listed reader apart from
  // none.
  ASSERT_EQ(mgr->EnumerateDevices(kRemote, &e), S_FALSE);
  ASSERT_NE(e, nullptr);
  vl::ComPtr<IEnumGUID> en;
  ASSERT_EQ(e->QueryInterface(IID_PPV_ARGS(&en)), S_OK);
  // e's own reference is dropped once en holds one through QueryInterface.
  e->Release();
  GUID g{};
  ULONG got = 0;
  ASSERT_EQ(en->Next(1, &g, &got), S_OK);
  EXPECT_EQ(g, kReaderA);
  IUnknown* d = nullptr;
  ASSERT_EQ(mgr->GetDevice(kRemote, &kReaderA, &d), S_OK);
  vl::ComPtr<IUnknown> dev;
  // Attach takes over GetDevice's reference without adding one, so it is released when dev goes
  // out of scope.
  dev.Attach(d);
  vl::ComPtr<IADDevice2> reader;
  EXPECT_EQ(d->QueryInterface(IID_PPV_ARGS(&reader)), S_OK);
}

TEST_F(TSManagerTest, NoSessionChangeAfterRelease) {
  ASSERT_EQ(mgr->WTSessionChange(kRemote, 3), S_OK);
  // FinalRelease is called directly. Afterwards session changes return S_FALSE and the engine
  // slots are empty.
  mgr->FinalRelease();
  EXPECT_EQ(mgr->WTSessionChange(kRemote, 3), S_FALSE);
  EXPECT_EQ(mgr->Engine(VlChnlEngineSlot::RemoteDesktop), nullptr);
}

}  // namespace
