// The local certificate authority and the loopback TLS certificate.
//
// The root "CN=Veltrane Local client Certificate Authority,O=Harrowby" (store "Root", key
// container {1B2FA2AE-8B86-4791-875B-FD76F4C16D72}) issues the loopback certificate
// "CN=127.0.0.1" (store "My", key container {039BB58F-BA15-4F65-9E4A-D8D4C929A4B9}); both
// are X.509 version 3, RSA 2048, sha256RSA. Certificates of the authority are found by
// their exact issuer name (DER comparison), never by a substring.
//
// Key access: the root key is readable by the system account alone (0600). The loopback
// key is used by the web bridge, which serves HTTPS on 127.0.0.1 from the tray agent in
// each user's session: it is readable by every local user (0644) or, when the REG_SZ
// setting "LoopbackKeyGroup" under SOFTWARE\Veltrane\vlhostproc names a group, by that
// group only (0640); it is never writable by anyone but the system account.
#pragma once
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "vlplatform/clock.h"
#include "vlplatform/types.h"

namespace vlhost::certs {

inline constexpr char kRootContainer[] = "{1B2FA2AE-8B86-4791-875B-FD76F4C16D72}";
inline constexpr char kLoopbackContainer[] = "{039BB58F-BA15-4F65-9E4A-D8D4C929A4B9}";
inline constexpr char16_t kAuthorityName[] = u"CN=Veltrane Local client Certificate Authority,O=Harrowby";
inline constexpr char16_t kLoopbackName[] = u"CN=127.0.0.1";
inline constexpr char kProviderName[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr DWORD PROV_RSA_AES = 24;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
constexpr DWORD AT_SIGNATURE = 2;
constexpr int kKeyBits = 2048;
inline constexpr char kOidSha256Rsa[] = "1.2.840.113549.1.1.11";
inline constexpr char kOidMd5Rsa[] = "1.2.840.113549.1.1.4";

// DER of an X.500 name string "A=v,B=w" encoded in reverse order (the last RDN first),
// each value a PrintableString when it can be one, else a UTF8String. Empty on error.
std::vector<uint8_t> EncodeNameReversed(std::u16string_view text);

// A certificate-information record: every member owned by the record.
class CCertInfo {
 public:
  struct Extension {
    std::string oid;
    bool critical = false;
    std::vector<uint8_t> value;
  };
  // A random 16-byte serial number (a new GUID in network order), md5RSA, version 3.
  CCertInfo();
  HRESULT SetValidity(uint64_t notBefore, uint64_t notAfter);  // FILETIME values
  void SetIssuer(std::vector<uint8_t> der) { m_issuer = std::move(der); }
  void SetSubject(std::vector<uint8_t> der) { m_subject = std::move(der); }
  // The public half of key (SubjectPublicKeyInfo).
  HRESULT SetPublicKey(EVP_PKEY* key);
  void SetSignatureAlgorithm(std::string oid) { m_sigAlg = std::move(oid); }
  void AddExtension(std::string oid, bool critical, std::vector<uint8_t> value);

  // Signs with key (sha256RSA only) and returns the certificate's DER.
  HRESULT SignAndEncode(EVP_PKEY* key, std::vector<uint8_t>& der) const;

  long version = 2;  // X.509 version 3
  std::vector<uint8_t> serial;

 private:
  std::string m_sigAlg;
  std::vector<uint8_t> m_issuer, m_subject, m_publicKey;
  uint64_t m_notBefore = 0, m_notAfter = 0;
  std::vector<Extension> m_extensions;
};

class CvltrayCerts {
 public:
  static bool CheckvltrayCertificate();
  // 1 when the root key container already existed; 0 after making both; else the error.
  static HRESULT CreatevltrayCertificate();
  // 0, or the error of a store that cannot be opened.
  static HRESULT DeletevltrayCertificate();

  // Who may read the loopback key (see the header comment).
  static void LoopbackKeyAccess(mode_t& mode, gid_t& group);

 private:
  static HRESULT CreateRootCertificate(EVP_PKEY*& rootKey);
  static HRESULT CreateSelfSignedCert(EVP_PKEY* rootKey);
};

}  // namespace vlhost::certs
