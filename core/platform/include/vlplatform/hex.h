// Hexadecimal digits and numbers in narrow or UTF-16 text. Digits of either case; signs,
// prefixes, separators and length limits are the caller's own rules.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace vl {

// The value of a hex digit; -1 for any other character.
constexpr int HexDigit(char32_t c) noexcept {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

namespace detail {
template <class C>
constexpr size_t ScanHex(std::basic_string_view<C> s, uint64_t& v) noexcept {
  v = 0;
  size_t n = 0;
  for (; n < s.size(); ++n) {
    int d = HexDigit(static_cast<char32_t>(static_cast<std::make_unsigned_t<C>>(s[n])));
    if (d < 0) break;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return n;
}
}  // namespace detail

// The hex digits at the start of s: how many there are, and their value in v (its low 64
// bits when there are more than 16); 0 and v = 0 when s starts with none.
constexpr size_t ScanHex(std::string_view s, uint64_t& v) noexcept { return detail::ScanHex(s, v); }
constexpr size_t ScanHex(std::u16string_view s, uint64_t& v) noexcept { return detail::ScanHex(s, v); }

// All of s as hex digits, 1 to maxDigits of them (maxDigits at most 16); false for an
// empty or longer text or any other character.
constexpr bool ParseHex(std::string_view s, size_t maxDigits, uint64_t& v) noexcept {
  return !s.empty() && s.size() <= maxDigits && ScanHex(s, v) == s.size();
}
constexpr bool ParseHex(std::u16string_view s, size_t maxDigits, uint64_t& v) noexcept {
  return !s.empty() && s.size() <= maxDigits && ScanHex(s, v) == s.size();
}

// All of s as an unsigned number in base 10 or 16, no larger than limit: at least one digit
// and nothing else. v is set only on success.
bool ParseNumber(std::string_view s, unsigned base, uint64_t limit, uint64_t& v) noexcept;

}  // namespace vl

VL_PLATFORM_API_END
