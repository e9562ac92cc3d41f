// Plug and play of the multiplexor over the device table: the scans offer arrivals and
// removals to the test vendors in vendor order; power broadcasts on the test clock put
// vendors and power sinks to sleep and wake them; session sinks hear session changes.
#include <cstring>

#include "pnptest.h"
#include "vlcommon/regkeys.h"
#include "vlcommon/wtsnotify.h"
#include "vlhostproc/src/host.h"
#include "vlplatform/clock.h"
#include "vlplatform/comobj.h"
#include "vlplatform/power.h"

namespace {

using vltest::PnPTest;
using Lines = std::vector<std::string>;

constexpr uint16_t kVid = 0x2F70;

std::string Line(int v, const char* call, const vl::devices::DeviceNode& n) {
  return "V" + std::to_string(v) + " " + call + " " + vl::U8(n.hardwareId) + " " + vl::U8(n.instanceId);
}

class PnPScan : public PnPTest {};

TEST_F(PnPScan, ArrivalsAndRemovalsGoToTheVendorsInOrderUntilOneClaims) {
  // Vendor 1 (every PnP interface) drives product 000C, vendor 2 (only the first PnP
  // interface) product 0010; a mouse belongs to neither.
  RegisterVendor(1);
  RegisterVendor(2);
  V(1).script->pnpResult = S_FALSE;
  std::strcpy(V(1).script->claimHardware, "pid_000c");
  V(2).script->pnpResult = S_FALSE;
  V(2).script->pnpLevel = 1;
  std::strcpy(V(2).script->claimHardware, "pid_0010");
  const auto a = Node(kVid, 0x000C, "A"), b = Node(kVid, 0x000C, "B"), c = Node(kVid, 0x0010, "C");
  const auto mouse = Node(0x046D, 0xC077, "M");
  auto off = Node(kVid, 0x000C, "D"), idle = Node(kVid, 0x000C, "E");
  off.enabled = false;
  idle.started = false;
  Put("a", a), Put("b", b), Put("c", c), Put("mouse", mouse), Put("off", off), Put("idle", idle);

  struct Step {
    const char* what;
    std::function<void()> edit;
    Lines expected;  // the new lines of this step
  };
  auto disabledB = b;
  disabledB.enabled = false;
  const Step steps[] = {
      {"start-up: every started, enabled node in id order; vendor 2 only when vendor 1 did not claim",
       [] {},
       {Line(1, "DeviceAddedEx4", mouse), Line(2, "DeviceAdded", mouse), Line(1, "DeviceAddedEx4", a),
        Line(1, "DeviceAddedEx4", b), Line(1, "DeviceAddedEx4", c), Line(2, "DeviceAdded", c)}},
      {"a disabled and an unstarted node vanish unnoticed", [] { Drop("off"), Drop("idle"); }, {}},
      {"a node that becomes disabled is removed", [&] { Put("b", disabledB); },
       {Line(1, "DeviceRemovedEx4", b)}},
      {"removal: DeviceRemovedEx4 where the vendor has it, else DeviceRemoved", [] { Drop("c"); },
       {Line(1, "DeviceRemovedEx4", c), Line(2, "DeviceRemoved", c)}},
      {"an unclaimed node is not offered again", [] {}, {}},
      {"until it goes", [] { Drop("mouse"); },
       {Line(1, "DeviceRemovedEx4", mouse), Line(2, "DeviceRemoved", mouse)}},
      {"and comes back", [&] { Put("mouse", mouse); },
       {Line(1, "DeviceAddedEx4", mouse), Line(2, "DeviceAdded", mouse)}},
  };
  Start(2);
  size_t seen = 0;
  for (const Step& s : steps) {
    s.edit();
    Settle(2);
    Lines all = PnPLines();
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end()), s.expected) << s.what;
    seen = all.size();
  }
  EXPECT_NE(TraceText().find("device connected, " + vl::U8(a.instanceId)), std::string::npos);
}

// ---- power ----

class PowerSink : public vl::ComClass<PowerSink, IVLPowerNotificationCallback> {
 public:
  HRESULT OnSleep() override { return Note("sleep"); }
  HRESULT OnWakeUp() override { return Note("wake"); }
  HRESULT Note(const char* what) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(what);
    return S_OK;
  }
  std::mutex m;
  Lines calls;
};

class NoSink : public vl::ComClass<NoSink, IVLTestDesktop> {
 public:
  HRESULT SetTestDesktop(ULONG, LONG, ULONG) override { return S_OK; }
};

class PnPPower : public PnPTest {
 protected:
  void TearDown() override {
    vl::SetClock(nullptr);
    PnPTest::TearDown();
  }
  Lines VendorPower() const {
    Lines out;
    for (const std::string& l : Journal())
      if (l == "V1 ToSleep" || l == "V1 WakeUp") out.push_back(l.substr(3));
    return out;
  }
};

TEST_F(PnPPower, SleepAndWakeFollowTheBroadcastsOnTheTestClock) {
  RegisterVendor(1);
  Start(1);
  vl::ManualClock clock(vl::UnixToFileTime(1700000000), vl::CurrentClock().TickCount64());
  vl::SetClock(&clock);
  vl::ComPtr<IVLPowerNotification> power;
  ASSERT_EQ(mux_.As(&power), S_OK);
  vl::ComObject<PowerSink>* sink = nullptr;
  ASSERT_EQ(vl::ComObject<PowerSink>::CreateInstance(&sink), S_OK);
  vl::ComPtr<IUnknown> sinkRef(static_cast<IVLPowerNotificationCallback*>(sink));
  vl::ComObject<NoSink>* other = nullptr;
  ASSERT_EQ(vl::ComObject<NoSink>::CreateInstance(&other), S_OK);
  vl::ComPtr<IUnknown> otherRef(static_cast<IVLTestDesktop*>(other));
  ASSERT_EQ(power->RegisterPowerNotification(sinkRef.Get()), S_OK);
  ASSERT_EQ(power->RegisterPowerNotification(otherRef.Get()), S_OK);  // passed over

  const DWORD on = 1, off = 0;
  struct Step {
    uint64_t advanceMs;
    WPARAM event;      // 0: a monitor setting
    const DWORD* monitor;
    Lines vendors;     // what vendor 1 gets
    Lines sinks;       // what the power sink gets
  };
  const Step steps[] = {
      {0, PBT_APMSUSPEND, nullptr, {"ToSleep"}, {"sleep"}},
      {60000, PBT_APMRESUMEAUTOMATIC, nullptr, {"WakeUp"}, {"wake"}},  // asleep: wakes
      {7000, PBT_APMRESUMESUSPEND, nullptr, {"WakeUp"}, {"wake"}},     // within 20 s: wakes again
      {25000, PBT_APMRESUMESUSPEND, nullptr, {}, {}},                   // later: ignored
      {30000, PBT_APMRESUMEAUTOMATIC, nullptr, {}, {}},
      {0, PBT_APMRESUMECRITICAL, nullptr, {"ToSleep", "WakeUp"}, {"sleep", "wake"}},
      {0, PBT_APMSTANDBY, nullptr, {"ToSleep"}, {"sleep"}},
      {0, PBT_APMRESUMESUSPEND, nullptr, {"WakeUp"}, {"wake"}},
      {0, 0, &off, {"ToSleep"}, {}},  // the monitor: vendors only
      {0, 0, &on, {"WakeUp"}, {}},
      {0, 0, nullptr, {}, {}},        // a setting of another length
      {0, 0x000A, nullptr, {}, {}},   // another event
  };
  size_t vendorSeen = 0, sinkSeen = 0;
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    clock.AdvanceMs(s.advanceMs);
    if (s.event) {
      ASSERT_EQ(vl::power::SimulateBroadcast(s.event), 1);
    } else {
      const BYTE odd[2] = {1, 0};
      ASSERT_EQ(s.monitor ? vl::power::SimulatePowerSetting(GUID_MONITOR_POWER_ON, s.monitor, 4)
                          : vl::power::SimulatePowerSetting(GUID_MONITOR_POWER_ON, odd, 2),
                1);
    }
    Lines v = VendorPower();
    EXPECT_EQ(Lines(v.begin() + static_cast<long>(vendorSeen), v.end()), s.vendors) << "step " << n;
    vendorSeen = v.size();
    std::lock_guard<std::mutex> g(sink->m);
    EXPECT_EQ(Lines(sink->calls.begin() + static_cast<long>(sinkSeen), sink->calls.end()), s.sinks) << "step " << n;
    sinkSeen = sink->calls.size();
  }
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("event 7 received, ignoring, wake up event was already processed"), std::string::npos);
  EXPECT_NE(trace.find("Unknown data length 2"), std::string::npos);
  EXPECT_NE(trace.find("has no power callback, skipped"), std::string::npos);
  EXPECT_EQ(power->UnregisterPowerNotification(sinkRef.Get()), S_OK);
  EXPECT_EQ(power->UnregisterPowerNotification(otherRef.Get()), S_OK);
}

TEST_F(PnPPower, PowerMessagesReachAHostComponentThatAnswersTheBroadcastInterface) {
  RegisterVendor(1);
  Register(u"Power", vl::GuidLiteral("A1D0E0B1-5E6F-4C11-9A01-00000000C001"), VL_TEST_POWERCOMP);
  {  // the component goes on the host's list, not the vendors'
    vl::RegKey vendors = ListKey();
    ASSERT_EQ(vendors.DeleteValue(u"Power"), ERROR_SUCCESS);
    vl::RegKey sys;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kSysComponentsKey, vl::KEY_ALL_ACCESS, sys),
              ERROR_SUCCESS);
    ASSERT_EQ(sys.SetString(u"Power", u"{A1D0E0B1-5E6F-4C11-9A01-00000000C001}:" + vl::W(VL_TEST_POWERCOMP)),
              ERROR_SUCCESS);
  }
  IUnknown* factory = nullptr;
  ASSERT_EQ(vl::CreateClassFactoryFor<vlhost::CFPHost>(&factory), S_OK);
  vl::ComPtr<IUnknown> hostFactory;
  hostFactory.Attach(factory);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_FPHost, hostFactory.Get(), CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  vl::ComPtr<IUnknown> host;
  ASSERT_EQ(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(host.GetAddressOf())),
            S_OK);
  vl::ComPtr<IVLComponentInit> init;
  ASSERT_EQ(host.As(&init), S_OK);
  ASSERT_EQ(init->Init(), S_OK);  // aggregates the system components
  Start(1);
  ASSERT_EQ(vl::power::SimulateBroadcast(PBT_APMSUSPEND), 1);
  const DWORD off = 0;
  ASSERT_EQ(vl::power::SimulatePowerSetting(GUID_MONITOR_POWER_ON, &off, 4), 1);
  EXPECT_EQ(Count("power OnPowerBroadcast 536 4 "), 1u);
  EXPECT_EQ(Count("power OnPowerBroadcast 536 32787 "), 1u);
  mux_.Reset();
  init->Term();
  init.Reset();
  host.Reset();
  CoRevokeClassObject(cookie);
}

TEST_F(PnPPower, QueryAndConfigChangesReachThirdLevelVendorsWhenPosted) {
  RegisterVendor(1);
  RegisterVendor(2);
  V(2).script->pnpLevel = 2;
  Start(2);
  ASSERT_TRUE(PostThreadMessageW(Impl()->PnPThreadId(), WM_DEVICECHANGE, DBT_QUERYCHANGECONFIG, 0));
  ASSERT_TRUE(PostThreadMessageW(Impl()->PnPThreadId(), WM_DEVICECHANGE, DBT_CONFIGCHANGED, 0));
  ASSERT_TRUE(WaitFor([&] { return Count("V1 ConfigChanged") == 1; }));
  EXPECT_EQ(Count("V1 QueryChangeConfig"), 1u);
  EXPECT_EQ(Count("V2 QueryChangeConfig") + Count("V2 ConfigChanged"), 0u);  // no third PnP interface
}

// ---- sessions ----

class SessionSink : public vl::ComClass<SessionSink, IVLWTSNotificationCallback> {
 public:
  HRESULT OnSessionNotification(ULONG session, ULONG message) override {
    std::lock_guard<std::mutex> g(*m);
    calls->push_back({this, session, message});
    return S_OK;
  }
  struct Call {
    SessionSink* who;
    ULONG session, code;
  };
  std::mutex* m = nullptr;
  std::vector<Call>* calls = nullptr;
};

class PnPSessions : public PnPTest {};

TEST_F(PnPSessions, SessionChangesReachTheSinksInCookieOrder) {
  RegisterVendor(1);
  Start(1);
  vl::ComPtr<IVLWTSNotification> wts;
  ASSERT_EQ(mux_.As(&wts), S_OK);
  std::mutex m;
  std::vector<SessionSink::Call> calls;
  std::vector<vl::ComPtr<IUnknown>> sinks;
  std::vector<SessionSink*> objects;
  for (int i = 0; i < 3; ++i) {
    vl::ComObject<SessionSink>* s = nullptr;
    ASSERT_EQ(vl::ComObject<SessionSink>::CreateInstance(&s), S_OK);
    s->m = &m;
    s->calls = &calls;
    sinks.emplace_back(static_cast<IVLWTSNotificationCallback*>(s));
    objects.push_back(s);
    ASSERT_EQ(wts->RegisterNotification(sinks.back().Get()), S_OK);
  }
  EXPECT_EQ(wts->RegisterNotification(sinks[0].Get()), S_FALSE);
  std::sort(objects.begin(), objects.end(), [](SessionSink* x, SessionSink* y) {
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(static_cast<IVLWTSNotificationCallback*>(x))) <
           static_cast<ULONG>(reinterpret_cast<uintptr_t>(static_cast<IVLWTSNotificationCallback*>(y)));
  });

  vl::session::SessionInfo s;
  s.id = 4;
  s.remote = s.connected = true;
  s.name = "Remote";
  ASSERT_EQ(vl::session::UpdateSession(s), ERROR_SUCCESS);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return calls.size() >= 3;
  }));
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].who, objects[i]);
    EXPECT_EQ(calls[i].session, 4u);
    EXPECT_EQ(calls[i].code, WTS_REMOTE_CONNECT);
  }
  EXPECT_NE(TraceText().find("session changed. Event 3"), std::string::npos);
  EXPECT_EQ(wts->UnregisterNotification(sinks[1].Get()), S_OK);
  EXPECT_EQ(wts->UnregisterNotification(sinks[1].Get()), S_FALSE);
}

}  // namespace
