#include "attributes.h"

#include <cstring>

#include "vlplatform/alloc.h"
#include "vlplatform/text.h"

namespace vloutside {

namespace {
constexpr HRESULT kMissing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

std::vector<BYTE> BytesOf(const CRYPTOAPI_BLOB* b) {
  if (!b || !b->pbData || !b->cbData) return {};
  return std::vector<BYTE>(b->pbData, b->pbData + b->cbData);
}
}  // namespace

HRESULT AttributeStore::Hand(const std::vector<BYTE>& bytes, CRYPTOAPI_BLOB* out) {
  *out = CRYPTOAPI_BLOB{0, nullptr};
  if (bytes.empty()) return S_OK;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(bytes.size()));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, bytes.data(), bytes.size());
  *out = CRYPTOAPI_BLOB{static_cast<DWORD>(bytes.size()), p};
  return S_OK;
}

void AttributeStore::Wipe(std::vector<BYTE>& bytes) {
  if (!bytes.empty()) vl::SecureWipe(bytes.data(), bytes.size());
}

HRESULT AttributeStore::GetAttribute(const std::string& user, const std::string& name, VARIANT* out) {
  if (!out) return E_POINTER;
  VariantClear(out);
  std::shared_ptr<Value> v;
  {
    std::lock_guard g(m_lock);
    auto it = m_attributes.find({user, name});
    if (it == m_attributes.end()) return kMissing;
    v = it->second;
  }
  return VariantCopy(out, &v->v);
}

HRESULT AttributeStore::PutAttribute(const std::string& user, const std::string& name, const VARIANT* value) {
  if (!value) return E_POINTER;
  auto v = std::make_shared<Value>();
  HRESULT hr = VariantCopy(&v->v, value);
  if (FAILED(hr)) return hr;
  std::lock_guard g(m_lock);
  m_attributes[{user, name}] = v;
  return S_OK;
}

bool AttributeStore::HasSecret(const std::string& user, const std::string& name) {
  std::lock_guard g(m_lock);
  return m_secrets.count({user, name}) != 0;
}

HRESULT AttributeStore::ReadSecret(const std::string& user, const std::string& name, CRYPTOAPI_BLOB* out) {
  std::lock_guard g(m_lock);
  auto it = m_secrets.find({user, name});
  if (it == m_secrets.end()) return kMissing;
  return Hand(it->second, out);
}

void AttributeStore::WriteSecret(const std::string& user, const std::string& name, const CRYPTOAPI_BLOB* content) {
  std::lock_guard g(m_lock);
  std::vector<BYTE>& slot = m_secrets[{user, name}];
  Wipe(slot);
  slot = BytesOf(content);
}

HRESULT AttributeStore::DeleteSecret(const std::string& user, const std::string& name) {
  std::lock_guard g(m_lock);
  auto it = m_secrets.find({user, name});
  if (it == m_secrets.end()) return kMissing;
  Wipe(it->second);
  m_secrets.erase(it);
  return S_OK;
}

void AttributeStore::Clear() {
  std::map<Key, std::shared_ptr<Value>> attributes;
  std::lock_guard g(m_lock);
  attributes.swap(m_attributes);
  for (auto& [k, v] : m_secrets) Wipe(v);
  m_secrets.clear();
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
