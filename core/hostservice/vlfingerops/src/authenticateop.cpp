/*
 * Implements the matcher front and the verification component. Authenticate reads and decodes the
 * stored credential, and AuthenticateCredential dispatches on its type. InternalMatch guards
 * MatchAndDecide, which refreshes the level and runs LocalMatch against the user's decoded finger
 * templates through CompareMulti. MatchAndDecide then keeps the local result, backs it with a
 * background server check, or replaces it with the server's answer. Secrets travel in CHeapBlob
 * and TaskBlob holders that are wiped before release. Failures thrown deep in the chain come back
 * as HRESULTs through vl::Guard.
 */
#include "authenticateop.h"

#include <cstring>
#include <vector>

#include "samplelayout.h"
#include "vlcommon/trace.h"
#include "vlfingerops/helpers/hostobject.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/storage.h"

namespace vlfingerops {

using vlfphelpers::HostInterface;
using vlfphelpers::ReadPolicy;

namespace {

constexpr HRESULT kLogonDenied = static_cast<HRESULT>(0x8009030Cu);   // SEC_E_LOGON_DENIED
constexpr HRESULT kNoCredentials = static_cast<HRESULT>(0x8009030Eu);  // SEC_E_NO_CREDENTIALS
constexpr DWORD kOwnerAccess = 2;
// Finger indexes run 0 to 9, one bit each in the user's finger mask.
constexpr int kFingers = 10;

// A CoTaskMem blob handed out by an interface, freed (wiped) with the holder.
struct TaskBlob : CRYPTOAPI_BLOB {
  TaskBlob() : CRYPTOAPI_BLOB{0, nullptr} {}
  ~TaskBlob() { Free(); }
  TaskBlob(const TaskBlob&) = delete;
  TaskBlob& operator=(const TaskBlob&) = delete;
  // The bytes are wiped before CoTaskMemFree, and the reset makes a second Free, such as the
  // destructor's, do nothing.
  void Free() {
    if (pbData) {
      vl::SecureWipe(pbData, cbData);
      CoTaskMemFree(pbData);
    }
    pbData = nullptr;
    cbData = 0;
  }
};

// The credential store's entry 5, decoded.
HRESULT ReadCredential(IVLCredentialStorage* store, ULONG handle, CVLCredential& credential) {
  TaskBlob blob;
  HRESULT hr = store->GetCredential(handle, &blob);
  if (FAILED(hr)) return hr;
  return credential.Decode(&blob);
}

}  // namespace

// ---- CVLTemplatesCompare -------------------------------------------------------------

HRESULT CVLTemplatesCompare::EnsureMatcher() {
  VL_TRACE_SCOPE("CVLTemplatesCompare::EnsureMatcher");
  CSimpleLockScope lock(*this);
  // The lock makes concurrent first calls create only one matcher.
  if (m_matcher) return S_FALSE;
  vl::ComPtr<IVLFPEngine> engine;
  HRESULT hr = HostInterface(engine);
  if (FAILED(hr)) {
    _vlScope.TraceResult("IVLFPEngine", hr);
    return hr;
  }
  vl::ComPtr<IVLFPMatcher> matcher;
  hr = engine->CreateMatcher(matcher.ReleaseAndGetAddressOf());
  if (FAILED(hr) || !matcher) {
    _vlScope.TraceResult("CreateMatcher", FAILED(hr) ? hr : E_POINTER);
    return FAILED(hr) ? hr : E_POINTER;
  }
  // m_matcher is stored only after a successful creation, so a failed attempt is retried on the
  // next call.
  m_matcher = matcher;
  return S_OK;
}

HRESULT CVLTemplatesCompare::SetSecurityLevel() {
  VL_TRACE_SCOPE("CVLTemplatesCompare::SetSecurityLevel");
  HRESULT hr = EnsureMatcher();
  if (FAILED(hr)) return hr;
  CSimpleLockScope lock(*this);
  LONG rate = 0;
  // An unreadable policy is treated like 0 and gives the default level.
  if (FAILED(ReadPolicy(u"FalseAcceptRate", rate))) rate = 0;
  // Examples: rate 0 gives 100000, rate 500 is raised to 1000, and rate 5000 stays 5000.
  LONG level = rate == 0 ? kDefaultSecurityLevel : rate < kMinimumSecurityLevel ? kMinimumSecurityLevel : rate;
  // An unchanged level skips the matcher call entirely, so the policy can be re-read before every
  // match cheaply.
  if (level == m_level) return S_FALSE;
  _vlScope.Trace(0, "security level %d", static_cast<int>(level));
  hr = m_matcher->SetSecurityLevel(level);
  m_level = level;
  return hr;
}

LONG CVLTemplatesCompare::Level() {
  CSimpleLockScope lock(*this);
  return m_level;
}

HRESULT CVLTemplatesCompare::CompareMulti(ULONG featureCount, ULONG templateCount, VL_BIO_SAMPLE** templates,
                                          VL_BIO_SAMPLE* features, int* matched, VL_COMPARE_RECORD* record) {
  VL_TRACE_SCOPE("CVLTemplatesCompare::CompareMulti");
  if (record) std::memset(record, 0, sizeof *record);
  HRESULT hr = EnsureMatcher();
  if (FAILED(hr)) return hr;
  vl::ComPtr<IVLFPMatcher> matcher;
  LONG level;
  {
    CSimpleLockScope lock(*this);
    matcher = m_matcher;
    level = m_level;
  }
  LONG score = 0, index = 0, verified = 0;
  hr = matcher->MatchEx(static_cast<LONG>(featureCount), static_cast<LONG>(templateCount), templates, features,
                        &score, &index, &verified);
  _vlScope.Trace(0, "error 0x%X, ret=%d FAP=%d", static_cast<unsigned>(hr), static_cast<int>(verified),
                 static_cast<int>(score));
  if (record) {
    record->kind = 2;
    record->verified = verified ? 1 : 0;
    if (score) record->score = score;
    // For example, level 100000 gives 0.001; a level of 0 would be divided as 1.
    record->farPercent = 100.0 / (level ? level : 1);
  }
  // The index is written whatever verified says.
  if (matched) *matched = index;
  _vlScope.Trace(0, "Verify is %s", verified ? "OK" : "NOT OK");
  return hr;
}

// ---- CVLAuthenticateOp -----------------------------------------------------------------

CVLAuthenticateOp::CVLAuthenticateOp() = default;
CVLAuthenticateOp::~CVLAuthenticateOp() = default;

HRESULT CVLAuthenticateOp::FinalConstruct() {
  VL_TRACE_SCOPE("CVLAuthenticateOp::FinalConstruct");
  Lock();
  HRESULT hr = InitSecurityDescriptor();
  Unlock();
  return hr;
}

void CVLAuthenticateOp::FinalRelease() {
  VL_TRACE_SCOPE("CVLAuthenticateOp::FinalRelease");
}

HRESULT CVLAuthenticateOp::CreateDefaultSecurityDescriptor() {
  // Each ACE is added only if the previous one succeeded, and the first failure is returned.
  HRESULT hr = AddAllowedAce(vl::sec::wk::Administrators(), kOwnerAccess);
  if (SUCCEEDED(hr)) hr = AddAllowedAce(vl::sec::wk::LocalSystem(), kOwnerAccess);
  if (SUCCEEDED(hr)) hr = AddAllowedAce(vl::sec::wk::PrincipalSelf(), kOwnerAccess);
  return hr;
}

HRESULT CVLAuthenticateOp::Init() {
  VL_TRACE_SCOPE("CVLAuthenticateOp::Init");
  // Init and Term only take and release the object lock and always succeed.
  Lock();
  Unlock();
  return S_OK;
}

HRESULT CVLAuthenticateOp::Term() {
  VL_TRACE_SCOPE("CVLAuthenticateOp::Term");
  Lock();
  Unlock();
  return S_OK;
}

HRESULT CVLAuthenticateOp::LocalMatch(LPCWSTR user, ULONG nameType, VL_BIO_SAMPLE& features, bool local, LONG mode,
                                      int* matched, CHeapBlob& payload) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::LocalMatch");
  vl::ComPtr<IVLUsers> users;
  HRESULT hr = HostInterface(users);
  // A missing host is thrown, not returned, and InternalMatch's Guard turns it back into
  // E_POINTER.
  if (FAILED(hr)) vl::ThrowHr(E_POINTER);
  vl::ComPtr<IUnknown> userObject;
  hr = users->GetUser(user, nameType, userObject.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    _vlScope.TraceResult("GetUser", hr);
    return hr;
  }
  if (!userObject) vl::ThrowHr(E_POINTER);
  // The user is looked up first, so an unknown user fails with GetUser's error even in server-only
  // mode. A non-local user in server-only mode then gets kNoCredentials, which makes
  // MatchAndDecide ask the server.
  if (!local && mode == VL_STORAGE_SERVER_ONLY) {
    _vlScope.Trace(0, "local storage disabled");
    return kNoCredentials;
  }
  vl::ComPtr<IVLUserFingerprints> fingerprints;
  if (FAILED(userObject.As(&fingerprints)) || !fingerprints) vl::ThrowHr(E_POINTER);
  DWORD mask = 0;
  hr = fingerprints->GetFingerMask(&mask);
  if (FAILED(hr)) return hr;
  // Only the low ten bits count; for example, a mask of 0x400 holds no usable finger and gives
  // kNoCredentials.
  if ((mask & ((1u << kFingers) - 1)) == 0) return kNoCredentials;
  CVLObjectArray<VL_BIO_SAMPLE, CVLBioSample> templates;
  for (int finger = 0; finger < kFingers; ++finger) {
    if (!(mask & (1u << finger))) continue;
    TaskBlob blob;
    // A finger whose blob cannot be read or decoded is skipped rather than failing the match.
    if (FAILED(fingerprints->GetFingerprint(finger, &blob)) || !blob.pbData) continue;
    _vlScope.Trace(0, "Got CredItem %d.", finger);
    CVLBioSample sample;
    if (FAILED(sample.Decode(&blob))) continue;
    templates.Add(sample);
  }
  // Fingers were enrolled but none could be used, which is reported as a denial, not as missing
  // credentials.
  if (templates.Count() == 0) return kLogonDenied;
  // The pointers refer into templates and stay valid only while templates is alive and unchanged.
  std::vector<VL_BIO_SAMPLE*> list(templates.Count());
  for (size_t i = 0; i < templates.Count(); ++i) list[i] = &templates[i];
  VL_COMPARE_RECORD record{};
  int index = 0;
  hr = m_compare.CompareMulti(1, static_cast<ULONG>(list.size()), list.data(), &features, &index, &record);
  if (FAILED(hr)) {
    // The comparison could not be made: an error, never a rejection.
    _vlScope.TraceResult("CompareMulti", hr);
    vl::ThrowHr(hr);
  }
  *matched = index;
  // matched already holds the index even when the match is rejected.
  if (!record.verified) return kLogonDenied;
  vl::ComPtr<IVLUserPayload> userPayload;
  if (FAILED(userObject.As(&userPayload)) || !userPayload) vl::ThrowHr(E_POINTER);
  TaskBlob stored;
  hr = userPayload->GetPayload(&stored);
  if (FAILED(hr)) return hr;
  // On success the output payload is replaced by the user's stored payload.
  payload.Free(true);
  payload.Set(stored.cbData, stored.pbData);
  return S_OK;
}

HRESULT CVLAuthenticateOp::InternalMatch(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features, int* matched,
                                         CHeapBlob& payload) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::InternalMatch");
  if (!matched) return E_POINTER;
  // Guard catches the throws from MatchAndDecide and LocalMatch, so callers only see HRESULTs.
  return vl::Guard([&]() -> HRESULT { return MatchAndDecide(user, nameType, features, matched, payload); });
}

HRESULT CVLAuthenticateOp::MatchAndDecide(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features, int* matched,
                                          CHeapBlob& payload) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::MatchAndDecide");
  // The level is refreshed from policy before every match.
  HRESULT hr = m_compare.SetSecurityLevel();
  if (FAILED(hr)) return hr;
  const LONG mode = CVLServerCheck::GetStorageMode();
  const bool local = CVLServerCheck::IsLocalUser(user, nameType);
  CVLBioSample sample;
  hr = sample.Decode(&features);
  if (FAILED(hr)) return hr;
  // The decoded sample is unprotected for the local match, while the server check is given the
  // original encoded features.
  sample.Unprotect();
  int index = 0;
  HRESULT localResult = LocalMatch(user, nameType, sample, local, mode, &index, payload);
  *matched = index;
  // Local users and local-only mode return the local result as is, success or failure.
  if (local || mode == VL_STORAGE_LOCAL_ONLY) return localResult;
  if (localResult == S_OK) {
    _vlScope.Trace(0, "starting remote authentication in the background");
    // A failure to start the background check is only traced; the local success stands.
    hr = m_serverCheck.StartBackgroundCheck(user, nameType, features);
    if (FAILED(hr)) _vlScope.Trace(0, "!!! cannot start remote authentication, hr: 0x%x", static_cast<unsigned>(hr));
    return S_OK;
  }
  CHeapBlob serverPayload;
  hr = m_serverCheck.ServerVerify(user, nameType, features, serverPayload);
  // Example: with no server reachable, a user without local fingers gets kNoCredentials, while a
  // locally rejected user gets VL_E_NO_SERVER.
  if (hr == VL_E_NO_SERVER) return localResult == kNoCredentials ? kNoCredentials : VL_E_NO_SERVER;
  if (FAILED(hr)) return hr;
  payload.Free(true);
  // The server's payload replaces any payload from the local step.
  payload.Swap(serverPayload);
  return S_OK;
}

HRESULT CVLAuthenticateOp::AuthenticateCredential(const CVLCredential& credential, LPCWSTR user, ULONG nameType,
                                                  int* matched, CHeapBlob& payload) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::AuthenticateCredential");
  const CRYPTOAPI_BLOB& secret = credential.Secret;
  const bool empty = !secret.pbData || secret.cbData == 0;
  switch (credential.dwCredentialType) {
    case VL_CREDENTIAL_FEATURE_SET:
      if (empty) {
        _vlScope.Trace(0, "Fingerprint feature set must be provided!!!!");
        return E_INVALIDARG;
      }
      return InternalMatch(user, nameType, secret, matched, payload);
    case VL_CREDENTIAL_VERIFIED_USER:
      _vlScope.Trace(0, "Matching is done already. Check if same user.");
      if (empty) {
        _vlScope.Trace(0, "Payload is not provided with previous authentication result!!!!");
        return kLogonDenied;
      }
      // The credential's dwValue1 is used as the name type of the user it records.
      if (!CVLIdentification::CompareUserNames(user, nameType, credential.pwszUser, credential.dwValue1))
        return E_ACCESSDENIED;
      _vlScope.Trace(0, "Same user return payload.");
      payload.Free(true);
      payload.Set(secret.cbData, secret.pbData);
      return S_OK;
    case VL_CREDENTIAL_FEATURE_SET_ARRAY: {
      if (empty) {
        _vlScope.Trace(0, "Fingerprint feature set must be provided!!!!");
        return E_INVALIDARG;
      }
      std::vector<VLMultiSampleEntry> sets;
      HRESULT hr = DecodeMultiSample(secret.pbData, secret.cbData, sets);
      if (FAILED(hr)) return hr;
      if (sets.empty()) return E_INVALIDARG;  // nothing to compare: no match, nothing consumed
      // Feature sets are tried in order until one gives S_OK; otherwise hr holds the last
      // attempt's result.
      for (auto& set : sets) {
        hr = InternalMatch(user, nameType, set.data, matched, payload);
        if (hr == S_OK) break;
      }
      // Every entry's data is wiped, including those never tried after an earlier success.
      for (auto& set : sets) set.data.Free(true);
      // A non-failing result other than S_OK from the last attempt is reported as S_OK.
      return FAILED(hr) ? hr : S_OK;
    }
    default:
      return E_INVALIDARG;
  }
}

HRESULT CVLAuthenticateOp::Authenticate(ULONG handle, LPCWSTR user, ULONG nameType, int* matched,
                                        CRYPTOAPI_BLOB* payloadOut) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::Authenticate");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // The outputs are cleared right after the null check, so every later failure leaves them
    // empty.
    if (!matched || !payloadOut) return E_POINTER;
    payloadOut->cbData = 0;
    payloadOut->pbData = nullptr;
    *matched = 0;
    if (!user || !*user) return E_INVALIDARG;
    vl::ComPtr<IVLCredentialStorage> store;
    if (FAILED(HostInterface(store))) return E_POINTER;
    CVLCredential credential;
    HRESULT r = ReadCredential(store.Get(), handle, credential);
    if (FAILED(r)) {
      _vlScope.TraceResult("GetCredential", r);
      return r;
    }
    CHeapBlob payload;
    int index = 0;
    r = AuthenticateCredential(credential, user, nameType, &index, payload);
    // The decoded credential is wiped as soon as it has been used, on success and failure alike.
    credential.Clear();
    if (FAILED(r)) {
      payload.Free(true);
      return r;
    }
    // Consumed: read again and delete; only the call whose deletion removed it succeeds.
    CVLCredential again;
    // A credential already consumed by a concurrent call fails this read, so that call is the one
    // that succeeds.
    r = ReadCredential(store.Get(), handle, again);
    again.Clear();
    if (SUCCEEDED(r)) r = store->DeleteCredential(handle);
    if (r != S_OK) {
      payload.Free(true);
      _vlScope.TraceResult("credential already consumed", r);
      // A non-S_OK success from DeleteCredential is turned into kNoCredentials.
      return FAILED(r) ? r : kNoCredentials;
    }
    vl::ComPtr<IVLUserCache> cache;
    // The user cache is notified only after the credential is consumed; its result is ignored.
    if (SUCCEEDED(HostInterface(cache))) cache->UserChanged(user, nameType);
    // An empty payload leaves payloadOut null with zero size.
    if (payload.cbData) {
      // The output uses CoTaskMem, so the caller frees it with CoTaskMemFree.
      auto* p = static_cast<BYTE*>(CoTaskMemAlloc(payload.cbData));
      if (!p) {
        payload.Free(true);
        return E_OUTOFMEMORY;
      }
      std::memcpy(p, payload.pbData, payload.cbData);
      payloadOut->pbData = p;
      payloadOut->cbData = payload.cbData;
    }
    payload.Free(true);
    *matched = index;
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

}  // namespace vlfingerops
