// Enumerators of the stand-in whose Next a test can make fail: over names (IEnumString)
// and over token types (IEnumGUID). Next answers failure (a failing code or S_FALSE,
// with no item) once it reaches position failAt.
#pragma once
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vlplatform/alloc.h"
#include "vlplatform/com.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"

namespace vloutside {

struct NameItems {
  using Itf = IEnumString;
  using Item = std::u16string;
  using Out = LPOLESTR;
  static HRESULT Copy(const Item& s, Out* out) {
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    *out = p;
    return S_OK;
  }
  static void Drop(Out* out) { CoTaskMemFree(*out); }
};

struct GuidItems {
  using Itf = IEnumGUID;
  using Item = GUID;
  using Out = GUID;
  static HRESULT Copy(const Item& g, Out* out) {
    *out = g;
    return S_OK;
  }
  static void Drop(Out*) {}
};

template <class Items>
class CFailingEnum : public vl::ComClass<CFailingEnum<Items>, typename Items::Itf> {
 public:
  void Init(std::vector<typename Items::Item> items, size_t failAt, HRESULT failure) {
    m_items = std::move(items);
    m_failAt = failAt;
    m_failure = failure;
  }
  HRESULT Next(ULONG celt, typename Items::Out* rgelt, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!rgelt) return E_POINTER;
    if (celt > 1 && !fetched) return E_INVALIDARG;
    std::lock_guard g(m_lock);
    ULONG n = 0;
    while (n < celt) {
      if (m_pos == m_failAt) {
        if (n == 0) return m_failure;
        break;
      }
      if (m_pos >= m_items.size()) break;
      if (HRESULT hr = Items::Copy(m_items[m_pos], &rgelt[n]); FAILED(hr)) {
        while (n > 0) Items::Drop(&rgelt[--n]);
        return hr;
      }
      ++n;
      ++m_pos;
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    std::lock_guard g(m_lock);
    m_pos = std::min(m_items.size(), m_pos + celt);
    return m_pos < m_items.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    std::lock_guard g(m_lock);
    m_pos = 0;
    return S_OK;
  }
  HRESULT Clone(typename Items::Itf**) override { return E_NOTIMPL; }

 private:
  std::mutex m_lock;
  std::vector<typename Items::Item> m_items;
  size_t m_pos = 0;
  size_t m_failAt = static_cast<size_t>(-1);
  HRESULT m_failure = S_FALSE;
};

// A new enumerator; failAt -1 never fails.
template <class Items>
HRESULT NewFailingEnum(std::vector<typename Items::Item> items, size_t failAt, HRESULT failure, IUnknown** out) {
  vl::ComPtr<IUnknown> e;
  HRESULT hr =
      vl::CreateComInstance<CFailingEnum<Items>>(nullptr, IID_IUnknown, reinterpret_cast<void**>(e.GetAddressOf()));
  if (FAILED(hr)) return hr;
  static_cast<CFailingEnum<Items>*>(static_cast<typename Items::Itf*>(e.Get()))
      ->Init(std::move(items), failAt, failure);
  *out = e.Detach();
  return S_OK;
}

}  // namespace vloutside
