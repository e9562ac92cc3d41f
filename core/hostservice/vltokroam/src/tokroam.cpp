/*
 * Builds the record-name blob, stores and deletes a user's records through the user's server
 * object, and refreshes the user's local data items from what FetchRecords returns.
 * updateLocalCache finds the server and its IVLServerCredentials, then hands off to
 * updateLocalCache2, which asks by name or prefix blob. In mode 2 it first tries
 * updateLocalCache3, which asks by the local item's time stamp, and retries in mode 1 when that
 * fails. CallerScope wraps each server call in the caller's impersonation and puts the thread's
 * prior token back afterwards. CVLServerSync keeps a queue of SIDs in a State shared with its work
 * item: add starts a worker only when none runs, and the worker drains the queue one user at a
 * time.
 */
#include "vltokroam/tokroam.h"

#include <optional>
#include <vector>

#include "vlcommon/asn.h"
#include "vlcommon/behaviorjs.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"
#include "vlfingerops/helpers/hostobject.h"
#include "vlfingerops/helpers/serverbyname.h"
#include "vlfingerops/helpers/sidtranslate.h"
#include "vlfingerops/helpers/usercredentials.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace {

// Together with S_FALSE this means "nothing on the server" in updateLocalCache2. In
// updateLocalCache3, only this value deletes the local item.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// An empty prefix matches every name, and a name shorter than the prefix never matches: "totp\x"
// matches "TOTP\", "TOT" does not.
bool StartsWithNoCase(std::u16string_view name, std::u16string_view prefix) {
  return name.size() >= prefix.size() && vl::EqualsNoCase(name.substr(0, prefix.size()), prefix);
}

// Impersonates the caller (COM, else RPC, else anonymous) for its life, and on every way
// out puts the thread's own impersonation token back.
class CallerScope {
 public:
  // The prior token is captured before impersonating, so the thread's own token, not the caller's,
  // is what gets restored.
  CallerScope() : m_prior(vl::sec::ThreadToken()) { m_imp.emplace(nullptr, true); }
  ~CallerScope() {
    // Ending the impersonation object first means whatever it does on the way out happens before
    // the prior token goes back.
    m_imp.reset();
    if (m_prior)
      vl::sec::ImpersonateToken(m_prior);
    else
      vl::sec::RevertToSelf();
  }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  vl::sec::TokenPtr m_prior;
  std::optional<CCallerImpersonation> m_imp;
};

// A CoTaskMem copy of a blob, for the server calls.
CComBlob CoCopy(const CRYPTOAPI_BLOB& b) { return CComBlob(b.cbData, b.pbData); }

// Looks up the user object by SID through the host's IVLUsers. Any failure, including a null
// object, is thrown, so callers reach it inside vl::Guard.
vl::ComPtr<IUnknown> OpenUser(const WCHAR* user) {
  vl::ComPtr<IVLUsers> users;
  vl::ThrowIfFailed(vlfphelpers::HostInterface(users));
  vl::ComPtr<IUnknown> object;
  vl::ThrowIfFailed(users->GetUser(user, VL_USER_NAME_SID, object.ReleaseAndGetAddressOf()));
  if (!object) vl::ThrowHr(E_POINTER);
  return object;
}

// A null object, a failed QueryInterface and a null result all throw E_POINTER, so a missing
// interface surfaces as E_POINTER, never E_NOINTERFACE.
template <class I>
vl::ComPtr<I> As(IUnknown* object) {
  vl::ComPtr<I> p;
  if (!object || FAILED(object->QueryInterface(vl::IidOf<I>(), reinterpret_cast<void**>(p.ReleaseAndGetAddressOf()))) ||
      !p)
    vl::ThrowHr(E_POINTER);
  return p;
}

}  // namespace

// The prefix wins when both are given. Each unit is written low byte first, so the bytes are
// UTF-16LE whatever the host order. Prefix "AB" gives 41 00 42 00 00 00, and with no prefix and a
// null record name only the two zero bytes remain.
void VlRecordNameBlob(const WCHAR* recordName, const WCHAR* prefix, CHeapBlob& out) {
  const std::u16string name = prefix && *prefix ? prefix : (recordName ? recordName : u"");
  std::string bytes;
  for (char16_t c : name) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  bytes.append(2, '\0');
  out.Set(static_cast<DWORD>(bytes.size()), bytes.data());
}

HRESULT removeMultipleLocalUserData(const WCHAR* prefix, IVLUserData2* data, bool quiet) {
  VL_TRACE_SCOPE("removeMultipleLocalUserData");
  // A null prefix becomes empty, which matches and deletes every item.
  const std::u16string p = prefix ? prefix : u"";
  return vl::Guard([&]() -> HRESULT {
    _vlScope.TraceW(0, "Prefix is <%ls>.", p.c_str());
    if (!data) return E_POINTER;
    vl::ComPtr<IUnknown> e;
    HRESULT hr = data->EnumData(e.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    // Both a missing enumerator and one that is not an IEnumString give S_FALSE.
    if (!e) return S_FALSE;
    vl::ComPtr<IEnumString> names;
    if (FAILED(e->QueryInterface(IID_PPV_ARGS(&names))) || !names) return S_FALSE;
    std::vector<std::u16string> found;
    // Names are collected first and deleted only after enumeration ends, so the deletions never
    // run while the enumerator is in use. Any Next result other than S_OK with one name ends the
    // loop.
    for (;;) {
      LPOLESTR name = nullptr;
      ULONG fetched = 0;
      if (names->Next(1, &name, &fetched) != S_OK || fetched != 1) break;
      std::u16string n = name ? name : u"";
      CoTaskMemFree(name);
      if (StartsWithNoCase(n, p)) found.push_back(std::move(n));
    }
    int deleted = 0;
    for (const auto& n : found) {
      _vlScope.TraceW(0, "Deleting data <%ls>.", n.c_str());
      HRESULT d = data->DeleteData(n.c_str());
      if (FAILED(d))
        _vlScope.Trace(0, "cannot delete data locally, error 0x%08x", static_cast<unsigned>(d));
      else
        ++deleted;
    }
    // quiet only hides this count; failed deletions are traced either way and the result stays
    // S_OK.
    if (!quiet) _vlScope.Trace(0, " %d records deleted locally", deleted);
    return S_OK;
  });
}

HRESULT storeTokenOnServer(const GUID& serverTokenId, const WCHAR* user, const CRYPTOAPI_BLOB& data,
                           const CRYPTOAPI_BLOB& purePayload) {
  {
    CVLNameResult names;
    // A non-zero TranslateFromSID result is taken as a local user: 3 is returned before any trace
    // or server contact.
    if (vlfphelpers::TranslateFromSID(user, names) != 0) return VL_TOKROAM_LOCAL_USER;
  }
  VL_TRACE_SCOPE("storeTokenOnServer");
  vl::ComPtr<IUnknown> host;
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(host.ReleaseAndGetAddressOf()));
  // Only E_NOINTERFACE from the host's creation is tolerated; other failures are thrown to the
  // caller.
  if (FAILED(hr) && hr != E_NOINTERFACE) vl::ThrowHr(hr);
  vl::ComPtr<IUnknown> server;
  FILETIME serverTime{};
  hr = vlfphelpers::GetServerByUserName(user, VL_USER_NAME_SID, server.ReleaseAndGetAddressOf(), &serverTime);
  // S_OK with a null server becomes E_POINTER; any other result from the lookup is returned as it
  // came.
  if (hr != S_OK || !server) {
    if (hr == S_OK) hr = E_POINTER;
    _vlScope.Trace(0, "cannot store data on server, error 0x%08x", static_cast<unsigned>(hr));
    return hr;
  }
  CHeapBlob credentials;
  // With an empty payload no credentials are built, and an empty credentials blob is sent.
  if (purePayload.pbData && purePayload.cbData) {
    hr = CreateUserCredentials(user, VL_USER_NAME_SID, &data, &purePayload, &serverTime, credentials);
    if (FAILED(hr)) {
      _vlScope.Trace(0, "cannot store data on server, error 0x%08x", static_cast<unsigned>(hr));
      return hr;
    }
  }
  HRESULT stored;
  {
    // The caller is impersonated for the interface query and Save, and the thread token is
    // restored before the result is traced.
    CallerScope acting;
    vl::ComPtr<IVLServerCredentials> creds = As<IVLServerCredentials>(server.Get());
    CComBlob sent = CoCopy(credentials);
    credentials.Free(true);
    CComBlob copy = CoCopy(data);
    // Save's two trailing blobs are outputs this code does not read. The buffer left in scratch is
    // released with CoTaskMemFree.
    CRYPTOAPI_BLOB scratch{0, nullptr};
    stored = creds->Save(&serverTokenId, user, VL_USER_NAME_SID, &copy, &sent, &scratch, &scratch);
    CoTaskMemFree(scratch.pbData);
    sent.Free(true);
  }
  // Only exact S_OK counts as stored; any other code is returned unchanged.
  if (stored == S_OK)
    _vlScope.Trace(0, "data stored on server");
  else
    _vlScope.Trace(0, "cannot store data on server, error 0x%08x", static_cast<unsigned>(stored));
  return stored;
}

HRESULT deleteRecordFromServer(const GUID& serverTokenId, const WCHAR* user, const CRYPTOAPI_BLOB& recordNames,
                               const CRYPTOAPI_BLOB& purePayload, IUnknown* server, const FILETIME& serverTime) {
  VL_TRACE_SCOPE("deleteRecordFromServer()");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CHeapBlob credentials;
    // Unlike a store, a credentials failure is only traced, and the deletion goes on with empty
    // credentials. The empty data blob points at a static byte so its pointer is non-null at size
    // zero.
    if (purePayload.pbData && purePayload.cbData) {
      static BYTE none = 0;
      const CRYPTOAPI_BLOB empty{0, &none};
      HRESULT c = CreateUserCredentials(user, VL_USER_NAME_SID, &empty, &purePayload, &serverTime, credentials);
      if (FAILED(c)) _vlScope.TraceResult("no user credentials", c);
    }
    // Impersonation starts before the interface query, and the scope restores the thread token on
    // the early E_NOINTERFACE return as well.
    CallerScope acting;
    vl::ComPtr<IVLServerTokenManager> manager;
    if (!server || FAILED(server->QueryInterface(IID_PPV_ARGS(&manager))) || !manager) return E_NOINTERFACE;
    CComBlob sent = CoCopy(credentials);
    credentials.Free(true);
    HRESULT d = manager->DeleteTokenEx(&serverTokenId, user, VL_USER_NAME_SID, &recordNames, &sent);
    sent.Free(true);
    // Failures pass through; any success code becomes S_OK.
    if (FAILED(d)) return d;
    _vlScope.Trace(0, "data deleted on server");
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT updateLocalCache(const GUID& serverTokenId, DWORD refreshMode, const WCHAR* recordName, const WCHAR* user,
                         const CVLNameResult*, CComBlob* out, const WCHAR* prefix) {
  VL_TRACE_SCOPE("updateLocalCache");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IUnknown> server;
    FILETIME time{};
    HRESULT found = vlfphelpers::GetServerByUserName(user, VL_USER_NAME_SID, server.ReleaseAndGetAddressOf(), &time);
    if (found != S_OK || !server) {
      _vlScope.Trace(0, "cannot connect to server");
      // 1 is a success code, so callers testing with FAILED treat a missing server as harmless.
      return 1;
    }
    vl::ComPtr<IVLServerCredentials> creds;
    // The query's result is not tested; a null creds reaches the helpers, which then return
    // E_POINTER.
    server->QueryInterface(IID_PPV_ARGS(&creds));
    if (refreshMode == 2) {
      HRESULT r = updateLocalCache3(serverTokenId, 2, recordName, prefix, user, creds.Get(), out);
      // Any failure of the time-stamp request, including E_POINTER, is retried in mode 1 by name
      // or prefix.
      if (FAILED(r)) r = updateLocalCache2(serverTokenId, 1, recordName, prefix, user, creds.Get(), out);
      return r;
    }
    return updateLocalCache2(serverTokenId, refreshMode, recordName, prefix, user, creds.Get(), out);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT updateLocalCache2(const GUID& serverTokenId, DWORD refreshMode, const WCHAR* recordName, const WCHAR* prefix,
                          const WCHAR* user, IVLServerCredentials* credentials, CComBlob* out) {
  VL_TRACE_SCOPE("updateLocalCache2");
  const std::u16string name = recordName ? recordName : u"";
  const std::u16string pre = prefix ? prefix : u"";
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (name.empty() && pre.empty()) {
      _vlScope.Trace(0, "neither a record name nor a prefix: refused");
      return E_INVALIDARG;
    }
    CHeapBlob names;
    // With both a name and a prefix, the request asks by prefix, while the local write below goes
    // by name.
    VlRecordNameBlob(name.c_str(), pre.c_str(), names);
    if (!credentials) return E_POINTER;
    CRYPTOAPI_BLOB raw{0, nullptr};
    HRESULT fetched = credentials->FetchRecords(&serverTokenId, user, VL_USER_NAME_SID, refreshMode, &names, &raw);
    CComBlob payload;
    // Attaching gives payload ownership of the server's buffer, so it is released on every path,
    // thrown ones included.
    payload.Attach(raw.cbData, raw.pbData);
    HRESULT result = S_OK;
    // Nothing on the server clears the payload, so the erase branch below runs: S_FALSE for a
    // named record deletes that local item and returns 1.
    if (fetched == kNotFound || fetched == S_FALSE) {
      _vlScope.Trace(0, "there's no token data on server!");
      result = 1;
      payload.Free();
    } else if (FAILED(fetched)) {
      return fetched;
    }
    vl::ComPtr<IUnknown> object = OpenUser(user);
    vl::ComPtr<IVLUserData2> data = As<IVLUserData2>(object.Get());
    if (payload.cbData) {
      _vlScope.Trace(0, "data received from server...");
      if (!name.empty()) {
        vl::ThrowIfFailed(data->SetDataContent(name.c_str(), &payload));
      } else {
        smDataMap map;
        // The blob is parsed before anything local is removed, so a malformed payload throws with
        // the local items intact.
        vl::ThrowIfFailed(_map_from_Blob(pre.c_str(), payload, map));
        vl::ThrowIfFailed(removeMultipleLocalUserData(pre.c_str(), data.Get(), true));
        for (const auto& [entry, bytes] : map) {
          // Unlike the local removal, this test is case-sensitive: with prefix "TOTP\", an entry
          // "totp\x" is skipped.
          if (entry.compare(0, pre.size(), pre) != 0) {
            _vlScope.TraceW(0, "... not stored, outside the prefix: <%ls>", entry.c_str());
            continue;
          }
          vl::ThrowIfFailed(data->SetDataContent(entry.c_str(), &bytes));
        }
      }
      // Swapping hands the payload to out, and out's previous contents are released with payload.
      if (out) out->Swap(payload);
      _vlScope.Trace(0, "... local cache synchronized.");
    } else {
      if (!name.empty()) {
        vl::ThrowIfFailed(data->DeleteData(name.c_str()));
      } else {
        vl::ThrowIfFailed(removeMultipleLocalUserData(pre.c_str(), data.Get(), false));
      }
      _vlScope.Trace(0, "... local cache erased.");
    }
    // 1 when the local copy was erased because the server had nothing, else S_OK.
    return result;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT updateLocalCache3(const GUID& serverTokenId, DWORD refreshMode, const WCHAR* recordName, const WCHAR*,
                          const WCHAR* user, IVLServerCredentials* credentials, CComBlob* out) {
  VL_TRACE_SCOPE("updateLocalCache3");
  const std::u16string name = recordName ? recordName : u"";
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IUnknown> object = OpenUser(user);
    vl::ComPtr<IVLUserData3> data = As<IVLUserData3>(object.Get());
    FILETIME stamp{};
    // stamp starts zeroed, and its result is encoded as a one-element ASN.1 sequence sent in place
    // of a name blob.
    data->GetDataTimeStamp(name.c_str(), &stamp);
    CVLAsnSequence seq;
    seq.AddFileTime(stamp);
    CHeapBlob since;
    if (!seq.Encode(since)) return vl::kCryptBadEncode;
    if (!credentials) return E_POINTER;
    CRYPTOAPI_BLOB raw{0, nullptr};
    HRESULT result = credentials->FetchRecords(&serverTokenId, user, VL_USER_NAME_SID, refreshMode, &since, &raw);
    CComBlob payload;
    payload.Attach(raw.cbData, raw.pbData);
    // Only not found deletes the local item and returns 1. S_FALSE and other success codes go on,
    // and an empty payload then leaves the local copy unchanged.
    if (result == kNotFound) {
      data->DeleteData(name.c_str());
      payload.Free();
      result = 1;
    } else if (FAILED(result)) {
      return result;
    }
    if (payload.cbData) {
      _vlScope.Trace(0, "Got data from Server. data size %d", static_cast<int>(payload.cbData));
      // The payload is imported rather than set as raw content.
      vl::ThrowIfFailed(data->ImportData(name.c_str(), &payload));
      if (out) out->Swap(payload);
      _vlScope.Trace(0, "... stored locally.");
    }
    return result;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- CVLServerSync --------------------------------------------------------------------

CVLServerSync::CVLServerSync(const GUID& serverTokenId, DWORD refreshMode, const WCHAR* recordName, const WCHAR* prefix)
    : m_state(std::make_shared<State>()), m_queue(m_state, &State::UserWorkItemCallback, kWaitMs.load()) {
  // Null strings are stored as empty; the queue reads kWaitMs once, at construction.
  m_state->serverTokenId = serverTokenId;
  m_state->refreshMode = refreshMode;
  m_state->recordName = recordName ? recordName : u"";
  m_state->prefix = prefix ? prefix : u"";
}

CVLServerSync::~CVLServerSync() {
  // The flag is set before the bounded wait, so a running worker stops after its current user. A
  // timeout is only traced, and the shared State outlives this object.
  m_state->abandoned = true;
  if (m_queue.WaitIdle(kWaitMs.load()) != WAIT_OBJECT_0) {
    VL_TRACE_SCOPE("CVLServerSync::~CVLServerSync");
    _vlScope.Trace(0, "worker still running");
  }
}

void CVLServerSync::add(const WCHAR* sid) {
  // Null or empty SIDs are dropped without queueing.
  if (!sid || !*sid) return;
  bool start = false;
  {
    std::lock_guard g(m_state->lock);
    m_state->pending.emplace_back(sid);
    // Setting running under the lock lets only one of several concurrent adds start a worker. The
    // others' SIDs are taken by that worker's loop.
    if (!m_state->running) start = m_state->running = true;
  }
  if (!start) return;
  // A worker that has just found the list empty may still be ending: it ends at once.
  HRESULT hr;
  while ((hr = m_queue.Start()) == S_FALSE) m_queue.WaitIdle(INFINITE);
  // On failure running is cleared while the SID stays pending, so the next add starts a worker
  // that takes it too.
  if (FAILED(hr)) {
    std::lock_guard g(m_state->lock);
    m_state->running = false;
  }
}

void CVLServerSync::State::UserWorkItemCallback() {
  for (;;) {
    std::u16string sid;
    {
      std::lock_guard g(lock);
      // running is cleared in the same critical section as the empty test. An add that follows
      // sees false and starts a new worker instead of leaving its SID stranded.
      if (pending.empty() || abandoned) {
        running = false;
        return;
      }
      // The SID is taken under the lock, and the refresh runs outside it so add is never blocked
      // by server calls.
      sid = std::move(pending.front());
      pending.pop_front();
    }
    try {
      vl::ComPtr<IVLNameTranslator> translator;
      if (SUCCEEDED(vlfphelpers::HostInterface(translator))) {
        CVLNameResult names;
        const DWORD wanted[2] = {VL_USER_NAME_DNS_DOMAIN, VL_USER_NAME_NETBIOS_DOMAIN};
        // Only SIDs the translator resolves with exactly S_OK are refreshed. The refresh's result
        // is ignored, and the catch below keeps one user's exception from ending the loop.
        if (translator->TranslateNames(sid.c_str(), VL_USER_NAME_SID, 2, wanted, names.Receive()) == S_OK)
          updateLocalCache(serverTokenId, refreshMode, recordName.c_str(), sid.c_str(), &names, nullptr,
                           prefix.c_str());
      }
    } catch (...) {
    }
  }
}
