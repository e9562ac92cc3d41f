#include "vlplatform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "vlplatform/error.h"
#include "vlplatform/hex.h"
#include "vlplatform/text.h"

namespace vl {

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::u16string GuidToWString(const GUID& g) { return Utf8ToUtf16(GuidToString(g)); }

namespace {
// The n hex digits of s at pos.
bool HexField(std::string_view s, size_t pos, size_t n, uint64_t& out) { return ParseHex(s.substr(pos, n), n, out); }
}  // namespace

std::optional<GUID> GuidFromString(std::string_view s, bool allowBare) {
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (!(allowBare && s.size() == 36)) {
    return std::nullopt;
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  GUID g{};
  uint64_t v;
  if (!HexField(s, 0, 8, v)) return std::nullopt;
  g.Data1 = static_cast<uint32_t>(v);
  if (!HexField(s, 9, 4, v)) return std::nullopt;
  g.Data2 = static_cast<uint16_t>(v);
  if (!HexField(s, 14, 4, v)) return std::nullopt;
  g.Data3 = static_cast<uint16_t>(v);
  static constexpr size_t kPos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!HexField(s, kPos[i], 2, v)) return std::nullopt;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  return g;
}

std::optional<GUID> GuidFromWString(std::u16string_view s, bool allowBare) {
  if (s.size() > 38) return std::nullopt;
  std::string n;
  for (char16_t c : s) {
    if (c > 0x7F) return std::nullopt;
    n.push_back(static_cast<char>(c));
  }
  return GuidFromString(n, allowBare);
}

GUID MakeGuid(std::string_view s) {
  auto g = GuidFromString(s, true);
  if (!g) ThrowHr(CO_E_CLASSSTRING);
  return *g;
}

std::array<uint8_t, 16> GuidToNetworkBytes(const GUID& g) {
  std::array<uint8_t, 16> b{};
  b[0] = static_cast<uint8_t>(g.Data1 >> 24);
  b[1] = static_cast<uint8_t>(g.Data1 >> 16);
  b[2] = static_cast<uint8_t>(g.Data1 >> 8);
  b[3] = static_cast<uint8_t>(g.Data1);
  b[4] = static_cast<uint8_t>(g.Data2 >> 8);
  b[5] = static_cast<uint8_t>(g.Data2);
  b[6] = static_cast<uint8_t>(g.Data3 >> 8);
  b[7] = static_cast<uint8_t>(g.Data3);
  std::memcpy(&b[8], g.Data4, 8);
  return b;
}

GUID GuidFromNetworkBytes(const uint8_t* b) {
  GUID g{};
  g.Data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}

std::array<uint8_t, 16> GuidToMemoryBytes(const GUID& g) {
  std::array<uint8_t, 16> b{};
  b[0] = static_cast<uint8_t>(g.Data1);
  b[1] = static_cast<uint8_t>(g.Data1 >> 8);
  b[2] = static_cast<uint8_t>(g.Data1 >> 16);
  b[3] = static_cast<uint8_t>(g.Data1 >> 24);
  b[4] = static_cast<uint8_t>(g.Data2);
  b[5] = static_cast<uint8_t>(g.Data2 >> 8);
  b[6] = static_cast<uint8_t>(g.Data3);
  b[7] = static_cast<uint8_t>(g.Data3 >> 8);
  std::memcpy(&b[8], g.Data4, 8);
  return b;
}

GUID GuidFromMemoryBytes(const uint8_t* b) {
  GUID g{};
  g.Data1 = (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | b[0];
  g.Data2 = static_cast<uint16_t>((b[5] << 8) | b[4]);
  g.Data3 = static_cast<uint16_t>((b[7] << 8) | b[6]);
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowHr(NTE_FAIL);
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

GUID NewGuid() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return GuidFromNetworkBytes(b);
}

}  // namespace vl
