#include "eventlogging.h"

#include <cstring>

#include "vlcommon/nametranslator.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/identity.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace vlfingerops {

namespace {

constexpr HRESULT kNotThatUser = MakeHResult(0x80070525);
constexpr size_t kNameBufferChars = 260;

// The translator's name of the wanted type for name; kNotThatUser when it gives none.
HRESULT TranslateTo(const WCHAR* name, DWORD nameType, DWORD wanted, std::u16string& out, const char* failText,
                    const char* notText) {
  out.clear();
  if (nameType == VL_USER_NAME_UNKNOWN || nameType == wanted) {
    if (name) out = name;
    return S_OK;
  }
  VL_TRACE_SCOPE(wanted == VL_USER_NAME_SAM ? "TranslateToSAM" : "TranslateToVL");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!name || !*name) return E_INVALIDARG;
    vl::ComPtr<IVLNameTranslator> tr;
    HRESULT r = vlcore::GetNameTranslator(tr);
    if (FAILED(r)) return r;
    CVLNameResult result;
    r = tr->TranslateNames(name, nameType, 1, &wanted, result.Receive());
    if (FAILED(r)) return r;
    const VL_NAME_ENTRY* e = result.GetName(wanted);
    if (!e) return E_FAIL;
    out = e->name;
    return S_OK;
  });
  if (FAILED(hr)) {
    _vlScope.Trace(0, failText, static_cast<unsigned>(hr));
    _vlScope.Trace(0, "%s", notText);
    out.clear();
    return kNotThatUser;
  }
  return S_OK;
}

}  // namespace

CHostName::CHostName() {
  // The NetBIOS form of the computer's name, as the security layer names its domain.
  m_name = VlComputerNetBiosName();
  if (m_name.size() > kNameBufferChars) m_name.resize(kNameBufferChars);
}

HRESULT TranslateToSAM(const WCHAR* name, DWORD nameType, std::u16string& out) {
  return TranslateTo(name, nameType, VL_USER_NAME_SAM, out, "Cannot get some of users names. SAM = 0x%X",
                     " Not a SAM user!");
}

HRESULT TranslateToVL(const WCHAR* name, DWORD nameType, std::u16string& out) {
  // Name type 0 is taken as given, as for the SAM form.
  return TranslateTo(name, nameType, VL_USER_NAME_VL, out, "Cannot get VL user name. pName = 0x%X",
                     " Not a VL user!");
}

void UserNamePair(const WCHAR* name, DWORD nameType, std::u16string& first, std::u16string& second) {
  std::u16string text;
  if (FAILED(TranslateToSAM(name, nameType, text))) {
    if (FAILED(TranslateToVL(name, nameType, text))) text.clear();
  }
  const bool hasAt = text.find(u'@') != std::u16string::npos;
  const size_t bs = text.find(u'\\');
  std::u16string domain = !hasAt && bs != std::u16string::npos ? text.substr(0, bs) : std::u16string();
  std::u16string user = hasAt ? text : bs != std::u16string::npos ? text.substr(bs + 1) : std::u16string();
  if (domain.empty()) domain = CHostName().Get();
  if (!domain.empty() && !user.empty()) {
    first = std::move(domain);
    second = std::move(user);
    return;
  }
  first = VLLog::LocalizedString(VL_LOG_STR_UNKNOWN_USER).GetString();
  second = text.empty() ? std::u16string(u"?") : text;
}

void CallerPair(std::u16string& first, std::u16string& second) {
  VL_TRACE_SCOPE("CallerPair");
  // Impersonation replaces the thread's token; the one it had is put back afterwards.
  vl::sec::TokenPtr before = vl::sec::ThreadToken();
  vl::sec::TokenPtr caller;
  try {
    CCallerImpersonation imp(nullptr, false);
    if (SUCCEEDED(imp.m_hr)) caller = vl::sec::ThreadToken();
  } catch (...) {
    caller = nullptr;
  }
  if (before)
    vl::sec::ImpersonateToken(before);
  else
    vl::sec::RevertToSelf();

  if (!caller) {
    first = CHostName().Get();
    second = VLLog::LocalizedString(VL_LOG_STR_NO_TOKEN).GetString();
    return;
  }
  auto account = vl::sec::LookupAccountBySid(caller->user);
  if (account && !account->name.empty()) {
    first = vl::W(account->domain);
    second = vl::W(account->name);
    return;
  }
  first = vl::W(caller->user.ToString());
  second = vl::FormatW(u"Cannot get name & domain (0x%X) SID is printed", ERROR_NONE_MAPPED);
  if (second.size() >= kNameBufferChars) second.resize(kNameBufferChars - 1);
}

std::u16string ErrorText(HRESULT hr) {
  WCHAR* text = nullptr;
  std::u16string out;
  if (VLFormatMessage(hr, &text) == ERROR_SUCCESS && text && *text)
    out = vl::FormatW(u"%s (0x%08X)", text, static_cast<unsigned>(hr));
  else
    out = vl::FormatW(u"0x%08X", static_cast<unsigned>(hr));
  if (text) LocalFree(text);
  return out;
}

// ---- CVLLogEvent -------------------------------------------------------------------------

CVLLogEvent::CVLLogEvent(LONG lvl, DWORD id)
    : level(lvl), type(static_cast<BYTE>(VlEventTypeOf(id))), category(id & 0xFF00), eventId(id) {
  inserts.reserve(8);
}

CVLLogEvent& CVLLogEvent::LocalizedString(DWORD resourceId) {
  inserts.push_back(VLLog::LocalizedString(resourceId).GetString());
  return *this;
}

CVLLogEvent& CVLLogEvent::UserName(const WCHAR* name, DWORD nameType) {
  std::u16string a, b;
  UserNamePair(name, nameType, a, b);
  inserts.push_back(std::move(a));
  inserts.push_back(std::move(b));
  return *this;
}

CVLLogEvent& CVLLogEvent::Caller() {
  std::u16string a, b;
  CallerPair(a, b);
  inserts.push_back(std::move(a));
  inserts.push_back(std::move(b));
  return *this;
}

CVLLogEvent& CVLLogEvent::GetErrorMessage(HRESULT hr) {
  inserts.push_back(ErrorText(hr));
  return *this;
}

CVLLogEvent& CVLLogEvent::String(const WCHAR* text) {
  inserts.emplace_back(text ? text : u"");
  return *this;
}

HRESULT CVLLogEvent::Write(CVLLog& log) const {
  std::vector<const WCHAR*> strings;
  strings.reserve(inserts.size());
  for (const auto& s : inserts) strings.push_back(s.c_str());
  GUID application;
  static_assert(sizeof(application) == sizeof(reserved));
  std::memcpy(&application, reserved, sizeof(application));
  return log.Log(level, type, category, eventId, static_cast<DWORD>(strings.size()), strings.data(), 0, nullptr,
                 application);
}

// ---- CVLFpEventLog -----------------------------------------------------------------------

HRESULT CVLFpEventLog::Write(const CVLLogEvent& event) {
  std::lock_guard<std::mutex> g(m_writeLock);
  return event.Write(*this);
}

HRESULT CVLFpEventLog::LogTokenResult(HRESULT result, LONG successLevel, DWORD successId, LONG failureLevel,
                                      DWORD failureId, const WCHAR* userName, DWORD nameType, DWORD resourceId,
                                      bool withoutCaller) {
  VL_TRACE_SCOPE("CVLLogEx::LogTokenResult");
  if (result > 1) return S_OK;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    const bool failed = FAILED(result);
    CVLLogEvent ev(failed ? failureLevel : successLevel, failed ? failureId : successId);
    ev.LocalizedString(resourceId).UserName(userName, nameType);
    if (!withoutCaller) {
      ev.Caller();
      if (failed) ev.GetErrorMessage(result);
    } else if (failed) {
      // A failure says why even without the caller: an empty caller pair, then the error.
      ev.String(u"").String(u"").GetErrorMessage(result);
    }
    ev.String(u"").String(u"");
    return Write(ev);
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFpEventLog::LogTokenResult2(HRESULT result, LONG successLevel, DWORD successId, LONG failureLevel,
                                       DWORD failureId, const WCHAR* userName, DWORD nameType, DWORD resourceId,
                                       const WCHAR* callerText1, const WCHAR* callerText2) {
  VL_TRACE_SCOPE("CVLLogEx::LogTokenResult2");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    const bool failed = FAILED(result);
    CVLLogEvent ev(failed ? failureLevel : successLevel, failed ? failureId : successId);
    ev.LocalizedString(resourceId).UserName(userName, nameType);
    if (callerText1) ev.String(callerText1);
    if (callerText2) ev.String(callerText2);
    if (failed) ev.GetErrorMessage(result);
    ev.String(u"").String(u"");
    return Write(ev);
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFpEventLog::LogSimpleEventWithUserName(LONG level, DWORD eventId, const WCHAR* userName,
                                                  DWORD nameType) {
  VL_TRACE_SCOPE("CVLLogEx::LogSimpleEventWithUserName");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLLogEvent ev(level, eventId);
    ev.UserName(userName, nameType);
    return Write(ev);
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

}  // namespace vlfingerops
