// Machine certificate stores and key containers of the host service.
//
// Certificate stores are folders under <state>/certs/<store name> (0755, the system
// account's): one certificate per file "<SHA-1 thumbprint in hex>.der" (0644) and its
// properties in "<thumbprint>.prop" (lines "Name=value"). Key containers are those of
// keycontainer.h. Only the system account creates stores and containers.
#pragma once
#include <openssl/evp.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "keycontainer.h"
#include "vlplatform/types.h"

namespace vlhost::certs {

constexpr HRESULT CRYPT_E_EXISTS = MakeHResult(0x80092005);

std::string StoreDir(const std::string& store);
std::string KeyContainerPath(const std::string& container);

class CCertStore {
 public:
  struct Entry {
    std::string id;  // the thumbprint
    std::vector<uint8_t> der;
  };
  // The local machine store of that name, created when missing and this process is the
  // system account; otherwise ERROR_FILE_NOT_FOUND.
  static HRESULT Open(const std::string& name, CCertStore& out);
  HRESULT Enum(std::vector<Entry>& out) const;
  // Adds a new certificate; CRYPT_E_EXISTS when the same certificate is there.
  HRESULT AddNew(const std::vector<uint8_t>& der, std::string* id = nullptr);
  // Removes a certificate and its properties.
  HRESULT Delete(const std::string& id);
  HRESULT SetProperty(const std::string& id, const std::string& name, const std::string& value);
  HRESULT GetProperties(const std::string& id, std::map<std::string, std::string>& out) const;
  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_name, m_dir;
};

using vlhost::KeyAccess;

bool KeyContainerExists(const std::string& container);
// The key, or null when the container is missing or unreadable (*hr says why).
EVP_PKEY* OpenKeyContainer(const std::string& container, HRESULT* hr = nullptr);
// Generates an RSA key of bits and stores it; NTE_EXISTS when the container exists.
HRESULT CreateKeyContainer(const std::string& container, int bits, const KeyAccess& access, EVP_PKEY** out);
// NTE_BAD_KEYSET when there is no such container.
HRESULT DeleteKeyContainer(const std::string& container);

}  // namespace vlhost::certs
