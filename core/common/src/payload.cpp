#include "vlcommon/payload.h"

#include <cstring>
#include <vector>

#include "vlcommon/asn.h"
#include "vlcommon/obfuscate.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
constexpr DWORD kRsaHead = sizeof(VL_RSA_KEY_BLOB_HEAD);
constexpr DWORD kPlainHead = 12;
constexpr DWORD kHmacBlock = 64;

// Bytes that are wiped when they go.
class SecretBytes : public std::vector<BYTE> {
 public:
  using std::vector<BYTE>::vector;
  ~SecretBytes() {
    if (!empty()) vl::SecureWipe(data(), size());
  }
};

// A zeroed heap buffer of cb bytes (cb > 0).
void AllocBlob(CHeapBlob& b, DWORD cb) {
  void* p = _heap_allocator::Alloc(cb);
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  std::memset(p, 0, cb);
  b.Attach(cb, p);
}

DWORD ReadDword(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Destroys CryptoAPI-shaped handles on every path.
struct KeyHolder {
  HCRYPTKEY h = nullptr;
  ~KeyHolder() {
    if (h) vl::crypt::DestroyKey(h);
  }
};
struct HashHolder {
  HCRYPTHASH h = nullptr;
  ~HashHolder() {
    if (h) vl::crypt::DestroyHash(h);
  }
};

HRESULT ExportBlob(HCRYPTKEY key, DWORD type, CHeapBlob& out) {
  DWORD cb = 0;
  HRESULT hr = vl::crypt::ExportKey(key, type, nullptr, &cb);
  if (FAILED(hr)) return hr;
  CHeapBlob blob;
  AllocBlob(blob, cb);
  hr = vl::crypt::ExportKey(key, type, blob.pbData, &cb);
  if (FAILED(hr)) {
    blob.Free(true);
    return hr;
  }
  out.Free(true);
  out.Swap(blob);
  return S_OK;
}

// One walk over the fields: the data of the first field of the type.
HRESULT FindField(const CRYPTOAPI_BLOB* payload, BYTE fieldType, const BYTE** data, DWORD* length) {
  if (!payload || !payload->pbData || payload->cbData < VL_PAYLOAD_HEADER_SIZE) return NTE_BAD_DATA;
  const BYTE* p = payload->pbData;
  const DWORD total = payload->cbData;
  DWORD count = p[2] | (static_cast<DWORD>(p[3]) << 8);
  if (count == 0) return kNotFound;
  DWORD offset = VL_PAYLOAD_HEADER_SIZE;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD left = total - offset;
    if (left == 0) return NTE_BAD_DATA;
    DWORD n = 0;
    BYTE type = 0;
    const BYTE* d = nullptr;
    HRESULT hr = GetPayloadField(p + offset, left, &n, &type, &d);
    if (FAILED(hr)) return hr;
    if (n > total) return NTE_BAD_DATA;
    if (type == fieldType) {
      *data = d;
      *length = n;
      return S_OK;
    }
    const DWORD padded = ((n + 3) & ~3u) + VL_PAYLOAD_FIELD_HEAD_SIZE;
    if (padded > left) return NTE_BAD_DATA;
    offset += padded;
  }
  return kNotFound;
}

}  // namespace

HRESULT CreateVLPayload(CHeapBlob& payload) {
  VL_TRACE_SCOPE("CreateVLPayload");
  return vl::Guard([&]() -> HRESULT {
    const BYTE header[VL_PAYLOAD_HEADER_SIZE] = {VL_PAYLOAD_VERSION, 0, 0, 0};
    payload.Free(true);
    payload.Set(sizeof header, header);
    return S_OK;
  });
}

HRESULT QFCryptKeyBlobToRawKeyBlob(CHeapBlob& raw, const CRYPTOAPI_BLOB* keyBlob, DWORD blobType) {
  VL_TRACE_SCOPE("QFCryptKeyBlobToRawKeyBlob");
  return vl::Guard([&]() -> HRESULT {
    if (!keyBlob || !keyBlob->pbData) return E_INVALIDARG;
    const BYTE* p = keyBlob->pbData;
    const DWORD cb = keyBlob->cbData;
    DWORD skip = 0;
    uint64_t take = 0;
    switch (blobType) {
      case PUBLICKEYBLOB:
      case PRIVATEKEYBLOB: {
        if (cb < kRsaHead) return E_INVALIDARG;
        const uint64_t bitlen = ReadDword(p + 12);
        skip = kRsaHead;
        take = blobType == PUBLICKEYBLOB ? bitlen / 8 : bitlen / 16 * 5 + bitlen / 8 * 2;
        break;
      }
      case PLAINTEXTKEYBLOB:
        if (cb < kPlainHead) return E_INVALIDARG;
        skip = kPlainHead;
        take = ReadDword(p + 8);
        break;
      default:
        return E_INVALIDARG;
    }
    if (take > cb - skip) return E_INVALIDARG;  // the body must be there
    raw.Free(true);
    raw.Set(static_cast<DWORD>(take), p + skip);
    return S_OK;
  });
}

HRESULT RawKeyBlobToQFCryptKeyBlob(CHeapBlob& keyBlob, const CRYPTOAPI_BLOB* raw, DWORD blobType, ALG_ID alg) {
  VL_TRACE_SCOPE("RawKeyBlobToQFCryptKeyBlob");
  return vl::Guard([&]() -> HRESULT {
    if (!raw || !raw->pbData || raw->cbData == 0) return E_INVALIDARG;
    const DWORD n = raw->cbData;
    DWORD head = 0;
    DWORD bitlen = 0;
    switch (blobType) {
      case PUBLICKEYBLOB:
        if (n > 0x1FFFFFFF) return E_INVALIDARG;
        head = kRsaHead;
        bitlen = 8 * n;
        break;
      case PRIVATEKEYBLOB:
        if (n > 0x0FFFFFFF) return E_INVALIDARG;
        head = kRsaHead;
        bitlen = 16 * n / 9;
        break;
      case PLAINTEXTKEYBLOB:
        head = kPlainHead;
        break;
      default:
        return VL_E_NO_BLOB_FORM;
    }
    if (n > 0xFFFFFFFFu - head) return E_INVALIDARG;
    CHeapBlob out;
    AllocBlob(out, head + n);
    BYTE* p = out.pbData;
    p[0] = static_cast<BYTE>(blobType);
    p[1] = CUR_BLOB_VERSION;
    p[2] = p[3] = 0;
    std::memcpy(p + 4, &alg, 4);
    if (head == kRsaHead) {
      const DWORD magic = blobType == PUBLICKEYBLOB ? kRsaPublicMagic : kRsaPrivateMagic;
      std::memcpy(p + 8, &magic, 4);
      std::memcpy(p + 12, &bitlen, 4);
      std::memcpy(p + 16, &kRsaPublicExponent, 4);
    } else {
      std::memcpy(p + 8, &n, 4);
    }
    std::memcpy(p + head, raw->pbData, n);
    keyBlob.Free(true);
    keyBlob.Swap(out);
    return S_OK;
  });
}

HRESULT AddVLPayloadField(CHeapBlob& payload, BYTE fieldType, const CRYPTOAPI_BLOB* keyBlob) {
  VL_TRACE_SCOPE("AddVLPayloadField");
  return vl::Guard([&]() -> HRESULT {
    if (!payload.pbData || payload.cbData < VL_PAYLOAD_HEADER_SIZE || payload.pbData[0] != VL_PAYLOAD_VERSION ||
        payload.pbData[1] != 0 || !keyBlob)
      return E_INVALIDARG;
    CHeapBlob raw;
    const BYTE* data = keyBlob->pbData;
    DWORD n = keyBlob->cbData;
    if (fieldType == VL_PAYLOAD_FIELD_SYMMETRIC_KEY || fieldType == VL_PAYLOAD_FIELD_PRIVATE_KEY ||
        fieldType == VL_PAYLOAD_FIELD_PRIVATE_KEY_ALT) {
      HRESULT hr = QFCryptKeyBlobToRawKeyBlob(
          raw, keyBlob, fieldType == VL_PAYLOAD_FIELD_SYMMETRIC_KEY ? PLAINTEXTKEYBLOB : PRIVATEKEYBLOB);
      if (FAILED(hr)) return hr;
      data = raw.pbData;
      n = raw.cbData;
    }
    if (n > 0xFFFF) {
      raw.Free(true);
      return E_INVALIDARG;
    }
    const DWORD count = payload.pbData[2] | (static_cast<DWORD>(payload.pbData[3]) << 8);
    if (count >= 0xFFFF) return E_INVALIDARG;
    const DWORD fieldSize = ((n + 3) & ~3u) + VL_PAYLOAD_FIELD_HEAD_SIZE;
    CHeapBlob grown;
    AllocBlob(grown, payload.cbData + fieldSize);
    std::memcpy(grown.pbData, payload.pbData, payload.cbData);
    BYTE* f = grown.pbData + payload.cbData;
    std::memset(f, 0, fieldSize);
    f[0] = fieldType;
    f[1] = static_cast<BYTE>(count);
    f[2] = static_cast<BYTE>(n);
    f[3] = static_cast<BYTE>(n >> 8);
    if (n) std::memcpy(f + 4, data, n);
    grown.pbData[2] = static_cast<BYTE>(count + 1);
    grown.pbData[3] = static_cast<BYTE>((count + 1) >> 8);
    raw.Free(true);
    payload.Free(true);
    payload.Swap(grown);
    return S_OK;
  });
}

HRESULT GeneratePayload(CHeapBlob& payload, CHeapBlob& publicKeyBlob, CHeapBlob& symmetricKeyBlob) {
  VL_TRACE_SCOPE("GeneratePayload");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLCryptVerifyContext aesContext(PROV_RSA_AES);
    CVLCryptVerifyContext rsaContext(PROV_RSA_AES);
    _vlScope.Trace(0, "Change payload size to 2048!!!");
    KeyHolder rsa, aes;
    HRESULT r = vl::crypt::GenKey(rsaContext, CALG_RSA_KEYX, (2048u << 16) | CRYPT_EXPORTABLE, &rsa.h);
    if (FAILED(r)) return r;
    r = vl::crypt::GenKey(aesContext, CALG_AES_256, CRYPT_EXPORTABLE, &aes.h);
    if (FAILED(r)) return r;
    CHeapBlob aesBlob, publicBlob, privateBlob, out;
    r = ExportBlob(aes.h, PLAINTEXTKEYBLOB, aesBlob);
    if (SUCCEEDED(r)) r = ExportBlob(rsa.h, PUBLICKEYBLOB, publicBlob);
    if (SUCCEEDED(r)) r = ExportBlob(rsa.h, PRIVATEKEYBLOB, privateBlob);
    if (SUCCEEDED(r)) r = CreateVLPayload(out);
    if (SUCCEEDED(r)) r = AddVLPayloadField(out, VL_PAYLOAD_FIELD_SYMMETRIC_KEY, &aesBlob);
    if (SUCCEEDED(r)) r = AddVLPayloadField(out, VL_PAYLOAD_FIELD_PRIVATE_KEY, &privateBlob);
    privateBlob.Free(true);
    if (FAILED(r)) {
      aesBlob.Free(true);
      out.Free(true);
      return r;
    }
    _vlScope.Trace(0, "Payload size is %d", static_cast<int>(out.cbData));
    payload.Free(true);
    payload.Swap(out);
    publicKeyBlob.Free(true);
    publicKeyBlob.Swap(publicBlob);
    symmetricKeyBlob.Free(true);
    symmetricKeyBlob.Swap(aesBlob);
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT GetPayloadField(const BYTE* field, DWORD remaining, DWORD* length, BYTE* type, const BYTE** data) {
  if (!field || remaining < VL_PAYLOAD_FIELD_HEAD_SIZE) return NTE_BAD_DATA;
  const DWORD n = field[2] | (static_cast<DWORD>(field[3]) << 8);
  if (n > remaining - VL_PAYLOAD_FIELD_HEAD_SIZE) return NTE_BAD_DATA;
  if (length) *length = n;
  if (type) *type = field[0];
  if (data) *data = field + VL_PAYLOAD_FIELD_HEAD_SIZE;
  return S_OK;
}

HRESULT GetRawPayloadData(const CRYPTOAPI_BLOB* payload, BYTE fieldType, CHeapBlob& data) {
  VL_TRACE_SCOPE("GetRawPayloadData");
  return vl::Guard([&]() -> HRESULT {
    const BYTE* d = nullptr;
    DWORD n = 0;
    HRESULT hr = FindField(payload, fieldType, &d, &n);
    if (FAILED(hr)) return hr;
    data.Free(true);
    data.Set(n, d);
    return S_OK;
  });
}

HRESULT GetPayloadData(const CRYPTOAPI_BLOB* payload, BYTE fieldType, CHeapBlob& keyBlob) {
  VL_TRACE_SCOPE("GetPayloadData");
  return vl::Guard([&]() -> HRESULT {
    DWORD blobType = 0;
    ALG_ID alg = 0;
    switch (fieldType) {
      case VL_PAYLOAD_FIELD_SYMMETRIC_KEY:
        blobType = PLAINTEXTKEYBLOB;
        alg = CALG_AES_256;
        break;
      case VL_PAYLOAD_FIELD_PRIVATE_KEY:
      case VL_PAYLOAD_FIELD_PRIVATE_KEY_ALT:
        blobType = PRIVATEKEYBLOB;
        alg = CALG_RSA_KEYX;
        break;
      default:
        return VL_E_NO_BLOB_FORM;
    }
    CHeapBlob raw;
    HRESULT hr = GetRawPayloadData(payload, fieldType, raw);
    if (SUCCEEDED(hr)) hr = RawKeyBlobToQFCryptKeyBlob(keyBlob, &raw, blobType, alg);
    raw.Free(true);
    return hr;
  });
}

HRESULT GetPrivateKeyData(const CRYPTOAPI_BLOB* payload, CHeapBlob& privateKeyBlob) {
  VL_TRACE_SCOPE("GetPrivateKeyData");
  if (!payload || !payload->pbData || payload->cbData == 0) return E_INVALIDARG;
  HRESULT hr = GetPayloadData(payload, VL_PAYLOAD_FIELD_PRIVATE_KEY, privateKeyBlob);
  if (SUCCEEDED(hr)) return hr;
  _vlScope.Trace(0, "Payload does not have RSA 1024-bit key. Let's try 20480-bit instead.");
  return GetPayloadData(payload, VL_PAYLOAD_FIELD_PRIVATE_KEY_ALT, privateKeyBlob);
}

HRESULT VLCryptDerive_HMAC_Hash1(const CRYPTOAPI_BLOB* key, const CRYPTOAPI_BLOB* message, HCRYPTHASH hash) {
  VL_TRACE_SCOPE("VLCryptDerive_HMAC_Hash1");
  return vl::Guard([&]() -> HRESULT {
    if (!key || !message || !hash) return E_INVALIDARG;
    if ((key->cbData && !key->pbData) || (message->cbData && !message->pbData)) return E_INVALIDARG;
    SecretBytes padded(kHmacBlock, 0);
    HRESULT hr = S_OK;
    if (key->cbData > kHmacBlock) {
      HashHolder keyHash;
      hr = vl::crypt::DuplicateHash(hash, &keyHash.h);
      if (SUCCEEDED(hr)) hr = vl::crypt::HashData(keyHash.h, key->pbData, key->cbData);
      DWORD cb = kHmacBlock;
      if (SUCCEEDED(hr)) hr = vl::crypt::GetHashParam(keyHash.h, HP_HASHVAL, padded.data(), &cb);
      if (FAILED(hr)) return hr;
    } else if (key->cbData) {
      std::memcpy(padded.data(), key->pbData, key->cbData);
    }
    SecretBytes pad(kHmacBlock);
    for (DWORD i = 0; i < kHmacBlock; ++i) pad[i] = padded[i] ^ 0x36;
    HashHolder inner;
    BYTE innerValue[20] = {};
    DWORD cb = sizeof innerValue;
    hr = vl::crypt::DuplicateHash(hash, &inner.h);
    if (SUCCEEDED(hr)) hr = vl::crypt::HashData(inner.h, pad.data(), kHmacBlock);
    if (SUCCEEDED(hr)) hr = vl::crypt::HashData(inner.h, message->pbData, message->cbData);
    if (SUCCEEDED(hr)) hr = vl::crypt::GetHashParam(inner.h, HP_HASHVAL, innerValue, &cb);
    for (DWORD i = 0; i < kHmacBlock; ++i) pad[i] = padded[i] ^ 0x5C;
    if (SUCCEEDED(hr)) hr = vl::crypt::HashData(hash, pad.data(), kHmacBlock);
    if (SUCCEEDED(hr)) hr = vl::crypt::HashData(hash, innerValue, cb);
    vl::SecureWipe(innerValue, sizeof innerValue);
    return hr;
  });
}

namespace {

// DER {OCTET STRING message, time}.
HRESULT CredentialText(const CRYPTOAPI_BLOB* message, const FILETIME& time, CHeapBlob& text) {
  CVLAsnSequence seq;
  seq.AddBlob(*message).AddFileTime(time);
  return seq.Encode(text) ? S_OK : E_OUTOFMEMORY;
}

// The key of a credential imported and the keyed hash of its text, ready to sign or check.
HRESULT HashCredential(CVLCryptVerifyContext& context, const CRYPTOAPI_BLOB& keyBlob, const CRYPTOAPI_BLOB* message,
                       const FILETIME& time, const CRYPTOAPI_BLOB* hmacKey, KeyHolder& key, HashHolder& hash) {
  HRESULT r = vl::crypt::ImportKey(context, keyBlob.pbData, keyBlob.cbData, 0, &key.h);
  if (SUCCEEDED(r)) r = vl::crypt::CreateHash(context, CALG_SHA1, &hash.h);
  if (FAILED(r)) return r;
  CHeapBlob text;
  r = CredentialText(message, time, text);
  if (SUCCEEDED(r)) r = VLCryptDerive_HMAC_Hash1(hmacKey, &text, hash.h);
  return r;
}

}  // namespace

HRESULT CreateMessageCredentialWithKey(const CRYPTOAPI_BLOB* message, const CRYPTOAPI_BLOB* privateKeyBlob,
                                       const FILETIME& time, const CRYPTOAPI_BLOB* hmacKey, CHeapBlob& signature) {
  VL_TRACE_SCOPE("CreateMessageCredential");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!message || (message->cbData && !message->pbData) || !privateKeyBlob || !privateKeyBlob->pbData ||
        !privateKeyBlob->cbData || !hmacKey)
      return E_INVALIDARG;
    CVLCryptVerifyContext context(PROV_RSA_FULL);
    KeyHolder key;
    HashHolder hash;
    HRESULT r = HashCredential(context, *privateKeyBlob, message, time, hmacKey, key, hash);
    DWORD cb = 0;
    if (SUCCEEDED(r)) r = vl::crypt::SignHash(hash.h, key.h, nullptr, &cb);
    if (FAILED(r)) return r;
    CHeapBlob out;
    AllocBlob(out, cb);
    r = vl::crypt::SignHash(hash.h, key.h, out.pbData, &cb);
    if (FAILED(r)) return r;
    signature.Free(true);
    signature.Swap(out);
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT GetMessageCredentialKey(CHeapBlob& key) {
  return vl::Guard([&]() -> HRESULT {
    std::vector<uint8_t> v = vl::MachineRandomValue(true, kMessageCredentialKeyValue, kMessageCredentialKeySize);
    if (v.size() != kMessageCredentialKeySize) {
      vl::SecureWipe(v.data(), v.size());
      return NTE_BAD_KEY;
    }
    key.Free(true);
    key.Set(static_cast<DWORD>(v.size()), v.data());
    vl::SecureWipe(v.data(), v.size());
    return S_OK;
  });
}

HRESULT CreateMessageCredential(const CRYPTOAPI_BLOB* message, const CRYPTOAPI_BLOB* privateKeyBlob,
                                const FILETIME& time, CHeapBlob& signature) {
  if (!message || (message->cbData && !message->pbData) || !privateKeyBlob || !privateKeyBlob->pbData ||
      !privateKeyBlob->cbData)
    return E_INVALIDARG;
  CHeapBlob key;
  HRESULT hr = GetMessageCredentialKey(key);
  if (SUCCEEDED(hr)) hr = CreateMessageCredentialWithKey(message, privateKeyBlob, time, &key, signature);
  key.Free(true);
  return hr;
}

HRESULT CheckMessageCredential(const CRYPTOAPI_BLOB* message, const FILETIME& time, const CRYPTOAPI_BLOB* signature,
                               const CRYPTOAPI_BLOB* publicKeyBlob, const CRYPTOAPI_BLOB* hmacKey) {
  VL_TRACE_SCOPE("CheckMessageCredential");
  return vl::Guard([&]() -> HRESULT {
    if (!message || (message->cbData && !message->pbData) || !signature || !signature->pbData || !publicKeyBlob ||
        !publicKeyBlob->pbData || !hmacKey)
      return E_INVALIDARG;
    CVLCryptVerifyContext context(PROV_RSA_FULL);
    KeyHolder key;
    HashHolder hash;
    HRESULT r = HashCredential(context, *publicKeyBlob, message, time, hmacKey, key, hash);
    if (SUCCEEDED(r)) r = vl::crypt::VerifySignature(hash.h, signature->pbData, signature->cbData, key.h);
    return r;
  });
}
