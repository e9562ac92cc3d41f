// The multiplexor's operation store: creation, the caller check, the liveness ping.
#include "operationstore.h"

#include <atomic>
#include <utility>

#include "vlcommon/hostinterfaces.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"

namespace vldev {

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

ULONG LowBits(IUnknown* p) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(p)); }
std::atomic<CVLOperationStore::HandleSeam> g_handleSeam{&LowBits};

// The ping's result: S_OK or OnEvent's failure; false in *asked when the operation has
// no IVLDataCallback.
HRESULT Ping(IUnknown* operation, bool* asked) {
  *asked = false;
  vl::ComPtr<IVLDataCallback> cb;
  if (!operation || FAILED(operation->QueryInterface(IID_PPV_ARGS(&cb))) || !cb) return E_NOINTERFACE;
  *asked = true;
  VL_OPER_EVENT h = StatusHeader(GUID{}, EVGROUP_OPSTATUS, AD_OPEVENT_PING, 0, GUID{});
  return vl::Guard([&] { return cb->OnEvent(&h, 0, nullptr); });
}

// The caller of the call in progress (impersonated the usual way); null for a call from
// inside the host, which has no caller.
vl::sec::TokenPtr CallerToken() {
  CCallerImpersonation imp(nullptr, true);
  vl::sec::TokenPtr token;
  if (imp.m_kind != CCallerImpersonation::KindAnonymous && SUCCEEDED(imp.m_hr)) token = vl::sec::ThreadToken();
  imp.RevertAndClear();
  return token;
}

}  // namespace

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

void CVLOperationStore::SetHandleSeam(HandleSeam seam) { g_handleSeam = seam ? seam : &LowBits; }

std::vector<ULONG> CVLOperationStore::Handles() {
  Hold hold = Lock();
  std::vector<ULONG> out;
  out.reserve(m_operations.size());
  for (const auto& [h, rec] : m_operations) out.push_back(h);
  return out;
}

bool CVLOperationStore::Empty() {
  Hold hold = Lock();
  return m_operations.empty();
}

bool CVLOperationStore::Contains(ULONG handle) {
  Hold hold = Lock();
  return m_operations.count(handle) != 0;
}

CVLOperationStore::Params* CVLOperationStore::Find(ULONG handle) {
  Hold hold = Lock();
  auto it = m_operations.find(handle);
  return it == m_operations.end() ? nullptr : &it->second.Params;
}

bool CVLOperationStore::AnySubscribed(ULONG session) {
  Hold hold = Lock();
  for (const auto& [h, rec] : m_operations)
    if (rec.Params.Subscribed && rec.Params.SessionID == session) return true;
  return false;
}

void CVLOperationStore::BeginDelete(ULONG handle) {
  Hold hold = Lock();
  m_deleting.insert(handle);
}

void CVLOperationStore::EndDelete(ULONG handle) {
  Hold hold = Lock();
  m_deleting.erase(handle);
}

bool CVLOperationStore::Deleting(ULONG handle) {
  Hold hold = Lock();
  return m_deleting.count(handle) != 0;
}

void CVLOperationStore::TakeAll(COperationStore& out) {
  Hold hold = Lock();
  out.swap(m_operations);
}

bool CVLOperationStore::CallerMayUse(ULONG handle, const char* method) {
  Hold hold = Lock();
  auto it = m_operations.find(handle);
  if (it == m_operations.end()) return true;  // the method answers "unknown" itself
  vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
  if (!caller || caller->IsSystem()) return true;
  const vl::sec::TokenPtr& owner = it->second.Params.Token;
  if (owner && owner->user == caller->user) return true;
  VL_TRACE_SCOPE("CVLMultiplexor::CallerMayUse");
  _vlScope.Trace(0, "%s: op handle 0x%X belongs to another user", method, handle);
  return false;
}

void CVLOperationStore::EraseOperation(ULONG handle) {
  Hold hold = Lock();
  auto it = m_operations.find(handle);
  if (it == m_operations.end()) return;
  Params gone = it->second.Params;  // the operation is released after the erase
  m_operations.erase(it);
}

// ---- IVLOperationStorage ----

HRESULT CVLOperationStore::CreateOperation(REFCLSID operationClass, IUnknown* callback, OP_PARAMS_SUBSCRIBE* params,
                                           LPCWSTR userName, ULONG nameType, ULONG authOperation, LONG sampleType,
                                           ULONG* handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::CreateOperation");
  if (handle) *handle = 0;
  if (!params || !handle) return E_INVALIDARG;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Hold hold = Lock();
    vl::sec::TokenPtr token = CallerToken();
    const ULONG session = token ? token->sessionId : 0;
    _vlScope.Trace(0, "User session is %d", static_cast<int>(session));

    GUID vendor{};
    vl::ComPtr<IUnknown> reader;
    if (!(params->SubscribeUID == GUID{})) {
      _vlScope.Trace(0, "Specified S/N");
      m_readers.FindVendorDevice(session, params->SubscribeUID, &vendor, reader.GetAddressOf());
    }

    vl::ComPtr<IUnknown> host;
    VLCHECK_RET(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                                 reinterpret_cast<void**>(host.GetAddressOf())));
    vl::ComPtr<ICIComponentManager2> components;
    VLCHECK_RET(host->QueryInterface(IID_PPV_ARGS(&components)));

    CLSID cls = operationClass;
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
    rec.Operation->AddRef();
    rec.SessionID = session;
    rec.Token = token;
    rec.LEDStatus = params->adClientLevel == 3 ? 0 : 1;

    // Never another operation's handle.
    ULONG h = g_handleSeam.load()(op.Get());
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

HRESULT CVLOperationStore::GetOperation(ULONG handle, IUnknown** operation) {
  VL_TRACE_SCOPE("CVLMultiplexor::GetOperation");
  if (!operation) return E_POINTER;
  *operation = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Hold hold = Lock();
    if (!CallerMayUse(handle, "GetOperation")) return kNotFound;
    auto it = m_operations.find(handle);
    if (it == m_operations.end() || !it->second.Params.Operation) return kNotFound;
    return it->second.Params.Operation->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(operation));
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- liveness ----

bool CVLOperationStore::IsSubscriptionAllowed(const Params& params) {
  VL_TRACE_SCOPE("CVLMultiplexor::IsSubscriptionAllowed");
  Hold hold = Lock();
  for (ULONG h : Handles()) {
    auto it = m_operations.find(h);
    if (it == m_operations.end()) continue;
    const Params& rec = it->second.Params;
    if (!rec.Subscribed || !rec.IsEqual(params)) continue;
    _vlScope.Trace(0, "Found client (pid: 0x%08x) with the same attributes. Let's ping it.", rec.ProcessID);
    bool asked = false;
    vl::ComPtr<IUnknown> op(rec.Operation);
    HRESULT r = Ping(op.Get(), &asked);
    if (SUCCEEDED(r)) return false;
    _vlScope.Trace(0, "Old client is bad. Delete it.");
    EraseOperation(h);
    if (asked) return true;
    _vlScope.TraceResult("", r);  // no callback: go on walking
  }
  return true;
}

void CVLOperationStore::TimerCallback() {
  VL_TRACE_SCOPE("CVLMultiplexor::TimerCallback");
  vl::Guard([&] {
    Hold hold = Lock();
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

}  // namespace vldev
