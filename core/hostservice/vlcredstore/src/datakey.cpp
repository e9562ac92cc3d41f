#include "datakey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <memory>

#include "vlcommon/openssl_ptr.h"
#include "vlcommon/trace.h"

namespace vlcredstore {
namespace {

// The private library context, its providers and the two algorithms.
class CipherContext {
 public:
  CipherContext() {
    VL_TRACE_SCOPE("CipherContext::CipherContext");
    m_lib = OSSL_LIB_CTX_new();
    if (!m_lib) return;
    m_default = OSSL_PROVIDER_load(m_lib, "default");
    m_legacy = OSSL_PROVIDER_load(m_lib, "legacy");
    m_md5 = EVP_MD_fetch(m_lib, "MD5", nullptr);
    m_rc4 = EVP_CIPHER_fetch(m_lib, "RC4", nullptr);
    if (!m_md5 || !m_rc4) _vlScope.Trace(0, "MD5 or RC4 not available (legacy provider %s)", m_legacy ? "loaded" : "missing");
  }
  ~CipherContext() {
    EVP_CIPHER_free(m_rc4);
    EVP_MD_free(m_md5);
    if (m_legacy) OSSL_PROVIDER_unload(m_legacy);
    if (m_default) OSSL_PROVIDER_unload(m_default);
    OSSL_LIB_CTX_free(m_lib);
  }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  const EVP_MD* Md5() const { return m_md5; }
  const EVP_CIPHER* Rc4() const { return m_rc4; }

  static CipherContext& Get() {
    static CipherContext ctx;
    return ctx;
  }

 private:
  OSSL_LIB_CTX* m_lib = nullptr;
  OSSL_PROVIDER* m_default = nullptr;
  OSSL_PROVIDER* m_legacy = nullptr;
  EVP_MD* m_md5 = nullptr;
  EVP_CIPHER* m_rc4 = nullptr;
};

}  // namespace

HRESULT DeriveDataKey(const BYTE* key, size_t cbKey, uint8_t out[kRc4KeySize]) {
  const EVP_MD* md5 = CipherContext::Get().Md5();
  if (!md5) return NTE_BAD_ALGID;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(key, cbKey, hash, &n, md5, nullptr) || n < kRc4KeyBits / 8) return NTE_FAIL;
  for (size_t i = 0; i < kRc4KeySize; ++i) out[i] = i < kRc4KeyBits / 8 ? hash[i] : 0;
  OPENSSL_cleanse(hash, sizeof(hash));
  return S_OK;
}

HRESULT CipherData(const BYTE* key, size_t cbKey, BYTE* data, size_t n) {
  const EVP_CIPHER* rc4 = CipherContext::Get().Rc4();
  if (!rc4) return NTE_BAD_ALGID;
  uint8_t k[kRc4KeySize];
  HRESULT hr = DeriveDataKey(key, cbKey, k);
  if (FAILED(hr)) return hr;
  vl::ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // RC4 is a stream cipher: the key length must be set before the key itself.
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), rc4, nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(kRc4KeySize)) &&
            EVP_EncryptInit_ex2(ctx.get(), nullptr, k, nullptr, nullptr);
  OPENSSL_cleanse(k, sizeof(k));
  if (!ok) return NTE_FAIL;
  // In chunks so that sizes beyond int stay correct; RC4 keeps the length.
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1u << 30));
    int outl = 0;
    if (!EVP_EncryptUpdate(ctx.get(), data + done, &outl, data + done, chunk) || outl != chunk) return NTE_FAIL;
    done += static_cast<size_t>(chunk);
  }
  return S_OK;
}

}  // namespace vlcredstore
