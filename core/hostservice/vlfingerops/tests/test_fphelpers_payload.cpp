// The payload helpers and the RSA and SHA-1 layer under them, checked against OpenSSL:
// payload layout and field reading, key-blob conversions, the message credential and
// the user credentials (the host with its policy provider and name translator).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>

#include "fingeropstest.h"
#include "vlcommon/asn.h"
#include "vlcommon/authinfo.h"
#include "vlcommon/payload.h"
#include "vlfingerops/helpers/usercredentials.h"
#include "vlplatform/identity.h"

namespace fotest {
namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);

CRYPTOAPI_BLOB In(const Bytes& b) { return CRYPTOAPI_BLOB{static_cast<DWORD>(b.size()), const_cast<uint8_t*>(b.data())}; }
Bytes Of(const CRYPTOAPI_BLOB& b) { return b.pbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes(); }

// One generated payload for the whole suite (2048-bit key generation is slow).
struct Generated {
  Bytes payload, publicBlob, symmetricBlob;
};
const Generated& Gen() {
  static const Generated g = [] {
    CHeapBlob p, pub, sym;
    EXPECT_EQ(GeneratePayload(p, pub, sym), S_OK);
    return Generated{Of(p), Of(pub), Of(sym)};
  }();
  return g;
}

// An OpenSSL RSA key from a raw private key (little-endian numbers, e = 65537).
EVP_PKEY* RsaFromRaw(const Bytes& raw, bool withPrivate = true) {
  const size_t bits = raw.size() * 16 / 9, n = bits / 8, h = bits / 16;
  auto num = [&](size_t off, size_t len) { return BN_lebin2bn(raw.data() + off, static_cast<int>(len), nullptr); };
  BIGNUM* v[7] = {num(0, n), num(n, h), num(n + h, h), num(n + 2 * h, h), num(n + 3 * h, h), num(n + 4 * h, h),
                  num(n + 5 * h, n)};
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* pq = BN_new();
  BN_mul(pq, v[1], v[2], ctx);
  EXPECT_EQ(BN_cmp(pq, v[0]), 0) << "n = p * q";
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, v[0]);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  if (withPrivate) {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D};
    for (int i = 0; i < 6; ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], v[i + 1]);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(pctx, &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(pq);
  BN_CTX_free(ctx);
  BN_free(e);
  for (auto* b : v) BN_clear_free(b);
  return key;
}

// OpenSSL's check of a PKCS #1 v1.5 SHA-1 signature over a digest (big-endian bytes).
bool OpensslVerify(EVP_PKEY* key, const uint8_t (&digest)[20], const Bytes& bigEndianSig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_verify(ctx, bigEndianSig.data(), bigEndianSig.size(), digest, 20) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Bytes Raw(const Bytes& blob, DWORD type) {
  CHeapBlob raw;
  CRYPTOAPI_BLOB b = In(blob);
  EXPECT_EQ(QFCryptKeyBlobToRawKeyBlob(raw, &b, type), S_OK);
  return Of(raw);
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Field(BYTE type, BYTE index, const Bytes& data) {
  Bytes f = {type, index, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  f.insert(f.end(), data.begin(), data.end());
  while (f.size() % 4) f.push_back(0);
  return f;
}

TEST(PayloadTest, GeneratedPayloadLayoutAndKeys) {
  const Generated& g = Gen();
  const Bytes& p = g.payload;
  ASSERT_EQ(p.size(), VL_GENERATED_PAYLOAD_SIZE);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{1, 0, 2, 0}));
  EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 8), (Bytes{1, 0, 0x20, 0}));
  EXPECT_EQ(Bytes(p.begin() + 40, p.begin() + 44), (Bytes{2, 1, 0x80, 4}));

  // The fields are the raw keys of the exported blobs; the public key is the private
  // key's modulus.
  const Bytes aes = Raw(g.symmetricBlob, PLAINTEXTKEYBLOB);
  EXPECT_EQ(aes, Bytes(p.begin() + 8, p.begin() + 40));
  const Bytes rsa(p.begin() + 44, p.end());
  CHeapBlob privateBlob;
  CRYPTOAPI_BLOB pb = In(p);
  ASSERT_EQ(GetPrivateKeyData(&pb, privateBlob), S_OK);
  EXPECT_EQ(Raw(Of(privateBlob), PRIVATEKEYBLOB), rsa);
  EXPECT_EQ(Raw(g.publicBlob, PUBLICKEYBLOB), Bytes(rsa.begin(), rsa.begin() + 256));

  // Blob heads as CryptoAPI writes them.
  VL_RSA_KEY_BLOB_HEAD head;
  std::memcpy(&head, privateBlob.pbData, sizeof head);
  EXPECT_EQ(head.bType, PRIVATEKEYBLOB);
  EXPECT_EQ(head.bVersion, 2);
  EXPECT_EQ(head.aiKeyAlg, CALG_RSA_KEYX);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&head.magic), 4), "RSA2");
  EXPECT_EQ(head.bitlen, 2048u);
  EXPECT_EQ(head.pubexp, 65537u);
  std::memcpy(&head, g.publicBlob.data(), sizeof head);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&head.magic), 4), "RSA1");

  // The raw private key rebuilt by OpenSSL signs what its public half verifies, and
  // vl::crypt's signature of the same digest checks with OpenSSL.
  EVP_PKEY* priv = RsaFromRaw(rsa, true);
  EVP_PKEY* pub = RsaFromRaw(rsa, false);
  ASSERT_TRUE(priv && pub);
  const uint8_t msg[] = "payload key check";
  uint8_t digest[20];
  unsigned int dl = 0;
  EVP_Digest(msg, sizeof msg, digest, &dl, EVP_sha1(), nullptr);
  EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(priv, nullptr);
  Bytes sig(256);
  size_t sl = sig.size();
  ASSERT_EQ(EVP_PKEY_sign_init(sctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(sctx, EVP_sha1());
  ASSERT_EQ(EVP_PKEY_sign(sctx, sig.data(), &sl, digest, 20), 1);
  EVP_PKEY_CTX_free(sctx);
  EXPECT_TRUE(OpensslVerify(pub, digest, sig));

  CVLCryptVerifyContext ctx(PROV_RSA_FULL);
  HCRYPTKEY key = nullptr, pubKey = nullptr;
  HCRYPTHASH hash = nullptr, dup = nullptr;
  ASSERT_EQ(vl::crypt::ImportKey(ctx, privateBlob.pbData, privateBlob.cbData, 0, &key), S_OK);
  ASSERT_EQ(vl::crypt::ImportKey(ctx, g.publicBlob.data(), static_cast<DWORD>(g.publicBlob.size()), 0, &pubKey), S_OK);
  ASSERT_EQ(vl::crypt::CreateHash(ctx, CALG_SHA1, &hash), S_OK);
  ASSERT_EQ(vl::crypt::HashData(hash, msg, 5), S_OK);
  ASSERT_EQ(vl::crypt::DuplicateHash(hash, &dup), S_OK);  // the copy continues on its own
  ASSERT_EQ(vl::crypt::HashData(hash, msg + 5, sizeof msg - 5), S_OK);
  Bytes mine(256);
  DWORD cb = static_cast<DWORD>(mine.size());
  ASSERT_EQ(vl::crypt::SignHash(hash, key, mine.data(), &cb), S_OK);
  EXPECT_EQ(vl::crypt::HashData(hash, msg, 1), NTE_BAD_HASH_STATE);
  Bytes reversed(mine.rbegin(), mine.rend());
  EXPECT_EQ(reversed, sig);  // PKCS #1 v1.5 is deterministic: the same bytes, reversed
  EXPECT_TRUE(OpensslVerify(pub, digest, reversed));
  EXPECT_EQ(vl::crypt::VerifySignature(dup, mine.data(), cb, pubKey), NTE_BAD_SIGNATURE);  // only 5 bytes hashed
  // An imported key without CRYPT_EXPORTABLE keeps its private half in.
  cb = 0;
  EXPECT_EQ(vl::crypt::ExportKey(key, PRIVATEKEYBLOB, nullptr, &cb), NTE_BAD_KEY_STATE);
  EXPECT_EQ(vl::crypt::SignHash(dup, pubKey, mine.data(), &cb), NTE_BAD_KEY);
  vl::crypt::DestroyHash(hash);
  vl::crypt::DestroyHash(dup);
  vl::crypt::DestroyKey(key);
  vl::crypt::DestroyKey(pubKey);
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);
}

TEST(PayloadTest, KeyBlobsAndRawKeysRoundTrip) {
  const Generated& g = Gen();
  CHeapBlob privateBlob;
  CRYPTOAPI_BLOB pb = In(g.payload);
  ASSERT_EQ(GetPrivateKeyData(&pb, privateBlob), S_OK);
  const struct {
    const Bytes blob;
    DWORD type;
    ALG_ID alg;
    size_t rawSize;
  } cases[] = {{g.publicBlob, PUBLICKEYBLOB, CALG_RSA_KEYX, 256},
               {Of(privateBlob), PRIVATEKEYBLOB, CALG_RSA_KEYX, 1152},
               {g.symmetricBlob, PLAINTEXTKEYBLOB, CALG_AES_256, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Bytes raw = Raw(c.blob, c.type);
    EXPECT_EQ(raw.size(), c.rawSize);
    CHeapBlob back;
    CRYPTOAPI_BLOB r = In(raw);
    ASSERT_EQ(RawKeyBlobToQFCryptKeyBlob(back, &r, c.type, c.alg), S_OK);
    EXPECT_EQ(Of(back), c.blob);
  }
  // Refusals: no blob, a blob cut inside its body, an unknown type either way.
  CHeapBlob out;
  const Bytes cut(g.publicBlob.begin(), g.publicBlob.end() - 1);
  CRYPTOAPI_BLOB c = In(cut), some = In(g.symmetricBlob);
  EXPECT_EQ(QFCryptKeyBlobToRawKeyBlob(out, nullptr, PUBLICKEYBLOB), E_INVALIDARG);
  EXPECT_EQ(QFCryptKeyBlobToRawKeyBlob(out, &c, PUBLICKEYBLOB), E_INVALIDARG);
  EXPECT_EQ(QFCryptKeyBlobToRawKeyBlob(out, &some, 1), E_INVALIDARG);
  EXPECT_EQ(RawKeyBlobToQFCryptKeyBlob(out, &some, 1, CALG_AES_256), VL_E_NO_BLOB_FORM);
  CRYPTOAPI_BLOB empty{};
  EXPECT_EQ(RawKeyBlobToQFCryptKeyBlob(out, &empty, PUBLICKEYBLOB, CALG_RSA_KEYX), E_INVALIDARG);
}

TEST(PayloadTest, FieldsAreAddedPaddedAndRead) {
  const Generated& g = Gen();
  CHeapBlob privateBlob;
  CRYPTOAPI_BLOB pb = In(g.payload);
  ASSERT_EQ(GetPrivateKeyData(&pb, privateBlob), S_OK);

  // Only a type 3 key, after an odd-length field of another type: still the key.
  CHeapBlob p;
  ASSERT_EQ(CreateVLPayload(p), S_OK);
  const Bytes odd = {9, 8, 7, 6, 5};
  CRYPTOAPI_BLOB o = In(odd);
  ASSERT_EQ(AddVLPayloadField(p, 7, &o), S_OK);
  ASSERT_EQ(AddVLPayloadField(p, VL_PAYLOAD_FIELD_PRIVATE_KEY_ALT, &privateBlob), S_OK);
  ASSERT_EQ(p.cbData, 4u + 12u + 4u + 1152u);
  EXPECT_EQ(Bytes(p.pbData + 4, p.pbData + 16), (Bytes{7, 0, 5, 0, 9, 8, 7, 6, 5, 0, 0, 0}));
  EXPECT_EQ(Bytes(p.pbData + 16, p.pbData + 20), (Bytes{3, 1, 0x80, 4}));
  CHeapBlob key, raw;
  ASSERT_EQ(GetPrivateKeyData(&p, key), S_OK);
  EXPECT_EQ(Of(key), Of(privateBlob));
  ASSERT_EQ(GetRawPayloadData(&p, 7, raw), S_OK);
  EXPECT_EQ(Of(raw), odd);
  EXPECT_EQ(GetPayloadData(&p, 7, key), VL_E_NO_BLOB_FORM);
  EXPECT_EQ(GetRawPayloadData(&p, VL_PAYLOAD_FIELD_SYMMETRIC_KEY, raw), kNotFound);

  // A payload of another version takes no fields.
  CHeapBlob v2(4, "\x02\x00\x00\x00");
  EXPECT_EQ(AddVLPayloadField(v2, 7, &o), E_INVALIDARG);
  CHeapBlob none;
  EXPECT_EQ(AddVLPayloadField(none, 7, &o), E_INVALIDARG);
}

TEST(PayloadTest, MalformedPayloadsAreRefused) {
  const Bytes ok = Field(1, 0, Bytes(32, 0xAB));
  auto payload = [](uint16_t count, const Bytes& fields) {
    Bytes p = {1, 0, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    p.insert(p.end(), fields.begin(), fields.end());
    return p;
  };
  Bytes longField = {2, 0, 0xFF, 0xFF, 1, 2, 3, 4};  // length 65535 > the payload
  Bytes pastEnd = {1, 0, 8, 0, 1, 2, 3, 4};           // 8 data bytes, 4 present
  Bytes padded = Field(5, 0, {1});                    // skipped field whose padding is cut
  padded.resize(6);
  const struct {
    const char* what;
    Bytes bytes;
    BYTE wanted;
    HRESULT expected;
  } cases[] = {
      {"shorter than the header", {1, 0, 1}, 1, NTE_BAD_DATA},
      {"count 0", payload(0, ok), 1, kNotFound},
      {"count 0, other type", payload(0, ok), 2, kNotFound},
      {"no bytes for a counted field", payload(2, ok), 2, NTE_BAD_DATA},
      {"field head cut", payload(2, Cat(ok, {1, 1})), 2, NTE_BAD_DATA},
      {"length past the payload", payload(1, longField), 2, NTE_BAD_DATA},
      {"data past the end", payload(1, pastEnd), 1, NTE_BAD_DATA},
      {"padding past the end", payload(2, padded), 1, NTE_BAD_DATA},
      {"well formed, type absent", payload(1, ok), 2, kNotFound},
      {"well formed", payload(1, ok), 1, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CHeapBlob out;
    CRYPTOAPI_BLOB b = In(c.bytes);
    EXPECT_EQ(GetRawPayloadData(&b, c.wanted, out), c.expected);
  }
  CHeapBlob out;
  CRYPTOAPI_BLOB empty{};
  EXPECT_EQ(GetPrivateKeyData(&empty, out), E_INVALIDARG);
}

// The DER text a message credential signs.
Bytes CredentialText(const Bytes& message, const FILETIME& t) {
  CVLAsnSequence seq;
  seq.AddBlob(static_cast<DWORD>(message.size()), message.data()).AddFileTime(t);
  CHeapBlob out;
  EXPECT_TRUE(seq.Encode(out));
  return Of(out);
}

FILETIME Year(int year) {
  // 1 January of the year, 100-ns units since 1601.
  int64_t days = 0;
  for (int y = 1601; y < year; ++y) days += (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
  const uint64_t v = static_cast<uint64_t>(days) * 86400ull * 10000000ull + 37ull * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

TEST(MessageCredentialTest, OpensslChecksTheSignatureOfTheHmac) {
  const Generated& g = Gen();
  CHeapBlob privateBlob;
  CRYPTOAPI_BLOB pb = In(g.payload);
  ASSERT_EQ(GetPrivateKeyData(&pb, privateBlob), S_OK);
  const Bytes rsa(g.payload.begin() + 44, g.payload.end());
  EVP_PKEY* pub = RsaFromRaw(rsa, false);
  const Bytes message = {'e', 'n', 'r', 'o', 'l', 0, 1, 2};
  const FILETIME t = Year(2031);
  const Bytes text = CredentialText(message, t);
  CRYPTOAPI_BLOB m = In(message);
  // Keys of 16 bytes (the machine key's size) and longer than the 64-byte block.
  for (size_t keySize : {size_t(16), size_t(100)}) {
    SCOPED_TRACE(keySize);
    Bytes hmacKey(keySize);
    for (size_t i = 0; i < keySize; ++i) hmacKey[i] = static_cast<uint8_t>(i * 7 + 1);
    CRYPTOAPI_BLOB k = In(hmacKey);
    CHeapBlob sig;
    ASSERT_EQ(CreateMessageCredentialWithKey(&m, &privateBlob, t, &k, sig), S_OK);
    ASSERT_EQ(sig.cbData, 256u);
    uint8_t mac[20];
    unsigned int ml = 0;
    HMAC(EVP_sha1(), hmacKey.data(), static_cast<int>(hmacKey.size()), text.data(), text.size(), mac, &ml);
    Bytes be(sig.pbData, sig.pbData + sig.cbData);
    std::reverse(be.begin(), be.end());
    EXPECT_TRUE(OpensslVerify(pub, mac, be));
    // The server's check: right key and text pass; another time or key fails.
    CRYPTOAPI_BLOB pubBlob = In(g.publicBlob);
    EXPECT_EQ(CheckMessageCredential(&m, t, &sig, &pubBlob, &k), S_OK);
    EXPECT_EQ(CheckMessageCredential(&m, Year(2032), &sig, &pubBlob, &k), NTE_BAD_SIGNATURE);
    hmacKey[0] ^= 1;
    EXPECT_EQ(CheckMessageCredential(&m, t, &sig, &pubBlob, &k), NTE_BAD_SIGNATURE);
  }
  EVP_PKEY_free(pub);
  CHeapBlob sig;
  EXPECT_EQ(CreateMessageCredential(nullptr, &privateBlob, t, sig), E_INVALIDARG);
  EXPECT_EQ(CreateMessageCredential(&m, nullptr, t, sig), E_INVALIDARG);
}

TEST(AuthenticationInfoTest, EveryKindRoundTrips) {
  const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF};
  for (int year : {1990, 2049, 2050, 2200}) {
    SCOPED_TRACE(year);
    CVLAuthenticationInfo info;
    info.SetSigned(u"dom\\alice", 3, Year(year), In(data));
    CHeapBlob enc;
    ASSERT_EQ(info.Encode(enc), S_OK);
    // The time is UTCTime up to 2049, GeneralizedTime from 2050.
    CVLAsnSequence seq;
    ASSERT_TRUE(seq.Decode(&enc));
    ASSERT_EQ(seq.Count(), 5u);
    EXPECT_EQ(seq.Item(3)->pbData[0], year < 2050 ? vl::der::kUtcTime : vl::der::kGeneralizedTime);
    CVLAuthenticationInfo back;
    ASSERT_EQ(back.Decode(&enc), S_OK);
    EXPECT_EQ(std::u16string(back.pwszUserName), u"dom\\alice");
    EXPECT_EQ(back.dwNameType, 3u);
    EXPECT_EQ(back.dwKind, VL_AUTH_INFO_SIGNED);
    EXPECT_EQ(back.Signed.Time.dwLowDateTime, Year(year).dwLowDateTime);
    EXPECT_EQ(back.Signed.Time.dwHighDateTime, Year(year).dwHighDateTime);
    EXPECT_EQ(Of(back.Signed.Signature), data);
  }
  // The other kinds.
  CVLAuthenticationInfo text, value, blob, other;
  text.SetText(u"bob", 4, VL_AUTH_INFO_TEXT2, u"secret words");
  value.SetValue(u"bob", 4, 0x12345678);
  blob.SetData(u"bob", 4, In(data));
  other.SetText(u"bob", 4, 4, nullptr);
  for (CVLAuthenticationInfo* i : {&text, &value, &blob, &other}) {
    SCOPED_TRACE(i->dwKind);
    CHeapBlob enc;
    ASSERT_EQ(i->Encode(enc), S_OK);
    CVLAuthenticationInfo back;
    ASSERT_EQ(back.Decode(&enc), S_OK);
    EXPECT_EQ(back.dwKind, i->dwKind);
    EXPECT_EQ(std::u16string(back.pwszUserName), u"bob");
    if (i == &text) {
      EXPECT_EQ(std::u16string(back.pwszText), u"secret words");
    }
    if (i == &value) {
      EXPECT_EQ(back.dwValue, 0x12345678u);
    }
    if (i == &blob) {
      EXPECT_EQ(Of(back.Data), data);
    }
  }
  CVLAuthenticationInfo bad;
  const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  CRYPTOAPI_BLOB j = In(junk);
  EXPECT_EQ(bad.Decode(&j), NTE_BAD_DATA);
  EXPECT_EQ(bad.pwszUserName, nullptr);
}

// User credentials need the host: the policy "WebProxyNameMap" and the name translator.
class UserCredentialsTest : public FingerOpsTest {
 protected:
  static CVLAuthenticationInfo& Decoded(const CHeapBlob& enc, CVLAuthenticationInfo& info) {
    EXPECT_EQ(info.Decode(&enc), S_OK);
    return info;
  }
};

TEST_F(UserCredentialsTest, NameFollowsWebProxyNameMap) {
  const Generated& g = Gen();
  CRYPTOAPI_BLOB payload = In(g.payload);
  const Bytes message = {1, 2, 3};
  CRYPTOAPI_BLOB m = In(message);
  const FILETIME t = Year(2030);
  const std::u16string account = vl::W(vl::UserSidString(getuid()));
  ASSERT_FALSE(account.empty());

  // Unset: the name exactly as given, signed over the message and the time.
  CHeapBlob creds;
  {
    auto scope = As(SystemCaller());
    ASSERT_EQ(CreateUserCredentials(u"AsGiven", 4, &m, &payload, &t, creds), S_OK);
  }
  CVLAuthenticationInfo info;
  Decoded(creds, info);
  EXPECT_EQ(std::u16string(info.pwszUserName), u"AsGiven");
  EXPECT_EQ(info.dwNameType, 4u);
  EXPECT_EQ(info.dwKind, VL_AUTH_INFO_SIGNED);
  CHeapBlob key;
  ASSERT_EQ(GetMessageCredentialKey(key), S_OK);
  CRYPTOAPI_BLOB pubBlob = In(g.publicBlob);
  EXPECT_EQ(CheckMessageCredential(&m, t, &info.Signed.Signature, &pubBlob, &key), S_OK);

  // Set to the SAM type: the translator's name of the account's SID, type 3.
  vl::ComPtr<IVLNameTranslator> translator;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&translator)), S_OK);
  CVLNameResult expected;
  const DWORD sidType = VL_USER_NAME_SAM;
  ASSERT_EQ(translator->TranslateNames(account.c_str(), VL_USER_NAME_SID, 1, &sidType, expected.Receive()), S_OK);
  ASSERT_NE(expected.GetName(sidType), nullptr);
  SetPolicy(u"WebProxyNameMap", VL_USER_NAME_SAM);
  {
    auto scope = As(SystemCaller());
    ASSERT_EQ(CreateUserCredentials(account.c_str(), VL_USER_NAME_SID, &m, &payload, &t, creds), S_OK);
  }
  CVLAuthenticationInfo mapped;
  Decoded(creds, mapped);
  EXPECT_EQ(std::u16string(mapped.pwszUserName), std::u16string(expected.GetName(sidType)->name));
  EXPECT_EQ(mapped.dwNameType, static_cast<DWORD>(VL_USER_NAME_SAM));
  EXPECT_NE(std::u16string(mapped.pwszUserName), account);
  // A name the translator cannot map keeps its own name and type.
  {
    auto scope = As(SystemCaller());
    ASSERT_EQ(CreateUserCredentials(u"no-such-user-here", VL_USER_NAME_ACCOUNT, &m, &payload, &t, creds), S_OK);
  }
  CVLAuthenticationInfo kept;
  Decoded(creds, kept);
  EXPECT_EQ(std::u16string(kept.pwszUserName), u"no-such-user-here");
  EXPECT_EQ(kept.dwNameType, static_cast<DWORD>(VL_USER_NAME_ACCOUNT));
}

TEST_F(UserCredentialsTest, PayloadWithoutPrivateKeyFailsBeforeSigning) {
  const Bytes onlyAes = {1, 0, 1, 0, 1, 0, 32, 0, /* 32 key bytes */ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                         15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  CRYPTOAPI_BLOB p = In(onlyAes);
  const Bytes message = {1};
  CRYPTOAPI_BLOB m = In(message);
  CHeapBlob creds;
  auto scope = As(SystemCaller());
  // The missing field's code, not a signing error; nothing is handed out.
  EXPECT_EQ(CreateUserCredentials(u"alice", 3, &m, &p, nullptr, creds), kNotFound);
  EXPECT_EQ(creds.pbData, nullptr);
  CRYPTOAPI_BLOB empty{};
  EXPECT_EQ(CreateUserCredentials(u"alice", 3, &m, &empty, nullptr, creds), E_INVALIDARG);
}

}  // namespace
}  // namespace fotest
