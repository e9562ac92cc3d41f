#include "vlplatform/hex.h"

namespace vl {

bool ParseNumber(std::string_view s, unsigned base, uint64_t limit, uint64_t& v) noexcept {
  if (s.empty() || (base != 10 && base != 16)) return false;
  uint64_t r = 0;
  for (char c : s) {
    int d = HexDigit(static_cast<unsigned char>(c));
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    const uint64_t digit = static_cast<uint64_t>(d);
    if (digit > limit || r > (limit - digit) / base) return false;
    r = r * base + digit;
  }
  v = r;
  return true;
}

}  // namespace vl
