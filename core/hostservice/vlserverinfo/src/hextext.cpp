#include "hextext.h"

#include "vlplatform/hex.h"

namespace vlsi {

namespace {

// The magnitude limited to max (overflow set beyond it) and the sign.
uint64_t Convert(std::u16string_view s, uint64_t max) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) neg = s[i++] == u'-';
  if (i + 2 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X') && vl::HexDigit(s[i + 2]) >= 0) i += 2;
  uint64_t v = 0;
  bool any = false, overflow = false;
  for (; i < s.size() && vl::HexDigit(s[i]) >= 0; ++i) {
    any = true;
    if (overflow) continue;
    if (v > (max >> 4)) {
      overflow = true;
      continue;
    }
    v = (v << 4) | static_cast<uint64_t>(vl::HexDigit(s[i]));
  }
  if (!any) return 0;
  if (overflow) return max;
  return neg ? ((~v + 1) & max) : v;
}

}  // namespace

uint64_t HexToU64(std::u16string_view s) { return Convert(s, UINT64_MAX); }
uint32_t HexToU32(std::u16string_view s) { return static_cast<uint32_t>(Convert(s, UINT32_MAX)); }

}  // namespace vlsi
