// Identification through the host's identification service, and the comparison of user
// names.
#include "identify.h"

#include <vector>

#include "samplelayout.h"
#include "vlcommon/cryptblob.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/records.h"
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

bool CVLIdentification::CompareUserNames(LPCWSTR name1, ULONG type1, LPCWSTR name2, ULONG type2) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::CompareUserNames");
  const std::u16string_view n1 = name1 ? name1 : u"", n2 = name2 ? name2 : u"";
  _vlScope.TraceW(0, "Name1 %ls type %d, Name2 %ls type %d", name1 ? name1 : u"", static_cast<int>(type1),
                  name2 ? name2 : u"", static_cast<int>(type2));
  if (type1 == type2) return vl::EqualsNoCase(n1, n2);
  vl::ComPtr<IVLNameTranslator> translator;
  if (FAILED(HostInterface(translator))) return false;
  CVLNameResult result;
  const DWORD wanted = type1;
  if (FAILED(translator->TranslateNames(name2, type2, 1, &wanted, result.Receive()))) return false;
  const VL_NAME_ENTRY* e = result.GetName(wanted);
  if (!e) return false;
  _vlScope.TraceW(0, "Translated name is %ls", e->name);
  return vl::EqualsNoCase(n1, std::u16string_view(e->name));
}

HRESULT CVLIdentification::Identify(ULONG handle, WCHAR** userOut, int* nameTypeOut) {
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

HRESULT CVLIdentification::IdentifyUser(ULONG handle, LPCWSTR user, ULONG nameType) {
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
        if (FAILED(called)) _vlScope.TraceResult("IdentifyUser", called);
        if (SUCCEEDED(called) && result.count != 0) {
          _vlScope.Trace(0, "matched locally");
          vl::ComPtr<IVLUserCache> cache;
          if (SUCCEEDED(service.As(&cache)) && cache) cache->UserChanged(user, nameType);
          return S_OK;
        }
        if (!CVLServerCheck::IsLocalUser(user, nameType) &&
            CVLServerCheck::GetStorageMode() != VL_STORAGE_LOCAL_ONLY) {
          CHeapBlob payload;
          HRESULT remote = m_serverCheck.AuthenticateRemotely(false, user, nameType, credential.Secret, payload);
          payload.FreeSecure();
          if (remote == S_OK) {
            _vlScope.Trace(0, "matched remotely");
            return S_OK;
          }
        }
        // A comparison that could not be made is no non-match: the caller gets its error
        // (and the credential stays for a retry).
        return FAILED(called) ? called : r;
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
