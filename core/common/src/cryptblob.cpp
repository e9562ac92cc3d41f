/*
 * Duplicates wide text into owned buffers: a GUID's text into task memory for CGuidString, and
 * counted or NUL-terminated strings into the heap allocator, released by VlHeapStrFree, which also
 * nulls the caller's pointer.
 */
#include "vlcommon/cryptblob.h"

#include "vlplatform/text.h"

CGuidString::CGuidString(const GUID& g) : m_guid(g) {
  std::u16string s = vl::GuidToWString(g);
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  m_text = p;
}

WCHAR* VlHeapStrDup(const WCHAR* s, size_t len) {
  if (!s) return nullptr;
  // Rejects lengths for which (len + 1) * sizeof(WCHAR) would wrap size_t.
  if (len >= SIZE_MAX / sizeof(WCHAR)) vl::ThrowHr(E_OUTOFMEMORY);
  auto* p = static_cast<WCHAR*>(_heap_allocator::Alloc((len + 1) * sizeof(WCHAR)));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  if (len) std::memcpy(p, s, len * sizeof(WCHAR));
  p[len] = 0;
  return p;
}

WCHAR* VlHeapStrDup(const WCHAR* s) { return s ? VlHeapStrDup(s, vl::WcsLen(s)) : nullptr; }

void VlHeapStrFree(WCHAR*& s, bool wipe) noexcept {
  _heap_allocator::Free(s, wipe);
  s = nullptr;
}
