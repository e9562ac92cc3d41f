#include "vlplatform/bstr.h"

#include <cstring>
#include <limits>

#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// byteLen bytes of characters; a 2-byte terminator (plus one for an odd length) follows.
BSTR AllocBytes(const void* src, size_t byteLen) {
  if (byteLen > std::numeric_limits<uint32_t>::max() - 8) return nullptr;
  auto* block = static_cast<uint8_t*>(vl::TaggedAlloc(vl::AllocTag::Bstr, kPrefix + byteLen + 3));
  if (!block) return nullptr;
  uint32_t len = static_cast<uint32_t>(byteLen);
  std::memcpy(block, &len, kPrefix);
  if (src) std::memcpy(block + kPrefix, src, byteLen);
  std::memset(block + kPrefix + byteLen, 0, 3);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

uint8_t* BlockOf(BSTR b) { return reinterpret_cast<uint8_t*>(b) - kPrefix; }

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return AllocBytes(psz, vl::WcsLen(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch) {
  return AllocBytes(pch, static_cast<size_t>(cch) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return AllocBytes(psz, len); }

BOOL SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT cch) {
  if (!pbstr) return FALSE;
  BSTR n = SysAllocStringLen(psz, cch);  // psz may point into *pbstr: copy before freeing
  if (!n) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = n;
  return TRUE;
}

BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  return SysReAllocStringLen(pbstr, psz, psz ? static_cast<UINT>(vl::WcsLen(psz)) : 0);
}

void SysFreeString(BSTR bstr) {
  if (bstr) vl::TaggedFree(vl::AllocTag::Bstr, BlockOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t len;
  std::memcpy(&len, BlockOf(bstr), kPrefix);
  return len;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

namespace vl {

Bstr::Bstr(std::u16string_view s) {
  if (s.size() > std::numeric_limits<UINT>::max() / 2) ThrowHr(E_OUTOFMEMORY);
  b_ = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  if (!b_) ThrowHr(E_OUTOFMEMORY);
}

Bstr::Bstr(const Bstr& o) {
  if (o.b_) {
    b_ = SysAllocStringByteLen(reinterpret_cast<const char*>(o.b_), SysStringByteLen(o.b_));
    if (!b_) ThrowHr(E_OUTOFMEMORY);
  }
}

HRESULT Bstr::CopyTo(BSTR* out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!b_) return S_OK;
  *out = SysAllocStringByteLen(reinterpret_cast<const char*>(b_), SysStringByteLen(b_));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace vl
