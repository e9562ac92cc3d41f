// The host key and the security context aggregated into the host object.
//
// The host key is an RSA-2048 key container (keycontainer.h) named by the HostId.
// CFPSecurityContext keeps it loaded for its life and answers IVLSecurity (the key
// handle for callers inside this process, the DER public key) and IVLExportImport.
//
// Exported envelope (DER, the X.509 signed-content form):
//   SEQUENCE { tbs, AlgorithmIdentifier { sha256WithRSAEncryption, NULL }, BIT STRING sig }
//   tbs = SEQUENCE { OCTET STRING data, BIT STRING HostId (16 bytes, network order),
//                    BIT STRING caller's GUID (same), UTCTime | GeneralizedTime now }
// The signature is RSA PKCS#1 v1.5 with SHA-256 over the tbs encoding.
#pragma once
#include "keycontainer.h"
#include "vlcommon/hostinterfaces.h"
#include "vlplatform/comobj.h"

namespace vlhost {

// 1.2.840.113549.1.1.11
inline constexpr uint8_t kSha256WithRsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};

// Creates the host key container when it does not exist; an existing one is used as it
// is. The host id is read (and created) first.
HRESULT CreateHostKey();

class CFPSecurityContext : public vl::ComClass<CFPSecurityContext, IVLSecurity, IVLExportImport> {
 public:
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT GetContext(VL_HOST_KEY* context) override;
  HRESULT GetPublicKey(CRYPTOAPI_BLOB* publicKey) override;
  // Refused (E_ACCESSDENIED) while the thread serves a call from another process.
  HRESULT Export(const GUID* id, const CRYPTOAPI_BLOB* data, CRYPTOAPI_BLOB* envelope) override;
  HRESULT Import(const CRYPTOAPI_BLOB* envelope, CRYPTOAPI_BLOB* data, GUID* id, GUID* hostId) override;
  HRESULT Verify(const CRYPTOAPI_BLOB* envelope, const CRYPTOAPI_BLOB* publicKey) override;

 private:
  EvpPkeyPtr m_key;  // null when the container holds no readable key
  GUID m_hostId{};
};

}  // namespace vlhost
