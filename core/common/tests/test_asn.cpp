/*
 * Tests CVLAsnSequence, a list of DER-encoded items. They check the exact bytes each Add method
 * writes, round trips through Encode and Decode, and what each Read method does with missing,
 * mistyped or malformed items. They also check that malformed input fails without disturbing the
 * list, and that the list's own forms of unsigned longs and wide strings match the standalone
 * value blobs. The helpers turn calendar fields into FILETIMEs, give the hex of a single added
 * item, and decode a hex sequence while expecting success.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "testutil.h"
#include "vlcommon/asn.h"

using namespace vltest;

namespace {

// SYSTEMTIME field order is year, month, day of week (left 0), day, hour, minute, second,
// milliseconds; if the conversion fails, the expectation reports it and the zero FILETIME is
// returned.
FILETIME Utc(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0) {
  SYSTEMTIME st{y, mo, 0, d, h, mi, s, ms};
  FILETIME ft{};
  EXPECT_TRUE(vl::SystemTimeToFileTime(st, ft));
  return ft;
}

// Runs add on a fresh list and gives the hex of its one item; when nothing was added, the count
// expectation fails and an empty string is returned.
std::string OnlyItem(const std::function<void(CVLAsnSequence&)>& add) {
  CVLAsnSequence s;
  add(s);
  EXPECT_EQ(s.Count(), 1u);
  return s.Count() ? ToHex(*s.Item(0)) : "";
}

// A failed decode is reported together with the hex, but the sequence is still returned for the
// caller's own checks.
CVLAsnSequence Decoded(const std::string& hex) {
  auto bytes = Hex(hex);
  CVLAsnSequence s;
  CRYPTOAPI_BLOB b = View(bytes);
  EXPECT_TRUE(s.Decode(&b)) << hex;
  return s;
}

}  // namespace

// Integers are minimal two's complement: 127 fits in 7F, but 128 needs a leading 00 because 80
// alone would be negative, and 4294967295 takes five bytes, 00 FF FF FF FF. Strings are BMPString
// (1E), big-endian UTF-16 with a trailing NUL, so "ab" is 6 bytes; a null pointer gives length 0,
// while "" still carries its 2-byte NUL.
TEST(Asn, ValueEncodingsAreByteExact) {
  GUID g = vl::MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
  std::vector<uint8_t> blob = {0xDE, 0xAD};
  std::vector<uint8_t> big(200, 0x11), bigger(300, 0x22);
  // Doubles are IA5String (16) text with a NUL, so 1.5 is 31 2E 35 00. GUIDs are 16-byte OCTET
  // STRINGs in the byte order of their text form. Times from 1950 to 2049 are UTCTime (17,
  // YYMMDDhhmmssZ, milliseconds dropped); others are GeneralizedTime (18) with a four-digit year.
  struct Case {
    std::function<void(CVLAsnSequence&)> add;
    std::string want;
  } cases[] = {
      {[&](auto& s) { s.AddGuid(g); }, "04 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
      {[](auto& s) { s.AddULong(0); }, "02 01 00"},
      {[](auto& s) { s.AddULong(127); }, "02 01 7F"},
      {[](auto& s) { s.AddULong(128); }, "02 02 00 80"},
      {[](auto& s) { s.AddULong(0x10000); }, "02 03 01 00 00"},
      {[](auto& s) { s.AddULong(4294967295u); }, "02 05 00 FF FF FF FF"},
      {[](auto& s) { s.AddInt(-1); }, "02 01 FF"},
      {[](auto& s) { s.AddInt(128); }, "02 02 00 80"},
      {[](auto& s) { s.AddInt(-128); }, "02 01 80"},
      {[](auto& s) { s.AddInt(-129); }, "02 02 FF 7F"},
      {[](auto& s) { s.AddInt(0); }, "02 01 00"},
      {[](auto& s) { s.AddInt(INT_MAX); }, "02 04 7F FF FF FF"},
      {[](auto& s) { s.AddInt(INT_MIN); }, "02 04 80 00 00 00"},
      {[](auto& s) { s.AddString(u"ab"); }, "1E 06 00 61 00 62 00 00"},
      {[](auto& s) { s.AddString(static_cast<const WCHAR*>(nullptr)); }, "1E 00"},
      {[](auto& s) { s.AddString(u""); }, "1E 02 00 00"},
      {[](auto& s) { s.AddDouble(1.5); }, "16 04 31 2E 35 00"},
      {[](auto& s) { s.AddDouble(-2); }, "16 03 2D 32 00"},
      {[&](auto& s) { s.AddBlob(View(blob)); }, "04 02 DE AD"},
      {[](auto& s) { s.AddBlob(0, nullptr); }, "04 00"},
      {[](auto& s) { s.AddFileTime(Utc(2024, 3, 5, 12, 34, 56, 789)); },
       "17 0D 32 34 30 33 30 35 31 32 33 34 35 36 5A"},
      {[](auto& s) { s.AddFileTime(Utc(1950, 1, 1, 0, 0, 0)); }, "17 0D 35 30 30 31 30 31 30 30 30 30 30 30 5A"},
      {[](auto& s) { s.AddFileTime(Utc(1949, 12, 31, 23, 59, 59)); },
       "18 0F 31 39 34 39 31 32 33 31 32 33 35 39 35 39 5A"},
      {[](auto& s) { s.AddFileTime(Utc(2050, 1, 1, 0, 0, 0)); }, "18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A"},
  };
  for (const auto& c : cases) EXPECT_EQ(OnlyItem(c.add), c.want);

  // Long-form lengths.
  std::string h200 = OnlyItem([&](auto& s) { s.AddBlob(View(big)); });
  // 200 is over 127, so the length takes the long form: 81 means one length byte follows, and C8
  // is 200; 300 is 0x012C, which needs two bytes after 82.
  EXPECT_EQ(h200.substr(0, 8), "04 81 C8");
  std::string h300 = OnlyItem([&](auto& s) { s.AddBlob(View(bigger)); });
  EXPECT_EQ(h300.substr(0, 11), "04 82 01 2C");
}

TEST(Asn, ListEncodingAndEmptyItems) {
  CVLAsnSequence empty;
  CHeapBlob out;
  ASSERT_TRUE(empty.Encode(out));
  // An empty list still encodes its SEQUENCE header, and decoding that header gives zero items.
  EXPECT_EQ(ToHex(out), "30 00");
  EXPECT_EQ(Decoded("30 00").Count(), 0u);

  // An empty item contributes no bytes: it is absent when decoded again.
  CVLAsnSequence withGap(1);  // one empty item first
  withGap.AddULong(1).AddULong(2);
  // The count of 3 includes the empty slot.
  ASSERT_EQ(withGap.Count(), 3u);
  CHeapBlob enc;
  ASSERT_TRUE(withGap.Encode(enc));
  // The content is 6 bytes, two 3-byte INTEGERs, because the empty item writes nothing; decoding
  // therefore gives back only 2 items.
  EXPECT_EQ(ToHex(enc), "30 06 02 01 01 02 01 02");
  CVLAsnSequence back;
  ASSERT_TRUE(back.Decode(&enc));
  EXPECT_EQ(back.Count(), 2u);

  // A 200-byte item gives a long-form sequence length.
  std::vector<uint8_t> big(200, 1);
  CVLAsnSequence l;
  l.AddBlob(View(big));
  CHeapBlob le;
  l.Encode(le);
  // The item is 04 81 C8 plus 200 bytes, 203 bytes in all, which is 0xCB; so the sequence header
  // is 30 81 CB, and only those 3 bytes are compared.
  EXPECT_EQ(ToHex(le.pbData, 3), "30 81 CB");
  CVLAsnSequence lb;
  ASSERT_TRUE(lb.Decode(&le));
  EXPECT_EQ(lb.Count(), 1u);
}

TEST(Asn, ReadsRoundTripEveryKind) {
  GUID g = vl::MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
  FILETIME ft = Utc(2024, 3, 5, 12, 34, 56, 789), ftOld = Utc(1900, 6, 1, 1, 2, 3);
  std::vector<uint8_t> data = {9, 8, 7};
  CVLAsnSequence w;
  // Eleven items, one or more of every kind, are read back in the order they were written.
  w.AddGuid(g).AddInt(-1).AddInt(128).AddULong(4294967295u).AddULong(0).AddString(u"ab").AddDouble(0.1)
      .AddBlob(View(data)).AddFileTime(ft).AddFileTime(ftOld).AddString(u"xyz");
  CHeapBlob enc;
  ASSERT_TRUE(w.Encode(enc));
  CVLAsnSequence r;
  ASSERT_TRUE(r.Decode(&enc));
  ASSERT_EQ(r.Count(), 11u);
  GUID rg{};
  int32_t i1 = 0, i2 = 0;
  // u2 starts at 7, so reading 0 proves the value was actually written.
  uint32_t u1 = 0, u2 = 7;
  std::u16string s;
  double d = 0;
  CHeapBlob b;
  FILETIME t1{}, t2{};
  // heapStr starts out holding a heap string; the checks below expect ReadStringTo to leave a
  // heap-tagged copy of "xyz" in it, which is then freed with VlHeapStrFree.
  WCHAR* heapStr = VlHeapStrDup(u"old");
  r.ReadGUID(rg).ReadInt(i1).ReadInt(i2).ReadULong(u1).ReadULong(u2).ReadString(s).ReadDouble(d).ReadBlob(b)
      .ReadFileTime(t1).ReadFileTime(t2).ReadStringTo(heapStr);
  EXPECT_EQ(rg, g);
  EXPECT_EQ(i1, -1);
  EXPECT_EQ(i2, 128);
  EXPECT_EQ(u1, 4294967295u);
  EXPECT_EQ(u2, 0u);
  EXPECT_EQ(s, u"ab");
  EXPECT_EQ(d, 0.1);  // 24 significant digits give the same double back
  EXPECT_EQ(ToHex(b), "09 08 07");
  // Fractions of a second are dropped.
  EXPECT_EQ(vl::FileTimeToU64(t1), vl::FileTimeToU64(ft) - 7890000);
  // 789 ms is 7,890,000 FILETIME units of 100 ns, which is the amount t1 loses; ftOld has no
  // fraction, so it comes back exactly through GeneralizedTime.
  EXPECT_EQ(vl::FileTimeToU64(t2), vl::FileTimeToU64(ftOld));
  EXPECT_EQ(std::u16string(heapStr), u"xyz");
  EXPECT_EQ(vl::TaggedTagOf(heapStr), vl::AllocTag::Heap);
  VlHeapStrFree(heapStr);
  // The cursor counts consumed items, and here all eleven have been read.
  EXPECT_EQ(r.Cursor(), 11u);

  // Nested records.
  CVLAsnSequence inner, outer;
  inner.AddULong(5).AddString(u"in");
  outer.AddSequence(inner).AddULong(6);
  CHeapBlob oe;
  outer.Encode(oe);
  // The inner content is 3 bytes for the INTEGER plus 8 for the string, 11 or 0x0B; the outer
  // content is 2 + 11 + 3, 16 or 0x10.
  EXPECT_EQ(ToHex(oe), "30 10 30 0B 02 01 05 1E 06 00 69 00 6E 00 00 02 01 06");
  CVLAsnSequence ro, ri;
  ASSERT_TRUE(ro.Decode(&oe));
  // ReadSequence decodes the next item into ri and advances ro, so ro's next read gets the 6.
  ASSERT_TRUE(ro.ReadSequence(ri));
  uint32_t five = 0, six = 0;
  std::u16string in;
  ri.ReadULong(five).ReadString(in);
  ro.ReadULong(six);
  EXPECT_EQ(five, 5u);
  EXPECT_EQ(in, u"in");
  EXPECT_EQ(six, 6u);
}

TEST(Asn, ReadsOfMissingOrMistypedItemsLeaveOutputs) {
  std::vector<uint8_t> fifteen(15, 0x5A);
  CVLAsnSequence w;
  w.AddULong(5).AddBlob(View(fifteen)).AddString(u"t").AddBlob(0, nullptr);
  CHeapBlob e;
  w.Encode(e);
  CVLAsnSequence s;
  ASSERT_TRUE(s.Decode(&e));
  GUID g = vl::MakeGuid("{11111111-1111-1111-1111-111111111111}");
  s.ReadGUID(g);  // an INTEGER stands here: consumed, output unchanged
  EXPECT_EQ(g, vl::MakeGuid("{11111111-1111-1111-1111-111111111111}"));
  // A mistyped read still uses up its item.
  EXPECT_EQ(s.Cursor(), 1u);
  s.ReadGUID(g);  // 15 bytes: the all-zero GUID
  EXPECT_EQ(g, GUID_NULL);
  int32_t i = 42;
  s.ReadInt(i);  // a string: unchanged
  EXPECT_EQ(i, 42);
  std::u16string str = u"keep";
  s.ReadString(str);  // OCTET STRING is not a character string
  EXPECT_EQ(str, u"keep");
  // Four items have been used, one per read, even though three of the reads left their output
  // alone.
  EXPECT_EQ(s.Cursor(), 4u);
  uint32_t u = 9;
  double d = 3;
  s.ReadULong(u).ReadDouble(d);  // past the end
  EXPECT_EQ(u, 9u);
  EXPECT_EQ(d, 3);
  // Past the end, the cursor stays at 4 and ULong and Double reads do nothing without throwing.
  EXPECT_EQ(s.Cursor(), 4u);
  FILETIME ft{};
  try {
    // ReadFileTime differs from the other reads: past the end it throws CRYPT_E_ASN1_EOD.
    s.ReadFileTime(ft);
    ADD_FAILURE() << "no throw";
  } catch (const vl::com_error& e) {
    EXPECT_EQ(e.Error(), CRYPT_E_ASN1_EOD);
  }
  // After Rewind the first item is an INTEGER, and ReadFileTime throws BADTAG instead of skipping
  // it like the other reads do.
  s.Rewind();
  try {
    s.ReadFileTime(ft);
    ADD_FAILURE() << "no throw";
  } catch (const vl::com_error& e) {
    EXPECT_EQ(e.Error(), CRYPT_E_ASN1_BADTAG);
  }
  CHeapBlob b(3, "abc");
  // The item read here is the 15-octet one, so the throwing ReadFileTime above still used up item
  // 0.
  s.ReadBlob(b);  // 15 octets
  EXPECT_EQ(b.cbData, 15u);
  // A mistyped blob read empties the output, unlike the other reads, which keep theirs.
  s.ReadBlob(b);  // a string: emptied
  EXPECT_TRUE(b.IsEmpty());
}

// The same item is read both as signed and as unsigned. "02 05 00 FF FF FF FF" fits 32 bits only
// as unsigned. More than four significant bytes gives 0 for both, and empty content gives 0. FF 7F
// is -129 signed and 0xFF7F, 65407, unsigned.
TEST(Asn, IntegerReadRules) {
  struct Case {
    const char* item;
    int32_t asInt;
    uint32_t asUInt;
  } cases[] = {
      {"02 01 FF", -1, 255},
      {"02 02 00 80", 128, 128},
      {"02 05 00 FF FF FF FF", 0, 4294967295u},  // 5 bytes signed: 0
      {"02 01 00", 0, 0},
      {"02 00", 0, 0},
      {"02 05 01 00 00 00 00", 0, 0},  // more than 4 bytes
      {"02 02 FF 7F", -129, 65407},
  };
  for (const auto& c : cases) {
    // Wraps the item in a sequence header whose one-byte length is the item's size, so "02 01 FF"
    // becomes "30 03 02 01 FF".
    CVLAsnSequence s = Decoded("30 " + ToHex(std::vector<uint8_t>{static_cast<uint8_t>(Hex(c.item).size())}) + " " + c.item);
    int32_t i = 77;
    uint32_t u = 77;
    // Rewind makes the unsigned read see the same item as the signed one.
    s.ReadInt(i).Rewind();
    s.ReadULong(u);
    EXPECT_EQ(i, c.asInt) << c.item;
    EXPECT_EQ(u, c.asUInt) << c.item;
  }
}

// Each case is read both as a string and as a double. Only character-string tags give text; an
// odd-length BMP string, an OCTET STRING and an INTEGER leave it unset. Doubles come from the text
// of the IA5, BMP and Teletex strings, including " 3e2" with its leading space giving 300; text
// that is not a number leaves d alone.
TEST(Asn, CharacterStringsAndDoubles) {
  struct Case {
    const char* item;
    const char16_t* text;  // null: not a string
    bool isDouble;
    double d;
  } cases[] = {
      {"13 03 41 42 43", u"ABC", false, 0},                          // PrintableString
      {"16 04 31 2E 35 00", u"1.5", true, 1.5},                      // IA5String
      {"0C 03 C3 A9 78", u"\u00E9x", false, 0},                      // UTF8String (no double)
      {"1C 08 00 01 F6 00 00 00 00 41", u"\U0001F600A", false, 0},   // UniversalString
      {"1E 06 00 32 00 2E 00 35", u"2.5", true, 2.5},                // BMPString
      {"1E 03 00 41 00", nullptr, false, 0},                         // odd BMP length
      {"04 02 41 42", nullptr, false, 0},                            // OCTET STRING
      {"02 01 05", nullptr, false, 0},                               // INTEGER
      {"14 04 20 33 65 32", u" 3e2", true, 300},                     // TeletexString
      {"16 03 61 62 63", u"abc", false, 0},                          // no number
  };
  for (const auto& c : cases) {
    auto item = Hex(c.item);
    CRYPTOAPI_BLOB ib = View(item);
    CVLAsnSequence s;
    // The pre-encoded bytes become one item as they stand, so the reads see exactly the bytes of
    // the case.
    s.AddEncoded(&ib);
    std::u16string got = u"unset";
    double d = -7;
    s.ReadString(got).Rewind();
    s.ReadDouble(d);
    EXPECT_EQ(got, c.text ? c.text : u"unset") << c.item;
    EXPECT_EQ(d, c.isDouble ? c.d : -7) << c.item;
  }
  CVLWStrBlob w;
  auto bmp = Hex("1E 06 00 61 00 62 00 00");
  CRYPTOAPI_BLOB bb = View(bmp);
  ASSERT_TRUE(w.DecodeFrom(&bb));
  // cbData counts the decoded characters plus the NUL, 3 UTF-16 units or 6 bytes, while Value
  // stops before the NUL.
  EXPECT_EQ(w.cbData, 6u);  // "ab" and one NUL
  EXPECT_EQ(w.Value(), u"ab");
}

TEST(Asn, AnyBlobDecodeInPlace) {
  auto oct = Hex("04 03 01 02 03");
  CVLAnyBlob a(static_cast<DWORD>(oct.size()), oct.data());
  // Decode replaces the blob's own bytes with the OCTET STRING's contents.
  ASSERT_TRUE(a.Decode());
  EXPECT_EQ(ToHex(a), "01 02 03");
  EXPECT_FALSE(a.Decode());  // not DER any more: unchanged
  EXPECT_EQ(ToHex(a), "01 02 03");
  EXPECT_FALSE(a.DecodeFrom(nullptr));
  // DecodeFrom with a null source fails and leaves the blob empty.
  EXPECT_TRUE(a.IsEmpty());
  CVLIntBlob i(-2);
  CHeapBlob e;
  ASSERT_NE(i.Encode(e), nullptr);
  // -2 is one two's-complement byte, FE.
  EXPECT_EQ(ToHex(e), "02 01 FE");
  CVLIntBlob back;
  ASSERT_TRUE(back.DecodeFrom(&e));
  EXPECT_EQ(back.Value(), -2);
  // Encoding into itself and decoding from itself.
  CVLULongBlob self(128);
  // The same object serves as output and input in both directions here.
  ASSERT_NE(self.Encode(self), nullptr);
  EXPECT_EQ(ToHex(self), "02 02 00 80");
  ASSERT_TRUE(self.DecodeFrom(&self));
  EXPECT_EQ(self.Value(), 128u);
  CVLAnyBlob bad(2, "ab", 99);  // unknown structure type
  // The third argument, 99, is a structure type Encode does not know: it returns null and empties
  // e, which held 02 01 FE.
  EXPECT_EQ(bad.Encode(e), nullptr);
  EXPECT_TRUE(e.IsEmpty());
}

// UTCTime may leave out the seconds. A zone offset is taken off, so 12:34:56 at +0130 is 11:04:56
// UTC. A fraction after the seconds is accepted and dropped. A bad month or day, a missing zone or
// a text that is too short makes the read throw.
TEST(Asn, TimeTextForms) {
  struct Case {
    const char* item;
    bool ok;
    FILETIME want;
  } cases[] = {
      {"17 0B 32 34 30 33 30 35 31 32 33 34 5A", true, Utc(2024, 3, 5, 12, 34, 0)},           // no seconds
      {"17 11 32 34 30 33 30 35 31 32 33 34 35 36 2B 30 31 33 30", true, Utc(2024, 3, 5, 11, 4, 56)},  // +0130
      {"18 11 32 30 32 34 30 33 30 35 31 32 33 34 35 36 2E 35 5A", true, Utc(2024, 3, 5, 12, 34, 56)},  // fraction
      {"17 0D 32 34 31 33 30 35 31 32 33 34 35 36 5A", false, {}},  // month 13
      {"17 0D 32 34 30 32 33 30 31 32 33 34 35 36 5A", false, {}},  // 30 February
      {"17 0C 32 34 30 33 30 35 31 32 33 34 35 36", false, {}},     // no zone
      {"18 05 31 39 39 39 5A", false, {}},                          // too short
  };
  for (const auto& c : cases) {
    auto item = Hex(c.item);
    CRYPTOAPI_BLOB ib = View(item);
    FILETIME ft{};
    bool ok = true;
    try {
      CVLAsnSequence s;
      s.AddEncoded(&ib).ReadFileTime(ft);
    } catch (const vl::com_error& e) {
      ok = false;
      // Every rejected text throws CRYPT_E_ASN1_CORRUPT, whatever is wrong with it.
      EXPECT_EQ(e.Error(), CRYPT_E_ASN1_CORRUPT) << c.item;
    }
    EXPECT_EQ(ok, c.ok) << c.item;
    if (c.ok) {
      EXPECT_EQ(vl::FileTimeToU64(ft), vl::FileTimeToU64(c.want)) << c.item;
    }
  }
}

TEST(Asn, FailedAddsRaiseAndAddNothing) {
  CVLAsnSequence s;
  s.AddULong(1);
  auto garbage = Hex("04 05 01");
  // garbage declares 5 content bytes but carries 1, so it is not valid DER.
  CRYPTOAPI_BLOB g = View(garbage), empty{0, nullptr};
  auto expectThrow = [&](const std::function<void()>& f, HRESULT want) {
    try {
      f();
      ADD_FAILURE() << "no throw";
    } catch (const vl::com_error& e) {
      EXPECT_EQ(e.Error(), want);
    }
  };
  expectThrow([&] { s.AddEncoded(nullptr); }, E_POINTER);
  expectThrow([&] { s.AddEncoded(&empty); }, E_INVALIDARG);
  expectThrow([&] { s.AddEncoded(&g); }, NTE_BAD_DATA);
  // Year 10000 has no time encoding.
  expectThrow([&] { s.AddFileTime(vl::U64ToFileTime(0x7FFFFFFFFFFFFFFFull / 3)); }, vl::kCryptBadEncode);
  // None of the failing adds left an item behind.
  EXPECT_EQ(s.Count(), 1u);
}

TEST(Asn, MalformedSequencesFailAndKeepTheList) {
  const char* cases[] = {
      "",                       // nothing
      "30",                     // no length
      "30 03 02 01",            // content shorter than its length
      "30 80 02 01 01 00 00",   // indefinite length
      "30 85 00 00 00 00 03",   // five length bytes
      "30 84 FF FF FF FF 00",   // long form past the end
      "30 82 00",               // long form truncated
      "30 03 02 05 01",         // element length past the sequence
      "30 04 02 81 05 01",      // element long form past the sequence
      "30 02 02 01 01",         // trailing bytes after the sequence
      "31 03 02 01 01",         // SET, not SEQUENCE
      "04 03 02 01 01",         // wrong outer tag
      "30 03 1F 81 01",         // high tag number truncated
      "30 01 00",               // element without a length
      "30 04 30 04 30 02",       // inner element longer than the sequence
  };
  CVLAsnSequence s;
  s.AddULong(7);
  // Each input must fail while the one earlier item stays in place: wrong or SET tags, indefinite
  // or over-long length forms, lengths that overrun the buffer or the sequence, and bytes trailing
  // after the sequence.
  for (const char* c : cases) {
    auto bytes = Hex(c);
    CRYPTOAPI_BLOB b = View(bytes);
    EXPECT_FALSE(s.Decode(&b)) << c;
    ASSERT_EQ(s.Count(), 1u) << c;
  }
  EXPECT_FALSE(s.Decode(nullptr));
  uint32_t v = 0;
  s.ReadULong(v);
  // The earlier list is intact, and so is its read position.
  EXPECT_EQ(v, 7u);
  // Nested garbage inside a well-formed element is kept as an opaque item and only fails
  // when read as a sequence.
  CVLAsnSequence n = Decoded("30 04 30 02 05 05");
  CVLAsnSequence inner;
  EXPECT_FALSE(n.ReadSequence(inner));
}

// The list writes and reads unsigned longs and wide strings itself: byte for byte what the
// value blobs encode, and the values the blobs decode.
TEST(Asn, ListFormsMatchTheValueBlobs) {
  // Encodes any value blob and returns its hex, expecting the encode to succeed.
  auto blobHex = [](const CVLAnyBlob& b) {
    CHeapBlob enc;
    EXPECT_NE(b.Encode(enc), nullptr);
    return ToHex(enc);
  };
  // The values sit at each byte boundary, on both sides of the high bit that forces an extra
  // leading 00.
  for (uint32_t v : {0u, 1u, 0x7Fu, 0x80u, 0xFFu, 0x100u, 0x7FFFu, 0x8000u, 0xFFFFu, 0x10000u, 0x7FFFFFu,
                     0x800000u, 0x12345678u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    std::string hex = OnlyItem([&](CVLAsnSequence& s) { s.AddULong(v); });
    EXPECT_EQ(hex, blobHex(CVLULongBlob(v))) << v;
    CVLAsnSequence s;
    s.AddULong(v);
    uint32_t back = 7;
    s.ReadULong(back);
    EXPECT_EQ(back, v);
  }
  // The string has a NUL inside it; find returns npos for the other texts, so substr keeps them
  // whole.
  const std::u16string withNul(u"a\0b", 3);
  for (std::u16string_view text : {std::u16string_view(u""), std::u16string_view(u"A"),
                                   std::u16string_view(u"BenchValue15"), std::u16string_view(u"\u00E9\u20AC\U0001F600"),
                                   std::u16string_view(withNul)}) {
    std::string hex = OnlyItem([&](CVLAsnSequence& s) { s.AddString(text); });
    EXPECT_EQ(hex, blobHex(CVLWStrBlob(text)));
    std::u16string owned(text);
    // The NUL-terminated pointer form must encode exactly as the blob does with the same pointer.
    EXPECT_EQ(OnlyItem([&](CVLAsnSequence& s) { s.AddString(owned.c_str()); }), blobHex(CVLWStrBlob(owned.c_str())));
    CVLAsnSequence s;
    s.AddString(text);
    std::u16string back = u"unset";
    s.ReadString(back);
    CVLWStrBlob viaBlob;
    // The list's own read is compared with the blob decoding the very same encoded item.
    ASSERT_TRUE(viaBlob.DecodeFrom(s.Item(0)));
    EXPECT_EQ(back, viaBlob.Value());
    EXPECT_EQ(back, std::u16string(text.substr(0, text.find(u'\0'))));
  }
  // The null pointer gives the same zero-length form as in the first test, two bytes shorter than
  // the "" encoding.
  EXPECT_EQ(OnlyItem([](CVLAsnSequence& s) { s.AddString(static_cast<const WCHAR*>(nullptr)); }), "1E 00");
}
