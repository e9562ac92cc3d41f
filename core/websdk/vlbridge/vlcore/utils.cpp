#include "vlcore/utils.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "vlcommon/trace.h"

namespace vlcore {

namespace {

// base64url (RFC 4648, section 5) without padding.
std::string Base64Url(const unsigned char* p, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) s += kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) s += kAlphabet[v & 63];
  }
  return s;
}

}  // namespace

bool generateRandomUserName(std::string& out) {
  VL_TRACE_SCOPE("vlcore::generateRandomUserName");
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    unsigned long e = ERR_get_error();
    char text[64];
    std::snprintf(text, sizeof text, "Cannot generate random: %d", e ? static_cast<int>(ERR_GET_REASON(e)) : 6);
    ERR_clear_error();
    throw std::runtime_error(text);
  }
  out = Base64Url(bytes, sizeof bytes);
  return true;
}

void splitString(const std::string& text, std::vector<std::string>& out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t sep = text.find(';', start);
    if (sep == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, sep - start));
    start = sep + 1;
  }
}

namespace registry {

bool readStringValue(vl::RegHive root, std::u16string_view subkey, std::u16string_view name, std::u16string& out) {
  try {
    vl::RegKey key;
    if (vl::RegKey::Open(root, subkey, vl::KEY_READ, key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS) return false;
    if ((type != vl::REG_SZ && type != vl::REG_EXPAND_SZ) || data.size() <= 1) return false;
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    if (text.empty()) return false;
    out = std::move(text);
    return true;
  } catch (...) {
    return false;
  }
}

bool enumerateSubKeys(std::u16string_view path, std::vector<std::u16string>& out) {
  // Room for 259 units with the terminating zero, as the enumeration offers.
  constexpr size_t kMaxName = 258;
  try {
    out.clear();
    vl::RegKey key;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, key) != ERROR_SUCCESS) return false;
    for (DWORD i = 0;; ++i) {
      std::u16string name;
      LSTATUS st = key.EnumKey(i, name);
      if (st == ERROR_SUCCESS && name.size() > kMaxName) st = ERROR_MORE_DATA;
      if (st == ERROR_MORE_DATA) continue;
      if (st != ERROR_SUCCESS) break;
      if (!name.empty()) out.push_back(std::move(name));
    }
    return true;
  } catch (...) {
    out.clear();
    return false;
  }
}

}  // namespace registry
}  // namespace vlcore
