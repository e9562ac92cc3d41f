// The bridge's small helpers: user names, ";" splitting, registry reads, the certificate
// error text and the PRIVATEKEYBLOB conversion.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <set>

#include "vlcommon/openssl_ptr.h"
#include "vlcore/certificate.h"
#include "vlcore/utils.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

using vlcore::openssl::PrivateKeyBlobToPkey;

// Each case starts from a vector already holding "kept", so the test also shows that splitString
// appends to out. A ";" ends a piece, and a final ";" closes the last piece without opening an
// empty one. So "a;b;" gives two pieces, while "a;;" gives "a" and one empty piece.
TEST(SplitString, Pieces) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {}},          {"a", {"a"}},           {"a;b;", {"a", "b"}}, {"a;;b", {"a", "", "b"}},
      {";", {""}},       {";a", {"", "a"}},      {"a;;", {"a", ""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out = {"kept"};
    vlcore::splitString(c.text, out);
    std::vector<std::string> want = {"kept"};
    want.insert(want.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(out, want) << '"' << c.text << '"';
  }
}

// Draws 1000 names. Each must be 11 URL-safe base64 characters, and the set must end with 1000
// members, so no two draws repeat.
TEST(RandomUserName, ElevenBase64UrlCharactersAllDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string name;
    ASSERT_TRUE(vlcore::generateRandomUserName(name));
    ASSERT_EQ(name.size(), 11u) << name;
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

class RegistryReads : public vltest::RootTest {};

// Writes one value of each kind under a new key, then reads each back. Only non-empty string
// values succeed; an empty string or a DWORD fails, and a failed read leaves out holding
// "unchanged".
TEST_F(RegistryReads, StringValuesAndSubKeys) {
  const std::u16string key = u"SOFTWARE\\Veltrane\\VLWK\\Plugins\\WebSdk";
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString(u"", u"default"), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString(u"Path", u"%ROOT%\\x", vl::REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString(u"Empty", u""), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword(u"Number", 7), ERROR_SUCCESS);
  // A stored string with a zero inside ends there.
  const char16_t inner[] = u"ab\0cd";
  // sizeof inner counts all six UTF-16 units, both zeros included, so "cd" really is stored after
  // the inner zero.
  ASSERT_EQ(k.SetValue(u"Inner", vl::REG_SZ, inner, sizeof inner), ERROR_SUCCESS);
  vl::RegKey sub;
  // Created out of order and in mixed case; the expected alpha, Beta, Gamma is an order that a
  // byte-wise sort would not give.
  for (const char16_t* name : {u"Beta", u"alpha", u"Gamma"})
    ASSERT_EQ(k.CreateSubKey(name, vl::KEY_ALL_ACCESS, sub), ERROR_SUCCESS);

  struct Case {
    vl::RegHive hive;
    std::u16string key, name;
    bool ok;
    std::u16string value;
  };
  const Case cases[] = {
      {vl::HKEY_LOCAL_MACHINE, key, u"", true, u"default"},
      {vl::HKEY_LOCAL_MACHINE, key, u"Path", true, u"%ROOT%\\x"},  // not expanded
      {vl::HKEY_LOCAL_MACHINE, key, u"Inner", true, u"ab"},
      {vl::HKEY_LOCAL_MACHINE, key, u"Empty", false, u""},
      {vl::HKEY_LOCAL_MACHINE, key, u"Number", false, u""},
      {vl::HKEY_LOCAL_MACHINE, key, u"Missing", false, u""},
      {vl::HKEY_LOCAL_MACHINE, key + u"\\Missing", u"", false, u""},
  };
  for (const Case& c : cases) {
    std::u16string out = u"unchanged";
    EXPECT_EQ(vlcore::registry::readStringValue(c.hive, c.key, c.name, out), c.ok) << vl::U8(c.name);
    EXPECT_EQ(out, c.ok ? c.value : u"unchanged") << vl::U8(c.name);
  }

  // Starts with a stale entry: success replaces the contents, and failure on a missing key leaves
  // the vector empty.
  std::vector<std::u16string> names = {u"stale"};
  EXPECT_TRUE(vlcore::registry::enumerateSubKeys(key, names));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"Beta", u"Gamma"}));
  names = {u"stale"};
  EXPECT_FALSE(vlcore::registry::enumerateSubKeys(key + u"\\Missing", names));
  EXPECT_TRUE(names.empty());
}

// what() is read from a copy of the caught exception, so the message must survive copying. The
// code is printed without leading zeros, so 0xAB gives "0xab".
TEST(CertificateError, MessageAndCode) {
  auto text = [](const std::string& m, uint32_t code) {
    try {
      vlcore::openssl::raiseCertificateError(m, code);
    } catch (const vlcore::openssl::certificateException_t& e) {
      vlcore::openssl::certificateException_t copy = e;
      return std::string(copy.what());
    }
    return std::string("<none>");
  };
  EXPECT_EQ(text("Certificate is not installed", 0), "Certificate is not installed");
  EXPECT_EQ(text("Cannot get private key CSP context", 0x80090016), "Cannot get private key CSP context: 0x80090016");
  EXPECT_EQ(text("Cannot export key", 0xAB), "Cannot export key: 0xab");
}

namespace {

// Writes n little-endian into exactly size bytes, zero-padded at the high end. BN_bn2lebinpad
// returns -1 when n needs more bytes, which fails the expectation.
std::vector<uint8_t> Le(const BIGNUM* n, size_t size) {
  std::vector<uint8_t> v(size);
  EXPECT_EQ(BN_bn2lebinpad(n, v.data(), static_cast<int>(size)), static_cast<int>(size));
  return v;
}

BIGNUM* Param(EVP_PKEY* k, const char* name) {
  BIGNUM* n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &n), 1) << name;
  return n;
}

// Blob order after the exponent: n first and d last take bits/8 bytes; the five between take
// bits/16.
const char* const kFields[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                               OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                               OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                               OSSL_PKEY_PARAM_RSA_D};

// A PRIVATEKEYBLOB of key as CryptoAPI exports it.
std::vector<uint8_t> Blob(EVP_PKEY* key, uint32_t bits) {
  // PrivateKeyBlobToPkey checks only the first byte and the four magic bytes. The bit length and
  // the 4-byte exponent that follow bring the header to 20 bytes.
  std::vector<uint8_t> b = {7, 2, 0, 0, 0x00, 0x24, 0, 0, 'R', 'S', 'A', '2'};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  BIGNUM* e = Param(key, OSSL_PKEY_PARAM_RSA_E);
  auto ev = Le(e, 4);
  BN_free(e);
  b.insert(b.end(), ev.begin(), ev.end());
  for (const char* f : kFields) {
    const bool full = f == kFields[0] || f == kFields[6];
    BIGNUM* n = Param(key, f);
    auto v = Le(n, full ? bits / 8 : bits / 16);
    BN_free(n);
    b.insert(b.end(), v.begin(), v.end());
  }
  return b;
}

}  // namespace

// n and d take 2*bits/8 bytes and the other five take 5*bits/16, so the total is 20 + 9*bits/16.
// That is 596 bytes for 1024 bits and 1172 for 2048. The result must match the source both whole
// and component by component.
TEST(PrivateKeyBlob, GivesTheSourceComponents) {
  for (uint32_t bits : {1024u, 2048u}) {
    vl::ossl::PkeyPtr source(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    ASSERT_TRUE(source);
    const std::vector<uint8_t> blob = Blob(source.get(), bits);
    ASSERT_EQ(blob.size(), 20 + 9 * bits / 16);
    vl::ossl::PkeyPtr key(PrivateKeyBlobToPkey(blob.data(), blob.size()));
    ASSERT_TRUE(key) << bits;
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(bits));
    EXPECT_EQ(EVP_PKEY_eq(key.get(), source.get()), 1);
    for (const char* f : kFields) {
      BIGNUM *a = Param(key.get(), f), *b = Param(source.get(), f);
      EXPECT_EQ(BN_cmp(a, b), 0) << bits << " " << f;
      BN_free(a);
      BN_free(b);
    }
  }
}

// Each case changes a valid 596-byte blob in one way. 2048 bits would need 1172 bytes. 1008 bits
// passes the multiple-of-16 rule but needs 20 + 9*63 = 587 bytes.
TEST(PrivateKeyBlob, RefusesBlobsThatDisagreeWithTheirSize) {
  vl::ossl::PkeyPtr source(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  ASSERT_TRUE(source);
  const std::vector<uint8_t> good = Blob(source.get(), 1024);
  auto withBits = [&](uint32_t bits) {
    std::vector<uint8_t> b = good;
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(bits >> (8 * i));
    return b;
  };
  std::vector<uint8_t> badMagic = good;
  badMagic[11] = '1';
  std::vector<uint8_t> wrongQ = good;  // a component of another key: no key pair
  // 20 + 128 + 64 skips the header, n and p, so this flips a bit in the sixth byte of q. The sizes
  // still agree, so only OpenSSL can refuse this blob.
  wrongQ[20 + 128 + 64 + 5] ^= 0x01;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"one byte long", [&] { auto b = good; b.push_back(0); return b; }()},
      {"2048 bits in a 1024-bit blob", withBits(2048)},
      {"1008 bits in a 1024-bit blob", withBits(1008)},
      {"no bits", withBits(0)},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"magic", badMagic},
      {"inconsistent primes", wrongQ},
  };
  for (const auto& [name, blob] : cases) {
    EVP_PKEY* k = PrivateKeyBlobToPkey(blob.data(), blob.size());
    EXPECT_EQ(k, nullptr) << name;
    // EVP_PKEY_free accepts the null a passing case gives.
    EVP_PKEY_free(k);
  }
  EXPECT_EQ(PrivateKeyBlobToPkey(nullptr, 0), nullptr);
}
