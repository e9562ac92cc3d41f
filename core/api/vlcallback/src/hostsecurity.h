// The host object's key interface as the proxy uses it: the host key as an OpenSSL key
// object, usable inside the host process only. A caller that keeps it takes its own
// reference (EVP_PKEY_up_ref) and drops exactly that one (EVP_PKEY_free).
//
// Wrapped session keys (the third item of a marshal packet) are simple key blobs:
//   BLOBHEADER {bType 1, bVersion 2, reserved 0, aiKeyAlg CALG_AES_256},
//   ALG_ID of the exchange key (CALG_RSA_KEYX),
//   the 32 key bytes enciphered with RSA PKCS#1 v1.5 under the host key, least
//   significant byte first.
#pragma once
#include <cstddef>

#include "vlcommon/cipher.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/com.h"

struct evp_pkey_st;

struct IVLSecurity : IUnknown {
  VL_INTERFACE_ID("3A0B83EE-4E28-4A89-BF9A-05294C142F8C");
  virtual HRESULT GetContext(evp_pkey_st** context) = 0;
  virtual HRESULT GetPublicKey(CRYPTOAPI_BLOB* publicKey) = 0;

 protected:
  ~IVLSecurity() = default;
};

constexpr BYTE SIMPLEBLOB = 0x1;
constexpr ALG_ID CALG_RSA_KEYX = 0x0000A400;

#pragma pack(push, 1)
struct VL_SIMPLE_KEY_BLOB_HEADER {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
  ALG_ID aiExchangeAlg;
};
#pragma pack(pop)
static_assert(sizeof(VL_SIMPLE_KEY_BLOB_HEADER) == 12);
static_assert(offsetof(VL_SIMPLE_KEY_BLOB_HEADER, aiKeyAlg) == 4);
static_assert(offsetof(VL_SIMPLE_KEY_BLOB_HEADER, aiExchangeAlg) == 8);

namespace vlcallback {
// Unwraps a simple key blob with the host key into a new AES key (destroy it with
// vl::crypt::DestroyKey). NTE_BAD_DATA for a blob of another form, NTE_BAD_KEY for one
// that the host key does not open.
HRESULT ImportWrappedKey(evp_pkey_st* hostKey, const BYTE* blob, DWORD cb, HCRYPTKEY* key);
// The simple key blob of a 32-byte AES key wrapped for an RSA public key (what a client
// that supplies its own key sends).
HRESULT WrapKey(evp_pkey_st* publicKey, const BYTE key[32], CHeapBlob& out);
}  // namespace vlcallback
