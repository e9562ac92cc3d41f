// The Seos card SDK as the wrapper binds it: the one binding point of libac.scapi.seos.so.
//
// Every object is reached from the process-wide manager (ISeosManager::get, the only
// function a caller imports). Ownership: the caller owns what a "connect", "open session"
// or "create" call returns (it deletes it after disconnecting or closing it); everything
// else (readers, card information, containers and their information, credentials, PIN
// policy) belongs to the SDK object it came from and lives as long as that object. Lists
// hold pointers the caller never deletes.
//
// Every failure is thrown as a pointer to a heap object of one of the exception classes
// below (the catcher traces what() and deletes it). The classes live in this library only
// and have default visibility, so a catch in another shared object matches them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#define SEOS_API __attribute__((visibility("default")))

namespace seos {

// Zero-fills memory before it is freed, so texts and bytes do not linger in the heap.
template <class T>
struct SecureAllocator {
  using value_type = T;
  SecureAllocator() noexcept = default;
  template <class U>
  SecureAllocator(const SecureAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    volatile unsigned char* b = reinterpret_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n * sizeof(T); ++i) b[i] = 0;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const SecureAllocator<U>&) const noexcept {
    return true;
  }
};

using SeosString = std::basic_string<char16_t, std::char_traits<char16_t>, SecureAllocator<char16_t>>;
using SeosBytes = std::vector<unsigned char, SecureAllocator<unsigned char>>;

// Wipes a string's characters in place and empties it.
inline void Wipe(SeosString& s) noexcept {
  volatile char16_t* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}
inline void Wipe(SeosBytes& b) noexcept {
  volatile unsigned char* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
  b.clear();
  b.shrink_to_fit();
}

enum ContainerType : int { ContainerUnknown = 0, ContainerOtp = 2, ContainerStatic = 3 };
enum CredentialType : int { CredentialText = 0, CredentialBinary = 1, CredentialOtp = 2 };

// ---- Exceptions ----

class SEOS_API SeosException {
 public:
  explicit SeosException(const char* text);
  virtual ~SeosException();
  virtual const char* what() const noexcept;

 private:
  std::string m_text;
};

#define SEOS_EXCEPTION(Name, Base)          \
  class SEOS_API Name : public Base {       \
   public:                                  \
    explicit Name(const char* text);        \
    ~Name() override;                       \
  };

SEOS_EXCEPTION(ReaderException, SeosException)
SEOS_EXCEPTION(UnknownReaderException, ReaderException)
SEOS_EXCEPTION(ContainerException, SeosException)
SEOS_EXCEPTION(UnknownContainerException, ContainerException)
SEOS_EXCEPTION(UnsupportedSessionTypeException, ContainerException)
SEOS_EXCEPTION(InvalidOperationException, SeosException)
SEOS_EXCEPTION(CredentialException, SeosException)
SEOS_EXCEPTION(UnknownCredentialException, CredentialException)
SEOS_EXCEPTION(CardException, SeosException)
SEOS_EXCEPTION(CardMuteException, CardException)
SEOS_EXCEPTION(CardMemoryException, CardException)
SEOS_EXCEPTION(UnknownCardException, CardException)
SEOS_EXCEPTION(CardNotPresentException, CardException)
SEOS_EXCEPTION(CardAlreadyConnectedException, CardException)
SEOS_EXCEPTION(DisconnectedCardException, CardException)
SEOS_EXCEPTION(ParameterException, SeosException)
SEOS_EXCEPTION(InvalidParameterException, ParameterException)
SEOS_EXCEPTION(NullParameterException, ParameterException)
SEOS_EXCEPTION(InitializationException, SeosException)
SEOS_EXCEPTION(SeosStorageException, SeosException)
SEOS_EXCEPTION(SessionException, SeosException)
SEOS_EXCEPTION(InvalidSessionPrivilegesException, SessionException)
SEOS_EXCEPTION(InvalidSessionException, SessionException)
SEOS_EXCEPTION(ClosedSessionException, SessionException)
SEOS_EXCEPTION(SessionKeyEstablishmentException, SessionException)
SEOS_EXCEPTION(InvalidPairingCodeException, SessionException)
SEOS_EXCEPTION(InvalidPUKCodeException, SessionException)
#undef SEOS_EXCEPTION

// ---- Objects ----

class ISeosPinPolicy {
 public:
  virtual ~ISeosPinPolicy() = default;
  virtual uint32_t maxLength() = 0;
  virtual uint32_t minLength() = 0;
  virtual uint32_t minAlphabetic() = 0;
  virtual uint32_t minLowerCase() = 0;
  virtual uint32_t minNonAlphabetic() = 0;
  virtual uint32_t minNumeric() = 0;
  virtual uint32_t minUpperCase() = 0;
};

class ISeosCardInfo {
 public:
  virtual ~ISeosCardInfo() = default;
  virtual void getIdentifier(SeosString& out) = 0;
  virtual void getSeosVersion(SeosString& out) = 0;
  virtual void getProfileVersion(SeosString& out) = 0;
  virtual uint32_t getAvailableMemory() = 0;
  virtual uint32_t getUsedMemory() = 0;
  virtual ISeosPinPolicy* getPinPolicy() = 0;
  virtual bool isFactoryDefaultCode() = 0;
};

class ISeosCredential {
 public:
  virtual ~ISeosCredential() = default;
  virtual int getType() = 0;
  virtual void getApplication(SeosString& out) = 0;
  virtual void setApplication(const SeosString& app) = 0;
  virtual uint8_t getFormatVersion() = 0;
  virtual void setFormatVersion(uint8_t version) = 0;
  virtual void getOwnerUser(SeosString& out) = 0;
  virtual void setOwnerUser(const SeosString& user) = 0;
  virtual void getOwnerDomain(SeosString& out) = 0;
  virtual void setOwnerDomain(const SeosString& domain) = 0;
  virtual void getData(SeosBytes& out) = 0;
  virtual void setData(const SeosBytes& data) = 0;
};

class ISeosSession {
 public:
  virtual ~ISeosSession() = default;
  virtual void getCredentials(std::list<ISeosCredential*>& out) = 0;
  // A new credential of the session (owned by it), or null.
  virtual ISeosCredential* createCredential(int type) = 0;
  // Writes the session's changes to the card.
  virtual void updateCard() = 0;
  virtual void close() = 0;
};

class ISeosContainerInfo {
 public:
  virtual ~ISeosContainerInfo() = default;
  virtual void getIdentifier(SeosString& out) = 0;
  virtual void getExternalIdentifier(SeosString& out) = 0;
  virtual void getLabel(SeosString& out) = 0;
  virtual void getCreationTime(SeosString& out) = 0;
  virtual void getCreator(SeosString& out) = 0;
  virtual int getType() = 0;
};

class ISeosContainer {
 public:
  virtual ~ISeosContainer() = default;
  virtual ISeosContainerInfo* getInfo() = 0;
  // New sessions, owned by the caller (close, then delete).
  virtual ISeosSession* openSession(const SeosString& code) = 0;
  virtual ISeosSession* openSession() = 0;
};

class ISeosCard {
 public:
  virtual ~ISeosCard() = default;
  virtual ISeosCardInfo* getInfo() = 0;
  virtual void changeAccessCode(const SeosString& newCode) = 0;
  virtual void getContainers(std::list<ISeosContainer*>& out) = 0;
  virtual void disconnect() = 0;
};

class ISeosReaderInfo {
 public:
  virtual ~ISeosReaderInfo() = default;
  virtual void getName(SeosString& out) = 0;
};

class ISeosReader {
 public:
  virtual ~ISeosReader() = default;
  virtual ISeosReaderInfo* getInfo() = 0;
  // A new card object for the card in the reader, owned by the caller (disconnect, then
  // delete), or null.
  virtual ISeosCard* connect(const SeosString& application) = 0;
};

class ISeosManager {
 public:
  // The process-wide manager, or null.
  SEOS_API static ISeosManager* get(bool reserved);
  virtual void getApiVersion(SeosString& out) = 0;
  virtual void getReaders(std::list<ISeosReader*>& out) = 0;

 protected:
  virtual ~ISeosManager() = default;
};

}  // namespace seos
