// The simulated card SDK: every object works on the shared state file (simstate.h), so a
// change a session writes with updateCard is what the next process sees. Card and session
// objects (with what they own) are counted in the state's liveObjects.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ac.scapi.seos/seos.h"
#include "ac.scapi.seos/simstate.h"
#include "vlplatform/text.h"

namespace seos {

// A null text becomes an empty message, so what() returns a valid C string even then.
SeosException::SeosException(const char* text) : m_text(text ? text : "") {}
SeosException::~SeosException() = default;
const char* SeosException::what() const noexcept { return m_text.c_str(); }

// Each class gets an out-of-line constructor that passes the text to its base, and a defaulted
// destructor; the header only declares them, so these are the definitions.
#define SEOS_DEFINE(Name, Base)                    \
  Name::Name(const char* text) : Base(text) {}     \
  Name::~Name() = default;
SEOS_DEFINE(ReaderException, SeosException)
SEOS_DEFINE(UnknownReaderException, ReaderException)
SEOS_DEFINE(ContainerException, SeosException)
SEOS_DEFINE(UnknownContainerException, ContainerException)
SEOS_DEFINE(UnsupportedSessionTypeException, ContainerException)
SEOS_DEFINE(InvalidOperationException, SeosException)
SEOS_DEFINE(CredentialException, SeosException)
SEOS_DEFINE(UnknownCredentialException, CredentialException)
SEOS_DEFINE(CardException, SeosException)
SEOS_DEFINE(CardMuteException, CardException)
SEOS_DEFINE(CardMemoryException, CardException)
SEOS_DEFINE(UnknownCardException, CardException)
SEOS_DEFINE(CardNotPresentException, CardException)
SEOS_DEFINE(CardAlreadyConnectedException, CardException)
SEOS_DEFINE(DisconnectedCardException, CardException)
SEOS_DEFINE(ParameterException, SeosException)
SEOS_DEFINE(InvalidParameterException, ParameterException)
SEOS_DEFINE(NullParameterException, ParameterException)
SEOS_DEFINE(InitializationException, SeosException)
SEOS_DEFINE(SeosStorageException, SeosException)
SEOS_DEFINE(SessionException, SeosException)
SEOS_DEFINE(InvalidSessionPrivilegesException, SessionException)
SEOS_DEFINE(InvalidSessionException, SessionException)
SEOS_DEFINE(ClosedSessionException, SessionException)
SEOS_DEFINE(SessionKeyEstablishmentException, SessionException)
SEOS_DEFINE(InvalidPairingCodeException, SessionException)
SEOS_DEFINE(InvalidPUKCodeException, SessionException)
#undef SEOS_DEFINE

namespace {

using seos_sim::State;

// Turns an exception class name, from a fault switch or a step body, into a heap object of that
// class with the message "<op> failed" (for example "session.updateCard failed"), and throws the
// pointer. A name missing from the table falls back to a plain SeosException, so a mistyped name
// in the state file still throws.
[[noreturn]] void Throw(const std::string& name, const std::string& op) {
  using Make = SeosException* (*)(const char*);
  // Built once, on the first throw. M stringizes each class name, so the keys are exactly the
  // class names a fault switch may give.
  static const std::map<std::string, Make> makers = {
#define M(N) {#N, [](const char* t) -> SeosException* { return new N(t); }}
      M(SeosException), M(ReaderException), M(UnknownReaderException), M(ContainerException),
      M(UnknownContainerException), M(UnsupportedSessionTypeException), M(InvalidOperationException),
      M(CredentialException), M(UnknownCredentialException), M(CardException), M(CardMuteException),
      M(CardMemoryException), M(UnknownCardException), M(CardNotPresentException),
      M(CardAlreadyConnectedException), M(DisconnectedCardException), M(ParameterException),
      M(InvalidParameterException), M(NullParameterException), M(InitializationException),
      M(SeosStorageException), M(SessionException), M(InvalidSessionPrivilegesException),
      M(InvalidSessionException), M(ClosedSessionException), M(SessionKeyEstablishmentException),
      M(InvalidPairingCodeException), M(InvalidPUKCodeException),
#undef M
  };
  const std::string text = op + " failed";
  auto it = makers.find(name);
  // Whichever factory is chosen, the thrown expression has the static type SeosException*,
  // pointing at the derived object.
  throw (it != makers.end() ? it->second : makers.at("SeosException"))(text.c_str());
}

// SeosString uses the zero-filling allocator, so it cannot be handed to or taken from the platform
// text helpers directly; both conversions go through a plain u16string or u16string_view copy of
// the characters.
std::string U8(const SeosString& s) { return vl::U8(std::u16string_view(s.data(), s.size())); }
SeosString Seos(const std::string& s) {
  std::u16string w = vl::W(s);
  return SeosString(w.data(), w.size());
}

// Linear search by name: the first match wins if names repeat, and null means the reader is not in
// the state. The pointer points into s.readers, so it is valid only inside the same Edit callback.
seos_sim::Reader* FindReader(State& s, const std::string& name) {
  for (auto& r : s.readers)
    if (r.name == name) return &r;
  return nullptr;
}

// Returns the name of an exception to throw, or "" to go on.
using Body = std::function<std::string(State&, seos_sim::Reader*)>;

// One SDK call: recorded in the history, then a matching fault switch fires, else the
// body runs on the state (under the state's lock). Throws outside the lock.
void Step(const char* op, const std::string& reader, const Body& body = {}) {
  // The exception to throw is only recorded inside the locked edit and thrown after Edit returns,
  // so the state lock is never held while unwinding.
  std::string toThrow;
  // The state is written back even when a fault fires, so the history entry and the lowered skip
  // and times counts persist for the next call and the next process.
  bool saved = seos_sim::Edit([&](State& s) {
    s.history.push_back(op);
    // Manager steps pass an empty reader name and get a null reader; a reader removed from the
    // state also gives null.
    seos_sim::Reader* r = reader.empty() ? nullptr : FindReader(s, reader);
    // Every matching fault that still has skips left loses one and is passed over; the first
    // matching fault with skip 0 fires and stops the search. Example: {op, skip 1}: the first call
    // lowers skip to 0 and the body runs; the second call throws.
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
      if (it->op != op) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      toThrow = it->exception;
      // The card leaves its reader in the same edit, so later steps on that reader also see no
      // card.
      if (toThrow == "remove") {
        if (r) r->cardPresent = false;
        toThrow = "CardNotPresentException";
      }
      // A positive times counts down, and the switch is erased when it reaches 0 (times 2 fires
      // twice, then it is gone). Zero or negative times is never lowered, so the switch fires on
      // every hit. Returning right after the erase keeps the invalidated iterator unused.
      if (it->times > 0 && --it->times == 0) s.faults.erase(it);
      return;
    }
    // The body runs only when no fault fired. A step without a body only records the history
    // entry.
    if (body) toThrow = body(s, r);
  });
  // A failed lock or write is reported as SeosStorageException, whatever the body returned.
  if (!saved) Throw("SeosStorageException", op);
  if (!toThrow.empty()) Throw(toThrow, op);
}

// The result of Edit is ignored, so a failed write leaves the count unchanged without an error.
void CountLive(int delta) {
  seos_sim::Edit([&](State& s) { s.liveObjects += delta; });
}

// The card of a reader, when it is present.
std::string NeedCard(seos_sim::Reader* r) { return r && r->cardPresent ? "" : "CardNotPresentException"; }

// Holds only the reader name. Each getter is its own step and reads the card's policy afresh, with
// indices 0 to 6 in the order of Card::pinPolicy. A value is returned only when the card is
// present; otherwise the step throws.
class PinPolicyImpl final : public ISeosPinPolicy {
 public:
  explicit PinPolicyImpl(const std::string& reader) : m_reader(reader) {}
  uint32_t maxLength() override { return Get(0); }
  uint32_t minLength() override { return Get(1); }
  uint32_t minAlphabetic() override { return Get(2); }
  uint32_t minLowerCase() override { return Get(3); }
  uint32_t minNonAlphabetic() override { return Get(4); }
  uint32_t minNumeric() override { return Get(5); }
  uint32_t minUpperCase() override { return Get(6); }

 private:
  uint32_t Get(int i) {
    uint32_t v = 0;
    Step("pinPolicy.get", m_reader, [&](State&, seos_sim::Reader* r) {
      if (r && r->cardPresent) v = r->card.pinPolicy[i];
      return NeedCard(r);
    });
    return v;
  }
  std::string m_reader;
};

// Every getter is a separate step that reads the current card from the state. The policy is a
// member, so the pointer returned by getPinPolicy lives as long as this info object, and with it
// the card object that owns it.
class CardInfoImpl final : public ISeosCardInfo {
 public:
  explicit CardInfoImpl(const std::string& reader) : m_reader(reader), m_policy(reader) {}
  void getIdentifier(SeosString& out) override { out = Text("cardInfo.getIdentifier", &seos_sim::Card::identifier); }
  void getSeosVersion(SeosString& out) override { out = Text("cardInfo.getSeosVersion", &seos_sim::Card::seosVersion); }
  void getProfileVersion(SeosString& out) override {
    out = Text("cardInfo.getProfileVersion", &seos_sim::Card::profileVersion);
  }
  uint32_t getAvailableMemory() override { return Num("cardInfo.getAvailableMemory", &seos_sim::Card::availableMemory); }
  uint32_t getUsedMemory() override { return Num("cardInfo.getUsedMemory", &seos_sim::Card::usedMemory); }
  ISeosPinPolicy* getPinPolicy() override {
    // Only checks that the card is present. The policy values are read later, one step per getter.
    Step("cardInfo.getPinPolicy", m_reader, [](State&, seos_sim::Reader* r) { return NeedCard(r); });
    return &m_policy;
  }
  bool isFactoryDefaultCode() override {
    bool v = false;
    Step("cardInfo.isFactoryDefaultCode", m_reader, [&](State&, seos_sim::Reader* r) {
      if (r && r->cardPresent) v = r->card.factoryDefault;
      return NeedCard(r);
    });
    return v;
  }

 private:
  // A member pointer lets one helper serve every text field. The value is copied inside the locked
  // body and converted only after the lock is released; Num does the same for the numbers.
  SeosString Text(const char* op, std::string seos_sim::Card::*field) {
    std::string v;
    Step(op, m_reader, [&](State&, seos_sim::Reader* r) {
      if (r && r->cardPresent) v = r->card.*field;
      return NeedCard(r);
    });
    return Seos(v);
  }
  uint32_t Num(const char* op, uint32_t seos_sim::Card::*field) {
    uint32_t v = 0;
    Step(op, m_reader, [&](State&, seos_sim::Reader* r) {
      if (r && r->cardPresent) v = r->card.*field;
      return NeedCard(r);
    });
    return v;
  }
  std::string m_reader;
  PinPolicyImpl m_policy;
};

class SessionImpl;

// A working copy of one credential. Getters and setters touch only m_value, after the session's
// checks pass. Nothing reaches the card until the session's updateCard copies every m_value into
// the state, which is why m_value is public.
class CredentialImpl final : public ISeosCredential {
 public:
  // The session pointer does not own anything: the session owns this credential through
  // m_credentials, so the credential never outlives it.
  CredentialImpl(SessionImpl* session, const seos_sim::Credential& value) : m_value(value), m_session(session) {}
  int getType() override;
  void getApplication(SeosString& out) override;
  void setApplication(const SeosString& app) override;
  uint8_t getFormatVersion() override;
  void setFormatVersion(uint8_t version) override;
  void getOwnerUser(SeosString& out) override;
  void setOwnerUser(const SeosString& user) override;
  void getOwnerDomain(SeosString& out) override;
  void setOwnerDomain(const SeosString& domain) override;
  void getData(SeosBytes& out) override;
  void setData(const SeosBytes& data) override;

  seos_sim::Credential m_value;

 private:
  void Get(const char* op);
  void Set(const char* op);
  SessionImpl* m_session;
};

// Holds a copy of the container's credentials taken when the session opened, plus the container's
// index on the card. It is writable only when opened with a code. The constructor counts one live
// object, and the destructor removes it.
class SessionImpl final : public ISeosSession {
 public:
  SessionImpl(const std::string& reader, size_t container, bool writable, const seos_sim::Container& content)
      : m_reader(reader), m_container(container), m_writable(writable) {
    for (const auto& c : content.credentials) m_credentials.push_back(std::make_unique<CredentialImpl>(this, c));
    CountLive(1);
  }
  ~SessionImpl() override { CountLive(-1); }

  // Lists the session's own credentials, including ones created but not yet written with
  // updateCard.
  void getCredentials(std::list<ISeosCredential*>& out) override {
    Check("session.getCredentials", false);
    out.clear();
    for (auto& c : m_credentials) out.push_back(c.get());
  }
  // Needs a writable session. The new credential has the seos_sim::Credential defaults apart from
  // its type, and it exists only in this session until updateCard. This method either throws or
  // returns a non-null pointer.
  ISeosCredential* createCredential(int type) override {
    Check("session.createCredential", true);
    seos_sim::Credential c;
    c.type = type;
    m_credentials.push_back(std::make_unique<CredentialImpl>(this, c));
    return m_credentials.back().get();
  }
  // Replaces the container's whole credential list with the session's copies. Example: a session
  // opened on 1 credential that creates another one leaves the container with 2, in the session's
  // order.
  void updateCard() override {
    Step("session.updateCard", m_reader, [&](State&, seos_sim::Reader* r) -> std::string {
      std::string e = Refuse(r, true);
      if (!e.empty()) return e;
      // The index taken at open is checked again, because the card's containers may have shrunk
      // since then.
      if (m_container >= r->card.containers.size()) return "UnknownContainerException";
      auto& stored = r->card.containers[m_container].credentials;
      stored.clear();
      for (auto& c : m_credentials) stored.push_back(c->m_value);
      return "";
    });
  }
  // Closing needs no card, so it works after the card was removed. A second close throws
  // ClosedSessionException.
  void close() override {
    Step("session.close", m_reader, [&](State&, seos_sim::Reader*) -> std::string {
      if (!m_open) return "ClosedSessionException";
      m_open = false;
      return "";
    });
  }

  // A step of this session or one of its credentials.
  void Check(const char* op, bool write) {
    Step(op, m_reader, [&](State&, seos_sim::Reader* r) { return Refuse(r, write); });
  }

 private:
  // The checks run in this order: closed, then card absent, then missing write privilege. A closed
  // session on a removed card therefore reports ClosedSessionException.
  std::string Refuse(seos_sim::Reader* r, bool write) const {
    if (!m_open) return "ClosedSessionException";
    if (!r || !r->cardPresent) return "CardNotPresentException";
    if (write && !m_writable) return "InvalidSessionPrivilegesException";
    return "";
  }
  std::string m_reader;
  size_t m_container;
  bool m_writable;
  bool m_open = true;
  std::vector<std::unique_ptr<CredentialImpl>> m_credentials;
};

// Credential calls go through the session's checks, so they fail once the session is closed or the
// card is gone, and every setter needs a writable session.
void CredentialImpl::Get(const char* op) { m_session->Check(op, false); }
void CredentialImpl::Set(const char* op) { m_session->Check(op, true); }
int CredentialImpl::getType() {
  Get("credential.getType");
  return m_value.type;
}
void CredentialImpl::getApplication(SeosString& out) {
  Get("credential.getApplication");
  out = Seos(m_value.application);
}
void CredentialImpl::setApplication(const SeosString& app) {
  Set("credential.setApplication");
  m_value.application = U8(app);
}
uint8_t CredentialImpl::getFormatVersion() {
  Get("credential.getFormatVersion");
  // The stored int is truncated to 8 bits, so a state value of 300 reads as 44.
  return uint8_t(m_value.formatVersion);
}
void CredentialImpl::setFormatVersion(uint8_t version) {
  Set("credential.setFormatVersion");
  m_value.formatVersion = version;
}
void CredentialImpl::getOwnerUser(SeosString& out) {
  Get("credential.getOwnerUser");
  out = Seos(m_value.user);
}
void CredentialImpl::setOwnerUser(const SeosString& user) {
  Set("credential.setOwnerUser");
  m_value.user = U8(user);
}
void CredentialImpl::getOwnerDomain(SeosString& out) {
  Get("credential.getOwnerDomain");
  out = Seos(m_value.domain);
}
void CredentialImpl::setOwnerDomain(const SeosString& domain) {
  Set("credential.setOwnerDomain");
  m_value.domain = U8(domain);
}
void CredentialImpl::getData(SeosBytes& out) {
  Get("credential.getData");
  out.assign(m_value.data.begin(), m_value.data.end());
}
void CredentialImpl::setData(const SeosBytes& data) {
  Set("credential.setData");
  m_value.data.assign(data.begin(), data.end());
}

class CardImpl;

// Refers to its container by index and reads it afresh on each call. A missing index gives
// UnknownContainerException while the card is present, and CardNotPresentException otherwise.
class ContainerInfoImpl final : public ISeosContainerInfo {
 public:
  ContainerInfoImpl(const std::string& reader, size_t index) : m_reader(reader), m_index(index) {}
  void getIdentifier(SeosString& out) override { out = Text("containerInfo.getIdentifier", &seos_sim::Container::id); }
  void getExternalIdentifier(SeosString& out) override {
    out = Text("containerInfo.getExternalIdentifier", &seos_sim::Container::externalId);
  }
  void getLabel(SeosString& out) override { out = Text("containerInfo.getLabel", &seos_sim::Container::label); }
  void getCreationTime(SeosString& out) override {
    out = Text("containerInfo.getCreationTime", &seos_sim::Container::createdAt);
  }
  void getCreator(SeosString& out) override { out = Text("containerInfo.getCreator", &seos_sim::Container::createdBy); }
  int getType() override {
    int v = 0;
    Step("containerInfo.getType", m_reader, [&](State&, seos_sim::Reader* r) -> std::string {
      const seos_sim::Container* c = Find(r);
      if (!c) return r && r->cardPresent ? "UnknownContainerException" : "CardNotPresentException";
      v = c->type;
      return "";
    });
    return v;
  }

 private:
  const seos_sim::Container* Find(seos_sim::Reader* r) const {
    if (!r || !r->cardPresent || m_index >= r->card.containers.size()) return nullptr;
    return &r->card.containers[m_index];
  }
  SeosString Text(const char* op, std::string seos_sim::Container::*field) {
    std::string v;
    Step(op, m_reader, [&](State&, seos_sim::Reader* r) -> std::string {
      const seos_sim::Container* c = Find(r);
      if (!c) return r && r->cardPresent ? "UnknownContainerException" : "CardNotPresentException";
      v = c->*field;
      return "";
    });
    return Seos(v);
  }
  std::string m_reader;
  size_t m_index;
};

// Owned by a card object. The info object is a member, so the pointer from getInfo stays valid as
// long as this container does.
class ContainerImpl final : public ISeosContainer {
 public:
  ContainerImpl(const std::string& reader, size_t index) : m_reader(reader), m_index(index), m_info(reader, index) {}
  ISeosContainerInfo* getInfo() override {
    Step("container.getInfo", m_reader, [](State&, seos_sim::Reader* r) { return NeedCard(r); });
    return &m_info;
  }
  ISeosSession* openSession(const SeosString& code) override { return Open(&code); }
  ISeosSession* openSession() override { return Open(nullptr); }

 private:
  // With a code, the code must equal the card's access code (compared as UTF-8) or
  // InvalidSessionException is thrown, and the session is writable. Without a code, the session is
  // read-only and no code is checked. The container's content is copied under the lock; the
  // session is built after Step returns, because its constructor takes the state lock again
  // through CountLive.
  ISeosSession* Open(const SeosString* code) {
    seos_sim::Container content;
    Step("container.openSession", m_reader, [&](State&, seos_sim::Reader* r) -> std::string {
      if (!r || !r->cardPresent) return "CardNotPresentException";
      if (m_index >= r->card.containers.size()) return "UnknownContainerException";
      if (code && U8(*code) != r->card.accessCode) return "InvalidSessionException";
      content = r->card.containers[m_index];
      return "";
    });
    return new SessionImpl(m_reader, m_index, code != nullptr, content);
  }
  std::string m_reader;
  size_t m_index;
  ContainerInfoImpl m_info;
};

// Counts one live object for as long as it exists. A disconnect marks only this object. Refuse
// reports a disconnected object before it checks for the card.
class CardImpl final : public ISeosCard {
 public:
  explicit CardImpl(const std::string& reader) : m_reader(reader), m_info(reader) { CountLive(1); }
  ~CardImpl() override { CountLive(-1); }
  ISeosCardInfo* getInfo() override {
    Check("card.getInfo");
    return &m_info;
  }
  void changeAccessCode(const SeosString& newCode) override {
    // An empty code is rejected before the step, so it leaves no history entry and no fault switch
    // can match it. Changing the code clears factoryDefault.
    if (newCode.empty()) Throw("NullParameterException", "card.changeAccessCode");
    Step("card.changeAccessCode", m_reader, [&](State&, seos_sim::Reader* r) -> std::string {
      std::string e = Refuse(r);
      if (!e.empty()) return e;
      r->card.accessCode = U8(newCode);
      r->card.factoryDefault = false;
      return "";
    });
  }
  // Container objects are cached by index and created when first needed, and never dropped.
  // Pointers from earlier calls therefore stay valid even if the card later has fewer containers;
  // out lists only the first n. Example: a first call with n 1 creates index 0, and a later call
  // with n 2 adds index 1.
  void getContainers(std::list<ISeosContainer*>& out) override {
    size_t n = 0;
    Step("card.getContainers", m_reader, [&](State&, seos_sim::Reader* r) -> std::string {
      std::string e = Refuse(r);
      if (e.empty()) n = r->card.containers.size();
      return e;
    });
    while (m_containers.size() < n) m_containers.push_back(std::make_unique<ContainerImpl>(m_reader, m_containers.size()));
    out.clear();
    for (size_t i = 0; i < n; ++i) out.push_back(m_containers[i].get());
  }
  // Disconnecting needs no card. A second disconnect throws DisconnectedCardException.
  void disconnect() override {
    Step("card.disconnect", m_reader, [&](State&, seos_sim::Reader*) -> std::string {
      if (!m_connected) return "DisconnectedCardException";
      m_connected = false;
      return "";
    });
  }

 private:
  std::string Refuse(seos_sim::Reader* r) const {
    if (!m_connected) return "DisconnectedCardException";
    return NeedCard(r);
  }
  void Check(const char* op) {
    Step(op, m_reader, [&](State&, seos_sim::Reader* r) { return Refuse(r); });
  }
  std::string m_reader;
  bool m_connected = true;
  CardInfoImpl m_info;
  std::vector<std::unique_ptr<ContainerImpl>> m_containers;
};

// The reader is also its own info object; getInfo records nothing. getName records a step but
// reports the stored name even after the reader has left the state.
class ReaderImpl final : public ISeosReader, public ISeosReaderInfo {
 public:
  explicit ReaderImpl(const std::string& name) : m_name(name) {}
  ISeosReaderInfo* getInfo() override { return this; }
  void getName(SeosString& out) override {
    Step("reader.getName", m_name);
    out = Seos(m_name);
  }
  // An empty application is rejected before the step. Nothing here tracks earlier connections, so
  // every successful call returns a new, independent card object, which is built after the lock is
  // released because it counts itself through its own edit.
  ISeosCard* connect(const SeosString& application) override {
    if (application.empty()) Throw("NullParameterException", "reader.connect");
    Step("reader.connect", m_name, [](State&, seos_sim::Reader* r) -> std::string {
      if (!r) return "UnknownReaderException";
      return NeedCard(r);
    });
    return new CardImpl(m_name);
  }

 private:
  std::string m_name;
};

// getReaders copies the reader names under the state lock, then maps each name to a cached reader
// object, creating one the first time a name is seen. A reader removed from the state keeps its
// object, and connect on it then fails with UnknownReaderException.
class ManagerImpl final : public ISeosManager {
 public:
  void getApiVersion(SeosString& out) override {
    Step("manager.getApiVersion", "");
    out = Seos("2.4.0-sim");
  }
  void getReaders(std::list<ISeosReader*>& out) override {
    std::vector<std::string> names;
    Step("manager.getReaders", "", [&](State& s, seos_sim::Reader*) {
      for (const auto& r : s.readers) names.push_back(r.name);
      return std::string();
    });
    out.clear();
    // The manager is shared by the whole process, so the cache is guarded against concurrent
    // calls.
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& n : names) {
      auto& r = m_readers[n];
      if (!r) r = std::make_unique<ReaderImpl>(n);
      out.push_back(r.get());
    }
  }
  ~ManagerImpl() override = default;

 private:
  // Reader objects live as long as the process: callers keep their pointers.
  std::mutex m_lock;
  std::map<std::string, std::unique_ptr<ReaderImpl>> m_readers;
};

}  // namespace

// Records the call and answers null while noManager is set; this is checked on every call, so a
// test can switch it either way. Fault switches are not consulted here, and a failed edit leaves
// none false. The manager is created on the first non-null answer.
ISeosManager* ISeosManager::get(bool) {
  bool none = false;
  seos_sim::Edit([&](State& s) {
    s.history.push_back("manager.get");
    none = s.noManager;
  });
  if (none) return nullptr;
  static ManagerImpl* manager = new ManagerImpl;  // never destroyed, as callers never release it
  return manager;
}

}  // namespace seos
