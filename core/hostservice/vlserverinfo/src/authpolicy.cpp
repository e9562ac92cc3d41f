// CAuthPolicy: the logon and session rule lists of a user, the administrator
// test with its registry cache, the kiosk-session test and the anti-theft hook.
//
// Administrator tests on Linux:
//   - an account of this computer (the name translator answers S_FALSE) is an
//     administrator when the token of its SID carries BUILTIN\Administrators (the system
//     account, root and the admin group); its account name is the whole name when it
//     holds an at sign, else the part after the first backslash;
//   - another account is looked up by its DOMAIN\user name through NSS, and is an
//     administrator when an access check of its token for MAXIMUM_ALLOWED against a
//     descriptor granting only BUILTIN\Administrators grants any right. The answer is
//     kept as UserRights in the user's record under SOFTWARE\Veltrane\DB\Users;
//   - the caller test of the session policy reads the caller's token.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "authpolicy.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/identity.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace vlsi {

namespace {

// kNoSuchUser is returned when the translator's result lacks the wanted name, kInvalidSid when a
// SID string does not parse, and kNoneMapped when NSS yields no passwd entry or no token.
constexpr HRESULT kNoSuchUser = MakeHResult(0x80070525);
constexpr HRESULT kInvalidSid = MakeHResult(0x80070539);
constexpr HRESULT kNoneMapped = MakeHResult(0x80070534);
// Compared with a SID-form name's first subauthority to recognise the recovery user.
constexpr uint32_t kRecoverySubAuthority = 0xA16C724D;
constexpr char16_t kDbUsersKey[] = u"SOFTWARE\\Veltrane\\DB\\Users\\";
constexpr char16_t kUserRights[] = u"UserRights";
constexpr char16_t kKioskLogonKey[] = u"SOFTWARE\\Veltrane\\Kiosk\\Logon";
constexpr char16_t kKioskSessionKey[] = u"SOFTWARE\\Veltrane\\Kiosk\\Session\\";
constexpr char16_t kLogonPolicy[] = u"LogonPolicy";
constexpr char16_t kLogonPolicyAdmin[] = u"LogonPolicyAdmin";
constexpr char16_t kLogonPolicyUser[] = u"LogonPolicyUser";
constexpr char16_t kRuntimePolicy[] = u"RuntimePolicy";
constexpr char16_t kKioskRuntimePolicy[] = u"KioskRuntimePolicy";
constexpr char16_t kRuntimePolicyAdmin[] = u"RuntimePolicyAdmin";
constexpr char16_t kRuntimePolicyUser[] = u"RuntimePolicyUser";

// A null pointer and an empty string both count as empty; the public methods reject either with
// E_INVALIDARG.
bool IsEmpty(const WCHAR* s) { return !s || !*s; }

// The recovery user is the literal name in any case, or a parseable SID whose first subauthority
// equals kRecoverySubAuthority; a SID with no subauthorities is not one.
bool IsRecoveryUser(const WCHAR* name) {
  if (vl::EqualsNoCase(name, u"Recovery")) return true;
  auto sid = vl::sec::Sid::Parse(std::u16string_view(name));
  return sid && !sid->SubAuthorities().empty() && sid->SubAuthorities()[0] == kRecoverySubAuthority;
}

// A DWORD value of an HKLM key: true when present with that type.
bool ReadDword(std::u16string_view key, std::u16string_view name, DWORD& out) {
  vl::RegKey k;
  // A key that does not open, a value that is missing, of another type, or not exactly 4 bytes all
  // give false and leave out unchanged.
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_READ, k) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (k.QueryValue(name, &type, &data) != ERROR_SUCCESS || type != vl::REG_DWORD || data.size() != 4) return false;
  std::memcpy(&out, data.data(), 4);
  return true;
}

bool ReadKioskLogon() {
  DWORD v = 0;
  // The group-policy value wins whenever it is a valid DWORD, even when it is 0; the kiosk logon
  // key decides only when that value is absent, and neither present means false.
  if (ReadDword(kGpoKey, kVLPolicyKioskLogon, v)) return v != 0;
  if (ReadDword(kKioskLogonKey, kVLPolicyKioskLogon, v)) return v != 0;
  return false;
}

// Whether the kiosk logon product is in use: read once per process.
bool KioskLogon() {
  // The static is initialised on the first call only, so registry changes made later in the
  // process are not seen.
  static const bool flag = ReadKioskLogon();
  return flag;
}

// Whether a session (-1: this process's) is logged on with the kiosk shared account.
bool IsKioskSession(DWORD session) {
  if (!KioskLogon()) return false;
  // The -1 sentinel is resolved to the session of this process.
  if (session == static_cast<DWORD>(-1)) session = vl::session::ProcessSessionId(getpid());
  DWORD v = 0;
  // A missing or malformed KioskAccount value counts as a kiosk session; only a present zero makes
  // the session not one.
  if (!ReadDword(kKioskSessionKey + vl::W(std::to_string(session)), u"KioskAccount", v)) return true;
  return v != 0;
}

// The rules of a policy value.
HRESULT ToRules(const VL_SERVER_VALUE& v, std::vector<uint64_t>& rules) {
  // Clearing first keeps the list empty on every failure path.
  rules.clear();
  if (v.type == VL_VALUE_ARRAY) {
    // Only QWORD items are kept and others are skipped; a null items pointer gives an empty list
    // with S_OK.
    for (DWORD i = 0; v.array.items && i < v.array.count; ++i)
      if (v.array.items[i].type == VL_VALUE_QWORD) rules.push_back(v.array.items[i].qwValue);
    return S_OK;
  }
  if (v.type != VL_VALUE_DWORD) return E_UNEXPECTED;
  DWORD d = v.dwValue;
  if (d == 0) return S_OK;
  // The high word selects the encoding. With 0, each set bit of the low word becomes its own rule,
  // so 0x0005 gives {1, 4}. With 1, the low word is one rule, so 0x00010003 gives {3}. Any other
  // high word is E_UNEXPECTED.
  switch (d >> 16) {
    case 0:
      for (int bit = 0; bit < 16; ++bit)
        if (d & (1u << bit)) rules.push_back(1ull << bit);
      return S_OK;
    case 1:
      rules.push_back(d & 0xFFFF);
      return S_OK;
    default:
      return E_UNEXPECTED;
  }
}

HRESULT HandOut(const std::vector<uint64_t>& rules, DWORD* count, uint64_t** out) {
  // An empty list allocates nothing and leaves *count and *out as the callers preset them (0 and
  // null); otherwise the caller owns the buffer and frees it with CoTaskMemFree.
  if (rules.empty()) return S_OK;
  auto* p = static_cast<uint64_t*>(CoTaskMemAlloc(rules.size() * sizeof(uint64_t)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, rules.data(), rules.size() * sizeof(uint64_t));
  *out = p;
  *count = static_cast<DWORD>(rules.size());
  return S_OK;
}

// The SID string of a user: the name itself for types 8 and 0 when it is one (type 8
// must be one), else through the name translator.
HRESULT TranslateToSID(const WCHAR* name, DWORD nameType, std::u16string& sid) {
  VL_TRACE_SCOPE("CServerInfo::TranslateToSID");
  // For the unknown type, a name that does not parse as a SID falls through to the translator; for
  // the SID type, it fails with kInvalidSid.
  if (nameType == VL_USER_NAME_SID || nameType == VL_USER_NAME_UNKNOWN) {
    if (vl::sec::Sid::Parse(std::u16string_view(name))) {
      sid = name;
      return S_OK;
    }
    if (nameType == VL_USER_NAME_SID) return kInvalidSid;
  }
  vl::ComPtr<IVLNameTranslator> tr;
  HRESULT hr = vlcore::GetNameTranslator(tr);
  if (FAILED(hr)) return hr;
  CVLNameResult r;
  DWORD wanted = VL_USER_NAME_SID;
  hr = tr->TranslateNames(name, nameType, 1, &wanted, r.Receive());
  if (FAILED(hr)) return hr;
  const VL_NAME_ENTRY* e = r.GetName(VL_USER_NAME_SID);
  if (!e) {
    // The traced value is the HRESULT of a TranslateNames call that succeeded, not the reason the
    // entry is missing.
    _vlScope.Trace(0, "Cannot get some of users names. Sid = 0x%X", static_cast<unsigned>(hr));
    return kNoSuchUser;
  }
  // The SID names a registry key: only a well-formed one is used.
  if (!vl::sec::Sid::Parse(std::u16string_view(e->name))) return kInvalidSid;
  sid = e->name;
  return S_OK;
}

HRESULT OpenUserRecord(const WCHAR* name, DWORD nameType, vl::RegKey& key) {
  std::u16string sid;
  HRESULT hr = TranslateToSID(name, nameType, sid);
  if (FAILED(hr)) return hr;
  // The record is opened, not created, so a user without a record under the DB users key fails
  // here.
  return HRESULT_FROM_WIN32(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kDbUsersKey + sid, vl::KEY_READ | vl::KEY_WRITE, key));
}

HRESULT CacheAdminResult(const WCHAR* name, DWORD nameType, bool admin) {
  VL_TRACE_SCOPE("CServerInfo::CacheAdminResult");
  vl::RegKey key;
  HRESULT hr = OpenUserRecord(name, nameType, key);
  if (FAILED(hr)) return hr;
  _vlScope.TraceW(0, "%ls", key.Path().c_str());
  // The cached flag is stored as 1 for an administrator and 0 otherwise.
  return HRESULT_FROM_WIN32(key.SetDword(kUserRights, admin ? 1 : 0));
}

HRESULT GetAdminResultFromCache(const WCHAR* name, DWORD nameType, bool* admin) {
  VL_TRACE_SCOPE("CServerInfo::GetAdminResultFromCache");
  vl::RegKey key;
  HRESULT hr = OpenUserRecord(name, nameType, key);
  if (FAILED(hr)) return hr;
  _vlScope.TraceW(0, "%ls", key.Path().c_str());
  DWORD type = 0;
  std::vector<uint8_t> data;
  LSTATUS st = key.QueryValue(kUserRights, &type, &data);
  // A missing value, a wrong type or a size other than 4 fails, and IsAdmin treats any failure
  // here as a cache miss.
  if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(st);
  if (type != vl::REG_DWORD || data.size() != 4) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  DWORD v = 0;
  std::memcpy(&v, data.data(), 4);
  *admin = v != 0;
  return S_OK;
}

// An account of this computer.
bool LocalAccountIsAdmin(std::u16string_view account) {
  auto pw = vl::sec::PasswdByName(vl::U8(account));
  // An account with no passwd entry is reported as not an administrator rather than as an error.
  if (!pw) return false;
  vl::sec::TokenPtr token = vl::sec::TokenForSid(vl::sec::UserSid(pw->uid));
  return token && token->IsAdministrator();
}

// Another account, through NSS.
HRESULT DomainAccountIsAdmin(std::u16string_view samName, bool& admin) {
  auto pw = vl::sec::PasswdByName(vl::U8(samName));
  if (!pw) return kNoneMapped;
  vl::sec::TokenPtr token = vl::sec::TokenForUnixIdentity(pw->uid, pw->gid, 0);
  if (!token) return kNoneMapped;
  vl::sec::SecurityDescriptor sd;
  // Access mask 3 is granted to Administrators alone, so the MAXIMUM_ALLOWED check grants rights
  // only when the token holds that group.
  sd.Allow(3, vl::sec::wk::Administrators());
  vl::sec::AccessResult r = vl::sec::AccessCheck(sd, *token, vl::sec::MAXIMUM_ALLOWED, CVLSecureObject::s_genericMapping);
  // A failed access check counts as "not an administrator" and still returns S_OK.
  admin = r.status == ERROR_SUCCESS && r.granted != 0;
  return S_OK;
}

}  // namespace

HRESULT CAuthPolicy::LookupMachine(const WCHAR* name, VL_SERVER_VALUE* value) {
  VL_SERVER_INFO_EX item{name, S_OK, {}};
  HRESULT hr = vl::Guard([&] { return m_resolver.GetMachineValue(item); });
  // The resolver's HRESULT in item.hr is kept; the Guard's own failure replaces it only while
  // item.hr still reports success.
  if (FAILED(hr) && SUCCEEDED(item.hr)) item.hr = hr;
  // On failure the value is freed first and then still copied to *value.
  if (FAILED(item.hr)) VlFreeServerValue(item.value);
  *value = item.value;
  return item.hr;
}

// Returns S_OK for an administrator and S_FALSE for a non-administrator; callers test == S_OK, so
// any failure is treated as non-administrator.
HRESULT CAuthPolicy::IsAdmin(const WCHAR* userName, DWORD nameType) {
  VL_TRACE_SCOPE("CServerInfo::IsAdmin");
  if (IsEmpty(userName)) return E_INVALIDARG;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IVLNameTranslator> tr;
    HRESULT h = vlcore::GetNameTranslator(tr);
    if (FAILED(h)) return h;
    CVLNameResult r;
    DWORD wanted = VL_USER_NAME_SAM;
    HRESULT translated = tr->TranslateNames(userName, nameType, 1, &wanted, r.Receive());
    if (FAILED(translated)) return translated;
    const VL_NAME_ENTRY* e = r.GetName(VL_USER_NAME_SAM);
    if (!e) {
      // The first entry's status is traced when the result has entries; otherwise the translate
      // result is traced.
      HRESULT status = r.Get() && r.Get()->count ? r.Get()->entries[0].status : translated;
      _vlScope.Trace(0, "Cannot get some of users names. SAM = 0x%X", static_cast<unsigned>(status));
      return kNoSuchUser;
    }
    std::u16string sam = e->name;
    _vlScope.TraceW(0, "User is %ls", sam.c_str());
    bool admin = false;
    // An S_FALSE from the translator marks an account of this computer.
    if (translated == S_FALSE) {
      _vlScope.Trace(0, "Local user...");
      std::u16string_view account = sam;
      size_t bs = account.find(u'\\');
      // "HOST\alice" becomes "alice", while "alice@dom" and a name without a backslash stay whole.
      if (account.find(u'@') == std::u16string_view::npos && bs != std::u16string_view::npos)
        account = account.substr(bs + 1);
      admin = LocalAccountIsAdmin(account);
    } else {
      _vlScope.Trace(0, "Domain user ...");
      // A cache hit skips the NSS lookup. A failure to write the cache is only traced, and the
      // computed answer is still returned.
      if (FAILED(GetAdminResultFromCache(userName, nameType, &admin))) {
        h = DomainAccountIsAdmin(sam, admin);
        if (FAILED(h)) return h;
        _vlScope.Trace(0, admin ? "User is Administrator." : "User is NOT Administrator.");
        HRESULT cached = CacheAdminResult(userName, nameType, admin);
        if (FAILED(cached)) _vlScope.TraceResult("CacheAdminResult", cached);
      }
    }
    return admin ? S_OK : S_FALSE;
  });
  _vlScope.TraceResult("IsAdmin", hr);
  return hr;
}

HRESULT CAuthPolicy::GetUserLogonPolicy(const WCHAR* userName, DWORD nameType, VL_SERVER_VALUE* value) {
  VL_TRACE_SCOPE("CServerInfo::GetUserLogonPolicy");
  // A recursive mutex is needed because the list methods hold m_lock while calling these methods,
  // which lock it again.
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!value || IsEmpty(userName)) return E_INVALIDARG;
  *value = VL_SERVER_VALUE{};
  // Unknown name types and the recovery SID get DWORD 1 without any policy lookup; through ToRules
  // this becomes the single rule 1.
  if (nameType == VL_USER_NAME_UNKNOWN || (nameType == VL_USER_NAME_SID && IsRecoveryUser(userName))) {
    value->type = VL_VALUE_DWORD;
    value->dwValue = 1;
    return S_OK;
  }
  // A single machine-wide LogonPolicy overrides the role-based pair; IsAdmin is consulted only
  // when that lookup fails.
  HRESULT hr = LookupMachine(kLogonPolicy, value);
  if (SUCCEEDED(hr)) {
    _vlScope.Trace(0, "Do not distinguish between admins and users.");
    return hr;
  }
  return LookupByRole(IsAdmin(userName, nameType) == S_OK, kLogonPolicyAdmin, kLogonPolicyUser, value);
}

HRESULT CAuthPolicy::GetSessionPolicy(VL_SERVER_VALUE* value) {
  VL_TRACE_SCOPE("CServerInfo::GetSessionPolicy");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!value) return E_INVALIDARG;
  *value = VL_SERVER_VALUE{};
  m_notifier.Initialize(true);
  DWORD session = static_cast<DWORD>(-1);
  {
    // The session id is read from the caller's token while impersonating; with no thread token it
    // stays -1, which IsKioskSession takes as this process's session. Impersonation is reverted
    // before the registry reads.
    CCallerImpersonation imp(nullptr, true);
    if (vl::sec::TokenPtr token = vl::sec::ThreadToken()) session = token->sessionId;
    imp.RevertAndClear();
  }
  bool kiosk = IsKioskSession(session);
  _vlScope.Trace(0, "Kiosk session = %d", kiosk ? 1 : 0);
  // The caller's own policy key, then the machine chain.
  VL_SERVER_INFO_EX item{kiosk ? kKioskRuntimePolicy : kRuntimePolicy, S_OK, {}};
  m_resolver.ResolveOne(item);
  if (SUCCEEDED(item.hr)) {
    _vlScope.Trace(0, "Do not distinguish between admins and users.");
    *value = item.value;
    return item.hr;
  }
  // The failed lookup's value is freed before the role-based lookup overwrites *value.
  VlFreeServerValue(item.value);
  bool admin = false;
  {
    // The administrator test here uses the caller's own token, not a user name.
    CCallerImpersonation imp(nullptr, true);
    vl::sec::TokenPtr token = vl::sec::ThreadToken();
    admin = token && token->IsAdministrator();
    imp.RevertAndClear();
  }
  return LookupByRole(admin, kRuntimePolicyAdmin, kRuntimePolicyUser, value);
}

HRESULT CAuthPolicy::GetUserSessionPolicy(const WCHAR* userName, DWORD nameType, VL_SERVER_VALUE* value) {
  VL_TRACE_SCOPE("CServerInfo::GetUserSessionPolicy");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!value || IsEmpty(userName)) return E_INVALIDARG;
  *value = VL_SERVER_VALUE{};
  m_notifier.Initialize(true);
  // This per-user variant uses only the product-wide kiosk flag, not the session.
  bool kiosk = KioskLogon();
  _vlScope.Trace(0, "Kiosk product = %d", kiosk ? 1 : 0);
  HRESULT hr = LookupMachine(kiosk ? kKioskRuntimePolicy : kRuntimePolicy, value);
  if (SUCCEEDED(hr)) {
    _vlScope.Trace(0, "Do not distinguish between admins and users.");
    return hr;
  }
  return LookupByRole(IsAdmin(userName, nameType) == S_OK, kRuntimePolicyAdmin, kRuntimePolicyUser, value);
}

HRESULT CAuthPolicy::LookupByRole(bool admin, const WCHAR* adminName, const WCHAR* userName, VL_SERVER_VALUE* value) {
  VL_TRACE_SCOPE("CServerInfo::LookupByRole");
  _vlScope.Trace(0, "Distinguish between admins and users.");
  _vlScope.Trace(0, admin ? "User is an Administrator." : "User is not an Administrator.");
  return LookupMachine(admin ? adminName : userName, value);
}

HRESULT CAuthPolicy::GetUserLogonPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules) {
  VL_TRACE_SCOPE("CServerInfo::GetUserLogonPolicyList");
  // The name is checked before the pointers, so an empty name returns E_INVALIDARG without
  // touching the outputs.
  if (IsEmpty(userName)) return E_INVALIDARG;
  if (!count || !rules) return E_POINTER;
  *count = 0;
  *rules = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    vl::ComPtr<IUnknown> host;
    HRESULT h = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&host));
    if (FAILED(h)) return h;
    vl::ComPtr<IVLAntiTheftLock> antiTheft;
    // When the host exposes the lock and GetLockPolicy returns S_OK, its list replaces everything
    // and its buffer passes straight to the caller; any buffer from a failed call is freed.
    if (host->QueryInterface(IID_PPV_ARGS(&antiTheft)) == S_OK && antiTheft) {
      DWORD lockedCount = 0;
      uint64_t* lockedRules = nullptr;
      if (antiTheft->GetLockPolicy(&lockedCount, &lockedRules) == S_OK) {
        _vlScope.Trace(0, "##### Computer is locked by Anti-Theft Agent!!!!");
        *count = lockedCount;
        *rules = lockedRules;
        return S_OK;
      }
      CoTaskMemFree(lockedRules);
    }
    std::vector<uint64_t> list;
    // The recovery user gets only the password rule and skips the recovery-password and backvane
    // additions below.
    if (nameType == VL_USER_NAME_UNKNOWN || (nameType == VL_USER_NAME_SID && IsRecoveryUser(userName))) {
      _vlScope.Trace(0, "This is recovery user...");
      list.push_back(VL_CRED_PASSWORD);
      return HandOut(list, count, rules);
    }
    VL_SERVER_VALUE v{};
    h = GetUserLogonPolicy(userName, nameType, &v);
    if (FAILED(h)) return h;
    h = ToRules(v, list);
    VlFreeServerValue(v);
    // An empty list, such as from DWORD 0, returns success with count 0 and gets no additions.
    if (FAILED(h) || list.empty()) return h;
    auto has = [&](uint64_t r) { return std::find(list.begin(), list.end(), r) != list.end(); };
    if (!has(VL_CRED_RECOVERY_PASSWORD)) list.push_back(VL_CRED_RECOVERY_PASSWORD);
    LONG allowed = 1;
    // The backvane setting defaults to allowed when the query fails. Zero removes every backvane
    // entry; nonzero appends one if missing, so 0x0005 becomes {1, 4, recovery password,
    // backvane}.
    if (FAILED(m_query.GetItemLong(kVLPolicyBackvaneAllowed, &allowed))) allowed = 1;
    if (allowed) {
      if (!has(VL_CRED_BACKVANE)) list.push_back(VL_CRED_BACKVANE);
    } else {
      list.erase(std::remove(list.begin(), list.end(), VL_CRED_BACKVANE), list.end());
    }
    return HandOut(list, count, rules);
  });
  _vlScope.TraceResult("GetUserLogonPolicyList", hr);
  return hr;
}

HRESULT CAuthPolicy::GetSessionPolicyList(DWORD* count, uint64_t** rules) {
  VL_TRACE_SCOPE("CServerInfo::GetSessionPolicyList");
  if (!count || !rules) return E_POINTER;
  *count = 0;
  *rules = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // The lock is taken inside the Guard, and GetSessionPolicy takes it again recursively.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    VL_SERVER_VALUE v{};
    HRESULT h = GetSessionPolicy(&v);
    if (FAILED(h)) return h;
    std::vector<uint64_t> list;
    h = ToRules(v, list);
    VlFreeServerValue(v);
    // The server value is freed before the rules are handed out; a conversion failure leaves the
    // outputs at 0 and null.
    return FAILED(h) ? h : HandOut(list, count, rules);
  });
  _vlScope.TraceResult("GetSessionPolicyList", hr);
  return hr;
}

HRESULT CAuthPolicy::GetUserSessionPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules) {
  VL_TRACE_SCOPE("CServerInfo::GetUserSessionPolicyList");
  if (IsEmpty(userName)) return E_INVALIDARG;
  if (!count || !rules) return E_POINTER;
  *count = 0;
  *rules = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    VL_SERVER_VALUE v{};
    // Name validation, the kiosk choice and the role fallback all happen in GetUserSessionPolicy;
    // this method only converts and hands out its value.
    HRESULT h = GetUserSessionPolicy(userName, nameType, &v);
    if (FAILED(h)) return h;
    std::vector<uint64_t> list;
    h = ToRules(v, list);
    VlFreeServerValue(v);
    return FAILED(h) ? h : HandOut(list, count, rules);
  });
  _vlScope.TraceResult("GetUserSessionPolicyList", hr);
  return hr;
}

}  // namespace vlsi
