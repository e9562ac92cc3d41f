// The client exports of authentication contexts, identification, user information,
// user creation and name translation.
#include <cstring>
#include <utility>

#include "authcontextinfo.h"
#include "rpcclient.h"
#include "vlclient/auth.h"
#include "vlclient/rpcvlclient.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"

// C linkage and default visibility make these functions the library's public entry points.
#define VLCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlclient {

namespace {

// A string the server sent: handed to the caller on success, freed otherwise.
HRESULT HandString(HRESULT hr, WCHAR* received, WCHAR** out) {
  // On success the caller takes ownership of the string; on failure it is freed here, so the
  // caller never receives a partial result.
  if (SUCCEEDED(hr))
    *out = received;
  else
    _vlfp_allocator::Free(received);
  return hr;
}

}  // namespace

}  // namespace vlclient

using namespace vlclient;

// This call runs under the API lock, so it returns CO_E_NOTINITIALIZED before VLFPInit. The RPC
// goes over OnOwnBinding rather than the process binding handle that is passed in. *handle stays 0
// unless the server opens a context.
VLCLIENT_EXPORT HRESULT VLFPCreateAuthentication(const WCHAR* user, ULONG nameType, ULONG* handle) {
  if (!handle) return E_INVALIDARG;
  *handle = 0;
  return CallExport("VLFPCreateAuthentication", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) {
      ULONG opened = 0;
      HRESULT hr = rpc::HResultFromWire(rpc::CreateAuthentication(h, user, nameType, &opened));
      if (SUCCEEDED(hr)) *handle = opened;
      return hr;
    });
  });
}

// Handle 0 is never a valid context, so it is rejected without a round trip.
VLCLIENT_EXPORT HRESULT VLFPDestroyAuthentication(ULONG handle) {
  if (handle == 0) return E_INVALIDARG;
  return CallExport("VLFPDestroyAuthentication", true,
                    [&](handle_t h) { return rpc::HResultFromWire(rpc::DestroyAuthentication(h, handle)); });
}

// *info is written only on success. Level 1 is decoded into a VL_AUTH_INFO_1 block; every other
// level is returned as a raw copy of the reply bytes.
VLCLIENT_EXPORT HRESULT VLFPGetAuthenticationInfo(ULONG handle, ULONG level, void** info) {
  if (handle == 0 || !info) return E_INVALIDARG;
  return CallExport("VLFPGetAuthenticationInfo", true, [&](handle_t h) -> HRESULT {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::GetAuthenticationInfo(h, handle, level, &reply.size, &reply.bytes));
    if (FAILED(hr)) return hr;
    if (level == 1) {
      VL_AUTH_INFO_1* block = nullptr;
      // A reply that does not decode fails the export even though the server call succeeded.
      HRESULT d = DecodeAuthInfo1(reply.bytes, reply.size, &block);
      if (FAILED(d)) return d;
      *info = block;
      return hr;
    }
    // An empty reply gives *info == nullptr together with the server's success code.
    void* copy = nullptr;
    if (reply.size && reply.bytes) {
      copy = _vlfp_allocator::Alloc(reply.size);
      // The raw copy lives in client-allocator memory, so the caller frees it with VLFPBufferFree.
      if (!copy) return E_OUTOFMEMORY;
      std::memcpy(copy, reply.bytes, reply.size);
    }
    *info = copy;
    return hr;
  });
}

// The RPC goes over its own binding, like the other context and identification calls.
VLCLIENT_EXPORT HRESULT VLFPAuthenticateOSL(ULONG handle, ULONG value) {
  if (handle == 0) return E_INVALIDARG;
  return CallExport("VLFPAuthenticateOSL", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) { return rpc::HResultFromWire(rpc::AuthenticateOSL(h, handle, value)); });
  });
}

// *user is cleared before any check can fail. value and credential are written only on success,
// and the name goes through HandString.
VLCLIENT_EXPORT HRESULT VLFPGetOSLInfo(WCHAR** user, ULONG* value, ULONG* credential) {
  if (!user || !value || !credential) return E_INVALIDARG;
  *user = nullptr;
  return CallExport("VLFPGetOSLInfo", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) {
      WCHAR* name = nullptr;
      ULONG v = 0, stored = 0;
      HRESULT hr = rpc::HResultFromWire(rpc::GetOSLInfo(h, &name, &v, &stored));
      if (SUCCEEDED(hr)) {
        *value = v;
        *credential = stored;
      }
      return HandString(hr, name, user);
    });
  });
}

// Credential 0 is rejected up front. *nameType is set only when the server succeeds.
VLCLIENT_EXPORT HRESULT VLFPIdentify(ULONG credential, WCHAR** user, ULONG* nameType) {
  if (credential == 0 || !user || !nameType) return E_INVALIDARG;
  *user = nullptr;
  return CallExport("VLFPIdentify", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) {
      WCHAR* name = nullptr;
      ULONG type = 0;
      HRESULT hr = rpc::HResultFromWire(rpc::Identify(h, credential, &name, &type));
      if (SUCCEEDED(hr)) *nameType = type;
      return HandString(hr, name, user);
    });
  });
}

// user and nameType are passed through unchecked; only the credential is validated here.
VLCLIENT_EXPORT HRESULT VLFPIdentifyUser(ULONG credential, const WCHAR* user, ULONG nameType) {
  if (credential == 0) return E_INVALIDARG;
  return CallExport("VLFPIdentifyUser", true, [&](handle_t) {
    return OnOwnBinding(
        [&](handle_t h) { return rpc::HResultFromWire(rpc::IdentifyUser(h, credential, user, nameType)); });
  });
}

// Unlike VLFPGetAuthenticationInfo, this call hands the server's reply buffer straight to the
// caller without copying or decoding it.
VLCLIENT_EXPORT HRESULT VLFPGetUserInfo(const WCHAR* user, ULONG nameType, ULONG level, void** info) {
  if (!info) return E_INVALIDARG;
  *info = nullptr;
  return CallExport("VLFPGetUserInfo", true, [&](handle_t h) {
    VL_TRACE_SCOPE("VLFPGetUserInfo");
    _vlScope.TraceW(0, "User %ls", user ? user : u"(null)");
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::GetUserInfo(h, user, nameType, level, &reply.size, &reply.bytes));
    // std::exchange moves ownership of the buffer to the caller, leaving reply with no bytes to
    // hold or free.
    if (SUCCEEDED(hr)) *info = std::exchange(reply.bytes, nullptr);
    return hr;
  });
}

// No arguments are checked here, so validation is left to the server.
VLCLIENT_EXPORT HRESULT VLFPCreateUser(const WCHAR* user, ULONG nameType, const WCHAR* second) {
  return CallExport("VLFPCreateUser", true, [&](handle_t h) {
    VL_TRACE_SCOPE("VLFPCreateUser");
    _vlScope.TraceW(0, "User %ls", user ? user : u"(null)");
    return rpc::HResultFromWire(rpc::CreateUser(h, user, nameType, second));
  });
}

// *translated stays null unless the translation succeeds; a failed result string is freed by
// HandString.
VLCLIENT_EXPORT HRESULT VLFPTranslateName(const WCHAR* name, ULONG nameType, ULONG wanted, WCHAR** translated) {
  if (!translated) return E_INVALIDARG;
  *translated = nullptr;
  return CallExport("VLFPTranslateName", true, [&](handle_t h) {
    WCHAR* out = nullptr;
    HRESULT hr = rpc::HResultFromWire(rpc::TranslateUserName(h, name, nameType, wanted, &out));
    return HandString(hr, out, translated);
  });
}
