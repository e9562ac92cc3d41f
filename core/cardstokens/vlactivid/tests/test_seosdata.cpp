// The exchange record and card data value readers on records the exports do not reach
// whole: extra, missing and mistyped items.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cardstokens/vlactivid/seosdata.h"
#include "vlcommon/asn.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes the built sequence. A failed Encode marks the test failed, but this still returns
// whatever bytes out holds.
Bytes Encode(CVLAsnSequence& seq) {
  CHeapBlob out;
  EXPECT_TRUE(seq.Encode(out));
  return Bytes(out.pbData, out.pbData + out.cbData);
}

// Null strings become "<null>", so an unread field never compares equal to an empty or real
// expected value.
std::u16string Str(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(u"<null>"); }
Bytes Blob(const CHeapBlob& b) { return b.pbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes{}; }

TEST(SeosData, ReadTakesWhatDecodes) {
  struct Case {
    const char* name;
    std::function<void(CVLAsnSequence&)> build;
    BYTE version;
    std::u16string reader, user, code;
    Bytes id, record;
  };
  // Items are read by position: version, reader, user, domain (not checked here), code, card ID,
  // user record. A mistyped item leaves only its own field unset, and later items are still read.
  // Anything past the seventh item is ignored. When the first item is not a number, the expected
  // version is 1.
  const Case cases[] = {
      {"all seven and extras",
       [](CVLAsnSequence& s) {
         s.AddULong(1).AddString(u"R").AddString(u"u").AddString(u"d").AddString(u"c");
         s.AddBlob(2, "\x01\x02").AddBlob(1, "\x03").AddString(u"extra").AddULong(9);
       },
       1, u"R", u"u", u"c", {1, 2}, {3}},
      {"mistyped items",
       [](CVLAsnSequence& s) {
         s.AddString(u"not a number").AddULong(5).AddString(u"u").AddBlob(1, "\x07").AddString(u"c");
         s.AddString(u"not octets").AddBlob(1, "\x03");
       },
       1, u"<null>", u"u", u"c", {}, {3}},
      {"version 2, nothing else", [](CVLAsnSequence& s) { s.AddULong(2); }, 2, u"<null>", u"<null>", u"<null>", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVLAsnSequence seq;
    c.build(seq);
    const Bytes bytes = Encode(seq);
    CRYPTOAPI_BLOB in{DWORD(bytes.size()), const_cast<BYTE*>(bytes.data())};
    SeosData d;
    d.Read(&in);
    EXPECT_EQ(d.m_bVersion, c.version);
    EXPECT_EQ(Str(d.m_bsCardReader), c.reader);
    EXPECT_EQ(Str(d.m_bsUser), c.user);
    EXPECT_EQ(Str(d.m_bsCode), c.code);
    EXPECT_EQ(Blob(d.m_dbCardID), c.id);
    EXPECT_EQ(Blob(d.m_dbUserRecord), c.record);
  }
}

// A card value is a SEQUENCE of OCTET STRINGs: the first gives the card ID, the second gives the
// user record, and a third is ignored.
TEST(SeosData, CardValueItems) {
  const struct {
    const char* name;
    Bytes value;
    Bytes id, record;
  } cases[] = {
      {"two", {0x30, 0x07, 0x04, 0x01, 0x0A, 0x04, 0x02, 0x0B, 0x0C}, {0x0A}, {0x0B, 0x0C}},
      {"one", {0x30, 0x03, 0x04, 0x01, 0x0A}, {0x0A}, {}},
      {"three", {0x30, 0x09, 0x04, 0x01, 0x0A, 0x04, 0x01, 0x0B, 0x04, 0x01, 0x0C}, {0x0A}, {0x0B}},
      {"trailing garbage", {0x30, 0x03, 0x04, 0x01, 0x0A, 0x00}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeosData d;
    // The preset ID shows that ReadCardValue replaces it. With one item it becomes 0x0A; with
    // bytes after the sequence, both fields end empty.
    d.m_dbCardID.Set(1, "\x55");
    d.ReadCardValue(c.value.data(), DWORD(c.value.size()));
    EXPECT_EQ(Blob(d.m_dbCardID), c.id);
    EXPECT_EQ(Blob(d.m_dbUserRecord), c.record);
  }
}

// A missing ID and an all-zero one both count as missing. Each GenerateCardId gives a fresh 8-byte
// value, checked by comparing two calls.
TEST(SeosData, GeneratedIdsAreEightNonZeroBytes) {
  SeosData d;
  EXPECT_TRUE(d.CardIdMissing());
  d.m_dbCardID.Set(3, "\0\0\0");
  EXPECT_TRUE(d.CardIdMissing());
  d.GenerateCardId();
  EXPECT_FALSE(d.CardIdMissing());
  const Bytes first = Blob(d.m_dbCardID);
  EXPECT_EQ(first.size(), 8u);
  d.GenerateCardId();
  EXPECT_NE(Blob(d.m_dbCardID), first);
}

}  // namespace
