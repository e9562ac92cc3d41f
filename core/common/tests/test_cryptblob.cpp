/*
 * Exercises the owning blob wrappers and the typed memory holders. Each blob kind copies its input
 * into a buffer from its own allocator, and the tagged allocation helpers let the tests read back
 * a buffer's exact size and allocator tag. The tests cover copy, assign, move, attach and detach,
 * including self-assignment and a source inside the blob's own buffer. In debug builds, freeing a
 * buffer through another allocator aborts.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "testutil.h"
#include "vlcommon/cryptblob.h"

using namespace vltest;

TEST(CryptBlob, EmptyInputsGiveEmptyBlobs) {
  uint8_t b[5] = {1, 2, 3, 4, 5};
  // A zero size with data, a size with no data and a null source blob each give cbData 0 and
  // pbData null.
  CHeapBlob a(0, b), c(5, nullptr), d(static_cast<const CRYPTOAPI_BLOB*>(nullptr));
  for (auto* x : {&a, &c, &d}) {
    EXPECT_EQ(x->cbData, 0u);
    EXPECT_EQ(x->pbData, nullptr);
  }
  CHeapBlob e(5, b);
  ASSERT_EQ(e.cbData, 5u);
  // The blob holds its own copy, not the caller's array.
  EXPECT_NE(e.pbData, b);
  EXPECT_EQ(vl::TaggedSize(e.pbData), 5u);  // exact size, no slack
  EXPECT_EQ(vl::TaggedTagOf(e.pbData), vl::AllocTag::Heap);
}

TEST(CryptBlob, AssignCopySetAndAliasing) {
  std::vector<uint8_t> ten(10, 0xAB), three = {1, 2, 3};
  CHeapBlob b(10, ten.data());
  CRYPTOAPI_BLOB src = View(three);
  // Assign returns the new size, and TaggedSize 3 afterwards shows the 10-byte buffer was replaced
  // rather than kept with slack.
  EXPECT_EQ(b.Assign(&src), 3u);
  EXPECT_EQ(ToHex(b), "01 02 03");
  EXPECT_EQ(vl::TaggedSize(b.pbData), 3u);

  // From itself: the data stays.
  EXPECT_EQ(b.Assign(&b), 3u);
  EXPECT_EQ(ToHex(b), "01 02 03");
  EXPECT_EQ(b.Copy(b), 3u);
  EXPECT_EQ(ToHex(b), "01 02 03");
  b = b;
  EXPECT_EQ(ToHex(b), "01 02 03");
  // A part of its own buffer.
  b.Set(2, b.pbData + 1);
  EXPECT_EQ(ToHex(b), "02 03");

  EXPECT_EQ(b.Assign(nullptr), 0u);
  EXPECT_TRUE(b.IsEmpty());
  CRYPTOAPI_BLOB zero{4, nullptr};
  EXPECT_EQ(b.Assign(&zero), 4u);  // the source's size field, blob empty
  EXPECT_EQ(b.pbData, nullptr);

  CHeapBlob c(3, three.data());
  CHeapBlob moved(std::move(c));
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_EQ(ToHex(moved), "01 02 03");
  CHeapBlob copy(moved);
  EXPECT_NE(copy.pbData, moved.pbData);
  EXPECT_EQ(ToHex(copy), "01 02 03");
}

TEST(CryptBlob, AttachTakesOwnershipAndNeverLeaks) {
  CComBlob b;
  void* p = CoTaskMemAlloc(4);
  std::memset(p, 7, 4);
  b.Attach(4, p);
  EXPECT_EQ(b.pbData, p);
  b.Attach(2, b.pbData);  // same buffer again: only the size changes
  EXPECT_EQ(b.cbData, 2u);
  EXPECT_EQ(b.pbData, p);
  // Zero size with a buffer: the buffer is freed (the leak checker of the sanitizer
  // build would report it otherwise) and the blob is empty.
  b.Attach(0, CoTaskMemAlloc(8));
  EXPECT_TRUE(b.IsEmpty());
  b.Attach(9, nullptr);
  EXPECT_TRUE(b.IsEmpty());
}

TEST(CryptBlob, EachKindUsesItsAllocator) {
  uint8_t d[3] = {1, 2, 3};
  CComBlob com(3, d);
  CLocalBlob local(3, d);
  CProcessHeapBlob ph(3, d);
  CVLFPBlob fp(3, d);
  EXPECT_EQ(vl::TaggedTagOf(com.pbData), vl::AllocTag::CoTaskMem);
  EXPECT_EQ(vl::TaggedTagOf(local.pbData), vl::AllocTag::Local);
  EXPECT_EQ(vl::TaggedTagOf(ph.pbData), vl::AllocTag::Rpc);
  EXPECT_EQ(vl::TaggedTagOf(fp.pbData), vl::AllocTag::ApiBuffer);
  // A CoTaskMem blob handed across an interface is freed by the receiver.
  DWORD cb = 0;
  // Detach hands out the buffer and its size and empties the blob, so only the receiver frees it,
  // with the matching CoTaskMemFree.
  BYTE* handed = com.Detach(&cb);
  EXPECT_EQ(cb, 3u);
  EXPECT_TRUE(com.IsEmpty());
  CoTaskMemFree(handed);
}

#ifndef NDEBUG
TEST(CryptBlobDeathTest, WrongAllocatorAborts) {
  // The threadsafe style re-runs the test binary for the death check instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto wrongFree = [] {
    uint8_t d[3] = {1, 2, 3};
    CHeapBlob b(3, d);
    // The buffer comes from the Heap allocator but is freed with CoTaskMemFree, and the tag check
    // aborts with the expected message.
    CoTaskMemFree(b.Detach());
  };
  EXPECT_DEATH(wrongFree(), "wrong allocator");
}
#endif

TEST(CryptBlob, BitBlobKeepsUnusedBits) {
  uint8_t d[2] = {0xFF, 0x80};
  CCryptBitBlob b(2, d, 7);
  CCryptBitBlob c(b);
  EXPECT_EQ(c.cUnusedBits, 7u);
  EXPECT_EQ(c.cbData, 2u);
  CRYPT_BIT_BLOB empty{0, nullptr, 3};
  // Assigning an empty bit blob resets cUnusedBits to 0 even though the source says 3.
  c.Assign(&empty);
  EXPECT_EQ(c.cUnusedBits, 0u);
  EXPECT_TRUE(c.IsEmpty());
}

TEST(MemHolders, OwnReleaseAndAllocate) {
  // A count of 0 allocates nothing, and with the second argument true the 4 elements come back
  // zeroed and Heap-tagged.
  _auto_heap_mem<uint32_t> none(0, true);
  EXPECT_EQ(none.Get(), nullptr);
  _auto_heap_mem<uint32_t> z(4, true);
  ASSERT_NE(z.Get(), nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(z[i], 0u);
  EXPECT_EQ(vl::TaggedTagOf(z.Get()), vl::AllocTag::Heap);

  _auto_com_mem<char16_t> s(static_cast<char16_t*>(CoTaskMemAlloc(8)));
  // Release gives up ownership, so the test frees the pointer itself.
  char16_t* raw = s.Release();
  EXPECT_EQ(s.Get(), nullptr);
  CoTaskMemFree(raw);

  _auto_rpc_mem<GUID> g;
  *g.Out() = static_cast<GUID*>(vl::TaggedAlloc(vl::AllocTag::Rpc, sizeof(GUID), true));
  EXPECT_EQ(*g.Get(), GUID_NULL);
  _mem_alloc_t<unsigned char, _calloc_allocator> c(static_cast<unsigned char*>(std::calloc(1, 4)));
  EXPECT_NE(c.Get(), nullptr);
}

TEST(MemHolders, GuidStringFreesTextKeepsGuid) {
  GUID g = vl::MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
  CGuidString s(g);
  EXPECT_EQ(std::u16string(s.Text()), u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(vl::TaggedTagOf(s.Text()), vl::AllocTag::CoTaskMem);
  s.Free();
  EXPECT_EQ(s.Text(), nullptr);
  EXPECT_EQ(s.Guid(), g);
}
