#include "attributes.h"

#include <cstring>

#include "vlclient/src/varianttransport.h"
#include "vlplatform/alloc.h"
#include "vlplatform/text.h"

namespace vloutside {

namespace {
constexpr HRESULT kMissing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

void Wipe(Bytes& b) {
  if (!b.empty()) vl::SecureWipe(b.data(), b.size());
}

// Wipes the secrets of a record copy this code no longer needs.
struct WipedRecord {
  UserRecord r;
  ~WipedRecord() {
    for (auto& [name, bytes] : r.secrets) Wipe(bytes);
  }
};
}  // namespace

HRESULT AttributeStore::GetAttribute(const std::string& user, const std::string& name, VARIANT* out) {
  if (!out) return E_POINTER;
  VariantClear(out);
  WipedRecord rec;
  if (!m_store.Get(user, rec.r)) return kMissing;
  auto it = rec.r.attributes.find(name);
  if (it == rec.r.attributes.end()) return kMissing;
  return vlclient::DecodeVariant(reinterpret_cast<const BYTE*>(it->second.data()),
                                 static_cast<ULONG>(it->second.size()), out);
}

HRESULT AttributeStore::PutAttribute(const std::string& user, const std::string& name, const VARIANT* value) {
  if (!value) return E_POINTER;
  CHeapBlob enc;
  HRESULT hr = vlclient::EncodeVariant(*value, enc);
  if (FAILED(hr)) return hr;
  Bytes bytes = enc.cbData ? Bytes(reinterpret_cast<const char*>(enc.pbData), enc.cbData) : Bytes();
  return m_store.Update(user, [&](UserRecord& r) {
    r.attributes[name] = bytes;
    return S_OK;
  });
}

bool AttributeStore::HasSecret(const std::string& user, const std::string& name) {
  WipedRecord rec;
  return m_store.Get(user, rec.r) && rec.r.secrets.count(name) != 0;
}

HRESULT AttributeStore::ReadSecret(const std::string& user, const std::string& name, CRYPTOAPI_BLOB* out) {
  *out = CRYPTOAPI_BLOB{0, nullptr};
  WipedRecord rec;
  if (!m_store.Get(user, rec.r)) return kMissing;
  auto it = rec.r.secrets.find(name);
  if (it == rec.r.secrets.end()) return kMissing;
  if (it->second.empty()) return S_OK;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(it->second.size()));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, it->second.data(), it->second.size());
  *out = CRYPTOAPI_BLOB{static_cast<DWORD>(it->second.size()), p};
  return S_OK;
}

HRESULT AttributeStore::WriteSecret(const std::string& user, const std::string& name, const CRYPTOAPI_BLOB* content) {
  Bytes bytes = content && content->pbData && content->cbData
                    ? Bytes(reinterpret_cast<const char*>(content->pbData), content->cbData)
                    : Bytes();
  HRESULT hr = m_store.Update(user, [&](UserRecord& r) {
    Bytes& slot = r.secrets[name];
    Wipe(slot);
    slot = bytes;
    return S_OK;
  });
  Wipe(bytes);
  return hr;
}

HRESULT AttributeStore::DeleteSecret(const std::string& user, const std::string& name) {
  return m_store.Update(user, [&](UserRecord& r) {
    auto it = r.secrets.find(name);
    if (it == r.secrets.end()) return kMissing;
    Wipe(it->second);
    r.secrets.erase(it);
    return S_OK;
  });
}

std::string KeyText(const CRYPTOAPI_BLOB* b) {
  if (!b || !b->pbData) return "-";
  std::u16string w;
  for (DWORD i = 0; i + 1 < b->cbData; i += 2) {
    char16_t c = static_cast<char16_t>(b->pbData[i] | (b->pbData[i + 1] << 8));
    if (!c) break;
    w.push_back(c);
  }
  return vl::U8(w);
}

}  // namespace vloutside
