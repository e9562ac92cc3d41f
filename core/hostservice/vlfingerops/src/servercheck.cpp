// The server check of a verification, its policy reads and the failed-authentication counter.
#include "servercheck.h"

#include <cstring>

#include "vlcommon/asn.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/payload.h"
#include "vlcommon/records.h"
#include "vlcommon/trace.h"
#include "vlfingerops/helpers/hostobject.h"
#include "vlfingerops/helpers/serverbyname.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"

namespace vlfingerops {

namespace {

using vlfphelpers::HostInterface;
using vlfphelpers::ReadPolicy;

// Names of the user data items this file reads and writes: the failed-authentication counter, the
// cached symmetric key, and the two payload recovery items. The counter is always read and written
// with kCounterFlags, and it is stored only while it stays below kFailedAuthLimit.
constexpr WCHAR kFailedAuthCount[] = u"UserFailedAuthenticationCount";
constexpr WCHAR kUserSymKey[] = u"UserSymKey";
constexpr WCHAR kPayloadRecovery[] = u"UserPayloadRecovery";
constexpr WCHAR kPayloadRecoveryInit[] = u"UserPayloadRecoveryInit";
constexpr ULONG kCounterFlags = 4;
constexpr DWORD kFailedAuthLimit = 3;

// Server results.
constexpr HRESULT kUserDeleted = MakeHResult(0x80070525);
constexpr HRESULT kUserLocked = MakeHResult(0x80070775);
constexpr HRESULT kUserDisabled = MakeHResult(0x80070533);
// kNoMatchOnServer is the one server result that can raise the failed-authentication counter, and
// only after a local match. The four results above it purge the cache whether or not the
// fingerprints matched locally.
constexpr HRESULT kNoMatchOnServer = MakeHResult(0x800704DC);
constexpr HRESULT kNoCredentials = MakeHResult(0x8009030E);  // SEC_E_NO_CREDENTIALS

// On a failed read, v is set back to the fallback, whatever ReadPolicy left in it, so callers see
// only a read value or the default.
LONG PolicyOr(const char16_t* name, LONG fallback) {
  LONG v = fallback;
  if (FAILED(ReadPolicy(name, v))) v = fallback;
  return v;
}

// The interface I of an object; E_POINTER when it has none.
template <class I>
HRESULT As(IUnknown* obj, vl::ComPtr<I>& out) {
  // out is cleared first, so every failure leaves it null. A QueryInterface that succeeds but
  // hands back null is also reported as E_POINTER.
  out = nullptr;
  if (!obj) return E_POINTER;
  if (FAILED(obj->QueryInterface(vl::IidOf<I>(), reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()))) || !out) {
    out = nullptr;
    return E_POINTER;
  }
  return S_OK;
}

// Lengths must match. Two empty blobs are equal even with null pointers, while a null pointer with
// a nonzero length never matches.
bool SameBytes(const CRYPTOAPI_BLOB& a, const CRYPTOAPI_BLOB& b) {
  if (a.cbData != b.cbData) return false;
  return a.cbData == 0 || (a.pbData && b.pbData && std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// The host's user cache told of a change; it may ask for the user object.
void TellUserCache(LPCWSTR user, ULONG nameType, IUnknown* userObject) {
  vl::ComPtr<IVLUserCache> cache;
  if (FAILED(HostInterface(cache))) return;
  // Does nothing when the host has no user cache. AddUser is called only when UserChanged returns
  // exactly 1 and a user object exists.
  if (cache->UserChanged(user, nameType) == 1 && userObject) cache->AddUser(userObject);
}

void ResetUserCache(LPCWSTR user, ULONG nameType) {
  vl::ComPtr<IVLUserCacheReset> reset;
  // When the host offers no reset interface, the reset is skipped without an error.
  if (SUCCEEDED(HostInterface(reset))) reset->ResetUser(0, user, nameType);
}

// The DER VL_FINGERPRINT_FEATURES {version 0, capture time, feature bytes}.
void EncodeFingerprintFeatures(const CRYPTOAPI_BLOB& features, CHeapBlob& out) {
  CVLAsnSequence seq;
  // The sequence holds version 0, then the current clock's file time, then the feature bytes. An
  // encoding failure throws NTE_BAD_DATA rather than returning it.
  seq.AddULong(0).AddFileTime(vl::U64ToFileTime(vl::CurrentClock().FileTimeNow()));
  seq.AddBlob(features.cbData, features.pbData);
  if (!seq.Encode(out)) vl::ThrowHr(NTE_BAD_DATA);
}

}  // namespace

// ---- Policy ----------------------------------------------------------------------------------

bool CVLServerCheck::IsLocalUser(LPCWSTR user, ULONG nameType) {
  // A user counts as local when network support is off (default on), standalone mode is on
  // (default off), no name translator exists, or translation to a SAM name returns anything but
  // exactly S_OK. For example, S_FALSE also counts as local.
  if (PolicyOr(u"NetworkSupport", 1) == 0) return true;
  if (PolicyOr(u"StandaloneMode", 0) != 0) return true;
  vl::ComPtr<IVLNameTranslator> translator;
  if (FAILED(HostInterface(translator))) return true;
  CVLNameResult result;
  const DWORD wanted = VL_USER_NAME_SAM;
  return translator->TranslateNames(user, nameType, 1, &wanted, result.Receive()) != S_OK;
}

LONG CVLServerCheck::GetStorageMode() {
  // Roaming off wins over caching off. Both 0 gives local only (2), roaming 1 with caching 0 gives
  // server only (1), and the defaults give 0.
  if (PolicyOr(u"CredentialsRoaming", 1) == 0) return VL_STORAGE_LOCAL_ONLY;
  if (PolicyOr(u"CredentialsCaching", 1) == 0) return VL_STORAGE_SERVER_ONLY;
  return VL_STORAGE_SERVER_AND_CACHE;
}

// ---- The background check -----------------------------------------------------------------

HRESULT CVLServerCheck::StartBackgroundCheck(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::StartBackgroundCheck");
  return vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::mutex> g(m_pendingLock);
    // A running check keeps its data; no second one starts.
    if (!m_checkQueue.IsIdle()) return S_FALSE;
    m_pendingUser = user ? user : u"";
    m_pendingNameType = nameType;
    m_pendingFeatures.Set(features.cbData, features.pbData);
    return m_checkQueue.Start();
  });
}

// Runs with the locally-matched flag set, so a server rejection can reach the key check and the
// counter. The payload has no consumer here, so it is wiped and the result is only traced.
void CVLServerCheck::UserWorkItemCallback() {
  VL_TRACE_SCOPE("CVLAuthenticateOp::UserWorkItemCallback");
  CHeapBlob payload;
  HRESULT hr = vl::Guard([&] {
    return AuthenticateRemotely(true, m_pendingUser.c_str(), m_pendingNameType, m_pendingFeatures, payload);
  });
  payload.FreeSecure();
  _vlScope.TraceResult("background check", hr);
}

// True only for WAIT_OBJECT_0; a time-out or a failed wait gives false.
bool CVLServerCheck::WaitForBackgroundCheck(DWORD ms) { return m_checkQueue.WaitIdle(ms) == WAIT_OBJECT_0; }

HRESULT CVLServerCheck::ServerVerify(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features,
                                     CHeapBlob& payload) {
  // Runs with the locally-matched flag false, so a rejection here never checks keys or raises the
  // failed-authentication counter.
  return AuthenticateRemotely(false, user, nameType, features, payload);
}

// ---- Server verification -------------------------------------------------------------------

HRESULT CVLServerCheck::AuthenticateRemotely(bool matchedLocally, LPCWSTR user, ULONG nameType,
                                             const CRYPTOAPI_BLOB& features, CHeapBlob& payload) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::AuthenticateRemotely");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    _vlScope.TraceW(0, "user: %ls", user ? user : u"(null)");
    vl::ComPtr<IUnknown> userObject;
    {
      vl::ComPtr<IVLUsers> users;
      // userObject stays null when the host has no users interface or GetUser fails. The success
      // path then throws at its first As call, and the counter step on a rejection returns
      // E_POINTER.
      if (SUCCEEDED(HostInterface(users))) users->GetUser(user, nameType, userObject.ReleaseAndGetAddressOf());
    }

    vl::ComPtr<IUnknown> serverObject;
    vl::ComPtr<IVLServerCredentials> server;
    HRESULT r = vlfphelpers::GetServerByUserName(user, nameType, serverObject.ReleaseAndGetAddressOf(), nullptr);
    // Any result but exactly S_OK, S_FALSE included, or a server object without
    // IVLServerCredentials, gives VL_E_NO_SERVER before anything is sent.
    if (r != S_OK || FAILED(As(serverObject.Get(), server))) {
      _vlScope.Trace(0, "cannot connect to remote server");
      return VL_E_NO_SERVER;
    }

    CHeapBlob encoded;
    EncodeFingerprintFeatures(features, encoded);
    // From here on, every early return leaves payload empty; it is filled only at the end of a
    // successful check.
    payload.FreeSecure();

    CComBlob serverPayload, serverKey, data, templates;
    const HRESULT serverHr = server->Verify(&VL_FP_CREDENTIAL_TYPE, user, nameType, &encoded, &serverPayload,
                                            &serverKey, &data, &templates);
    if (FAILED(serverHr)) {
      _vlScope.Trace(0, "cannot authenticate, error: 0x%x", static_cast<unsigned>(serverHr));
      if (matchedLocally) {
        _vlScope.Trace(0, "was authenticated locally, but wasn't on server! Error is 0x%X.",
                       static_cast<unsigned>(serverHr));
        // After a local match, a key mismatch returns NTE_BAD_DATA at once and skips both the
        // purge and the counter. S_OK or any other failure from the key check falls through to the
        // reason mapping.
        if (CheckRemotePayload(user, nameType, userObject.Get(), serverObject.Get()) == NTE_BAD_DATA)
          return NTE_BAD_DATA;
      }
      const char* reason = nullptr;
      if (serverHr == kUserDeleted)
        reason = "Most probably user was deleted from AD!";
      else if (serverHr == kUserLocked)
        reason = "User was locked!";
      else if (serverHr == kUserDisabled)
        reason = "User was disabled!";
      else if (serverHr == kNoCredentials)
        reason = "User has no fingerprints registered!";
      // Every rejection, whatever was done here, returns the server's own result.
      if (reason) {
        _vlScope.Trace(0, "%s", reason);
        PurgeLocalTemplates(user, nameType);
        m_eventLog.LogSimpleEventWithUserName(VL_LOG_LEVEL_ERROR, VL_EVENT_FINGERPRINTS_PURGED, user, nameType);
      } else if (serverHr == kNoMatchOnServer && matchedLocally) {
        _vlScope.Trace(0, "Fingerprints on Server do not matched!");
        IncrementFailedAuthCounter(user, nameType, userObject.Get());
      }
      return serverHr;
    }

    _vlScope.Trace(0, "payload length: %d", static_cast<int>(serverPayload.cbData));
    // The server accepted the fingerprints, so the counter is cleared; a failure to clear it is
    // ignored.
    ClearFailedAuthCounter(userObject.Get());

    // Public key and symmetric key, unless the server's key is the cached one.
    vl::ComPtr<IVLUserKeys> keys;
    // Both interfaces are required from here on; a user object lacking either one throws.
    vl::ThrowIfFailed(As(userObject.Get(), keys));
    vl::ComPtr<IVLUserData> items;
    vl::ThrowIfFailed(As(userObject.Get(), items));
    CComBlob cachedKey;
    keys->GetPublicKey(&cachedKey);
    bool store = true;
    // An empty cached key means the server's key is stored. An equal key skips storing both keys.
    // A different key first resets the user cache and then stores.
    if (cachedKey.IsEmpty()) {
      _vlScope.Trace(0, "Local keys are not set yet...");
    } else if (SameBytes(cachedKey, serverKey)) {
      _vlScope.Trace(0, "local and remote public keys are same");
      store = false;
    } else {
      _vlScope.Trace(0, "local and remote public keys are different");
      ResetUserCache(user, nameType);
    }
    if (store) {
      vl::ThrowIfFailed(keys->SetPublicKey(&serverKey));
      CHeapBlob symKey;
      // The symmetric key comes from the server's payload. A failure returns before the payload is
      // cached, and the key copy is wiped whether or not the write succeeded.
      r = GetPayloadData(&serverPayload, VL_PAYLOAD_FIELD_SYMMETRIC_KEY, symKey);
      if (FAILED(r)) return r;
      r = items->SetDataContent(kUserSymKey, &symKey);
      symKey.FreeSecure();
      if (FAILED(r)) return r;
    }

    // The payload as the server gave it, as the first recovery item.
    {
      CComBlob recovery;
      // The server's payload is written as the initial recovery item only when neither recovery
      // item exists. The result of that write is ignored.
      if (FAILED(items->GetDataContent(kPayloadRecovery, &recovery))) {
        CComBlob init;
        if (FAILED(items->GetDataContent(kPayloadRecoveryInit, &init))) {
          _vlScope.Trace(0, "Looks like payload recovery is not set yet...");
          items->SetDataContent(kPayloadRecoveryInit, &serverPayload);
        }
        init.FreeSecure();
      }
      recovery.FreeSecure();
    }

    // In server-only mode, neither the payload nor the templates are cached, and the user cache is
    // not told.
    if (GetStorageMode() == VL_STORAGE_SERVER_ONLY) {
      _vlScope.Trace(0, "local storage disabled");
    } else {
      vl::ComPtr<IVLUserPayload> cachedPayload;
      vl::ThrowIfFailed(As(userObject.Get(), cachedPayload));
      r = cachedPayload->SetPayload(&serverPayload);
      if (FAILED(r)) return r;
      vl::ComPtr<IVLUserTemplateVersion> version;
      vl::ThrowIfFailed(As(userObject.Get(), version));
      uint64_t cached = 0;
      // A missing template version is taken as 0, so any templates the server offers count as
      // newer.
      if (FAILED(version->GetTemplateVersion(&cached))) cached = 0;
      if (!templates.IsEmpty()) {
        CPersistentBlob record;
        r = record.Decode(&templates);
        if (FAILED(r)) {
          _vlScope.TraceResult("templates record", r);
          return r;
        }
        const uint64_t offered = vl::FileTimeToU64(record.ftTime);
        _vlScope.Trace(0, "template version local %llu server %llu", static_cast<unsigned long long>(cached),
                       static_cast<unsigned long long>(offered));
        // Templates are replaced only when the server's record time is later. For example, cached
        // 100 and offered 200 stores them, while equal times keep the cached ones.
        if (cached < offered) {
          r = version->SetTemplates(&templates);
          if (FAILED(r)) return r;
        }
      }
      TellUserCache(user, nameType, userObject.Get());
    }

    // Server data reaches the host only when it is non-empty and the host offers IVLServerData.
    // The result and the dropped blob are ignored.
    if (!data.IsEmpty()) {
      vl::ComPtr<IVLServerData> serverData;
      if (SUCCEEDED(HostInterface(serverData))) {
        CComBlob dropped;
        serverData->SetServerData(&VL_SERVER_DATA_TYPE, user, nameType, &serverPayload, &data, &dropped);
      }
    }

    payload.Set(serverPayload.cbData, serverPayload.pbData);
    serverPayload.FreeSecure();
    // Returns serverHr, not S_OK, so any success code the server gave passes through to the
    // caller.
    return serverHr;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLServerCheck::CheckRemotePayload(LPCWSTR user, ULONG nameType, IUnknown* userObject,
                                           IUnknown* server) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::CheckRemotePayload");
  // The record is zeroed outside the guarded block, so VlFreeServerUserRecord runs on every path,
  // including when a step fails.
  VL_SERVER_USER_RECORD record{};
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IVLServerUsers> serverUsers;
    vl::ThrowIfFailed(As(server, serverUsers));
    vl::ThrowIfFailed(serverUsers->GetUser(user, nameType, &record));
    vl::ComPtr<IVLServerUserKey> keyObject;
    vl::ThrowIfFailed(As(record.key, keyObject));
    CComBlob serverKey;
    vl::ThrowIfFailed(keyObject->GetKey(&serverKey));
    vl::ComPtr<IVLUserPublicKey> cached;
    vl::ThrowIfFailed(As(userObject, cached));
    CComBlob cachedKey;
    vl::ThrowIfFailed(cached->GetPublicKey(&cachedKey));
    // Any failing lookup step ends the check with its own failure, before any key is compared.
    if (SameBytes(serverKey, cachedKey)) {
      _vlScope.Trace(0, "local and remote public keys are same");
      return S_OK;
    }
    _vlScope.Trace(0, "local and remote public keys are different");
    // A differing key resets the user's cached data, and NTE_BAD_DATA tells AuthenticateRemotely
    // to return without purging or counting.
    ResetUserCache(user, nameType);
    return NTE_BAD_DATA;
  });
  VlFreeServerUserRecord(record);
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- The failed-authentication counter --------------------------------------------------

HRESULT CVLServerCheck::IncrementFailedAuthCounter(LPCWSTR user, ULONG nameType, IUnknown* userObject) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::IncrementFailedAuthCounter");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IVLUserData> items;
    vl::ThrowIfFailed(As(userObject, items));
    DWORD count = 0;
    {
      CComBlob stored;
      // The counter starts at 0 when the item is missing, cannot be read, or is not exactly 4
      // bytes.
      if (SUCCEEDED(items->GetDataContentEx(kFailedAuthCount, kCounterFlags, &stored)) && stored.cbData == 4)
        std::memcpy(&count, stored.pbData, 4);
    }
    ++count;
    _vlScope.Trace(0, "failed authentications: %u", static_cast<unsigned>(count));
    // A stored 1 becomes 2 and is written back. A stored 2 becomes 3, which reaches the limit and
    // leads to purge, log and clear; the value 3 itself is never stored.
    if (count < kFailedAuthLimit) {
      CRYPTOAPI_BLOB value{4, reinterpret_cast<BYTE*>(&count)};
      return items->SetDataContentEx(kFailedAuthCount, kCounterFlags, &value);
    }
    _vlScope.Trace(0, "Failed authentication counter has reach the limit of 3. We must clear local user cache.");
    PurgeLocalTemplates(user, nameType);
    m_eventLog.LogSimpleEventWithUserName(VL_LOG_LEVEL_ERROR, VL_EVENT_FINGERPRINTS_PURGED, user, nameType);
    ClearFailedAuthCounter(userObject);
    // Returns S_OK even when the counter could not be cleared.
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLServerCheck::ClearFailedAuthCounter(IUnknown* userObject) {
  vl::ComPtr<IVLUserData> items;
  HRESULT hr = As(userObject, items);
  if (FAILED(hr)) return hr;
  // A null or unsuitable user object gives E_POINTER; otherwise the result of DeleteData is
  // returned.
  return items->DeleteData(kFailedAuthCount);
}

HRESULT CVLServerCheck::PurgeLocalTemplates(LPCWSTR user, ULONG nameType) {
  VL_TRACE_SCOPE("CVLAuthenticateOp::PurgeLocalTemplates");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    _vlScope.TraceW(0, "user: %ls", user ? user : u"(null)");
    vl::ComPtr<IVLUsers> users;
    vl::ThrowIfFailed(HostInterface(users));
    vl::ComPtr<IUnknown> userObject;
    // The user is looked up afresh through the host, and a failed lookup is returned without
    // dropping anything.
    HRESULT r = users->GetUser(user, nameType, userObject.ReleaseAndGetAddressOf());
    if (FAILED(r)) return r;
    vl::ComPtr<IVLUserFingerprints> fingers;
    vl::ThrowIfFailed(As(userObject.Get(), fingers));
    // The result of DropFingerprints is ignored; the user cache is told in every case.
    fingers->DropFingerprints();
    TellUserCache(user, nameType, userObject.Get());
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

}  // namespace vlfingerops
