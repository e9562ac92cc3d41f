// Owning byte blobs and pointer holders. The second template argument, the allocator,
// decides how a buffer is allocated and freed; a buffer is always freed by the allocator
// of the holder that owns it.
//
// Every allocator maps onto a tagged allocator of vlplatform/alloc.h, so a buffer freed
// by the wrong holder aborts in a debug build:
//   _heap_allocator          (operator new[] / delete[])           AllocTag::Heap
//   _com_allocator           (CoTaskMemAlloc / CoTaskMemFree)      AllocTag::CoTaskMem
//   _local_allocator         (LocalAlloc / LocalFree)              AllocTag::Local
//   _process_heap_allocator, _rpc_allocator
//                            (process heap, where the RPC user allocator of the
//                             client APIs allocates; HeapFree)     AllocTag::Rpc
//   _vlfp_allocator          (buffers of the client API, VLFPBufferFree),
//   _wts_allocator, _lsa_allocator, _net_allocator
//                            (buffers returned by platform APIs)   AllocTag::ApiBuffer
//   _calloc_allocator        (calloc / free)                       untagged C heap
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPTOAPI_BLOB = _CRYPTOAPI_BLOB;
using CRYPT_DATA_BLOB = _CRYPTOAPI_BLOB;
using CRYPT_DER_BLOB = _CRYPTOAPI_BLOB;
using CRYPT_INTEGER_BLOB = _CRYPTOAPI_BLOB;
using PCRYPTOAPI_BLOB = _CRYPTOAPI_BLOB*;
static_assert(sizeof(CRYPTOAPI_BLOB) == 16);
static_assert(offsetof(CRYPTOAPI_BLOB, cbData) == 0);
static_assert(offsetof(CRYPTOAPI_BLOB, pbData) == 8);

struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};
using CRYPT_BIT_BLOB = _CRYPT_BIT_BLOB;
static_assert(sizeof(CRYPT_BIT_BLOB) == 24);
static_assert(offsetof(CRYPT_BIT_BLOB, pbData) == 8);
static_assert(offsetof(CRYPT_BIT_BLOB, cUnusedBits) == 16);

namespace vl::detail {

template <AllocTag Tag>
struct TaggedAllocator {
  static constexpr AllocTag kTag = Tag;
  // nullptr when out of memory.
  static void* Alloc(size_t cb) noexcept { return TaggedAlloc(Tag, cb); }
  // Never raises; null is skipped; with wipe the block is zeroed first.
  static void Free(void* p, bool wipe = false) noexcept {
    try {
      TaggedFree(Tag, p, wipe);
    } catch (...) {
    }
  }
};

}  // namespace vl::detail

struct _heap_allocator : vl::detail::TaggedAllocator<vl::AllocTag::Heap> {};
struct _com_allocator : vl::detail::TaggedAllocator<vl::AllocTag::CoTaskMem> {};
struct _local_allocator : vl::detail::TaggedAllocator<vl::AllocTag::Local> {};
struct _process_heap_allocator : vl::detail::TaggedAllocator<vl::AllocTag::Rpc> {};
struct _rpc_allocator : vl::detail::TaggedAllocator<vl::AllocTag::Rpc> {};
struct _vlfp_allocator : vl::detail::TaggedAllocator<vl::AllocTag::ApiBuffer> {};
struct _wts_allocator : vl::detail::TaggedAllocator<vl::AllocTag::ApiBuffer> {};
struct _lsa_allocator : vl::detail::TaggedAllocator<vl::AllocTag::ApiBuffer> {};
struct _net_allocator : vl::detail::TaggedAllocator<vl::AllocTag::ApiBuffer> {};
struct _calloc_allocator {
  static void* Alloc(size_t cb) noexcept { return std::calloc(1, cb ? cb : 1); }
  // The C heap keeps no block size: a wipe needs the caller to clear the bytes.
  static void Free(void* p, bool = false) noexcept { std::free(p); }
};

namespace vl {

// Obfuscation container helpers (obfuscate.cpp); out receives a heap (_heap_allocator) buffer.
void ObfuscateBytes(const BYTE* data, DWORD cb, const GUID& key, CRYPTOAPI_BLOB& out);
// Plain bytes of a container, in a heap buffer; throws NTE_BAD_DATA for a bad container.
void DeobfuscateBytes(const BYTE* data, DWORD cb, const GUID& key, CRYPTOAPI_BLOB& out);

}  // namespace vl

// The owning length-and-bytes blob. Empty: cbData 0 and pbData null. A non-null pbData
// is owned and freed exactly once through Allocator.
template <class B, class Allocator>
class CCryptBlob : public B {
 public:
  using allocator_type = Allocator;

  CCryptBlob() noexcept { Zero(); }
  CCryptBlob(DWORD cb, const void* p) {
    Zero();
    Set(cb, p);
  }
  explicit CCryptBlob(const CRYPTOAPI_BLOB* src) {
    Zero();
    Assign(src);
  }
  CCryptBlob(const CCryptBlob& other) : B() {
    Zero();
    Set(other.cbData, other.pbData);
  }
  CCryptBlob(CCryptBlob&& other) noexcept : B() {
    Zero();
    Swap(other);
  }
  CCryptBlob& operator=(const CCryptBlob& other) {
    Set(other.cbData, other.pbData);
    return *this;
  }
  CCryptBlob& operator=(CCryptBlob&& other) noexcept {
    if (this != &other) {
      Free();
      Swap(other);
    }
    return *this;
  }
  virtual ~CCryptBlob() { Free(); }

  // Copies the source; a null source, size 0 or null bytes leave the blob empty.
  // Returns the source's size field (0 for a null source). The source may be this blob.
  DWORD Assign(const CRYPTOAPI_BLOB* src) {
    if (!src) {
      Free();
      return 0;
    }
    DWORD cb = src->cbData;
    Set(cb, src->pbData);
    return cb;
  }
  DWORD Copy(const CRYPTOAPI_BLOB& src) { return Assign(&src); }

  // Copies (cb, p) when both are non-zero, else leaves the blob empty. p may point into
  // this blob's own buffer: the new buffer is filled before the old one is freed.
  void Set(DWORD cb, const void* p) {
    if (cb == 0 || p == nullptr) {
      Free();
      return;
    }
    if (p == this->pbData && cb == this->cbData) return;
    void* n = Allocator::Alloc(cb);
    if (!n) {
      Free();
      vl::ThrowHr(E_OUTOFMEMORY);
    }
    std::memcpy(n, p, cb);
    Free();
    this->pbData = static_cast<BYTE*>(n);
    this->cbData = cb;
  }

  // Takes ownership of p (allocated with Allocator). With a zero size the pointer is
  // freed rather than leaked; attaching the held buffer again only updates the size.
  void Attach(DWORD cb, void* p) noexcept {
    if (p != nullptr && p == this->pbData) {
      if (cb == 0) {
        Free();
      } else {
        this->cbData = cb;
      }
      return;
    }
    Free();
    if (p == nullptr) return;
    if (cb == 0) {
      Allocator::Free(p);
      return;
    }
    this->pbData = static_cast<BYTE*>(p);
    this->cbData = cb;
  }

  // The caller takes the buffer (to be freed with Allocator); the blob becomes empty.
  BYTE* Detach(DWORD* cb = nullptr) noexcept {
    if (cb) *cb = this->cbData;
    BYTE* p = this->pbData;
    this->pbData = nullptr;
    this->cbData = 0;
    return p;
  }

  // Frees the buffer; with wipe its bytes are zeroed first (secrets).
  void Free(bool wipe = false) noexcept {
    if (this->pbData) Allocator::Free(this->pbData, wipe);
    this->pbData = nullptr;
    this->cbData = 0;
  }
  void FreeSecure() noexcept { Free(true); }

  bool IsEmpty() const noexcept { return this->pbData == nullptr || this->cbData == 0; }
  DWORD Size() const noexcept { return this->cbData; }
  const BYTE* Data() const noexcept { return this->pbData; }
  BYTE* Data() noexcept { return this->pbData; }

  void Swap(CCryptBlob& other) noexcept {
    std::swap(this->cbData, other.cbData);
    std::swap(this->pbData, other.pbData);
  }

  // Replaces the bytes by the "VLOA" obfuscation container made under key. On failure
  // the blob is unchanged. The plain buffer is wiped before it is freed.
  void Obfuscate(const GUID& key) {
    CRYPTOAPI_BLOB c{0, nullptr};
    vl::ObfuscateBytes(this->pbData, this->cbData, key, c);
    ReplaceFromHeap(c, true);
  }
  // Replaces the container by its plain bytes; NTE_BAD_DATA for an invalid container.
  void Deobfuscate(const GUID& key) {
    CRYPTOAPI_BLOB plain{0, nullptr};
    vl::DeobfuscateBytes(this->pbData, this->cbData, key, plain);
    ReplaceFromHeap(plain, false);
  }

 private:
  void Zero() noexcept {
    this->cbData = 0;
    this->pbData = nullptr;
  }
  // Takes a heap buffer's bytes into this blob's allocator and frees (wipes) the heap one.
  void ReplaceFromHeap(CRYPTOAPI_BLOB& src, bool wipeOld) {
    void* n = nullptr;
    if (src.cbData) {
      n = Allocator::Alloc(src.cbData);
      if (!n) {
        _heap_allocator::Free(src.pbData, true);
        vl::ThrowHr(E_OUTOFMEMORY);
      }
      std::memcpy(n, src.pbData, src.cbData);
    }
    Free(wipeOld);
    this->pbData = static_cast<BYTE*>(n);
    this->cbData = n ? src.cbData : 0;
    _heap_allocator::Free(src.pbData, true);
    src.pbData = nullptr;
    src.cbData = 0;
  }
};

using CHeapBlob = CCryptBlob<_CRYPTOAPI_BLOB, _heap_allocator>;
using CComBlob = CCryptBlob<_CRYPTOAPI_BLOB, _com_allocator>;
using CLocalBlob = CCryptBlob<_CRYPTOAPI_BLOB, _local_allocator>;
using CProcessHeapBlob = CCryptBlob<_CRYPTOAPI_BLOB, _process_heap_allocator>;
using CVLFPBlob = CCryptBlob<_CRYPTOAPI_BLOB, _vlfp_allocator>;

// The bit-string blob: bytes plus the count of unused bits in the last byte.
class CCryptBitBlob : public CCryptBlob<_CRYPT_BIT_BLOB, _heap_allocator> {
 public:
  CCryptBitBlob() noexcept { cUnusedBits = 0; }
  CCryptBitBlob(DWORD cb, const void* p, DWORD unusedBits = 0) : CCryptBlob(cb, p) {
    cUnusedBits = IsEmpty() ? 0 : unusedBits;
  }
  explicit CCryptBitBlob(const CRYPT_BIT_BLOB* src) {
    cUnusedBits = 0;
    Assign(src);
  }
  CCryptBitBlob(const CCryptBitBlob& o) : CCryptBlob(o) { cUnusedBits = IsEmpty() ? 0 : o.cUnusedBits; }
  CCryptBitBlob& operator=(const CCryptBitBlob& o) {
    Assign(&o);
    return *this;
  }
  // Copies bytes and unused-bit count; returns the source's size field.
  DWORD Assign(const CRYPT_BIT_BLOB* src) {
    if (!src) {
      Free();
      cUnusedBits = 0;
      return 0;
    }
    DWORD cb = src->cbData, unused = src->cUnusedBits;
    Set(cb, src->pbData);
    cUnusedBits = IsEmpty() ? 0 : unused;
    return cb;
  }
  using CCryptBlob::Assign;
};

// Owning pointer to one or more records of type T, freed through Allocator.
template <class T, class Allocator>
class _mem_alloc_t {
 public:
  _mem_alloc_t() noexcept = default;
  explicit _mem_alloc_t(T* p) noexcept : m_p(p) {}
  _mem_alloc_t(const _mem_alloc_t&) = delete;
  _mem_alloc_t& operator=(const _mem_alloc_t&) = delete;
  _mem_alloc_t(_mem_alloc_t&& o) noexcept : m_p(o.Release()) {}
  _mem_alloc_t& operator=(_mem_alloc_t&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  virtual ~_mem_alloc_t() { Free(); }

  T* Get() const noexcept { return m_p; }
  operator T*() const noexcept { return m_p; }
  T* operator->() const noexcept { return m_p; }
  // For out parameters of producers: frees what is held and returns the slot.
  T** Out() noexcept {
    Free();
    return &m_p;
  }
  // The caller takes the pointer; the holder forgets it.
  T* Release() noexcept {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  void Reset(T* p = nullptr) noexcept {
    if (p != m_p) {
      Free();
      m_p = p;
    }
  }
  void Free(bool wipe = false) noexcept {
    if (m_p) Allocator::Free(const_cast<std::remove_cv_t<T>*>(m_p), wipe);
    m_p = nullptr;
  }

 protected:
  T* m_p = nullptr;
};

template <class T>
class _auto_heap_mem : public _mem_alloc_t<T, _heap_allocator> {
 public:
  using _mem_alloc_t<T, _heap_allocator>::_mem_alloc_t;
  _auto_heap_mem() noexcept = default;
  // count elements (0: empty), zero-filled when zero is set; E_OUTOFMEMORY on failure.
  _auto_heap_mem(size_t count, bool zero) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    if (count == 0) return;
    if (count > SIZE_MAX / sizeof(T)) vl::ThrowHr(E_OUTOFMEMORY);
    void* p = vl::TaggedAlloc(vl::AllocTag::Heap, count * sizeof(T), zero);
    if (!p) vl::ThrowHr(E_OUTOFMEMORY);
    this->m_p = static_cast<T*>(p);
  }
};
template <class T>
class _auto_com_mem : public _mem_alloc_t<T, _com_allocator> {
 public:
  using _mem_alloc_t<T, _com_allocator>::_mem_alloc_t;
};
template <class T>
class _auto_wts_mem : public _mem_alloc_t<T, _wts_allocator> {
 public:
  using _mem_alloc_t<T, _wts_allocator>::_mem_alloc_t;
};
template <class T>
class _auto_rpc_mem : public _mem_alloc_t<T, _rpc_allocator> {
 public:
  using _mem_alloc_t<T, _rpc_allocator>::_mem_alloc_t;
};
template <class T>
class _auto_lsa_mem : public _mem_alloc_t<T, _lsa_allocator> {
 public:
  using _mem_alloc_t<T, _lsa_allocator>::_mem_alloc_t;
};
template <class T>
class _auto_net_mem : public _mem_alloc_t<T, _net_allocator> {
 public:
  using _mem_alloc_t<T, _net_allocator>::_mem_alloc_t;
};

// A GUID with its braced text form in CoTaskMem memory (as StringFromCLSID gives it).
class CGuidString {
 public:
  explicit CGuidString(const GUID& g);
  ~CGuidString() { Free(); }
  CGuidString(const CGuidString&) = delete;
  CGuidString& operator=(const CGuidString&) = delete;
  CGuidString(CGuidString&& o) noexcept : m_guid(o.m_guid), m_text(o.m_text) { o.m_text = nullptr; }
  CGuidString& operator=(CGuidString&& o) noexcept {
    if (this != &o) {
      Free();
      m_guid = o.m_guid;
      m_text = o.m_text;
      o.m_text = nullptr;
    }
    return *this;
  }
  const GUID& Guid() const noexcept { return m_guid; }
  const WCHAR* Text() const noexcept { return m_text; }
  operator const WCHAR*() const noexcept { return m_text; }
  // Frees and clears the text; the GUID stays.
  void Free() noexcept {
    CoTaskMemFree(m_text);
    m_text = nullptr;
  }

 private:
  GUID m_guid;
  WCHAR* m_text = nullptr;
};

// Heap (_heap_allocator) copy of a NUL-terminated wide string; null for null.
// E_OUTOFMEMORY on failure.
WCHAR* VlHeapStrDup(const WCHAR* s);
WCHAR* VlHeapStrDup(const WCHAR* s, size_t len);
// Frees a heap wide string (wiping it when asked) and clears the pointer.
void VlHeapStrFree(WCHAR*& s, bool wipe = false) noexcept;
