#include "vlplatform/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

namespace vl {

namespace {

// 16-byte header keeps the user block aligned for any fundamental type.
struct Header {
  uint32_t magic;
  uint32_t tag;
  uint64_t size;
};
static_assert(sizeof(Header) == 16);
constexpr uint32_t kLive = 0x4C495645;  // "LIVE"
constexpr uint32_t kDead = 0x44454144;  // "DEAD"

Header* HeaderOf(const void* p) { return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(p)) - sizeof(Header)); }

[[noreturn]] void Fatal(const char* what, const void* p) {
  std::fprintf(stderr, "vlplatform: %s (%p)\n", what, p);
  std::abort();
}

void Check(const Header* h, AllocTag tag, const void* p) {
  if (h->magic != kLive) Fatal(h->magic == kDead ? "block freed twice" : "block not from a tagged allocator", p);
#ifndef NDEBUG
  if (h->tag != static_cast<uint32_t>(tag)) Fatal("block freed by the wrong allocator", p);
#else
  (void)tag;
#endif
}

}  // namespace

void SecureWipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

void* TaggedAlloc(AllocTag tag, size_t size, bool zero) {
  if (size > SIZE_MAX - sizeof(Header)) return nullptr;
  void* raw = zero ? std::calloc(1, sizeof(Header) + size) : std::malloc(sizeof(Header) + size);
  if (!raw) return nullptr;
  auto* h = static_cast<Header*>(raw);
  h->magic = kLive;
  h->tag = static_cast<uint32_t>(tag);
  h->size = size;
  return h + 1;
}

void* TaggedRealloc(AllocTag tag, void* p, size_t size) {
  if (!p) return TaggedAlloc(tag, size);
  Header* h = HeaderOf(p);
  Check(h, tag, p);
  void* q = TaggedAlloc(tag, size);
  if (!q) return nullptr;
  std::memcpy(q, p, h->size < size ? h->size : size);
  TaggedFree(tag, p, false);
  return q;
}

void TaggedFree(AllocTag tag, void* p, bool wipe) {
  if (!p) return;
  Header* h = HeaderOf(p);
  Check(h, tag, p);
  if (wipe) SecureWipe(p, h->size);
  h->magic = kDead;
  std::free(h);
}

size_t TaggedSize(const void* p) {
  if (!p) return 0;
  const Header* h = HeaderOf(p);
  if (h->magic != kLive) Fatal("block not from a tagged allocator", p);
  return h->size;
}

AllocTag TaggedTagOf(const void* p) {
  const Header* h = HeaderOf(p);
  if (h->magic != kLive) Fatal("block not from a tagged allocator", p);
  return static_cast<AllocTag>(h->tag);
}

}  // namespace vl

void* CoTaskMemAlloc(size_t cb) { return vl::TaggedAlloc(vl::AllocTag::CoTaskMem, cb); }
void* CoTaskMemRealloc(void* pv, size_t cb) { return vl::TaggedRealloc(vl::AllocTag::CoTaskMem, pv, cb); }
void CoTaskMemFree(void* pv) { vl::TaggedFree(vl::AllocTag::CoTaskMem, pv); }
void* LocalAlloc(UINT flags, size_t cb) { return vl::TaggedAlloc(vl::AllocTag::Local, cb, (flags & LMEM_ZEROINIT) != 0); }
void* LocalFree(void* p) {
  vl::TaggedFree(vl::AllocTag::Local, p);
  return nullptr;
}
