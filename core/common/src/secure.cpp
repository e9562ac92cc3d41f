/*
 * Security helpers built on the vl::sec layer. CVLNameResult owns a COM-allocated name-translation
 * block, the CStringSid constructors throw on unparsable SIDs, and CVistaToken wraps a token whose
 * integrity level can be read and replaced. CCallerImpersonation tries, in order, an explicit
 * token, the COM caller, the RPC caller and optionally the anonymous token, and keeps what it did
 * so that Revert undoes only that. CVLSecureObject takes its owner and group from the current
 * token. Its DACL state must reach Built or NoDacl through InitSecurityDescriptor, AddAllowedAce,
 * SetDacl or SetNoDacl before CheckToken will run a real check; the AccessCheck variants all end
 * in CheckToken.
 */
#include "vlcommon/secure.h"

#include <cstring>

#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/identity.h"
#include "vlplatform/text.h"

using vl::sec::Sid;
using vl::sec::Token;
using vl::sec::TokenPtr;

// ---- CVLNameResult --------------------------------------------------------------------

CVLNameResult::CVLNameResult(DWORD count) {
  // The header up to the entry array plus count entries; size_t{count} widens before the multiply,
  // so count 3 gives offset + 3 * sizeof(VL_NAME_ENTRY), and count 0 gives the header alone.
  size_t size = offsetof(VL_NAME_RESULT, entries) + size_t{count} * sizeof(VL_NAME_ENTRY);
  m_p = static_cast<VL_NAME_RESULT*>(CoTaskMemAlloc(size));
  if (!m_p) vl::ThrowHr(E_OUTOFMEMORY);
  // Zeroing leaves every entry's name null, so Free can run on a result the translator filled only
  // in part.
  std::memset(static_cast<void*>(m_p), 0, size);
  m_p->count = count;
}

CVLNameResult::~CVLNameResult() { Free(); }

// Frees each non-null name and then the block; m_p is set to null, so a second call, including the
// one from the destructor, does nothing.
void CVLNameResult::Free() {
  if (!m_p) return;
  for (DWORD i = 0; i < m_p->count; ++i)
    if (m_p->entries[i].name) CoTaskMemFree(m_p->entries[i].name);
  CoTaskMemFree(m_p);
  m_p = nullptr;
}

// Only the first entry of the wanted type counts: if its name is null or empty, or its status
// failed, the result is null and later entries of that type are not looked at; index is written
// only on success.
const VL_NAME_ENTRY* CVLNameResult::GetName(DWORD type, DWORD* index) const {
  if (!m_p) return nullptr;
  for (DWORD i = 0; i < m_p->count; ++i) {
    const VL_NAME_ENTRY& e = m_p->entries[i];
    if (e.type != type) continue;
    if (!e.name || !e.name[0] || FAILED(e.status)) return nullptr;
    if (index) *index = i;
    return &e;
  }
  return nullptr;
}

// ---- CStringSid, CVistaToken ---------------------------------------------------------

CStringSid::CStringSid(const WCHAR* sid) {
  std::optional<Sid> s;
  // A null pointer leaves s empty, so it ends in the same invalid-SID exception as text that fails
  // to parse.
  if (sid) s = Sid::Parse(std::u16string_view(sid));
  if (!s) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
  static_cast<Sid&>(*this) = *s;
}

CStringSid::CStringSid(std::string_view sid) {
  auto s = Sid::Parse(sid);
  if (!s) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
  static_cast<Sid&>(*this) = *s;
}

// Reports 0 when no token is held.
DWORD CVistaToken::GetIntegrityLevel() const { return m_token ? m_token->integrityLevel : 0; }

DWORD CVistaToken::SetIntegrityLevel(DWORD level) {
  if (!m_token) return ERROR_INVALID_HANDLE;
  // m_token is replaced by whatever WithIntegrityLevel returns, so later reads through this
  // wrapper see the new level.
  m_token = vl::sec::WithIntegrityLevel(*m_token, level);
  return ERROR_SUCCESS;
}

bool CVistaToken::GetUser(Sid& sid) const {
  // Returns false and leaves sid untouched when there is no token or its user SID is invalid.
  if (!m_token || !m_token->user.IsValid()) return false;
  sid = m_token->user;
  return true;
}

// ---- CCallerImpersonation -------------------------------------------------------------

namespace {

// The COM client of the call in progress: a call that a server marked as a COM call.
HRESULT ImpersonateComClient() {
  // RPC_E_NO_CONTEXT means no call is in progress; RPC_E_CALL_COMPLETE means there is a caller but
  // not a COM one, and the constructor below treats exactly that code as the cue to try RPC
  // instead.
  vl::sec::CallKind kind;
  TokenPtr caller = vl::sec::CurrentCaller(&kind);
  if (!caller) return RPC_E_NO_CONTEXT;
  if (kind != vl::sec::CallKind::Com) return RPC_E_CALL_COMPLETE;
  vl::sec::ImpersonateToken(std::move(caller));
  return S_OK;
}

// The client of the RPC call (or datagram) in progress.
DWORD ImpersonateRpcClient() {
  vl::sec::CallKind kind;
  TokenPtr caller = vl::sec::CurrentCaller(&kind);
  // Returns Win32-style RPC codes; the caller wraps them with HRESULT_FROM_WIN32.
  if (!caller || (kind != vl::sec::CallKind::Rpc && kind != vl::sec::CallKind::Datagram)) return RPC_S_NO_CALL_ACTIVE;
  vl::sec::ImpersonateToken(std::move(caller));
  return RPC_S_OK;
}

}  // namespace

// An invalid explicit token does not stop the constructor: it records ERROR_INVALID_HANDLE and
// goes on to the COM caller, whose result then overwrites m_hr.
CCallerImpersonation::CCallerImpersonation(const CVistaToken* token, bool allowAnonymous) {
  VL_TRACE_SCOPE("CCallerImpersonation::CCallerImpersonation");
  if (token) {
    if (token->IsValid()) {
      vl::sec::ImpersonateToken(token->Get());
      m_hr = S_OK;
      m_kind = KindLoggedOnToken;
      return;
    }
    m_hr = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    _vlScope.TraceResult("ImpersonateLoggedOnUser", m_hr);
  }
  m_hr = ImpersonateComClient();
  if (SUCCEEDED(m_hr)) {
    m_kind = KindComClient;
    return;
  }
  // The RPC kind is recorded even when RPC impersonation fails; m_hr then holds the failure, and
  // Revert skips RevertToSelf because of it.
  if (m_hr == RPC_E_CALL_COMPLETE) {
    m_kind = KindRpcClient;
    m_hr = HRESULT_FROM_WIN32(ImpersonateRpcClient());
    _vlScope.TraceResult("RpcImpersonateClient", m_hr);
    return;
  }
  if (!allowAnonymous) {
    _vlScope.TraceResult("CoImpersonateClient", m_hr);
    // The thread is returned to its own identity before the exception leaves the constructor.
    vl::sec::RevertToSelf();
    vl::ThrowHr(m_hr);
  }
  // The record keeps the COM failure as its result.
  m_kind = KindAnonymous;
  vl::sec::ImpersonateToken(vl::sec::AnonymousToken());
}

// Reverts only when an impersonation really took place, then resets to KindNone and S_OK, so a
// second call does nothing.
void CCallerImpersonation::Revert() {
  // The anonymous kind keeps the failed COM result but did impersonate.
  if (m_kind != KindNone && (SUCCEEDED(m_hr) || m_kind == KindAnonymous)) vl::sec::RevertToSelf();
  m_hr = S_OK;
  m_kind = KindNone;
}

// Calls RevertToSelf again even when Revert did nothing, so the thread drops any impersonation,
// including one this object did not make.
void CCallerImpersonation::RevertAndClear() {
  Revert();
  vl::sec::RevertToSelf();
}

// ---- CVLSecureObject ------------------------------------------------------------------

const vl::sec::GenericMapping CVLSecureObject::s_genericMapping{0x00000009, 0x0000001B, 0x00020000, 0x000F0000};

// The thread token is preferred and the process token is the fallback; without a valid user and
// primary group the object cannot be built and E_UNEXPECTED is thrown.
CVLSecureObject::CVLSecureObject() {
  VL_TRACE_SCOPE("CVLSecureObject::CVLSecureObject");
  TokenPtr t = vl::sec::ThreadToken();
  if (!t) t = vl::sec::ProcessToken();
  if (!t || !t->user.IsValid() || !t->primaryGroup.IsValid()) {
    _vlScope.TraceResult("OpenThreadToken", E_UNEXPECTED);
    vl::ThrowHr(E_UNEXPECTED);
  }
  m_sd.owner = t->user;
  m_sd.group = t->primaryGroup;
}

CVLSecureObject::~CVLSecureObject() = default;

// A failure of CreateDefaultSecurityDescriptor moves the state to Failed. On success a
// still-NotBuilt state becomes Built, and a state already set by SetDacl, AddAllowedAce or
// SetNoDacl is kept.
HRESULT CVLSecureObject::InitSecurityDescriptor() {
  VL_TRACE_SCOPE("CVLSecureObject::InitSecurityDescriptor");
  HRESULT hr = vl::Guard([&] { return CreateDefaultSecurityDescriptor(); });
  if (FAILED(hr)) {
    m_daclState = DaclState::Failed;
  } else if (m_daclState == DaclState::NotBuilt) {
    // Built without adding an entry: an empty DACL, which grants nothing.
    if (!m_sd.dacl) m_sd.dacl.emplace();
    m_daclState = DaclState::Built;
  }
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLSecureObject::AddAllowedAce(const Sid& sid, DWORD mask) {
  // Failed is sticky: no method here leaves it, and every setter and CheckToken refuse to work
  // after it.
  if (m_daclState == DaclState::Failed) return E_NOT_VALID_STATE;
  if (!m_sd.Allow(mask, sid)) {
    m_daclState = DaclState::Failed;
    return E_INVALIDARG;
  }
  m_daclState = DaclState::Built;
  return S_OK;
}

HRESULT CVLSecureObject::SetDacl(const vl::sec::Acl& dacl) {
  if (m_daclState == DaclState::Failed) return E_NOT_VALID_STATE;
  // Every entry is checked before anything is assigned, so a bad list leaves the old DACL in place
  // but still marks the object Failed.
  for (const auto& a : dacl)
    if (!a.sid.IsValid()) {
      m_daclState = DaclState::Failed;
      return E_INVALIDARG;
    }
  m_sd.dacl = dacl;
  m_daclState = DaclState::Built;
  return S_OK;
}

void CVLSecureObject::SetNoDacl() {
  if (m_daclState == DaclState::Failed) return;
  // Removes the DACL entirely, which is a different state from the empty DACL that
  // InitSecurityDescriptor may create.
  m_sd.dacl.reset();
  m_daclState = DaclState::NoDacl;
}

void CVLSecureObject::SetCallerSid(const Sid& sid) {
  // The caller SID is shared by checks that may run on several threads, so it is read and written
  // under m_callerLock, and GetCallerSid returns it by value.
  std::lock_guard<std::mutex> lock(m_callerLock);
  m_callerSid = sid;
}

Sid CVLSecureObject::GetCallerSid() const {
  std::lock_guard<std::mutex> lock(m_callerLock);
  return m_callerSid;
}

HRESULT CVLSecureObject::CheckToken(const Token& token, const Sid* principalSelf, DWORD desired) {
  VL_TRACE_SCOPE("CVLSecureObject::CheckToken");
  // Before a DACL exists, or after building one failed, every request is denied without calling
  // AccessCheck.
  if (m_daclState == DaclState::NotBuilt || m_daclState == DaclState::Failed) {
    _vlScope.Trace(0, "The security descriptor was not built: access is denied.");
    return E_ACCESSDENIED;
  }
  vl::sec::AccessResult r = vl::sec::AccessCheck(m_sd, token, desired, s_genericMapping, principalSelf);
  // The account is looked up only to trace a denial; if the lookup fails, the domain is empty and
  // the SID string takes the place of the name.
  if (r.status == ERROR_ACCESS_DENIED) {
    auto acct = vl::sec::LookupAccountBySid(token.user);
    std::u16string domain = vl::W(acct ? acct->domain : std::string());
    std::u16string account = vl::W(acct ? acct->name : token.user.ToString());
    _vlScope.TraceW(0, "Access is denied. Caller is %ls\\%ls", domain.c_str(), account.c_str());
  }
  return r.status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(r.status);
}

// Returns S_FALSE and changes nothing unless the token is at low integrity; a low token is raised
// to medium in place, so the check that follows sees medium.
HRESULT CVLSecureObject::CheckVistaIntegrityLevel(CVistaToken& token) {
  VL_TRACE_SCOPE("CVLSecureObject::CheckVistaIntegrityLevel");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!token.IsValid()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    if (token.GetIntegrityLevel() != vl::sec::SECURITY_MANDATORY_LOW_RID) return S_FALSE;
    DWORD err = token.SetIntegrityLevel(vl::sec::SECURITY_MANDATORY_MEDIUM_RID);
    return err ? HRESULT_FROM_WIN32(err) : S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLSecureObject::AccessCheck1(CVistaToken& token, const Sid* principalSelf, DWORD desired,
                                      const GUID* objectType) {
  VL_TRACE_SCOPE("CVLSecureObject::AccessCheck1");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // The integrity result is only traced; a failure here does not stop the check, and token
    // validity is tested again on the next line.
    HRESULT il = CheckVistaIntegrityLevel(token);
    _vlScope.TraceResult("CheckVistaIntegrityLevel", il);
    if (!token.IsValid()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    const Token& t = *token.Get();
    // The caller SID is recorded before the check runs, so it is kept even when access is then
    // denied.
    SetCallerSid(t.user);
    std::u16string text = t.user.ToWString();
    _vlScope.TraceW(0, "Caller is %ls", text.c_str());
    // Only plain entries are kept, so the object type decides nothing here.
    (void)objectType;
    return CheckToken(t, principalSelf, desired);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLSecureObject::AccessCheck2(const Sid* principalSelf, DWORD desired, const GUID* objectType) {
  VL_TRACE_SCOPE("CVLSecureObject::AccessCheck2");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // Impersonates the current caller, falling back to the anonymous token, only long enough to
    // capture the thread token; after Revert the check runs under the service's own identity with
    // that captured token.
    CCallerImpersonation imp(nullptr, true);
    TokenPtr t = vl::sec::ThreadToken();
    if (!t) return HRESULT_FROM_WIN32(ERROR_NO_TOKEN);
    imp.Revert();
    std::u16string text = t->user.ToWString();
    _vlScope.TraceW(0, "Sid<%ls>", text.c_str());
    CVistaToken token(std::move(t));
    return AccessCheck1(token, principalSelf, desired, objectType);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- CSecurityAttributesSpecialDacl -------------------------------------------------

CSecurityAttributesSpecialDacl::CSecurityAttributesSpecialDacl(const Sid& sid, DWORD mask) {
  VL_TRACE_SCOPE("CSecurityAttributesSpecialDacl::CSecurityAttributesSpecialDacl");
  // The SECURITY_ATTRIBUTES fields are set before any step can fail; lpSecurityDescriptor points
  // at m_sd only when building succeeded, and m_hr tells the caller which case applies.
  nLength = sizeof(SECURITY_ATTRIBUTES);
  lpSecurityDescriptor = nullptr;
  bInheritHandle = FALSE;
  m_hr = vl::Guard([&]() -> HRESULT {
    TokenPtr t = vl::sec::ProcessToken();
    m_sd.owner = t->user;
    m_sd.group = t->primaryGroup;
    // A fresh empty DACL receives exactly one allow entry, for sid with mask.
    m_sd.dacl.emplace();
    if (!m_sd.Allow(mask, sid)) return E_INVALIDARG;
    return S_OK;
  });
  if (SUCCEEDED(m_hr)) lpSecurityDescriptor = &m_sd;
  _vlScope.TraceResult("", m_hr);
}
