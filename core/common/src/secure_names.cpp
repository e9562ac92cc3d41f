// The checks that name their user: the name is translated by the host's name translator.
#include "vlcommon/nametranslator.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

using vl::sec::Sid;
using vl::sec::TokenPtr;

namespace vlcore {

// out is cleared first, so every failure leaves it null; a QueryInterface call that succeeds but
// yields a null pointer is also reported as E_POINTER.
HRESULT GetNameTranslator(vl::ComPtr<IVLNameTranslator>& out) {
  VL_TRACE_SCOPE("GetNameTranslator");
  out = nullptr;
  vl::ComPtr<IUnknown> host;
  // In-process objects are running once created; nothing further starts them.
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&host));
  if (FAILED(hr)) {
    _vlScope.TraceResult("CoCreateInstance", hr);
    return hr;
  }
  if (FAILED(host->QueryInterface(IID_PPV_ARGS(&out))) || !out) {
    out = nullptr;
    _vlScope.TraceResult("QueryInterface(IVLNameTranslator)", E_POINTER);
    return E_POINTER;
  }
  return S_OK;
}

}  // namespace vlcore

namespace {

// The wanted types are copied into a vector because TranslateNames takes a count and a pointer;
// the result lands in out through Receive.
HRESULT Translate(const WCHAR* name, DWORD nameType, std::initializer_list<DWORD> wanted, CVLNameResult& out) {
  vl::ComPtr<IVLNameTranslator> tr;
  HRESULT hr = vlcore::GetNameTranslator(tr);
  if (FAILED(hr)) return hr;
  std::vector<DWORD> types(wanted);
  return tr->TranslateNames(name, nameType, static_cast<DWORD>(types.size()), types.data(), out.Receive());
}

// Empty when there is no usable SID entry under GetName's rules, or when its text does not parse
// as a SID.
std::optional<Sid> SidEntry(const CVLNameResult& r) {
  const VL_NAME_ENTRY* e = r.GetName(VL_USER_NAME_SID);
  if (!e) return std::nullopt;
  return Sid::Parse(std::u16string_view(e->name));
}

}  // namespace

HRESULT CVLSecureObject::AccessCheck3(const WCHAR* name, DWORD nameType, DWORD desired, const GUID* objectType) {
  VL_TRACE_SCOPE("CVLSecureObject::AccessCheck3");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::optional<Sid> self;
    // An empty name, or one of the unknown or VL name type, skips translation, and the check then
    // runs with no principal-self SID. A translation without a SID entry also gives a null
    // principal-self instead of an error.
    if (name && name[0] && nameType != VL_USER_NAME_UNKNOWN && nameType != VL_USER_NAME_VL) {
      CVLNameResult r;
      HRESULT th = Translate(name, nameType, {VL_USER_NAME_SID}, r);
      if (FAILED(th)) return th;
      self = SidEntry(r);
    }
    // Access is checked for the impersonated caller; the named user only supplies the
    // principal-self SID.
    return AccessCheck2(self ? &*self : nullptr, desired, objectType);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLSecureObject::AccessCheck4(const WCHAR* name, DWORD nameType, const WCHAR* password,
                                      const Sid* principalSelf, DWORD desired, const GUID* objectType) {
  VL_TRACE_SCOPE("CVLSecureObject::AccessCheck4");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLNameResult r;
    // Logs the named user on as domain\account with the given password and checks the resulting
    // token, so both names are required.
    HRESULT th = Translate(name, nameType, {VL_USER_NAME_NETBIOS_DOMAIN, VL_USER_NAME_ACCOUNT}, r);
    if (FAILED(th)) return th;
    const VL_NAME_ENTRY* domain = r.GetName(VL_USER_NAME_NETBIOS_DOMAIN);
    const VL_NAME_ENTRY* account = r.GetName(VL_USER_NAME_ACCOUNT);
    if (!domain || !account) return E_INVALIDARG;
    std::string user = vl::U8(domain->name) + "\\" + vl::U8(account->name);
    std::string secret = password ? vl::U8(password) : std::string();
    TokenPtr token;
    DWORD err = vl::sec::LogonUser(user, secret, token);
    // The UTF-8 copy of the password is zeroed as soon as the logon returns, whether or not it
    // succeeded.
    SecureZeroMemory(secret.data(), secret.size());
    if (err != ERROR_SUCCESS) {
      // A restriction failure with a missing or empty password is traced separately but returns
      // the same error code.
      if (err == ERROR_ACCOUNT_RESTRICTION && (!password || !password[0])) {
        _vlScope.Trace(0, "User has blabk password!!!");
        return HRESULT_FROM_WIN32(ERROR_ACCOUNT_RESTRICTION);
      }
      return HRESULT_FROM_WIN32(err);
    }
    CVistaToken t(std::move(token));
    return AccessCheck1(t, principalSelf, desired, objectType);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLSecureObject::AccessCheck5(const WCHAR* name, DWORD nameType, const Sid* principalSelf, DWORD desired,
                                      const GUID* objectType) {
  VL_TRACE_SCOPE("CVLSecureObject::AccessCheck5");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLNameResult r;
    HRESULT th = Translate(name, nameType, {VL_USER_NAME_SID}, r);
    if (FAILED(th)) return th;
    std::optional<Sid> sid = SidEntry(r);
    // Unlike AccessCheck3, a missing SID entry here is an error.
    if (!sid) return E_INVALIDARG;
    SetCallerSid(*sid);
    std::u16string text = sid->ToWString();
    _vlScope.TraceW(0, "Caller is %ls", text.c_str());
    // An authorization context of the SID: its groups, no logon.
    (void)objectType;
    // The token is built from the SID and its groups without a logon, so no password is involved.
    return CheckToken(*vl::sec::TokenForSid(*sid), principalSelf, desired);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}
