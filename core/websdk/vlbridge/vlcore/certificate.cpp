/*
 * Loads the loopback TLS certificate and its RSA key from the machine store, and converts
 * CryptoAPI PRIVATEKEYBLOBs into OpenSSL keys. loadServerCertificate finds the authority in
 * "Root", then the certificate it issued in "My", then the key container named in that
 * certificate's properties. Each failed step becomes a certificateException_t through
 * raiseCertificateError. PrivateKeyBlobToPkey checks the blob's size against its bit length,
 * builds OpenSSL parameters from the components and keeps the key only if it passes a pair-wise
 * check.
 */
#include "vlcore/certificate.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <map>
#include <new>

#include "vlcommon/certstore.h"
#include "vlcommon/trace.h"
#include "vlplatform/text.h"

namespace vlcore::openssl {

namespace {

// Compared as its decimal text with the KeySpec property.
constexpr uint32_t kAtSignature = 2;
constexpr uint8_t kPrivateKeyBlob = 7;
constexpr uint32_t kRsa2Magic = 0x32415352;  // "RSA2"
// Keeps each field at most 2048 bytes, so every length passed to BN_lebin2bn fits in an int.
constexpr uint32_t kMaxBlobBits = 16384;

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// BN_clear_free zeroes the number before freeing it, since these numbers hold private components.
BnPtr LittleEndianBn(const uint8_t* p, size_t n) {
  return BnPtr(BN_lebin2bn(p, static_cast<int>(n), nullptr), BN_clear_free);
}

}  // namespace

void raiseCertificateError(const std::string& message, uint32_t code) {
  if (code == 0) throw certificateException_t(message);
  // "%x" gives at most eight lower-case digits without padding, for example "80090016".
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  throw certificateException_t(message + ": 0x" + hex);
}

EVP_PKEY* PrivateKeyBlobToPkey(const uint8_t* blob, size_t size) {
  constexpr size_t kHead = 20;
  if (!blob || size < kHead || blob[0] != kPrivateKeyBlob || U32(blob + 8) != kRsa2Magic) return nullptr;
  const uint32_t bits = U32(blob + 12);
  if (bits == 0 || bits % 16 != 0 || bits > kMaxBlobBits) return nullptr;
  const size_t full = bits / 8, half = bits / 16;
  // For 1024 bits the expected size is 20 + 2*128 + 5*64 = 596 bytes.
  if (size != kHead + 2 * full + 5 * half) return nullptr;
  const uint8_t* p = blob + kHead;
  struct Field {
    const char* name;
    size_t size;
  };
  const Field fields[] = {{OSSL_PKEY_PARAM_RSA_N, full},          {OSSL_PKEY_PARAM_RSA_FACTOR1, half},
                          {OSSL_PKEY_PARAM_RSA_FACTOR2, half},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, half},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT2, half},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half},
                          {OSSL_PKEY_PARAM_RSA_D, full}};
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // Owns every BIGNUM until return, so each pushed number stays valid through
  // OSSL_PARAM_BLD_to_param and is cleared on every exit.
  std::vector<BnPtr> numbers;
  // The public exponent is the 4 bytes at offset 16.
  numbers.push_back(LittleEndianBn(blob + 16, 4));
  if (!bld || !numbers.back() || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, numbers.back().get()))
    return nullptr;
  for (const Field& f : fields) {
    numbers.push_back(LittleEndianBn(p, f.size));
    p += f.size;
    if (!numbers.back() || !OSSL_PARAM_BLD_push_BN_pad(bld.get(), f.name, numbers.back().get(), f.size)) return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  vl::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    // Empties OpenSSL's error queue so that a refused blob leaves nothing behind for later calls.
    ERR_clear_error();
    return nullptr;
  }
  // The components must make one key pair.
  vl::ossl::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // A blob with, for example, one altered bit in q is freed and refused here.
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

void loadServerCertificate(const std::string& issuer, opensslContainer_t<x509_st, X509factory_t>& certificate,
                           keyPair_t& key) {
  VL_TRACE_SCOPE("vlcore::openssl::loadServerCertificate");
  // raiseCertificateError never returns, so the not-installed message preempts the generic one.
  auto storeError = [](HRESULT hr) {
    // A store folder that was never made is an empty store.
    if (hr == CRYPT_E_NOT_FOUND || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
      raiseCertificateError("Certificate is not installed", 0);
    raiseCertificateError("Cannot open machine certificate store", static_cast<uint32_t>(hr));
  };
  vl::certstore::Certificate authority, found;
  HRESULT hr = vl::certstore::FindBySubject("Root", issuer, authority);
  if (FAILED(hr)) storeError(hr);
  hr = vl::certstore::FindIssuedBy("My", authority.der, found);
  if (FAILED(hr)) storeError(hr);

  const unsigned char* der = found.der.data();
  // d2i_X509 advances the pointer it is given, hence the local copy.
  X509* x = d2i_X509(nullptr, &der, static_cast<long>(found.der.size()));
  if (!x) {
    ERR_clear_error();
    raiseCertificateError("Cannot decode certificate", 0);
  }
  certificate.reset(x);

  std::map<std::string, std::string> props;
  try {
    hr = vl::certstore::ReadProperties("My", found.id, props);
  } catch (const std::bad_alloc&) {
    raiseCertificateError("Cannot allocate memory for private key info", 0);
  }
  if (FAILED(hr)) raiseCertificateError("Cannot get private key info", static_cast<uint32_t>(hr));
  auto container = props.find("KeyProvInfo.Container");
  if (container == props.end() || container->second.empty())
    raiseCertificateError("Cannot get private key info", static_cast<uint32_t>(CRYPT_E_NOT_FOUND));
  // The key sits in the signature slot; a container holding only an exchange key has none.
  auto spec = props.find("KeyProvInfo.KeySpec");
  // A missing KeySpec is accepted.
  if (spec != props.end() && spec->second != std::to_string(kAtSignature))
    raiseCertificateError("Cannot get key from CSP", static_cast<uint32_t>(NTE_NO_KEY));

  vl::ossl::PkeyPtr pkey;
  try {
    hr = vl::certstore::LoadKeyContainer(vl::W(container->second), pkey);
  } catch (const std::bad_alloc&) {
    raiseCertificateError("Cannot allocate memory for private key", 0);
  }
  if (hr == NTE_NO_KEY) raiseCertificateError("Cannot get key from CSP", static_cast<uint32_t>(hr));
  if (FAILED(hr)) raiseCertificateError("Cannot get private key CSP context", static_cast<uint32_t>(hr));
  BIGNUM* d = nullptr;
  // Only proves that the private exponent can be read; the number is cleared and freed at once.
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D, &d) != 1) {
    ERR_clear_error();
    raiseCertificateError("Cannot export key", static_cast<uint32_t>(NTE_BAD_KEY_STATE));
  }
  BN_clear_free(d);
  key.set(pkey.release());
  _vlScope.Trace(0, "Server certificate %s", found.id.c_str());
}

}  // namespace vlcore::openssl
