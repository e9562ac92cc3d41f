// The multiplexor's operation store: creation, subscriptions, the liveness ping.
#include <utility>

#include "multiplexorobject.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"
#include "vlplatform/comenum.h"

namespace {

// Returned both for unknown handles and for handles another user owns, so a caller cannot tell the
// two apart.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// The low 32 bits of the operation pointer make the first handle tried. Two pointers can share
// them, which is why CreateOperation probes onward.
ULONG LowBits(IUnknown* p) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(p)); }
// Atomic so SetHandleSeam may swap the function while CreateOperation loads it.
std::atomic<CVLMultiplexor::HandleSeam> g_handleSeam{&LowBits};

VL_OPER_EVENT StatusHeader(const GUID& vendor, ULONG group, ULONG type, ULONG session, const GUID& reader) {
  VL_OPER_EVENT h{};
  h.VendorUID = vendor;
  GetSystemTimeAsFileTime(&h.TimeStamp);
  h.uGroup = group;
  h.uType = type;
  h.SessionID = static_cast<LONG>(session);
  h.DevUID = reader;
  return h;
}

// The ping's result: S_OK or OnEvent's failure; false in *asked when the operation has
// no IVLDataCallback.
HRESULT Ping(IUnknown* operation, bool* asked) {
  *asked = false;
  vl::ComPtr<IVLDataCallback> cb;
  // A null operation or one without IVLDataCallback is reported as E_NOINTERFACE with *asked
  // false, so callers can tell "no callback" from "callback failed".
  if (!operation || FAILED(operation->QueryInterface(IID_PPV_ARGS(&cb))) || !cb) return E_NOINTERFACE;
  *asked = true;
  VL_OPER_EVENT h = StatusHeader(GUID{}, EVGROUP_OPSTATUS, AD_OPEVENT_PING, 0, GUID{});
  return vl::Guard([&] { return cb->OnEvent(&h, 0, nullptr); });
}

// The caller of the call in progress (impersonated the usual way); null for a call from
// inside the host, which has no caller.
vl::sec::TokenPtr CallerToken() {
  // Impersonation is reverted before returning, so the thread never stays impersonating. An
  // anonymous or failed impersonation gives a null token and thus session 0.
  CCallerImpersonation imp(nullptr, true);
  vl::sec::TokenPtr token;
  if (imp.m_kind != CCallerImpersonation::KindAnonymous && SUCCEEDED(imp.m_hr)) token = vl::sec::ThreadToken();
  imp.RevertAndClear();
  return token;
}

}  // namespace

CVLMultiplexorTimings& CVLMultiplexor::Timings() {
  // A function-local static: one set per process, built on first use, that tests may change.
  static CVLMultiplexorTimings timings;
  return timings;
}

// Null restores the pointer-bits function.
void CVLMultiplexor::SetHandleSeam(HandleSeam seam) { g_handleSeam = seam ? seam : &LowBits; }

std::vector<ULONG> CVLMultiplexor::Handles() const {
  // A copy of the keys, so loops that erase records while walking can re-find each handle instead
  // of holding map iterators.
  std::vector<ULONG> out;
  out.reserve(m_operations.size());
  for (const auto& [h, rec] : m_operations) out.push_back(h);
  return out;
}

bool CVLMultiplexor::CallerMayUse(ULONG handle, const char* method) {
  auto it = m_operations.find(handle);
  // An unknown handle passes, so the method itself reports it as unknown.
  if (it == m_operations.end()) return true;  // the method answers "unknown" itself
  vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
  if (!caller || caller->IsSystem()) return true;
  const vl::sec::TokenPtr& owner = it->second.Params.Token;
  // A record without an owner token (made inside the host) is usable only by the system account or
  // a call without a caller.
  if (owner && owner->user == caller->user) return true;
  VL_TRACE_SCOPE("CVLMultiplexor::CallerMayUse");
  _vlScope.Trace(0, "%s: op handle 0x%X belongs to another user", method, handle);
  return false;
}

void CVLMultiplexor::EraseOperation(ULONG handle) {
  auto it = m_operations.find(handle);
  if (it == m_operations.end()) return;
  // The copy holds an extra reference on the operation, so its last Release runs after the record
  // is out of the map.
  Params gone = it->second.Params;  // the operation is released after the erase
  m_operations.erase(it);
}

// ---- IVLOperationStorage ----

HRESULT CVLMultiplexor::CreateOperation(REFCLSID operationClass, IUnknown* callback, OP_PARAMS_SUBSCRIBE* params,
                                        LPCWSTR userName, ULONG nameType, ULONG authOperation, LONG sampleType,
                                        ULONG* handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::CreateOperation");
  if (handle) *handle = 0;
  if (!params || !handle) return E_INVALIDARG;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // The object lock is held across every vendor and COM call below.
    ObjectLock lock(this);
    vl::sec::TokenPtr token = CallerToken();
    const ULONG session = token ? token->sessionId : 0;
    _vlScope.Trace(0, "User session is %d", static_cast<int>(session));

    GUID vendor{};
    vl::ComPtr<IUnknown> reader;
    // The vendor search runs only for a named reader. If nothing is found, vendor stays null and
    // reader stays empty, and creation goes on.
    if (!(params->SubscribeUID == GUID{})) {
      _vlScope.Trace(0, "Specified S/N");
      FindVendorDevice(session, params->SubscribeUID, &vendor, reader.GetAddressOf());
    }

    vl::ComPtr<IUnknown> host;
    VLCHECK_RET(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                                 reinterpret_cast<void**>(host.GetAddressOf())));
    vl::ComPtr<ICIComponentManager2> components;
    VLCHECK_RET(host->QueryInterface(IID_PPV_ARGS(&components)));

    CLSID cls = operationClass;
    // Registration is forced to level 4. It gets the secure class only when a found reader exposes
    // IADDeviceSecureControl.
    if (operationClass == VLTYPE_RegisterOp) {
      params->adClientLevel = 4;
      vl::ComPtr<IADDeviceSecureControl> secure;
      if (reader && SUCCEEDED(reader->QueryInterface(IID_PPV_ARGS(&secure))) && secure) {
        _vlScope.Trace(0, "Create Secure registration operation.");
        cls = VLTYPE_SecureRegisterOp;
      } else {
        _vlScope.Trace(0, "Create Unsecure registration operation.");
      }
    }
    vl::ComPtr<IUnknown> op;
    VLCHECK_RET(components->GetComponent(cls, op.GetAddressOf()));
    if (!op) return E_POINTER;
    vl::ComPtr<IVLGetTemplateOp> prepare;
    if (FAILED(op->QueryInterface(IID_PPV_ARGS(&prepare))) || !prepare) return E_POINTER;
    VLCHECK_RET(prepare->CreateOperation(callback, params, userName, nameType, authOperation, sampleType));

    Params rec;
    static_cast<OP_PARAMS_SUBSCRIBE&>(rec) = *params;
    rec.VendorUID = vendor;
    rec.Operation = op.Get();
    // The record takes its own reference; op's ComPtr drops its reference at scope end. Copying
    // rec into the map adds one and rec's destructor drops one, leaving the map entry with one.
    rec.Operation->AddRef();
    rec.SessionID = session;
    rec.Token = token;
    // Level-3 operations start with LED status 0, all others 1.
    rec.LEDStatus = params->adClientLevel == 3 ? 0 : 1;

    // Never another operation's handle.
    ULONG h = g_handleSeam.load()(op.Get());
    // Handle 0 means failure to callers, so it is skipped. Example: the seam gives 0x1000 and
    // 0x1000 and 0x1001 are taken, so the result is 0x1002. Past 0xFFFFFFFF the value wraps to 0
    // and is skipped.
    while (h == 0 || m_operations.count(h)) {
      _vlScope.Trace(0, "Handle 0x%X taken, using the next", h);
      ++h;
    }
    m_operations[h].Params = rec;
    *handle = h;
    _vlScope.Trace(0, "Stored op handle 0x%X", h);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLMultiplexor::InternalDeleteOperation(ULONG handle) {
  // An unknown handle still goes through Unsubscribe, whose not-found result is ignored.
  if (!m_operations.count(handle)) {
    Unsubscribe(handle);
    return S_FALSE;
  }
  // The handle sits in m_deleting only while Unsubscribe notifies the client.
  m_deleting.insert(handle);
  Unsubscribe(handle);
  m_deleting.erase(handle);
  // The client's notification may already have removed the record.
  if (!m_operations.count(handle)) return S_FALSE;
  EraseOperation(handle);
  // Active-client cache entries pointing at the deleted handle are dropped too.
  for (auto it = m_activeClients.begin(); it != m_activeClients.end();)
    it = it->second.handle == handle ? m_activeClients.erase(it) : std::next(it);
  return S_OK;
}

HRESULT CVLMultiplexor::DeleteOperation(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::DeleteOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    // Another user's handle gives S_FALSE here, the same as an unknown one in
    // InternalDeleteOperation.
    if (!CallerMayUse(handle, "DeleteOperation")) return S_FALSE;
    return InternalDeleteOperation(handle);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLMultiplexor::StartOperation(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::StartOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    if (!CallerMayUse(handle, "StartOperation")) return kNotFound;
    return Subscribe(handle);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLMultiplexor::StopOperation(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::StopOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    if (!CallerMayUse(handle, "StopOperation")) return kNotFound;
    return Unsubscribe(handle);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLMultiplexor::GetOperation(ULONG handle, IUnknown** operation) {
  VL_TRACE_SCOPE("CVLMultiplexor::GetOperation");
  if (!operation) return E_POINTER;
  *operation = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    if (!CallerMayUse(handle, "GetOperation")) return kNotFound;
    auto it = m_operations.find(handle);
    if (it == m_operations.end() || !it->second.Params.Operation) return kNotFound;
    // The caller receives its own new reference through QueryInterface.
    return it->second.Params.Operation->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(operation));
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- Subscriptions ----

bool CVLMultiplexor::FindVendorDevice(ULONG session, const GUID& reader, GUID* vendor, IUnknown** device) {
  VL_TRACE_SCOPE("CVLMultiplexor::FindVendorDevice");
  // Vendors are tried in order and the first one that finds the reader wins. A not-found failure
  // is quiet; any other failure is traced and the loop goes on.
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
    // Detach hands the caller dev's reference; on a miss dev releases it.
    if (device) *device = dev.Detach();
    return true;
  }
  return false;
}

void CVLMultiplexor::WakeReaders(ULONG session, const GUID& reader, GUID* vendor, bool* present) {
  VL_TRACE_SCOPE("CVLMultiplexor::WakeReaders");
  auto wake = [&](IUnknown* dev) {
    vl::ComPtr<IADDevicePowerControl> power;
    if (dev && SUCCEEDED(dev->QueryInterface(IID_PPV_ARGS(&power))) && power)
      vl::Guard([&] { return power->WakeUp(); });
  };
  *present = false;
  // For a named reader, *present is set only when a vendor finds it, and *vendor is written only
  // then.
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
  // For any reader, *present comes from the device count (0 if the call fails) and *vendor is left
  // untouched. Every enumerated device that answers GetDevice is woken.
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

void CVLMultiplexor::StartDevices(ULONG session) {
  VL_TRACE_SCOPE("CVLMultiplexor::StartDevices");
  // Every vendor exposing capture control is started; vendors without it are skipped and failures
  // are swallowed by Guard.
  for (const CDeviceVendorDll& v : m_vendors.Vendors()) {
    vl::ComPtr<IADDeviceCaptureControl> capture;
    if (FAILED(v.pManager->QueryInterface(IID_PPV_ARGS(&capture))) || !capture) {
      _vlScope.Trace(0, "Interface is not supported...");
      continue;
    }
    vl::Guard([&] { return capture->StartCapture(session); });
  }
}

void CVLMultiplexor::StopDevices(ULONG session) {
  VL_TRACE_SCOPE("CVLMultiplexor::StopDevices");
  // Capture keeps running while any subscribed record remains in the session. Unsubscribe clears
  // its own flag first so that its record does not count.
  for (const auto& [h, rec] : m_operations)
    if (rec.Params.Subscribed && rec.Params.SessionID == session) return;
  for (const CDeviceVendorDll& v : m_vendors.Vendors()) {
    vl::ComPtr<IADDeviceCaptureControl> capture;
    if (FAILED(v.pManager->QueryInterface(IID_PPV_ARGS(&capture))) || !capture) {
      _vlScope.Trace(0, "Interface is not supported...");
      continue;
    }
    vl::Guard([&] { return capture->StopCapture(session); });
  }
}

HRESULT CVLMultiplexor::Subscribe(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::Subscribe");
  _vlScope.Trace(0, "Starting acquisition on op handle 0x%X", handle);
  auto it = m_operations.find(handle);
  if (it == m_operations.end()) return kNotFound;
  HRESULT result = S_OK;
  // An already-subscribed record still gets the wake, the status events and the device start
  // again, and returns S_FALSE.
  if (it->second.Params.Subscribed) {
    _vlScope.Trace(0, "Already subscribed!");
    result = S_FALSE;
  } else {
    // The check works on a copy because it may erase records, so the handle is re-found
    // afterwards.
    Params candidate = it->second.Params;
    if (!IsSubscriptionAllowed(candidate)) return E_INVALIDARG;
    _vlScope.Trace(0, "Subscription allowed!");
    it = m_operations.find(handle);  // the check may have erased others
    if (it == m_operations.end()) return kNotFound;
  }
  Params& live = it->second.Params;
  // Marked subscribed before the wake, so the device start below sees an active subscription.
  live.Subscribed = TRUE;
  const ULONG session = live.SessionID;
  const GUID reader = live.SubscribeUID;

  GUID vendor{};
  bool present = false;
  WakeReaders(session, reader, &vendor, &present);
  _vlScope.Trace(0, "Added Client OK");
  it = m_operations.find(handle);
  if (it == m_operations.end()) return kNotFound;
  it->second.Params.ReaderPresent = present;
  // The notifications get a copy, since a client's handling may remove the live record.
  Params snapshot = it->second.Params;

  VL_OPER_EVENT status = StatusHeader(vendor, EVGROUP_DEVICEMGR,
                                      present ? AD_DMEVENT_DEVICE_CONNECTED : AD_DMEVENT_DEVICE_DISCONNECTED,
                                      session, reader);
  NotifyOneClient(handle, snapshot, &status, 0, nullptr);
  _vlScope.Trace(0, "Sent Device status event=%s", present ? "CONNECTED" : "DISCONNECTED");
  // After each notification the record is looked up again; if it is gone, nothing more is sent or
  // started.
  if (!m_operations.count(handle)) return kNotFound;  // the client is gone; the record too

  VL_OPER_EVENT accepted = status;
  accepted.uGroup = EVGROUP_OPSTATUS;
  accepted.uType = AD_OPEVENT_SUBSCRIPTION_ACCEPTED;
  NotifyOneClient(handle, snapshot, &accepted, 0, nullptr);
  if (!m_operations.count(handle)) return kNotFound;

  InternalSetDeviceLED(reader);
  StartDevices(session);
  return result;
}

HRESULT CVLMultiplexor::Unsubscribe(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::Unsubscribe");
  _vlScope.Trace(0, "Stopping acquisition on op handle 0x%X", handle);
  auto it = m_operations.find(handle);
  if (it == m_operations.end()) return kNotFound;
  // Cleared first so StopDevices does not count this record as still subscribed.
  it->second.Params.Subscribed = FALSE;
  const ULONG session = it->second.Params.SessionID;
  const GUID reader = it->second.Params.SubscribeUID;
  Params snapshot = it->second.Params;
  VL_OPER_EVENT ended = StatusHeader(GUID{}, EVGROUP_OPSTATUS, AD_OPEVENT_SUBSCRIPTION_ENDED, session, reader);
  NotifyOneClient(handle, snapshot, &ended, 0, nullptr);
  InternalSetDeviceLED(reader);
  StopDevices(session);
  return S_OK;
}

bool CVLMultiplexor::IsSubscriptionAllowed(const Params& params) {
  VL_TRACE_SCOPE("CVLMultiplexor::IsSubscriptionAllowed");
  // Only subscribed records equal to the candidate are pinged. A live one refuses the
  // subscription.
  for (ULONG h : Handles()) {
    auto it = m_operations.find(h);
    if (it == m_operations.end()) continue;
    const Params& rec = it->second.Params;
    if (!rec.Subscribed || !rec.IsEqual(params)) continue;
    _vlScope.Trace(0, "Found client (pid: 0x%08x) with the same attributes. Let's ping it.", rec.ProcessID);
    bool asked = false;
    // The local reference keeps the operation alive through the ping, even if EraseOperation
    // releases the record.
    vl::ComPtr<IUnknown> op(rec.Operation);
    HRESULT r = Ping(op.Get(), &asked);
    if (SUCCEEDED(r)) return false;
    _vlScope.Trace(0, "Old client is bad. Delete it.");
    EraseOperation(h);
    // A callback that failed its ping frees the slot at once, and later duplicates are not
    // checked. A record without a callback is erased and the walk goes on. Example: with A lacking
    // a callback and live B equal, A is erased and then B refuses.
    if (asked) return true;
    _vlScope.TraceResult("", r);  // no callback: go on walking
  }
  return true;
}

void CVLMultiplexor::TimerCallback() {
  VL_TRACE_SCOPE("CVLMultiplexor::TimerCallback");
  vl::Guard([&] {
    ObjectLock lock(this);
    // Every record is pinged, subscribed or not, all under one lock. Only records whose callback
    // failed are erased; records without a callback stay.
    for (ULONG h : Handles()) {
      auto it = m_operations.find(h);
      if (it == m_operations.end()) continue;
      vl::ComPtr<IUnknown> op(it->second.Params.Operation);
      bool asked = false;
      HRESULT r = Ping(op.Get(), &asked);
      if (asked && FAILED(r)) {
        _vlScope.Trace(0, "Client is dead. Kill it.");
        EraseOperation(h);
      }
    }
    return S_OK;
  });
}
