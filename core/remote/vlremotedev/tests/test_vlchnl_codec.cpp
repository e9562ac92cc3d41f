// The channel's chunks, messages and peer records, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "remote/vlremotedev/src/vlchnl.h"
#include "vlcommon/asn.h"

// The largest single allocation while counting is on.
static std::atomic<bool> g_counting{false};
// g_largest holds the largest size passed to operator new while g_counting is set.
static std::atomic<size_t> g_largest{0};

// operator new is replaced for the whole test program. The compare-exchange loop raises g_largest
// only for a larger n; on failure it reloads seen and tries again if n is still larger.
void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load();
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // A request for 0 bytes asks malloc for 1, so every call gets a usable non-null pointer or
  // throws bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms free memory with free, to match the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<BYTE>;

// Byte i is seed + i*7 mod 256; for example, seed 1 gives 1, 8, 15, 22. Neighbouring bytes differ,
// so a shifted or reordered copy fails a comparison.
Bytes Pattern(size_t n, BYTE seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + i * 7);
  return b;
}

// A chunk is a 4-byte total length, then 4 flag bytes in host byte order, then the data.
Bytes Chunk(uint32_t total, uint32_t flags, const Bytes& data) {
  Bytes c(8 + data.size());
  std::memcpy(c.data(), &total, 4);
  std::memcpy(c.data() + 4, &flags, 4);
  if (!data.empty()) std::memcpy(c.data() + 8, data.data(), data.size());
  return c;
}

// Two hex digits make one byte, and spaces are skipped. For example, "30 07" gives 0x30, 0x07. The
// digits must come in pairs.
Bytes Hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<BYTE>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

Bytes Of(const CRYPTOAPI_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); }

struct SplitCase {
  ULONG length;
  std::vector<ULONG> writes;     // bytes per channel write
  std::vector<uint32_t> flags;
};

// A chunk holds at most 1600 data bytes after its 8-byte header. Flag 3 marks a whole message, 1
// the first chunk, 0 a middle one and 2 the last. For example, 3201 bytes become 1600+1600+1,
// written as 1608, 1608 and 9 bytes with flags 1, 0, 2. An empty message writes nothing and
// reports not ok.
TEST(VlChnlSplit, ChunkCountsFlagsAndSizes) {
  const SplitCase cases[] = {
      {0, {}, {}},
      {1, {9}, {3}},
      {1599, {1607}, {3}},
      {1600, {1608}, {3}},
      {1601, {1608, 9}, {1, 2}},
      {3200, {1608, 1608}, {1, 2}},
      {3201, {1608, 1608, 9}, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes msg = Pattern(c.length);
    std::vector<Bytes> chunks;
    VlChnlSplitResult r = VlChnlSplit(msg.data(), c.length, [&](const BYTE* p, ULONG n) {
      chunks.emplace_back(p, p + n);
      return true;
    });
    EXPECT_EQ(r.ok, c.length != 0);
    EXPECT_EQ(r.written, c.length);
    ASSERT_EQ(chunks.size(), c.writes.size());
    Bytes joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].size(), c.writes[i]);
      VLCHNL_CHUNK_HEADER h;
      std::memcpy(&h, chunks[i].data(), 8);
      EXPECT_EQ(h.dwTotalLength, c.length);
      EXPECT_EQ(h.dwFlags, c.flags[i]);
      joined.insert(joined.end(), chunks[i].begin() + 8, chunks[i].end());
    }
    EXPECT_EQ(joined, msg);
  }
}

// The second write fails, so no third write follows. written counts only the 1600 data bytes of
// the first chunk, not its header.
TEST(VlChnlSplit, StopsAtTheFirstFailedWrite) {
  Bytes msg = Pattern(4000);
  int calls = 0;
  VlChnlSplitResult r = VlChnlSplit(msg.data(), 4000, [&](const BYTE*, ULONG) { return ++calls < 2; });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.written, 1600u);
  EXPECT_EQ(calls, 2);
}

using Result = CVLChnlAssembler::Result;

struct AssemblyCase {
  const char* name;
  std::vector<Bytes> chunks;
  std::vector<Result> results;
  std::vector<Bytes> delivered;
};

TEST(VlChnlAssembler, Orders) {
  const Bytes a = Pattern(10, 1), b = Pattern(5, 50), c = Pattern(3, 90), w = Pattern(4, 200);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Each case feeds chunks into a new assembler and compares the result for each chunk and every
  // message delivered. Case notes follow. A middle or last chunk with nothing open is Stray. A
  // second first chunk while one is open is Stray, and the chunks after it join the open message.
  // A whole chunk is delivered at once even while another message is open. A total that differs
  // from the open one gives Mismatch and Discarded until the next first chunk. 10+5 bytes against
  // a total of 20 is Mismatch, and against 12 is Oversize. Fewer than 8 bytes is Ignored.
  const AssemblyCase cases[] = {
      {"whole", {Chunk(4, 3, w)}, {Result::Delivered}, {w}},
      {"first-last", {Chunk(15, 1, a), Chunk(15, 2, b)}, {Result::Taken, Result::Delivered}, {cat({a, b})}},
      {"first-middle-last",
       {Chunk(18, 1, a), Chunk(18, 0, b), Chunk(18, 2, c)},
       {Result::Taken, Result::Taken, Result::Delivered},
       {cat({a, b, c})}},
      {"stray middle", {Chunk(5, 0, b), Chunk(4, 3, w)}, {Result::Stray, Result::Delivered}, {w}},
      {"stray last", {Chunk(5, 2, b), Chunk(4, 3, w)}, {Result::Stray, Result::Delivered}, {w}},
      {"first-first: the second's chunks join the open message",
       {Chunk(18, 1, a), Chunk(18, 1, c), Chunk(18, 0, b), Chunk(18, 2, c)},
       {Result::Taken, Result::Stray, Result::Taken, Result::Delivered},
       {cat({a, b, c})}},
      {"whole while open comes out first",
       {Chunk(15, 1, a), Chunk(4, 3, w), Chunk(15, 2, b)},
       {Result::Taken, Result::Delivered, Result::Delivered},
       {w, cat({a, b})}},
      {"total mismatch drops the open message until the next first chunk",
       {Chunk(18, 1, a), Chunk(99, 0, b), Chunk(18, 2, c), Chunk(15, 1, a), Chunk(15, 2, b)},
       {Result::Taken, Result::Mismatch, Result::Discarded, Result::Taken, Result::Delivered},
       {cat({a, b})}},
      {"last chunk short of the total",
       {Chunk(20, 1, a), Chunk(20, 2, b)},
       {Result::Taken, Result::Mismatch},
       {}},
      {"chunks past the total", {Chunk(12, 1, a), Chunk(12, 2, b)}, {Result::Taken, Result::Oversize}, {}},
      {"short read", {Bytes(7, 0), Chunk(0, 3, {})}, {Result::Ignored, Result::Delivered}, {Bytes{}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CVLChnlAssembler asmb;
    std::vector<Bytes> out;
    std::vector<Result> results;
    for (const auto& ch : k.chunks)
      results.push_back(asmb.Feed(ch.data(), static_cast<ULONG>(ch.size()), [&](Bytes&& m) { out.push_back(m); }));
    EXPECT_EQ(results, k.results);
    EXPECT_EQ(out, k.delivered);
    // Whether a case ends in a delivery or a failure, the assembler never stays open afterwards.
    EXPECT_FALSE(asmb.IsOpen());
  }
}

// The total announced is one byte over kMaxChannelMessage. The first chunk is refused as Oversize
// and the chunks after it are Discarded. No single allocation in that time goes above 64 KiB.
TEST(VlChnlAssembler, OversizeIsRefusedWithoutAllocatingAndAGoodMessageFollows) {
  CVLChnlAssembler asmb;
  std::vector<Bytes> out;
  auto sink = [&](Bytes&& m) { out.push_back(std::move(m)); };
  const Bytes piece = Pattern(kChunkDataBytes);
  const uint32_t huge = kMaxChannelMessage + 1;
  Bytes first = Chunk(huge, 1, piece), middle = Chunk(huge, 0, piece), last = Chunk(huge, 2, piece);
  g_largest = 0;
  g_counting = true;
  EXPECT_EQ(asmb.Feed(first.data(), kChunkBytes, sink), Result::Oversize);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(asmb.Feed(middle.data(), kChunkBytes, sink), Result::Discarded);
  EXPECT_EQ(asmb.Feed(last.data(), kChunkBytes, sink), Result::Discarded);
  g_counting = false;
  EXPECT_LE(g_largest.load(), 64u * 1024);
  EXPECT_TRUE(out.empty());

  // A message at the cap itself still goes through, its buffer grown only as bytes came.
  const Bytes msg = Pattern(kMaxChannelMessage);
  std::vector<Bytes> chunks;
  VlChnlSplit(msg.data(), kMaxChannelMessage, [&](const BYTE* p, ULONG n) {
    chunks.emplace_back(p, p + n);
    return true;
  });
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Counting runs only across the second chunk, after the first one opened the message. Staying
    // under 64 KiB there shows the buffer is not sized up front from the announced total.
    if (i == 1) g_counting = true;
    asmb.Feed(chunks[i].data(), static_cast<ULONG>(chunks[i].size()), sink);
    if (i == 1) {
      g_counting = false;
      EXPECT_LE(g_largest.load(), 64u * 1024) << "memory reserved from the announced total";
    }
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], msg);
}

// Each message is a sequence holding an integer type (0 to 3 here) and, except for disconnect, an
// octet-string payload. Building and reading back must agree on both the type and the payload.
TEST(VlChnlMessage, GoldenBytes) {
  const Bytes payload = {0x41, 0x42};
  CHeapBlob p(2, payload.data());
  struct {
    ULONG type;
    bool withPayload;
    const char* der;
  } cases[] = {
      {VLCHNL_MSG_EVENT, true, "30 07 02 01 00 04 02 41 42"},
      {VLCHNL_MSG_CONNECT, true, "30 07 02 01 01 04 02 41 42"},
      {VLCHNL_MSG_DISCONNECT, false, "30 03 02 01 02"},
      {VLCHNL_MSG_KIOSK_ACCOUNT, true, "30 07 02 01 03 04 02 41 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    CHeapBlob enc;
    VlChnlBuildMessage(c.type, c.withPayload ? &p : nullptr, enc);
    EXPECT_EQ(Of(enc), Hex(c.der));
    ULONG type = 99;
    CHeapBlob back;
    ASSERT_EQ(VlChnlReadMessage(enc.pbData, enc.cbData, type, back), S_OK);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(Of(back), c.withPayload ? payload : Bytes{});
  }
  // A large payload takes the long length form.
  Bytes big = Pattern(300);
  CHeapBlob bp(300, big.data()), enc;
  VlChnlBuildMessage(0, &bp, enc);
  EXPECT_EQ(Bytes(enc.pbData, enc.pbData + 10), Hex("30 82 01 33 02 01 00 04 82 01"));
}

// Structural faults give CRYPT_E_ASN1_BADTAG. Well-formed input with a bad type value, a third
// item or trailing bytes gives E_INVALIDARG. In every case the payload stays empty.
TEST(VlChnlMessage, DecodeFailures) {
  struct {
    const char* name;
    const char* der;
    HRESULT hr;
  } cases[] = {
      {"empty", "", CRYPT_E_ASN1_BADTAG},
      {"not a sequence", "31 03 02 01 00", CRYPT_E_ASN1_BADTAG},
      {"truncated", "30 05 02 01 00", CRYPT_E_ASN1_BADTAG},
      {"empty sequence", "30 00", CRYPT_E_ASN1_BADTAG},
      {"type not an integer", "30 03 04 01 00", CRYPT_E_ASN1_BADTAG},
      {"negative type", "30 03 02 01 80", E_INVALIDARG},
      {"type wider than 32 bits", "30 08 02 06 00 01 00 00 00 00", E_INVALIDARG},
      {"unknown type", "30 03 02 01 04", E_INVALIDARG},
      {"payload not an octet string", "30 06 02 01 00 02 01 05", CRYPT_E_ASN1_BADTAG},
      {"third item", "30 09 02 01 00 04 01 41 04 01 42", E_INVALIDARG},
      {"bytes after the sequence", "30 03 02 01 00 00", E_INVALIDARG},
      {"item running past the sequence", "30 04 02 01 00 04", CRYPT_E_ASN1_BADTAG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = Hex(c.der);
    ULONG type = 7;
    CHeapBlob payload;
    EXPECT_EQ(VlChnlReadMessage(in.data(), static_cast<ULONG>(in.size()), type, payload), c.hr);
    EXPECT_EQ(payload.cbData, 0u);
  }
}

// Each version block is walked as 13 consecutive 32-bit words starting at dwSignature, and each
// word gets its own value. The 16-bit and 8-bit fields are set to their top values so the width
// handling is exercised.
VLCHNL_CLIENT_INFO SampleInfo() {
  VLCHNL_CLIENT_INFO info{};
  info.dwKind = VLCHNL_PEER_ICA_CLIENT;
  uint32_t* mv = &info.ModuleVersion.dwSignature;
  uint32_t* pv = &info.PlatformVersion.dwSignature;
  for (int i = 0; i < 13; ++i) {
    mv[i] = 0x01000000u * (i + 1) + 0xFF;
    pv[i] = 0x80000000u + i;
  }
  info.dwOSVersionInfoSize = 284;
  info.dwMajorVersion = 10;
  info.dwBuildNumber = 19045;
  info.dwPlatformId = 2;
  info.wServicePackMajor = 0xFFFF;
  info.wSuiteMask = 0x100;
  info.wProductType = 0xFF;
  info.wReserved = 1;
  return info;
}

TEST(VlChnlClientInfo, RoundTripCutsTheServicePackText) {
  VLCHNL_CLIENT_INFO info = SampleInfo();
  CHeapBlob enc;
  VlChnlWriteClientInfo(info, enc);
  VLCHNL_CLIENT_INFO back;
  // back is filled with 0xCC first, so any byte the reader skips would break the memcmp.
  std::memset(&back, 0xCC, sizeof back);
  ASSERT_EQ(VlChnlReadClientInfo(enc.pbData, enc.cbData, back), S_OK);
  EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);

  // A peer that writes 200 characters: the reader keeps 127 and terminates them.
  std::u16string sp(200, u'x');
  for (size_t i = 0; i < sp.size(); ++i) sp[i] = static_cast<char16_t>(u'A' + i % 26);
  CVLAsnSequence seq;
  seq.AddULong(info.dwKind);
  // Eighteen zero items fill positions 1 to 18, so the string lands at item 19, where the text
  // field is read.
  for (int i = 0; i < 18; ++i) seq.AddULong(0);
  seq.AddString(sp);
  CHeapBlob wide;
  ASSERT_TRUE(seq.Encode(wide));
  ASSERT_EQ(VlChnlReadClientInfo(wide.pbData, wide.cbData, back), S_OK);
  EXPECT_EQ(std::u16string(back.szCSDVersion), sp.substr(0, 127));
  EXPECT_EQ(back.dwKind, VLCHNL_PEER_ICA_CLIENT);
}

// The DER form with item i replaced by der.
CHeapBlob WithItem(const VLCHNL_CLIENT_INFO& info, DWORD index, const Bytes& der, int extraItems = 0,
                   int dropItems = 0) {
  CHeapBlob enc;
  VlChnlWriteClientInfo(info, enc);
  CVLAsnSequence in;
  EXPECT_TRUE(in.Decode(&enc));
  CVLAsnSequence out;
  for (DWORD i = 0; i + dropItems < in.Count(); ++i) {
    if (i == index) {
      CRYPTOAPI_BLOB b{static_cast<DWORD>(der.size()), const_cast<BYTE*>(der.data())};
      out.AddEncoded(b);
    } else {
      out.AddEncoded(in.Item(i));
    }
  }
  for (int i = 0; i < extraItems; ++i) out.AddULong(7);
  CHeapBlob result;
  EXPECT_TRUE(out.Encode(result));
  return result;
}

// Each row replaces one item and reads the field at offset with the given width. A value wider
// than the field reads as 0, but one leading zero byte for the sign is allowed; for example, 00 FF
// FF FF FF reads as 0xFFFFFFFF. A string in a number field also reads as 0. The record is still
// accepted in every row.
TEST(VlChnlClientInfo, FieldWidthRulesAndItemCounts) {
  const VLCHNL_CLIENT_INFO info = SampleInfo();
  // Items: 0 kind, 1..13 module version, 14..18 numbers, 19 text, 20..22 16-bit, 23..24 8-bit.
  struct {
    const char* name;
    DWORD index;
    const char* der;
    size_t offset;
    size_t width;
    uint32_t expect;
  } cases[] = {
      {"32-bit field of five value bytes", 0, "02 05 01 00 00 00 00", 0, 4, 0},
      {"32-bit field with sign byte", 0, "02 05 00 FF FF FF FF", 0, 4, 0xFFFFFFFF},
      {"16-bit field of three bytes", 20, "02 03 01 00 00", 332, 2, 0},
      {"16-bit field of two bytes", 21, "02 02 12 34", 334, 2, 0x1234},
      {"16-bit field with sign byte", 22, "02 03 00 FF FF", 336, 2, 0xFFFF},
      {"8-bit field written as two bytes", 23, "02 02 01 00", 338, 1, 0},
      {"8-bit field with sign byte", 24, "02 02 00 80", 339, 1, 0x80},
      {"number field holding a string", 14, "1E 02 00 41", 56, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHeapBlob enc = WithItem(info, c.index, Hex(c.der));
    VLCHNL_CLIENT_INFO back;
    ASSERT_EQ(VlChnlReadClientInfo(enc.pbData, enc.cbData, back), S_OK);
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const BYTE*>(&back) + c.offset, c.width);
    EXPECT_EQ(v, c.expect);
    // Everything after the field is read in its place.
    EXPECT_EQ(back.PlatformVersion.dwFileDateLS, info.PlatformVersion.dwFileDateLS);
  }

  // Without its last item the record is still accepted. PlatformVersion.dwFileDateLS, which that
  // last item carries, comes back 0.
  CHeapBlob short37 = WithItem(info, 99, {}, 0, 1);
  VLCHNL_CLIENT_INFO back;
  ASSERT_EQ(VlChnlReadClientInfo(short37.pbData, short37.cbData, back), S_OK);
  EXPECT_EQ(back.PlatformVersion.dwFileDateMS, info.PlatformVersion.dwFileDateMS);
  EXPECT_EQ(back.PlatformVersion.dwFileDateLS, 0u);

  // One item too many is refused with E_INVALIDARG, and the output is cleared, so dwKind is 0.
  CHeapBlob long39 = WithItem(info, 99, {}, 1);
  EXPECT_EQ(VlChnlReadClientInfo(long39.pbData, long39.cbData, back), E_INVALIDARG);
  EXPECT_EQ(back.dwKind, 0u);

  const Bytes notSeq = Hex("04 01 00");
  EXPECT_EQ(VlChnlReadClientInfo(notSeq.data(), 3, back), CRYPT_E_ASN1_BADTAG);
  EXPECT_EQ(back.dwKind, 0u);
}

// The version comes from the file the path resolves to. Through the symlink,
// libvlremotedev.so.1.2.3.4 gives MS 0x00010002 and LS 0x00030004, the same for file and product.
// A name without four numbers returns false and leaves the signature zero.
TEST(VlChnlServerRecord, VersionFromTheVersionedFileName) {
  char tmpl[] = "/tmp/vlchnl-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "libvlremotedev.so.1.2.3.4") << "x";
  std::filesystem::create_symlink("libvlremotedev.so.1.2.3.4", dir / "libvlremotedev.so");
  std::ofstream(dir / "libplain.so") << "x";

  VLCHNL_FIXED_VERSION v;
  ASSERT_TRUE(VlChnlFileVersion((dir / "libvlremotedev.so").c_str(), v));
  EXPECT_EQ(v.dwSignature, VLCHNL_VERSION_SIGNATURE);
  EXPECT_EQ(v.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(v.dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(v.dwProductVersionMS, 0x00010002u);
  EXPECT_EQ(v.dwProductVersionLS, 0x00030004u);
  EXPECT_FALSE(VlChnlFileVersion((dir / "libplain.so").c_str(), v));
  EXPECT_EQ(v.dwSignature, 0u);
  std::filesystem::remove_all(dir);

  // The server's own record has the server kind and a zero PlatformVersion signature.
  VLCHNL_CLIENT_INFO own = VlChnlServerInfo();
  EXPECT_EQ(own.dwKind, VLCHNL_PEER_SERVER);
  EXPECT_EQ(own.PlatformVersion.dwSignature, 0u);
}

}  // namespace
