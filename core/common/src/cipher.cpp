#include "vlcommon/cipher.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/text.h"

struct VL_CRYPT_PROV {
  std::atomic<int> refs{1};
  DWORD type = 0;
  OSSL_LIB_CTX* lib = nullptr;
  OSSL_PROVIDER* provider = nullptr;
  EVP_CIPHER* cbc = nullptr;
  EVP_MD* sha1 = nullptr;
};

struct VL_CRYPT_KEY {
  HCRYPTPROV prov = nullptr;
  ALG_ID alg = CALG_AES_256;
  bool exportable = false;
  DWORD padding = PKCS5_PADDING;
  BYTE key[32] = {};
  BYTE iv[16] = {};
  BYTE chain[16] = {};  // the feedback register between non-final calls
  EVP_PKEY* rsa = nullptr;  // CALG_RSA_KEYX keys: the key of the context's library
  bool hasPrivate = false;
};

struct VL_CRYPT_HASH {
  HCRYPTPROV prov = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  BYTE value[20] = {};
};

namespace {

constexpr DWORD kBlock = 16;

void ProvAddRef(HCRYPTPROV p) { p->refs.fetch_add(1, std::memory_order_relaxed); }
void ProvRelease(HCRYPTPROV p) {
  if (!p || p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  EVP_CIPHER_free(p->cbc);
  EVP_MD_free(p->sha1);
  if (p->provider) OSSL_PROVIDER_unload(p->provider);
  OSSL_LIB_CTX_free(p->lib);
  delete p;
}

void WipeKey(VL_CRYPT_KEY* k) {
  EVP_PKEY_free(k->rsa);
  vl::SecureWipe(k, sizeof *k);
}

// CBC over whole blocks from k->chain, which then holds the last ciphertext block.
HRESULT CbcBlocks(VL_CRYPT_KEY* k, bool encrypt, BYTE* data, DWORD cb) {
  if (cb == 0) return S_OK;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return E_OUTOFMEMORY;
  BYTE lastIn[kBlock];
  std::memcpy(lastIn, data + cb - kBlock, kBlock);
  int out1 = 0, out2 = 0;
  bool ok = EVP_CipherInit_ex2(ctx, k->prov->cbc, k->key, k->chain, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, data, &out1, data, static_cast<int>(cb)) == 1 &&
            EVP_CipherFinal_ex(ctx, data + out1, &out2) == 1 && static_cast<DWORD>(out1 + out2) == cb;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return NTE_FAIL;
  std::memcpy(k->chain, encrypt ? data + cb - kBlock : lastIn, kBlock);
  vl::SecureWipe(lastIn, sizeof lastIn);
  return S_OK;
}


// ---- RSA keys and SHA-1 hashes --------------------------------------------------------

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
BnPtr NewBn(BIGNUM* b) { return BnPtr(b, &BN_clear_free); }

HRESULT NewRsaKeyObject(HCRYPTPROV prov, EVP_PKEY* pkey, bool hasPrivate, DWORD flags, HCRYPTKEY* key) {
  auto* k = new (std::nothrow) VL_CRYPT_KEY();
  if (!k) {
    EVP_PKEY_free(pkey);
    return HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
  }
  k->alg = CALG_RSA_KEYX;
  k->rsa = pkey;
  k->hasPrivate = hasPrivate;
  k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  k->prov = prov;
  ProvAddRef(prov);
  *key = k;
  return S_OK;
}

HRESULT GenRsaKey(HCRYPTPROV prov, DWORD flags, HCRYPTKEY* key) {
  DWORD bits = flags >> 16;
  if (bits == 0) bits = 2048;
  if (bits < 1024 || bits > 4096 || bits % 8 != 0) return NTE_BAD_FLAGS;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(prov->lib, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
            EVP_PKEY_generate(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return NTE_FAIL;
  }
  return NewRsaKeyObject(prov, pkey, true, flags, key);
}

// The numbers of a key blob's body, in blob order, with their byte sizes.
struct RsaPart {
  const char* name;
  DWORD size;
};

void RsaParts(DWORD bitlen, bool priv, RsaPart (&parts)[7], int& count) {
  const DWORD n = bitlen / 8, h = bitlen / 16;
  parts[0] = {OSSL_PKEY_PARAM_RSA_N, n};
  count = 1;
  if (!priv) return;
  parts[1] = {OSSL_PKEY_PARAM_RSA_FACTOR1, h};
  parts[2] = {OSSL_PKEY_PARAM_RSA_FACTOR2, h};
  parts[3] = {OSSL_PKEY_PARAM_RSA_EXPONENT1, h};
  parts[4] = {OSSL_PKEY_PARAM_RSA_EXPONENT2, h};
  parts[5] = {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h};
  parts[6] = {OSSL_PKEY_PARAM_RSA_D, n};
  count = 7;
}

HRESULT ExportRsaKey(HCRYPTKEY key, DWORD blobType, BYTE* data, DWORD* cb) {
  const bool priv = blobType == PRIVATEKEYBLOB;
  if (blobType != PUBLICKEYBLOB && !priv) return NTE_BAD_TYPE;
  if (priv && (!key->hasPrivate || !key->exportable)) return NTE_BAD_KEY_STATE;
  const int bits = EVP_PKEY_get_bits(key->rsa);
  if (bits <= 0 || bits % 16 != 0) return NTE_BAD_KEY;
  RsaPart parts[7];
  int count = 0;
  RsaParts(static_cast<DWORD>(bits), priv, parts, count);
  DWORD size = sizeof(VL_RSA_KEY_BLOB_HEAD);
  for (int i = 0; i < count; ++i) size += parts[i].size;
  if (!data) {
    *cb = size;
    return S_OK;
  }
  if (*cb < size) {
    *cb = size;
    return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  }
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key->rsa, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return NTE_BAD_KEY;
  auto eHolder = NewBn(e);
  if (BN_num_bytes(e) > 4) return NTE_BAD_KEY;
  VL_RSA_KEY_BLOB_HEAD head{static_cast<BYTE>(blobType), CUR_BLOB_VERSION, 0, CALG_RSA_KEYX,
                            priv ? kRsaPrivateMagic : kRsaPublicMagic, static_cast<DWORD>(bits),
                            static_cast<DWORD>(BN_get_word(e))};
  std::memcpy(data, &head, sizeof head);
  BYTE* out = data + sizeof head;
  for (int i = 0; i < count; ++i) {
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(key->rsa, parts[i].name, &v) != 1) {
      vl::SecureWipe(data, size);
      return NTE_BAD_KEY;
    }
    auto holder = NewBn(v);
    if (BN_bn2lebinpad(v, out, static_cast<int>(parts[i].size)) < 0) {
      vl::SecureWipe(data, size);
      return NTE_BAD_KEY;
    }
    out += parts[i].size;
  }
  *cb = size;
  return S_OK;
}

HRESULT ImportRsaKey(HCRYPTPROV prov, const BYTE* data, DWORD cb, DWORD flags, HCRYPTKEY* key) {
  VL_RSA_KEY_BLOB_HEAD head{};
  if (cb < sizeof head) return NTE_BAD_DATA;
  std::memcpy(&head, data, sizeof head);
  const bool priv = head.bType == PRIVATEKEYBLOB;
  if (head.bVersion != CUR_BLOB_VERSION || (head.aiKeyAlg != CALG_RSA_KEYX && head.aiKeyAlg != CALG_RSA_SIGN) ||
      head.magic != (priv ? kRsaPrivateMagic : kRsaPublicMagic) || head.bitlen < 512 || head.bitlen > 16384 ||
      head.bitlen % 16 != 0 || head.pubexp == 0)
    return NTE_BAD_DATA;
  RsaPart parts[7];
  int count = 0;
  RsaParts(head.bitlen, priv, parts, count);
  DWORD size = sizeof head;
  for (int i = 0; i < count; ++i) size += parts[i].size;
  if (cb != size) return NTE_BAD_DATA;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
  std::vector<BnPtr> nums;
  bool ok = true;
  const BYTE* in = data + sizeof head;
  BnPtr e = NewBn(BN_new());
  ok = e && BN_set_word(e.get(), head.pubexp) == 1 && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1;
  for (int i = 0; ok && i < count; ++i) {
    nums.push_back(NewBn(BN_lebin2bn(in, static_cast<int>(parts[i].size), nullptr)));
    in += parts[i].size;
    ok = nums.back() && (priv ? OSSL_PARAM_BLD_push_BN_pad(bld, parts[i].name, nums.back().get(), parts[i].size)
                              : OSSL_PARAM_BLD_push_BN(bld, parts[i].name, nums.back().get())) == 1;
  }
  HRESULT hr = ok ? S_OK : NTE_BAD_DATA;
  if (SUCCEEDED(hr) && priv) {
    // The modulus must be the product of the primes.
    BN_CTX* bnctx = BN_CTX_new();
    BnPtr prod = NewBn(BN_new());
    if (!bnctx || !prod || BN_mul(prod.get(), nums[1].get(), nums[2].get(), bnctx) != 1 ||
        BN_cmp(prod.get(), nums[0].get()) != 0 || BN_is_zero(nums[6].get()))
      hr = NTE_BAD_KEY;
    BN_CTX_free(bnctx);
  }
  if (SUCCEEDED(hr) && BN_is_zero(nums[0].get())) hr = NTE_BAD_KEY;
  OSSL_PARAM* params = SUCCEEDED(hr) ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  if (SUCCEEDED(hr) && !params) hr = HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
  EVP_PKEY* pkey = nullptr;
  if (SUCCEEDED(hr)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(prov->lib, "RSA", nullptr);
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1)
      hr = NTE_BAD_KEY;
    EVP_PKEY_CTX_free(ctx);
  }
  OSSL_PARAM_free(params);
  if (FAILED(hr)) {
    EVP_PKEY_free(pkey);
    return hr;
  }
  return NewRsaKeyObject(prov, pkey, priv, flags, key);
}

HRESULT FinishHash(HCRYPTHASH hash) {
  if (hash->finished) return S_OK;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(hash->ctx, hash->value, &n) != 1 || n != sizeof hash->value) return NTE_FAIL;
  hash->finished = true;
  return S_OK;
}

// An RSA operation context on key for PKCS #1 v1.5 with SHA-1 DigestInfo.
EVP_PKEY_CTX* RsaSha1Context(HCRYPTKEY key, bool sign) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(key->prov->lib, key->rsa, nullptr);
  if (!ctx) return nullptr;
  if ((sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, key->prov->sha1) != 1) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

namespace vl::crypt {

HRESULT CreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH* hash) {
  if (!hash) return E_POINTER;
  *hash = nullptr;
  if (!prov) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (alg != CALG_SHA1) return NTE_BAD_ALGID;
  if (!prov->sha1) return NTE_BAD_ALGID;
  auto* h = new (std::nothrow) VL_CRYPT_HASH();
  if (!h) return HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
  h->ctx = EVP_MD_CTX_new();
  if (!h->ctx || EVP_DigestInit_ex2(h->ctx, prov->sha1, nullptr) != 1) {
    EVP_MD_CTX_free(h->ctx);
    delete h;
    return NTE_FAIL;
  }
  h->prov = prov;
  ProvAddRef(prov);
  *hash = h;
  return S_OK;
}

HRESULT HashData(HCRYPTHASH hash, const BYTE* data, DWORD cb) {
  if (!hash) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (cb && !data) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  if (hash->finished) return NTE_BAD_HASH_STATE;
  return cb == 0 || EVP_DigestUpdate(hash->ctx, data, cb) == 1 ? S_OK : NTE_FAIL;
}

HRESULT DuplicateHash(HCRYPTHASH hash, HCRYPTHASH* dup) {
  if (!dup) return E_POINTER;
  *dup = nullptr;
  if (!hash) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  auto* h = new (std::nothrow) VL_CRYPT_HASH();
  if (!h) return HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
  h->ctx = EVP_MD_CTX_new();
  if (!h->ctx || EVP_MD_CTX_copy_ex(h->ctx, hash->ctx) != 1) {
    EVP_MD_CTX_free(h->ctx);
    delete h;
    return NTE_FAIL;
  }
  h->finished = hash->finished;
  std::memcpy(h->value, hash->value, sizeof h->value);
  h->prov = hash->prov;
  ProvAddRef(h->prov);
  *dup = h;
  return S_OK;
}

HRESULT GetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* cb) {
  if (!hash) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!cb) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  const DWORD need = param == HP_HASHVAL ? sizeof hash->value : param == HP_HASHSIZE ? sizeof(DWORD) : 0;
  if (need == 0) return NTE_BAD_TYPE;
  if (!data) {
    *cb = need;
    return S_OK;
  }
  if (*cb < need) {
    *cb = need;
    return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  }
  if (param == HP_HASHSIZE) {
    const DWORD v = sizeof hash->value;
    std::memcpy(data, &v, sizeof v);
  } else {
    HRESULT hr = FinishHash(hash);
    if (FAILED(hr)) return hr;
    std::memcpy(data, hash->value, sizeof hash->value);
  }
  *cb = need;
  return S_OK;
}

HRESULT DestroyHash(HCRYPTHASH hash) {
  if (!hash) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  HCRYPTPROV p = hash->prov;
  EVP_MD_CTX_free(hash->ctx);
  vl::SecureWipe(hash, sizeof *hash);
  delete hash;
  ProvRelease(p);
  return S_OK;
}

HRESULT SignHash(HCRYPTHASH hash, HCRYPTKEY key, BYTE* signature, DWORD* cb) {
  if (!hash || !key) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!cb) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  if (!key->rsa || !key->hasPrivate) return NTE_BAD_KEY;
  const int bytes = EVP_PKEY_get_size(key->rsa);
  if (bytes <= 0) return NTE_BAD_KEY;
  const DWORD need = static_cast<DWORD>(bytes);
  if (!signature) {
    *cb = need;
    return S_OK;
  }
  if (*cb < need) {
    *cb = need;
    return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  }
  HRESULT hr = FinishHash(hash);
  if (FAILED(hr)) return hr;
  EVP_PKEY_CTX* ctx = RsaSha1Context(key, true);
  if (!ctx) return NTE_BAD_KEY;
  size_t len = need;
  const bool ok = EVP_PKEY_sign(ctx, signature, &len, hash->value, sizeof hash->value) == 1 && len == need;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return NTE_FAIL;
  std::reverse(signature, signature + len);
  *cb = need;
  return S_OK;
}

HRESULT VerifySignature(HCRYPTHASH hash, const BYTE* signature, DWORD cb, HCRYPTKEY key) {
  if (!hash || !key) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!signature && cb) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  if (!key->rsa) return NTE_BAD_KEY;
  HRESULT hr = FinishHash(hash);
  if (FAILED(hr)) return hr;
  if (cb != static_cast<DWORD>(EVP_PKEY_get_size(key->rsa))) return NTE_BAD_SIGNATURE;
  std::vector<BYTE> be(signature, signature + cb);
  std::reverse(be.begin(), be.end());
  EVP_PKEY_CTX* ctx = RsaSha1Context(key, false);
  if (!ctx) return NTE_BAD_KEY;
  const int r = EVP_PKEY_verify(ctx, be.data(), be.size(), hash->value, sizeof hash->value);
  EVP_PKEY_CTX_free(ctx);
  return r == 1 ? S_OK : NTE_BAD_SIGNATURE;
}


HRESULT GenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  if (!key) return E_POINTER;
  *key = nullptr;
  if (!prov) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (alg == CALG_RSA_KEYX) return GenRsaKey(prov, flags, key);
  if (alg != CALG_AES_256) return NTE_BAD_ALGID;
  auto* k = new (std::nothrow) VL_CRYPT_KEY();
  if (!k) return HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
  if (vl::Guard([&] { vl::RandomBytes(k->key, sizeof k->key); }) != S_OK) {
    WipeKey(k);
    delete k;
    return NTE_FAIL;
  }
  k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  k->prov = prov;
  ProvAddRef(prov);
  *key = k;
  return S_OK;
}

HRESULT DuplicateKey(HCRYPTKEY key, HCRYPTKEY* dup) {
  if (!dup) return E_POINTER;
  *dup = nullptr;
  if (!key) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (key->rsa && EVP_PKEY_up_ref(key->rsa) != 1) return NTE_FAIL;
  auto* k = new (std::nothrow) VL_CRYPT_KEY(*key);
  if (!k) {
    EVP_PKEY_free(key->rsa);
    return HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
  }
  ProvAddRef(k->prov);
  *dup = k;
  return S_OK;
}

HRESULT DestroyKey(HCRYPTKEY key) {
  if (!key) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  HCRYPTPROV p = key->prov;
  WipeKey(key);
  delete key;
  ProvRelease(p);
  return S_OK;
}

HRESULT SetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data) {
  if (!key) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (key->rsa) return NTE_BAD_TYPE;
  if (!data) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  switch (param) {
    case KP_IV:
      std::memcpy(key->iv, data, kBlock);
      std::memcpy(key->chain, data, kBlock);
      return S_OK;
    case KP_PADDING: {
      DWORD v;
      std::memcpy(&v, data, sizeof v);
      if (v != PKCS5_PADDING && v != ZERO_PADDING) return NTE_BAD_DATA;
      key->padding = v;
      return S_OK;
    }
    default:
      return NTE_BAD_TYPE;
  }
}

HRESULT Encrypt(HCRYPTKEY key, bool final, BYTE* data, DWORD* cb, DWORD bufLen) {
  if (!key) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (key->rsa) return NTE_BAD_KEY;
  if (!cb) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  DWORD n = *cb;
  bool pad = final && key->padding == PKCS5_PADDING;
  if (!pad && n % kBlock != 0) return NTE_BAD_DATA;
  if (pad && n > 0xFFFFFFFFu - kBlock) return NTE_BAD_LEN;
  DWORD need = pad ? (n / kBlock + 1) * kBlock : n;
  if (!data || bufLen < need) {
    *cb = need;
    return data ? HRESULT_FROM_WIN32(ERROR_MORE_DATA) : S_OK;
  }
  if (pad) {
    BYTE v = static_cast<BYTE>(need - n);
    std::memset(data + n, v, v);
  }
  HRESULT hr = CbcBlocks(key, true, data, need);
  if (FAILED(hr)) return hr;
  if (final) std::memcpy(key->chain, key->iv, kBlock);
  *cb = need;
  return S_OK;
}

HRESULT Decrypt(HCRYPTKEY key, bool final, BYTE* data, DWORD* cb) {
  if (!key) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (key->rsa) return NTE_BAD_KEY;
  if (!cb || (!data && *cb)) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  DWORD n = *cb;
  if (n % kBlock != 0) return NTE_BAD_DATA;
  HRESULT hr = CbcBlocks(key, false, data, n);
  if (FAILED(hr)) return hr;
  if (final) {
    std::memcpy(key->chain, key->iv, kBlock);
    if (key->padding == PKCS5_PADDING) {
      BYTE v = n ? data[n - 1] : 0;
      if (v == 0 || v > kBlock) return NTE_BAD_DATA;
      for (DWORD i = n - v; i < n; ++i)
        if (data[i] != v) return NTE_BAD_DATA;
      n -= v;
    }
  }
  *cb = n;
  return S_OK;
}

HRESULT ExportKey(HCRYPTKEY key, DWORD blobType, BYTE* data, DWORD* cb) {
  if (!key) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!cb) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  if (key->rsa) return ExportRsaKey(key, blobType, data, cb);
  if (blobType != PLAINTEXTKEYBLOB) return NTE_BAD_TYPE;
  if (!key->exportable) return NTE_BAD_KEY_STATE;
  constexpr DWORD kSize = sizeof(VL_PLAINTEXT_KEY_BLOB);
  if (!data) {
    *cb = kSize;
    return S_OK;
  }
  if (*cb < kSize) {
    *cb = kSize;
    return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  }
  VL_PLAINTEXT_KEY_BLOB b{};
  b.bType = PLAINTEXTKEYBLOB;
  b.bVersion = CUR_BLOB_VERSION;
  b.reserved = 0;
  b.aiKeyAlg = key->alg;
  b.dwKeySize = sizeof key->key;
  std::memcpy(b.rgbKeyData, key->key, sizeof key->key);
  std::memcpy(data, &b, kSize);  // little-endian host: the blob's byte order
  vl::SecureWipe(&b, sizeof b);
  *cb = kSize;
  return S_OK;
}

HRESULT ImportKey(HCRYPTPROV prov, const BYTE* data, DWORD cb, DWORD flags, HCRYPTKEY* key) {
  if (!key) return E_POINTER;
  *key = nullptr;
  if (!prov) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (data && cb >= 1 && (data[0] == PUBLICKEYBLOB || data[0] == PRIVATEKEYBLOB))
    return ImportRsaKey(prov, data, cb, flags, key);
  VL_PLAINTEXT_KEY_BLOB b{};
  if (!data || cb != sizeof b) return NTE_BAD_DATA;
  std::memcpy(&b, data, sizeof b);
  HRESULT hr = S_OK;
  if (b.bType != PLAINTEXTKEYBLOB || b.bVersion != CUR_BLOB_VERSION || b.aiKeyAlg != CALG_AES_256 || b.dwKeySize != 32)
    hr = NTE_BAD_DATA;
  auto* k = SUCCEEDED(hr) ? new (std::nothrow) VL_CRYPT_KEY() : nullptr;
  if (SUCCEEDED(hr) && !k) hr = HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
  if (k) {
    std::memcpy(k->key, b.rgbKeyData, sizeof k->key);
    k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
    k->prov = prov;
    ProvAddRef(prov);
    *key = k;
  }
  vl::SecureWipe(&b, sizeof b);
  return hr;
}

HRESULT GenRandom(HCRYPTPROV prov, DWORD cb, BYTE* out) {
  if (!prov) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (cb && !out) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  return cb == 0 || vl::Guard([&] { vl::RandomBytes(out, cb); }) == S_OK ? S_OK : NTE_FAIL;
}

}  // namespace vl::crypt

// ---- CVLCryptVerifyContext ----------------------------------------------------------------

CVLCryptVerifyContext::CVLCryptVerifyContext(DWORD provType) {
  VL_TRACE_SCOPE("CVLCryptVerifyContext::CVLCryptVerifyContext");
  if (provType != PROV_RSA_FULL && provType != PROV_RSA_AES) {
    _vlScope.TraceResult("unknown provider type", NTE_PROV_TYPE_NOT_DEF);
    vl::ThrowHr(NTE_PROV_TYPE_NOT_DEF);
  }
  auto* p = new (std::nothrow) VL_CRYPT_PROV();
  if (!p) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY));
  p->type = provType;
  p->lib = OSSL_LIB_CTX_new();
  p->provider = p->lib ? OSSL_PROVIDER_load(p->lib, "default") : nullptr;
  p->cbc = p->provider ? EVP_CIPHER_fetch(p->lib, "AES-256-CBC", nullptr) : nullptr;
  p->sha1 = p->provider ? EVP_MD_fetch(p->lib, "SHA1", nullptr) : nullptr;
  if (!p->cbc || !p->sha1) {
    ProvRelease(p);
    _vlScope.TraceResult("CryptAcquireContext", NTE_BAD_PROVIDER);
    vl::ThrowHr(NTE_BAD_PROVIDER);
  }
  _vlScope.TraceW(0, "CSP: type=%d, name=%ws", static_cast<int>(provType),
                  vl::W(OSSL_PROVIDER_get0_name(p->provider)).c_str());
  m_hProv = p;
}

CVLCryptVerifyContext::~CVLCryptVerifyContext() { ProvRelease(m_hProv); }

// ---- CVLCipher ----------------------------------------------------------------------------

CVLCipher::CVLCipher() {
  VL_TRACE_SCOPE("CVLCipher::CVLCipher");
  m_hLastResult = vl::crypt::GenKey(m_context, CALG_AES_256, CRYPT_EXPORTABLE, &m_hKey);
  if (FAILED(m_hLastResult)) _vlScope.TraceResult("CryptGenKey", m_hLastResult);
}

CVLCipher::CVLCipher(HCRYPTKEY key) {
  VL_TRACE_SCOPE("CVLCipher::CVLCipher(key)");
  m_hLastResult = key ? vl::crypt::DuplicateKey(key, &m_hKey) : E_INVALIDARG;
  if (FAILED(m_hLastResult)) _vlScope.TraceResult("CryptDuplicateKey", m_hLastResult);
}

CVLCipher::~CVLCipher() {
  if (m_hKey) vl::crypt::DestroyKey(m_hKey);
  m_blob.Free(true);
}

HCRYPTKEY CVLCipher::DuplicateKey() const noexcept {
  HCRYPTKEY d = nullptr;
  return m_hKey && SUCCEEDED(vl::crypt::DuplicateKey(m_hKey, &d)) ? d : nullptr;
}

HRESULT CVLCipher::GetKey(CHeapBlob& out) {
  VL_TRACE_SCOPE("CVLCipher::GetKey");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (FAILED(m_hLastResult)) {
      _vlScope.TraceResult("m_hLastResult", m_hLastResult);
      return m_hLastResult;
    }
    DWORD cb = 0;
    HRESULT r = vl::crypt::ExportKey(m_hKey, PLAINTEXTKEYBLOB, nullptr, &cb);
    if (FAILED(r)) return r;
    if (cb == 0) return NTE_BAD_KEY;
    auto* p = static_cast<BYTE*>(_heap_allocator::Alloc(cb));
    if (!p) return E_OUTOFMEMORY;
    r = vl::crypt::ExportKey(m_hKey, PLAINTEXTKEYBLOB, p, &cb);
    if (FAILED(r)) {
      _heap_allocator::Free(p, true);
      return r;
    }
    out.Free(true);
    out.Attach(cb, p);
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

namespace {

// One pass: a duplicate keyed with IV = E_K(0^16) and PKCS#5 padding enciphers the
// buffer as the final block; the padding block it appends is dropped.
HRESULT CipherPass(HCRYPTKEY key, BYTE* buf, DWORD cb, bool encrypt, VLTraceNS::CTraceScope& scope) {
  HCRYPTKEY dup = nullptr;
  HRESULT hr = vl::crypt::DuplicateKey(key, &dup);
  if (FAILED(hr)) {
    scope.TraceResult("CryptDuplicateKey", hr);
    return hr;
  }
  BYTE zero[2 * kBlock] = {};
  DWORD n = kBlock;
  hr = vl::crypt::Encrypt(dup, true, zero, &n, sizeof zero);
  if (SUCCEEDED(hr)) hr = vl::crypt::SetKeyParam(dup, KP_IV, zero);
  DWORD pad = PKCS5_PADDING;
  if (SUCCEEDED(hr)) hr = vl::crypt::SetKeyParam(dup, KP_PADDING, reinterpret_cast<const BYTE*>(&pad));
  if (FAILED(hr)) scope.TraceResult("IV", hr);
  if (SUCCEEDED(hr)) {
    if (encrypt) {
      // The platform asks for room for the padding block: encipher a grown copy.
      DWORD need = cb;
      hr = vl::crypt::Encrypt(dup, true, nullptr, &need, 0);
      BYTE* grown = SUCCEEDED(hr) ? static_cast<BYTE*>(vl::TaggedAlloc(vl::AllocTag::Heap, need, true)) : nullptr;
      if (SUCCEEDED(hr) && !grown) hr = E_OUTOFMEMORY;
      if (grown) {
        std::memcpy(grown, buf, cb);
        DWORD len = cb;
        hr = vl::crypt::Encrypt(dup, true, grown, &len, need);
        if (SUCCEEDED(hr)) std::memcpy(buf, grown, cb);
        vl::TaggedFree(vl::AllocTag::Heap, grown, true);
      }
    } else {
      // The inverse: the dropped padding block is not needed, the passes keep no padding.
      DWORD zp = ZERO_PADDING, len = cb;
      hr = vl::crypt::SetKeyParam(dup, KP_PADDING, reinterpret_cast<const BYTE*>(&zp));
      if (SUCCEEDED(hr)) hr = vl::crypt::Decrypt(dup, true, buf, &len);
    }
    if (FAILED(hr)) scope.TraceResult(encrypt ? "CryptEncrypt" : "CryptDecrypt", hr);
  }
  vl::SecureWipe(zero, sizeof zero);
  vl::crypt::DestroyKey(dup);
  return hr;
}

}  // namespace

HRESULT CVLCipher::Encrypt(const CRYPTOAPI_BLOB& in, CHeapBlob& out) {
  VL_TRACE_SCOPE("CVLCipher::Encrypt");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (FAILED(m_hLastResult)) {
      _vlScope.TraceResult("m_hLastResult", m_hLastResult);
      return m_hLastResult;
    }
    if (in.cbData == 0 || !in.pbData) return E_INVALIDARG;
    _vlScope.Trace(0, "encrypting %d bytes of data...", static_cast<int>(in.cbData));
    if (in.cbData > 0xFFFFFFFFu - (kBlock - 1)) return E_INVALIDARG;
    DWORD padded = (in.cbData + kBlock - 1) / kBlock * kBlock;
    m_blob.Free(true);
    auto* p = static_cast<BYTE*>(vl::TaggedAlloc(vl::AllocTag::Heap, padded, true));
    if (!p) return E_OUTOFMEMORY;
    m_blob.Attach(padded, p);
    std::memcpy(p, in.pbData, in.cbData);
    for (int pass = 0; pass < 3; ++pass) {
      if (pass > 0) std::reverse(p, p + padded);
      HRESULT r = CipherPass(m_hKey, p, padded, true, _vlScope);
      if (FAILED(r)) {
        m_blob.Free(true);
        return r;
      }
    }
    out.Free(true);
    DWORD n = 0;
    BYTE* d = m_blob.Detach(&n);
    out.Attach(n, d);
    _vlScope.Trace(0, "... done, got %d bytes.", static_cast<int>(n));
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLCipher::Decrypt(const CRYPTOAPI_BLOB& in, CHeapBlob& out) {
  VL_TRACE_SCOPE("CVLCipher::Decrypt");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (FAILED(m_hLastResult)) {
      _vlScope.TraceResult("m_hLastResult", m_hLastResult);
      return m_hLastResult;
    }
    if (in.cbData == 0 || !in.pbData) return E_INVALIDARG;
    if (in.cbData % kBlock != 0) return NTE_BAD_LEN;
    m_blob.Set(in.cbData, in.pbData);
    BYTE* p = m_blob.Data();
    DWORD n = m_blob.Size();
    for (int pass = 2; pass >= 0; --pass) {
      HRESULT r = CipherPass(m_hKey, p, n, false, _vlScope);
      if (FAILED(r)) {
        m_blob.Free(true);
        return r;
      }
      if (pass > 0) std::reverse(p, p + n);
    }
    out.Free(true);
    BYTE* d = m_blob.Detach(&n);
    out.Attach(n, d);
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}
