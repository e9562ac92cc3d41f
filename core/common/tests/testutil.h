// Small helpers shared by the core-library tests.
#pragma once
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "vlcommon/cryptblob.h"

namespace vltest {

// "04 10 00 11" -> bytes; spaces are ignored.
inline std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const CRYPTOAPI_BLOB& b) { return ToHex(b.pbData, b.cbData); }
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

inline CRYPTOAPI_BLOB View(std::vector<uint8_t>& v) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(v.size()), v.empty() ? nullptr : v.data()};
}

}  // namespace vltest
