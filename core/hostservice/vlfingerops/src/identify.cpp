// Identification: which user a captured fingerprint belongs to (Identify), and whether it
// belongs to a named user (IdentifyUser), through the host's identification service. The
// credential is read, never consumed; every outcome is logged.
#include <vector>

#include "authenticateop.h"
#include "samplelayout.h"
#include "vlcommon/trace.h"
#include "vlfingerops/helpers/hostobject.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/storage.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace vlfingerops {

namespace {

using vlfphelpers::HostInterface;

// The credential of a handle, left in the store.
HRESULT ReadStoredCredential(ULONG handle, CVLCredential& credential) {
  vl::ComPtr<IVLCredentialStorage> store;
  vl::ThrowIfFailed(HostInterface(store));
  CComBlob blob;
  HRESULT hr = store->GetCredential(handle, &blob);
  if (SUCCEEDED(hr)) hr = credential.Decode(&blob);
  blob.FreeSecure();
  return hr;
}

bool EmptySecret(const CVLCredential& c) { return !c.Secret.pbData || c.Secret.cbData == 0; }

WCHAR* CoTaskCopy(const WCHAR* s) {
  const size_t n = vl::WcsLen(s) + 1;
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc(n * sizeof(WCHAR)));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  std::copy(s, s + n, p);
  return p;
}

// The identification result, freed with the holder.
struct IdentificationResult : VL_IDENTIFICATION_RESULT {
  IdentificationResult() : VL_IDENTIFICATION_RESULT{} {}
  ~IdentificationResult() { VlFreeIdentificationResult(*this); }
  IdentificationResult(const IdentificationResult&) = delete;
  IdentificationResult& operator=(const IdentificationResult&) = delete;
};

}  // namespace

HRESULT CVLAuthenticateOp::Identify(ULONG handle, WCHAR** userOut, int* nameTypeOut) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::Identify");
  IdentificationResult result;
  std::u16string identified;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!userOut || !nameTypeOut) return E_INVALIDARG;
    *userOut = nullptr;
    HRESULT r = S_FALSE;
    CVLCredential credential;
    HRESULT read = ReadStoredCredential(handle, credential);
    if (FAILED(read)) return read;
    _vlScope.Trace(0, " Cred type %d", static_cast<int>(credential.dwCredentialType));

    // The service's answer for count feature sets.
    auto identify = [&](ULONG count, const CRYPTOAPI_BLOB* sets) -> HRESULT {
      vl::ComPtr<IVLIdentification> service;
      vl::ThrowIfFailed(HostInterface(service));
      HRESULT called = service->Identify(count, sets, &result);
      if (FAILED(called)) return called;
      _vlScope.Trace(0, "list identified = %d", static_cast<int>(result.count));
      if (result.count == 0 || !result.user) return S_FALSE;
      identified = result.user;
      *userOut = CoTaskCopy(result.user);
      *nameTypeOut = static_cast<int>(result.nameType);
      return S_OK;
    };

    switch (credential.dwCredentialType) {
      case VL_CREDENTIAL_FEATURE_SET:
        if (EmptySecret(credential)) {
          _vlScope.Trace(0, "Fingerprint feature set must be provided!!!!");
          return E_INVALIDARG;
        }
        return identify(1, &credential.Secret);
      case VL_CREDENTIAL_VERIFIED_USER:
        _vlScope.Trace(0, "Matching is done already. Check if same user.");
        if (EmptySecret(credential)) {
          _vlScope.Trace(0, "Payload is not provided with previous authentication result!!!!");
          return r;
        }
        if (!credential.pwszUser || !*credential.pwszUser) return r;
        identified = credential.pwszUser;
        *userOut = CoTaskCopy(credential.pwszUser);
        *nameTypeOut = static_cast<int>(credential.dwValue1);
        return S_OK;
      case VL_CREDENTIAL_FEATURE_SET_ARRAY: {
        if (EmptySecret(credential)) {
          _vlScope.Trace(0, "Fingerprint feature set must be provided!!!!");
          return E_INVALIDARG;
        }
        std::vector<VLMultiSampleEntry> sets;
        r = DecodeMultiSample(credential.Secret.pbData, credential.Secret.cbData, sets);
        if (FAILED(r)) return r;
        _vlScope.Trace(0, "Num fingers %d", static_cast<int>(sets.size()));
        // No feature set: nothing to identify, the service is not asked.
        if (sets.empty()) return E_INVALIDARG;
        std::vector<CRYPTOAPI_BLOB> blobs;
        for (auto& s : sets) blobs.push_back(CRYPTOAPI_BLOB{s.data.cbData, s.data.pbData});
        r = identify(static_cast<ULONG>(blobs.size()), blobs.data());
        for (auto& s : sets) s.data.FreeSecure();
        return r;
      }
      default:
        return E_INVALIDARG;
    }
  });
  if (FAILED(hr) && userOut && *userOut) {
    CoTaskMemFree(*userOut);
    *userOut = nullptr;
  }
  m_eventLog.LogTokenResult(hr, VL_LOG_LEVEL_DETAIL, VL_EVENT_IDENTIFY_DONE, VL_LOG_LEVEL_AUDIT,
                            VL_EVENT_IDENTIFY_FAILED, identified.empty() ? nullptr : identified.c_str(),
                            VL_USER_NAME_SAM, VL_LOG_STR_FINGERPRINT, true);
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLAuthenticateOp::IdentifyUser(ULONG handle, LPCWSTR user, ULONG nameType) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::IdentifyUser");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    HRESULT r = S_FALSE;
    CVLCredential credential;
    HRESULT read = ReadStoredCredential(handle, credential);
    if (FAILED(read)) return read;
    _vlScope.Trace(0, " Cred type %d", static_cast<int>(credential.dwCredentialType));
    switch (credential.dwCredentialType) {
      case VL_CREDENTIAL_FEATURE_SET: {
        if (EmptySecret(credential)) {
          _vlScope.Trace(0, "Fingerprint feature set must be provided!!!!");
          return E_INVALIDARG;
        }
        vl::ComPtr<IVLIdentification> service;
        vl::ThrowIfFailed(HostInterface(service));
        IdentificationResult result;
        HRESULT called = service->IdentifyUser(user, nameType, &credential.Secret, &result);
        if (SUCCEEDED(called) && result.count != 0) {
          _vlScope.Trace(0, "matched locally");
          vl::ComPtr<IVLUserCache> cache;
          if (SUCCEEDED(service.As(&cache)) && cache) cache->UserChanged(user, nameType);
          return S_OK;
        }
        if (!IsLocalUser(user, nameType) && GetStorageMode() != VL_STORAGE_LOCAL_ONLY) {
          CHeapBlob payload;
          HRESULT remote = AuthenticateRemotely(false, user, nameType, credential.Secret, payload);
          payload.FreeSecure();
          if (remote == S_OK) {
            _vlScope.Trace(0, "matched remotely");
            return S_OK;
          }
        }
        return r;
      }
      case VL_CREDENTIAL_VERIFIED_USER:
        _vlScope.Trace(0, "Matching is done already. Check if same user.");
        if (EmptySecret(credential)) {
          _vlScope.Trace(0, "Payload is not provided with previous authentication result!!!!");
          return r;
        }
        return CompareUserNames(user, nameType, credential.pwszUser, credential.dwValue1) ? S_OK : S_FALSE;
      default:
        return E_INVALIDARG;
    }
  });
  m_eventLog.LogTokenResult(hr, VL_LOG_LEVEL_DETAIL, VL_EVENT_IDENTIFY_DONE, VL_LOG_LEVEL_AUDIT,
                            VL_EVENT_IDENTIFY_FAILED, user, nameType, VL_LOG_STR_FINGERPRINT, true);
  _vlScope.TraceResult("", hr);
  return hr;
}

}  // namespace vlfingerops
