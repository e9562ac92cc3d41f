// The fake outside services (vloutside/fake.h), from memory: the export of users, the
// token manager's Passthrough, authentication contexts, the last authentication and user
// accounts.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "vlcommon/commodule.h"
#include "vlcommon/hostinterfaces.h"
#include "vlinterfaces/outside.h"
#include "fakeuserdata.h"
#include "vloutside/fake.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comobj.h"
#include "vlplatform/registry.h"
#include "vlplatform/rpc.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace {

struct ScriptEntry {
  HRESULT result = S_OK;
  std::string data;
  ULONG value = 1;
};

std::string Hex32(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

std::string UidText(uid_t u) { return u == static_cast<uid_t>(-1) ? "-" : std::to_string(u); }

void JournalLine(const std::string& line) {
  const char* path = getenv("VL_OUTSIDE_JOURNAL");
  if (!path || !*path) return;
  std::string text = line + "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, text.data(), text.size());
  (void)w;
  close(fd);
}

// Whether the host's RPC endpoint answers the management query.
bool EndpointListens() {
  WCHAR* text = nullptr;
  if (RpcStringBindingComposeW(nullptr, u"ncalrpc", nullptr, u"vlhostproc", nullptr, &text) != 0) return false;
  RPC_BINDING_HANDLE h = nullptr;
  RPC_STATUS s = RpcBindingFromStringBindingW(text, &h);
  RpcStringFreeW(&text);
  if (s != 0) return false;
  s = RpcMgmtIsServerListening(h);
  RpcBindingFree(&h);
  return s == 0;
}

std::string HexBytes(const CRYPTOAPI_BLOB* b) {
  std::string out;
  char two[3];
  for (DWORD i = 0; b && b->pbData && i < b->cbData; ++i) {
    std::snprintf(two, sizeof two, "%02X", b->pbData[i]);
    out += two;
  }
  return out.empty() ? "-" : out;
}

constexpr HRESULT kUnknownHandle = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

WCHAR* CoString(const std::string& text) {
  std::u16string w = vl::W(text);
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
  if (p) std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return p;
}

std::string Text(const WCHAR* s) { return s ? vl::U8(s) : std::string("(null)"); }

// The account a call acts for: the RPC caller, else this thread or process.
vl::sec::TokenPtr Acting() {
  vl::sec::TokenPtr t = vl::sec::CurrentCaller();
  return t ? t : vl::sec::EffectiveToken();
}

class COutsideFake;

// An authentication context's operation object; every call checks the caller.
class CFakeContext
    : public vl::ComClass<CFakeContext, IVLAuthOperation, IVLAuthOperationSecrets, IVLAuthOperationPayload> {
 public:
  void Bind(COutsideFake* owner, ULONG handle) {
    m_owner = owner;
    m_handle = handle;
  }
  HRESULT GetInfo(WCHAR** user, LONG* nameType, uint64_t* verified, ULONG* policyApplies, GUID* guid, ULONG* count,
                  uint64_t** policies) override;
  HRESULT GetLevelInfo(ULONG level, CRYPTOAPI_BLOB* info) override;
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT AuthenticateOSL(ULONG value) override;
  // IVLAuthOperationSecrets, IVLAuthOperationPayload (fakeuserdata.h)
  HRESULT ReadSecrets(ULONG count, VL_SECRET_REQUEST* requests) override;
  HRESULT WriteSecret(const WCHAR* name, const CRYPTOAPI_BLOB* content) override;
  HRESULT DeleteSecret(const WCHAR* name) override;
  HRESULT GetCredentials(const CRYPTOAPI_BLOB* key, CRYPTOAPI_BLOB* credentials) override;

 private:
  COutsideFake* m_owner = nullptr;
  ULONG m_handle = 0;
};

// A user object of the user database.
class CFakeUser : public vl::ComClass<CFakeUser, IVLUserRecord, IVLUserAttributes, IVLUserAttributesEx,
                                      IVLUserSecrets, IVLUserData> {
 public:
  void Bind(COutsideFake* owner, const std::string& name) {
    m_owner = owner;
    m_name = name;
  }
  HRESULT GetRecord(VL_USER_ACCOUNT_RECORD* record) override;
  // Attributes, secrets and data items (fakeuserdata.h)
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT GetAttribute(const WCHAR* name, VARIANT* value) override;
  HRESULT PutAttribute(const WCHAR* name, ULONG flags, const VARIANT* value, const CRYPTOAPI_BLOB* credentials) override;
  HRESULT GetAttributeEx(const WCHAR* name, const CRYPTOAPI_BLOB* credentials, VARIANT* value) override;
  HRESULT SecretExists(const WCHAR* name) override;
  HRESULT GetDataContent(const WCHAR* name, CRYPTOAPI_BLOB* content) override;
  HRESULT SetDataContent(const WCHAR* name, const CRYPTOAPI_BLOB* content) override;
  HRESULT DeleteData(const WCHAR* name) override;

 private:
  COutsideFake* m_owner = nullptr;
  std::string m_name;
};

struct ContextEntry {
  std::string user;
  ULONG nameType = 0;
  uid_t opener = static_cast<uid_t>(-1);
  vl::ComPtr<IUnknown> operation;
};

class COutsideFake : public vl::ComClass<COutsideFake, IVLOutsideFake, IVLComponentInit>,
                     public IVLUserExport,
                     public IVLAuthTokenManager,
                     public IVLOperationList,
                     public IVLAuthDomains,
                     public IVLUserAccounts,
                     public IVLUsers {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLOutsideFake, u"VLOutsideFake")

  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) {
    IUnknown* p = nullptr;
    if (vl::GuidEquals(iid, vl::IidOf<IVLUserExport>()))
      p = static_cast<IVLUserExport*>(this);
    else if (vl::GuidEquals(iid, vl::IidOf<IVLAuthTokenManager>()))
      p = static_cast<IVLAuthTokenManager*>(this);
    else if (vl::GuidEquals(iid, vl::IidOf<IVLOperationList>()))
      p = static_cast<IVLOperationList*>(this);
    else if (vl::GuidEquals(iid, vl::IidOf<IVLAuthDomains>()))
      p = static_cast<IVLAuthDomains*>(this);
    else if (vl::GuidEquals(iid, vl::IidOf<IVLUserAccounts>()))
      p = static_cast<IVLUserAccounts*>(this);
    else if (vl::GuidEquals(iid, vl::IidOf<IVLUsers>()))
      p = static_cast<IVLUsers*>(this);
    if (!p) return E_NOINTERFACE;
    {
      std::lock_guard g(m_lock);
      if (m_refused.count(vl::GuidToString(iid))) return E_NOINTERFACE;
    }
    p->AddRef();
    *ppv = p;
    return S_OK;
  }
  // IVLComponentInit
  HRESULT Init() override {
    std::u16string hold;
    if (vl::RegGetString(vl::HKEY_LOCAL_MACHINE, kFakeScriptKey, u"Hold", hold) == ERROR_SUCCESS) {
      std::lock_guard g(m_lock);
      m_hold = vl::U8(hold);
    }
    JournalLine("Init");
    return S_OK;
  }
  HRESULT Term() override {
    JournalLine(std::string("Term listening=") + (EndpointListens() ? "1" : "0"));
    ReleaseHeld();
    std::map<ULONG, ContextEntry> contexts;
    {
      std::lock_guard g(m_lock);
      contexts.swap(m_contexts);
    }
    return S_OK;
  }

  // IVLOutsideFake
  HRESULT Script(const char* method, HRESULT result, const std::string& data, ULONG value) override {
    if (!method) return E_INVALIDARG;
    std::lock_guard g(m_lock);
    m_script[method] = ScriptEntry{result, data, value};
    return S_OK;
  }
  HRESULT Answer(REFIID iid, bool answer) override {
    std::lock_guard g(m_lock);
    if (answer)
      m_refused.erase(vl::GuidToString(iid));
    else
      m_refused.insert(vl::GuidToString(iid));
    return S_OK;
  }
  HRESULT Hold(const char* method) override {
    std::lock_guard g(m_lock);
    m_hold = method ? method : "";
    return S_OK;
  }
  HRESULT WaitHeld(ULONG n, DWORD ms) override {
    std::unique_lock g(m_lock);
    bool ok = m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_held >= n; });
    return ok ? S_OK : HRESULT_FROM_WIN32(WAIT_TIMEOUT);
  }
  HRESULT Unhold() override {
    ReleaseHeld();
    return S_OK;
  }
  HRESULT History(std::vector<OutsideCall>& calls) override {
    std::lock_guard g(m_lock);
    calls = m_history;
    return S_OK;
  }
  HRESULT Reset() override {
    ReleaseHeld();
    std::map<ULONG, ContextEntry> contexts;
    std::lock_guard g(m_lock);
    m_script.clear();
    m_history.clear();
    m_refused.clear();
    m_held = 0;
    contexts.swap(m_contexts);
    m_userData.Clear();
    return S_OK;
  }

  // IVLUserExport
  HRESULT ExportUser(const WCHAR* user, ULONG nameType, ULONG value, CRYPTOAPI_BLOB* exported) override {
    if (!exported) return E_POINTER;
    std::string name = user ? vl::U8(user) : std::string("(null)");
    ScriptEntry e = Call("ExportUser", name + " " + std::to_string(nameType) + " " + std::to_string(value), name);
    if (SUCCEEDED(e.result)) Hand(e.data, exported);
    return e.result;
  }
  HRESULT ExportAllUsers(ULONG value, ULONG* result, CRYPTOAPI_BLOB* exported) override {
    if (!result || !exported) return E_POINTER;
    ScriptEntry e = Call("ExportAllUsers", std::to_string(value), std::to_string(value));
    if (SUCCEEDED(e.result)) {
      *result = e.value;
      Hand(e.data, exported);
    }
    return e.result;
  }

  // IVLAuthTokenManager: Passthrough answers from its script (args "<token> <command>
  // <input hex>"); the other methods are not offered.
  HRESULT EnumTokens(IUnknown**) override { return E_NOTIMPL; }
  HRESULT GetTokenName(const GUID*, VLAuthTokenName*) override { return E_NOTIMPL; }
  HRESULT SetSetting(const GUID*, ULONG, const CRYPTOAPI_BLOB*) override { return E_NOTIMPL; }
  HRESULT GetSetting(const GUID*, ULONG, CRYPTOAPI_BLOB*) override { return E_NOTIMPL; }
  HRESULT Enroll(const GUID*, ULONG, const CRYPTOAPI_BLOB*, CRYPTOAPI_BLOB*) override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Export(const GUID*, ULONG, CRYPTOAPI_BLOB*) override { return E_NOTIMPL; }
  HRESULT Import(const GUID*, ULONG, const CRYPTOAPI_BLOB*) override { return E_NOTIMPL; }
  HRESULT IsEnrolled(const GUID*, const WCHAR*, ULONG) override { return E_NOTIMPL; }
  HRESULT Delete(const GUID*, ULONG, const WCHAR*, ULONG) override { return E_NOTIMPL; }
  HRESULT Passthrough(const GUID* token, ULONG command, const CRYPTOAPI_BLOB* input,
                      CRYPTOAPI_BLOB* output) override {
    if (!token || !output) return E_POINTER;
    output->cbData = 0;
    output->pbData = nullptr;
    const std::string type = vl::GuidToString(*token);
    ScriptEntry e = Call("Passthrough", type + " " + std::to_string(command) + " " + HexBytes(input), type);
    if (SUCCEEDED(e.result)) Hand(e.data, output);
    return e.result;
  }

  // IVLOperationList: each context answers only the account that opened it and the
  // system account.
  HRESULT OpenContext(const WCHAR* user, ULONG nameType, ULONG* handle) override {
    if (!handle) return E_POINTER;
    *handle = 0;
    ScriptEntry e = Call("OpenContext", Text(user) + " " + std::to_string(nameType), Text(user));
    if (FAILED(e.result)) return e.result;
    vl::ComPtr<IUnknown> op;
    HRESULT hr = vl::CreateComInstance<CFakeContext>(nullptr, IID_IUnknown, reinterpret_cast<void**>(op.GetAddressOf()));
    if (FAILED(hr)) return hr;
    std::lock_guard g(m_lock);
    ULONG h = ++m_lastHandle;
    static_cast<CFakeContext*>(static_cast<IVLAuthOperation*>(op.Get()))->Bind(this, h);
    m_contexts[h] = ContextEntry{Text(user), nameType, Acting()->uid, op};
    *handle = h;
    return e.result;
  }
  HRESULT CloseContext(ULONG handle) override {
    Call("CloseContext", std::to_string(handle), "");
    vl::ComPtr<IUnknown> op;
    std::lock_guard g(m_lock);
    auto it = m_contexts.find(handle);
    if (it == m_contexts.end() || !MayUse(it->second)) return kUnknownHandle;
    op = it->second.operation;
    m_contexts.erase(it);
    return S_OK;
  }
  HRESULT FindContext(ULONG handle, IUnknown** operation) override {
    if (!operation) return E_POINTER;
    *operation = nullptr;
    Call("FindContext", std::to_string(handle), "");
    std::lock_guard g(m_lock);
    auto it = m_contexts.find(handle);
    if (it == m_contexts.end() || !MayUse(it->second)) return kUnknownHandle;
    *operation = it->second.operation.Get();
    (*operation)->AddRef();
    return S_OK;
  }
  // The context's user and name type, for a caller that may use it.
  HRESULT Context(ULONG handle, ContextEntry& out) {
    std::lock_guard g(m_lock);
    auto it = m_contexts.find(handle);
    if (it == m_contexts.end() || !MayUse(it->second)) return kUnknownHandle;
    out.user = it->second.user;
    out.nameType = it->second.nameType;
    return S_OK;
  }

  // IVLAuthDomains: only the last authentication ("<user>:<secret>" as its data).
  HRESULT EnumDomains(IUnknown** enumerator) override {
    if (enumerator) *enumerator = nullptr;
    return E_NOTIMPL;
  }
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT GetDomainStatus(const WCHAR*, DWORD*) override { return E_NOTIMPL; }
  HRESULT SetDomainStatus(const WCHAR*, const DWORD*, WCHAR** message) override {
    if (message) *message = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetLastAuthentication(WCHAR** user, ULONG* value, CRYPTOAPI_BLOB* secret) override {
    if (!user || !value || !secret) return E_POINTER;
    ScriptEntry e = Call("GetLastAuthentication", "", "");
    if (FAILED(e.result)) return e.result;
    size_t colon = e.data.find(':');
    *user = CoString(e.data.substr(0, colon));
    *value = e.value;
    Hand(colon == std::string::npos ? std::string() : e.data.substr(colon + 1), secret);
    return e.result;
  }

  // IVLUserAccounts
  HRESULT GetUser(const WCHAR* user, ULONG nameType, IUnknown** userObject) override {
    return UserObject("GetUser", Text(user) + " " + std::to_string(nameType), Text(user), userObject);
  }
  HRESULT CreateUser(const WCHAR* user, ULONG nameType, const WCHAR* second, IUnknown** userObject) override {
    return UserObject("CreateUser", Text(user) + " " + std::to_string(nameType) + " " + Text(second), Text(user),
                      userObject);
  }

  // IVLUsers: the same user objects as IVLUserAccounts (calls recorded as "GetUser").
  HRESULT EnumUserSids(IUnknown** enumerator) override {
    if (enumerator) *enumerator = nullptr;
    return E_NOTIMPL;
  }
  vloutside::FakeUserData& UserData() { return m_userData; }

  // The scripted answer of a call made on one of the fake's objects.
  ScriptEntry ObjectCall(const std::string& method, const std::string& args, const std::string& first) {
    return Call(method, args, first);
  }

 private:
  bool MayUse(const ContextEntry& c) {
    vl::sec::TokenPtr t = Acting();
    return t->IsSystem() || t->uid == c.opener;
  }
  HRESULT UserObject(const std::string& method, const std::string& args, const std::string& name, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ScriptEntry e = Call(method, args, name);
    if (FAILED(e.result)) return e.result;
    vl::ComPtr<IUnknown> user;
    HRESULT hr = vl::CreateComInstance<CFakeUser>(nullptr, IID_IUnknown, reinterpret_cast<void**>(user.GetAddressOf()));
    if (FAILED(hr)) return hr;
    static_cast<CFakeUser*>(static_cast<IVLUserRecord*>(user.Get()))->Bind(this, name);
    *out = user.Detach();
    return e.result;
  }

  // Records the call with its caller, waits while the method is held, and gives the
  // scripted answer.
  ScriptEntry Call(const std::string& method, const std::string& args, const std::string& first) {
    OutsideCall c;
    c.method = method;
    c.args = args;
    vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
    vl::sec::TokenPtr thread = vl::sec::ThreadToken();
    if (caller) {
      c.caller = caller->uid;
      c.session = caller->sessionId;
    }
    if (thread) c.thread = thread->uid;
    ScriptEntry e;
    e.data = method + ":" + first;
    {
      std::unique_lock g(m_lock);
      if (auto it = m_script.find(method); it != m_script.end()) e = it->second;
      if (m_hold == method) {
        ++m_held;
        m_cv.notify_all();
        JournalLine(method + " held");
        unsigned generation = m_generation;
        m_cv.wait(g, [&] { return m_generation != generation; });
      }
      c.result = e.result;
      m_history.push_back(c);
    }
    JournalLine(method + " " + args + " caller=" + UidText(c.caller) + " thread=" + UidText(c.thread) +
                " session=" + (c.session == 0xFFFFFFFF ? std::string("-") : std::to_string(c.session)) + " -> " +
                Hex32(e.result));
    return e;
  }
  static void Hand(const std::string& data, CRYPTOAPI_BLOB* out) {
    out->cbData = 0;
    out->pbData = nullptr;
    if (data.empty()) return;
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(data.size()));
    if (!p) return;
    std::memcpy(p, data.data(), data.size());
    out->cbData = static_cast<DWORD>(data.size());
    out->pbData = p;
  }
  void ReleaseHeld() {
    std::lock_guard g(m_lock);
    m_hold.clear();
    m_held = 0;
    ++m_generation;
    m_cv.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::map<std::string, ScriptEntry> m_script;
  std::set<std::string> m_refused;
  std::vector<OutsideCall> m_history;
  std::string m_hold;
  ULONG m_held = 0;
  unsigned m_generation = 0;
  std::map<ULONG, ContextEntry> m_contexts;
  ULONG m_lastHandle = 0;
  vloutside::FakeUserData m_userData;

  friend class CFakeContext;
  friend class CFakeUser;
};

// GetInfo: the context's user and name type, the scripted value as the verified mask, 1
// as the policy-applies value, and the data's comma-separated hexadecimal policies.
HRESULT CFakeContext::GetInfo(WCHAR** user, LONG* nameType, uint64_t* verified, ULONG* policyApplies, GUID* guid,
                              ULONG* count, uint64_t** policies) {
  if (!user || !nameType || !verified || !policyApplies || !guid || !count || !policies) return E_POINTER;
  ContextEntry c;
  HRESULT found = m_owner->Context(m_handle, c);
  ScriptEntry e = m_owner->ObjectCall("GetInfo", std::to_string(m_handle), "");
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  std::vector<uint64_t> list;
  std::string data = e.data.rfind("GetInfo:", 0) == 0 ? std::string() : e.data;
  for (size_t at = 0; at < data.size();) {
    size_t comma = data.find(',', at);
    list.push_back(std::stoull(data.substr(at, comma - at), nullptr, 16));
    at = comma == std::string::npos ? data.size() : comma + 1;
  }
  *user = CoString(c.user);
  *nameType = static_cast<LONG>(c.nameType);
  *verified = e.value;
  *policyApplies = 1;
  *guid = vl::GuidLiteral("0D5E3C2A-7B41-4F09-A6E8-31C4B2A9F017");
  *count = static_cast<ULONG>(list.size());
  *policies = nullptr;
  if (!list.empty()) {
    *policies = static_cast<uint64_t*>(CoTaskMemAlloc(list.size() * sizeof(uint64_t)));
    if (*policies) std::memcpy(*policies, list.data(), list.size() * sizeof(uint64_t));
  }
  return e.result;
}

HRESULT CFakeContext::GetLevelInfo(ULONG level, CRYPTOAPI_BLOB* info) {
  if (!info) return E_POINTER;
  ContextEntry c;
  HRESULT found = m_owner->Context(m_handle, c);
  ScriptEntry e = m_owner->ObjectCall("GetLevelInfo", std::to_string(m_handle) + " " + std::to_string(level),
                                      std::to_string(level));
  if (FAILED(found)) return found;
  if (SUCCEEDED(e.result)) COutsideFake::Hand(e.data, info);
  return e.result;
}

HRESULT CFakeContext::AuthenticateOSL(ULONG value) {
  ContextEntry c;
  HRESULT found = m_owner->Context(m_handle, c);
  ScriptEntry e = m_owner->ObjectCall("AuthenticateOSL", std::to_string(m_handle) + " " + std::to_string(value), "");
  return FAILED(found) ? found : e.result;
}

// GetRecord: the scripted value as the user kind, one item.
HRESULT CFakeUser::GetRecord(VL_USER_ACCOUNT_RECORD* record) {
  if (!record) return E_POINTER;
  *record = VL_USER_ACCOUNT_RECORD{};
  ScriptEntry e = m_owner->ObjectCall("GetRecord", m_name, m_name);
  if (FAILED(e.result)) return e.result;
  record->text[0] = CoString(m_name);
  record->userKind = e.value;
  record->items = static_cast<VL_USER_ACCOUNT_ITEM*>(CoTaskMemAlloc(sizeof(VL_USER_ACCOUNT_ITEM)));
  if (record->items) {
    *record->items = VL_USER_ACCOUNT_ITEM{};
    record->items->name = CoString("item");
    record->items->value = CoString(m_name);
    record->itemCount = 1;
  }
  return e.result;
}

// ---- Attributes, secrets and data items of the users and contexts ----

// GetAttribute / GetAttributeEx: the stored value (0x80070002 for none); args "<user>
// <name>" and for Ex "<credentials hex>"; a scripted failure is returned with an empty
// value. PutAttribute stores it; args "<user> <name> <flags> <credentials hex>".
HRESULT CFakeUser::GetAttribute(const WCHAR* name, VARIANT* value) {
  if (!value) return E_POINTER;
  VariantInit(value);
  ScriptEntry e = m_owner->ObjectCall("GetAttribute", m_name + " " + Text(name), m_name);
  if (FAILED(e.result)) return e.result;
  return m_owner->UserData().GetAttribute(m_name, Text(name), value);
}

HRESULT CFakeUser::GetAttributeEx(const WCHAR* name, const CRYPTOAPI_BLOB* credentials, VARIANT* value) {
  if (!value) return E_POINTER;
  VariantInit(value);
  ScriptEntry e = m_owner->ObjectCall("GetAttributeEx", m_name + " " + Text(name) + " " + vloutside::FakeHex(credentials),
                                      m_name);
  if (FAILED(e.result)) return e.result;
  return m_owner->UserData().GetAttribute(m_name, Text(name), value);
}

HRESULT CFakeUser::PutAttribute(const WCHAR* name, ULONG flags, const VARIANT* value, const CRYPTOAPI_BLOB* credentials) {
  ScriptEntry e = m_owner->ObjectCall(
      "PutAttribute", m_name + " " + Text(name) + " " + std::to_string(flags) + " " + vloutside::FakeHex(credentials),
      m_name);
  if (FAILED(e.result)) return e.result;
  return m_owner->UserData().PutAttribute(m_name, Text(name), value);
}

// SecretExists: S_OK or S_FALSE; args "<user> <name>".
HRESULT CFakeUser::SecretExists(const WCHAR* name) {
  ScriptEntry e = m_owner->ObjectCall("SecretExists", m_name + " " + Text(name), m_name);
  if (FAILED(e.result)) return e.result;
  return m_owner->UserData().HasSecret(m_name, Text(name)) ? S_OK : S_FALSE;
}

// Data items: args "<user> <name>" (SetDataContent: and the size).
HRESULT CFakeUser::GetDataContent(const WCHAR* name, CRYPTOAPI_BLOB* content) {
  if (!content) return E_POINTER;
  *content = CRYPTOAPI_BLOB{0, nullptr};
  ScriptEntry e = m_owner->ObjectCall("GetDataContent", m_name + " " + Text(name), m_name);
  if (FAILED(e.result)) return e.result;
  return m_owner->UserData().GetData(m_name, Text(name), content);
}

HRESULT CFakeUser::SetDataContent(const WCHAR* name, const CRYPTOAPI_BLOB* content) {
  ScriptEntry e = m_owner->ObjectCall(
      "SetDataContent", m_name + " " + Text(name) + " " + std::to_string(content ? content->cbData : 0), m_name);
  if (FAILED(e.result)) return e.result;
  m_owner->UserData().SetData(m_name, Text(name), content);
  return S_OK;
}

HRESULT CFakeUser::DeleteData(const WCHAR* name) {
  ScriptEntry e = m_owner->ObjectCall("DeleteData", m_name + " " + Text(name), m_name);
  if (FAILED(e.result)) return e.result;
  return m_owner->UserData().DeleteData(m_name, Text(name));
}

// ReadSecrets: the context user's secrets; the scripted data names those the operation
// refuses (comma-separated, E_ACCESSDENIED); a missing one gets 0x80070002. Args
// "<handle> <names...>".
HRESULT CFakeContext::ReadSecrets(ULONG count, VL_SECRET_REQUEST* requests) {
  if (count && !requests) return E_POINTER;
  ContextEntry c;
  HRESULT found = m_owner->Context(m_handle, c);
  std::string names;
  for (ULONG i = 0; i < count; ++i) names += " " + Text(requests[i].name);
  ScriptEntry e = m_owner->ObjectCall("ReadSecrets", std::to_string(m_handle) + names, "");
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  const std::string refused = "," + (e.data.rfind("ReadSecrets:", 0) == 0 ? std::string() : e.data) + ",";
  for (ULONG i = 0; i < count; ++i) {
    const std::string name = Text(requests[i].name);
    if (refused.find("," + name + ",") != std::string::npos)
      requests[i].status = E_ACCESSDENIED;
    else
      requests[i].status = m_owner->UserData().ReadSecret(c.user, name, &requests[i].content);
  }
  return e.result;
}

// WriteSecret args "<handle> <name> <size>"; DeleteSecret "<handle> <name>".
HRESULT CFakeContext::WriteSecret(const WCHAR* name, const CRYPTOAPI_BLOB* content) {
  ContextEntry c;
  HRESULT found = m_owner->Context(m_handle, c);
  ScriptEntry e = m_owner->ObjectCall(
      "WriteSecret", std::to_string(m_handle) + " " + Text(name) + " " + std::to_string(content ? content->cbData : 0), "");
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  m_owner->UserData().WriteSecret(c.user, Text(name), content);
  return S_OK;
}

HRESULT CFakeContext::DeleteSecret(const WCHAR* name) {
  ContextEntry c;
  HRESULT found = m_owner->Context(m_handle, c);
  ScriptEntry e = m_owner->ObjectCall("DeleteSecret", std::to_string(m_handle) + " " + Text(name), "");
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  return m_owner->UserData().DeleteSecret(c.user, Text(name));
}

// GetCredentials: "cred:<key text>" (or the scripted data); args "<handle> <key text>".
HRESULT CFakeContext::GetCredentials(const CRYPTOAPI_BLOB* key, CRYPTOAPI_BLOB* credentials) {
  if (!credentials) return E_POINTER;
  *credentials = CRYPTOAPI_BLOB{0, nullptr};
  ContextEntry c;
  HRESULT found = m_owner->Context(m_handle, c);
  const std::string text = vloutside::FakeKeyText(key);
  ScriptEntry e = m_owner->ObjectCall("GetCredentials", std::to_string(m_handle) + " " + text, "");
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  COutsideFake::Hand(e.data.rfind("GetCredentials:", 0) == 0 ? "cred:" + text : e.data, credentials);
  return e.result;
}

}  // namespace

CVLComModule _Module(GUID_NULL, u"vloutsidefake");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_VLOutsideFake, COutsideFake)
