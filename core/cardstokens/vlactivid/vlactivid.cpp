// vlactivid: the five C exports over the Seos card SDK (libac.scapi.seos.so, linked, so
// this library does not load where the SDK is missing).
//
// Choices of this implementation:
// - One library lock serialises VLActivIdInit, VLActivIdTerm and the card exports; the
//   SDK's own thread safety is not relied on.
// - The suite's card access code is a machine setting, HKLM "SOFTWARE\Veltrane\Core\Cards
//   and Tokens\Seos" value "CardAccessCode" (REG_SZ, 8 decimal digits), created at first
//   use by the system account with uniformly random digits (set-if-absent, so racing
//   creators agree). Installations that share cards set the same value. It is never
//   traced and never returned.
// - CardAlreadyConnectedException ends an export with SCARD_E_SHARING_VIOLATION.
// - A generated card ID is 8 random bytes.
#include <list>
#include <mutex>
#include <string>

#include "ac.scapi.seos/seos.h"
#include "cardstokens/include/vlactivid.h"
#include "seosdata.h"
#include "vlcommon/provdiag.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"

namespace {

constexpr HRESULT kSCARD_E_UNEXPECTED = MakeHResult(0x8010001F);
constexpr HRESULT kSCARD_E_DIR_NOT_FOUND = MakeHResult(0x80100023);
constexpr HRESULT kSEC_E_NOT_OWNER = MakeHResult(0x80090306);
constexpr HRESULT kBadRecordVersion = MakeHResult(0x83760002);

// Location of the suite's access code; kCodeDigits is the exact length that ValidCode accepts.
constexpr const char16_t* kCodeKey = u"SOFTWARE\\Veltrane\\Core\\Cards and Tokens\\Seos";
constexpr const char16_t* kCodeValue = u"CardAccessCode";
constexpr size_t kCodeDigits = 8;

// Held for the whole of every export, so the manager pointer and init result below are only read
// or changed under it.
std::mutex g_lock;
// Set by VLActivIdInit when ISeosManager::get returns non-null, and cleared by VLActivIdTerm.
// EntryChecks fails card exports with E_FAIL while it is null.
seos::ISeosManager* g_pManager = nullptr;
// Result of the init attempt that set g_pManager. A later VLActivIdInit returns it without
// retrying, and EntryChecks fails card exports with it when it is a failure.
HRESULT g_hInitResult = S_OK;

// Traces the failed condition's text with file and line, then throws hr through vl::ThrowHr. This
// ends the enclosing Guarded body, which returns an HRESULT for it.
#define ACID_CHECK(cond, text, hr)                                                 \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      ::TraceComTestFailure(VL_WIDEN(__FILE__), __LINE__, VL_WIDEN(text), (hr));   \
      ::vl::ThrowHr(hr);                                                           \
    }                                                                              \
  } while (0)

// ---- SDK exceptions, first match first ----

template <class T>
bool Is(const seos::SeosException* e) {
  // A dynamic_cast test, so a row matches its own class and every class derived from it.
  return dynamic_cast<const T*>(e) != nullptr;
}

struct SdkFailure {
  const char* name;
  HRESULT hr;
  bool (*matches)(const seos::SeosException*);
};

#define ROW(N, HR) {#N, HR, Is<seos::N>}
// Rows are tried in order and each also matches subclasses. A class must therefore precede any
// base it derives from, or the base's row would take it. The SeosException row matches any SDK
// exception.
const SdkFailure kSdkFailures[] = {
    ROW(UnknownReaderException, SCARD_E_UNKNOWN_READER),
    ROW(ReaderException, SCARD_E_READER_UNAVAILABLE),
    ROW(UnknownContainerException, SCARD_E_NO_KEY_CONTAINER),
    ROW(UnsupportedSessionTypeException, kSCARD_E_UNEXPECTED),
    ROW(ContainerException, kSCARD_E_UNEXPECTED),
    ROW(InvalidOperationException, kSCARD_E_UNEXPECTED),
    ROW(UnknownCredentialException, kSEC_E_NOT_OWNER),
    ROW(CredentialException, SCARD_E_NO_ACCESS),
    ROW(CardMuteException, SCARD_E_NOT_READY),
    ROW(CardMemoryException, SCARD_E_NOT_READY),
    ROW(UnknownCardException, SCARD_E_UNKNOWN_CARD),
    ROW(CardNotPresentException, SCARD_E_NO_SMARTCARD),
    ROW(CardAlreadyConnectedException, SCARD_E_SHARING_VIOLATION),
    ROW(DisconnectedCardException, SCARD_E_NO_SMARTCARD),
    ROW(CardException, kSCARD_E_UNEXPECTED),
    ROW(InvalidParameterException, SCARD_E_INVALID_PARAMETER),
    ROW(NullParameterException, SCARD_E_INVALID_PARAMETER),
    ROW(ParameterException, SCARD_E_INVALID_PARAMETER),
    ROW(InitializationException, SCARD_E_NOT_READY),
    ROW(SeosStorageException, SCARD_E_NOT_READY),
    ROW(InvalidSessionPrivilegesException, kSCARD_E_UNEXPECTED),
    ROW(InvalidSessionException, SCARD_W_WRONG_CHV),
    ROW(ClosedSessionException, kSCARD_E_UNEXPECTED),
    ROW(SessionKeyEstablishmentException, kSCARD_E_UNEXPECTED),
    ROW(InvalidPairingCodeException, SCARD_W_WRONG_CHV),
    ROW(InvalidPUKCodeException, SCARD_W_WRONG_CHV),
    ROW(SessionException, kSCARD_E_UNEXPECTED),
    ROW(SeosException, kSCARD_E_UNEXPECTED),
};
#undef ROW

// Traces the exception with its class, deletes it and gives its result.
HRESULT SdkFailed(VLTraceNS::CTraceScope& scope, seos::SeosException* e) {
  // Kept when no row matches. A null pointer matches none, so it gets this result without
  // e->what() being called.
  HRESULT hr = kSCARD_E_UNEXPECTED;
  for (const SdkFailure& f : kSdkFailures) {
    if (f.matches(e)) {
      scope.Trace(0, "... ActivID, %s: %s", f.name, e->what());
      hr = f.hr;
      break;
    }
  }
  // SDK exceptions are thrown as pointers, so the handler that caught one owns it and frees it
  // here, after its text was traced.
  delete e;
  return hr;
}

// Runs body; a COM error gives its HRESULT, an SDK exception the table's result, anything
// else E_UNEXPECTED.
template <class F>
HRESULT Guarded(VLTraceNS::CTraceScope& scope, F&& body) {
  // A nested Guarded turns a failure into its return value. This lets the trace helpers below
  // carry on past a getter that throws.
  try {
    body();
    return S_OK;
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (seos::SeosException* e) {
    return SdkFailed(scope, e);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// A null pointer becomes an empty SeosString, so optional record fields can go straight to the
// SDK.
seos::SeosString ToSeos(const WCHAR* s) { return s ? seos::SeosString(s) : seos::SeosString(); }
const char16_t* Text(const seos::SeosString& s) { return s.c_str(); }

// ---- The suite's card access code ----

bool ValidCode(const std::u16string& s) {
  // Exactly eight characters, each '0' to '9': "12345678" passes, while "1234567" and "1234567a"
  // fail.
  if (s.size() != kCodeDigits) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

void WipeString(std::u16string& s) {
  // Zeroed through a volatile pointer, so the stores are kept even though the string is cleared
  // and never read again.
  volatile char16_t* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Eight uniformly random decimal digits.
std::u16string NewCode() {
  std::u16string code;
  while (code.size() < kCodeDigits) {
    BYTE b[16];
    vl::RandomBytes(b, sizeof b);
    for (BYTE x : b)
      if (x < 250 && code.size() < kCodeDigits) code += char16_t(u'0' + x % 10);
    volatile BYTE* w = b;
    for (size_t i = 0; i < sizeof b; ++i) w[i] = 0;
  }
  return code;
}

// Fills data's code from the machine setting. A missing key or value is created only when running
// as the system account. Any other caller, or any other registry failure, ends with
// HRESULT_FROM_WIN32 of that status. A stored value that is not eight digits fails with
// ERROR_INVALID_DATA.
void __getProprietaryCode(SeosData& data) {
  VL_TRACE_SCOPE("__getProprietaryCode()");
  std::u16string code;
  vl::RegKey key;
  LSTATUS st = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kCodeKey, vl::KEY_READ, key);
  if (st == ERROR_SUCCESS) st = key.QueryString(kCodeValue, code);
  // Only ERROR_FILE_NOT_FOUND triggers creation; a denied read, for example, keeps its status and
  // fails the check below.
  if (st == ERROR_FILE_NOT_FOUND && vl::paths::IsSystemAccount()) {
    st = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kCodeKey, vl::KEY_ALL_ACCESS, key);
    if (st == ERROR_SUCCESS) {
      std::u16string fresh = NewCode();
      DWORD type = 0;
      std::vector<uint8_t> current;
      // Written only if no value exists yet. The size counts the terminator: (8 + 1) * 2 = 18
      // bytes.
      st = key.SetValueIfAbsent(kCodeValue, vl::REG_SZ, fresh.c_str(), (fresh.size() + 1) * sizeof(char16_t), &type,
                                &current);
      WipeString(fresh);
      // Reads back what is stored rather than using fresh, so when another creator wrote first,
      // both end up with that creator's code.
      if (st == ERROR_SUCCESS) st = key.QueryString(kCodeValue, code);
      // current may hold a copy of the stored code, so its bytes are zeroed before it is freed.
      volatile uint8_t* w = current.data();
      for (size_t i = 0; i < current.size(); ++i) w[i] = 0;
    }
  }
  ACID_CHECK(st == ERROR_SUCCESS, "CardAccessCode", HRESULT_FROM_WIN32(st));
  const bool valid = ValidCode(code);
  // The code is handed to data before the local copy is wiped. The validity check comes after the
  // wipe, so the copy is cleared on failure too.
  if (valid) data.SetCode(code.c_str(), code.size());
  WipeString(code);
  ACID_CHECK(valid, "CardAccessCode", HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

// ---- Card and session ----

const char* ContainerTypeName(int t) { return t == 2 ? "OTP" : t == 3 ? "Static" : "Unknown"; }
const char* CredentialTypeName(int t) {
  return t == 0 ? "Text" : t == 1 ? "Binary" : t == 2 ? "OTP" : "Unknown";
}

// Owns one SDK session on a container. The constructor opens it and the destructor closes and
// deletes it, so the session lives exactly as long as this object.
class AcIdSession {
 public:
  AcIdSession(seos::ISeosContainer* pContainer, const WCHAR* code) {
    VL_TRACE_SCOPE("AcIdSession()");
    ACID_CHECK(pContainer, "pContainer", kSCARD_E_UNEXPECTED);
    // A non-empty code opens the session with it, and the SDK copy of the code is wiped on both
    // the failure and success paths. A null or empty code opens the session without one.
    if (code && *code) {
      seos::SeosString ss = ToSeos(code);
      try {
        m_session = pContainer->openSession(ss);
      } catch (...) {
        seos::Wipe(ss);
        throw;
      }
      seos::Wipe(ss);
    } else {
      m_session = pContainer->openSession();
    }
  }
  // A failing close is traced and dropped, so the session is still deleted and no SDK exception
  // leaves the destructor.
  virtual ~AcIdSession() {
    VL_TRACE_SCOPE("~AcIdSession()");
    if (!m_session) return;
    Guarded(_vlScope, [&] { m_session->close(); });
    delete m_session;
    m_session = nullptr;
  }
  AcIdSession(const AcIdSession&) = delete;
  AcIdSession& operator=(const AcIdSession&) = delete;

  seos::ISeosSession* get() const { return m_session; }

  // Returns the first credential of the given type. It returns nullptr when none matches or the
  // SDK throws; the failure is only traced.
  seos::ISeosCredential* getCredential(int type) {
    VL_TRACE_SCOPE("getCredential()");
    seos::ISeosCredential* found = nullptr;
    Guarded(_vlScope, [&] {
      ACID_CHECK(m_session, "m_session", kSCARD_E_UNEXPECTED);
      std::list<seos::ISeosCredential*> creds;
      m_session->getCredentials(creds);
      for (seos::ISeosCredential* c : creds) {
        if (c && c->getType() == type) {
          _vlScope.Trace(0, "found credential of type %x", unsigned(type));
          found = c;
          break;
        }
      }
    });
    return found;
  }

  // Returns how many credentials were traced. An SDK failure while listing ends the walk with the
  // count so far.
  int enumerateCredentials() {
    VL_TRACE_SCOPE("enumerateCredentials()");
    int n = 0;
    Guarded(_vlScope, [&] {
      ACID_CHECK(m_session, "m_session", kSCARD_E_UNEXPECTED);
      std::list<seos::ISeosCredential*> creds;
      m_session->getCredentials(creds);
      for (seos::ISeosCredential* c : creds) {
        __getCredentialInfo(c);
        ++n;
      }
    });
    _vlScope.Trace(0, "found %d credentials", n);
    return n;
  }

 private:
  // Each attribute is traced in its own Guarded, so one getter that throws does not hide the rest.
  static void __getCredentialInfo(seos::ISeosCredential* c) {
    VL_TRACE_SCOPE("__getCredentialInfo()");
    Guarded(_vlScope, [&] {
      _vlScope.Trace(0, "Type ...");
      _vlScope.Trace(0, "... %s", CredentialTypeName(c->getType()));
    });
    Guarded(_vlScope, [&] {
      _vlScope.Trace(0, "Associated application ...");
      seos::SeosString s;
      c->getApplication(s);
      _vlScope.TraceW(0, "... %ls", Text(s));
    });
    Guarded(_vlScope, [&] {
      _vlScope.Trace(0, "Application version ...");
      _vlScope.Trace(0, "... %x", unsigned(c->getFormatVersion()));
    });
    Guarded(_vlScope, [&] {
      _vlScope.Trace(0, "User ...");
      seos::SeosString s;
      c->getOwnerUser(s);
      _vlScope.TraceW(0, "... %ls", Text(s));
    });
    Guarded(_vlScope, [&] {
      _vlScope.Trace(0, "Domain ...");
      seos::SeosString s;
      c->getOwnerDomain(s);
      _vlScope.TraceW(0, "... %ls", Text(s));
    });
  }

  seos::ISeosSession* m_session = nullptr;
};

// Owns the connection to the card in one named reader. The constructor finds the reader and
// connects, throwing if either fails. The destructor disconnects and deletes the card.
class AcIdCard {
 public:
  explicit AcIdCard(const WCHAR* reader) {
    VL_TRACE_SCOPE("AcIdCard()");
    __getReader(reader);
    ACID_CHECK(m_pReader, "m_pReader", SCARD_E_UNKNOWN_READER);
    __getCard();
  }
  virtual ~AcIdCard() {
    VL_TRACE_SCOPE("~AcIdCard()");
    if (!m_pCard) return;
    Guarded(_vlScope, [&] { m_pCard->disconnect(); });
    delete m_pCard;
    m_pCard = nullptr;
  }
  AcIdCard(const AcIdCard&) = delete;
  AcIdCard& operator=(const AcIdCard&) = delete;

  seos::ISeosCard* card() const { return m_pCard; }

  // The info object must be obtained, or its failure is returned at once. After that, each item is
  // traced independently, and the result is the failure of the last item that failed, or S_OK. For
  // example, if memory and PIN policy both fail, the PIN policy's result is returned.
  HRESULT getCardInfo() {
    VL_TRACE_SCOPE("getCardInfo()");
    HRESULT last = S_OK;
    seos::ISeosCardInfo* info = nullptr;
    HRESULT hr = Guarded(_vlScope, [&] {
      ACID_CHECK(m_pCard, "m_pCard", kSCARD_E_UNEXPECTED);
      info = m_pCard->getInfo();
      ACID_CHECK(info, "pInfo", kSCARD_E_UNEXPECTED);
    });
    if (FAILED(hr)) return hr;
    auto item = [&](auto&& f) {
      HRESULT r = Guarded(_vlScope, f);
      if (FAILED(r)) last = r;
    };
    item([&] {
      _vlScope.Trace(0, "Card identifier ...");
      seos::SeosString s;
      info->getIdentifier(s);
      _vlScope.TraceW(0, "... %ls", Text(s));
    });
    item([&] {
      _vlScope.Trace(0, "SEOS version ...");
      seos::SeosString s;
      info->getSeosVersion(s);
      _vlScope.TraceW(0, "... %ls", Text(s));
    });
    item([&] {
      _vlScope.Trace(0, "Profile version ...");
      seos::SeosString s;
      info->getProfileVersion(s);
      _vlScope.TraceW(0, "... %ls", Text(s));
    });
    item([&] {
      _vlScope.Trace(0, "Available Memory ...");
      _vlScope.Trace(0, "... %d", int(info->getAvailableMemory()));
    });
    item([&] {
      _vlScope.Trace(0, "Used Memory ...");
      _vlScope.Trace(0, "... %d", int(info->getUsedMemory()));
    });
    item([&] {
      _vlScope.Trace(0, "PIN policy ...");
      seos::ISeosPinPolicy* p = info->getPinPolicy();
      ACID_CHECK(p, "pPolicy", kSCARD_E_UNEXPECTED);
      _vlScope.Trace(0, "... Max length %d, Min length %d", int(p->maxLength()), int(p->minLength()));
      _vlScope.Trace(0, "... Min Alpha %d, Min non Alpha %d, Min Numeric %d", int(p->minAlphabetic()),
                     int(p->minNonAlphabetic()), int(p->minNumeric()));
      _vlScope.Trace(0, "... Min Lower Case %d, Min Upper Case %d", int(p->minLowerCase()), int(p->minUpperCase()));
    });
    return last;
  }

  // Traces each container and its credentials inside its own Guarded, so one failing container
  // does not stop the next. The count includes failed containers.
  int enumerateContainers() {
    VL_TRACE_SCOPE("enumerateContainers()");
    int n = 0;
    std::list<seos::SeosString> ids;
    Guarded(_vlScope, [&] {
      ACID_CHECK(m_pCard, "m_pCard", kSCARD_E_UNEXPECTED);
      std::list<seos::ISeosContainer*> containers;
      m_pCard->getContainers(containers);
      for (seos::ISeosContainer* c : containers) {
        ++n;
        Guarded(_vlScope, [&] {
          _vlScope.Trace(0, "Container %d:", n);
          seos::ISeosContainerInfo* info = c->getInfo();
          ACID_CHECK(info, "pInfo", kSCARD_E_UNEXPECTED);
          seos::SeosString id;
          info->getIdentifier(id);
          ids.push_back(id);
          __getContainerInfo(info);
          // A null code opens the session without a code; it is closed when this lambda returns,
          // before the next container.
          AcIdSession session(c, nullptr);
          session.enumerateCredentials();
        });
      }
    });
    _vlScope.Trace(0, "found %d containers", n);
    return n;
  }

  // Returns the first container whose info type equals type. A container whose info cannot be read
  // gets -1 and is skipped. nullptr comes back when none match or listing fails.
  seos::ISeosContainer* getContainer(int type) {
    VL_TRACE_SCOPE("getContainer()");
    seos::ISeosContainer* found = nullptr;
    Guarded(_vlScope, [&] {
      ACID_CHECK(m_pCard, "m_pCard", kSCARD_E_UNEXPECTED);
      std::list<seos::ISeosContainer*> containers;
      m_pCard->getContainers(containers);
      for (seos::ISeosContainer* c : containers) {
        int t = -1;
        Guarded(_vlScope, [&] {
          seos::ISeosContainerInfo* info = c ? c->getInfo() : nullptr;
          if (info) t = info->getType();
        });
        if (t == type) {
          _vlScope.Trace(0, "Found container of type %x:", unsigned(type));
          found = c;
          break;
        }
      }
    });
    return found;
  }

 private:
  // Finds the reader whose full name equals reader exactly, tracing every name seen. It throws
  // when the SDK lists no readers. A null or empty name never matches, and with no match m_pReader
  // stays null for the constructor to reject.
  void __getReader(const WCHAR* reader) {
    VL_TRACE_SCOPE("__getReader()");
    m_pReader = nullptr;
    std::list<seos::ISeosReader*> readers;
    g_pManager->getReaders(readers);
    ACID_CHECK(!readers.empty(), "readerList.size()", SCARD_E_UNKNOWN_READER);
    const std::u16string_view wanted = reader ? std::u16string_view(reader) : std::u16string_view();
    for (seos::ISeosReader* r : readers) {
      seos::ISeosReaderInfo* info = r ? r->getInfo() : nullptr;
      if (!info) continue;
      seos::SeosString name;
      info->getName(name);
      _vlScope.TraceW(0, "Reader: %ls", Text(name));
      if (!wanted.empty() && std::u16string_view(name.data(), name.size()) == wanted) {
        m_pReader = r;
        return;
      }
    }
    _vlScope.TraceW(0, "Was looking for reader %ls, not found.", reader ? reader : u"");
  }

  void __getCard() {
    VL_TRACE_SCOPE("__getCard()");
    m_pCard = nullptr;
    ACID_CHECK(m_pReader, "m_pReader", SCARD_E_READER_UNAVAILABLE);
    m_pCard = m_pReader->connect(ToSeos(VL_SC_CONTAINER));
    ACID_CHECK(m_pCard, "m_pCard", kSCARD_E_UNEXPECTED);
  }

  void __getContainerInfo(seos::ISeosContainerInfo* info) {
    VL_TRACE_SCOPE("__getContainerInfo()");
    auto text = [&](const char* heading, void (seos::ISeosContainerInfo::*get)(seos::SeosString&)) {
      Guarded(_vlScope, [&] {
        _vlScope.Trace(0, "%s", heading);
        seos::SeosString s;
        (info->*get)(s);
        _vlScope.TraceW(0, "... %ls", Text(s));
      });
    };
    text("Container identifier ...", &seos::ISeosContainerInfo::getIdentifier);
    text("Container label ...", &seos::ISeosContainerInfo::getLabel);
    Guarded(_vlScope, [&] {
      _vlScope.Trace(0, "Container type ...");
      _vlScope.Trace(0, "... %s", ContainerTypeName(info->getType()));
    });
    text("External Id ...", &seos::ISeosContainerInfo::getExternalIdentifier);
    text("Created at ...", &seos::ISeosContainerInfo::getCreationTime);
    text("Created by ...", &seos::ISeosContainerInfo::getCreator);
  }

  seos::ISeosCard* m_pCard = nullptr;
  seos::ISeosReader* m_pReader = nullptr;
};

// ---- Export helpers ----

void EntryChecks() {
  // After a failed VLActivIdInit, every card export fails with that init's own result until Init
  // succeeds.
  ACID_CHECK(SUCCEEDED(g_hInitResult), "g_hInitResult", g_hInitResult);
  // Before any VLActivIdInit, or after VLActivIdTerm, the manager is null and exports fail with
  // E_FAIL.
  ACID_CHECK(g_pManager, "g_pManager", E_FAIL);
}

void TraceDump(VLTraceNS::CTraceScope& scope, const char* heading, const CHeapBlob& b) {
  scope.Trace(0, "%s", heading);
  TraceHexDump(b.cbData, b.pbData, 0);
}

// Runs when the library is loaded, before any export. The address of a function here identifies
// this module to the trace, and the suffix tells system-account traces from user ones.
__attribute__((constructor)) void AtLoad() {
  VLTraceNS::SetModuleHandle(reinterpret_cast<const void*>(&AtLoad));
  VLTraceNS::SetFileSuffix(vl::paths::IsSystemAccount() ? u".Sys" : u".Usr");
}

}  // namespace

// Fetches the SDK manager once; later calls return the stored result untraced. If get returned
// null, g_pManager stays null and the next call tries again. If only the version read failed, that
// failure is kept.
extern "C" __attribute__((visibility("default"))) HRESULT VLActivIdInit() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_pManager) return g_hInitResult;
  VL_TRACE_SCOPE("VLActivIdInit");
  HRESULT hr = Guarded(_vlScope, [&] {
    g_pManager = seos::ISeosManager::get(false);
    ACID_CHECK(g_pManager, "g_pManager", E_FAIL);
    seos::SeosString version;
    g_pManager->getApiVersion(version);
    _vlScope.TraceW(0, "SDK API version: %ls", Text(version));
  });
  _vlScope.TraceResult("", hr);
  g_hInitResult = hr;
  return hr;
}

// Drops the manager pointer under the lock. Card exports then fail with E_FAIL until VLActivIdInit
// fetches it again.
extern "C" __attribute__((visibility("default"))) void VLActivIdTerm() {
  std::lock_guard<std::mutex> lock(g_lock);
  VL_TRACE_SCOPE("VLActivIdTerm");
  g_pManager = nullptr;
}

// Results of getCardInfo and enumerateContainers are not used. Only the entry checks and finding
// and connecting the card can fail the call.
extern "C" __attribute__((visibility("default"))) HRESULT VLActivIdAnalyzeCard(const WCHAR* reader) {
  std::lock_guard<std::mutex> lock(g_lock);
  VL_TRACE_SCOPE("VLActivIdAnalyzeCard");
  HRESULT hr = Guarded(_vlScope, [&] {
    EntryChecks();
    AcIdCard card(reader);
    card.getCardInfo();
    card.enumerateContainers();
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// pdbOutData carries the exchange record in and, on success only, the completed record out. The
// card's binary credential supplies the owner and card value. A card still on its factory default
// code is taken as empty: the record keeps its own fields, and a card ID is generated if it has
// none.
extern "C" __attribute__((visibility("default"))) HRESULT VLActivIdGetData(DATA_BLOB* pdbOutData) {
  std::lock_guard<std::mutex> lock(g_lock);
  VL_TRACE_SCOPE("VLActivIdGetData");
  CComBlob answer;
  HRESULT hr = Guarded(_vlScope, [&] {
    EntryChecks();
    ACID_CHECK(pdbOutData, "pdbOutData", E_INVALIDARG);
    SeosData data;
    data.Read(pdbOutData);
    ACID_CHECK(data.m_bVersion == VLCAI_VER, "( SeosData.m_bVersion == (BYTE)VLCAI_VER )", kBadRecordVersion);
    // A record without a code uses the machine's access code, the same one PutData puts on a
    // factory-default card.
    if (!data.m_bsCode || !*data.m_bsCode) __getProprietaryCode(data);
    {
      AcIdCard card(data.m_bsCardReader);
      bool factory = false;
      // A card whose info cannot be read is treated as not on its default code, so reading goes
      // ahead.
      Guarded(_vlScope, [&] {
        seos::ISeosCardInfo* info = card.card()->getInfo();
        factory = info && info->isFactoryDefaultCode();
      });
      // PutData replaces the factory default code before writing, so a card still on it holds no
      // record to read.
      if (factory) {
        _vlScope.Trace(0, "default card code, presuming empty ...");
      } else {
        seos::ISeosContainer* pCont = card.getContainer(kSeosStaticContainer);
        ACID_CHECK(pCont, "pCont", kSCARD_E_DIR_NOT_FOUND);
        AcIdSession session(pCont, data.m_bsCode);
        seos::ISeosCredential* pCred = session.getCredential(kSeosBinaryCredential);
        ACID_CHECK(pCred, "pCred", SCARD_E_FILE_NOT_FOUND);
        _vlScope.Trace(0, "found BINARY_CREDENTIAL record ...");
        seos::SeosString ssApp;
        pCred->getApplication(ssApp);
        _vlScope.TraceW(0, "... application: %ls", Text(ssApp));
        ACID_CHECK(ssApp == ToSeos(VL_SC_CONTAINER), "( ssApp == SeosString( VL_SC_CONTAINER ) )",
                   SCARD_E_FILE_NOT_FOUND);
        const BYTE bCardVersion = pCred->getFormatVersion();
        _vlScope.Trace(0, "... format version: %d", int(bCardVersion));
        ACID_CHECK(bCardVersion == data.m_bVersion, "( bCardVersion == SeosData.m_bVersion )",
                   HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
        seos::SeosString user, domain;
        pCred->getOwnerUser(user);
        pCred->getOwnerDomain(domain);
        VlHeapStrFree(data.m_bsUser);
        VlHeapStrFree(data.m_bsDomain);
        data.m_bsUser = VlHeapStrDup(user.c_str(), user.size());
        data.m_bsDomain = VlHeapStrDup(domain.c_str(), domain.size());
        _vlScope.TraceW(0, "... owner: %ls@%ls", Text(user), Text(domain));
        seos::SeosBytes bytes;
        try {
          pCred->getData(bytes);
          _vlScope.Trace(0, "got %d bytes of data:", int(bytes.size()));
          // Sets the card ID and user record from the credential data. The SDK buffer is wiped
          // whether this succeeds or throws.
          data.ReadCardValue(bytes.data(), DWORD(bytes.size()));
        } catch (...) {
          seos::Wipe(bytes);
          throw;
        }
        seos::Wipe(bytes);
        _vlScope.Trace(0, "From card:");
        TraceDump(_vlScope, "   card ID:", data.m_dbCardID);
      }
      // Covers both a factory-default card and a card value with no usable ID; each call gives a
      // new random ID.
      if (data.CardIdMissing()) {
        data.GenerateCardId();
        TraceDump(_vlScope, "... card ID is generated:", data.m_dbCardID);
      }
      // The access code is dropped before encoding, keeping it out of the returned record.
      data.FreeCode();
      CHeapBlob encoded;
      data.Write(encoded);
      answer.Set(encoded.cbData, encoded.pbData);
      encoded.FreeSecure();
    }
  });
  // pdbOutData is overwritten only on success, with ownership of the block passed to the caller.
  // On failure it still points at the caller's input.
  if (SUCCEEDED(hr) && !answer.IsEmpty()) {
    pdbOutData->pbData = answer.Detach(&pdbOutData->cbData);
  }
  // Wipes and frees whatever answer still holds, which is the encoded record when it was not
  // handed out.
  answer.FreeSecure();
  _vlScope.TraceResult("", hr);
  return hr;
}

// Writes the record to the card's binary credential. A card on its factory default code first gets
// the record's or the machine's access code. The session then opens with that code, and the
// credential is found or created. Its application, version, owner and data are then set and
// committed.
extern "C" __attribute__((visibility("default"))) HRESULT VLActivIdPutData(DATA_BLOB* pdbOutData) {
  std::lock_guard<std::mutex> lock(g_lock);
  VL_TRACE_SCOPE("VLActivIdPutData");
  HRESULT hr = Guarded(_vlScope, [&] {
    EntryChecks();
    ACID_CHECK(pdbOutData, "pdbOutData", E_INVALIDARG);
    SeosData data;
    data.Read(pdbOutData);
    ACID_CHECK(data.m_bVersion == VLCAI_VER, "( SeosData.m_bVersion == VLCAI_VER )", kBadRecordVersion);
    if (!data.m_bsCode || !*data.m_bsCode) __getProprietaryCode(data);
    AcIdCard card(data.m_bsCardReader);
    // Reading the info or changing the code may fail without ending the call; the session opened
    // with the code below then decides.
    Guarded(_vlScope, [&] {
      seos::ISeosCardInfo* info = card.card()->getInfo();
      if (info && info->isFactoryDefaultCode()) {
        _vlScope.Trace(0, "default card code ...");
        seos::SeosString code = ToSeos(data.m_bsCode);
        try {
          card.card()->changeAccessCode(code);
        } catch (...) {
          seos::Wipe(code);
          throw;
        }
        seos::Wipe(code);
        _vlScope.Trace(0, "... replaced!");
      }
      _vlScope.Trace(0, "VL proprietary code used.");
    });
    seos::ISeosContainer* pCont = card.getContainer(kSeosStaticContainer);
    ACID_CHECK(pCont, "pCont", kSCARD_E_DIR_NOT_FOUND);
    AcIdSession session(pCont, data.m_bsCode);
    seos::ISeosCredential* pCred = session.getCredential(kSeosBinaryCredential);
    if (pCred) {
      _vlScope.Trace(0, "using existing BINARY_CREDENTIAL record ...");
    } else {
      // A new credential is committed with updateCard at once. Its fields are committed by the
      // second updateCard below.
      pCred = session.get()->createCredential(kSeosBinaryCredential);
      ACID_CHECK(pCred, "pCred", kSCARD_E_UNEXPECTED);
      _vlScope.Trace(0, "created new BINARY_CREDENTIAL record ...");
      session.get()->updateCard();
    }
    pCred->setApplication(ToSeos(VL_SC_CONTAINER));
    _vlScope.TraceW(0, "... set application: %ls", VL_SC_CONTAINER);
    pCred->setFormatVersion(data.m_bVersion);
    _vlScope.Trace(0, "... set format version: %d", int(data.m_bVersion));
    pCred->setOwnerUser(ToSeos(data.m_bsUser));
    pCred->setOwnerDomain(ToSeos(data.m_bsDomain));
    _vlScope.TraceW(0, "... set owner: %ls@%ls", data.m_bsUser ? data.m_bsUser : u"",
                    data.m_bsDomain ? data.m_bsDomain : u"");
    CHeapBlob value;
    // Built from the record, then copied into an SDK buffer and the heap copy wiped. The buffer
    // itself is wiped on both paths after setData and updateCard.
    data.WriteCardValue(value);
    seos::SeosBytes bytes(value.pbData, value.pbData + value.cbData);
    value.FreeSecure();
    try {
      _vlScope.Trace(0, "set %d bytes of data", int(bytes.size()));
      pCred->setData(bytes);
      _vlScope.Trace(0, "updating card ...");
      session.get()->updateCard();
    } catch (...) {
      seos::Wipe(bytes);
      throw;
    }
    seos::Wipe(bytes);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}
