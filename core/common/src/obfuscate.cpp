#include "vlcommon/obfuscate.h"

#include <cstring>

#include "vlcommon/asn.h"
#include "vlcommon/trace.h"

namespace vl {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kRounds = 32;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// (x << 4) ^ (x >> 5) with the right shift arithmetic on the signed half.
uint32_t Mix(uint32_t x) { return (x << 4) ^ static_cast<uint32_t>(static_cast<int32_t>(x) >> 5); }

// A heap buffer that is wiped when freed.
struct SecretBuffer {
  BYTE* p = nullptr;
  DWORD cb = 0;
  explicit SecretBuffer(DWORD n) : cb(n) {
    if (n) {
      p = static_cast<BYTE*>(_heap_allocator::Alloc(n));
      if (!p) ThrowHr(E_OUTOFMEMORY);
    }
  }
  ~SecretBuffer() { _heap_allocator::Free(p, true); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  BYTE* Release() {
    BYTE* r = p;
    p = nullptr;
    return r;
  }
};

[[noreturn]] void BadData(VLTraceNS::CTraceScope& scope) {
  scope.Trace(0, "bad data");
  ThrowHr(NTE_BAD_DATA);
}

}  // namespace

VlCipherKey CipherKeyFromGuid(const GUID& g) {
  auto b = GuidToMemoryBytes(g);
  return VlCipherKey{{Le32(&b[0]), Le32(&b[4]), Le32(&b[8]), Le32(&b[12])}};
}

void CipherEncryptBlock(const VlCipherKey& key, uint8_t block[8]) {
  uint32_t y = Le32(block), z = Le32(block + 4), sum = 0;
  for (int r = 0; r < kRounds; ++r) {
    y += (Mix(z) + z) ^ (sum + key.k[sum & 3]);
    sum += kDelta;
    z += (Mix(y) + y) ^ (sum + key.k[(sum >> 11) & 3]);
  }
  PutLe32(block, y);
  PutLe32(block + 4, z);
}

void CipherFeedback(const VlCipherKey& key, const uint8_t iv[8], uint8_t* data, size_t n, bool decrypt) {
  uint8_t feedback[8], ks[8];
  std::memcpy(feedback, iv, 8);
  for (size_t pos = 0; pos < n; pos += 8) {
    size_t run = n - pos < 8 ? n - pos : 8;
    std::memcpy(ks, feedback, 8);
    CipherEncryptBlock(key, ks);
    if (run == 8) {
      // The ciphertext feeds back: the output when enciphering, the input when deciphering.
      if (decrypt) std::memcpy(feedback, data + pos, 8);
      for (size_t i = 0; i < 8; ++i) data[pos + i] ^= ks[i];
      if (!decrypt) std::memcpy(feedback, data + pos, 8);
    } else {
      for (size_t i = 0; i < run; ++i) data[pos + i] ^= ks[i];
    }
  }
  SecureWipe(ks, sizeof ks);
  SecureWipe(feedback, sizeof feedback);
}

void WriteObfuscationContainer(DWORD version, const CRYPTOAPI_BLOB& payload, CHeapBlob& out) {
  CVLAsnSequence seq;
  seq.AddULong(version).AddBlob(payload);
  CHeapBlob enc;
  if (!seq.Encode(enc)) ThrowHr(kCryptBadEncode);
  if (enc.Size() > 0xFFFFFFFFu - 4) ThrowHr(kCryptBadEncode);
  SecretBuffer buf(enc.Size() + 4);
  std::memcpy(buf.p, kObfuscationMagic, 4);
  std::memcpy(buf.p + 4, enc.Data(), enc.Size());
  DWORD cb = buf.cb;
  out.Attach(cb, buf.Release());
}

bool ReadObfuscationContainer(const BYTE* data, DWORD cb, DWORD& version, CHeapBlob& payload) {
  version = 0;
  payload.Free(true);
  if (!data || cb < 4 || std::memcmp(data, kObfuscationMagic, 4) != 0) return false;
  CVLAsnSequence seq;
  if (!seq.Decode(data + 4, cb - 4) || seq.Count() != 2) return false;
  // Version: an INTEGER of at most 4 content bytes after a leading zero.
  const CRYPTOAPI_BLOB* v = seq.Item(0);
  der::Tlv t;
  if (!der::ParseSingle(v->pbData, v->cbData, t) || t.ident != der::kInteger) return false;
  CVLUIntBlob ver;
  if (!ver.DecodeFrom(v, X509_MULTI_BYTE_UINT) || ver.Size() == 0 || ver.Size() > 4) return false;
  seq.Next();
  const BYTE* p;
  DWORD n;
  if (!seq.NextOctets(p, n)) return false;
  payload.Set(n, p);
  version = ver.Value();
  return true;
}

void ObfuscateBytes(const BYTE* data, DWORD cb, const GUID& key, CRYPTOAPI_BLOB& out) {
  VL_TRACE_SCOPE("CCryptBlob::Obfuscate");
  out = CRYPTOAPI_BLOB{0, nullptr};
  if (!data) cb = 0;
  uint8_t iv[8];
  RandomBytes(iv, sizeof iv);
  SecretBuffer work(cb);
  if (cb) std::memcpy(work.p, data, cb);
  VlCipherKey k = CipherKeyFromGuid(key);
  CipherFeedback(k, iv, work.p, cb, false);
  SecureWipe(&k, sizeof k);

  CVLAsnSequence inner;
  inner.AddBlob(sizeof iv, iv).AddBlob(cb, work.p);
  CHeapBlob payload;
  if (!inner.Encode(payload)) ThrowHr(kCryptBadEncode);
  CHeapBlob container;
  WriteObfuscationContainer(kObfuscationVersion, payload, container);
  DWORD n;
  out.pbData = container.Detach(&n);
  out.cbData = n;
}

void DeobfuscateBytes(const BYTE* data, DWORD cb, const GUID& key, CRYPTOAPI_BLOB& out) {
  VL_TRACE_SCOPE_L("CCryptBlob::Deobfuscate", 10);
  out = CRYPTOAPI_BLOB{0, nullptr};
  DWORD version = 0;
  CHeapBlob payload;
  if (!ReadObfuscationContainer(data, cb, version, payload) || version != kObfuscationVersion) BadData(_vlScope);
  CVLAsnSequence inner;
  if (!inner.Decode(&payload)) BadData(_vlScope);
  const BYTE* iv = nullptr;
  DWORD ivLen = 0;
  if (!inner.NextOctets(iv, ivLen) || ivLen != 8) BadData(_vlScope);
  const BYTE* ct = nullptr;
  DWORD ctLen = 0;
  if (inner.Count() >= 2 && inner.Item(1)->cbData && !inner.NextOctets(ct, ctLen)) BadData(_vlScope);
  SecretBuffer plain(ctLen);
  if (ctLen) {
    std::memcpy(plain.p, ct, ctLen);
    VlCipherKey k = CipherKeyFromGuid(key);
    CipherFeedback(k, iv, plain.p, ctLen, true);
    SecureWipe(&k, sizeof k);
  }
  out.cbData = plain.cb;
  out.pbData = plain.Release();
}

const char16_t* ObfuscationKeyValueName(ObfuscationRole role) {
  switch (role) {
    case ObfuscationRole::FeatureSet: return u"FeatureSetKey";
    case ObfuscationRole::SecureRegistration: return u"SecureRegistrationKey";
    case ObfuscationRole::CredentialStorage: return u"CredentialStorageKey";
    case ObfuscationRole::KioskPassword: return u"KioskPasswordKey";
  }
  ThrowHr(E_INVALIDARG);
}

}  // namespace vl
