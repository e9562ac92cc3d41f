#include "storage.h"

#include <utility>
#include <vector>

#include "datakey.h"
#include "vlcommon/obfuscate.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/clock.h"
#include "vlplatform/guid.h"
#include "vlplatform/token.h"

namespace vlcredstore {

using vl::sec::Sid;

namespace {

// A CoTaskMem copy of bytes for the caller; empty for none.
void HandOut(const CRYPTOAPI_BLOB& src, CRYPTOAPI_BLOB* out) {
  CComBlob copy(src.cbData, src.pbData);
  out->cbData = copy.Size();
  out->pbData = copy.Detach();
}

bool HasBytes(const CRYPTOAPI_BLOB* b) { return b && b->cbData && b->pbData; }

}  // namespace

bool NoCaseLess::operator()(const std::u16string& a, const std::u16string& b) const {
  return CompareUnicodeNoCase(a.c_str(), b.c_str()) < 0;
}

CVLStorage::CVLStorage() = default;

CVLStorage::~CVLStorage() {
  VL_TRACE_SCOPE("CVLStorage::~CVLStorage");
  // The timer goes first: this waits for a sweep that is running.
  m_timer.DestroyTimer();
  Lock l(m_critsec);
  m_credentials.clear();  // entries wipe their bytes
  m_data.clear();
  m_payloads.clear();
}

HRESULT CVLStorage::FinalConstruct() {
  VL_TRACE_SCOPE("CVLStorage::FinalConstruct");
  HRESULT hr = InitSecurityDescriptor();
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLStorage::CreateDefaultSecurityDescriptor() {
  HRESULT hr = AddAllowedAce(vl::sec::wk::LocalSystem(), kOwnerAccess);
  if (SUCCEEDED(hr)) hr = AddAllowedAce(vl::sec::wk::PrincipalSelf(), kOwnerAccess);
  return hr;
}

// ---- Credentials ---------------------------------------------------------------------

DWORD CVLStorage::NewHandle() {
  // Random, nonzero and distinct from every live handle.
  for (;;) {
    DWORD h = 0;
    vl::RandomBytes(&h, sizeof(h));
    if (h != 0 && m_credentials.find(h) == m_credentials.end()) return h;
  }
}

void CVLStorage::ArmSweep() {
  HRESULT hr = m_timer.StartTimer(m_sweepPeriodMs, m_sweepPeriodMs, &CVLStorage::SweepCallback, this);
  if (SUCCEEDED(hr)) {
    m_armed = true;
  } else {
    VL_TRACE_SCOPE("CVLStorage::ArmSweep");
    _vlScope.TraceResult("StartTimer", hr);
  }
}

HRESULT CVLStorage::AddCredential(const Sid* owner, const CRYPTOAPI_BLOB* credential, DWORD* handle) {
  VL_TRACE_SCOPE("CVLStorage::AddCredential");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!handle) return E_POINTER;
    Lock l(m_critsec);
    auto entry = std::make_unique<CredentialEntry>();
    entry->created = vl::CurrentClock().FileTimeNow();
    if (owner) {
      if (!owner->IsValid() || owner->BinarySize() > kMaxSidBytes) return E_INVALIDARG;
      entry->owner = *owner;
    }
    if (HasBytes(credential)) entry->credential.Set(credential->cbData, credential->pbData);
    DWORD h = NewHandle();
    m_credentials.emplace(h, std::move(entry));
    *handle = h;
    ArmSweep();
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLStorage::OwnerCheck(const Sid& owner) {
  return AccessCheck2(owner.IsValid() ? &owner : nullptr, kOwnerAccess, nullptr);
}

HRESULT CVLStorage::FindForOwner(DWORD handle, CredentialMap::iterator& it) {
  it = m_credentials.find(handle);
  if (it == m_credentials.end()) return SEC_E_NO_CREDENTIALS;
  if (!IsLive(*it->second, vl::CurrentClock().FileTimeNow())) {
    m_credentials.erase(it);
    return SEC_E_CONTEXT_EXPIRED;
  }
  return OwnerCheck(it->second->owner);
}

HRESULT CVLStorage::ReplaceCredential(DWORD handle, const CRYPTOAPI_BLOB* credential) {
  VL_TRACE_SCOPE("CVLStorage::ReplaceCredential");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Lock l(m_critsec);
    CredentialMap::iterator it;
    HRESULT r = FindForOwner(handle, it);
    if (FAILED(r)) return r;
    CSecretBlob bytes;
    if (HasBytes(credential)) bytes.Set(credential->cbData, credential->pbData);
    it->second->credential.Swap(bytes);  // the old bytes are wiped as `bytes` goes
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLStorage::GetCredential(DWORD handle, CRYPTOAPI_BLOB* credential) {
  VL_TRACE_SCOPE("CVLStorage::GetCredential");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!credential) return E_POINTER;
    *credential = CRYPTOAPI_BLOB{0, nullptr};
    Lock l(m_critsec);
    CredentialMap::iterator it;
    HRESULT r = FindForOwner(handle, it);
    if (FAILED(r)) return r;
    HandOut(it->second->credential, credential);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLStorage::DeleteCredential(DWORD handle) {
  VL_TRACE_SCOPE("CVLStorage::DeleteCredential");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Lock l(m_critsec);
    auto it = m_credentials.find(handle);
    if (it == m_credentials.end()) return S_FALSE;
    HRESULT r = OwnerCheck(it->second->owner);
    if (FAILED(r)) return r;
    m_credentials.erase(it);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

void CVLStorage::SweepCallback(void* self) { static_cast<CVLStorage*>(self)->Sweep(); }

void CVLStorage::Sweep() {
  VL_TRACE_SCOPE("CVLStorage::Sweep");
  try {
    Lock l(m_critsec);
    ++m_sweeps;
    if (!m_credentials.empty()) {
      uint64_t now = vl::CurrentClock().FileTimeNow();
      for (auto it = m_credentials.begin(); it != m_credentials.end();) {
        if (IsLive(*it->second, now))
          ++it;
        else
          it = m_credentials.erase(it);
      }
    }
    if (m_credentials.empty()) {
      m_timer.StopTimer();
      m_armed = false;
    }
  } catch (...) {
  }
}

HRESULT CVLStorage::SetSweepPeriod(DWORD ms) {
  Lock l(m_critsec);
  m_sweepPeriodMs = ms ? ms : 1;
  return S_OK;
}

HRESULT CVLStorage::GetSweepState(DWORD* sweeps, BOOL* armed) {
  if (!sweeps || !armed) return E_POINTER;
  Lock l(m_critsec);
  *sweeps = m_sweeps;
  *armed = m_armed ? TRUE : FALSE;
  return S_OK;
}

// ---- Data items ------------------------------------------------------------------------

CVLStorage::Caller CVLStorage::CallerIdentity() {
  CCallerImpersonation imp(nullptr, false);
  vl::ThrowIfFailed(imp.m_hr);
  vl::sec::TokenPtr t = vl::sec::ThreadToken();
  imp.Revert();
  if (!t) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_NO_TOKEN));
  return Caller{t->user, t->sessionId, t->IsSystem()};
}

HRESULT CVLStorage::WriteData(const WCHAR* name, const CRYPTOAPI_BLOB* key, DWORD flags, const CRYPTOAPI_BLOB* data) {
  VL_TRACE_SCOPE("CVLStorage::WriteData");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!name) return E_INVALIDARG;
    Lock l(m_critsec);
    Caller caller = CallerIdentity();
    int32_t session = (flags & VL_DATA_ANY_SESSION) ? -1 : static_cast<int32_t>(caller.session);
    _vlScope.TraceW(0, "Data is %ls, Session ID = %d", name, session);

    // Items are kept by name, session and writer: a write replaces or removes the caller's
    // own item, so another account can neither take a name away from its writer nor hold
    // it first. The system account's write replaces or removes every item of the name.
    auto range = m_data.equal_range(name);
    for (auto it = range.first; it != range.second;) {
      if (it->second->session == session && (caller.system || it->second->writer == caller.user))
        it = m_data.erase(it);
      else
        ++it;
    }
    if (!HasBytes(data)) return S_FALSE;

    auto item = std::make_unique<DataItem>();
    item->session = session;
    item->flags = flags;
    item->writer = caller.user;
    item->data.Set(data->cbData, data->pbData);
    if (HasBytes(key)) vl::ThrowIfFailed(CipherData(key->pbData, key->cbData, item->data.Data(), item->data.Size()));
    item->written = GetTickCount();
    m_data.emplace(name, std::move(item));
    _vlScope.Trace(0, "Data inserted...");
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLStorage::ReadData(const WCHAR* name, const CRYPTOAPI_BLOB* key, DWORD anySession, CRYPTOAPI_BLOB* data) {
  VL_TRACE_SCOPE("CVLStorage::ReadData");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!data) return E_POINTER;
    *data = CRYPTOAPI_BLOB{0, nullptr};
    if (!name) return E_INVALIDARG;
    Lock l(m_critsec);
    Caller caller = CallerIdentity();
    int32_t session = anySession ? -1 : static_cast<int32_t>(caller.session);
    _vlScope.TraceW(0, "Data is %ls, Session ID = %d", name, session);

    // The reader's own item first, then the others, newest first (the one a write of
    // the name would have left): the first it may read is the one it gets, so no other
    // account's item hides the reader's own, nor one it may not read one it may.
    // Expired candidates are removed on the way.
    std::vector<DataMap::iterator> candidates, others;
    auto range = m_data.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
      _vlScope.TraceW(0, "Data %ls, SessionID = %d", it->first.c_str(), it->second->session);
      if (it->second->session != session) continue;
      (it->second->writer == caller.user ? candidates : others).push_back(it);
    }
    candidates.insert(candidates.end(), others.rbegin(), others.rend());
    HRESULT failure = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto found = m_data.end();
    for (auto it : candidates) {
      _vlScope.Trace(0, "Found...");
      const DataItem& item = *it->second;
      HRESULT r = S_OK;
      if (static_cast<DWORD>(GetTickCount() - item.written) > kDataLifeMs) {
        _vlScope.Trace(0, "Data is expired...");
        m_data.erase(it);
        r = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      } else if (item.flags & VL_DATA_OWNER_ONLY) {
        r = AccessCheck2(&item.writer, kOwnerAccess, nullptr);
      } else if (!(item.flags & VL_DATA_NO_CHECK)) {
        r = AccessCheck2(nullptr, kOwnerAccess, nullptr);
      }
      if (SUCCEEDED(r)) {
        found = it;
        break;
      }
      if (failure == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) failure = r;
    }
    if (found == m_data.end()) return failure;
    DataItem& item = *found->second;

    HRESULT r = S_OK;
    CSecretBlob copy(item.data.Size(), item.data.Data());
    if (HasBytes(key) && !copy.IsEmpty()) {
      r = CipherData(key->pbData, key->cbData, copy.Data(), copy.Size());
      if (FAILED(r)) return r;
    }
    HandOut(copy, data);
    m_data.erase(found);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- Payloads ------------------------------------------------------------------------

HRESULT CVLStorage::AddPayload(const WCHAR* user, const CRYPTOAPI_BLOB* payload) {
  VL_TRACE_SCOPE("CVLStorage::AddPayload");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!HasBytes(payload)) return S_FALSE;
    if (!user) return E_INVALIDARG;
    Lock l(m_critsec);
    std::u16string name(user);
    if (m_payloads.find(name) != m_payloads.end()) return S_FALSE;
    auto blob = std::make_unique<CSecretBlob>(payload->cbData, payload->pbData);
    blob->Obfuscate(vl::ObfuscationKey(vl::ObfuscationRole::CredentialStorage));
    m_payloads.emplace(std::move(name), std::move(blob));
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLStorage::GetPayload(const WCHAR* user, CRYPTOAPI_BLOB* payload) {
  VL_TRACE_SCOPE("CVLStorage::GetPayload");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!payload) return E_POINTER;
    *payload = CRYPTOAPI_BLOB{0, nullptr};
    if (!user) return E_INVALIDARG;
    Lock l(m_critsec);
    auto it = m_payloads.find(user);
    if (it == m_payloads.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    CSecretBlob plain(it->second->Size(), it->second->Data());
    plain.Deobfuscate(vl::ObfuscationKey(vl::ObfuscationRole::CredentialStorage));
    HandOut(plain, payload);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLStorage::DeletePayload(const WCHAR* user) {
  VL_TRACE_SCOPE("CVLStorage::DeletePayload");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!user) return E_INVALIDARG;
    Lock l(m_critsec);
    auto it = m_payloads.find(user);
    if (it == m_payloads.end()) return S_FALSE;
    m_payloads.erase(it);
    _vlScope.TraceW(0, "Deleted for user %ls", user);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

}  // namespace vlcredstore
