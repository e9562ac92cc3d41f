/*
 * Chooses a source for the event-log level and reads the "LogEventsLevel" record through it.
 * CGetGpoSettingsController::GetProvider tries three sources in order: first the host object's
 * IVLServerInfo, then the client library bound at run time, then the local registry policy keys.
 * It keeps the first source it makes in ms_pProvider for the controller's whole life. The host and
 * client-API sources both fetch one record through GetProviderGpoSetting and share LevelThrough to
 * turn it into a number, while the registry source reads the keys itself. LogLevel wraps the whole
 * lookup with a per-thread re-entry guard and an exception guard, and falls back to
 * kDefaultLogLevel in either case.
 */
#include "gposettings.h"

#include "vlcommon/nametranslator.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vleventlog {

namespace {

constexpr char16_t kLogLevelName[] = u"LogEventsLevel";
// The keys are tried in this order and the first one holding a 4-byte REG_DWORD wins. A later key
// counts only when every earlier key is missing or holds no such value.
constexpr const char16_t* kPolicyKeys[] = {u"SOFTWARE\\Policies\\Veltrane\\Ostrel", u"SOFTWARE\\Veltrane\\Policies",
                                           u"SOFTWARE\\Veltrane\\Policies\\Default"};

// Counts the LogLevel calls in progress on this thread. A nonzero count means the thread is
// already inside a query, so a nested call gives up at once instead of recursing.
thread_local int t_levelQueries = 0;

// The level of one "LogEventsLevel" record through a policy query.
DWORD LevelThrough(CGetGpoSettings& source, VLTraceNS::CTraceScope& scope) {
  // Value-initialised so that item.hr and item.value start at zero before the provider fills them.
  VL_SERVER_INFO_EX item{};
  item.name = kLogLevelName;
  DWORD level = kDefaultLogLevel;
  // A count of 1 asks for exactly the one record named by item.name.
  HRESULT hr = source.GetProviderGpoSetting(1, &item);
  // When the call itself fails, item is neither read nor freed and the level stays
  // kDefaultLogLevel.
  if (SUCCEEDED(hr)) {
    scope.Trace(0, "GPO hr=0x%X", static_cast<unsigned>(item.hr));
    // Only a number is a level; a string, blob or array owns memory, not a number.
    DWORD t = item.value.type;
    bool number = t == VL_VALUE_DWORD || t == VL_VALUE_DWORD_ALT || t == VL_VALUE_QWORD || t == VL_VALUE_QWORD_ALT;
    // Both the call and the record's own hr must succeed. For example, a negative item.hr with a
    // DWORD value of 3 still yields 1.
    if (item.hr >= 0 && number) {
      // A QWORD is narrowed by truncation, so 0x100000002 becomes 2.
      level = (t == VL_VALUE_QWORD || t == VL_VALUE_QWORD_ALT) ? static_cast<DWORD>(item.value.qwValue)
                                                                : item.value.dwValue;
      scope.Trace(0, "GPO type=0x%X, ulong=%lu", static_cast<unsigned>(t), static_cast<unsigned long>(level));
    }
    // Runs after every successful call whatever the value type, so a string, blob or array
    // returned for the record is released here too.
    VlFreeServerValue(item.value);
  }
  return level;
}

}  // namespace

// ---- host source ----------------------------------------------------------------------------

CGpoSettingsInvlhostproc::CGpoSettingsInvlhostproc(vl::ComPtr<IVLServerInfo> info) : m_info(std::move(info)) {
  VL_TRACE_SCOPE("CGpoSettingsInvlhostproc::CGpoSettingsInvlhostproc");
}

CGpoSettingsInvlhostproc::~CGpoSettingsInvlhostproc() {
  VL_TRACE_SCOPE("CGpoSettingsInvlhostproc::~CGpoSettingsInvlhostproc");
}

HRESULT CGpoSettingsInvlhostproc::GetProviderGpoSetting(DWORD count, VL_SERVER_INFO_EX* items) {
  vl::ComPtr<IVLServerInfo> info;
  // Asks m_info for IVLServerInfo again on each call. E_NOINTERFACE comes back as a result, while
  // any other failure throws, and LogLevel's catch turns that throw into the default level.
  HRESULT hr = m_info->QueryInterface(IID_PPV_ARGS(&info));
  if (hr == E_NOINTERFACE) return hr;
  if (FAILED(hr)) vl::ThrowHr(hr);
  return info->GetInfo(count, items);
}

DWORD CGpoSettingsInvlhostproc::GetProviderGpoLogLevel() {
  VL_TRACE_SCOPE("CGpoSettingsInvlhostproc::GetProviderGpoLogLevel");
  // Passes this method's trace scope so the record's hr and value are traced under
  // GetProviderGpoLogLevel.
  return LevelThrough(*this, _vlScope);
}

// ---- client-API source ----------------------------------------------------------------------

HRESULT BindClientApi(ClientApiBinding& out) {
  VL_TRACE_SCOPE("BindClientApi");
  std::string path = vl::U8(MakeSystemPath(u"libvlclient.so"));
  // When loading fails, out keeps null function pointers and the caller makes no client-API
  // source.
  HRESULT hr = vl::LoadModule(path, out.module, vl::kModuleResident);
  if (FAILED(hr)) {
    _vlScope.Trace(0, "%s: 0x%08X", path.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  out.init = reinterpret_cast<HRESULT (*)()>(out.module.Proc("VLFPInit"));
  out.term = reinterpret_cast<void (*)()>(out.module.Proc("VLFPTerm"));
  out.getPolicies = reinterpret_cast<HRESULT (*)(ULONG, VL_SERVER_INFO_EX*)>(out.module.Proc("VLFPGetPolicySettingsEx"));
  // getPolicies may stay null because only init and term are required; GetProviderGpoSetting
  // reports the missing getter when it is called.
  if (!out.init || !out.term) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return S_OK;
}

std::unique_ptr<CGetGpoSettingsOutsidevlhostproc> CGetGpoSettingsOutsidevlhostproc::Create() {
  VL_TRACE_SCOPE("CGetGpoSettingsOutsidevlhostproc::Create");
  ClientApiBinding api;
  // Any bind failure, whether a load error or a missing symbol, yields null, and GetProvider then
  // moves on to the registry source.
  if (FAILED(BindClientApi(api))) return nullptr;
  return std::unique_ptr<CGetGpoSettingsOutsidevlhostproc>(
      new CGetGpoSettingsOutsidevlhostproc(std::move(api.module), api.init, api.term, api.getPolicies));
}

// Private, so only Create builds one, after BindClientApi has found init and term. init is called
// once in the body with its result ignored, and the destructor's m_term call pairs with it even
// when VLFPInit failed.
CGetGpoSettingsOutsidevlhostproc::CGetGpoSettingsOutsidevlhostproc(vl::Module module, InitFn init, TermFn term,
                                                                   GetFn get)
    : m_module(std::move(module)), m_term(term), m_get(get) {
  VL_TRACE_SCOPE("CGetGpoSettingsOutsidevlhostproc::CGetGpoSettingsOutsidevlhostproc");
  (void)init();
}

CGetGpoSettingsOutsidevlhostproc::~CGetGpoSettingsOutsidevlhostproc() {
  VL_TRACE_SCOPE("CGetGpoSettingsOutsidevlhostproc::~CGetGpoSettingsOutsidevlhostproc");
  // Members are destroyed after this body, so m_module still holds the library while VLFPTerm
  // runs.
  m_term();
}

HRESULT CGetGpoSettingsOutsidevlhostproc::GetProviderGpoSetting(DWORD count, VL_SERVER_INFO_EX* items) {
  // A library without VLFPGetPolicySettingsEx answers every record with this error, and
  // LevelThrough then yields 1.
  if (!m_get) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return m_get(count, items);
}

DWORD CGetGpoSettingsOutsidevlhostproc::GetProviderGpoLogLevel() {
  VL_TRACE_SCOPE("CGetGpoSettingsOutsidevlhostproc::GetProviderGpoLogLevel");
  return LevelThrough(*this, _vlScope);
}

// ---- registry source ------------------------------------------------------------------------

CGetGpoSettingsRegistry::CGetGpoSettingsRegistry() { VL_TRACE_SCOPE("CGetGpoSettingsRegistry::CGetGpoSettingsRegistry"); }

CGetGpoSettingsRegistry::~CGetGpoSettingsRegistry() {
  VL_TRACE_SCOPE("CGetGpoSettingsRegistry::~CGetGpoSettingsRegistry");
}

// This source cannot answer arbitrary records; only the log level is read from it.
HRESULT CGetGpoSettingsRegistry::GetProviderGpoSetting(DWORD, VL_SERVER_INFO_EX*) { return E_NOTIMPL; }

DWORD CGetGpoSettingsRegistry::GetProviderGpoLogLevel() {
  VL_TRACE_SCOPE("CGetGpoSettingsRegistry::GetProviderGpoLogLevel");
  for (const char16_t* keyName : kPolicyKeys) {
    vl::RegKey key;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, keyName, vl::KEY_QUERY_VALUE, key) != ERROR_SUCCESS) continue;
    DWORD type = 0, value = 0, cb = sizeof value;
    // A value of another type or size is skipped and the next key is tried.
    if (key.QueryValue(kLogLevelName, &type, &value, &cb) == ERROR_SUCCESS && type == vl::REG_DWORD && cb == sizeof value)
      return value;
  }
  return kDefaultLogLevel;
}

// ---- controller -----------------------------------------------------------------------------

CGetGpoSettingsController::~CGetGpoSettingsController() {
  VL_TRACE_SCOPE("CGetGpoSettingsController::~CGetGpoSettingsController");
  // Released explicitly inside the trace scope, so the source's own destructor (VLFPTerm for the
  // client-API source) runs here.
  ms_pProvider.reset();
}

CGetGpoSettings* CGetGpoSettingsController::GetProvider() {
  // Fast path with no tracing: once a source is chosen, it is returned on every later call and
  // never chosen again.
  if (ms_pProvider) return ms_pProvider.get();
  VL_TRACE_SCOPE("CGetGpoSettingsController::GetProvider");
  bool hostWithoutInfo = false;
  vl::ComPtr<IVLServerInfo> info;
  {
    vl::ComPtr<IUnknown> host;
    // Failure to create the host object is traced unless it is E_NOINTERFACE; either way no
    // IVLServerInfo is obtained.
    HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&host));
    if (SUCCEEDED(hr) && host) {
      // A host object that exists but does not give IVLServerInfo sets hostWithoutInfo, which
      // skips the client library below and goes straight to the registry.
      hostWithoutInfo = FAILED(host->QueryInterface(IID_PPV_ARGS(&info)));
    } else if (hr != E_NOINTERFACE) {
      _vlScope.Trace(0, "host object: 0x%08X", static_cast<unsigned>(hr));
    }
  }
  _vlScope.Trace(0, "pSVI: %s", info ? "OK" : "NULL");
  if (info) {
    ms_pProvider = std::make_unique<CGpoSettingsInvlhostproc>(std::move(info));
    _vlScope.Trace(0, "ms_pProvider (1): %s", ms_pProvider ? "OK" : "NULL");
  }
  // Exceptions from Create are caught, so a throwing library leaves ms_pProvider null and the
  // registry source is still made.
  if (!ms_pProvider && !hostWithoutInfo) {
    try {
      ms_pProvider = CGetGpoSettingsOutsidevlhostproc::Create();
    } catch (...) {
      _vlScope.Trace(0, "client API source failed");
    }
    _vlScope.Trace(0, "ms_pProvider (2): %s", ms_pProvider ? "OK" : "NULL");
  }
  // The registry source is the last resort, so this method returns non-null whenever make_unique
  // succeeds.
  if (!ms_pProvider) {
    ms_pProvider = std::make_unique<CGetGpoSettingsRegistry>();
    _vlScope.Trace(0, "ms_pProvider (3): %s", ms_pProvider ? "OK" : "NULL");
  }
  return ms_pProvider.get();
}

DWORD CGetGpoSettingsController::LogLevel() {
  // A nested call on the same thread returns 1 without touching the provider.
  if (t_levelQueries > 0) return kDefaultLogLevel;
  ++t_levelQueries;
  DWORD level = kDefaultLogLevel;
  // Any exception from choosing or querying gives the default, and since nothing escapes the try,
  // the counter is still decremented below.
  try {
    if (CGetGpoSettings* p = GetProvider()) level = p->GetProviderGpoLogLevel();
  } catch (...) {
    level = kDefaultLogLevel;
  }
  --t_levelQueries;
  return level;
}

}  // namespace vleventlog
