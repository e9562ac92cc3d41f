// The simulated reader and card providers; see simcards.h.
#include "simcards.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <algorithm>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "vlcommon/commodule.h"
#include "vlinterfaces/cards.h"
#include "vlplatform/alloc.h"
#include "vlplatform/clock.h"
#include "vlplatform/comobj.h"
#include "vlplatform/datagram.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace {

// A null BSTR becomes an empty string.
std::string U8(BSTR b) { return b ? vl::U8(std::u16string_view(b, SysStringLen(b))) : std::string(); }

// One card kind as set up by the "card" command. uidFails is the code get_UID answers instead of
// the UID. hasSupport chooses the card class that also has IVLCardSupport.
struct CardSpec {
  std::string name;
  ULONG type = VL_eCE_CardType_Smart, attrs = 0, options = 0;
  std::vector<BYTE> uid;
  bool hasSupport = false;
  HRESULT supported = S_OK;
  // The name AdoptCard answers. The first card kind, in name order, with a non-empty value wins.
  std::string adoptAs;
  HRESULT uidFails = S_OK;
  bool hasLabel = false;  // get_Name answers the label, not the name
  std::string label;
};

using Bytes = std::vector<BYTE>;

// What a card kind keeps across its card objects: PIN and tries, data items (open ones
// and ones behind the PIN), the record store of "Enroll"/"Overwrite"/"Logon", the
// subtype, and an RSA key with its self-signed certificate.
struct CardStore {
  bool hasPin = false;
  std::u16string pin;
  // Each wrong PIN lowers tries; a correct one restores it to maxTries.
  int tries = 3, maxTries = 3;
  std::map<std::string, Bytes> open, secret;
  std::vector<Bytes> records;
  ULONG subtype = 0;
  bool readOnly = false;
  std::shared_ptr<EVP_PKEY> key;
  Bytes publicKey, certificate;
};

// One event queued by the "fire" command for the worker thread.
struct Event {
  LONG event;
  std::string reader, card;
  ULONG options;
};

// The call count until the fault fires, and the code to answer. With nth 2, the first call passes,
// the second answers the code, and the fault is then removed.
struct Fault {
  int nth;
  HRESULT code;
};

// Everything here is guarded by `m`, except `listening`, which is atomic so the listener loop can
// read it without the lock.
struct State {
  std::mutex m;
  // the control socket of this process
  std::thread listener;
  std::atomic<bool> listening{false};
  std::condition_variable cv;
  // reader provider
  std::string rpName = "Sim Reader Provider";
  ULONG rpTypes = VL_eCE_CardType_Smart | VL_eCE_CardType_Contactless | VL_eCE_CardType_Proximity;
  ULONG rpAttrs = VL_eCE_READER_Attribs_PCSC;
  GUID rpClass = GUID_NULL;
  IVLCardEvent* engine = nullptr;  // not counted: the engine terminates its providers first
  ULONG reg = 0;
  // When set, Deliver sends the registration number plus 100, so the engine sees a provider it
  // does not know.
  bool wrongReg = false;
  // card provider
  ULONG cpTypes = VL_eCE_CardType_Smart | VL_eCE_CardType_Contactless | VL_eCE_CardType_Proximity;
  ULONG cpAttrs = VL_eCE_READER_Attribs_PCSC;
  std::map<std::string, CardSpec> cards;
  std::map<std::string, CardStore> stores;  // by card name
  // switches and history
  std::map<std::string, Fault> faults;
  std::map<std::string, bool> gates;  // method -> closed
  Json::Value history{Json::arrayValue};
  // the module's event thread
  std::deque<Event> queue;
  // `busy` stays true while the worker delivers an event outside the lock, so "drain" also waits
  // for that delivery to finish.
  bool busy = false, stop = false;
  std::thread worker;
};

State& S() {
  static State s;  // its event thread is joined by Terminate, before the module goes
  return s;
}

// Records the call, waits at its gate, and answers the switch's code for a failing call.
HRESULT Enter(const std::string& method, const std::string& args = "") {
  // The call is recorded before its gate is waited on, so a test can see that a call arrived while
  // it is still held. The gate holds every caller of the method until "open" clears it and
  // notifies. After passing the gate, the method's fault counter, if any, counts down.
  State& s = S();
  std::unique_lock<std::mutex> l(s.m);
  Json::Value c;
  c["m"] = method;
  c["a"] = args;
  c["t"] = static_cast<Json::UInt>(GetCurrentThreadId());
  s.history.append(c);
  s.cv.wait(l, [&] { return !s.gates.count(method) || !s.gates[method]; });
  auto it = s.faults.find(method);
  if (it != s.faults.end() && --it->second.nth == 0) {
    const HRESULT hr = it->second.code;
    s.faults.erase(it);
    return hr;
  }
  return S_OK;
}

// The engine and registration number are copied under the lock, and FireEvent is called without
// it. The engine's handling can then call back into this module's methods that take S().m.
void Deliver(const Event& e) {
  IVLCardEvent* engine;
  ULONG reg;
  {
    std::lock_guard<std::mutex> l(S().m);
    engine = S().engine;
    reg = S().wrongReg ? S().reg + 100 : S().reg;
  }
  if (!engine) return;
  vl::Bstr reader(vl::W(e.reader)), card(vl::W(e.card));
  engine->FireEvent(e.event, reg, reader.Get(), card.Get(), e.options);
}

// Delivers events one at a time in arrival order. The stop flag is checked before the queue, so
// events still queued at a stop are never delivered.
void WorkerLoop() {
  State& s = S();
  std::unique_lock<std::mutex> l(s.m);
  for (;;) {
    s.cv.wait(l, [&] { return s.stop || !s.queue.empty(); });
    if (s.stop) return;
    Event e = s.queue.front();
    s.queue.pop_front();
    s.busy = true;
    l.unlock();
    Deliver(e);
    l.lock();
    s.busy = false;
    s.cv.notify_all();
  }
}

void StartListening();
void StopListening();

// Answers E_POINTER for a null out-pointer and E_OUTOFMEMORY when allocation fails.
HRESULT Alloc(BSTR* out, const std::string& text) {
  if (!out) return E_POINTER;
  *out = SysAllocString(vl::W(text).c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Writes two lowercase hex digits per byte; {0x0A, 0xFF} becomes "0aff".
std::string Hex(const BYTE* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {d[p[i] >> 4], d[p[i] & 15]};
  return out;
}
// Reads digit pairs and ignores a trailing odd digit, so "abc" gives {0xAB}. A non-hex pair makes
// std::stoul throw, which both control entry points turn into an error reply.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// The buffer comes from CoTaskMemAlloc and belongs to the caller. An empty value still gets one
// byte, so the pointer is non-null and the size is 0.
HRESULT Hand(const Bytes& b, ULONG* size, BYTE** out) {
  if (!size || !out) return E_POINTER;
  *out = static_cast<BYTE*>(CoTaskMemAlloc(b.empty() ? 1 : b.size()));
  if (!*out) return E_OUTOFMEMORY;
  if (!b.empty()) memcpy(*out, b.data(), b.size());
  *size = static_cast<ULONG>(b.size());
  return S_OK;
}
// A zero-terminated UTF-16 PIN as the card reads it.
std::u16string PinText(BSTR p) { return p ? std::u16string(p) : std::u16string(); }

// A 2048-bit key and a self-signed certificate of it, both DER.
void MakeKey(CardStore& st, const std::string& subject) {
  // If key generation fails, the store is left unchanged. The certificate has serial number 1, is
  // valid for 365 days from now, and names the subject as its own issuer. If signing fails, the
  // key and public key are kept and the certificate stays empty.
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) return;
  st.key.reset(k, EVP_PKEY_free);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  if (n > 0) st.publicKey.assign(der, der + n);
  OPENSSL_free(der);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
  X509_set_pubkey(x, k);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, k, EVP_sha256()) > 0) {
    der = nullptr;
    n = i2d_X509(x, &der);
    if (n > 0) st.certificate.assign(der, der + n);
    OPENSSL_free(der);
  }
  X509_free(x);
}

// First asks for the signature size, then signs into a buffer of that size with SHA-256. Any
// failure answers an empty vector.
Bytes Sign(EVP_PKEY* k, const Bytes& in) {
  Bytes sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, in.data(), in.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(ctx, sig.data(), &n, in.data(), in.size()) == 1)
      sig.resize(n);
    else
      sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

// ---- card object ------------------------------------------------------------------------

template <class Self, class... More>
class CSimCardBase : public vl::ComClass<Self, IVLCard, IVLCardAuth, More...> {
 public:
  // Make calls this once, before the card object is handed out.
  void Setup(const CardSpec& spec, const std::string& reader) {
    spec_ = spec;
    reader_ = reader;
  }
  HRESULT get_Name(BSTR* name) override {
    HRESULT hr = Enter("card.get_Name");
    return FAILED(hr) ? hr : Alloc(name, spec_.hasLabel ? spec_.label : spec_.name);
  }
  HRESULT get_Type(ULONG* v) override { return Get("card.get_Type", v, spec_.type); }
  HRESULT get_Attributes(ULONG* v) override { return Get("card.get_Attributes", v, spec_.attrs); }
  HRESULT get_Options(ULONG* v) override { return Get("card.get_Options", v, spec_.options); }
  // Copies at most VL_CARD_UID_SIZE bytes. A shorter configured UID leaves the rest of the
  // caller's buffer untouched.
  HRESULT get_UID(BYTE* uid) override {
    HRESULT hr = Enter("card.get_UID");
    if (FAILED(hr)) return hr;
    if (FAILED(spec_.uidFails)) return spec_.uidFails;
    if (!uid) return E_POINTER;
    memcpy(uid, spec_.uid.data(), std::min<size_t>(spec_.uid.size(), VL_CARD_UID_SIZE));
    return S_OK;
  }
  // Looks up the public key, then the certificate, then open items, then secret items. Secret
  // items need a logon made on this card object. The options are logged as their four raw bytes in
  // memory order.
  HRESULT GetData(BSTR name, ULONG options, ULONG* size, BYTE** data) override {
    HRESULT hr = Enter("card.GetData", U8(name) + "|" + Hex(reinterpret_cast<BYTE*>(&options), 4));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> l(S().m);
    CardStore& st = Store();
    const std::string n = U8(name);
    if (n == "PublicKey" && !st.publicKey.empty()) return Hand(st.publicKey, size, data);
    if (n == "Certificate" && !st.certificate.empty()) return Hand(st.certificate, size, data);
    if (auto it = st.open.find(n); it != st.open.end()) return Hand(it->second, size, data);
    if (auto it = st.secret.find(n); it != st.secret.end())
      return loggedOn_ ? Hand(it->second, size, data) : SCARD_E_NO_ACCESS;
    return SCARD_E_FILE_NOT_FOUND;
  }
  // A read-only store rejects every write. A name that already exists as a secret stays secret and
  // needs a logon; any other name is written as an open item. Null data stores an empty value.
  HRESULT PutData(BSTR name, ULONG options, ULONG size, BYTE* data) override {
    HRESULT hr = Enter("card.PutData", U8(name) + "|" + Hex(reinterpret_cast<BYTE*>(&options), 4) + "|" +
                                           (data ? Hex(data, size) : std::string()));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> l(S().m);
    CardStore& st = Store();
    if (st.readOnly) return SCARD_E_NO_ACCESS;
    const std::string n = U8(name);
    Bytes value(data, data + (data ? size : 0));
    if (st.secret.count(n)) {
      if (!loggedOn_) return SCARD_E_NO_ACCESS;
      st.secret[n] = std::move(value);
    } else {
      st.open[n] = std::move(value);
    }
    return S_OK;
  }
  // Enroll and Overwrite both append the input as a new record and answer its index as four bytes
  // in host order; on a little-endian host the third record answers 02000000. Logon takes those
  // four bytes back and answers the record. Sign needs a key, and also a logon when the store has
  // a PIN.
  HRESULT ProcessData(BSTR command, ULONG options, ULONG inSize, BYTE* in, ULONG* outSize, BYTE** out) override {
    HRESULT hr = Enter("card.ProcessData", U8(command) + "|" + Hex(reinterpret_cast<BYTE*>(&options), 4) + "|" +
                                               (in ? Hex(in, inSize) : std::string()));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> l(S().m);
    CardStore& st = Store();
    const std::string c = U8(command);
    const Bytes input(in, in + (in ? inSize : 0));
    if (c == "Enroll" || c == "Overwrite") {
      if (st.readOnly) return SCARD_E_NO_ACCESS;
      ULONG address = static_cast<ULONG>(st.records.size());
      st.records.push_back(input);
      return Hand(Bytes(reinterpret_cast<BYTE*>(&address), reinterpret_cast<BYTE*>(&address) + 4), outSize, out);
    }
    if (c == "Logon") {
      ULONG address = 0;
      if (input.size() != 4) return E_INVALIDARG;
      memcpy(&address, input.data(), 4);
      if (address >= st.records.size()) return SCARD_E_FILE_NOT_FOUND;
      return Hand(st.records[address], outSize, out);
    }
    if (c == "Sign") {
      if (!st.key) return SCARD_E_NO_KEY_CONTAINER;
      if (st.hasPin && !loggedOn_) return SCARD_E_NO_ACCESS;
      return Hand(Sign(st.key.get(), input), outSize, out);
    }
    if (c == "Empty") return S_OK;  // a command that answers nothing
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  // These two answer E_NOTIMPL without entering the history, gates or faults.
  HRESULT Clear(ULONG) override { return E_NOTIMPL; }
  HRESULT Reset(ULONG, ULONG, BYTE*) override { return E_NOTIMPL; }
  // Not recorded, gated or failed, unlike put_Subtype.
  HRESULT get_Subtype(ULONG* v) override {
    std::lock_guard<std::mutex> l(S().m);
    return v ? (*v = Store().subtype, S_OK) : E_POINTER;
  }
  HRESULT put_Subtype(ULONG v) override {
    HRESULT hr = Enter("card.put_Subtype", Hex(reinterpret_cast<BYTE*>(&v), 4));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> l(S().m);
    Store().subtype = v;
    return S_OK;
  }
  // IVLCardAuth; PINs stay out of the history.
  HRESULT Logon(BSTR pin, ULONG) override {
    // loggedOn_ follows the result, so a failed attempt also ends an earlier logon on this card
    // object.
    HRESULT hr = Enter("card.Logon");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> l(S().m);
    hr = Check(Store(), PinText(pin));
    loggedOn_ = SUCCEEDED(hr);
    return hr;
  }
  // A wrong old PIN uses up a try, just as in Logon. The logon state of this card object is not
  // changed.
  HRESULT ChangePIN(BSTR newPin, BSTR oldPin, ULONG) override {
    HRESULT hr = Enter("card.ChangePIN");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> l(S().m);
    CardStore& st = Store();
    if (FAILED(hr = Check(st, PinText(oldPin)))) return hr;
    st.pin = PinText(newPin);
    return S_OK;
  }
  // The call is recorded and waits at its gate, but a configured fault is ignored, and the result
  // is always S_OK.
  HRESULT Logout() override {
    Enter("card.Logout");
    loggedOn_ = false;
    return S_OK;
  }

 protected:
  HRESULT Get(const char* m, ULONG* out, ULONG v) {
    HRESULT hr = Enter(m);
    if (FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
  }
  // Under S().m.
  CardStore& Store() { return S().stores[spec_.name]; }
  // Worked example with maxTries 3: two wrong PINs leave 2 and then 1 and answer
  // SCARD_W_WRONG_CHV; a third leaves 0 and answers SCARD_W_CHV_BLOCKED. After that even the right
  // PIN is refused as blocked.
  static HRESULT Check(CardStore& st, const std::u16string& pin) {
    if (!st.hasPin) return SCARD_E_UNSUPPORTED_FEATURE;
    if (st.tries <= 0) return SCARD_W_CHV_BLOCKED;
    if (pin != st.pin) return --st.tries <= 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
    st.tries = st.maxTries;
    return S_OK;
  }
  CardSpec spec_;
  std::string reader_;
  // Logon state belongs to each card object, while PIN tries belong to the shared store of the
  // card kind.
  bool loggedOn_ = false;
};

// A card whose kind has a "supported" answer also has IVLCardSupport.
class CSimCard : public CSimCardBase<CSimCard, IVLCardSupport> {
 public:
  // Answers the code configured under "supported" once the gate and fault checks pass.
  HRESULT IsSupported() override {
    HRESULT hr = Enter("card.IsSupported", reader_);
    return FAILED(hr) ? hr : spec_.supported;
  }
};
// Created for card kinds without a "supported" answer, so this class has no IVLCardSupport.
class CSimPlainCard : public CSimCardBase<CSimPlainCard> {};

// ---- providers --------------------------------------------------------------------------

class CSimReaderProvider
    : public vl::ComClass<CSimReaderProvider, IVLReaderProvider, IVLReaderDeviceChange, IVLCardChanges,
                          IVLReaderActivation, IVLSessionChange> {
 public:
  using ClassFactoryType = vl::SingletonClassFactory<CSimReaderProvider>;
  static HRESULT UpdateRegistry(bool reg);

  HRESULT get_Name(BSTR* n) override {
    std::lock_guard<std::mutex> l(S().m);
    return Alloc(n, S().rpName);
  }
  HRESULT get_Vendor(BSTR* v) override { return Alloc(v, "Veltrane Test"); }
  HRESULT get_Version(ULONG* ms, ULONG* ls) override {
    if (ms) *ms = 0x00010002;
    if (ls) *ls = 0x00030004;
    return S_OK;
  }
  HRESULT get_ReaderTypes(ULONG* v) override {
    std::lock_guard<std::mutex> l(S().m);
    return v ? (*v = S().rpTypes, S_OK) : E_POINTER;
  }
  HRESULT get_ReaderAttributes(ULONG* v) override {
    std::lock_guard<std::mutex> l(S().m);
    return v ? (*v = S().rpAttrs, S_OK) : E_POINTER;
  }
  // The engine is kept without a reference. One State serves both reader provider classes, so the
  // last Init sets the engine and registration number. The worker thread starts only if it is not
  // already running, and the control socket starts with it.
  HRESULT Init(IUnknown* engine, ULONG reg) override {
    HRESULT hr = Enter("Init", std::to_string(reg));
    if (FAILED(hr)) return hr;
    IVLCardEvent* ev = nullptr;
    if (!engine || FAILED(engine->QueryInterface(IID_PPV_ARGS(&ev))) || !ev) return E_NOINTERFACE;
    ev->Release();
    State& s = S();
    std::lock_guard<std::mutex> l(s.m);
    s.engine = ev;
    s.reg = reg;
    if (!s.worker.joinable()) {
      s.stop = false;
      s.worker = std::thread(WorkerLoop);
    }
    StartListening();
    return S_OK;
  }
  // The listener stops first so no new commands arrive. The engine is cleared, so a later
  // synchronous "fire" delivers nothing. The worker is moved out under the lock and joined outside
  // it, because the worker needs the lock to see the stop.
  HRESULT Terminate() override {
    Enter("Terminate");
    StopListening();
    State& s = S();
    std::thread t;
    {
      std::lock_guard<std::mutex> l(s.m);
      s.stop = true;
      s.engine = nullptr;
      s.cv.notify_all();
      t = std::move(s.worker);
    }
    if (t.joinable()) t.join();
    return S_OK;
  }
  // The default GUID_NULL means the engine records no device class for this provider.
  HRESULT get_InterfaceDeviceClass(GUID* g) override {
    if (!g) return E_POINTER;
    std::lock_guard<std::mutex> l(S().m);
    *g = S().rpClass;
    return S_OK;
  }
  // These handlers only record the call and apply its gate and fault.
  HRESULT OnDeviceArrival(BSTR name) override { return Enter("OnDeviceArrival", U8(name)); }
  HRESULT OnDeviceRemoveComplete(BSTR name) override { return Enter("OnDeviceRemoveComplete", U8(name)); }
  HRESULT OnNewCardArrival(BSTR card, ULONG) override { return Enter("OnNewCardArrival", U8(card)); }
  HRESULT Activate(void*) override { return Enter("Activate"); }
  HRESULT Deactivate(void*) override { return Enter("Deactivate"); }
  HRESULT OnSessionChange(ULONG code, ULONG session) override {
    return Enter("OnSessionChange", std::to_string(code) + " " + std::to_string(session));
  }
};

// The same provider under the PC/SC reader provider's class; tests write its key.
class CSimPcscReaderProvider : public CSimReaderProvider {
 public:
  using ClassFactoryType = vl::SingletonClassFactory<CSimPcscReaderProvider>;
  // Writes nothing, because the tests write this provider's registry key themselves.
  static HRESULT UpdateRegistry(bool) { return S_OK; }
};

class CSimCardProvider : public vl::ComClass<CSimCardProvider, IVLCardProvider, IVLCardProviderPnP> {
 public:
  using ClassFactoryType = vl::SingletonClassFactory<CSimCardProvider>;
  static HRESULT UpdateRegistry(bool reg);

  HRESULT get_Name(BSTR* n) override { return Alloc(n, "Sim Card Provider"); }
  HRESULT get_Vendor(BSTR* v) override { return Alloc(v, "Veltrane Test"); }
  HRESULT get_Version(ULONG* ms, ULONG* ls) override {
    if (ms) *ms = 0x00010000;
    if (ls) *ls = 0;
    return S_OK;
  }
  HRESULT get_CardTypes(ULONG* v) override {
    std::lock_guard<std::mutex> l(S().m);
    return v ? (*v = S().cpTypes, S_OK) : E_POINTER;
  }
  HRESULT get_CardReaderAttributes(ULONG* v) override {
    std::lock_guard<std::mutex> l(S().m);
    return v ? (*v = S().cpAttrs, S_OK) : E_POINTER;
  }
  HRESULT get_CardOptions(ULONG* v) override { return v ? (*v = 0, S_OK) : E_POINTER; }
  // An unknown card name answers SCARD_E_UNKNOWN_CARD. The spec is copied, so a later "card"
  // command does not change card objects that already exist. Their store is still looked up by
  // name on each call.
  HRESULT CreateCard(ULONG, ULONG, BSTR reader, BSTR cardName, IUnknown** card) override {
    if (!card) return E_POINTER;
    *card = nullptr;
    HRESULT hr = Enter("CreateCard", U8(reader) + "|" + U8(cardName));
    if (FAILED(hr)) return hr;
    CardSpec spec;
    {
      std::lock_guard<std::mutex> l(S().m);
      auto it = S().cards.find(U8(cardName));
      if (it == S().cards.end()) return SCARD_E_UNKNOWN_CARD;
      spec = it->second;
    }
    return spec.hasSupport ? Make<CSimCard>(spec, U8(reader), card) : Make<CSimPlainCard>(spec, U8(reader), card);
  }
  // Answers the adoptAs of the first card kind in name order that has one. When none has one, it
  // answers SCARD_E_UNKNOWN_CARD.
  HRESULT AdoptCard(BSTR reader, BSTR* newName) override {
    if (!newName) return E_POINTER;
    *newName = nullptr;
    HRESULT hr = Enter("AdoptCard", U8(reader));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> l(S().m);
    for (const auto& entry : S().cards)
      if (!entry.second.adoptAs.empty()) return Alloc(newName, entry.second.adoptAs);
    return SCARD_E_UNKNOWN_CARD;
  }

 private:
  // Setup runs before the object is handed out as IVLCard.
  template <class C>
  static HRESULT Make(const CardSpec& spec, const std::string& reader, IUnknown** out) {
    vl::ComObject<C>* p = nullptr;
    HRESULT hr = vl::ComObject<C>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->Setup(spec, reader);
    p->AddRef();
    *out = static_cast<IVLCard*>(p);
    return S_OK;
  }
};

// Uses the address of a function inside this module to find the module's own file path.
std::u16string ModulePath() { return vl::W(vl::paths::ModulePathOf(reinterpret_cast<const void*>(&ModulePath))); }

// The list key is created even when unregistering. Unregistering deletes the provider's subtree
// and then its in-process server entry. Registering writes a CLSID-named subkey with Path, then
// one Cards subkey per name, ignoring errors from those card subkeys.
HRESULT RegisterProvider(const char16_t* listKey, REFCLSID clsid, bool reg, const std::vector<std::u16string>& cards) {
  char16_t id[40] = {};
  StringFromGUID2(clsid, id, 40);
  vl::RegKey list;
  LSTATUS st = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, listKey, vl::KEY_ALL_ACCESS, list);
  if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  if (!reg) {
    list.DeleteTree(id);
    return vl::UnregisterInprocServer(clsid);
  }
  vl::RegKey key;
  if ((st = list.CreateSubKey(id, vl::KEY_ALL_ACCESS, key)) != ERROR_SUCCESS ||
      (st = key.SetString(u"Path", ModulePath())) != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  for (const auto& c : cards) {
    vl::RegKey k;
    key.CreateSubKey(u"Cards\\" + c, vl::KEY_ALL_ACCESS, k);
  }
  return vl::RegisterInprocServer(clsid, ModulePath(), u"Simulated card provider");
}

HRESULT CSimReaderProvider::UpdateRegistry(bool reg) {
  return RegisterProvider(VL_READER_PROVIDERS_KEY, CLSID_SimReaderProvider, reg, {});
}
HRESULT CSimCardProvider::UpdateRegistry(bool reg) {
  return RegisterProvider(VL_CARD_PROVIDERS_KEY, CLSID_SimCardProvider, reg, {u"Sim Smart Card", u"Sim Prox Card"});
}

// ---- control ----------------------------------------------------------------------------

HRESULT Code(const Json::Value& v) { return static_cast<HRESULT>(v.asUInt()); }

// "drain" and "fire" run before the shared lock is taken. "drain" waits on the condition variable
// with its own lock, and a synchronous "fire" must call the engine without the lock. "drain" also
// returns when there is no worker, so it cannot hang before Init or after Terminate.
Json::Value Control(const Json::Value& cmd) {
  State& s = S();
  const std::string op = cmd["op"].asString();
  Json::Value out;
  out["ok"] = true;
  if (op == "drain") {
    std::unique_lock<std::mutex> l(s.m);
    s.cv.wait(l, [&] { return (s.queue.empty() && !s.busy) || !s.worker.joinable(); });
    return out;
  }
  if (op == "fire") {
    Event e{static_cast<LONG>(cmd["event"].asInt()), cmd["reader"].asString(), cmd["card"].asString(),
            cmd["options"].asUInt()};
    // With "sync", the event is delivered on the calling thread, and the reply comes only after
    // FireEvent returns.
    if (cmd["sync"].asBool()) {
      Deliver(e);
      return out;
    }
    std::lock_guard<std::mutex> l(s.m);
    s.queue.push_back(e);
    s.cv.notify_all();
    return out;
  }
  std::lock_guard<std::mutex> l(s.m);
  // Reset leaves the event queue, the engine link and the registration number untouched.
  if (op == "reset") {
    s.cards.clear();
    s.stores.clear();
    s.faults.clear();
    s.gates.clear();
    s.history = Json::Value(Json::arrayValue);
    s.wrongReg = false;
    s.rpName = "Sim Reader Provider";
    s.rpClass = GUID_NULL;
    s.cpTypes = s.rpTypes = VL_eCE_CardType_Smart | VL_eCE_CardType_Contactless | VL_eCE_CardType_Proximity;
    s.cpAttrs = s.rpAttrs = VL_eCE_READER_Attribs_PCSC;
  } else if (op == "readerprovider") {
    if (cmd.isMember("name")) s.rpName = cmd["name"].asString();
    if (cmd.isMember("types")) s.rpTypes = cmd["types"].asUInt();
    if (cmd.isMember("attrs")) s.rpAttrs = cmd["attrs"].asUInt();
    if (cmd.isMember("class")) CLSIDFromString(vl::W(cmd["class"].asString()).c_str(), &s.rpClass);
  } else if (op == "cardprovider") {
    if (cmd.isMember("types")) s.cpTypes = cmd["types"].asUInt();
    if (cmd.isMember("attrs")) s.cpAttrs = cmd["attrs"].asUInt();
  } else if (op == "card") {
    CardSpec c;
    c.name = cmd["name"].asString();
    // Replacing a card kind keeps its existing store. Items are merged in, the PIN changes only
    // when one is given, and an RSA key is made only once.
    c.type = cmd.get("type", VL_eCE_CardType_Smart).asUInt();
    c.attrs = cmd["attrs"].asUInt();
    c.options = cmd["options"].asUInt();
    c.uid = FromHex(cmd["uid"].asString());
    c.hasSupport = cmd.isMember("supported");
    c.supported = c.hasSupport ? Code(cmd["supported"]) : S_OK;
    c.adoptAs = cmd["adoptAs"].asString();
    c.uidFails = Code(cmd.get("uidFails", 0u));
    c.hasLabel = cmd.isMember("label");
    c.label = cmd["label"].asString();
    s.cards[c.name] = c;
    CardStore& st = s.stores[c.name];
    if (cmd.isMember("pin")) {
      st.hasPin = true;
      st.pin = vl::W(cmd["pin"].asString());
      st.tries = st.maxTries = cmd.get("tries", 3).asInt();
    }
    for (const auto& n : cmd["data"].getMemberNames()) st.open[n] = FromHex(cmd["data"][n].asString());
    for (const auto& n : cmd["secret"].getMemberNames()) st.secret[n] = FromHex(cmd["secret"][n].asString());
    st.readOnly = cmd["readOnly"].asBool();
    if (cmd["rsa"].asBool() && !st.key) MakeKey(st, c.name);
  } else if (op == "store") {
    // A card kind's store as it is now: PIN tries, items, records, subtype.
    CardStore& st = s.stores[cmd["name"].asString()];
    out["tries"] = st.tries;
    out["subtype"] = static_cast<Json::UInt>(st.subtype);
    for (const auto& [n, v] : st.open) out["data"][n] = Hex(v.data(), v.size());
    for (const auto& [n, v] : st.secret) out["secret"][n] = Hex(v.data(), v.size());
    for (const auto& r : st.records) out["records"].append(Hex(r.data(), r.size()));
    out["publicKey"] = Hex(st.publicKey.data(), st.publicKey.size());
    out["certificate"] = Hex(st.certificate.data(), st.certificate.size());
  } else if (op == "fail") {
    // "nth" defaults to 1, so the next call fails.
    s.faults[cmd["method"].asString()] = {cmd.get("nth", 1).asInt(), Code(cmd["code"])};
  } else if (op == "gate") {
    // "gate" holds later calls of the method at Enter until "open" clears the gate.
    s.gates[cmd["method"].asString()] = true;
  } else if (op == "open") {
    s.gates[cmd["method"].asString()] = false;
    s.cv.notify_all();
  } else if (op == "wrongreg") {
    s.wrongReg = cmd["on"].asBool();
  } else if (op == "history") {
    out["calls"] = s.history;
  } else {
    out["ok"] = false;
    out["error"] = "unknown op " + op;
  }
  return out;
}

// The control socket: <run>/simcards-<pid>.sock, mode 0600; a request is one datagram of
// the JSON command with "reply" naming the sender's socket, which gets the answer.
// Requests of another uid are dropped.
void ListenLoop(int fd) {
  // One byte of the buffer is never filled, so the largest accepted request is 65535 bytes.
  std::vector<char> buf(1 << 16);
  while (S().listening) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;  // a stop is seen within one period
    vl::DatagramInfo info;
    // A truncated datagram is dropped rather than parsed in part.
    if (vl::ReceiveDatagramWithSender(fd, buf.data(), buf.size() - 1, 0, info) != 0 || info.truncated) continue;
    if (!info.senderKnown || info.uid != geteuid()) continue;
    Json::Value cmd, out;
    Json::CharReaderBuilder rb;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    if (!reader->parse(buf.data(), buf.data() + info.size, &cmd, &errs) || !cmd.isObject()) continue;
    try {
      out = Control(cmd);
    } catch (const std::exception& e) {
      out["ok"] = false;
      out["error"] = e.what();
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    const std::string text = Json::writeString(w, out);
    // The answer goes to the socket named in the request's "reply" member.
    vl::SendDatagramTo(cmd["reply"].asString(), text.data(), text.size());
  }
  close(fd);
}

// The exchange makes a second start do nothing. When binding fails, the flag is cleared again so a
// later Init can try once more.
void StartListening() {
  State& s = S();
  if (s.listening.exchange(true)) return;
  int fd = -1;
  const std::string path = vl::paths::RunDir() + "/simcards-" + std::to_string(getpid()) + ".sock";
  if (vl::BindDatagramReceiver(path, 0600, 0, fd) != 0) {
    s.listening = false;
    return;
  }
  s.listener = std::thread(ListenLoop, fd);
}

// Clearing the flag ends the listener's loop, which then closes its socket before the join
// returns.
void StopListening() {
  State& s = S();
  if (!s.listening.exchange(false)) return;
  if (s.listener.joinable()) s.listener.join();
}

}  // namespace

// The module object that serves this library's classes, with the three class entries below.
CVLComModule _Module(GUID_NULL, nullptr);
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_SimReaderProvider, CSimReaderProvider)
VL_OBJECT_ENTRY_AUTO(CLSID_SimCardProvider, CSimCardProvider)
VL_OBJECT_ENTRY_AUTO(CLSID_VLPCSCReaderProvider, CSimPcscReaderProvider)

VL_COM_EXPORT char* VLSimCardsControl(const char* line) {
  // Runs the same commands as the socket, but in-process. The compact JSON reply is allocated with
  // strdup and must be freed with VLSimCardsFree. Null or unparsable input answers ok false with
  // "bad command".
  Json::Value cmd, out;
  Json::CharReaderBuilder rb;
  std::string errs;
  std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
  const size_t n = line ? strlen(line) : 0;
  if (!line || !reader->parse(line, line + n, &cmd, &errs) || !cmd.isObject()) {
    out["ok"] = false;
    out["error"] = "bad command";
  } else {
    try {
      out = Control(cmd);
    } catch (const std::exception& e) {
      out["ok"] = false;
      out["error"] = e.what();
    }
  }
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return strdup(Json::writeString(w, out).c_str());
}

// Frees a reply from VLSimCardsControl with the same allocator that made it.
VL_COM_EXPORT void VLSimCardsFree(char* reply) { free(reply); }
