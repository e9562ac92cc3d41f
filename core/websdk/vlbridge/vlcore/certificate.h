// The loopback TLS certificate and its key from the machine store.
//
// The certificate is the first in the machine's "My" store that the local authority
// issued: its issuer name equals, as DER, the subject of the authority certificate in
// "Root" whose subject contains the issuer text (the bridge passes "Veltrane Local client
// Certificate Authority"). Its property "KeyProvInfo.Container" names the key container
// (vlcommon/certstore.h), a PEM key file of the system account that the bridge's account
// may read. The steps and their messages:
//   the stores cannot be read                     "Cannot open machine certificate store"
//   no such certificate                           "Certificate is not installed"
//   its DER does not decode                       "Cannot decode certificate"
//   no properties or no container named          "Cannot get private key info"
//   no memory for the properties                  "Cannot allocate memory for private key info"
//   the container cannot be opened                "Cannot get private key CSP context"
//   no signature key in it (KeySpec, no RSA key)  "Cannot get key from CSP"
//   no memory for the key                         "Cannot allocate memory for private key"
//   the key's private half cannot be taken        "Cannot export key"
// each followed by ": 0x<code>" where the step has a code.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace vlcore::openssl {

// Owns one OpenSSL object and frees it with Factory::free.
template <class T, class Factory>
class opensslContainer_t {
 public:
  opensslContainer_t() = default;
  explicit opensslContainer_t(T* p) : m_p(p) {}
  virtual ~opensslContainer_t() { reset(); }
  opensslContainer_t(const opensslContainer_t&) = delete;
  opensslContainer_t& operator=(const opensslContainer_t&) = delete;

  void reset(T* p = nullptr) {
    if (m_p && m_p != p) Factory::free(m_p);
    m_p = p;
  }
  T* get() const { return m_p; }
  T* release() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

struct X509factory_t {
  static void free(x509_st* p) { X509_free(p); }
};

struct keyPairfactory_t {
  static void free(EVP_PKEY* p) { EVP_PKEY_free(p); }
};

// The certificate's private key.
class keyPair_t : public opensslContainer_t<EVP_PKEY, keyPairfactory_t> {
 public:
  // Holds key (owned from now on) in place of the key held; whether a key is held.
  bool set(EVP_PKEY* key) {
    reset(key);
    return get() != nullptr;
  }
};

class certificateException_t : public std::exception {
 public:
  explicit certificateException_t(std::string message) : m_message(std::move(message)) {}
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

// Throws certificateException_t: the message, and for a code other than 0 ": 0x" and the
// code in lower-case hexadecimal.
[[noreturn]] void raiseCertificateError(const std::string& message, uint32_t code);

// Fills both holders or throws certificateException_t. A certificate put into its holder
// stays there when a later step fails.
void loadServerCertificate(const std::string& issuer, opensslContainer_t<x509_st, X509factory_t>& certificate,
                           keyPair_t& key);

// An RSA key from a CryptoAPI PRIVATEKEYBLOB (header, "RSA2" magic, bit length, public
// exponent, then n, p, q, dp, dq, q^-1 mod p and d, little-endian, each of bit length / 8
// or / 16 bytes). Null when the blob is not of that form, its size disagrees with the bit
// length, or OpenSSL refuses the components.
EVP_PKEY* PrivateKeyBlobToPkey(const uint8_t* blob, size_t size);

}  // namespace vlcore::openssl
