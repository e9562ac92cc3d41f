// Session keys the proxy imports with the host key (IVLSecurity, vlcommon/hostinterfaces.h).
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
#include "vlcommon/hostinterfaces.h"
#include "vlplatform/com.h"

constexpr BYTE SIMPLEBLOB = 0x1;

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
