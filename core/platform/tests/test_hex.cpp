#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vlplatform/hex.h"

using namespace vl;

static_assert(HexDigit(U'0') == 0 && HexDigit(U'9') == 9 && HexDigit(U'a') == 10 && HexDigit(U'F') == 15);
static_assert(HexDigit(U'g') == -1 && HexDigit(U'/') == -1 && HexDigit(U':') == -1 && HexDigit(U'@') == -1);

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  for (char32_t c = 0; c < 0x180; ++c) {
    int expected = c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0')
                   : c >= U'a' && c <= U'f' ? static_cast<int>(c - U'a') + 10
                   : c >= U'A' && c <= U'F' ? static_cast<int>(c - U'A') + 10
                                            : -1;
    EXPECT_EQ(HexDigit(c), expected) << static_cast<unsigned>(c);
  }
  // Fullwidth digits and letters, and a narrow byte above 0x7F, are no digits.
  EXPECT_EQ(HexDigit(U'\uFF10'), -1);
  EXPECT_EQ(HexDigit(U'\uFF21'), -1);
  uint64_t v = 1;
  EXPECT_EQ(ScanHex(std::string_view("\xB1"), v), 0u);
}

TEST(Hex, ScanReadsTheLeadingDigits) {
  struct Case {
    std::string_view text;
    size_t digits;
    uint64_t value;
  } cases[] = {
      {"", 0, 0},
      {"x12", 0, 0},
      {"0", 1, 0},
      {"1a2B", 4, 0x1A2B},
      {"ffFF-00", 4, 0xFFFF},
      {"0x10", 1, 0},  // a prefix is the caller's
      {"FFFFFFFFFFFFFFFF", 16, UINT64_MAX},
      {"123456789ABCDEF01", 17, 0x23456789ABCDEF01},  // beyond 16 digits: the low 64 bits
  };
  for (const Case& c : cases) {
    uint64_t v = 99;
    EXPECT_EQ(ScanHex(c.text, v), c.digits) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    std::u16string wide(c.text.begin(), c.text.end());
    v = 99;
    EXPECT_EQ(ScanHex(std::u16string_view(wide), v), c.digits) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  uint64_t v = 0;
  EXPECT_EQ(ScanHex(std::u16string_view(u"7\u0100"), v), 1u);  // a UTF-16 unit whose low byte is 0 is no digit
  EXPECT_EQ(ScanHex(std::u16string_view(u"\u0141"), v), 0u);   // nor one whose low byte reads 'A'
}

TEST(Hex, ParseTakesOnlyDigitsWithinTheLength) {
  struct Case {
    std::string_view text;
    size_t maxDigits;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"", 8, false, 0},        {"0", 8, true, 0},          {"deadBEEF", 8, true, 0xDEADBEEF},
      {"100000000", 8, false, 0}, {"12 ", 8, false, 0},     {" 12", 8, false, 0},
      {"+1", 8, false, 0},      {"0x1", 8, false, 0},       {"ab", 2, true, 0xAB},
      {"abc", 2, false, 0},     {"FFFFFFFFFFFFFFFF", 16, true, UINT64_MAX},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(ParseHex(c.text, c.maxDigits, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
    std::u16string wide(c.text.begin(), c.text.end());
    EXPECT_EQ(ParseHex(std::u16string_view(wide), c.maxDigits, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  constexpr uint64_t kAtCompileTime = [] {
    uint64_t v = 0;
    return ParseHex(std::string_view("7fA0"), 4, v) ? v : 0;
  }();
  static_assert(kAtCompileTime == 0x7FA0);
}

TEST(Hex, NumberInEitherBaseWithinItsLimit) {
  struct Case {
    std::string_view text;
    unsigned base;
    uint64_t limit;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 10, 0, true, 0},
      {"", 10, 100, false, 0},
      {"4096", 10, 4096, true, 4096},
      {"4097", 10, 4096, false, 0},
      {"12a", 10, UINT64_MAX, false, 0},  // letters are no decimal digits
      {"-1", 10, UINT64_MAX, false, 0},
      {" 1", 10, UINT64_MAX, false, 0},
      {"18446744073709551615", 10, UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", 10, UINT64_MAX, false, 0},
      {"99999999999999999999", 10, UINT64_MAX, false, 0},
      {"ffff", 16, 0xFFFF, true, 0xFFFF},
      {"1FFFF", 16, 0xFFFF, false, 0},
      {"0x1", 16, UINT64_MAX, false, 0},  // a prefix is the caller's
      {"FFFFFFFFFFFFFFFF", 16, UINT64_MAX, true, UINT64_MAX},
      {"10000000000000000", 16, UINT64_MAX, false, 0},
      {"7", 16, 5, false, 0},  // a digit alone beyond a small limit
      {"5", 10, 5, true, 5},
      {"1", 8, UINT64_MAX, false, 0},  // only bases 10 and 16
  };
  for (const Case& c : cases) {
    uint64_t v = 1234;
    EXPECT_EQ(ParseNumber(c.text, c.base, c.limit, v), c.ok) << c.text << " base " << c.base;
    EXPECT_EQ(v, c.ok ? c.value : 1234) << c.text << " base " << c.base;  // untouched on failure
  }
}
