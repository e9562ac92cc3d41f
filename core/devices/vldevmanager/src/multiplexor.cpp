#include "multiplexorobject.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vlcommon/records.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comenum.h"

namespace {

constexpr DWORD kWorkItemWaitMs = 10000;
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

ULONG CookieOf(IUnknown* p) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

CVLMultiplexorTimings& CVLMultiplexor::Timings() {
  static CVLMultiplexorTimings timings;
  return timings;
}

CVLMultiplexor::CVLMultiplexor() = default;

CVLMultiplexor::~CVLMultiplexor() {
  VL_TRACE_SCOPE("CVLMultiplexor::~CVLMultiplexor");
  // Without FinalRelease: the work item first (it starts the PnP thread), then the
  // terminal-services wait and the PnP thread.
  JoinWorkItem();
  m_pnp.StopPnPThread();
}

void CVLMultiplexor::StartWorkItem() {
  VL_TRACE_SCOPE("CVLMultiplexor::StartWorkItem");
  if (m_startup.joinable()) return;
  m_startupIdle.Reset();
  try {
    m_startup = std::thread([this] {
      UserWorkItemCallback();
      m_startupIdle.Set();
    });
  } catch (const std::system_error&) {
    m_startupIdle.Set();
    _vlScope.Trace(0, "Cannot start the work item");
  }
}

void CVLMultiplexor::JoinWorkItem() {
  if (!m_startup.joinable()) return;
  if (vl::WaitForSingleObject(&m_startupIdle, kWorkItemWaitMs) != WAIT_OBJECT_0) {
    VL_TRACE_SCOPE("CVLMultiplexor::JoinWorkItem");
    _vlScope.Trace(0, "Work item still running, waiting for it.");
  }
  m_startup.join();
}

HRESULT CVLMultiplexor::FinalConstruct() {
  VL_TRACE_SCOPE("CVLMultiplexor::FinalConstruct");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    m_bInprocCallback = SUCCEEDED(vlcallback::InitInprocCallback());
    vl::ComObject<CDeviceVendorEvents>* sink = nullptr;
    VLCHECK_RET(vl::ComObject<CDeviceVendorEvents>::CreateInstance(&sink));
    sink->AddRef();
    m_pSink = sink;
    m_pVendorEventSink = static_cast<IVLDataCallback*>(sink);
    m_pSink->Init(this);
    _vlScope.Trace(0, "m_pVendorEventSink=0x%X", CookieOf(m_pVendorEventSink));
    vldev::PrepareSessions();
    StartWorkItem();
    const ULONG period = Timings().livenessMs;
    if (FAILED(m_liveness.StartTimer(period, period, &CVLMultiplexor::LivenessThunk, this)))
      _vlScope.Trace(0, "Cannot start the liveness timer");
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

void CVLMultiplexor::FinalRelease() {
  VL_TRACE_SCOPE("CVLMultiplexor::FinalRelease");
  // A choice waiting for an input-desktop answer returns at once, so that cutting the
  // sink below, which waits for a running VendorEvent, does not wait for the answer.
  vldev::SyncDataExchange().Clear();
  // No event reaches VendorEvent from here on; one that runs is waited for.
  if (m_pSink) m_pSink->Init(nullptr);

  _vlScope.Trace(0, "Terminate calback...");
  if (std::exchange(m_bInprocCallback, false)) vlcallback::TermInprocCallback();

  // And one asked after the first Clear.
  vldev::SyncDataExchange().Clear();

  _vlScope.Trace(0, "Stop timer...");
  // A work item still loading vendors would race with their release below: wait it out.
  JoinWorkItem();
  m_liveness.DestroyTimer();
  _vlScope.Trace(0, "Stop PnP thread...");
  m_pnp.StopPnPThread();
  m_pnp.ReleaseSinks();

  _vlScope.Trace(0, "Kill all operations.");
  vldev::COperationStore operations;
  m_routing.Shutdown(operations);
  operations.clear();
  _vlScope.Trace(0, "Operations killed.");

  _vlScope.Trace(0, "Unloading Vendors...");
  {
    ObjectLock lock(this);
    m_vendors.Clear();
  }
  _vlScope.Trace(0, "Vendors Unloaded.");

  m_pSink = nullptr;
  if (IUnknown* sink = std::exchange(m_pVendorEventSink, nullptr)) sink->Release();
  _vlScope.Trace(0, "m_pVendorEventSink released");
}

void CVLMultiplexor::LoadVendors() {
  vl::ComPtr<IVLDataCallback> sink;
  if (m_pVendorEventSink) m_pVendorEventSink->QueryInterface(IID_PPV_ARGS(&sink));
  m_vendors.Load(sink.Get());
}

void CVLMultiplexor::UserWorkItemCallback() {
  VL_TRACE_SCOPE("CVLMultiplexor:UserWorkItemCallback");
  vl::Guard([&] {
    {
      ObjectLock lock(this);
      LoadVendors();
    }
    if (FAILED(m_pnp.StartPnPThread())) _vlScope.Trace(0, "cannot create PnP thread");
    std::this_thread::yield();
    return S_OK;
  });
}

// ---- IADMultiplexor ----

HRESULT CVLMultiplexor::GetDeviceCount(ULONG session, ULONG* count) {
  VL_TRACE_SCOPE("CVLMultiplexor::GetDeviceCount");
  if (!count) return E_INVALIDARG;
  *count = 0;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    ULONG sum = 0;
    for (const CDeviceVendorDll& v : m_vendors.Vendors()) {
      HRESULT r = vl::Guard([&]() -> HRESULT {
        vl::ComPtr<IADDeviceManager2> dm;
        VLCHECK_RET(v.pManager->QueryInterface(IID_PPV_ARGS(&dm)));
        ULONG n = 0;
        VLCHECK_RET(dm->GetDeviceCount(session, &n));
        sum += n;
        return S_OK;
      });
      if (FAILED(r)) _vlScope.Trace(0, "EXCEPTION in loop on vendors");
    }
    *count = sum;
    _vlScope.Trace(0, "Device count = %d", static_cast<int>(sum));
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLMultiplexor::EnumerateDevices(ULONG session, IEnumGUID** devices) {
  VL_TRACE_SCOPE("CVLMultiplexor::EnumerateDevices");
  if (!devices) return E_POINTER;
  *devices = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    std::vector<GUID> all;
    for (const CDeviceVendorDll& v : m_vendors.Vendors()) {
      HRESULT r = vl::Guard([&]() -> HRESULT {
        vl::ComPtr<IADDeviceManager2> dm;
        VLCHECK_RET(v.pManager->QueryInterface(IID_PPV_ARGS(&dm)));
        vl::ComPtr<IUnknown> out;
        VLCHECK_RET(dm->EnumerateDevices(session, out.GetAddressOf()));
        if (!out) return S_OK;
        vl::ComPtr<IEnumGUID> e;
        VLCHECK_RET(out->QueryInterface(IID_PPV_ARGS(&e)));
        for (;;) {
          GUID g{};
          ULONG fetched = 0;
          if (e->Next(1, &g, &fetched) != S_OK || fetched != 1) break;
          all.push_back(g);
        }
        return S_OK;
      });
      if (FAILED(r)) _vlScope.Trace(0, "EXCEPTION in loop on vendors");
    }
    if (!all.empty()) VLCHECK_RET(vl::CreateEnumGUID(all, devices));
    _vlScope.Trace(0, "Done, DevCount=%d", static_cast<int>(all.size()));
    return S_FALSE;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLMultiplexor::GetDevice(ULONG session, const GUID* devUID, IUnknown** device) {
  VL_TRACE_SCOPE("CVLMultiplexor::GetDevice");
  if (!device) return E_INVALIDARG;
  *device = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    HRESULT result = kNotFound;
    for (const CDeviceVendorDll& v : m_vendors.Vendors()) {
      vl::ComPtr<IADDeviceManager2> dm;
      if (FAILED(v.pManager->QueryInterface(IID_PPV_ARGS(&dm)))) {
        _vlScope.Trace(0, "EXCEPTION in loop on vendors");
        continue;
      }
      HRESULT r = vl::Guard([&] { return dm->GetDevice(session, devUID, device); });
      if (SUCCEEDED(r)) {
        result = S_OK;
        break;
      }
      *device = nullptr;  // a failing vendor hands nothing out
    }
    _vlScope.Trace(0, "Done, hr=0x%X", static_cast<unsigned>(result));
    return result;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLMultiplexor::ConvertImage(const GUID* vendorUID, ULONG cbImage, const BYTE* image, ULONG* cbSample,
                                     BYTE** sample) {
  VL_TRACE_SCOPE("CVLMultiplexor::ConvertImage");
  if (cbSample) *cbSample = 0;
  if (sample) *sample = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    const GUID vendor = vendorUID ? *vendorUID : GUID{};
    CGuidString name(vendor);
    _vlScope.TraceW(0, "Vendor: %ls", name.Text());
    CDeviceVendorDll* v = m_vendors.Find(vendor);
    if (!v) {
      _vlScope.Trace(0, "Vendor is NULL");
      return kNotFound;
    }
    _vlScope.Trace(0, "Vendor is OK");
    vl::ComPtr<IBISampleProcessor2> processor;
    if (FAILED(v->pManager->QueryInterface(IID_PPV_ARGS(&processor))) || !processor) return E_NOINTERFACE;

    CComBlob converted;
    ULONG cbOut = 0;
    BYTE* out = nullptr;
    HRESULT result = vl::Guard([&] { return processor->ConvertImage(cbImage, image, &cbOut, &out); });
    converted.Attach(out ? cbOut : 0, out);  // freed with CoTaskMemFree
    _vlScope.Trace(0, "Vendor converted Image, hr=0x%X", static_cast<unsigned>(result));

    // The controller sample, whatever the vendor answered.
    CVLFPSample controllerSample(VL_SAMPLE_TYPE_IMAGE, converted);
    CHeapBlob encoded;
    controllerSample.Encode(encoded);
    if (cbSample && sample) {
      CComBlob handed(encoded.cbData, encoded.pbData);
      *sample = handed.Detach(cbSample);
    }
    return result;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- IADMultiplexorControl ----

HRESULT CVLMultiplexor::DriverControl(const GUID& vendor, bool load) {
  VL_TRACE_SCOPE("CVLMultiplexor::DriverControl");
  ObjectLock lock(this);
  LoadVendors();  // picks up vendors registered since the last load
  auto call = [load](IADDeviceManagerControl* control) {
    return vl::Guard([&] { return load ? control->LoadDriver() : control->UnloadDriver(); });
  };
  if (vendor == GUID{}) {
    _vlScope.Trace(0, "NULL Vendor ID provided, trying all vendors");
    for (const CDeviceVendorDll& v : m_vendors.Vendors()) {
      vl::ComPtr<IADDeviceManagerControl> control;
      if (FAILED(v.pManager->QueryInterface(IID_PPV_ARGS(&control))) || !control || FAILED(call(control.Get())))
        _vlScope.Trace(0, "EXCEPTION in loop on vendors");
    }
    return S_OK;
  }
  _vlScope.Trace(0, "Specific Vendor ID provided");
  CDeviceVendorDll* v = m_vendors.Find(vendor);
  if (!v) {
    _vlScope.Trace(0, "Vendor is NULL");
    return kNotFound;
  }
  _vlScope.Trace(0, "Vendor is OK");
  vl::ComPtr<IADDeviceManagerControl> control;
  if (FAILED(v->pManager->QueryInterface(IID_PPV_ARGS(&control))) || !control) return E_FAIL;
  HRESULT r = call(control.Get());
  return FAILED(r) ? r : S_OK;
}

HRESULT CVLMultiplexor::LoadDriver(const GUID& vendor) {
  VL_TRACE_SCOPE("CVLMultiplexor::LoadDriver");
  HRESULT hr = vl::Guard([&] { return DriverControl(vendor, true); });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLMultiplexor::UnloadDriver(const GUID& vendor) {
  VL_TRACE_SCOPE("CVLMultiplexor::UnloadDriver");
  HRESULT hr = vl::Guard([&] { return DriverControl(vendor, false); });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- vldev::IMuxReaders ----

bool CVLMultiplexor::FindVendorDevice(ULONG session, const GUID& reader, GUID* vendor, IUnknown** device) {
  VL_TRACE_SCOPE("CVLMultiplexor::FindVendorDevice");
  ObjectLock lock(this);
  for (const CDeviceVendorDll& v : m_vendors.Vendors()) {
    vl::ComPtr<IUnknown> dev;
    HRESULT r = vl::Guard([&]() -> HRESULT {
      vl::ComPtr<IADDeviceManager2> dm;
      VLCHECK_RET(v.pManager->QueryInterface(IID_PPV_ARGS(&dm)));
      return dm->GetDevice(session, &reader, dev.GetAddressOf());
    });
    if (FAILED(r)) {
      if (r != kNotFound) _vlScope.Trace(0, "EXCEPTION in loop on vendors");
      continue;
    }
    _vlScope.Trace(0, "Found Vendor");
    if (vendor) *vendor = v.clsid;
    if (device) *device = dev.Detach();
    return true;
  }
  return false;
}

void CVLMultiplexor::WakeReaders(ULONG session, const GUID& reader, GUID* vendor, bool* present) {
  VL_TRACE_SCOPE("CVLMultiplexor::WakeReaders");
  ObjectLock lock(this);
  auto wake = [&](IUnknown* dev) {
    vl::ComPtr<IADDevicePowerControl> power;
    if (dev && SUCCEEDED(dev->QueryInterface(IID_PPV_ARGS(&power))) && power)
      vl::Guard([&] { return power->WakeUp(); });
  };
  *present = false;
  if (!(reader == GUID{})) {
    _vlScope.Trace(0, "Specified S/N");
    vl::ComPtr<IUnknown> dev;
    if (FindVendorDevice(session, reader, vendor, dev.GetAddressOf())) {
      *present = true;
      wake(dev.Get());
    }
    return;
  }
  _vlScope.Trace(0, "Any S/N");
  ULONG count = 0;
  GetDeviceCount(session, &count);
  *present = count > 0;
  vl::ComPtr<IEnumGUID> e;
  EnumerateDevices(session, e.GetAddressOf());
  GUID g;
  ULONG fetched = 0;
  while (e && e->Next(1, &g, &fetched) == S_OK && fetched == 1) {
    vl::ComPtr<IUnknown> dev;
    if (SUCCEEDED(GetDevice(session, &g, dev.GetAddressOf()))) wake(dev.Get());
  }
}

void CVLMultiplexor::ControlCapture(ULONG session, bool start, VLTraceNS::CTraceScope& scope) {
  ObjectLock lock(this);
  for (const CDeviceVendorDll& v : m_vendors.Vendors()) {
    vl::ComPtr<IADDeviceCaptureControl> capture;
    if (FAILED(v.pManager->QueryInterface(IID_PPV_ARGS(&capture))) || !capture) {
      scope.Trace(0, "Interface is not supported...");
      continue;
    }
    vl::Guard([&] { return start ? capture->StartCapture(session) : capture->StopCapture(session); });
  }
}

std::vector<vl::ComPtr<IUnknown>> CVLMultiplexor::VendorManagers() {
  ObjectLock lock(this);
  std::vector<vl::ComPtr<IUnknown>> out;
  for (const CDeviceVendorDll& v : m_vendors.Vendors()) out.emplace_back(v.pManager);
  return out;
}
