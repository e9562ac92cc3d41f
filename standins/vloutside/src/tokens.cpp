// The outside services' token manager (tokens.h).
#include "tokens.h"

#include "blobs.h"
#include "failingenum.h"

#include <cstdlib>
#include <cstring>

#include "vlcommon/hostinterfaces.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/trace.h"
#include "vlfingerops/helpers/authtokenskey.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comobj.h"
#include "vlplatform/error.h"
#include "vlplatform/module.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vloutside {

namespace {

// The answer for an unregistered type and for an absent setting or enrolment record.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Store keys of the store-kept types: a user's enrolment record is a data item of the
// user; a type's settings are the items of a record of its own.
std::u16string RecordItem(const GUID& type) { return u"AUTHTOKEN:" + vl::W(vl::GuidToString(type)); }
// The settings of a store-kept type live in one record per type under this key, with one item per
// setting id; for example, setting 7 is item SETTING:7 of record T: followed by the GUID text.
std::string SettingsKey(const GUID& type) { return "T:" + vl::GuidToString(type); }
std::u16string SettingItem(ULONG id) { return u"SETTING:" + vl::W(std::to_string(id)); }

// Allocates size plus one WCHARs with CoTaskMemAlloc and copies the terminator too, so the caller
// gets a COM-owned string to free with CoTaskMemFree; returns null when the allocation fails, and
// every caller checks for that.
WCHAR* CoCopy(const std::u16string& s) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return p;
}

// Resets an out-blob before any work so that every early return leaves it empty; a null blob is
// ignored.
void Clear(CRYPTOAPI_BLOB* b) {
  if (b) *b = CRYPTOAPI_BLOB{0, nullptr};
}

// Dereferences token, so it is called only after the caller has checked token for null.
std::string Type(const GUID* token) { return vl::GuidToString(*token); }
// A null name is recorded as "(null)" so that the recorded argument text stays readable.
std::string U8(const WCHAR* s) { return s ? vl::U8(s) : std::string("(null)"); }

// A registered token type: its values and its module, when it has one.
struct Registration {
  // The registry values of a type. clsid and path stay empty when no subkey names a module, and
  // such a type is then kept in the store.
  std::u16string name, preBootName, clsid, path;
  DWORD flag = 0, capability = 0;
};

// Returns false only when the type's key under HKLM cannot be opened; absent values keep their
// defaults. The first subkey whose default value starts with '/' gives the class id and module
// path; subkeys that fail to open, have no default value or hold a relative path are skipped.
bool ReadRegistration(const GUID& type, Registration& r) {
  vl::RegKey key;
  const std::u16string sub = std::u16string(kAuthTokensKey) + u"\\" + vl::W(vl::GuidToString(type));
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, sub, vl::KEY_READ, key) != ERROR_SUCCESS) return false;
  key.QueryString(u"TokenName", r.name);
  key.QueryDword(u"TokenFlag", r.flag);
  key.QueryDword(u"TokenCapability", r.capability);
  key.QueryString(u"PreBootName", r.preBootName);
  std::u16string clsid;
  for (DWORD i = 0; key.EnumKey(i, clsid) == ERROR_SUCCESS; ++i) {
    vl::RegKey cls;
    std::u16string path;
    if (key.OpenSubKey(clsid, vl::KEY_READ, cls) != ERROR_SUCCESS || cls.QueryString(u"", path) != ERROR_SUCCESS ||
        path.empty() || path[0] != u'/')
      continue;
    r.clsid = clsid;
    r.path = path;
    break;
  }
  return true;
}

// Lists each subkey of the token-types key whose name parses as a GUID and silently skips the
// others; a missing key gives an empty list.
std::vector<GUID> RegisteredTypes() {
  std::vector<GUID> out;
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kAuthTokensKey, vl::KEY_READ, key) != ERROR_SUCCESS) return out;
  std::u16string name;
  for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i)
    if (auto g = vl::GuidFromString(vl::U8(name))) out.push_back(*g);
  return out;
}

}  // namespace

namespace {

// Plays back a script of steps separated by ';', each written as a hexadecimal HRESULT and an
// optional "=answer". For example, "0=abc;80004005" gives S_OK with answer "abc", then 0x80004005
// with no answer.
class ScriptedConversation : public Conversation {
 public:
  explicit ScriptedConversation(const std::string& script) {
    // The loop runs while at <= size so that the last piece after the final ';' is parsed. Empty
    // pieces such as those in ";;" are skipped, and a step without '=' is parsed whole as its
    // code.
    for (size_t at = 0; at <= script.size();) {
      size_t end = script.find(';', at);
      if (end == std::string::npos) end = script.size();
      const std::string step = script.substr(at, end - at);
      const size_t eq = step.find('=');
      if (!step.empty())
        m_steps.push_back({static_cast<HRESULT>(std::strtoul(step.substr(0, eq).c_str(), nullptr, 16)),
                           eq == std::string::npos ? std::string() : step.substr(eq + 1)});
      at = end + 1;
    }
  }
  // Each call uses up one step and ignores its input. A succeeding step hands its answer into
  // reply, and a failure of that hand-over replaces the step's code. A failing step leaves reply
  // alone. Once the steps run out, every call returns kNoConversation.
  HRESULT Continue(const CRYPTOAPI_BLOB*, CRYPTOAPI_BLOB* reply) override {
    if (m_next >= m_steps.size()) return kNoConversation;
    const auto& [result, answer] = m_steps[m_next++];
    if (SUCCEEDED(result)) {
      HRESULT hr = Hand(answer, reply);
      if (FAILED(hr)) return hr;
    }
    return result;
  }

 private:
  std::vector<std::pair<HRESULT, std::string>> m_steps;
  size_t m_next = 0;
};

}  // namespace

// Only scripted conversations exist, so a null script gives E_NOTIMPL; the type is not looked at.
HRESULT NewConversation(const GUID&, const std::string* script, std::unique_ptr<Conversation>& out) {
  if (!script) return E_NOTIMPL;
  return vl::Guard([&] { out = std::make_unique<ScriptedConversation>(*script); });
}

// Filled by Find. At most one of scripted and hosted is set. When neither is set, reg holds the
// registry values of a type kept in the store. scripted points into m_scripted and is read only
// under m_lock.
struct TokenManager::Kind {
  OutsideTokenType* scripted = nullptr;  // under m_lock
  vl::ComPtr<IVLAuthTokenLocal> hosted;
  Registration reg;
};

TokenManager::~TokenManager() { Release(); }

// The cached tokens are swapped into a local map that is declared before the guard, so they are
// released after m_lock is dropped and their plug-in code never runs under the lock.
void TokenManager::Release() {
  std::map<std::string, vl::ComPtr<IVLAuthTokenLocal>> hosted;
  std::lock_guard g(m_lock);
  hosted.swap(m_hosted);
}

// A type set again replaces its spec in place. A new type is appended, which keeps the order in
// which EnumTokens lists scripted types.
HRESULT TokenManager::SetScripted(const GUID& type, const OutsideTokenType& spec) {
  std::lock_guard g(m_lock);
  for (auto& [t, s] : m_scripted)
    if (vl::GuidEquals(t, type)) {
      s = spec;
      return S_OK;
    }
  m_scripted.emplace_back(type, spec);
  return S_OK;
}

void TokenManager::ClearScripted() {
  std::lock_guard g(m_lock);
  m_scripted.clear();
}

// The cache is checked under the lock, but loading and creating run outside it. The class id must
// parse as a GUID, the module must export DllGetClassObject, and its factory must make an
// IVLAuthTokenLocal.
HRESULT TokenManager::Hosted(const GUID& type, const std::u16string& clsid, const std::u16string& path,
                             vl::ComPtr<IVLAuthTokenLocal>& token) {
  const std::string key = vl::GuidToString(type);
  {
    std::lock_guard g(m_lock);
    if (auto it = m_hosted.find(key); it != m_hosted.end()) {
      token = it->second;
      return S_OK;
    }
  }
  VL_TRACE_SCOPE("vloutside::TokenManager::Hosted");
  auto cls = vl::GuidFromString(vl::U8(clsid));
  if (!cls) return REGDB_E_CLASSNOTREG;
  // Loaded for the life of the process: tokens handed out run its code.
  vl::Module m;
  HRESULT hr = vl::LoadModule(vl::U8(path), m, vl::kModuleResident);
  if (FAILED(hr)) return hr;
  auto get = reinterpret_cast<PFN_DllGetClassObject>(m.Proc("DllGetClassObject"));
  if (!get) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  vl::ComPtr<IClassFactory> factory;
  hr = get(*cls, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(nullptr, IID_IVLAuthTokenLocal, reinterpret_cast<void**>(token.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  // The module handle is given up only once a token exists; each earlier return leaves m to its
  // own destructor.
  m.Detach();
  _vlScope.TraceW(0, "token %ls from %ls", clsid.c_str(), path.c_str());
  std::lock_guard g(m_lock);
  // Caches the token by GUID text, so Find hands it out for the type from now on.
  m_hosted[key] = token;
  return S_OK;
}

// A failing scripted answer for the method stops the call before the type is looked up; otherwise
// the type is resolved through Find.
HRESULT TokenManager::Start(const std::string& method, const std::string& args, const GUID& type, Kind& kind) {
  TokenAnswer a = m_site.Record(method, args);
  if (FAILED(a.result)) return a.result;
  return Find(type, kind);
}

// Resolution order: a scripted spec first, then a cached hosted token, then the registry. An
// unregistered type gives kNotFound. A registered type without a module returns S_OK with neither
// pointer set, and one with a module is loaded through Hosted.
HRESULT TokenManager::Find(const GUID& type, Kind& kind) {
  {
    std::lock_guard g(m_lock);
    for (auto& [t, s] : m_scripted)
      if (vl::GuidEquals(t, type)) {
        kind.scripted = &s;
        return S_OK;
      }
    // A token once created answers for its type until Release.
    if (auto it = m_hosted.find(vl::GuidToString(type)); it != m_hosted.end()) {
      kind.hosted = it->second;
      return S_OK;
    }
  }
  if (!ReadRegistration(type, kind.reg)) return kNotFound;
  if (kind.reg.path.empty()) return S_OK;
  return Hosted(type, kind.reg.clsid, kind.reg.path, kind.hosted);
}

// A SID, or a name of type 0, is taken as it is. Other name types are translated by asking the
// name translator for the SID form only. A missing, failed or empty entry gives
// HRESULT_FROM_WIN32(1317).
HRESULT TokenManager::Sid(const WCHAR* user, ULONG nameType, std::u16string& sid) {
  if (!user || !*user) return E_INVALIDARG;
  if (nameType == VL_USER_NAME_SID || nameType == 0) {
    sid = user;
    return S_OK;
  }
  vl::ComPtr<IVLNameTranslator> tr;
  HRESULT hr = vlcore::GetNameTranslator(tr);
  if (FAILED(hr) || !tr) return FAILED(hr) ? hr : E_POINTER;
  CVLNameResult r;
  const DWORD want = VL_USER_NAME_SID;
  hr = tr->TranslateNames(user, nameType, 1, &want, r.Receive());
  if (FAILED(hr)) return hr;
  const VL_NAME_ENTRY* e = r.GetName(want);
  if (!e || e->status != S_OK || !e->name || !*e->name) return HRESULT_FROM_WIN32(1317);  // ERROR_NONE_MAPPED
  sid = e->name;
  return S_OK;
}

// Lists the scripted types in their order, then the registered types not already listed. The check
// for duplicates compares with every listed GUID.
HRESULT TokenManager::EnumTokens(IUnknown** tokens) {
  if (!tokens) return E_POINTER;
  *tokens = nullptr;
  TokenAnswer a = m_site.Record("TokenEnumTokens", "");
  if (FAILED(a.result)) return a.result;
  std::vector<GUID> types;
  {
    std::lock_guard g(m_lock);
    for (auto& [t, s] : m_scripted) types.push_back(t);
  }
  for (const GUID& t : RegisteredTypes()) {
    bool seen = false;
    for (const GUID& s : types) seen = seen || vl::GuidEquals(s, t);
    if (!seen) types.push_back(t);
  }
  // A second recorded call, whose argument is the number of types, decides where the enumerator
  // fails and with what when it is scripted. Otherwise the position is size_t(-1) and the result
  // is S_FALSE.
  TokenAnswer next = m_site.Record("TokenEnumNext", std::to_string(types.size()));
  return NewFailingEnum<GuidItems>(std::move(types), next.scripted ? next.value : static_cast<size_t>(-1),
                                   next.scripted ? next.result : S_FALSE, tokens);
}

// A hosted token answers the whole call itself. Otherwise the values come from the scripted spec
// or from the registry, read under m_lock because scripted points into m_scripted. If either
// string copy fails, everything is freed and E_OUTOFMEMORY is returned.
HRESULT TokenManager::GetTokenInfo(const GUID* token, VLAuthTokenInfo* info) {
  if (!token || !info) return E_POINTER;
  *info = VLAuthTokenInfo{};
  Kind k;
  HRESULT hr = Start("TokenGetTokenInfo", Type(token), *token, k);
  if (FAILED(hr)) return hr;
  if (k.hosted) return k.hosted->GetTokenInfo(info);
  std::u16string name, preBoot;
  {
    std::lock_guard g(m_lock);
    if (k.scripted) {
      name = k.scripted->name;
      preBoot = k.scripted->preBootName;
      info->tokenFlag = k.scripted->flag;
      info->tokenCapability = k.scripted->capability;
    } else {
      name = k.reg.name;
      preBoot = k.reg.preBootName;
      info->tokenFlag = k.reg.flag;
      info->tokenCapability = k.reg.capability;
    }
  }
  info->tokenType = *token;
  info->tokenName = CoCopy(name);
  info->preBootName = CoCopy(preBoot);
  if (!info->tokenName || !info->preBootName) {
    VlFreeAuthTokenInfo(*info);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Level 0: the name and the token's flag as its value (a scripted type's own value).
HRESULT TokenManager::GetTokenName(const GUID* token, VLAuthTokenName* name) {
  if (!token || !name) return E_POINTER;
  *name = VLAuthTokenName{nullptr, 0};
  // Recorded here rather than through Start. A type that is not scripted goes on to GetTokenInfo,
  // which records TokenGetTokenInfo as well.
  TokenAnswer a = m_site.Record("TokenGetTokenName", Type(token));
  if (FAILED(a.result)) return a.result;
  {
    Kind k;
    HRESULT hr = Find(*token, k);
    if (FAILED(hr)) return hr;
    std::lock_guard g(m_lock);
    if (k.scripted) {
      name->name = CoCopy(k.scripted->name);
      name->value = k.scripted->nameValue;
      return name->name ? S_OK : E_OUTOFMEMORY;
    }
  }
  // Takes over tokenName and nulls it in info, so that VlFreeAuthTokenInfo frees only preBootName.
  VLAuthTokenInfo info{};
  HRESULT hr = GetTokenInfo(token, &info);
  if (FAILED(hr)) return hr;
  name->name = info.tokenName;
  name->value = static_cast<ULONG>(info.tokenFlag);
  info.tokenName = nullptr;
  VlFreeAuthTokenInfo(info);
  return S_OK;
}

// A scripted type keeps the value in memory. A hosted token has no settings. A store-kept type
// needs a privileged actor and writes the value as one item of the type's settings record.
HRESULT TokenManager::SetSetting(const GUID* token, ULONG id, const CRYPTOAPI_BLOB* value) {
  if (!token) return E_POINTER;
  Kind k;
  HRESULT hr = Start("TokenSetSetting", Type(token) + " " + std::to_string(id) + " " + HexBytes(value), *token, k);
  if (FAILED(hr)) return hr;
  if (k.scripted) {
    std::lock_guard g(m_lock);
    k.scripted->settings[id] = BlobBytes(value);
    return S_OK;
  }
  if (k.hosted) return E_NOTIMPL;
  // Settings hold for every user of the machine.
  if (!m_site.ActorPrivileged()) return E_ACCESSDENIED;
  const Bytes bytes = BlobBytes(value);
  return m_site.Db().Update(SettingsKey(*token), [&](UserRecord& r) {
    r.items[SettingItem(id)] = DataItem{0, bytes};
    return S_OK;
  });
}

// Looks in the same three places as SetSetting. A missing setting or settings record gives
// kNotFound, and value stays cleared.
HRESULT TokenManager::GetSetting(const GUID* token, ULONG id, CRYPTOAPI_BLOB* value) {
  if (!token || !value) return E_POINTER;
  Clear(value);
  Kind k;
  HRESULT hr = Start("TokenGetSetting", Type(token) + " " + std::to_string(id), *token, k);
  if (FAILED(hr)) return hr;
  if (k.scripted) {
    std::lock_guard g(m_lock);
    auto it = k.scripted->settings.find(id);
    return it == k.scripted->settings.end() ? kNotFound : Hand(it->second, value);
  }
  if (k.hosted) return E_NOTIMPL;
  UserRecord r;
  if (!m_site.Db().Get(SettingsKey(*token), r)) return kNotFound;
  auto it = r.items.find(SettingItem(id));
  return it == r.items.end() ? kNotFound : Hand(it->second.data, value);
}

HRESULT TokenManager::Enroll(const GUID* token, ULONG handle, const CRYPTOAPI_BLOB* input, CRYPTOAPI_BLOB* output) {
  if (!token || !output) return E_POINTER;
  Clear(output);
  std::u16string user;
  ULONG nameType = 0;
  // The context user is resolved and the call is recorded before either result is checked, so a
  // call with a bad handle is still recorded.
  HRESULT ctx = m_site.ContextUser(handle, user, nameType);
  TokenAnswer a = m_site.Record("TokenEnroll", Type(token) + " " + std::to_string(handle) + " " + HexBytes(input));
  if (FAILED(ctx)) return ctx;
  if (FAILED(a.result)) return a.result;
  Kind k;
  HRESULT hr = Find(*token, k);
  if (FAILED(hr)) return hr;
  if (k.scripted) {
    std::lock_guard g(m_lock);
    // A scripted enrolment ignores the input and marks the context user's name, exactly as given,
    // as enrolled with S_OK.
    k.scripted->enrolled[user] = S_OK;
    return Hand(k.scripted->enrollOutput, output);
  }
  // The token plug-in's interface offers no enrolment.
  if (k.hosted) return E_NOTIMPL;
  // Writes the input as the type's item in the record under the user's key, after checking that
  // the actor may act for that user. The name and name type are refreshed from the context.
  if (!m_site.MayActFor(user.c_str(), nameType)) return E_ACCESSDENIED;
  const Bytes record = BlobBytes(input);
  return m_site.Db().Update(m_site.KeyOf(user.c_str(), nameType), [&](UserRecord& r) {
    r.name = user;
    r.nameType = nameType;
    r.items[RecordItem(*token)] = DataItem{0, record};
    return S_OK;
  });
}

// The acting account's own record.
HRESULT TokenManager::Export(const GUID* token, ULONG value, CRYPTOAPI_BLOB* output) {
  // value is only recorded. The data comes from the type's item in the actor's record, and an
  // absent record or item gives kNotFound.
  if (!token || !output) return E_POINTER;
  Clear(output);
  Kind k;
  HRESULT hr = Start("TokenExport", Type(token) + " " + std::to_string(value), *token, k);
  if (FAILED(hr)) return hr;
  if (k.scripted) {
    std::lock_guard g(m_lock);
    return Hand(k.scripted->exportData, output);
  }
  if (k.hosted) return E_NOTIMPL;
  UserRecord r;
  if (!m_site.Db().Get(m_site.ActorKey(), r)) return kNotFound;
  auto it = r.items.find(RecordItem(*token));
  return it == r.items.end() ? kNotFound : Hand(it->second.data, output);
}

// A scripted type accepts and discards the input. A store-kept type rejects empty input and writes
// the item into the actor's record, leaving its name fields as they were.
HRESULT TokenManager::Import(const GUID* token, ULONG value, const CRYPTOAPI_BLOB* input) {
  if (!token) return E_POINTER;
  Kind k;
  HRESULT hr = Start("TokenImport", Type(token) + " " + std::to_string(value) + " " + HexBytes(input), *token, k);
  if (FAILED(hr)) return hr;
  if (k.scripted) return S_OK;
  if (k.hosted) return E_NOTIMPL;
  const Bytes record = BlobBytes(input);
  if (record.empty()) return E_INVALIDARG;
  return m_site.Db().Update(m_site.ActorKey(), [&](UserRecord& r) {
    r.items[RecordItem(*token)] = DataItem{0, record};
    return S_OK;
  });
}

// A scripted type looks up the exact name string, with null taken as empty: absent gives S_FALSE,
// and otherwise the stored result is returned. A hosted token is asked by SID. A store-kept type
// gives S_OK only when the user's record holds the type's item, and S_FALSE otherwise, including
// when there is no record.
HRESULT TokenManager::IsEnrolled(const GUID* token, const WCHAR* user, ULONG nameType) {
  if (!token) return E_POINTER;
  Kind k;
  HRESULT hr = Start("TokenIsEnrolled", Type(token) + " " + U8(user) + " " + std::to_string(nameType), *token, k);
  if (FAILED(hr)) return hr;
  if (k.scripted) {
    std::lock_guard g(m_lock);
    auto it = k.scripted->enrolled.find(user ? user : u"");
    return it == k.scripted->enrolled.end() ? S_FALSE : it->second;
  }
  std::u16string sid;
  if (k.hosted) {
    hr = Sid(user, nameType, sid);
    return FAILED(hr) ? hr : k.hosted->IsEnrolled(sid.c_str(), nullptr, nullptr);
  }
  if (!user || !*user) return E_INVALIDARG;
  UserRecord r;
  return m_site.Db().Get(m_site.KeyOf(user, nameType), r) && r.items.count(RecordItem(*token)) ? S_OK : S_FALSE;
}

HRESULT TokenManager::Delete(const GUID* token, ULONG handle, const WCHAR* user, ULONG nameType) {
  if (!token) return E_POINTER;
  std::u16string who = user ? user : u"";
  HRESULT ctx = S_OK;
  // A nonzero handle replaces both the given user and the name type with the context user.
  if (handle) ctx = m_site.ContextUser(handle, who, nameType);
  TokenAnswer a = m_site.Record("TokenDelete", Type(token) + " " + std::to_string(handle) + " " + vl::U8(who) + " " +
                                                   std::to_string(nameType));
  if (FAILED(ctx)) return ctx;
  if (FAILED(a.result)) return a.result;
  Kind k;
  HRESULT hr = Find(*token, k);
  if (FAILED(hr)) return hr;
  if (k.scripted) {
    std::lock_guard g(m_lock);
    // Scripted delete results are looked up by name, with S_OK when none is set. Only a succeeding
    // result clears the enrolment.
    auto it = k.scripted->deleteResults.find(who);
    HRESULT result = it == k.scripted->deleteResults.end() ? S_OK : it->second;
    if (SUCCEEDED(result)) k.scripted->enrolled.erase(who);
    return result;
  }
  if (k.hosted) {
    std::u16string sid;
    hr = Sid(who.c_str(), nameType, sid);
    return FAILED(hr) ? hr : k.hosted->Delete(sid.c_str());
  }
  if (who.empty()) return E_INVALIDARG;
  if (!m_site.MayActFor(who.c_str(), nameType)) return E_ACCESSDENIED;
  const std::string key = m_site.KeyOf(who.c_str(), nameType);
  UserRecord r;
  // With nothing to delete, the result is S_FALSE and the file is not rewritten.
  if (!m_site.Db().Get(key, r) || !r.items.count(RecordItem(*token))) return S_FALSE;
  return m_site.Db().Update(key, [&](UserRecord& u) {
    u.items.erase(RecordItem(*token));
    return S_OK;
  });
}

HRESULT TokenManager::Passthrough(const GUID* token, ULONG command, const CRYPTOAPI_BLOB* input,
                                  CRYPTOAPI_BLOB* output) {
  if (!token || !output) return E_POINTER;
  Clear(output);
  TokenAnswer a = m_site.Record("Passthrough", Type(token) + " " + std::to_string(command) + " " + HexBytes(input));
  // A script of the method answers for every type (its data is the answer).
  if (a.scripted) {
    if (SUCCEEDED(a.result)) Hand(a.data, output);
    return a.result;
  }
  Kind k;
  HRESULT hr = Find(*token, k);
  if (FAILED(hr)) return hr;
  if (k.scripted) {
    std::lock_guard g(m_lock);
    auto it = k.scripted->passthrough.find(command);
    if (it == k.scripted->passthrough.end()) return E_NOTIMPL;
    if (SUCCEEDED(it->second.first)) Hand(it->second.second, output);
    return it->second.first;
  }
  if (k.hosted) {
    ULONG cb = 0;
    BYTE* p = nullptr;
    // output takes over the plug-in's buffer only on success with a non-null buffer of nonzero
    // size; otherwise the buffer is freed.
    hr = k.hosted->PassthroughAction(command, input ? input->cbData : 0, input ? input->pbData : nullptr, &cb, &p);
    if (SUCCEEDED(hr) && p && cb) {
      output->cbData = cb;
      output->pbData = p;
    } else {
      CoTaskMemFree(p);
    }
    return hr;
  }
  return E_NOTIMPL;
}

// Not recorded, and only a hosted token can answer. The name is turned into a SID before Match.
HRESULT TokenManager::Authenticate(const GUID* token, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* input,
                                   CRYPTOAPI_BLOB* output) {
  Clear(output);
  Kind k;
  HRESULT hr = Find(*token, k);
  if (FAILED(hr)) return hr;
  if (!k.hosted) return E_NOTIMPL;
  std::u16string sid;
  hr = Sid(user, nameType, sid);
  if (FAILED(hr)) return hr;
  ULONG cb1 = 0, cb2 = 0;
  BYTE *p1 = nullptr, *p2 = nullptr;
  hr = k.hosted->Match(sid.c_str(), input ? input->cbData : 0, input ? input->pbData : nullptr, &cb1, &p1, &cb2, &p2);
  // The second buffer from Match is always freed. The first is handed out, or wiped and then
  // freed.
  CoTaskMemFree(p2);
  if (SUCCEEDED(hr) && p1 && cb1) {
    output->cbData = cb1;
    output->pbData = p1;
  } else {
    vl::SecureWipe(p1, p1 ? cb1 : 0);
    CoTaskMemFree(p1);
  }
  return hr;
}

}  // namespace vloutside
