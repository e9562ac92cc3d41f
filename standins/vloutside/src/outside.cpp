// The outside-services stand-in (vloutside/vloutside.h): the user database and its user
// objects over the persistent store (store.h), identification and the server's
// verification with the host's fingerprint engine, server objects, authentication
// contexts, and the client API's outside interfaces. The test build (VL_OUTSIDE_TEST_CONTROL,
// vloutside/fake.h) adds IVLOutsideFake.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "attributes.h"
#include "blobs.h"
#include "failingenum.h"
#include "store.h"
#include "tokens.h"
#include "vlclient/src/servervalue.h"
#include "vlcommon/asn.h"
#include "vlcommon/authinfo.h"
#include "vlcommon/behaviorjs.h"
#include "vlcommon/commodule.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/payload.h"
#include "vlcommon/records.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/authpolicy.h"
#include "vlinterfaces/fpengine.h"
#include "vlinterfaces/outside.h"
#include "vloutside/fake.h"
#include "vloutside/vloutside.h"
#include "vlplatform/alloc.h"
#include "vlplatform/clock.h"
#include "vlplatform/comenum.h"
#include "vlplatform/comobj.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/rpc.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace {

using vloutside::BlobBytes;
using vloutside::Bytes;
using vloutside::Hand;
using vloutside::HexBytes;

struct ScriptEntry {
  HRESULT result = S_OK;
  std::string data;
  ULONG value = 1;
};

constexpr HRESULT kUnknownHandle = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kNoMatch = MakeHResult(0x800704DC);
constexpr HRESULT kNoCredentials = MakeHResult(0x8009030E);  // SEC_E_NO_CREDENTIALS

std::string Hex32(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

std::string UidText(uid_t u) { return u == static_cast<uid_t>(-1) ? "-" : std::to_string(u); }

// The test build's journal (fake.h); the shipped build writes none, since call arguments
// may carry secrets.
void JournalLine(const std::string& line) {
#ifndef VL_OUTSIDE_TEST_CONTROL
  (void)line;
  return;
#endif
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

WCHAR* CoString(const std::u16string& w) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
  if (p) std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return p;
}
WCHAR* CoString(const std::string& text) { return CoString(vl::W(text)); }

std::string Text(const WCHAR* s) { return s ? vl::U8(s) : std::string("(null)"); }

// ---- Names, one-time passwords, the local domain --------------------------------------

HRESULT NewNameEnum(std::vector<std::u16string> names, size_t failAt, HRESULT failure, IUnknown** out) {
  return vloutside::NewFailingEnum<vloutside::NameItems>(std::move(names), failAt, failure, out);
}

// Comma-separated names; no text is no names.
std::vector<std::u16string> SplitNames(const std::string& text) {
  std::vector<std::u16string> out;
  if (text.empty()) return out;
  for (size_t at = 0;;) {
    size_t comma = text.find(',', at);
    out.push_back(vl::W(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// The one domain of a standalone machine: its host name in upper case ("LOCAL" without
// one). Its state is the machine's local configuration: a DWORD named after the domain
// under kLocalDomainsKey (not 0: enabled); enabled when there is none.
constexpr char16_t kLocalDomainsKey[] = u"SOFTWARE\\Veltrane\\Core\\AuthenticationDomains";
constexpr HRESULT kNoSuchDomain = HRESULT_FROM_WIN32(1355);  // ERROR_NO_SUCH_DOMAIN

std::u16string LocalDomain() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !*name) return u"LOCAL";
  std::string shortName(name);
  shortName = shortName.substr(0, shortName.find('.'));
  return vl::ToUpper(vl::W(shortName));
}

bool IsLocalDomain(const WCHAR* domain) { return domain && vl::EqualsNoCase(domain, LocalDomain()); }

// One-time passwords (RFC 6238): HMAC-SHA1 over the 30-second step, 6 digits.
std::string Totp(const Bytes& key, uint64_t unixSeconds) {
  uint64_t step = unixSeconds / 30;
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i, step >>= 8) msg[i] = static_cast<unsigned char>(step);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), msg, sizeof msg, mac, sizeof mac,
                 &len) ||
      len < 20)
    return {};
  const unsigned off = mac[len - 1] & 0x0F;
  const uint32_t bin = (uint32_t{mac[off] & 0x7Fu} << 24) | (uint32_t{mac[off + 1]} << 16) |
                       (uint32_t{mac[off + 2]} << 8) | mac[off + 3];
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", bin % 1000000u);
  vl::SecureWipe(mac, sizeof mac);
  return digits;
}

// RFC 4648 base 32 without padding.
std::string Base32(const Bytes& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

uint64_t UnixNow() {
  // FILETIME: 100 ns since 1601; 11644473600 s to 1970.
  return vl::CurrentClock().FileTimeNow() / 10000000ull - 11644473600ull;
}

// A CoTaskMem copy of a secret text; the local copy is wiped.
WCHAR* CoSecret(std::string& text) {
  std::u16string w = vl::W(text);
  WCHAR* p = CoString(w);
  vl::SecureWipe(w.data(), w.size() * sizeof(char16_t));
  vl::SecureWipe(text.data(), text.size());
  return p;
}

void ClearBlob(CRYPTOAPI_BLOB* b) {
  if (!b) return;
  b->cbData = 0;
  b->pbData = nullptr;
}

// The account a call acts for: the RPC caller, else this thread or process.
vl::sec::TokenPtr Acting() {
  vl::sec::TokenPtr t = vl::sec::CurrentCaller();
  return t ? t : vl::sec::EffectiveToken();
}

std::string UpperU8(std::u16string_view s) { return vl::U8(vl::ToUpper(s)); }

// The database key of a user: "S:" and the SID (through the host's name translator),
// or "N:" and the name when no SID is known.
std::string KeyOf(const WCHAR* user, ULONG nameType) {
  std::u16string name = user ? user : u"";
  if (nameType == VL_USER_NAME_SID) return "S:" + UpperU8(name);
  vl::ComPtr<IVLNameTranslator> tr;
  if (SUCCEEDED(vlcore::GetNameTranslator(tr)) && tr) {
    CVLNameResult r;
    const DWORD want = VL_USER_NAME_SID;
    if (SUCCEEDED(tr->TranslateNames(name.c_str(), nameType, 1, &want, r.Receive()))) {
      const VL_NAME_ENTRY* e = r.GetName(want);
      if (e && e->status == S_OK && e->name && *e->name) return "S:" + UpperU8(e->name);
    }
  }
  return "N:" + UpperU8(name);
}

// Who may read or change whose records. The account a call acts for is the thread's
// impersonation token, else the RPC caller, else the process. It acts for itself; the
// system account and the administrators (the Administrators group of its token, or the
// policy provider's IsAdmin) act for anyone.
vl::sec::TokenPtr Actor() {
  vl::sec::TokenPtr t = vl::sec::ThreadToken();
  return t ? t : Acting();
}

std::string OwnKey(const vl::sec::Token& t) { return "S:" + UpperU8(vl::W(t.user.ToString())); }

bool Privileged(const vl::sec::Token& t) {
  if (t.IsSystem() || t.IsAdministrator()) return true;
  vl::ComPtr<IVLAuthenticationPolicyEx> policy;
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&policy));
  if (FAILED(hr) || !policy) return false;
  const std::u16string sid = vl::W(t.user.ToString());
  return policy->IsAdmin(sid.c_str(), VL_USER_NAME_SID) == S_OK;
}

bool ActorPrivileged() {
  vl::sec::TokenPtr t = Actor();
  return t && Privileged(*t);
}

// Whether the acting account may read or change the records of the user of that key.
bool MayActFor(const std::string& key) {
  vl::sec::TokenPtr t = Actor();
  return t && (t->IsSystem() || t->IsAdministrator() || key == OwnKey(*t) || Privileged(*t));
}
// The same for a named user; the name is translated only when the token alone does not
// decide.
bool MayActFor(const WCHAR* user, ULONG nameType) {
  vl::sec::TokenPtr t = Actor();
  if (!t) return false;
  if (t->IsSystem() || t->IsAdministrator()) return true;
  return KeyOf(user, nameType) == OwnKey(*t) || Privileged(*t);
}

bool ValidFinger(LONG f) { return f >= 0 && f <= 9; }

DWORD MaskOf(const std::map<LONG, Bytes>& fingers) {
  DWORD m = 0;
  for (auto& [f, t] : fingers)
    if (ValidFinger(f)) m |= 1u << f;
  return m;
}

// The engine's matcher, from the host object.
HRESULT NewMatcher(vl::ComPtr<IVLFPMatcher>& out) {
  vl::ComPtr<IVLFPEngine> engine;
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&engine));
  if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !engine)) return E_POINTER;
  if (FAILED(hr)) return hr;
  return engine->CreateMatcher(out.ReleaseAndGetAddressOf());
}

// A feature set as a capture hands it out: an encoded, protected VL_BIO_SAMPLE.
HRESULT OpenFeatures(const BYTE* p, DWORD cb, CVLBioSample& out) {
  if (!p || !cb) return E_INVALIDARG;
  CRYPTOAPI_BLOB b{cb, const_cast<BYTE*>(p)};
  HRESULT hr = out.Decode(&b);
  if (FAILED(hr)) return hr;
  return vl::Guard([&] { out.Unprotect(); });
}

struct MatchResult {
  bool matched = false;
  LONG finger = -1;
  LONG score = 0;
};

// Compares a feature set with templates (encoded, unprotected samples by finger).
HRESULT MatchTemplates(IVLFPMatcher* matcher, const std::map<LONG, Bytes>& templates, VL_BIO_SAMPLE& features,
                       MatchResult& out) {
  out = MatchResult{};
  std::vector<std::unique_ptr<CVLBioSample>> owned;
  std::vector<VL_BIO_SAMPLE*> list;
  std::vector<LONG> fingers;
  for (auto& [finger, t] : templates) {
    auto s = std::make_unique<CVLBioSample>();
    CRYPTOAPI_BLOB b{static_cast<DWORD>(t.size()), reinterpret_cast<BYTE*>(const_cast<char*>(t.data()))};
    if (FAILED(s->Decode(&b))) continue;
    list.push_back(s.get());
    fingers.push_back(finger);
    owned.push_back(std::move(s));
  }
  if (list.empty()) return S_FALSE;
  LONG score = 0, index = -1, matched = 0;
  HRESULT hr = matcher->MatchEx(1, static_cast<LONG>(list.size()), list.data(), &features, &score, &index, &matched);
  if (FAILED(hr)) return hr;
  if (!matched) return S_FALSE;
  out.matched = true;
  out.score = score;
  out.finger = index >= 0 && static_cast<size_t>(index) < fingers.size() ? fingers[index] : -1;
  return S_OK;
}

// The templates record of the server: VL_DATABASE_DATA whose time is the version and
// whose data is SEQUENCE OF {INT finger, OCTETS template}.
void EncodeTemplatesRecord(const vloutside::ServerUser& u, CHeapBlob& out) {
  CVLAsnSequence list;
  for (auto& [finger, t] : u.templates) {
    CVLAsnSequence one;
    one.AddInt(finger).AddBlob(static_cast<DWORD>(t.size()), t.data());
    list.AddSequence(one);
  }
  CHeapBlob data;
  list.Encode(data);
  CPersistentBlob rec;
  rec.dwVersion = 1;
  rec.ftTime = vl::U64ToFileTime(u.templateVersion);
  rec.SetOwner(u.name.c_str());
  rec.dwOwnerNameType = u.nameType;
  rec.SetName(u"Templates");
  rec.SetData(data.cbData, data.pbData);
  rec.Encode(out);
}

HRESULT DecodeTemplatesRecord(const CRYPTOAPI_BLOB* blob, uint64_t& version, std::map<LONG, Bytes>& templates) {
  CPersistentBlob rec;
  HRESULT hr = rec.Decode(blob);
  if (FAILED(hr)) return hr;
  version = vl::FileTimeToU64(rec.ftTime);
  templates.clear();
  CVLAsnSequence list;
  if (rec.Data.cbData && !list.Decode(&rec.Data)) return NTE_BAD_DATA;
  return vl::Guard([&]() -> HRESULT {
    for (DWORD i = 0; i < list.Count(); ++i) {
      CVLAsnSequence one;
      if (!list.ReadSequence(one)) return NTE_BAD_DATA;
      int32_t finger = -1;
      CHeapBlob t;
      one.ReadInt(finger).ReadBlob(t);
      if (!ValidFinger(finger) || !t.cbData) return NTE_BAD_DATA;
      templates[finger] = Bytes(reinterpret_cast<const char*>(t.pbData), t.cbData);
    }
    return S_OK;
  });
}

struct ContextEntry {
  std::string user;
  ULONG nameType = 0;
  uid_t opener = static_cast<uid_t>(-1);
  vl::ComPtr<IUnknown> operation;
};

// What the component and the objects it hands out share: the store, scripts, history
// and the open contexts. Objects keep it alive beyond the component.
class Core {
 public:
  Core() : store(vl::paths::StateDir() + "/" + kOutsideStoreFile) { m_refused = DefaultRefused(); }

  // The full-volume-encryption settings of the test build: setting 2 is what setting 0
  // reads, setting 3 what setting 1 reads; the master key, made once, unless scripted.
  HRESULT FveSetting(int slot, WCHAR** value) {
    std::lock_guard g(m_lock);
    auto it = m_fve.find(slot);
    if (it == m_fve.end()) return kNotFound;
    *value = CoString(it->second);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  void SetFveSetting(int slot, const WCHAR* value) {
    std::lock_guard g(m_lock);
    m_fve[slot] = value ? value : u"";
  }
  // Endpoints by session.
  void SetEndpoint(ULONG session, std::u16string endpoint) {
    std::lock_guard g(m_lock);
    m_endpoints[session] = std::move(endpoint);
  }
  bool DropEndpoint(ULONG session) {
    std::lock_guard g(m_lock);
    return m_endpoints.erase(session) != 0;
  }
  std::map<ULONG, std::u16string> Endpoints() {
    std::lock_guard g(m_lock);
    return m_endpoints;
  }
  Bytes MasterKey() {
    std::lock_guard g(m_lock);
    if (m_masterKey.empty()) {
      m_masterKey.resize(32);
      vl::RandomBytes(m_masterKey.data(), m_masterKey.size());
    }
    return m_masterKey;
  }

  vloutside::Store store;
  // Attribute values and secrets, by user key, in the users' records of the store.
  vloutside::AttributeStore attributes{store};
  // The token manager and what it uses of this component (set by the component).
  std::unique_ptr<vloutside::TokenSite> tokenSite;
  std::unique_ptr<vloutside::TokenManager> tokens;

  // Records the call with its caller, waits while the method is held, and gives the
  // scripted answer (a default one without a script).
  ScriptEntry Call(const std::string& method, const std::string& args, const std::string& first,
                   bool* scripted = nullptr) {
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
    if (scripted) *scripted = false;
    {
      std::unique_lock g(m_lock);
      if (auto it = m_script.find(method); it != m_script.end()) {
        e = it->second;
        if (scripted) *scripted = true;
      }
      if (m_hold == method) {
        ++m_held;
        m_cv.notify_all();
        JournalLine(method + " held");
        unsigned generation = m_generation;
        m_cv.wait(g, [&] { return m_generation != generation; });
      }
      c.result = e.result;
#ifdef VL_OUTSIDE_TEST_CONTROL
      // The test build's record of calls keeps the newest only; the shipped build keeps none.
      m_history.push_back(c);
      if (m_history.size() > kOutsideHistoryLimit) m_history.pop_front();
#endif
    }
    JournalLine(method + " " + args + " caller=" + UidText(c.caller) + " thread=" + UidText(c.thread) +
                " session=" + (c.session == 0xFFFFFFFF ? std::string("-") : std::to_string(c.session)) + " -> " +
                Hex32(e.result));
    return e;
  }
  // A call of a method that answers from the store: S_OK, or a scripted failure.
  HRESULT Gate(const std::string& method, const std::string& args) {
    bool scripted = false;
    ScriptEntry e = Call(method, args, "", &scripted);
    return scripted && FAILED(e.result) ? e.result : S_OK;
  }

  // Server settings by user key, then by upper-case name: the value's DER form.
  void SetSettings(const std::string& key, std::map<std::string, std::string> values) {
    std::lock_guard g(m_lock);
    m_settings[key] = std::move(values);
  }
  bool Setting(const std::string& key, const std::string& upperName, std::string& der) {
    std::lock_guard g(m_lock);
    auto user = m_settings.find(key);
    if (user == m_settings.end()) return false;
    auto it = user->second.find(upperName);
    if (it == user->second.end()) return false;
    der = it->second;
    return true;
  }

  // Application-data subscriptions: the cookie (never 0), the path, the account and the
  // event descriptor, which is the subscription's own.
  ULONG Subscribe(const std::string& upperPath, uid_t uid, int fd) {
    std::lock_guard g(m_lock);
    do ++m_lastCookie;
    while (m_lastCookie == 0 || m_subscriptions.count(m_lastCookie));
    m_subscriptions[m_lastCookie] = Subscription{upperPath, uid, fd};
    return m_lastCookie;
  }
  HRESULT Unsubscribe(ULONG cookie, const vl::sec::Token& actor) {
    int fd = -1;
    {
      std::lock_guard g(m_lock);
      auto it = m_subscriptions.find(cookie);
      if (it == m_subscriptions.end()) return E_INVALIDARG;
      if (!actor.IsSystem() && actor.uid != it->second.uid) return E_ACCESSDENIED;
      fd = it->second.fd;
      m_subscriptions.erase(it);
    }
    close(fd);
    return S_OK;
  }
  ULONG Signal(const std::string& upperPath) {
    std::lock_guard g(m_lock);
    ULONG n = 0;
    for (auto& [cookie, sub] : m_subscriptions) {
      if (sub.path != upperPath) continue;
      uint64_t one = 1;
      // The counter is the event's state; a full counter is still signalled.
      if (write(sub.fd, &one, sizeof one) == sizeof one || errno == EAGAIN) ++n;
    }
    return n;
  }
  void DropSubscriptions() {
    std::lock_guard g(m_lock);
    for (auto& [cookie, sub] : m_subscriptions) close(sub.fd);
    m_subscriptions.clear();
  }

  HRESULT Script(const char* method, HRESULT result, const std::string& data, ULONG value) {
    std::lock_guard g(m_lock);
    m_script[method] = ScriptEntry{result, data, value};
    return S_OK;
  }
  void SetAnswer(REFIID iid, bool answer) {
    std::lock_guard g(m_lock);
    if (answer)
      m_refused.erase(vl::GuidToString(iid));
    else
      m_refused.insert(vl::GuidToString(iid));
  }
  bool Refused(REFIID iid) {
    std::lock_guard g(m_lock);
    return m_refused.count(vl::GuidToString(iid)) != 0;
  }
  void SetHold(const std::string& method) {
    std::lock_guard g(m_lock);
    m_hold = method;
  }
  HRESULT WaitHeld(ULONG n, DWORD ms) {
    std::unique_lock g(m_lock);
    bool ok = m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_held >= n; });
    return ok ? S_OK : HRESULT_FROM_WIN32(WAIT_TIMEOUT);
  }
  void ReleaseHeld() {
    std::lock_guard g(m_lock);
    m_hold.clear();
    m_held = 0;
    ++m_generation;
    m_cv.notify_all();
  }
  std::vector<OutsideCall> History() {
    std::lock_guard g(m_lock);
    return {m_history.begin(), m_history.end()};
  }
  void Reset() {
    ReleaseHeld();
    std::map<ULONG, ContextEntry> contexts;
    std::lock_guard g(m_lock);
    m_script.clear();
    m_settings.clear();
    m_history.clear();
    m_refused = DefaultRefused();
    m_fve.clear();
    m_endpoints.clear();
    m_held = 0;
    contexts.swap(m_contexts);
  }
  void DropContexts() {
    std::map<ULONG, ContextEntry> contexts;
    std::lock_guard g(m_lock);
    contexts.swap(m_contexts);
  }

  ULONG AddContext(ContextEntry entry) {
    std::lock_guard g(m_lock);
    ULONG h = ++m_lastHandle;
    m_contexts[h] = std::move(entry);
    return h;
  }
  // The context's entry, for a caller that may use it.
  HRESULT Context(ULONG handle, ContextEntry& out, bool erase = false) {
    std::lock_guard g(m_lock);
    auto it = m_contexts.find(handle);
    if (it == m_contexts.end() || !MayUse(it->second)) return kUnknownHandle;
    out = it->second;
    if (erase) m_contexts.erase(it);
    return S_OK;
  }

  // The server's user of a name: matched by SID for name type 8, else by name.
  bool FindServerUser(const WCHAR* user, ULONG nameType, std::string& key, vloutside::ServerUser& out) {
    if (!user || !*user) return false;
    const std::string upper = UpperU8(user);
    for (auto& [k, u] : store.ServerUsers()) {
      bool match = nameType == VL_USER_NAME_SID ? u.sidKey == "S:" + upper || k == "S:" + upper
                                                : UpperU8(u.name) == upper || k == "N:" + upper;
      if (match) {
        key = k;
        out = u;
        return true;
      }
    }
    return false;
  }

 private:
  // The application component is absent until a test installs it (Answer).
  static std::set<std::string> DefaultRefused() { return {vl::GuidToString(vloutside::IID_IVLOTPApplication)}; }

  static bool MayUse(const ContextEntry& c) {
    vl::sec::TokenPtr t = Acting();
    return t->IsSystem() || t->uid == c.opener;
  }

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::map<std::string, ScriptEntry> m_script;
  std::set<std::string> m_refused;
  std::deque<OutsideCall> m_history;
  std::string m_hold;
  ULONG m_held = 0;
  unsigned m_generation = 0;
  std::map<ULONG, ContextEntry> m_contexts;
  ULONG m_lastHandle = 0;
  std::map<int, std::u16string> m_fve;
  std::map<ULONG, std::u16string> m_endpoints;
  Bytes m_masterKey;
  std::map<std::string, std::map<std::string, std::string>> m_settings;
  struct Subscription {
    std::string path;
    uid_t uid;
    int fd;
  };
  std::map<ULONG, Subscription> m_subscriptions;
  ULONG m_lastCookie = 0;

 public:
  // Token records of the server's users and the time stamps of local items, kept in
  // memory for the component's life.
  struct TokenRecord {
    Bytes data;
    uint64_t stamp = 0;
  };
  using TokenRecords = std::map<std::u16string, TokenRecord>;  // by record name
  TokenRecords Records(const std::string& serverKey, const std::string& type) {
    std::lock_guard g(m_lock);
    return m_records[serverKey][type];
  }
  void SetRecords(const std::string& serverKey, const std::string& type, TokenRecords records) {
    std::lock_guard g(m_lock);
    m_records[serverKey][type] = std::move(records);
  }
  void ClearRecords(const std::string& serverKey) {
    std::lock_guard g(m_lock);
    m_records.erase(serverKey);
  }
  void Stamp(const std::string& userKey, const std::u16string& upperItem, bool erase = false) {
    std::lock_guard g(m_lock);
    if (erase)
      m_stamps[userKey].erase(upperItem);
    else
      m_stamps[userKey][upperItem] = vl::CurrentClock().FileTimeNow();
  }
  uint64_t StampOf(const std::string& userKey, const std::u16string& upperItem) {
    std::lock_guard g(m_lock);
    auto u = m_stamps.find(userKey);
    if (u == m_stamps.end()) return 0;
    auto it = u->second.find(upperItem);
    return it == u->second.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, std::map<std::string, TokenRecords>> m_records;
  std::map<std::string, std::map<std::u16string, uint64_t>> m_stamps;
};

using CorePtr = std::shared_ptr<Core>;

// What the token manager uses of the component.
class CoreTokenSite : public vloutside::TokenSite {
 public:
  explicit CoreTokenSite(Core& core) : m_core(core) {}
  vloutside::TokenAnswer Record(const std::string& method, const std::string& args) override {
    bool scripted = false;
    ScriptEntry e = m_core.Call(method, args, "", &scripted);
    return vloutside::TokenAnswer{scripted ? e.result : S_OK, e.data, e.value, scripted};
  }
  HRESULT ContextUser(ULONG handle, std::u16string& user, ULONG& nameType) override {
    ContextEntry c;
    HRESULT hr = m_core.Context(handle, c);
    if (FAILED(hr)) return hr;
    user = vl::W(c.user);
    nameType = c.nameType;
    return S_OK;
  }
  bool MayActFor(const WCHAR* user, ULONG nameType) override { return ::MayActFor(user, nameType); }
  bool ActorPrivileged() override { return ::ActorPrivileged(); }
  std::string KeyOf(const WCHAR* user, ULONG nameType) override { return ::KeyOf(user, nameType); }
  std::string ActorKey() override {
    vl::sec::TokenPtr t = Actor();
    return t ? OwnKey(*t) : std::string("S:-");
  }
  vloutside::Store& Db() override { return m_core.store; }

 private:
  Core& m_core;
};

// ---- User objects --------------------------------------------------------------------

// A user of the database. Every interface a user object answers is listed here.
class CUserObject : public vl::ComClass<CUserObject, IVLUserData3, IVLUserFingerprints, IVLUserPayload,
                                        IVLUserTemplateVersion, IVLUserKeys, IVLUserPublicKey, IVLUserAccount,
                                        IVLUserRecord, IVLUserAttributes, IVLUserAttributesEx, IVLUserSecrets> {
 public:
  void Bind(CorePtr core, std::string key, const WCHAR* name, ULONG nameType) {
    m_core = std::move(core);
    m_key = std::move(key);
    m_name = name ? name : u"";
    m_nameType = nameType;
  }

  // IVLUserData
  HRESULT GetDataContent(const WCHAR* item, CRYPTOAPI_BLOB* data) override { return GetDataContentEx(item, 0, data); }
  HRESULT SetDataContent(const WCHAR* item, const CRYPTOAPI_BLOB* data) override {
    return SetDataContentEx(item, 0, data);
  }
  HRESULT GetDataContentEx(const WCHAR* item, ULONG flags, CRYPTOAPI_BLOB* data) override {
    if (!item || !data) return E_POINTER;
    ClearBlob(data);
    vloutside::UserRecord r;
    if (!m_core->store.Get(m_key, r)) return kNotFound;
    auto it = r.items.find(vl::ToUpper(item));
    if (it == r.items.end()) return kNotFound;
    return Hand(it->second.data, data);
  }
  HRESULT SetDataContentEx(const WCHAR* item, ULONG flags, const CRYPTOAPI_BLOB* data) override {
    if (!item || !*item) return E_INVALIDARG;
    Bytes bytes = BlobBytes(data);
    HRESULT hr = Update([&](vloutside::UserRecord& r) {
      r.items[vl::ToUpper(item)] = vloutside::DataItem{flags, bytes};
      return S_OK;
    });
    if (SUCCEEDED(hr)) m_core->Stamp(m_key, vl::ToUpper(item));
    return hr;
  }
  HRESULT DeleteData(const WCHAR* item) override {
    if (!item) return E_POINTER;
    HRESULT hr =
        Update([&](vloutside::UserRecord& r) { return r.items.erase(vl::ToUpper(item)) ? S_OK : kNotFound; });
    if (SUCCEEDED(hr)) m_core->Stamp(m_key, vl::ToUpper(item), true);
    return hr;
  }

  // IVLUserData2, IVLUserData3: the item names (as the store keeps them, in upper case)
  // and the time stamps of this component's writes (0 for an item written before it ran).
  // Recorded as "<user>", "<user> <item>".
  HRESULT EnumData(IUnknown** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    HRESULT hr = m_core->Gate("EnumData", vl::U8(m_name));
    if (FAILED(hr)) return hr;
    vloutside::UserRecord r;
    std::vector<std::u16string> names;
    if (m_core->store.Get(m_key, r))
      for (auto& [name, item] : r.items) names.push_back(name);
    return NewNameEnum(std::move(names), static_cast<size_t>(-1), S_FALSE, enumerator);
  }
  HRESULT GetDataTimeStamp(const WCHAR* item, FILETIME* time) override {
    if (!item || !time) return E_POINTER;
    *time = FILETIME{};
    HRESULT hr = m_core->Gate("GetDataTimeStamp", vl::U8(m_name) + " " + Text(item));
    if (FAILED(hr)) return hr;
    vloutside::UserRecord r;
    if (!m_core->store.Get(m_key, r) || !r.items.count(vl::ToUpper(item))) return kNotFound;
    *time = vl::U64ToFileTime(m_core->StampOf(m_key, vl::ToUpper(item)));
    return S_OK;
  }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT ImportData(const WCHAR* item, const CRYPTOAPI_BLOB* data) override {
    HRESULT hr = m_core->Gate("ImportData", vl::U8(m_name) + " " + Text(item) + " " + HexBytes(data));
    if (FAILED(hr)) return hr;
    return SetDataContentEx(item, 0, data);
  }

  // IVLUserFingerprints
  HRESULT GetFingerprint(LONG finger, CRYPTOAPI_BLOB* templ) override {
    if (!templ) return E_POINTER;
    ClearBlob(templ);
    if (!ValidFinger(finger)) return E_INVALIDARG;
    vloutside::UserRecord r;
    if (!m_core->store.Get(m_key, r)) return kNotFound;
    auto it = r.fingers.find(finger);
    return it == r.fingers.end() ? kNotFound : Hand(it->second, templ);
  }
  HRESULT SetFingerprint(LONG finger, const CRYPTOAPI_BLOB* templ) override {
    if (!ValidFinger(finger) || !templ || !templ->cbData || !templ->pbData) return E_INVALIDARG;
    Bytes bytes = BlobBytes(templ);
    return Update([&](vloutside::UserRecord& r) {
      r.fingers[finger] = bytes;
      return S_OK;
    });
  }
  HRESULT GetFingerMask(DWORD* mask) override {
    if (!mask) return E_POINTER;
    vloutside::UserRecord r;
    m_core->store.Get(m_key, r);
    *mask = MaskOf(r.fingers);
    return S_OK;
  }
  HRESULT DeleteFingerprint(LONG finger) override {
    if (!ValidFinger(finger)) return E_INVALIDARG;
    return Update([&](vloutside::UserRecord& r) { return r.fingers.erase(finger) ? S_OK : S_FALSE; });
  }
  HRESULT DropFingerprints() override {
    return Update([&](vloutside::UserRecord& r) {
      r.fingers.clear();
      r.templateVersion = 0;
      return S_OK;
    });
  }

  // IVLUserPayload
  HRESULT GetPayload(CRYPTOAPI_BLOB* payload) override {
    if (!payload) return E_POINTER;
    ClearBlob(payload);
    vloutside::UserRecord r;
    if (!m_core->store.Get(m_key, r) || r.payload.empty()) return kNotFound;
    return Hand(r.payload, payload);
  }
  HRESULT SetPayload(const CRYPTOAPI_BLOB* payload) override {
    Bytes bytes = BlobBytes(payload);
    return Update([&](vloutside::UserRecord& r) {
      r.payload = bytes;
      return S_OK;
    });
  }

  // IVLUserTemplateVersion
  HRESULT GetTemplateVersion(uint64_t* version) override {
    if (!version) return E_POINTER;
    vloutside::UserRecord r;
    m_core->store.Get(m_key, r);
    *version = r.templateVersion;
    return S_OK;
  }
  HRESULT SetTemplates(const CRYPTOAPI_BLOB* record) override {
    if (!record || !record->cbData) return E_INVALIDARG;
    uint64_t version = 0;
    std::map<LONG, Bytes> templates;
    HRESULT hr = DecodeTemplatesRecord(record, version, templates);
    if (FAILED(hr)) return hr;
    return Update([&](vloutside::UserRecord& r) {
      r.fingers = templates;
      r.templateVersion = version;
      return S_OK;
    });
  }

  // IVLUserKeys, IVLUserPublicKey (and the reserved entries of the attribute and secret
  // interfaces)
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT GetPublicKey(CRYPTOAPI_BLOB* key) override {
    if (!key) return E_POINTER;
    ClearBlob(key);
    vloutside::UserRecord r;
    m_core->store.Get(m_key, r);
    return Hand(r.publicKey, key);
  }
  HRESULT SetPublicKey(const CRYPTOAPI_BLOB* key) override {
    Bytes bytes = BlobBytes(key);
    return Update([&](vloutside::UserRecord& r) {
      r.publicKey = bytes;
      return S_OK;
    });
  }

  // IVLUserAccount: the name, the SID when known; user kind 1, or the server's kind.
  HRESULT GetAccount(VL_USER_ACCOUNT_RECORD* record) override {
    if (!record) return E_POINTER;
    *record = VL_USER_ACCOUNT_RECORD{};
    std::string key;
    vloutside::ServerUser su;
    bool server = m_core->FindServerUser(m_name.c_str(), m_nameType, key, su);
    record->text[0] = CoString(m_name);
    record->text[1] = CoString(m_key.rfind("S:", 0) == 0 ? m_key.substr(2) : std::string());
    record->userKind = server ? su.userKind : VL_USER_KIND_LOCAL;
    if (!record->text[0] || !record->text[1]) {
      VlFreeUserAccountRecord(*record);
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // IVLUserAttributes, IVLUserAttributesEx, IVLUserSecrets: values and secrets in memory
  // (0x80070002 for none); a scripted failure of the method is returned (a read then
  // gives an empty value). Recorded as "<user> <name>", the write also with its flags
  // and both with the credentials' bytes in hexadecimal ("-" for none).
  HRESULT GetAttribute(const WCHAR* name, VARIANT* value) override { return ReadAttribute("GetAttribute", name, nullptr, value); }
  HRESULT GetAttributeEx(const WCHAR* name, const CRYPTOAPI_BLOB* credentials, VARIANT* value) override {
    return ReadAttribute("GetAttributeEx", name, credentials, value);
  }
  HRESULT PutAttribute(const WCHAR* name, ULONG flags, const VARIANT* value,
                       const CRYPTOAPI_BLOB* credentials) override {
    ScriptEntry e = m_core->Call("PutAttribute", vl::U8(m_name) + " " + Text(name) + " " + std::to_string(flags) + " " +
                                                     HexBytes(credentials), vl::U8(m_name));
    if (FAILED(e.result)) return e.result;
    if (!MayActFor(m_key)) return E_ACCESSDENIED;
    return m_core->attributes.PutAttribute(m_key, Text(name), value);
  }
  // S_OK when the user has the secret, S_FALSE otherwise.
  HRESULT SecretExists(const WCHAR* name) override {
    ScriptEntry e = m_core->Call("SecretExists", vl::U8(m_name) + " " + Text(name), vl::U8(m_name));
    if (FAILED(e.result)) return e.result;
    if (!MayActFor(m_key)) return E_ACCESSDENIED;
    return m_core->attributes.HasSecret(m_key, Text(name)) ? S_OK : S_FALSE;
  }

  // IVLUserRecord (the client API's account record, scripted): the scripted value as the
  // user kind, one item.
  HRESULT GetRecord(VL_USER_ACCOUNT_RECORD* record) override {
    if (!record) return E_POINTER;
    *record = VL_USER_ACCOUNT_RECORD{};
    const std::string name = vl::U8(m_name);
    ScriptEntry e = m_core->Call("GetRecord", name, name);
    if (FAILED(e.result)) return e.result;
    record->text[0] = CoString(m_name);
    record->userKind = e.value;
    record->items = static_cast<VL_USER_ACCOUNT_ITEM*>(CoTaskMemAlloc(sizeof(VL_USER_ACCOUNT_ITEM)));
    if (record->items) {
      *record->items = VL_USER_ACCOUNT_ITEM{};
      record->items->name = CoString(std::string("item"));
      record->items->value = CoString(name);
      record->itemCount = 1;
    }
    return e.result;
  }

 private:
  // A change of the user's record; the name is kept with it.
  HRESULT Update(const std::function<HRESULT(vloutside::UserRecord&)>& fn) {
    return m_core->store.Update(m_key, [&](vloutside::UserRecord& r) {
      HRESULT hr = fn(r);
      if (SUCCEEDED(hr)) {
        r.name = m_name;
        r.nameType = m_nameType;
      }
      return hr;
    });
  }

  HRESULT ReadAttribute(const char* method, const WCHAR* name, const CRYPTOAPI_BLOB* credentials, VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    std::string args = vl::U8(m_name) + " " + Text(name);
    if (std::string(method) == "GetAttributeEx") args += " " + HexBytes(credentials);
    ScriptEntry e = m_core->Call(method, args, vl::U8(m_name));
    if (FAILED(e.result)) return e.result;
    if (!MayActFor(m_key)) return E_ACCESSDENIED;
    return m_core->attributes.GetAttribute(m_key, Text(name), value);
  }

  CorePtr m_core;
  std::string m_key;
  std::u16string m_name;
  ULONG m_nameType = 0;
};

HRESULT NewUserObject(const CorePtr& core, const WCHAR* user, ULONG nameType, IUnknown** out) {
  vl::ComPtr<IUnknown> obj;
  HRESULT hr = vl::CreateComInstance<CUserObject>(nullptr, IID_IUnknown, reinterpret_cast<void**>(obj.GetAddressOf()));
  if (FAILED(hr)) return hr;
  static_cast<CUserObject*>(static_cast<IVLUserData3*>(obj.Get()))->Bind(core, KeyOf(user, nameType), user, nameType);
  *out = obj.Detach();
  return S_OK;
}

// ---- Server objects ------------------------------------------------------------------

class CServerKey : public vl::ComClass<CServerKey, IVLServerUserKey> {
 public:
  void Bind(Bytes key) { m_key = std::move(key); }
  HRESULT GetKey(CRYPTOAPI_BLOB* key) override {
    if (!key) return E_POINTER;
    return Hand(m_key, key);
  }

 private:
  Bytes m_key;
};

// The server of one user, as GetServerByUserName hands it out.
class CServerObject : public vl::ComClass<CServerObject, IVLServerCredentials, IVLServerUsers, IVLServerSettings,
                                          IVLServerTokenManager> {
 public:
  void Bind(CorePtr core, std::string userKey = {}) {
    m_core = std::move(core);
    m_userKey = std::move(userKey);
  }

  // IVLServerSettings: the user's scripted settings.
  HRESULT GetInfo(DWORD count, VL_SERVER_INFO_EX* items) override {
    if (count && !items) return E_POINTER;
    std::string names;
    for (DWORD i = 0; i < count; ++i) names += (i ? "," : "") + Text(items[i].name);
    HRESULT hr = m_core->Gate("ServerSettings", m_userKey + " " + names);
    if (FAILED(hr)) return hr;
    return vl::Guard([&] {
      for (DWORD i = 0; i < count; ++i) {
        VL_SERVER_INFO_EX& item = items[i];
        vlclient::ClearCoTaskValue(item.value);
        std::string der;
        if (!item.name || !m_core->Setting(m_userKey, UpperU8(item.name), der)) {
          item.hr = kNotFound;
          continue;
        }
        CVLVariant v;
        CRYPTOAPI_BLOB b{static_cast<DWORD>(der.size()), reinterpret_cast<BYTE*>(der.data())};
        if (!v.Decode(&b)) vl::ThrowHr(NTE_BAD_DATA);
        vlclient::CoTaskValueFromVariant(v, item.value);
        item.hr = S_OK;
      }
    });
  }

  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }

  HRESULT Query(const GUID* type, const WCHAR* user, ULONG nameType, CRYPTOAPI_BLOB* reply) override {
    if (!reply) return E_POINTER;
    ClearBlob(reply);
    bool scripted = false;
    ScriptEntry e = m_core->Call("Query", Text(user) + " " + std::to_string(nameType), "", &scripted);
    if (scripted && FAILED(e.result)) return e.result;
    vloutside::ServerUser u;
    if (HRESULT found = Find(type, user, nameType, u); FAILED(found)) return found;
    // A successful script with data: those bytes are the reply.
    if (scripted && !e.data.empty()) return Hand(e.data, reply);
    return vl::Guard([&] {
      CVLAsnSequence seq;
      seq.AddULong(1).AddULong(u.fingerMask ? u.fingerMask : MaskOf(u.templates));
      CHeapBlob enc;
      seq.Encode(enc);
      vl::ThrowIfFailed(Hand(Bytes(reinterpret_cast<const char*>(enc.pbData), enc.cbData), reply));
    });
  }
  HRESULT MayEnroll(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* data) override {
    HRESULT hr = m_core->Gate("MayEnroll", Text(user) + " " + std::to_string(nameType) + " " + HexBytes(data));
    if (FAILED(hr)) return hr;
    vloutside::ServerUser u;
    if (HRESULT found = Find(type, user, nameType, u); FAILED(found)) return found;
    return u.mayEnroll;
  }
  HRESULT Save(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* list,
               const CRYPTOAPI_BLOB* credential, const CRYPTOAPI_BLOB* data, CRYPTOAPI_BLOB* out) override {
    if (out) ClearBlob(out);
    HRESULT hr = m_core->Gate("Save", Text(user) + " " + std::to_string(nameType) + " " + HexBytes(list) + " " +
                                          HexBytes(credential));
    if (FAILED(hr)) return hr;
    vloutside::ServerUser u;
    if (type && !vl::GuidEquals(*type, VL_FP_CREDENTIAL_TYPE)) return SaveRecords(*type, user, nameType, list, credential);
    if (HRESULT found = Find(type, user, nameType, u); FAILED(found)) return found;
    return CheckCredentials(u, list, credential);
  }

  // Token records (a credential type other than the fingerprint's): Save stores the
  // entries of a record map blob under their names; FetchRecords answers a record by
  // name, the record map blob of the records a prefix begins (names in the blob), or in
  // refresh mode 2 the type's first record written in a later second than the sequence's
  // time (none newer: nothing); DeleteTokenEx removes the record of a name, or those a prefix begins. The
  // user credentials are checked as for the fingerprint's save and deletion; without
  // them the account the call acts for decides. Recorded as "<user> <type> <mode or
  // nothing> <names or list in hex> <credentials in hex>".
  HRESULT FetchRecords(const GUID* type, const WCHAR* user, ULONG nameType, ULONG mode, const CRYPTOAPI_BLOB* names,
                       CRYPTOAPI_BLOB* payload) override {
    if (!payload) return E_POINTER;
    ClearBlob(payload);
    bool scripted = false;
    ScriptEntry e = m_core->Call("FetchRecords",
                                 Text(user) + " " + TypeText(type) + " " + std::to_string(mode) + " " + HexBytes(names),
                                 "", &scripted);
    // A scripted failure, or a scripted success with data or other than S_OK, is the answer.
    if (scripted && (FAILED(e.result) || e.result != S_OK || !e.data.empty())) {
      if (SUCCEEDED(e.result)) Hand(e.data, payload);
      return e.result;
    }
    if (!type) return E_INVALIDARG;
    std::string key;
    vloutside::ServerUser u;
    if (!m_core->FindServerUser(user, nameType, key, u)) return HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER);
    Core::TokenRecords records = m_core->Records(key, TypeText(type));
    if (records.empty()) return kNotFound;
    if (mode == 2) {
      CVLAsnSequence seq;
      FILETIME since{};
      if (!names || !seq.Decode(names) || FAILED(vl::Guard([&] { seq.ReadFileTime(since); }))) return NTE_BAD_DATA;
      for (auto& [name, rec] : records)
        if (rec.stamp / 10000000 > vl::FileTimeToU64(since) / 10000000) return Hand(rec.data, payload);
      return S_OK;
    }
    const std::u16string wanted = names ? VlRecordTextFromBlob(*names) : std::u16string();
    if (auto it = records.find(wanted); it != records.end()) return Hand(it->second.data, payload);
    smDataMap map;
    for (auto& [name, rec] : records)
      if (!wanted.empty() && name.rfind(wanted, 0) == 0)
        map.emplace_back(name, CComBlob(static_cast<DWORD>(rec.data.size()), rec.data.data()));
    if (map.empty()) return kNotFound;
    CHeapBlob blob;
    HRESULT hr = _blob_from_Map(wanted.c_str(), map, blob);
    if (FAILED(hr)) return hr;
    return Hand(Bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData), payload);
  }
  HRESULT DeleteTokenEx(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* names,
                        const CRYPTOAPI_BLOB* credentials) override {
    HRESULT hr = m_core->Gate("DeleteTokenEx", Text(user) + " " + TypeText(type) + " " + HexBytes(names) + " " +
                                                   HexBytes(credentials));
    if (FAILED(hr)) return hr;
    if (!type) return E_INVALIDARG;
    std::string key;
    vloutside::ServerUser u;
    if (!m_core->FindServerUser(user, nameType, key, u)) return HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER);
    const CRYPTOAPI_BLOB empty{0, nullptr};
    hr = RecordCredentials(u, user, nameType, &empty, credentials);
    if (FAILED(hr)) return hr;
    const std::u16string wanted = names ? VlRecordTextFromBlob(*names) : std::u16string();
    Core::TokenRecords records = m_core->Records(key, TypeText(type));
    size_t removed = records.erase(wanted);
    for (auto it = records.begin(); !wanted.empty() && it != records.end();)
      if (it->first.rfind(wanted, 0) == 0) {
        it = records.erase(it);
        ++removed;
      } else {
        ++it;
      }
    m_core->SetRecords(key, TypeText(type), std::move(records));
    return removed ? S_OK : kNotFound;
  }
  HRESULT Delete(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* credential) override {
    HRESULT hr = m_core->Gate("Delete", Text(user) + " " + std::to_string(nameType) + " " + HexBytes(credential));
    if (FAILED(hr)) return hr;
    vloutside::ServerUser u;
    if (HRESULT found = Find(type, user, nameType, u); FAILED(found)) return found;
    // Without user credentials the account the call acts for decides: the user, an
    // administrator or the system account.
    if (!credential || !credential->cbData) return MayActFor(user, nameType) ? S_OK : E_ACCESSDENIED;
    const CRYPTOAPI_BLOB empty{0, nullptr};
    return CheckCredentials(u, &empty, credential);
  }
  HRESULT Verify(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* features,
                 CRYPTOAPI_BLOB* payload, CRYPTOAPI_BLOB* publicKey, CRYPTOAPI_BLOB* data,
                 CRYPTOAPI_BLOB* templates) override {
    VL_TRACE_SCOPE("vloutside::Server::Verify");
    if (!payload || !publicKey || !data || !templates) return E_POINTER;
    ClearBlob(payload);
    ClearBlob(publicKey);
    ClearBlob(data);
    ClearBlob(templates);
    HRESULT hr = m_core->Gate("Verify", Text(user) + " " + std::to_string(nameType));
    if (FAILED(hr)) return hr;
    vloutside::ServerUser u;
    if (HRESULT found = Find(type, user, nameType, u); FAILED(found)) return found;
    if (u.templates.empty()) return kNoCredentials;
    // SEQUENCE {UINT version, TIME, OCTETS feature set}
    CVLAsnSequence seq;
    if (!features || !seq.Decode(features)) return NTE_BAD_DATA;
    CHeapBlob set;
    hr = vl::Guard([&] {
      uint32_t version = 0;
      FILETIME when{};
      seq.ReadULong(version).ReadFileTime(when).ReadBlob(set);
    });
    if (FAILED(hr)) return NTE_BAD_DATA;
    CVLBioSample sample;
    hr = OpenFeatures(set.pbData, set.cbData, sample);
    if (FAILED(hr)) return hr;
    vl::ComPtr<IVLFPMatcher> matcher;
    hr = NewMatcher(matcher);
    if (FAILED(hr)) return hr;
    MatchResult m;
    hr = MatchTemplates(matcher.Get(), u.templates, sample, m);
    if (FAILED(hr)) return hr;
    _vlScope.Trace(0, "matched %d finger %d score %d", m.matched ? 1 : 0, static_cast<int>(m.finger),
                   static_cast<int>(m.score));
    if (!m.matched) return kNoMatch;
    return vl::Guard([&] {
      CHeapBlob rec;
      EncodeTemplatesRecord(u, rec);
      vl::ThrowIfFailed(Hand(u.payload, payload));
      vl::ThrowIfFailed(Hand(u.publicKey, publicKey));
      vl::ThrowIfFailed(Hand(u.data, data));
      vl::ThrowIfFailed(Hand(Bytes(reinterpret_cast<const char*>(rec.pbData), rec.cbData), templates));
    });
  }

  // IVLServerUsers
  HRESULT GetUser(const WCHAR* user, ULONG nameType, VL_SERVER_USER_RECORD* record) override {
    if (!record) return E_POINTER;
    *record = VL_SERVER_USER_RECORD{};
    HRESULT hr = m_core->Gate("ServerGetUser", Text(user) + " " + std::to_string(nameType));
    if (FAILED(hr)) return hr;
    std::string key;
    vloutside::ServerUser u;
    if (!m_core->FindServerUser(user, nameType, key, u)) return kNotFound;
    vl::ComPtr<IUnknown> k;
    hr = vl::CreateComInstance<CServerKey>(nullptr, IID_IUnknown, reinterpret_cast<void**>(k.GetAddressOf()));
    if (FAILED(hr)) return hr;
    static_cast<CServerKey*>(static_cast<IVLServerUserKey*>(k.Get()))->Bind(u.publicKey);
    record->account.text[0] = CoString(u.name);
    record->account.userKind = u.userKind;
    record->key = k.Detach();
    return S_OK;
  }

 private:
  HRESULT Find(const GUID* type, const WCHAR* user, ULONG nameType, vloutside::ServerUser& u) {
    if (!type || !vl::GuidEquals(*type, VL_FP_CREDENTIAL_TYPE)) return E_INVALIDARG;
    std::string key;
    return m_core->FindServerUser(user, nameType, key, u) ? S_OK : HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER);
  }

  // The user credentials of a save or a deletion: a DER VL_AUTHENTICATION_INFO of kind 6
  // whose signature, checked with the user's public key (a PUBLICKEYBLOB), covers the
  // message and the time under the machine's message-credential key. E_ACCESSDENIED for
  // anything else.
  static HRESULT CheckCredentials(const vloutside::ServerUser& u, const CRYPTOAPI_BLOB* message,
                                  const CRYPTOAPI_BLOB* credential) {
    VL_TRACE_SCOPE("vloutside::Server::CheckCredentials");
    CVLAuthenticationInfo info;
    if (!credential || FAILED(info.Decode(credential)) || info.dwKind != VL_AUTH_INFO_SIGNED || u.publicKey.empty()) {
      _vlScope.Trace(0, "no signed credentials, or no public key");
      return E_ACCESSDENIED;
    }
    CHeapBlob key;
    HRESULT hr = GetMessageCredentialKey(key);
    if (FAILED(hr)) return hr;
    const CRYPTOAPI_BLOB pub{static_cast<DWORD>(u.publicKey.size()),
                             reinterpret_cast<BYTE*>(const_cast<char*>(u.publicKey.data()))};
    const CRYPTOAPI_BLOB empty{0, nullptr};
    hr = CheckMessageCredential(message ? message : &empty, info.Signed.Time, &info.Signed.Signature, &pub, &key);
    key.Free(true);
    _vlScope.TraceResult("signature", hr);
    return SUCCEEDED(hr) ? S_OK : E_ACCESSDENIED;
  }

  static std::string TypeText(const GUID* type) { return type ? vl::GuidToString(*type) : std::string("-"); }

  HRESULT RecordCredentials(const vloutside::ServerUser& u, const WCHAR* user, ULONG nameType,
                            const CRYPTOAPI_BLOB* message, const CRYPTOAPI_BLOB* credentials) {
    if (!credentials || !credentials->cbData) return MayActFor(user, nameType) ? S_OK : E_ACCESSDENIED;
    return CheckCredentials(u, message, credentials);
  }

  HRESULT SaveRecords(const GUID& type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* list,
                      const CRYPTOAPI_BLOB* credential) {
    std::string key;
    vloutside::ServerUser u;
    if (!m_core->FindServerUser(user, nameType, key, u)) return HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER);
    const CRYPTOAPI_BLOB empty{0, nullptr};
    HRESULT hr = RecordCredentials(u, user, nameType, list ? list : &empty, credential);
    if (FAILED(hr)) return hr;
    smDataMap map;
    hr = _map_from_Blob(nullptr, list ? *list : empty, map);
    if (FAILED(hr)) return hr;
    Core::TokenRecords records = m_core->Records(key, TypeText(&type));
    const uint64_t now = vl::CurrentClock().FileTimeNow();
    for (auto& [name, data] : map)
      records[name] = Core::TokenRecord{data.pbData ? Bytes(reinterpret_cast<char*>(data.pbData), data.cbData) : Bytes(), now};
    m_core->SetRecords(key, TypeText(&type), std::move(records));
    return S_OK;
  }

  CorePtr m_core;
  std::string m_userKey;
};

// ---- Authentication contexts ---------------------------------------------------------

// An authentication context's operation object; every call checks the caller.
class CFakeContext
    : public vl::ComClass<CFakeContext, IVLAuthOperation, IVLAuthOperationPayload, IVLAuthOperationSecrets,
                          IVLOTPOperation>,
      public IVLContinuousAuth {
 public:
  void Bind(CorePtr core, ULONG handle) {
    m_core = std::move(core);
    m_handle = handle;
  }
  // IVLContinuousAuth, unless a test refuses it (IVLOutsideFake::Answer).
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) {
    if (!vl::GuidEquals(iid, vl::IidOf<IVLContinuousAuth>()) || m_core->Refused(iid)) return E_NOINTERFACE;
    auto* itf = static_cast<IVLContinuousAuth*>(this);
    itf->AddRef();
    *ppv = itf;
    return S_OK;
  }
  HRESULT GetInfo(WCHAR** user, LONG* nameType, uint64_t* verified, ULONG* policyApplies, GUID* guid, ULONG* count,
                  uint64_t** policies) override;
  HRESULT GetLevelInfo(ULONG level, CRYPTOAPI_BLOB* info) override;
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT AuthenticateOSL(ULONG value) override;
  // Recorded as "<handle> <type> <input hex>"; a script answers (its data the output),
  // else a hosted token verifies the context's user (tokens.h), else E_NOTIMPL.
  HRESULT AuthenticateToken(const GUID* token, const CRYPTOAPI_BLOB* input, CRYPTOAPI_BLOB* output) override;
  // IVLContinuousAuth: the conversation of a token type, the context's own; closing the
  // context ends it. See vloutside/fake.h.
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Begin(const GUID* token, const CRYPTOAPI_BLOB* message) override;
  HRESULT Continue(const CRYPTOAPI_BLOB* message, CRYPTOAPI_BLOB* reply) override;
  HRESULT End() override;
  // IVLAuthOperationPayload: the payload of the context's user, for that user only.
  HRESULT GetPayload(const WCHAR* user, ULONG nameType, CRYPTOAPI_BLOB* payload) override;
  // The credentials for an attribute: "cred:<attribute name>", or the scripted data.
  HRESULT GetCredentials(const CRYPTOAPI_BLOB* key, CRYPTOAPI_BLOB* credentials) override;
  // IVLAuthOperationSecrets: the secrets of the context's user; ReadSecrets refuses the
  // names of its scripted data (comma-separated) with E_ACCESSDENIED.
  HRESULT ReadSecrets(ULONG count, VL_SECRET_REQUEST* requests) override;
  HRESULT WriteSecret(const WCHAR* name, const CRYPTOAPI_BLOB* content) override;
  HRESULT DeleteSecret(const WCHAR* name) override;
  // IVLOTPOperation: a time-based one-time-password key per request text, kept with the
  // context's user in the store and used only for that user's own account and the
  // system account (E_ACCESSDENIED). Enrolment makes a new key and answers
  // "otpauth://totp/<user>?secret=<base 32 key>&digits=6&period=30"; GetOTP answers the
  // current 6 digits; a request without a key is 0x80070002. Recorded as "<handle>
  // <request>"; a scripted failure is returned, a scripted success answers its data.
  HRESULT EnrollOTP(const WCHAR* request, WCHAR** result) override;
  HRESULT DeleteOTP(const WCHAR* request) override;
  HRESULT GetOTP(const WCHAR* request, WCHAR** password) override;

 private:
  // The context's entry for a token call; its history entry "<handle> <type> <bytes hex>".
  HRESULT TokenCall(const char* method, const GUID& token, const CRYPTOAPI_BLOB* bytes, ContextEntry& c, ScriptEntry& e,
                    bool& scripted);
  // The context's entry for a one-time-password call; its history entry is written.
  HRESULT OtpCall(const char* method, const WCHAR* request, ContextEntry& c, ScriptEntry& e, bool& scripted);
  HRESULT MayOtp(const ContextEntry& c) const {
    vl::sec::TokenPtr t = Actor();
    return t && (t->IsSystem() || OwnKey(*t) == UserKey(c)) ? S_OK : E_ACCESSDENIED;
  }
  std::string UserKey(const ContextEntry& c) const { return KeyOf(vl::W(c.user).c_str(), c.nameType); }
  // The secrets of a context's user go only to an account that may act for that user.
  HRESULT MaySecrets(const ContextEntry& c) const { return MayActFor(UserKey(c)) ? S_OK : E_ACCESSDENIED; }

  CorePtr m_core;
  ULONG m_handle = 0;
  std::mutex m_lock;
  std::unique_ptr<vloutside::Conversation> m_conversation;
};

HRESULT CFakeContext::TokenCall(const char* method, const GUID& token, const CRYPTOAPI_BLOB* bytes, ContextEntry& c,
                                ScriptEntry& e, bool& scripted) {
  HRESULT found = m_core->Context(m_handle, c);
  e = m_core->Call(method, std::to_string(m_handle) + " " + vl::GuidToString(token) + " " + HexBytes(bytes), "",
                   &scripted);
  return found;
}

HRESULT CFakeContext::AuthenticateToken(const GUID* token, const CRYPTOAPI_BLOB* input, CRYPTOAPI_BLOB* output) {
  if (!token || !output) return E_POINTER;
  ClearBlob(output);
  ContextEntry c;
  ScriptEntry e;
  bool scripted = false;
  if (HRESULT found = TokenCall("AuthenticateToken", *token, input, c, e, scripted); FAILED(found)) return found;
  if (scripted) {
    if (SUCCEEDED(e.result)) Hand(e.data, output);
    return e.result;
  }
  return m_core->tokens->Authenticate(token, vl::W(c.user).c_str(), c.nameType, input, output);
}

HRESULT CFakeContext::Begin(const GUID* token, const CRYPTOAPI_BLOB* message) {
  if (!token) return E_POINTER;
  ContextEntry c;
  ScriptEntry e;
  bool scripted = false;
  if (HRESULT found = TokenCall("ContinuousBegin", *token, message, c, e, scripted); FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  std::unique_ptr<vloutside::Conversation> conversation;
  HRESULT hr = vloutside::NewConversation(*token, scripted ? &e.data : nullptr, conversation);
  if (FAILED(hr)) return hr;
  std::lock_guard g(m_lock);
  m_conversation = std::move(conversation);
  return e.result;
}

HRESULT CFakeContext::Continue(const CRYPTOAPI_BLOB* message, CRYPTOAPI_BLOB* reply) {
  if (!reply) return E_POINTER;
  ClearBlob(reply);
  ContextEntry c;
  HRESULT found = m_core->Context(m_handle, c);
  m_core->Call("ContinuousStep", std::to_string(m_handle) + " " + HexBytes(message), "");
  if (FAILED(found)) return found;
  std::lock_guard g(m_lock);
  if (!m_conversation) return vloutside::kNoConversation;
  return m_conversation->Continue(message, reply);
}

HRESULT CFakeContext::End() {
  ContextEntry c;
  HRESULT found = m_core->Context(m_handle, c);
  m_core->Call("ContinuousEnd", std::to_string(m_handle), "");
  if (FAILED(found)) return found;
  std::lock_guard g(m_lock);
  if (!m_conversation) return vloutside::kNoConversation;
  m_conversation.reset();
  return S_OK;
}

// GetInfo: the context's user and name type, the scripted value as the verified mask, 1
// as the policy-applies value, and the data's comma-separated hexadecimal policies.
HRESULT CFakeContext::GetInfo(WCHAR** user, LONG* nameType, uint64_t* verified, ULONG* policyApplies, GUID* guid,
                              ULONG* count, uint64_t** policies) {
  if (!user || !nameType || !verified || !policyApplies || !guid || !count || !policies) return E_POINTER;
  ContextEntry c;
  HRESULT found = m_core->Context(m_handle, c);
  ScriptEntry e = m_core->Call("GetInfo", std::to_string(m_handle), "");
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
  HRESULT found = m_core->Context(m_handle, c);
  ScriptEntry e = m_core->Call("GetLevelInfo", std::to_string(m_handle) + " " + std::to_string(level),
                               std::to_string(level));
  if (FAILED(found)) return found;
  if (SUCCEEDED(e.result)) Hand(e.data, info);
  return e.result;
}

HRESULT CFakeContext::AuthenticateOSL(ULONG value) {
  ContextEntry c;
  HRESULT found = m_core->Context(m_handle, c);
  ScriptEntry e = m_core->Call("AuthenticateOSL", std::to_string(m_handle) + " " + std::to_string(value), "");
  return FAILED(found) ? found : e.result;
}

HRESULT CFakeContext::GetPayload(const WCHAR* user, ULONG nameType, CRYPTOAPI_BLOB* payload) {
  if (!payload) return E_POINTER;
  ClearBlob(payload);
  ContextEntry c;
  HRESULT found = m_core->Context(m_handle, c);
  HRESULT hr = m_core->Gate("GetPayload", std::to_string(m_handle) + " " + Text(user) + " " + std::to_string(nameType));
  if (FAILED(found)) return found;
  if (FAILED(hr)) return hr;
  if (!user || !*user) return E_INVALIDARG;
  const std::string key = KeyOf(user, nameType);
  if (key != KeyOf(vl::W(c.user).c_str(), c.nameType)) return E_ACCESSDENIED;
  vloutside::UserRecord r;
  if (!m_core->store.Get(key, r) || r.payload.empty()) return kNotFound;
  return Hand(r.payload, payload);
}

HRESULT CFakeContext::GetCredentials(const CRYPTOAPI_BLOB* key, CRYPTOAPI_BLOB* credentials) {
  if (!credentials) return E_POINTER;
  ClearBlob(credentials);
  ContextEntry c;
  HRESULT found = m_core->Context(m_handle, c);
  const std::string text = vloutside::KeyText(key);
  ScriptEntry e = m_core->Call("GetCredentials", std::to_string(m_handle) + " " + text, "");
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  Hand(e.data.rfind("GetCredentials:", 0) == 0 ? "cred:" + text : e.data, credentials);
  return e.result;
}

// Recorded as "<handle> <names...>".
HRESULT CFakeContext::ReadSecrets(ULONG count, VL_SECRET_REQUEST* requests) {
  if (count && !requests) return E_POINTER;
  ContextEntry c;
  HRESULT found = m_core->Context(m_handle, c);
  std::string names;
  for (ULONG i = 0; i < count; ++i) names += " " + Text(requests[i].name);
  ScriptEntry e = m_core->Call("ReadSecrets", std::to_string(m_handle) + names, "");
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  if (HRESULT may = MaySecrets(c); FAILED(may)) return may;
  const std::string refused = "," + (e.data.rfind("ReadSecrets:", 0) == 0 ? std::string() : e.data) + ",";
  for (ULONG i = 0; i < count; ++i) {
    const std::string name = Text(requests[i].name);
    requests[i].status = refused.find("," + name + ",") != std::string::npos
                             ? E_ACCESSDENIED
                             : m_core->attributes.ReadSecret(UserKey(c), name, &requests[i].content);
  }
  return e.result;
}

// Recorded as "<handle> <name> <size>" (the content itself never).
HRESULT CFakeContext::WriteSecret(const WCHAR* name, const CRYPTOAPI_BLOB* content) {
  ContextEntry c;
  HRESULT found = m_core->Context(m_handle, c);
  ScriptEntry e = m_core->Call(
      "WriteSecret", std::to_string(m_handle) + " " + Text(name) + " " + std::to_string(content ? content->cbData : 0), "");
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  if (HRESULT may = MaySecrets(c); FAILED(may)) return may;
  return m_core->attributes.WriteSecret(UserKey(c), Text(name), content);
}

HRESULT CFakeContext::DeleteSecret(const WCHAR* name) {
  ContextEntry c;
  HRESULT found = m_core->Context(m_handle, c);
  ScriptEntry e = m_core->Call("DeleteSecret", std::to_string(m_handle) + " " + Text(name), "");
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  if (HRESULT may = MaySecrets(c); FAILED(may)) return may;
  return m_core->attributes.DeleteSecret(UserKey(c), Text(name));
}

HRESULT CFakeContext::OtpCall(const char* method, const WCHAR* request, ContextEntry& c, ScriptEntry& e,
                              bool& scripted) {
  HRESULT found = m_core->Context(m_handle, c);
  e = m_core->Call(method, std::to_string(m_handle) + " " + Text(request), "", &scripted);
  if (FAILED(found)) return found;
  if (FAILED(e.result)) return e.result;
  if (!scripted && (!request || !*request)) return E_INVALIDARG;
  return MayOtp(c);
}

HRESULT CFakeContext::EnrollOTP(const WCHAR* request, WCHAR** result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  ContextEntry c;
  ScriptEntry e;
  bool scripted = false;
  HRESULT hr = OtpCall("EnrollOTP", request, c, e, scripted);
  if (FAILED(hr)) return hr;
  if (scripted) {
    *result = CoSecret(e.data);
    return *result ? e.result : E_OUTOFMEMORY;
  }
  Bytes key(20, '\0');
  hr = vl::Guard([&] { vl::RandomBytes(key.data(), key.size()); });
  if (SUCCEEDED(hr))
    hr = m_core->store.Update(UserKey(c), [&](vloutside::UserRecord& r) {
      Bytes& slot = r.otp[Text(request)];
      vl::SecureWipe(slot.data(), slot.size());
      slot = key;
      return S_OK;
    });
  if (SUCCEEDED(hr)) {
    std::string uri = "otpauth://totp/" + c.user + "?secret=" + Base32(key) + "&digits=6&period=30";
    *result = CoSecret(uri);
    if (!*result) hr = E_OUTOFMEMORY;
  }
  vl::SecureWipe(key.data(), key.size());
  return hr;
}

HRESULT CFakeContext::GetOTP(const WCHAR* request, WCHAR** password) {
  if (!password) return E_POINTER;
  *password = nullptr;
  ContextEntry c;
  ScriptEntry e;
  bool scripted = false;
  HRESULT hr = OtpCall("GetOTP", request, c, e, scripted);
  if (FAILED(hr)) return hr;
  if (scripted) {
    *password = CoSecret(e.data);
    return *password ? e.result : E_OUTOFMEMORY;
  }
  vloutside::UserRecord r;
  if (!m_core->store.Get(UserKey(c), r)) return kNotFound;
  auto it = r.otp.find(Text(request));
  hr = kNotFound;
  if (it != r.otp.end()) {
    std::string digits = Totp(it->second, UnixNow());
    *password = digits.empty() ? nullptr : CoSecret(digits);
    hr = *password ? S_OK : E_FAIL;
  }
  for (auto& [name, key] : r.otp) vl::SecureWipe(key.data(), key.size());
  for (auto& [name, secret] : r.secrets) vl::SecureWipe(secret.data(), secret.size());
  return hr;
}

HRESULT CFakeContext::DeleteOTP(const WCHAR* request) {
  ContextEntry c;
  ScriptEntry e;
  bool scripted = false;
  HRESULT hr = OtpCall("DeleteOTP", request, c, e, scripted);
  if (FAILED(hr) || scripted) return hr;
  return m_core->store.Update(UserKey(c), [&](vloutside::UserRecord& r) {
    auto it = r.otp.find(Text(request));
    if (it == r.otp.end()) return kNotFound;
    vl::SecureWipe(it->second.data(), it->second.size());
    r.otp.erase(it);
    return S_OK;
  });
}

// ---- The component -------------------------------------------------------------------

class COutside : public vl::ComClass<COutside, IVLComponentInit>,
                 public IVLUserExport,
                 public IVLAuthTokenManagerEx,
                 public IVLOperationList,
                 public IVLAuthDomains,
                 public IVLUserAccounts,
                 public IVLUsers,
                 public IVLUserCache,
                 public IVLUserCacheReset,
                 public IVLIdentification,
                 public IVLServerData,
                 public IvlhostprocConnections2,
                 public IVLServerPoke,
                 public IVLAppPolicy,
                 public IVLAppDataNotify,
                 public IVLAuthDomainUsers,
                 public IVLOTPRegistration,
                 public IVLEndpointRegistry
#ifdef VL_OUTSIDE_TEST_CONTROL
    ,
                 public IVLOTPApplication,
                 public IVLFullVolumeEncryption,
                 public IVLOutsideFake
#endif
{
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLOutside, u"VLOutside")

  HRESULT FinalConstruct() {
    return vl::Guard([&] {
      m_core = std::make_shared<Core>();
      m_core->tokenSite = std::make_unique<CoreTokenSite>(*m_core);
      m_core->tokens = std::make_unique<vloutside::TokenManager>(*m_core->tokenSite);
    });
  }

  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) {
    IUnknown* p = Find(iid);
    if (!p || m_core->Refused(iid)) return E_NOINTERFACE;
    p->AddRef();
    *ppv = p;
    return S_OK;
  }

  // IVLComponentInit
  HRESULT Init() override {
#ifdef VL_OUTSIDE_TEST_CONTROL
    std::u16string hold;
    if (vl::RegGetString(vl::HKEY_LOCAL_MACHINE, kFakeScriptKey, u"Hold", hold) == ERROR_SUCCESS)
      m_core->SetHold(vl::U8(hold));
#endif
    vl::paths::MakeDirs(vl::paths::StateDir(), 0755);
    // A damaged file or an unsafe folder is reported by Load and kept; the host still
    // starts, and the store refuses every change.
    m_core->store.Load();
    JournalLine("Init");
    return S_OK;
  }
  HRESULT Term() override {
    JournalLine(std::string("Term listening=") + (EndpointListens() ? "1" : "0"));
    m_core->ReleaseHeld();
    m_core->DropContexts();
    m_core->DropSubscriptions();
    m_core->tokens->Release();
    return S_OK;
  }

#ifdef VL_OUTSIDE_TEST_CONTROL
  // IVLOutsideFake
  HRESULT Script(const char* method, HRESULT result, const std::string& data, ULONG value) override {
    if (!method) return E_INVALIDARG;
    return m_core->Script(method, result, data, value);
  }
  HRESULT Answer(REFIID iid, bool answer) override {
    m_core->SetAnswer(iid, answer);
    return S_OK;
  }
  HRESULT Hold(const char* method) override {
    m_core->SetHold(method ? method : "");
    return S_OK;
  }
  HRESULT WaitHeld(ULONG n, DWORD ms) override { return m_core->WaitHeld(n, ms); }
  HRESULT Unhold() override {
    m_core->ReleaseHeld();
    return S_OK;
  }
  HRESULT History(std::vector<OutsideCall>& calls) override {
    calls = m_core->History();
    return S_OK;
  }
  HRESULT Reset() override {
    m_core->Reset();
    m_core->tokens->ClearScripted();
    return S_OK;
  }
  HRESULT SetTokenType(const GUID& type, const OutsideTokenType& spec) override {
    return vl::Guard([&] { return m_core->tokens->SetScripted(type, spec); });
  }
  HRESULT SetServerUser(const WCHAR* user, ULONG nameType, const OutsideServerUser& spec) override {
    if (!user || !*user) return E_INVALIDARG;
    vloutside::ServerUser u;
    u.name = user;
    u.nameType = nameType;
    const std::string key = KeyOf(user, nameType);
    if (key.rfind("S:", 0) == 0) u.sidKey = key;
    u.userKind = spec.userKind;
    u.templateVersion = spec.templateVersion;
    for (auto& [f, t] : spec.templates)
      if (ValidFinger(f)) u.templates[f] = t;
    u.payload = spec.payload;
    u.publicKey = spec.publicKey;
    u.data = spec.data;
    u.fingerMask = spec.fingerMask;
    u.mayEnroll = spec.mayEnroll;
    m_core->ClearRecords(key);
    const uint64_t now = vl::CurrentClock().FileTimeNow();
    for (auto& [type, records] : spec.records) {
      Core::TokenRecords r;
      for (auto& [name, data] : records) r[name] = Core::TokenRecord{data, now};
      m_core->SetRecords(key, type, std::move(r));
    }
    return m_core->store.SetServerUser(key, u);
  }
  HRESULT StorePath(std::string& path) override {
    path = m_core->store.Path();
    return S_OK;
  }
  HRESULT SetServerSettings(const WCHAR* user, ULONG nameType,
                            const std::map<std::u16string, std::string>& values) override {
    if (!user || !*user) return E_INVALIDARG;
    return vl::Guard([&] {
      std::map<std::string, std::string> upper;
      for (auto& [name, der] : values) upper[UpperU8(name)] = der;
      m_core->SetSettings(KeyOf(user, nameType), std::move(upper));
    });
  }
  HRESULT SignalAppData(const WCHAR* path, ULONG* signalled) override {
    if (!path || !signalled) return E_POINTER;
    *signalled = m_core->Signal(UpperU8(path));
    return S_OK;
  }
  HRESULT Endpoints(std::map<ULONG, std::u16string>& endpoints) override {
    endpoints = m_core->Endpoints();
    return S_OK;
  }
#endif

  // IVLEndpointRegistry: one endpoint per session, a new one replaces the old; a scripted
  // failure refuses.
  HRESULT RegisterEndpoint(ULONG session, const WCHAR* endpoint) override {
    ScriptEntry e = m_core->Call("RegisterEndpoint", std::to_string(session) + " " + Text(endpoint), Text(endpoint));
    if (FAILED(e.result)) return e.result;
    if (!endpoint || !*endpoint) return E_INVALIDARG;
    m_core->SetEndpoint(session, endpoint);
    return S_OK;
  }
  HRESULT UnregisterEndpoint(ULONG session) override {
    ScriptEntry e = m_core->Call("UnregisterEndpoint", std::to_string(session), std::to_string(session));
    if (FAILED(e.result)) return e.result;
    return m_core->DropEndpoint(session) ? S_OK : kNotFound;
  }

  // IVLServerPoke, IVLAppPolicy: their scripts' results.
  HRESULT Poke(const WCHAR* user, ULONG nameType) override {
    return m_core->Call("Poke", Text(user) + " " + std::to_string(nameType), Text(user)).result;
  }
  HRESULT PolicyChanged(ULONG value, const WCHAR* name) override {
    return m_core->Call("PolicyChanged", std::to_string(value) + " " + Text(name), Text(name)).result;
  }

  // IVLAppDataNotify
  HRESULT Subscribe(const WCHAR* path, ULONG event, ULONG* cookie) override {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    HRESULT hr = m_core->Gate("SubscribeAppData", Text(path));
    if (FAILED(hr)) return hr;
    if (!path || !*path) return E_INVALIDARG;
    return vl::Guard([&] { *cookie = m_core->Subscribe(UpperU8(path), Acting()->uid, static_cast<int>(event)); });
  }
  HRESULT Unsubscribe(ULONG cookie) override {
    HRESULT hr = m_core->Gate("UnsubscribeAppData", std::to_string(cookie));
    if (FAILED(hr)) return hr;
    return m_core->Unsubscribe(cookie, *Acting());
  }

  // IVLUserExport
  HRESULT ExportUser(const WCHAR* user, ULONG nameType, ULONG value, CRYPTOAPI_BLOB* exported) override {
    if (!exported) return E_POINTER;
    std::string name = Text(user);
    ScriptEntry e =
        m_core->Call("ExportUser", name + " " + std::to_string(nameType) + " " + std::to_string(value), name);
    if (FAILED(e.result)) return e.result;
    if (!user || !*user) return E_INVALIDARG;
    if (!MayActFor(user, nameType)) return E_ACCESSDENIED;
    Hand(e.data, exported);
    return e.result;
  }
  HRESULT ExportAllUsers(ULONG value, ULONG* result, CRYPTOAPI_BLOB* exported) override {
    if (!result || !exported) return E_POINTER;
    ScriptEntry e = m_core->Call("ExportAllUsers", std::to_string(value), std::to_string(value));
    if (SUCCEEDED(e.result) && !ActorPrivileged()) return E_ACCESSDENIED;
    if (SUCCEEDED(e.result)) {
      *result = e.value;
      Hand(e.data, exported);
    }
    return e.result;
  }

  // IVLAuthTokenManager, IVLAuthTokenManagerEx (tokens.h).
  HRESULT EnumTokens(IUnknown** tokens) override { return m_core->tokens->EnumTokens(tokens); }
  HRESULT GetTokenName(const GUID* token, VLAuthTokenName* name) override {
    return m_core->tokens->GetTokenName(token, name);
  }
  HRESULT SetSetting(const GUID* token, ULONG id, const CRYPTOAPI_BLOB* value) override {
    return m_core->tokens->SetSetting(token, id, value);
  }
  HRESULT GetSetting(const GUID* token, ULONG id, CRYPTOAPI_BLOB* value) override {
    return m_core->tokens->GetSetting(token, id, value);
  }
  HRESULT Enroll(const GUID* token, ULONG handle, const CRYPTOAPI_BLOB* input, CRYPTOAPI_BLOB* output) override {
    return m_core->tokens->Enroll(token, handle, input, output);
  }
  HRESULT Export(const GUID* token, ULONG value, CRYPTOAPI_BLOB* output) override {
    return m_core->tokens->Export(token, value, output);
  }
  HRESULT Import(const GUID* token, ULONG value, const CRYPTOAPI_BLOB* input) override {
    return m_core->tokens->Import(token, value, input);
  }
  HRESULT IsEnrolled(const GUID* token, const WCHAR* user, ULONG nameType) override {
    return m_core->tokens->IsEnrolled(token, user, nameType);
  }
  HRESULT Delete(const GUID* token, ULONG handle, const WCHAR* user, ULONG nameType) override {
    return m_core->tokens->Delete(token, handle, user, nameType);
  }
  HRESULT Passthrough(const GUID* token, ULONG command, const CRYPTOAPI_BLOB* input,
                      CRYPTOAPI_BLOB* output) override {
    return m_core->tokens->Passthrough(token, command, input, output);
  }
  HRESULT GetTokenInfo(const GUID* token, VLAuthTokenInfo* info) override {
    return m_core->tokens->GetTokenInfo(token, info);
  }

  // Reserved entries of the interfaces above and below.
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }

  // IVLOperationList: each context answers only the account that opened it and the
  // system account.
  HRESULT OpenContext(const WCHAR* user, ULONG nameType, ULONG* handle) override {
    if (!handle) return E_POINTER;
    *handle = 0;
    ScriptEntry e = m_core->Call("OpenContext", Text(user) + " " + std::to_string(nameType), Text(user));
    if (FAILED(e.result)) return e.result;
    vl::ComPtr<IUnknown> op;
    HRESULT hr =
        vl::CreateComInstance<CFakeContext>(nullptr, IID_IUnknown, reinterpret_cast<void**>(op.GetAddressOf()));
    if (FAILED(hr)) return hr;
    auto* ctx = static_cast<CFakeContext*>(static_cast<IVLAuthOperation*>(op.Get()));
    ULONG h = m_core->AddContext(ContextEntry{Text(user), nameType, Acting()->uid, op});
    ctx->Bind(m_core, h);
    *handle = h;
    return e.result;
  }
  HRESULT CloseContext(ULONG handle) override {
    m_core->Call("CloseContext", std::to_string(handle), "");
    ContextEntry c;
    return m_core->Context(handle, c, true);
  }
  HRESULT FindContext(ULONG handle, IUnknown** operation) override {
    if (!operation) return E_POINTER;
    *operation = nullptr;
    m_core->Call("FindContext", std::to_string(handle), "");
    ContextEntry c;
    HRESULT hr = m_core->Context(handle, c);
    if (FAILED(hr)) return hr;
    *operation = c.operation.Detach();
    return S_OK;
  }

  // IVLAuthDomains: the one domain of the standalone machine (LocalDomain), and the
  // last authentication ("<user>:<secret>" as its data). Scripts: EnumDomains (data: the
  // comma-separated names), GetDomainStatus (value: the state), SetDomainStatus (args
  // "<domain> <state>", data: the message), and EnumNext for every enumerator handed out
  // while it stands (its Next answers the result, without a name, at position value).
  HRESULT EnumDomains(IUnknown** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    bool scripted = false;
    ScriptEntry e = m_core->Call("EnumDomains", "", "", &scripted);
    if (FAILED(e.result)) return e.result;
    HRESULT hr = Names(scripted ? SplitNames(e.data) : std::vector<std::u16string>{LocalDomain()}, enumerator);
    return FAILED(hr) ? hr : e.result;
  }
  HRESULT GetDomainStatus(const WCHAR* domain, DWORD* state) override {
    if (!state) return E_POINTER;
    *state = 0;
    bool scripted = false;
    ScriptEntry e = m_core->Call("GetDomainStatus", Text(domain), Text(domain), &scripted);
    if (FAILED(e.result)) return e.result;
    if (scripted) {
      *state = e.value;
      return e.result;
    }
    if (!IsLocalDomain(domain)) return kNoSuchDomain;
    DWORD v = 1;
    if (vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, kLocalDomainsKey, domain, v) != ERROR_SUCCESS) v = 1;
    *state = v ? 1 : 0;
    return S_OK;
  }
  // Without a script the local domain's state is written to the local configuration.
  HRESULT SetDomainStatus(const WCHAR* domain, const DWORD* state, WCHAR** message) override {
    if (!message) return E_POINTER;
    *message = nullptr;
    if (!state) return E_POINTER;
    bool scripted = false;
    ScriptEntry e = m_core->Call("SetDomainStatus", Text(domain) + " " + std::to_string(*state), Text(domain), &scripted);
    if (FAILED(e.result)) return e.result;
    if (scripted) {
      if (!e.data.empty()) *message = CoString(e.data);
      return e.result;
    }
    if (!IsLocalDomain(domain)) return kNoSuchDomain;
    LONG rc = vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, kLocalDomainsKey, domain, *state ? 1 : 0);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  }

  // IVLAuthDomainUsers: the local domain's users are those of the database. Scripts:
  // EnumUsers (args the domain; data: the comma-separated names; a success other than
  // S_OK hands out no enumerator), AddUser and DeleteUser (args "<domain> <user>
  // <type>"), which the standalone machine does not offer otherwise (E_NOTIMPL).
  HRESULT EnumUsers(const WCHAR* domain, IUnknown** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    bool scripted = false;
    ScriptEntry e = m_core->Call("EnumUsers", Text(domain), Text(domain), &scripted);
    if (FAILED(e.result)) return e.result;
    if (scripted) return e.result == S_OK ? Names(SplitNames(e.data), enumerator) : e.result;
    if (!IsLocalDomain(domain)) return kNoSuchDomain;
    std::vector<std::u16string> names;
    for (auto& [key, u] : m_core->store.Users())
      if (!u.name.empty()) names.push_back(u.name);
    return Names(std::move(names), enumerator);
  }
  HRESULT AddUser(const WCHAR* domain, const WCHAR* user, ULONG nameType) override {
    return DomainUser("AddUser", domain, user, nameType);
  }
  HRESULT DeleteUser(const WCHAR* domain, const WCHAR* user, ULONG nameType) override {
    return DomainUser("DeleteUser", domain, user, nameType);
  }

  // IVLOTPRegistration: registered (the stand-in offers one-time passwords), or the
  // script's result.
  HRESULT IsRegistered() override { return m_core->Call("IsRegistered", "", "").result; }

#ifdef VL_OUTSIDE_TEST_CONTROL
  // IVLOTPApplication (answered once a test installs it with Answer): the script's data.
  HRESULT GetApplicationName(WCHAR** name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    ScriptEntry e = m_core->Call("GetApplicationName", "", "");
    if (FAILED(e.result)) return e.result;
    *name = CoString(e.data);
    return *name ? e.result : E_OUTOFMEMORY;
  }

  // IVLFullVolumeEncryption: the settings of Core::FveSetting; the master key is the
  // script's data (none: an empty key) or the component's own. Recorded: the setting
  // written, never the key.
  HRESULT GetSetting0(WCHAR** value) override { return FveGet("GetSetting0", 0, value); }
  HRESULT GetSetting1(WCHAR** value) override { return FveGet("GetSetting1", 1, value); }
  HRESULT SetSetting2(const WCHAR* value) override { return FveSet("SetSetting2", 0, value); }
  HRESULT SetSetting3(const WCHAR* value) override { return FveSet("SetSetting3", 1, value); }
  HRESULT GetMasterKey(CRYPTOAPI_BLOB* key) override {
    if (!key) return E_POINTER;
    ClearBlob(key);
    bool scripted = false;
    ScriptEntry e = m_core->Call("GetMasterKey", "", "", &scripted);
    if (FAILED(e.result)) return e.result;
    Bytes bytes = scripted ? e.data : m_core->MasterKey();
    HRESULT hr = Hand(bytes, key);
    vl::SecureWipe(bytes.data(), bytes.size());
    vl::SecureWipe(e.data.data(), e.data.size());
    return FAILED(hr) ? hr : e.result;
  }
#endif

  HRESULT GetLastAuthentication(WCHAR** user, ULONG* value, CRYPTOAPI_BLOB* secret) override {
    if (!user || !value || !secret) return E_POINTER;
    *user = nullptr;
    *value = 0;
    ClearBlob(secret);
    ScriptEntry e = m_core->Call("GetLastAuthentication", "", "");
    if (FAILED(e.result)) return e.result;
    size_t colon = e.data.find(':');
    // Whose it is: only that account, the system account and administrators learn it.
    const std::string last = e.data.substr(0, colon);
    if (!MayActFor(vl::W(last).c_str(), VL_USER_NAME_SAM)) return E_ACCESSDENIED;
    *user = CoString(last);
    *value = e.value;
    Hand(colon == std::string::npos ? std::string() : e.data.substr(colon + 1), secret);
    return e.result;
  }

  // IVLUserAccounts and IVLUsers::GetUser: a user object for any named user.
  HRESULT GetUser(const WCHAR* user, ULONG nameType, IUnknown** userObject) override {
    if (!userObject) return E_POINTER;
    *userObject = nullptr;
    ScriptEntry e = m_core->Call("GetUser", Text(user) + " " + std::to_string(nameType), Text(user));
    if (FAILED(e.result)) return e.result;
    if (!user || !*user) return E_INVALIDARG;
    HRESULT hr = NewUserObject(m_core, user, nameType, userObject);
    return FAILED(hr) ? hr : e.result;
  }
  HRESULT CreateUser(const WCHAR* user, ULONG nameType, const WCHAR* second, IUnknown** userObject) override {
    if (!userObject) return E_POINTER;
    *userObject = nullptr;
    ScriptEntry e = m_core->Call("CreateUser", Text(user) + " " + std::to_string(nameType) + " " + Text(second),
                                 Text(user));
    if (FAILED(e.result)) return e.result;
    if (!user || !*user) return E_INVALIDARG;
    if (!MayActFor(user, nameType)) return E_ACCESSDENIED;
    HRESULT hr = NewUserObject(m_core, user, nameType, userObject);
    return FAILED(hr) ? hr : e.result;
  }

  // IVLUsers
  HRESULT EnumUserSids(IUnknown** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    bool scripted = false;
    ScriptEntry e = m_core->Call("EnumUserSids", "", "", &scripted);
    // A scripted failure fails; another scripted success than S_OK hands out nothing.
    if (scripted && e.result != S_OK) return e.result;
    std::vector<std::u16string> sids;
    for (auto& [key, u] : m_core->store.Users())
      if (key.rfind("S:", 0) == 0) sids.push_back(vl::W(key.substr(2)));
    bool failing = false;
    ScriptEntry next = m_core->Call("UserEnumNext", std::to_string(sids.size()), "", &failing);
    return NewNameEnum(std::move(sids), failing ? next.value : static_cast<size_t>(-1), failing ? next.result : S_FALSE,
                       enumerator);
  }
  HRESULT CheckDatabase(const WCHAR* user, ULONG nameType) override {
    HRESULT hr = m_core->Gate("CheckDatabase", Text(user) + " " + std::to_string(nameType));
    if (FAILED(hr)) return hr;
    return m_core->store.Refusal();
  }

  // IVLUserCache: nothing is cached beyond the store.
  HRESULT UserChanged(const WCHAR* user, ULONG nameType) override {
    return m_core->Gate("UserChanged", Text(user) + " " + std::to_string(nameType));
  }
  HRESULT AddUser(IUnknown* userObject) override {
    if (!userObject) return E_POINTER;
    return m_core->Gate("AddUser", "");
  }

  // IVLUserCacheReset: drops the user's cached templates, payload and key.
  HRESULT ResetUser(ULONG value, const WCHAR* user, ULONG nameType) override {
    HRESULT hr = m_core->Gate("ResetUser", std::to_string(value) + " " + Text(user) + " " + std::to_string(nameType));
    if (FAILED(hr)) return hr;
    if (!user || !*user) return E_INVALIDARG;
    return m_core->store.Update(KeyOf(user, nameType), [](vloutside::UserRecord& r) {
      r.fingers.clear();
      r.payload.clear();
      r.publicKey.clear();
      r.templateVersion = 0;
      return S_OK;
    });
  }

  // IVLIdentification
  HRESULT IsMember(const WCHAR* user, ULONG nameType, CRYPTOAPI_BLOB* info) override {
    if (!info) return E_POINTER;
    ClearBlob(info);
    ScriptEntry e = m_core->Call("IsMember", Text(user) + " " + std::to_string(nameType), Text(user));
    if (SUCCEEDED(e.result)) Hand(e.data, info);
    return e.result;
  }
  HRESULT IdentifyUser(const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* features,
                       VL_IDENTIFICATION_RESULT* result) override {
    if (!result) return E_POINTER;
    *result = VL_IDENTIFICATION_RESULT{};
    result->finger = static_cast<DWORD>(-1);
    HRESULT hr = m_core->Gate("IdentifyUser", Text(user) + " " + std::to_string(nameType));
    if (FAILED(hr)) return hr;
    if (!user || !*user || !features) return E_INVALIDARG;
    vloutside::UserRecord r;
    const std::string key = KeyOf(user, nameType);
    if (!m_core->store.Get(key, r)) r = vloutside::UserRecord{};
    std::vector<std::pair<std::string, vloutside::UserRecord>> one{{key, r}};
    one.front().second.name = user;
    one.front().second.nameType = nameType;
    return Identify(one, 1, features, *result);
  }
  HRESULT Identify(ULONG count, const CRYPTOAPI_BLOB* features, VL_IDENTIFICATION_RESULT* result) override {
    if (!result) return E_POINTER;
    *result = VL_IDENTIFICATION_RESULT{};
    result->finger = static_cast<DWORD>(-1);
    HRESULT hr = m_core->Gate("Identify", std::to_string(count));
    if (FAILED(hr)) return hr;
    if (!count || !features) return E_INVALIDARG;
    return Identify(m_core->store.Users(), count, features, *result);
  }

  // IVLServerData: the server's data blob is taken and dropped.
  HRESULT SetServerData(const GUID* dataType, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* payload,
                        const CRYPTOAPI_BLOB* data, CRYPTOAPI_BLOB* out) override {
    if (out) ClearBlob(out);
    HRESULT hr = m_core->Gate("SetServerData", Text(user) + " " + std::to_string(nameType) + " " + HexBytes(data));
    if (FAILED(hr)) return hr;
    if (!dataType || !vl::GuidEquals(*dataType, VL_SERVER_DATA_TYPE)) return E_INVALIDARG;
    return S_OK;
  }

  // IvlhostprocConnections2
  HRESULT GetServerByDomainName(const WCHAR* dnsDomain, IUnknown** server, DWORD* reserved) override {
    if (!server) return E_POINTER;
    *server = nullptr;
    HRESULT hr = m_core->Gate("GetServerByDomainName", Text(dnsDomain));
    return FAILED(hr) ? hr : S_FALSE;
  }
  HRESULT GetServerByUserName(const WCHAR* user, DWORD nameType, IUnknown** server, FILETIME* serverTime) override {
    if (!server) return E_POINTER;
    *server = nullptr;
    HRESULT hr = m_core->Gate("GetServerByUserName", Text(user) + " " + std::to_string(nameType));
    if (FAILED(hr)) return hr;
    std::string key;
    vloutside::ServerUser u;
    if (!m_core->FindServerUser(user, nameType, key, u)) return S_FALSE;
    vl::ComPtr<IUnknown> obj;
    hr = vl::CreateComInstance<CServerObject>(nullptr, IID_IUnknown, reinterpret_cast<void**>(obj.GetAddressOf()));
    if (FAILED(hr)) return hr;
    static_cast<CServerObject*>(static_cast<IVLServerCredentials*>(obj.Get()))->Bind(m_core, key);
    if (serverTime) *serverTime = vl::U64ToFileTime(vl::CurrentClock().FileTimeNow());
    *server = obj.Detach();
    return S_OK;
  }

 private:
  // An enumerator over names, failing where EnumNext says.
  HRESULT Names(std::vector<std::u16string> names, IUnknown** out) {
    bool scripted = false;
    ScriptEntry next = m_core->Call("EnumNext", std::to_string(names.size()), "", &scripted);
    return NewNameEnum(std::move(names), scripted ? next.value : static_cast<size_t>(-1),
                       scripted ? next.result : S_FALSE, out);
  }
  HRESULT DomainUser(const char* method, const WCHAR* domain, const WCHAR* user, ULONG nameType) {
    bool scripted = false;
    ScriptEntry e =
        m_core->Call(method, Text(domain) + " " + Text(user) + " " + std::to_string(nameType), Text(domain), &scripted);
    return scripted ? e.result : E_NOTIMPL;
  }
#ifdef VL_OUTSIDE_TEST_CONTROL
  HRESULT FveGet(const char* method, int slot, WCHAR** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    ScriptEntry e = m_core->Call(method, "", "");
    if (FAILED(e.result)) return e.result;
    return m_core->FveSetting(slot, value);
  }
  HRESULT FveSet(const char* method, int slot, const WCHAR* value) {
    ScriptEntry e = m_core->Call(method, Text(value), Text(value));
    if (FAILED(e.result)) return e.result;
    m_core->SetFveSetting(slot, value);
    return S_OK;
  }
#endif

  IUnknown* Find(REFIID iid) {
    if (vl::GuidEquals(iid, vl::IidOf<IVLUserExport>())) return static_cast<IVLUserExport*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLAuthTokenManager>()) || vl::GuidEquals(iid, vl::IidOf<IVLAuthTokenManagerEx>()))
      return static_cast<IVLAuthTokenManagerEx*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLOperationList>())) return static_cast<IVLOperationList*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLAuthDomains>())) return static_cast<IVLAuthDomains*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLUserAccounts>())) return static_cast<IVLUserAccounts*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLUsers>())) return static_cast<IVLUsers*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLUserCache>())) return static_cast<IVLUserCache*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLUserCacheReset>())) return static_cast<IVLUserCacheReset*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLIdentification>())) return static_cast<IVLIdentification*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLServerData>())) return static_cast<IVLServerData*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IvlhostprocConnections2>())) return static_cast<IvlhostprocConnections2*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLServerPoke>())) return static_cast<IVLServerPoke*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLAppPolicy>())) return static_cast<IVLAppPolicy*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLAppDataNotify>())) return static_cast<IVLAppDataNotify*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLAuthDomainUsers>())) return static_cast<IVLAuthDomainUsers*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLOTPRegistration>())) return static_cast<IVLOTPRegistration*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLEndpointRegistry>())) return static_cast<IVLEndpointRegistry*>(this);
#ifdef VL_OUTSIDE_TEST_CONTROL
    if (vl::GuidEquals(iid, vl::IidOf<IVLOTPApplication>())) return static_cast<IVLOTPApplication*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLFullVolumeEncryption>())) return static_cast<IVLFullVolumeEncryption*>(this);
    if (vl::GuidEquals(iid, vl::IidOf<IVLOutsideFake>())) return static_cast<IVLOutsideFake*>(this);
#endif
    return nullptr;
  }

  // The first user (in key order) one of whose templates matches one of the feature sets.
  HRESULT Identify(const std::vector<std::pair<std::string, vloutside::UserRecord>>& users, ULONG count,
                   const CRYPTOAPI_BLOB* features, VL_IDENTIFICATION_RESULT& result) {
    VL_TRACE_SCOPE("vloutside::Identify");
    std::vector<std::unique_ptr<CVLBioSample>> sets;
    for (ULONG i = 0; i < count; ++i) {
      auto s = std::make_unique<CVLBioSample>();
      HRESULT hr = OpenFeatures(features[i].pbData, features[i].cbData, *s);
      if (FAILED(hr)) return hr;
      sets.push_back(std::move(s));
    }
    vl::ComPtr<IVLFPMatcher> matcher;
    HRESULT hr = NewMatcher(matcher);
    if (FAILED(hr)) return hr;
    for (auto& [key, u] : users) {
      if (u.fingers.empty()) continue;
      for (auto& set : sets) {
        MatchResult m;
        hr = MatchTemplates(matcher.Get(), u.fingers, *set, m);
        if (FAILED(hr)) return hr;
        if (!m.matched) continue;
        _vlScope.TraceW(0, "identified %ls, finger %d", u.name.c_str(), static_cast<int>(m.finger));
        result.user = CoString(u.name);
        if (!result.user) return E_OUTOFMEMORY;
        result.nameType = u.nameType;
        result.finger = static_cast<DWORD>(m.finger);
        result.score = static_cast<DWORD>(m.score);
        result.count = 1;
        return S_OK;
      }
    }
    return S_OK;
  }

  CorePtr m_core;
};

}  // namespace

VL_OBJECT_ENTRY_AUTO(CLSID_VLOutside, COutside)
