/*
 * Writes application events to the event log service. LogEvent collects a message ID, its level,
 * type and category, and an ordered list of insert strings, each flagged secret or not; helpers
 * supply resolved user names, the calling account, localized resource strings and error texts.
 * CVLLog::Log turns the inserts into a string array for LogMasked, which names the source by the
 * application GUID's text and calls _LogEvent. When tracing is on, LogMasked also traces the
 * inserts with the secret ones masked. _LogEvent finds the service's in-process server through its
 * registry class entry, gets its class factory, pins the module for the process and calls its
 * LogEvent, while CVLLogEx builds common events such as token results and VlSyslogIdent reduces a
 * source name to a syslog tag.
 */
#include "vlcommon/eventlog.h"

#include "vlplatform/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "vlcommon/nametranslator.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comptr.h"
#include "vlplatform/errortext.h"
#include "vlplatform/identity.h"
#include "vlplatform/module.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace {

constexpr size_t kMaxPathChars = 260;
// Returned by VLFormatMessage when hr has no message text.
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
// "No such user" from the name translator.
constexpr HRESULT kNoSuchUser = MakeHResult(0x80070525);

HRESULT HrFromStatus(LSTATUS st) { return HRESULT_FROM_WIN32(static_cast<DWORD>(st)); }

// The service module this process pinned last (a pinned module is never unloaded).
std::mutex g_pinLock;
// Only the latest path is remembered, so PinnedBefore is true only for that one path.
std::string g_pinned;

bool PinnedBefore(const std::string& path) {
  std::lock_guard<std::mutex> g(g_pinLock);
  return !g_pinned.empty() && g_pinned == path;
}

void NotePinned(const std::string& path) {
  std::lock_guard<std::mutex> g(g_pinLock);
  g_pinned = path;
}

}  // namespace

DWORD VlEventTypeOf(DWORD id) {
  // The top two bits of the ID choose the type: 0x40000000 >> 30 is 1, information, and 0xC0000001
  // >> 30 is 3, error.
  switch (id >> 30) {
    case 0: return EVENTLOG_SUCCESS;
    case 1: return EVENTLOG_INFORMATION_TYPE;
    case 2: return EVENTLOG_WARNING_TYPE;
    default: return EVENTLOG_ERROR_TYPE;
  }
}

std::u16string VlComputerNetBiosName() { return vl::W(vl::sec::AccountDomainName()); }

DWORD VLFormatMessage(HRESULT hr, WCHAR** text) {
  if (!text) return ERROR_INVALID_PARAMETER;
  *text = nullptr;
  std::u16string message = vl::W(vl::ErrorMessage(hr));
  // An empty message is reported as ERROR_MR_MID_NOT_FOUND; on any failure *text stays null.
  if (message.empty()) return ERROR_MR_MID_NOT_FOUND;
  size_t n = message.size() + 1;
  auto* p = static_cast<WCHAR*>(LocalAlloc(0, n * sizeof(WCHAR)));
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  // Copies n characters, which include the terminating NUL; the caller frees *text with LocalFree.
  std::copy(message.c_str(), message.c_str() + n, p);
  *text = p;
  return ERROR_SUCCESS;
}

// ---- The message-resource library and the parameters ----------------------------------

namespace VLLog {

CVLLogResource::CVLLogResource() {
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kEventLogKey, vl::KEY_QUERY_VALUE, key) != ERROR_SUCCESS) return;
  DWORD type = 0;
  std::vector<uint8_t> raw;
  if (key.QueryValue(u"ResourceDLL", &type, &raw) != ERROR_SUCCESS) return;
  // Only a NUL-terminated string of whole characters is taken, never expanded.
  if ((type != vl::REG_SZ && type != vl::REG_EXPAND_SZ) || raw.size() % 2 != 0 || raw.size() < 2) return;
  size_t chars = raw.size() / 2;
  // The last two bytes must form a NUL character. For example, 8 bytes give 4 characters and a
  // path of 3. A path longer than kMaxPathChars characters is refused.
  if (raw[raw.size() - 1] != 0 || raw[raw.size() - 2] != 0 || chars - 1 > kMaxPathChars) return;
  std::u16string path(chars - 1, u'\0');
  std::memcpy(path.data(), raw.data(), (chars - 1) * 2);
  // Cuts the path at any embedded NUL.
  path.resize(vl::WcsLen(path.c_str()));
  m_loaded = VlLoadStringsFile(path, m_strings);
}

CVLLogResource::~CVLLogResource() = default;

std::u16string CVLLogResource::_LoadVLString(DWORD id) const {
  VL_TRACE_SCOPE("CVLLogResource::_LoadVLString");
  _vlScope.Trace(0, "DLL: 0x%X", m_loaded ? 1u : 0u);
  if (!m_loaded) return {};
  // IDs go through MapId before the lookup; an unloaded library or an unknown ID gives an empty
  // string.
  DWORD mapped = MapId(id);
  auto it = m_strings.find(mapped);
  if (it == m_strings.end()) return {};
  _vlScope.TraceW(0, "ID: %lu, String: %ls", static_cast<unsigned long>(mapped), it->second.c_str());
  return it->second;
}

namespace {

// Translates name into the wanted type through the host's name translator.
HRESULT Translate(IVLNameTranslator* tr, const WCHAR* name, DWORD type, DWORD wanted, std::u16string& out) {
  CVLNameResult r;
  HRESULT hr = tr->TranslateNames(name, type, 1, &wanted, r.Receive());
  if (FAILED(hr)) return hr;
  // One name type was asked for, so one entry must come back, and its status must be a success
  // before the name is taken.
  if (!r.Get() || r.Get()->count < 1) return E_FAIL;
  hr = r.Get()->entries[0].status;
  if (FAILED(hr)) return hr;
  const VL_NAME_ENTRY* e = r.GetName(wanted);
  if (!e) return E_FAIL;
  // out is written only on success, so a failed translation leaves the caller's string as it was.
  out = e->name;
  return S_OK;
}

}  // namespace

UserName::UserName(const WCHAR* name, DWORD nameType) {
  VL_TRACE_SCOPE("LogUserName");
  if (!name) return;
  // Unknown and SAM names are kept as given, without translation.
  if (nameType == VL_USER_NAME_UNKNOWN || nameType == VL_USER_NAME_SAM) {
    m_text = name;
    return;
  }
  vl::ComPtr<IVLNameTranslator> tr;
  HRESULT hr = vlcore::GetNameTranslator(tr);
  if (FAILED(hr)) {
    _vlScope.TraceResult("host", hr);
    return;
  }
  {
    VL_TRACE_SCOPE("TranslateToSAM");
    hr = Translate(tr.Get(), name, nameType, VL_USER_NAME_SAM, m_text);
    _vlScope.TraceResult("", hr);
  }
  // Only a no-such-user result retries with the VL name type; any other failure leaves m_text
  // empty.
  if (hr == kNoSuchUser) {
    VL_TRACE_SCOPE("TranslateToVL");
    hr = Translate(tr.Get(), name, nameType, VL_USER_NAME_VL, m_text);
    _vlScope.TraceResult("", hr);
  }
}

Caller::Caller() {
  // The thread's token when it impersonates, else the process's.
  vl::sec::TokenPtr token = vl::sec::EffectiveToken();
  // Without a token, the local computer name and a localized no-token string stand in for the
  // domain and account.
  if (!token) {
    m_domain = VlComputerNetBiosName();
    m_account = LocalizedString(VL_LOG_STR_NO_TOKEN).GetString();
    return;
  }
  if (auto a = vl::sec::LookupAccountBySid(token->user)) {
    m_domain = vl::W(a->domain);
    m_account = vl::W(a->name);
    return;
  }
  // When the SID does not map to an account, its string form is recorded as the domain.
  m_domain = vl::W(token->user.ToString());
  m_account = vl::FormatW(u"Cannot get name & domain (0x%X) SID is printed", ERROR_NONE_MAPPED);
}

LocalizedString::LocalizedString(DWORD resourceId) {
  // Each LocalizedString opens the registry and loads the resource strings again.
  CVLLogResource res;
  m_text = res._LoadVLString(resourceId);
}

GetErrorMessage::GetErrorMessage(HRESULT hr) {
  WCHAR* text = nullptr;
  if (VLFormatMessage(hr, &text) == ERROR_SUCCESS && text) {
    // Gives "<message> (0x80070005)" when message text exists, else only "0x80070005".
    m_text = vl::FormatW(u"%s (0x%08X)", text, static_cast<unsigned>(hr));
  } else {
    m_text = vl::FormatW(u"0x%08X", static_cast<unsigned>(hr));
  }
  // Freed with LocalFree to match the LocalAlloc in VLFormatMessage.
  if (text) LocalFree(text);
}

// The low 32 bits print as a signed number, so 4294967295 shows as -1.
std::u16string DecimalFormat(unsigned long v) { return vl::FormatW(u"%d", static_cast<int>(static_cast<uint32_t>(v))); }

// ---- LogEvent ---------------------------------------------------------------------------

LogEvent::LogEvent(LONG lvl, DWORD messageId, const GUID& app)
    : level(lvl), type(VlEventTypeOf(messageId)), category(VlEventCategoryOf(messageId)), eventId(messageId),
      application(app) {
  // inserts and secret run in parallel: secret[i] says whether inserts[i] is masked in traces.
  inserts.reserve(8);
  secret.reserve(8);
}

namespace {
template <class F>
void Swallow(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}
}  // namespace

void LogEvent::Add(const Parameter& p) {
  Swallow([&] {
    std::u16string t = p.GetString();
    inserts.push_back(std::move(t));
    secret.push_back(false);
  });
}

// A caller adds two inserts, the domain and then the account.
void LogEvent::Add(const Caller& c) {
  Swallow([&] {
    inserts.push_back(c.Domain());
    secret.push_back(false);
    inserts.push_back(c.Account());
    secret.push_back(false);
  });
}

void LogEvent::Add(const WCHAR* text) {
  Swallow([&] {
    inserts.emplace_back(text ? text : u"");
    secret.push_back(false);
  });
}

void LogEvent::AddSecret(const WCHAR* text) {
  Swallow([&] {
    inserts.emplace_back(text ? text : u"");
    secret.push_back(true);
  });
}

void LogEvent::Add(const UserName& u) {
  Swallow([&] {
    std::u16string text = u.GetString();
    size_t bs = text.find(u'\\');
    bool hasAt = text.find(u'@') != std::u16string::npos;
    std::u16string domain = bs != std::u16string::npos && !hasAt ? text.substr(0, bs) : std::u16string();
    if (domain.empty()) domain = VlComputerNetBiosName();
    std::u16string user = hasAt ? text : bs != std::u16string::npos ? text.substr(bs + 1) : std::u16string();
    if (!user.empty()) {
      inserts.push_back(std::move(domain));
      secret.push_back(false);
      inserts.push_back(std::move(user));
      secret.push_back(false);
    } else {
      inserts.push_back(LocalizedString(VL_LOG_STR_UNKNOWN_USER).GetString());
      secret.push_back(false);
    }
  });
}

}  // namespace VLLog

// ---- CVLLog ------------------------------------------------------------------------------

CVLLog::CVLLog(const WCHAR* applicationName) {
  // Construction never throws; a failure leaves m_sApplicationName as it was last set.
  try {
    // A non-empty explicit name wins; otherwise the registry's DefaultSource is used, cut to
    // kMaxPathChars characters, and failing that kDefaultEventSource.
    if (applicationName && *applicationName) {
      m_sApplicationName = applicationName;
      return;
    }
    std::u16string v;
    vl::RegReadScope view;
    vl::RegKey key;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kEventLogKey, vl::KEY_QUERY_VALUE, key) == ERROR_SUCCESS &&
        key.QueryString(u"DefaultSource", v) == ERROR_SUCCESS && !v.empty()) {
      if (v.size() > kMaxPathChars) v.resize(kMaxPathChars);
      m_sApplicationName = v;
    } else {
      m_sApplicationName = kDefaultEventSource;
    }
  } catch (...) {
  }
}

HRESULT CVLLog::Log(LONG level, DWORD type, DWORD category, DWORD eventId, DWORD numStrings, const WCHAR** strings,
                    DWORD rawDataSize, const BYTE* rawData, const GUID& application) {
  return LogMasked(level, type, category, eventId, numStrings, strings, rawDataSize, rawData, application, nullptr);
}

HRESULT CVLLog::Log(const VLLog::LogEvent& ev) {
  return vl::Guard([&]() -> HRESULT {
    std::vector<const WCHAR*> p;
    p.reserve(ev.inserts.size());
    for (const auto& s : ev.inserts) p.push_back(s.c_str());
    // No raw data is passed for a LogEvent, and the secret flags go along only for tracing.
    return LogMasked(ev.level, ev.type, ev.category, ev.eventId, static_cast<DWORD>(p.size()), p.data(), 0, nullptr,
                     ev.application, &ev.secret);
  });
}

HRESULT CVLLog::LogMasked(LONG level, DWORD type, DWORD category, DWORD eventId, DWORD numStrings,
                          const WCHAR** strings, DWORD rawDataSize, const BYTE* rawData, const GUID& application,
                          const std::vector<bool>* secret) {
  VL_TRACE_SCOPE("CVLLog::Log");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::RegReadScope view;  // registration and level read from one view of the registry
    // GUID_NULL selects VL_DEFAULT_LOG_APPLICATION.
    const GUID& app = application == GUID_NULL ? VL_DEFAULT_LOG_APPLICATION : application;
    LPOLESTR text = nullptr;
    HRESULT r = StringFromCLSID(app, &text);
    if (FAILED(r)) return r;
    std::u16string appText(text);
    CoTaskMemFree(text);
    // The application is named by its GUID text (the event source's own naming).
    m_sApplicationName = appText;
    _vlScope.TraceW(0, "m_sApplicationName - %ls", m_sApplicationName.c_str());
    r = _LogEvent(m_sApplicationName.c_str(), level, type, category, eventId, numStrings, strings, rawDataSize,
                  rawData);
    // Inserts are traced only after a successful log, and only when tracing is on.
    if (SUCCEEDED(r) && (VLTraceNS::CurrentFlags() & VLTraceNS::kFlagDoTrace)) {
      std::u16string joined;
      for (DWORD i = 0; i < numStrings; ++i) {
        if (!strings || !strings[i]) continue;
        // A flag beyond the secret vector's size, or no vector at all, counts as not secret;
        // secret inserts are traced as ***.
        bool hidden = secret && i < secret->size() && (*secret)[i];
        joined += u" ";
        joined += hidden ? u"***" : strings[i];
        joined += u"; ";
      }
      _vlScope.TraceW(0, "Event logged; ID: 0x%08x, LEVEL: %ld, TYPE: %ld, STRINGS:%ws", eventId,
                      static_cast<long>(level), static_cast<long>(type), joined.c_str());
    }
    return r;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

// ---- CVLLogEx ----------------------------------------------------------------------------

HRESULT CVLLogEx::LogSimpleEventWithUserName(LONG level, DWORD messageId, const WCHAR* userName, DWORD nameType) {
  VL_TRACE_SCOPE("CVLLogEx::LogSimpleEventWithUserName");
  return vl::Guard([&]() -> HRESULT {
    VLLog::LogEvent ev(level, messageId);
    ev.Add(VLLog::UserName(userName, nameType));
    return Log(ev);
  });
}

HRESULT CVLLogEx::LogTokenResult(HRESULT result, LONG successLevel, DWORD successId, LONG failureLevel,
                                 DWORD failureId, const WCHAR* userName, DWORD nameType, DWORD tokenNameResourceId,
                                 bool omitCaller) {
  VL_TRACE_SCOPE("CVLLogEx::LogTokenResult");
  // Only failures and the results 0 and 1 are logged; any other success code returns S_OK without
  // an event.
  if (result > 1) return S_OK;
  return vl::Guard([&]() -> HRESULT {
    // Inserts go in this order: token name, user (one or two strings), then, unless omitCaller is
    // set, the caller's domain and account and, on failure, the error text, and last two empty
    // strings.
    bool ok = result >= 0;
    VLLog::LogEvent ev(ok ? successLevel : failureLevel, ok ? successId : failureId);
    ev.Add(VLLog::LocalizedString(tokenNameResourceId));
    ev.Add(VLLog::UserName(userName, nameType));
    if (!omitCaller) {
      ev.Add(VLLog::Caller());
      if (!ok) ev.Add(VLLog::GetErrorMessage(result));
    }
    ev.Add(u"");
    ev.Add(u"");
    return Log(ev);
  });
}

// ---- syslog tag -----------------------------------------------------------------------------

std::string VlSyslogIdent(std::u16string_view source) {
  if (source.empty()) source = kDefaultEventSource;
  std::string out;
  // Stops at kSyslogIdentMax output characters. ASCII letters, digits, '.', '_' and '-' are kept
  // and anything else becomes '-', e.g. "My App" gives "My-App".
  for (size_t i = 0; i < source.size() && out.size() < kSyslogIdentMax; ++i) {
    char16_t c = source[i];
    bool plain = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' ||
                 c == u'_' || c == u'-';
    out += plain ? static_cast<char>(c) : '-';
    // A surrogate pair is consumed as a whole, so it yields one '-' rather than two.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < source.size() && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF) ++i;
  }
  return out;
}

// ---- _LogEvent ---------------------------------------------------------------------------

HRESULT _LogEvent(const WCHAR* applicationName, LONG level, DWORD type, DWORD category, DWORD eventId,
                  DWORD numStrings, const WCHAR** strings, DWORD rawDataSize, const BYTE* rawData) {
  VL_TRACE_SCOPE("_LogEvent");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    WCHAR clsid[40];
    // The service's class ID as registry text, used to build the CLSID\{...}\InprocServer32 key
    // that holds the module path.
    if (StringFromGUID2(CLSID_VLEventLogService, clsid, 40) == 0) return E_UNEXPECTED;
    std::u16string keyName = u"CLSID\\";
    keyName += clsid;
    keyName += u"\\InprocServer32";
    vl::RegKey key;
    LSTATUS st = vl::RegKey::Open(vl::HKEY_CLASSES_ROOT, keyName, vl::KEY_QUERY_VALUE, key);
    if (st != ERROR_SUCCESS) return HrFromStatus(st);
    std::u16string path;
    st = key.QueryString(u"", path);
    if (st != ERROR_SUCCESS) return HrFromStatus(st);
    if (path.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (path.size() > kMaxPathChars) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    // Only an absolute path is accepted; an empty, overlong or relative path each gets its own
    // error.
    if (path[0] != u'/') return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);  // never a search path

    // The module is loaded once per process: the mini-COM's server table is one per process,
    // and the loader's own state tells whether this is the first load.
    std::string path8 = vl::U8(path);
    // The kModuleIfLoaded probe loads nothing; a failed probe means the module is not loaded yet,
    // and that is what gets traced.
    if (VLTraceNS::CurrentFlags() & VLTraceNS::kFlagDoTrace) {
      vl::Module loaded;
      if (FAILED(vl::LoadModule(path8, loaded, vl::kModuleIfLoaded)))
        _vlScope.TraceW(0, "Loading library <%ls>", path.c_str());
    }
    vl::ComPtr<IClassFactory> factory;
    HRESULT r = CoGetClassObject(CLSID_VLEventLogService, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory));
    // COM's module-not-found and error-in-module results are reported as the matching Win32 loader
    // codes.
    if (r == CO_E_DLLNOTFOUND) r = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    if (r == CO_E_ERRORINDLL) r = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    if (FAILED(r)) return r;
    // Pinned: the service stays loaded until the process ends (pinning it again changes nothing).
    if (!PinnedBefore(path8)) {
      vl::Module pin;
      if (SUCCEEDED(vl::LoadModule(path8, pin, vl::kModuleIfLoaded | vl::kModuleResident))) NotePinned(path8);
    }

    vl::ComPtr<Ivleventlog> service;
    r = factory->CreateInstance(nullptr, IID_Ivleventlog, reinterpret_cast<void**>(service.GetAddressOf()));
    if (FAILED(r)) return r;
    return service->LogEvent(applicationName, static_cast<DWORD>(level), type, category, eventId, numStrings, strings,
                             rawDataSize, rawData);
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}
