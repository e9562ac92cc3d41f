// The client exports of authentication tokens, the routines of the tokens that run in
// this process, and the client stubs of continuous authentication.
#include <cstring>
#include <utility>

#include "localtokens.h"
#include "rpcclient.h"
#include "vlclient/rpcvlclient.h"
#include "vlclient/tokens.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"

// As in the settings exports: C linkage and default visibility for every VLFP entry point.
#define VLCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlclient {

namespace {

// Stands for an empty input: the stubs refuse a null array even of length 0.
BYTE g_empty[1];

// The bytes to send for an input; E_INVALIDARG for bytes claimed but not given.
HRESULT InputBytes(ULONG size, const BYTE* data, const BYTE*& send) {
  // A zero size sends g_empty whatever data is, so a pointer given with size 0 is never read. A
  // size above 0 with no data fails before any call.
  if (size == 0) {
    send = g_empty;
    return S_OK;
  }
  if (!data) return E_INVALIDARG;
  send = data;
  return S_OK;
}

// Zeroes the output pair the caller gave.
void ClearOut(ULONG* size, BYTE** data) {
  // Either pointer may be null. The exports clear first, so every early return leaves the outputs
  // empty.
  if (size) *size = 0;
  if (data) *data = nullptr;
}

// The output rule: the reply goes to the caller only on success and when both its size
// and its pointer are given; otherwise it is wiped and freed (at the end of reply's scope).
HRESULT HandOut(HRESULT hr, Reply& reply, ULONG* size, BYTE** data) {
  // std::exchange moves the reply block to the caller, so Reply's destructor no longer frees it;
  // the size is 0 when no block came back. On failure or a missing pointer, the caller keeps the
  // zeros ClearOut wrote.
  if (SUCCEEDED(hr) && size && data) {
    *size = reply.bytes ? reply.size : 0;
    *data = std::exchange(reply.bytes, nullptr);
    reply.size = 0;
  }
  return hr;
}

// Dereferences token: every caller has refused a null token first.
bool Is(const GUID* token, const GUID& type) { return vl::GuidEquals(*token, type); }

}  // namespace

// The certificate route answers here and not in the host: it clears the outputs and returns
// E_NOTIMPL, so HandOut hands nothing out.
HRESULT CertificateTokenAuthenticate(handle_t, ULONG, ULONG, const BYTE*, ULONG* outSize, BYTE** out) {
  ClearOut(outSize, out);
  return E_NOTIMPL;
}

// Always reports ERROR_NOT_SUPPORTED. So VLFPIsFIDO2Supported returns FALSE, and both FIDO2
// branches below stop before Fido2Attestation or Fido2Assertion is reached.
HRESULT Fido2Supported() {
  VL_TRACE_SCOPE("FIDO2:IsFIDO2Supported");
  return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
}

// Clears the outputs and returns E_NOTIMPL, as Fido2Assertion does.
HRESULT Fido2Attestation(handle_t, ULONG, ULONG, ULONG* outSize, BYTE** out) {
  ClearOut(outSize, out);
  return E_NOTIMPL;
}

HRESULT Fido2Assertion(handle_t, ULONG, ULONG, ULONG* outSize, BYTE** out) {
  ClearOut(outSize, out);
  return E_NOTIMPL;
}

// The continuous-authentication stubs take the caller's binding rather than going through
// CallExport. Input checks follow the same InputBytes rule.
HRESULT CreateContinuousAuth(handle_t binding, ULONG auth, const GUID& token, ULONG size, const BYTE* message) {
  const BYTE* send = nullptr;
  if (HRESULT hr = InputBytes(size, message, send); FAILED(hr)) return hr;
  return rpc::HResultFromWire(rpc::CreateContinuousAuth(binding, auth, token, size, send));
}

HRESULT AuthenticateContinuously(handle_t binding, ULONG auth, ULONG size, const BYTE* message, ULONG* replySize,
                                 BYTE** reply) {
  ClearOut(replySize, reply);
  const BYTE* send = nullptr;
  if (HRESULT hr = InputBytes(size, message, send); FAILED(hr)) return hr;
  Reply r;
  HRESULT hr = rpc::HResultFromWire(rpc::AuthenticateContinuously(binding, auth, size, send, &r.size, &r.bytes));
  // The reply reaches the caller only on success and when both reply pointers are given.
  return HandOut(hr, r, replySize, reply);
}

// Ends the conversation that the auth handle names on the host side.
HRESULT DestroyContinuousAuth(handle_t binding, ULONG auth) {
  return rpc::HResultFromWire(rpc::DestroyContinuousAuth(binding, auth));
}

}  // namespace vlclient

using namespace vlclient;

// Only count is required. Without tokens, the list is still fetched and its length reported, and
// the block is freed here.
VLCLIENT_EXPORT HRESULT VLFPTokenEnum(ULONG* count, GUID** tokens) {
  if (!count) return E_INVALIDARG;
  *count = 0;
  if (tokens) *tokens = nullptr;
  return CallExport("VLFPTokenEnum", true, [&](handle_t h) {
    ULONG n = 0;
    GUID* list = nullptr;
    HRESULT hr = rpc::HResultFromWire(rpc::AuthTokenEnum(h, &n, &list));
    // A list that came back with a failure is freed, not handed out.
    if (FAILED(hr)) {
      _vlfp_allocator::Free(list);
      return hr;
    }
    *count = list ? n : 0;
    if (tokens)
      *tokens = list;
    else
      _vlfp_allocator::Free(list);
    return hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPTokenGetInfo(const GUID* token, ULONG level, void** info) {
  if (!token || !info) return E_INVALIDARG;
  *info = nullptr;
  return CallExport("VLFPTokenGetInfo", true, [&](handle_t h) {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::AuthTokenGetInfo(h, *token, level, &reply.size, &reply.bytes));
    if (FAILED(hr)) return hr;
    // A record of another size than the level's would be read past its end.
    const ULONG expected = level == 0 ? sizeof(VL_AUTHENTICATION_TOKEN_INFO_0) : sizeof(VL_AUTHENTICATION_TOKEN_INFO_1);
    // A level above 1 is refused even if the host answered, and so is a record of the wrong size:
    // level 0 must bring exactly sizeof(VL_AUTHENTICATION_TOKEN_INFO_0) bytes. The block moves to
    // the caller only after these checks; otherwise Reply frees it.
    if (level > 1 || !reply.bytes || reply.size != expected) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    *info = std::exchange(reply.bytes, nullptr);
    return hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPTokenSetSetting(const GUID* token, ULONG id, ULONG size, const BYTE* data) {
  if (!token) return E_INVALIDARG;
  const BYTE* send = nullptr;
  if (HRESULT hr = InputBytes(size, data, send); FAILED(hr)) return hr;
  return CallExport("VLFPTokenSetSetting", true, [&](handle_t) {
    // The handle CallExport gives goes unused; the call runs on the handle OnOwnBinding supplies.
    return OnOwnBinding(
        [&](handle_t h) { return rpc::HResultFromWire(rpc::AuthTokenSetSetting(h, *token, id, size, send)); });
  });
}

VLCLIENT_EXPORT HRESULT VLFPTokenGetSetting(const GUID* token, ULONG id, ULONG* size, BYTE** data) {
  ClearOut(size, data);
  if (!token) return E_INVALIDARG;
  return CallExport("VLFPTokenGetSetting", true, [&](handle_t h) {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::AuthTokenGetSetting(h, *token, id, &reply.size, &reply.bytes));
    return HandOut(hr, reply, size, data);
  });
}

VLCLIENT_EXPORT HRESULT VLFPTokenIsEnrolled(const GUID* token, const WCHAR* user, ULONG nameType) {
  // The user is required here, whereas the settings exports send a null user as an empty string.
  if (!token || !user) return E_INVALIDARG;
  return CallExport("VLFPTokenIsEnrolled", true,
                    [&](handle_t h) { return rpc::HResultFromWire(rpc::AuthTokenIsEnrolled(h, *token, user, nameType)); });
}

VLCLIENT_EXPORT HRESULT VLFPTokenEnroll(const GUID* token, ULONG auth, ULONG size, const BYTE* input, ULONG* outSize,
                                        BYTE** out) {
  ClearOut(outSize, out);
  if (!token) return E_INVALIDARG;
  const BYTE* send = nullptr;
  if (HRESULT hr = InputBytes(size, input, send); FAILED(hr)) return hr;
  return CallExport("VLFPTokenEnroll", true, [&](handle_t h) -> HRESULT {
    VL_TRACE_SCOPE("VLFPTokenEnroll");
    Reply attestation;
    // For the FIDO2 token the attestation comes first. It is declared before reply, so the bytes
    // send points at stay alive through AuthTokenEnroll and are freed only when the lambda ends.
    if (Is(token, guidFIDO2Token)) {
      if (HRESULT hr = Fido2Supported(); FAILED(hr)) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
      _vlScope.Trace(0, "FIDO2 is supported by platform, let's go to FIDO2 enrollment");
      HRESULT hr = Fido2Attestation(h, auth, 60000, &attestation.size, &attestation.bytes);
      if (FAILED(hr)) return hr;
      // The dialog's output is what is enrolled; the caller's input is not sent.
      size = attestation.size;
      // An attestation without bytes goes out as g_empty with size 0.
      send = attestation.bytes && attestation.size ? attestation.bytes : g_empty;
    }
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::AuthTokenEnroll(h, *token, auth, size, send, &reply.size, &reply.bytes));
    return HandOut(hr, reply, outSize, out);
  });
}

VLCLIENT_EXPORT HRESULT VLFPTokenAuthenticate(const GUID* token, ULONG auth, ULONG size, const BYTE* input,
                                              ULONG* outSize, BYTE** out) {
  ClearOut(outSize, out);
  if (!token) return E_INVALIDARG;
  const BYTE* send = nullptr;
  if (HRESULT hr = InputBytes(size, input, send); FAILED(hr)) return hr;
  return CallExport("VLFPTokenAuthenticate", true, [&](handle_t h) -> HRESULT {
    VL_TRACE_SCOPE("VLFPTokenAuthenticate");
    Reply reply;
    HRESULT hr = S_OK;
    // Three routes: certificate and FIDO2 tokens are answered in this process. Every other token
    // goes to the host, whose manager passes it to the authentication operation that auth names.
    if (Is(token, guidCertificateToken)) {
      _vlScope.Trace(0, "Request for certificate token authentication...");
      hr = CertificateTokenAuthenticate(h, auth, size, input, &reply.size, &reply.bytes);
    } else if (Is(token, guidFIDO2Token)) {
      if (FAILED(Fido2Supported())) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
      _vlScope.Trace(0, "FIDO2 is supported by platform, let's try FIDO2 authentication");
      hr = Fido2Assertion(h, auth, 60000, &reply.size, &reply.bytes);
    } else {
      hr = rpc::HResultFromWire(rpc::AuthTokenAuthenticate(h, *token, auth, size, send, &reply.size, &reply.bytes));
    }
    return HandOut(hr, reply, outSize, out);
  });
}

VLCLIENT_EXPORT HRESULT VLFPTokenExport(const GUID* token, ULONG value, ULONG* size, BYTE** data) {
  // The same output pattern as VLFPTokenGetSetting: cleared first, filled only by HandOut on
  // success.
  ClearOut(size, data);
  if (!token) return E_INVALIDARG;
  return CallExport("VLFPTokenExport", true, [&](handle_t h) {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::AuthTokenExport(h, *token, value, &reply.size, &reply.bytes));
    return HandOut(hr, reply, size, data);
  });
}

VLCLIENT_EXPORT HRESULT VLFPTokenImport(const GUID* token, ULONG value, ULONG size, const BYTE* data) {
  if (!token) return E_INVALIDARG;
  const BYTE* send = nullptr;
  if (HRESULT hr = InputBytes(size, data, send); FAILED(hr)) return hr;
  return CallExport("VLFPTokenImport", true,
                    [&](handle_t h) { return rpc::HResultFromWire(rpc::AuthTokenImport(h, *token, value, size, send)); });
}

VLCLIENT_EXPORT HRESULT VLFPTokenPassthrough(const GUID* token, ULONG command, ULONG size, const BYTE* input,
                                             ULONG* outSize, BYTE** out) {
  ClearOut(outSize, out);
  if (!token) return E_INVALIDARG;
  // No bytes or no pointer: an empty input.
  if (!size || !input) {
    // Unlike InputBytes, a size given with a null pointer is not refused: size 5 with a null input
    // goes out as size 0 and g_empty.
    size = 0;
    input = g_empty;
  }
  return CallExport("VLFPTokenPassthrough", true, [&](handle_t h) {
    Reply reply;
    HRESULT hr =
        rpc::HResultFromWire(rpc::AuthTokenPassthrough(h, *token, command, size, input, &reply.size, &reply.bytes));
    return HandOut(hr, reply, outSize, out);
  });
}

VLCLIENT_EXPORT HRESULT VLFPTokenDelete(const GUID* token, ULONG auth) {
  if (!token) return E_INVALIDARG;
  return CallExport("VLFPTokenDelete", true,
                    [&](handle_t h) { return rpc::HResultFromWire(rpc::AuthTokenDelete(h, *token, auth, 0)); });
}

VLCLIENT_EXPORT HRESULT VLFPTokenClear(const GUID* token) {
  if (!token) return E_INVALIDARG;
  // auth 0 and allUsers 1: the manager deletes this token for every user it enumerates, and only
  // for the system account and administrators; others get E_ACCESSDENIED.
  return CallExport("VLFPTokenClear", true,
                    [&](handle_t h) { return rpc::HResultFromWire(rpc::AuthTokenDelete(h, *token, 0, 1)); });
}

VLCLIENT_EXPORT BOOL VLFPIsFIDO2Supported() { return SUCCEEDED(Fido2Supported()) ? TRUE : FALSE; }
