// The managers of authentication tokens (procedures 39 to 49) over the host's token
// manager and authentication operations, and those of continuous authentication
// (procedures 76 to 78) over the operations' conversations.
#include <cstring>
#include <vector>

#include "managerframe.h"
#include "rpchost.h"
#include "vlclient/tokens.h"
#include "vlinterfaces/authtoken.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/comptr.h"

namespace vlclient {

namespace {

// A name cut to 127 characters (never inside a surrogate pair) with its NUL.
void CopyName(WCHAR (&dst)[VL_TOKEN_NAME_CHARS], const WCHAR* name) {
  // A null name gives an empty string. A longer name keeps VL_TOKEN_NAME_CHARS - 1 units, and if
  // the last kept unit is a high surrogate (0xD800 to 0xDBFF) it is dropped too, so a pair cut by
  // the limit leaves neither half.
  size_t n = name ? std::char_traits<char16_t>::length(name) : 0;
  if (n > VL_TOKEN_NAME_CHARS - 1) {
    n = VL_TOKEN_NAME_CHARS - 1;
    if (name[n - 1] >= 0xD800 && name[n - 1] <= 0xDBFF) --n;
  }
  if (n) std::memcpy(dst, name, n * sizeof(WCHAR));
  dst[n] = 0;
}

// A zeroed record of T in RPC memory for the reply.
template <class T>
T* NewRecord(ULONG* size, BYTE** bytes) {
  // The zeroing makes every field a level does not set go out as 0. The block is handed out
  // through size and bytes before it is filled.
  auto* p = static_cast<BYTE*>(_rpc_allocator::Alloc(sizeof(T)));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  std::memset(p, 0, sizeof(T));
  *bytes = p;
  *size = sizeof(T);
  return reinterpret_cast<T*>(p);
}

// The caller's bytes as the host's blob (not copied).
CRYPTOAPI_BLOB In(ULONG size, const BYTE* data) { return CRYPTOAPI_BLOB{size, const_cast<BYTE*>(data)}; }

// Outputs are zeroed before the frame, so any failure returns no list.
error_status_t AuthTokenEnum(handle_t, ULONG* count, GUID** tokens) {
  *count = 0;
  *tokens = nullptr;
  return ManagerFrame("Rpc::AuthTokenEnum", [&] {
    vl::ComPtr<IUnknown> list;
    vl::ThrowIfFailed(HostInterface<IVLAuthTokenManager>()->EnumTokens(list.ReleaseAndGetAddressOf()));
    vl::ComPtr<IEnumGUID> e;
    if (!list || FAILED(list->QueryInterface(IID_PPV_ARGS(&e))) || !e) vl::ThrowHr(E_POINTER);
    std::vector<GUID> found;
    for (;;) {
      GUID g{};
      ULONG fetched = 0;
      // Tokens are fetched one at a time; anything but S_OK with exactly one element ends the
      // walk.
      HRESULT hr = e->Next(1, &g, &fetched);
      // A failing step fails the list: no partial list is handed out.
      vl::ThrowIfFailed(hr);
      if (hr != S_OK || fetched != 1) break;
      found.push_back(g);
    }
    // With no tokens no block is allocated: the caller sees count 0 and a null list.
    if (found.empty()) return S_OK;
    // The block stays owned until Release hands it to the reply.
    _auto_rpc_mem<GUID> out(static_cast<GUID*>(_rpc_allocator::Alloc(found.size() * sizeof(GUID))));
    if (!out) vl::ThrowHr(E_OUTOFMEMORY);
    std::memcpy(out, found.data(), found.size() * sizeof(GUID));
    *tokens = out.Release();
    *count = static_cast<ULONG>(found.size());
    return S_OK;
  });
}

error_status_t AuthTokenGetInfo(handle_t, GUID token, ULONG level, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::AuthTokenGetInfo", [&]() -> HRESULT {
    if (level == 0) {
      VLAuthTokenName name{nullptr, 0};
      HRESULT hr = HostInterface<IVLAuthTokenManager>()->GetTokenName(&token, &name);
      ComString owned;
      // The name is taken into ComString before the result is checked, so it is freed whether
      // GetTokenName failed or not. CopyName copies it into the record before the scope ends.
      owned.p = name.name;
      vl::ThrowIfFailed(hr);
      auto* r = NewRecord<VL_AUTHENTICATION_TOKEN_INFO_0>(size, bytes);
      CopyName(r->tokenName, name.name);
      r->tokenValue = name.value;
      return S_OK;
    }
    if (level == 1) {
      VLAuthTokenInfo info{};
      HRESULT hr = HostInterface<IVLAuthTokenManagerEx>()->GetTokenInfo(&token, &info);
      // The guard frees whatever GetTokenInfo filled in on every path, including a failed call and
      // a throw from NewRecord.
      struct Free {
        VLAuthTokenInfo& i;
        ~Free() { VlFreeAuthTokenInfo(i); }
      } free{info};
      vl::ThrowIfFailed(hr);
      auto* r = NewRecord<VL_AUTHENTICATION_TOKEN_INFO_1>(size, bytes);
      CopyName(r->tokenName, info.tokenName);
      r->tokenFlag = info.tokenFlag;
      r->tokenCapability = info.tokenCapability;
      return S_OK;
    }
    // Any other level gives E_INVALIDARG with empty outputs.
    return E_INVALIDARG;
  });
}

error_status_t AuthTokenSetSetting(handle_t, GUID token, ULONG id, ULONG size, const BYTE* data) {
  return ManagerFrame("Rpc::AuthTokenSetSetting", [&] {
    const CRYPTOAPI_BLOB value = In(size, data);
    // The host's own HRESULT, S_FALSE included, is the call's result.
    return HostInterface<IVLAuthTokenManager>()->SetSetting(&token, id, &value);
  });
}

error_status_t AuthTokenGetSetting(handle_t, GUID token, ULONG id, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::AuthTokenGetSetting", [&] {
    ComBlob value;
    HRESULT hr = HostInterface<IVLAuthTokenManager>()->GetSetting(&token, id, &value);
    // A failure throws before CopyOut, so the outputs stay empty. A success code such as S_FALSE
    // goes back with the copied blob.
    vl::ThrowIfFailed(hr);
    CopyOut(value, size, bytes);
    return hr;
  });
}

error_status_t AuthTokenIsEnrolled(handle_t, GUID token, const WCHAR* user, ULONG nameType) {
  return ManagerFrame("Rpc::AuthTokenIsEnrolled",
                      [&] { return HostInterface<IVLAuthTokenManager>()->IsEnrolled(&token, user, nameType); });
}

error_status_t AuthTokenEnroll(handle_t, GUID token, ULONG handle, ULONG size, const BYTE* input, ULONG* outSize,
                               BYTE** out) {
  *outSize = 0;
  *out = nullptr;
  return ManagerFrame("Rpc::AuthTokenEnroll", [&] {
    const CRYPTOAPI_BLOB in = In(size, input);
    ComBlob output;
    // handle is the auth value the client passed, given to the token manager as is.
    HRESULT hr = HostInterface<IVLAuthTokenManager>()->Enroll(&token, handle, &in, &output);
    vl::ThrowIfFailed(hr);
    CopyOut(output, outSize, out);
    return hr;
  });
}

error_status_t AuthTokenAuthenticate(handle_t, GUID token, ULONG handle, ULONG size, const BYTE* input,
                                     ULONG* outSize, BYTE** out) {
  *outSize = 0;
  *out = nullptr;
  return ManagerFrame("Rpc::AuthTokenAuthenticate", [&] {
    const CRYPTOAPI_BLOB in = In(size, input);
    ComBlob output;
    // Authentication goes to the operation that handle names, not to the token manager that
    // enrollment uses.
    HRESULT hr = ContextInterface<IVLAuthOperation>(handle)->AuthenticateToken(&token, &in, &output);
    vl::ThrowIfFailed(hr);
    CopyOut(output, outSize, out);
    return hr;
  });
}

error_status_t AuthTokenExport(handle_t, GUID token, ULONG value, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::AuthTokenExport", [&] {
    ComBlob output;
    HRESULT hr = HostInterface<IVLAuthTokenManager>()->Export(&token, value, &output);
    vl::ThrowIfFailed(hr);
    CopyOut(output, size, bytes);
    return hr;
  });
}

error_status_t AuthTokenImport(handle_t, GUID token, ULONG value, ULONG size, const BYTE* data) {
  return ManagerFrame("Rpc::AuthTokenImport", [&] {
    const CRYPTOAPI_BLOB in = In(size, data);
    return HostInterface<IVLAuthTokenManager>()->Import(&token, value, &in);
  });
}

error_status_t AuthTokenPassthrough(handle_t, GUID token, ULONG command, ULONG size, const BYTE* input,
                                    ULONG* outSize, BYTE** out) {
  *outSize = 0;
  *out = nullptr;
  return ManagerFrame("Rpc::AuthTokenPassthrough", [&] {
    const CRYPTOAPI_BLOB in = In(size, input);
    ComBlob output;
    // Same pattern as export: copied into RPC memory only after a successful host call.
    HRESULT hr = HostInterface<IVLAuthTokenManager>()->Passthrough(&token, command, &in, &output);
    vl::ThrowIfFailed(hr);
    CopyOut(output, outSize, out);
    return hr;
  });
}

// Every user of the database: only for the system account and administrators. Every
// user is tried; the first failure is the result; a failing step of the enumeration
// fails the call.
HRESULT ClearAllUsers(VLTraceNS::CTraceScope& scope, const GUID& token) {
  scope.Trace(0, "Delete all users!!!");
  // The privilege check comes first, so a refused caller gets E_ACCESSDENIED before any user is
  // enumerated or deleted.
  if (!IsPrivilegedCaller()) return E_ACCESSDENIED;
  auto manager = HostInterface<IVLAuthTokenManager>();
  vl::ComPtr<IUnknown> list;
  vl::ThrowIfFailed(HostInterface<IVLUsers>()->EnumUserSids(list.ReleaseAndGetAddressOf()));
  vl::ComPtr<IEnumString> users;
  if (!list || FAILED(list->QueryInterface(IID_PPV_ARGS(&users))) || !users)
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  HRESULT result = S_OK;
  for (;;) {
    // Declared inside the loop, so each SID string is freed before the next one is fetched.
    ComString sid;
    ULONG fetched = 0;
    HRESULT hr = users->Next(1, &sid.p, &fetched);
    // A failing Next returns at once, after the deletes before it have happened. A failed delete
    // only records its HRESULT, and the loop goes on.
    if (FAILED(hr)) return hr;
    if (hr != S_OK || fetched != 1) break;
    HRESULT one = manager->Delete(&token, 0, sid.p, VL_USER_NAME_SID);
    if (FAILED(one)) {
      scope.TraceW(0, "Delete of %ls failed", sid.p ? sid.p : u"(null)");
      if (SUCCEEDED(result)) result = one;
    }
  }
  return result;
}

error_status_t AuthTokenDelete(handle_t, GUID token, ULONG handle, ULONG allUsers) {
  return ManagerFrame("Rpc::AuthTokenDelete", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    // A nonzero allUsers ignores handle and goes to the privileged path.
    if (allUsers) return ClearAllUsers(scope, token);
    scope.Trace(0, "Delete one user!!!");
    // One user: the enrollment handle alone names it, with no SID given.
    return HostInterface<IVLAuthTokenManager>()->Delete(&token, handle, nullptr, 0);
  });
}

error_status_t CreateContinuousAuth(handle_t, ULONG handle, GUID token, ULONG size, const BYTE* message) {
  return ManagerFrame("Rpc::CreateContinuousAuth", [&] {
    const CRYPTOAPI_BLOB in = In(size, message);
    // The conversation is found by the operation handle; the token and the first message begin it.
    return ContextInterface<IVLContinuousAuth>(handle)->Begin(&token, &in);
  });
}

error_status_t DestroyContinuousAuth(handle_t, ULONG handle) {
  return ManagerFrame("Rpc::DestroyContinuousAuth", [&] { return ContextInterface<IVLContinuousAuth>(handle)->End(); });
}

error_status_t AuthenticateContinuously(handle_t, ULONG handle, ULONG size, const BYTE* message, ULONG* replySize,
                                        BYTE** reply) {
  *replySize = 0;
  *reply = nullptr;
  return ManagerFrame("Rpc::AuthenticateContinuously", [&] {
    const CRYPTOAPI_BLOB in = In(size, message);
    ComBlob out;
    HRESULT hr = ContextInterface<IVLContinuousAuth>(handle)->Continue(&in, &out);
    // Continue's result returns as is, without throwing, so any code the conversation gives
    // reaches the client. The outputs are filled only on success.
    if (SUCCEEDED(hr)) CopyOut(out, replySize, reply);
    return hr;
  });
}

}  // namespace

// Installs the fourteen token and continuous-authentication managers into the dispatch table.
void InstallTokenManagers(rpc::Managers& m) {
  m.AuthTokenEnum = &AuthTokenEnum;
  m.AuthTokenGetInfo = &AuthTokenGetInfo;
  m.AuthTokenSetSetting = &AuthTokenSetSetting;
  m.AuthTokenGetSetting = &AuthTokenGetSetting;
  m.AuthTokenIsEnrolled = &AuthTokenIsEnrolled;
  m.AuthTokenEnroll = &AuthTokenEnroll;
  m.AuthTokenAuthenticate = &AuthTokenAuthenticate;
  m.AuthTokenExport = &AuthTokenExport;
  m.AuthTokenImport = &AuthTokenImport;
  m.AuthTokenPassthrough = &AuthTokenPassthrough;
  m.AuthTokenDelete = &AuthTokenDelete;
  m.CreateContinuousAuth = &CreateContinuousAuth;
  m.DestroyContinuousAuth = &DestroyContinuousAuth;
  m.AuthenticateContinuously = &AuthenticateContinuously;
}

}  // namespace vlclient
