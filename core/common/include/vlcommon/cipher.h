// The payload cipher: an AES-256 session key in a provider context, and the three-pass
// CBC construction that enciphers payloads for the card components.
//
// Linux form: the provider context is our own object over an OpenSSL library context
// (the "default" provider loaded into a private OSSL_LIB_CTX); a key handle is an owned
// AES key of that context with the CryptoAPI key state the callers use (IV, padding,
// exportability). Handles are plain pointers and may cross modules of one process; a
// key keeps its context alive until the key is destroyed.
//
// RSA: 2048-bit key-exchange keys (CALG_RSA_KEYX, public exponent 65537) of the same
// context, exported and imported as PUBLICKEYBLOB and PRIVATEKEYBLOB (BLOBHEADER,
// RSAPUBKEY {"RSA1"/"RSA2", bitlen, 65537}, little-endian numbers), SHA-1 hash objects
// that can be duplicated, and the signing of a hash (PKCS #1 v1.5 over the SHA-1 digest)
// with the signature least significant byte first, as CryptoAPI gives it.
//
// Encrypt: the input zero-padded to a multiple of 16; three CBC passes (no padding kept),
// each under the IV that the key gives to an all-zero block (AES_K(0^16)); the byte order
// of the whole buffer is reversed before passes 1 and 2. Decrypt inverts it and returns
// the zero-padded plaintext (the original length is not carried).
#pragma once
#include <cstddef>
#include <cstdint>

#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"

using ALG_ID = uint32_t;

struct VL_CRYPT_PROV;
struct VL_CRYPT_KEY;
struct VL_CRYPT_HASH;
using HCRYPTPROV = VL_CRYPT_PROV*;
using HCRYPTKEY = VL_CRYPT_KEY*;
using HCRYPTHASH = VL_CRYPT_HASH*;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_RSA_AES = 24;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
constexpr ALG_ID CALG_AES_256 = 0x00006610;
constexpr ALG_ID CALG_RSA_KEYX = 0x0000A400;
constexpr ALG_ID CALG_RSA_SIGN = 0x00002400;
constexpr ALG_ID CALG_SHA1 = 0x00008004;
constexpr BYTE PUBLICKEYBLOB = 0x6;
constexpr BYTE PRIVATEKEYBLOB = 0x7;
constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;
constexpr DWORD kRsaPublicMagic = 0x31415352;   // "RSA1"
constexpr DWORD kRsaPrivateMagic = 0x32415352;  // "RSA2"
constexpr DWORD kRsaPublicExponent = 65537;
constexpr BYTE CUR_BLOB_VERSION = 2;
constexpr DWORD KP_IV = 1;
constexpr DWORD KP_PADDING = 3;
constexpr DWORD PKCS5_PADDING = 1;
constexpr DWORD ZERO_PADDING = 3;
constexpr HRESULT NTE_PROV_TYPE_NOT_DEF = static_cast<HRESULT>(0x80090017u);
constexpr HRESULT NTE_BAD_HASH_STATE = static_cast<HRESULT>(0x8009000Cu);

// The plain key blob: BLOBHEADER {bType, bVersion, reserved, aiKeyAlg}, key size, key.
#pragma pack(push, 1)
struct VL_PLAINTEXT_KEY_BLOB {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
  DWORD dwKeySize;
  BYTE rgbKeyData[32];
};
#pragma pack(pop)
static_assert(sizeof(VL_PLAINTEXT_KEY_BLOB) == 44);
static_assert(offsetof(VL_PLAINTEXT_KEY_BLOB, aiKeyAlg) == 4);
static_assert(offsetof(VL_PLAINTEXT_KEY_BLOB, dwKeySize) == 8);
static_assert(offsetof(VL_PLAINTEXT_KEY_BLOB, rgbKeyData) == 12);

// The head of PUBLICKEYBLOB and PRIVATEKEYBLOB: BLOBHEADER and RSAPUBKEY (20 bytes).
#pragma pack(push, 1)
struct VL_RSA_KEY_BLOB_HEAD {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
};
#pragma pack(pop)
static_assert(sizeof(VL_RSA_KEY_BLOB_HEAD) == 20);

// The key operations the cipher needs, CryptoAPI-shaped, returning HRESULTs (Win32
// errors as HRESULTs). A key starts in CBC mode with a zero IV and PKCS#5 padding.
namespace vl::crypt {

// CALG_AES_256, or CALG_RSA_KEYX with the bit length in the high 16 bits of flags (0
// gives 2048; 1024 to 4096 in steps of 8).
HRESULT GenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
HRESULT DuplicateKey(HCRYPTKEY key, HCRYPTKEY* dup);
HRESULT DestroyKey(HCRYPTKEY key);
// KP_IV: 16 bytes; KP_PADDING: a DWORD, PKCS5_PADDING or ZERO_PADDING (no padding block).
HRESULT SetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data);
// Enciphers *cb bytes of data in place as CryptEncrypt does: a final call with PKCS#5
// padding appends the padding block. When bufLen is too small, *cb receives the size
// needed and the result is HRESULT_FROM_WIN32(ERROR_MORE_DATA); data may then be null.
// The chaining state starts again from the IV after a final call.
HRESULT Encrypt(HCRYPTKEY key, bool final, BYTE* data, DWORD* cb, DWORD bufLen);
// The inverse; a final call with PKCS#5 padding checks and strips it (NTE_BAD_DATA).
HRESULT Decrypt(HCRYPTKEY key, bool final, BYTE* data, DWORD* cb);
// PLAINTEXTKEYBLOB of an AES key; PUBLICKEYBLOB or PRIVATEKEYBLOB of an RSA key (a
// public key has no private blob: NTE_BAD_KEY_STATE); another pairing NTE_BAD_TYPE. With
// a null buffer *cb receives the size. A key made without CRYPT_EXPORTABLE answers
// NTE_BAD_KEY_STATE for the secret blobs.
HRESULT ExportKey(HCRYPTKEY key, DWORD blobType, BYTE* data, DWORD* cb);
// A PLAINTEXTKEYBLOB of CALG_AES_256, or a PUBLICKEYBLOB / PRIVATEKEYBLOB of an RSA key
// (exponent 65537 or another; sizes must match the bit length), into a new key
// (NTE_BAD_DATA for a malformed blob, NTE_BAD_KEY for numbers that are no RSA key).
HRESULT ImportKey(HCRYPTPROV prov, const BYTE* data, DWORD cb, DWORD flags, HCRYPTKEY* key);
HRESULT GenRandom(HCRYPTPROV prov, DWORD cb, BYTE* out);

// Hash objects: CALG_SHA1 only (NTE_BAD_ALGID). A finished hash (after GetHashParam of
// HP_HASHVAL or SignHash) refuses more data with NTE_BAD_HASH_STATE.
HRESULT CreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH* hash);
HRESULT HashData(HCRYPTHASH hash, const BYTE* data, DWORD cb);
HRESULT DuplicateHash(HCRYPTHASH hash, HCRYPTHASH* dup);
// HP_HASHVAL (finishes the hash; 20 bytes) or HP_HASHSIZE (a DWORD); a null buffer gives
// the size in *cb; a short one HRESULT_FROM_WIN32(ERROR_MORE_DATA).
HRESULT GetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* cb);
HRESULT DestroyHash(HCRYPTHASH hash);
// The PKCS #1 v1.5 signature of the hash's SHA-1 value with an RSA private key, least
// significant byte first (bitlen/8 bytes; a null buffer gives the size). Finishes the
// hash. NTE_BAD_KEY for a key without its private half.
HRESULT SignHash(HCRYPTHASH hash, HCRYPTKEY key, BYTE* signature, DWORD* cb);
// The check of such a signature with the RSA key (public or private): S_OK, or
// NTE_BAD_SIGNATURE. Finishes the hash.
HRESULT VerifySignature(HCRYPTHASH hash, const BYTE* signature, DWORD cb, HCRYPTKEY key);

}  // namespace vl::crypt

// A verification context (no key container) of the provider registered for a type.
// Types PROV_RSA_FULL and PROV_RSA_AES; others throw NTE_PROV_TYPE_NOT_DEF. Failures
// throw their error as a COM error (out of memory as Win32 error 14).
class CVLCryptVerifyContext {
 public:
  explicit CVLCryptVerifyContext(DWORD provType);
  ~CVLCryptVerifyContext();
  CVLCryptVerifyContext(const CVLCryptVerifyContext&) = delete;
  CVLCryptVerifyContext& operator=(const CVLCryptVerifyContext&) = delete;
  HCRYPTPROV Get() const noexcept { return m_hProv; }
  operator HCRYPTPROV() const noexcept { return m_hProv; }

 private:
  HCRYPTPROV m_hProv = nullptr;
};

class CVLCipher {
 public:
  // A new exportable AES-256 key. A key failure is kept as the last result; a provider
  // failure throws.
  CVLCipher();
  // A duplicate of key; a null key sets the last result to E_INVALIDARG.
  explicit CVLCipher(HCRYPTKEY key);
  virtual ~CVLCipher();
  CVLCipher(const CVLCipher&) = delete;
  CVLCipher& operator=(const CVLCipher&) = delete;

  HRESULT LastResult() const noexcept { return m_hLastResult; }
  // The key as a PLAINTEXTKEYBLOB (44 bytes).
  HRESULT GetKey(CHeapBlob& out);
  // The three passes; out receives the ciphertext (input size rounded up to 16).
  HRESULT Encrypt(const CRYPTOAPI_BLOB& in, CHeapBlob& out);
  // The inverse of Encrypt; in must be a non-zero multiple of 16 bytes (else NTE_BAD_LEN).
  HRESULT Decrypt(const CRYPTOAPI_BLOB& in, CHeapBlob& out);
  // A duplicate of the key handle (destroy with vl::crypt::DestroyKey), or null.
  HCRYPTKEY DuplicateKey() const noexcept;

 private:
  HRESULT m_hLastResult = S_OK;
  CVLCryptVerifyContext m_context{PROV_RSA_AES};
  HCRYPTKEY m_hKey = nullptr;
  CHeapBlob m_blob;
};
