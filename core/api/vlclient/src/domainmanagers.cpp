// The managers of authentication domains, one-time passwords and full-volume-encryption
// settings. They forward to the outside components of the host; the one rule of their
// own is that a domain whose state the policy fixes cannot be switched to the other.
// Changes of domains and their users, and the master key, are for the system account
// and administrators only; every other read is the components' to decide.
// One-time passwords, enrolment results and the master key are secrets: they are never
// traced, and every copy made here is wiped before it is freed.
#include <cstring>
#include <string>

#include "managerframe.h"
#include "rpchost.h"
#include "vlcommon/asn.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/policynames.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/text.h"

namespace vlclient {

namespace {

// The FVE domain name is compared without regard to case.
constexpr char16_t kFveDomain[] = u"FVE";
constexpr DWORD kAccessDisabledByPolicy = 1260;  // ERROR_ACCESS_DISABLED_BY_POLICY

// Domain changes and the master key: the system account or an administrator.
void RequirePrivilegedCaller() {
  if (!IsPrivilegedCaller()) vl::ThrowHr(E_ACCESSDENIED);
}

const char* StateText(DWORD v) { return v ? "enabled" : "disabled"; }

// The state a policy fixes for the domain: S_OK with it, or the failure of the lookup
// (no policy value, a local value, no provider).
HRESULT GetDomainPolicyValue(const WCHAR* domain, DWORD* enabled) {
  VL_TRACE_SCOPE_L("GetDomainPolicyValue", 10);
  *enabled = 0;
  if (!domain) domain = u"";
  HRESULT hr = vl::Guard<vl::BadAlloc::Unexpected>([&]() -> HRESULT {
    // The FVE domain reads the apps switch. Every other domain reads its own value under the
    // authentication-domains key, so Foo reads that key plus a backslash and Foo.
    const bool fve = vl::EqualsNoCase(domain, kFveDomain);
    const std::u16string name = fve ? std::u16string(kVLPolicyDomainAppsSwitch)
                                    : std::u16string(kVLPolicyAuthenticationDomains) + u"\\" + domain;
    auto info = HostInterface<IVLServerInfo>();
    LONG value = 0;
    HRESULT got = info->GetItemLong(name.c_str(), &value);
    if (FAILED(got)) return got;
    // A success other than S_OK counts as no policy value and becomes ERROR_NOT_SUPPORTED.
    if (got != S_OK) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    *enabled = fve ? (value == 0 ? 1 : 0) : static_cast<DWORD>(value);
    return S_OK;
  });
  _vlScope.Trace(0, "%s, result: 0x%08X", "GetDomainPolicyValue", static_cast<unsigned>(hr));
  return hr;
}

// The names of an enumerator as the reply's sequence of strings. A failing Next fails
// the list; any other result than S_OK ends it.
void EnumerateNames(IUnknown* enumerator, ULONG* size, BYTE** bytes) {
  vl::ComPtr<IEnumString> names;
  if (!enumerator || FAILED(enumerator->QueryInterface(IID_PPV_ARGS(&names))) || !names) vl::ThrowHr(E_POINTER);
  CVLAsnSequence list;
  for (;;) {
    LPOLESTR s = nullptr;
    HRESULT hr = names->Next(1, &s, nullptr);
    if (hr != S_OK) {
      // A string returned with a non-S_OK result is freed. A failure throws, while S_FALSE and
      // other successes end the list.
      CoTaskMemFree(s);
      vl::ThrowIfFailed(hr);
      break;
    }
    struct Owned {
      LPOLESTR p;
      ~Owned() { CoTaskMemFree(p); }
    } owned{s};
    list.AddString(s ? s : u"");
  }
  CHeapBlob reply;
  if (!list.Encode(reply)) vl::ThrowHr(E_OUTOFMEMORY);
  CopyOut(reply, size, bytes);
}

error_status_t DomainsEnum(handle_t, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::DomainsEnum", [&]() -> HRESULT {
    auto domains = HostInterface<IVLAuthDomains>();
    vl::ComPtr<IUnknown> enumerator;
    vl::ThrowIfFailed(domains->EnumDomains(enumerator.GetAddressOf()));
    EnumerateNames(enumerator.Get(), size, bytes);
    return S_OK;
  });
}

error_status_t DomainEnumUsers(handle_t, const WCHAR* domain, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::DomainEnumUsers", [&]() -> HRESULT {
    auto users = HostInterface<IVLAuthDomainUsers>();
    vl::ComPtr<IUnknown> enumerator;
    HRESULT hr = users->EnumUsers(domain, enumerator.GetAddressOf());
    vl::ThrowIfFailed(hr);
    // A success other than S_OK, or no enumerator, is reported as ERROR_FILE_NOT_FOUND.
    if (hr != S_OK || !enumerator) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    EnumerateNames(enumerator.Get(), size, bytes);
    return S_OK;
  });
}

error_status_t DomainGetInfo(handle_t, const WCHAR* domain, ULONG level, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::DomainGetInfo", [&](VLTraceNS::CTraceScope& _vlScope) -> HRESULT {
    auto domains = HostInterface<IVLAuthDomains>();
    if (level != 0) {
      _vlScope.Trace(0, "Unsupported level!!!");
      // Levels other than 0 give S_OK and an empty reply.
      return S_OK;
    }
    DWORD state = 0;
    vl::ThrowIfFailed(domains->GetDomainStatus(domain, &state));
    HRESULT result = S_OK;
    DWORD policy = 0;
    if (FAILED(GetDomainPolicyValue(domain, &policy))) {
      // Without a policy value the state is still returned, but with S_FALSE.
      result = S_FALSE;
    } else {
      _vlScope.TraceW(0, "Domain: %ls", domain ? domain : u"");
      _vlScope.Trace(0, "...status: %s", StateText(state));
      _vlScope.Trace(0, "...policy: %s", StateText(policy));
    }
    // The bytes are in little-endian order whatever the host: state 1 gives 01 00 00 00.
    BYTE raw[4] = {static_cast<BYTE>(state), static_cast<BYTE>(state >> 8), static_cast<BYTE>(state >> 16),
                   static_cast<BYTE>(state >> 24)};
    CopyOut(CRYPTOAPI_BLOB{sizeof raw, raw}, size, bytes);
    return result;
  });
}

error_status_t DomainSetInfo(handle_t, const WCHAR* domain, ULONG level, ULONG size, const BYTE* bytes,
                             WCHAR** message) {
  *message = nullptr;
  return ManagerFrame("Rpc::DomainSetInfo", [&](VLTraceNS::CTraceScope& _vlScope) -> HRESULT {
    // Privilege is checked before the size, so an unprivileged caller is refused whatever it
    // sends.
    RequirePrivilegedCaller();
    if (!bytes || size < sizeof(DWORD)) return E_INVALIDARG;
    auto domains = HostInterface<IVLAuthDomains>();
    if (level != 0) {
      _vlScope.Trace(0, "Unsupported level!!!");
      return S_OK;
    }
    DWORD requested = 0;
    std::memcpy(&requested, bytes, sizeof requested);
    DWORD policy = 0;
    if (SUCCEEDED(GetDomainPolicyValue(domain, &policy))) {
      _vlScope.TraceW(0, "Domain '%ls' is %s by GPO!", domain ? domain : u"", StateText(policy));
      // Only a change against the policy is refused. Policy enabled with request 0 fails, while
      // request 5 passes since both are nonzero. With no policy value, any state is passed on.
      if ((policy != 0) != (requested != 0)) return HRESULT_FROM_WIN32(kAccessDisabledByPolicy);
    }
    ComString text;
    HRESULT hr = domains->SetDomainStatus(domain, &requested, &text.p);
    // A message is returned only when nonempty; the component's result comes back unchanged.
    if (text.p && *text.p) *message = RpcString(text.p);
    return hr;
  });
}

error_status_t DomainSetUser(handle_t, const WCHAR* domain, const WCHAR* user, ULONG nameType, ULONG operation) {
  return ManagerFrame("Rpc::DomainSetUser", [&]() -> HRESULT {
    RequirePrivilegedCaller();
    auto users = HostInterface<IVLAuthDomainUsers>();
    switch (operation) {
      case 0:
        return users->AddUser(domain, user, nameType);
      case 1:
        return users->DeleteUser(domain, user, nameType);
      default:
        // Any other operation succeeds without doing anything.
        return S_OK;
    }
  });
}

// The one-time-password interface of an open authentication context's operation.
vl::ComPtr<IVLOTPOperation> OtpOperation(ULONG handle) {
  auto list = HostInterface<IVLOperationList>();
  vl::ComPtr<IUnknown> operation;
  // An operation that has no OTP interface is answered E_POINTER.
  vl::ThrowIfFailed(list->FindContext(handle, operation.GetAddressOf()));
  vl::ComPtr<IVLOTPOperation> otp;
  if (!operation || FAILED(operation->QueryInterface(IID_PPV_ARGS(&otp))) || !otp) vl::ThrowHr(E_POINTER);
  return otp;
}

// Enrolment and the password: the secret string the component returns, copied for the
// reply; the component's copy is wiped.
template <class Call>
error_status_t OtpString(const char* name, ULONG handle, WCHAR** out, Call call) {
  // A null out is answered E_INVALIDARG in a frame of its own, before any context is looked up.
  if (!out) return ManagerFrame(name, [] { return E_INVALIDARG; });
  *out = nullptr;
  return ManagerFrame(name, [&]() -> HRESULT {
    auto otp = OtpOperation(handle);
    ComSecret secret;
    vl::ThrowIfFailed(call(otp.Get(), &secret.p));
    *out = RpcString(secret.p);
    return S_OK;
  });
}

error_status_t EnrollOTP(handle_t, ULONG handle, const WCHAR* request, WCHAR** result) {
  return OtpString("Rpc::EnrollOTP", handle, result,
                   [&](IVLOTPOperation* otp, WCHAR** s) { return otp->EnrollOTP(request, s); });
}

error_status_t GetOTP(handle_t, ULONG handle, const WCHAR* request, WCHAR** password) {
  return OtpString("Rpc::GetOTP", handle, password,
                   [&](IVLOTPOperation* otp, WCHAR** s) { return otp->GetOTP(request, s); });
}

error_status_t DeleteOTP(handle_t, ULONG handle, const WCHAR* request) {
  return ManagerFrame("Rpc::DeleteOTP", [&] { return OtpOperation(handle)->DeleteOTP(request); });
}

error_status_t IsOTPRegistered(handle_t) {
  return ManagerFrame("Rpc::IsOTPRegistered", [&]() -> HRESULT {
    HRESULT hr = HostInterface<IVLOTPRegistration>()->IsRegistered();
    // S_FALSE and other success codes all become S_OK.
    return FAILED(hr) ? hr : S_OK;
  });
}

error_status_t GetOTPApplicationName(handle_t, WCHAR** name) {
  *name = nullptr;
  return ManagerFrame("Rpc::GetOTPApplicationName", [&]() -> HRESULT {
    vl::ComPtr<IVLOTPApplication> app;
    try {
      app = HostInterface<IVLOTPApplication>();
    } catch (const vl::com_error& e) {
      // E_POINTER from HostInterface becomes E_NOINTERFACE; any other failure is thrown on.
      if (e.Error() == E_POINTER) return E_NOINTERFACE;
      throw;
    }
    ComString text;
    vl::ThrowIfFailed(app->GetApplicationName(&text.p));
    *name = RpcString(text.p);
    return S_OK;
  });
}

constexpr HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

error_status_t FVEGet(handle_t, ULONG setting, WCHAR** value) {
  *value = nullptr;
  return ManagerFrame("Rpc::FVEGet", [&]() -> HRESULT {
    auto fve = HostInterface<IVLFullVolumeEncryption>();
    ComSecret text;
    HRESULT hr = setting == 0 ? fve->GetSetting0(&text.p) : setting == 1 ? fve->GetSetting1(&text.p) : kNotSupported;
    vl::ThrowIfFailed(hr);
    *value = RpcString(text.p);
    // The component's success code, S_FALSE included, is returned as it is.
    return hr;
  });
}

error_status_t FVESet(handle_t, ULONG setting, const WCHAR* value) {
  return ManagerFrame("Rpc::FVESet", [&]() -> HRESULT {
    auto fve = HostInterface<IVLFullVolumeEncryption>();
    // Only settings 2 and 3 are written; any other number gets ERROR_NOT_SUPPORTED.
    return setting == 2 ? fve->SetSetting2(value) : setting == 3 ? fve->SetSetting3(value) : kNotSupported;
  });
}

error_status_t FVEGetMasterKey(handle_t, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::FVEGetMasterKey", [&]() -> HRESULT {
    // Only the system account or an administrator reaches the component.
    RequirePrivilegedCaller();
    auto fve = HostInterface<IVLFullVolumeEncryption>();
    ComBlob key;
    HRESULT hr = fve->GetMasterKey(&key);
    // The key is copied out only on success; on failure the reply stays empty.
    if (SUCCEEDED(hr)) CopyOut(key, size, bytes);
    return hr;
  });
}

}  // namespace

void InstallDomainManagers(rpc::Managers& m) {
  // These lines point the table's domain, one-time-password and FVE entries at the managers above.
  m.DomainsEnum = &DomainsEnum;
  m.DomainGetInfo = &DomainGetInfo;
  m.DomainSetInfo = &DomainSetInfo;
  m.DomainSetUser = &DomainSetUser;
  m.DomainEnumUsers = &DomainEnumUsers;
  m.EnrollOTP = &EnrollOTP;
  m.DeleteOTP = &DeleteOTP;
  m.GetOTP = &GetOTP;
  m.IsOTPRegistered = &IsOTPRegistered;
  m.GetOTPApplicationName = &GetOTPApplicationName;
  m.FVEGet = &FVEGet;
  m.FVESet = &FVESet;
  m.FVEGetMasterKey = &FVEGetMasterKey;
}

}  // namespace vlclient
