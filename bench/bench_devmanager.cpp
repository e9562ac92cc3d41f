// Routing of one reader event by the multiplexor, against the transport's bare
// in-process delivery of the same event in the same run.
//
//   Bare: a callback object's OnEvent (copy, queue) to its InternalOnEvent on the
//   transport's thread.
//   Routed: the multiplexor's vendor sink's OnEvent, the same delivery, VendorEvent, the
//   active-client choice and the active operation's OnEvent. 50 subscribed operations;
//   the winner (level 4) answers the input-desktop question at once. Warm: the choice is
//   cached; Cold: the clock moves past the cache's life before every event.
// Every row warms up first and reports the minimum and the median of 5 repetitions.
// The event: group 2, type 9, a 400 x 500 controller sample as parameter 0 (from a
// vendor the multiplexor does not know, so it goes out unchanged).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <semaphore>
#include <vector>

#include "benchroot.h"
#include "vlcommon/callbackinit.h"
#include "vlcommon/hostinterfaces.h"
#include "vldevmanager/src/multiplexorobject.h"
#include "vlplatform/clock.h"

namespace {

std::binary_semaphore g_delivered{0};

class CBareCallback : public CVLDataCallback {
 public:
  HRESULT InternalOnEvent(const VL_OPER_EVENT*, ULONG, const VL_EVPARAM*) override {
    g_delivered.release();
    return S_OK;
  }
  HRESULT StartListening() override { return S_OK; }
  HRESULT StopListening() override { return S_OK; }
};

IVLTestDesktop* g_desktop = nullptr;

// An operation: answers questions at once; a reader event releases the waiter.
class CBenchOp : public vl::ComClass<CBenchOp, IVLGetTemplateOp, IVLDataCallback> {
 public:
  HRESULT CreateOperation(IUnknown*, OP_PARAMS_SUBSCRIBE*, LPCWSTR, ULONG, ULONG, LONG) override { return S_OK; }
  HRESULT OnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* p) override {
    if (h->uGroup == EVGROUP_OPSTATUS && h->uType == AD_OPEVENT_TEST_DESKTOP && count > 0 && g_desktop)
      g_desktop->SetTestDesktop(p[0].EvValue.ulVal, 1, 0);
    else if (h->uGroup == EVGROUP_DEVICE)
      g_delivered.release();
    return S_OK;
  }
};

// The host's component manager as far as the operation store uses it.
class CBenchHost : public vl::ComClass<CBenchHost, ICIComponentManager2> {
 public:
  HRESULT GetComponent(REFCLSID, IUnknown** component) override {
    return vl::CreateComInstance<CBenchOp>(nullptr, IID_IUnknown, reinterpret_cast<void**>(component));
  }
  HRESULT EnumComponents(VL_COMPONENT_INFO**, DWORD*) override { return E_NOTIMPL; }
};

class CBenchHostFactory : public vl::ComClass<CBenchHostFactory, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    return vl::CreateComInstance<CBenchHost>(nullptr, riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

struct Event {
  VL_OPER_EVENT header{};
  VL_EVPARAM param;
  Event() {
    header.VendorUID = vl::GuidLiteral("BE4C0000-0000-4000-8000-000000000001");
    header.uGroup = EVGROUP_DEVICE;
    header.uType = AD_FPEVENT_FINGERPRINT_TRANSFERRED;
    header.SessionID = 0;
    header.DevUID = vl::GuidLiteral("BE4C0000-0000-4000-8000-0000000000AA");
    std::vector<BYTE> sample(400 * 500, 0x5A);
    param.EvParamID = PRMID_SAMPLE;
    param.EvValue.SetBlob(static_cast<DWORD>(sample.size()), sample.data());
  }
};

struct Setup {
  vl::ManualClock clock{vl::kFileTimeUnixEpoch, 1000000};
  vl::ComPtr<IUnknown> factory;
  DWORD cookie = 0;
  vl::ComPtr<IUnknown> mux;
  vl::ComPtr<IVLTestDesktop> desktop;
  vl::ComObject<CDeviceVendorEvents>* sink = nullptr;
  bool ok = false;

  Setup() {
    vl::SetClock(&clock);
    if (FAILED(vl::CreateComInstance<CBenchHostFactory>(nullptr, IID_IUnknown,
                                                         reinterpret_cast<void**>(factory.GetAddressOf()))))
      return;
    if (FAILED(CoRegisterClassObject(CLSID_FPHost, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
      return;
    if (FAILED(vl::CreateComInstance<CVLMultiplexor>(nullptr, IID_IUnknown, reinterpret_cast<void**>(mux.GetAddressOf()))))
      return;
    mux.As(&desktop);
    g_desktop = desktop.Get();
    vl::ComPtr<IVLOperationStorage> ops;
    mux.As(&ops);
    // 49 operations that want other readers, then the winner.
    for (ULONG i = 0; i < 50; ++i) {
      GUID reader = vl::GuidLiteral("BE4C0000-0000-4000-8000-000000000100");
      reader.Data4[7] = static_cast<BYTE>(i);
      OP_PARAMS_SUBSCRIBE p{i == 49 ? 4u : 5u, 100 + i, i == 49 ? GUID{} : reader};
      ULONG h = 0;
      if (FAILED(ops->CreateOperation(VLTYPE_GetTemplateOp, nullptr, &p, nullptr, 0, 0, 0, &h)) ||
          FAILED(ops->StartOperation(h)))
        return;
    }
    if (FAILED(vl::ComObject<CDeviceVendorEvents>::CreateInstance(&sink))) return;
    sink->AddRef();
    IADMultiplexor* itf = nullptr;
    mux->QueryInterface(IID_PPV_ARGS(&itf));
    sink->Init(static_cast<CVLMultiplexor*>(itf));
    itf->Release();
    ok = true;
  }
  ~Setup() {
    if (sink) {
      sink->Init(nullptr);
      static_cast<IVLDataCallback*>(sink)->Release();
    }
    g_desktop = nullptr;
    desktop.Reset();
    mux.Reset();
    if (cookie) CoRevokeClassObject(cookie);
    vl::SetClock(nullptr);
  }
};

// A private root and the transport's folder, before the transport is first bound.
struct Environment {
  vlbench::BenchRoot root{"vldevbench"};
  Environment() {
    if (!getenv("VL_MODULE_DIR")) setenv("VL_MODULE_DIR", VL_CALLBACK_LIBDIR, 1);
  }
} g_environment;

void BM_BareDelivery(benchmark::State& state) {
  vlcallback::InitInprocCallback();
  {
    vl::ComPtr<IVLDataCallback> cb;
    vl::CreateComInstance<CBareCallback>(cb.GetAddressOf());
    Event e;
    for (auto _ : state) {
      if (FAILED(cb->OnEvent(&e.header, 1, &e.param))) {
        state.SkipWithError("OnEvent failed");
        break;
      }
      g_delivered.acquire();
    }
  }
  vlcallback::TermInprocCallback();
}

void Routed(benchmark::State& state, bool cold) {
  Setup s;
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  Event e;
  IVLDataCallback* sink = s.sink;
  for (auto _ : state) {
    if (cold) s.clock.AdvanceMs(CVLMultiplexor::Timings().activeClientCacheMs);
    if (FAILED(sink->OnEvent(&e.header, 1, &e.param))) {
      state.SkipWithError("OnEvent failed");
      break;
    }
    g_delivered.acquire();
  }
}

void BM_RoutedWarm(benchmark::State& state) { Routed(state, false); }
void BM_RoutedCold(benchmark::State& state) { Routed(state, true); }

}  // namespace

// Each row warms up before it is timed (the bare anchor is bimodal when it runs first) and
// reports the minimum and the median over its repetitions.
double Min(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }
#define VL_DEVMANAGER_BENCH(fn)                                                                             \
  BENCHMARK(fn)->UseRealTime()->MinWarmUpTime(0.2)->Repetitions(5)->ComputeStatistics("min", Min)          \
      ->ReportAggregatesOnly(true)
VL_DEVMANAGER_BENCH(BM_BareDelivery);
VL_DEVMANAGER_BENCH(BM_RoutedWarm);
VL_DEVMANAGER_BENCH(BM_RoutedCold);
BENCHMARK_MAIN();
