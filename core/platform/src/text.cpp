#include "vlplatform/text.h"

#include <cstdio>
#include <cstring>

namespace vl {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; false (and advances one byte) on an invalid one.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  int n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return false;
  }
  size_t j = i + 1;
  for (int k = 0; k < n; ++k, ++j) {
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i = j;
  return true;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool DecodeUtf16(std::u16string_view s, size_t& i, char32_t& cp) {
  char16_t c = s[i++];
  if (c < 0xD800 || c > 0xDFFF) {
    cp = c;
    return true;
  }
  if (c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    cp = 0x10000 + ((char32_t{c} - 0xD800) << 10) + (char32_t{s[i]} - 0xDC00);
    ++i;
    return true;
  }
  return false;
}

}  // namespace

bool Utf8ToUtf16Strict(std::string_view s, std::u16string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!DecodeUtf8(s, i, cp)) return false;
    AppendUtf16(out, cp);
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!DecodeUtf8(s, i, cp)) cp = kReplacement;
    AppendUtf16(out, cp);
  }
  return out;
}

bool Utf16ToUtf8Strict(std::u16string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!DecodeUtf16(s, i, cp)) return false;
    AppendUtf8(out, cp);
  }
  return true;
}

bool IsValidUtf16(std::u16string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!DecodeUtf16(s, i, cp)) return false;
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!DecodeUtf16(s, i, cp)) cp = kReplacement;
    AppendUtf8(out, cp);
  }
  return out;
}

size_t WcsLen(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

char16_t ToUpper(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A alternates upper/lower, with the run 0x139-0x148 and 0x179-0x17E offset by one.
    bool oddRun = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (oddRun) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

char16_t ToLower(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 0x20) : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    bool oddRun = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (oddRun) return (c % 2 == 1) ? static_cast<char16_t>(c + 1) : c;
    return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  return c;
}

std::u16string ToUpper(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = ToUpper(c);
  return r;
}

std::u16string ToLower(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = ToLower(c);
  return r;
}

std::string ToLowerAscii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return r;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (x == y) continue;
    if (x < 0x80 && y < 0x80) {
      x = (x >= 'a' && x <= 'z') ? static_cast<char16_t>(x - 0x20) : x;
      y = (y >= 'a' && y <= 'z') ? static_cast<char16_t>(y - 0x20) : y;
    } else {
      x = ToUpper(x);
      y = ToUpper(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareNoCase(std::string_view a, std::string_view b) { return CompareNoCase(Utf8ToUtf16(a), Utf8ToUtf16(b)); }

std::vector<std::u16string> Split(std::u16string_view s, char16_t sep) {
  std::vector<std::u16string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::u16string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::u16string_view TrimView(std::u16string_view s) {
  auto ws = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// ---- formatting ----

namespace {

template <class Ch>
void AppendAscii(std::basic_string<Ch>& out, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<Ch>(static_cast<unsigned char>(s[i])));
}

// Appends the text with printf width/precision rules; precision counts output units.
template <class Ch>
void AppendPadded(std::basic_string<Ch>& out, std::basic_string_view<Ch> text, bool left, int width, int prec) {
  if (prec >= 0 && static_cast<size_t>(prec) < text.size()) text = text.substr(0, static_cast<size_t>(prec));
  size_t pad = (width > 0 && static_cast<size_t>(width) > text.size()) ? static_cast<size_t>(width) - text.size() : 0;
  if (!left) out.append(pad, static_cast<Ch>(' '));
  out.append(text);
  if (left) out.append(pad, static_cast<Ch>(' '));
}

template <class Ch>
std::basic_string<Ch> FromNarrow(const char* s) {
  if constexpr (sizeof(Ch) == 1) {
    return std::string(s);
  } else {
    return Utf8ToUtf16(s);
  }
}

template <class Ch>
std::basic_string<Ch> FromWide(const char16_t* s) {
  if constexpr (sizeof(Ch) == 1) {
    return Utf16ToUtf8(std::u16string_view(s, WcsLen(s)));
  } else {
    return std::u16string(s, WcsLen(s));
  }
}

// wideMode: the conventions of the wide functions (%s is wide).
template <class Ch>
void FormatEngine(const Ch* fmt, va_list ap, std::basic_string<Ch>& out, bool wideMode) {
  if (!fmt) return;
  va_list args;
  va_copy(args, ap);
  for (const Ch* p = fmt; *p;) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const Ch* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    std::string flags;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') flags.push_back(static_cast<char>(*p++));
    int width = -1;
    if (*p == '*') {
      width = va_arg(args, int);
      if (width < 0) {
        flags.push_back('-');
        width = -width;
      }
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = 0;
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    int prec = -1;
    if (*p == '.') {
      ++p;
      prec = 0;
      if (*p == '*') {
        prec = va_arg(args, int);
        if (prec < 0) prec = -1;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') prec = prec * 10 + (*p++ - '0');
      }
    }
    // Length: 0 none, 'h', 'H' (hh), 'l', 'L' (ll / I64), 'z', 'j', 't', 'D' (long double), 'w'.
    char len = 0;
    if (*p == 'h') {
      ++p;
      len = 'h';
      if (*p == 'h') {
        ++p;
        len = 'H';
      }
    } else if (*p == 'l') {
      ++p;
      len = 'l';
      if (*p == 'l') {
        ++p;
        len = 'L';
      }
    } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
      p += 3;
      len = 'L';
    } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
      p += 3;
    } else if (*p == 'I') {
      ++p;
      len = 'z';
    } else if (*p == 'z' || *p == 'j' || *p == 't') {
      len = static_cast<char>(*p++);
    } else if (*p == 'L') {
      ++p;
      len = 'D';
    } else if (*p == 'w') {
      ++p;
      len = 'w';
    }
    Ch conv = *p;
    if (!conv) {
      // Dangling '%': copy it literally.
      for (const Ch* q = start; q < p; ++q) out.push_back(*q);
      break;
    }
    ++p;
    bool left = flags.find('-') != std::string::npos;
    std::string spec = "%";
    spec += flags;
    if (width >= 0) spec += std::to_string(width);
    if (prec >= 0) {
      spec += '.';
      spec += std::to_string(prec);
    }
    char buf[512];
    int n = 0;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        std::string s = spec;
        char c = static_cast<char>(conv);
        if (len == 'L' || len == 'j') {
          s += "ll";
          s += c;
          if (c == 'd' || c == 'i')
            n = std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, long long));
          else
            n = std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, unsigned long long));
        } else if (len == 'l' || len == 'z' || len == 't') {
          s += "l";
          s += c;
          if (c == 'd' || c == 'i')
            n = std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, long));
          else
            n = std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, unsigned long));
        } else {
          if (len == 'h') s += "h";
          if (len == 'H') s += "hh";
          s += c;
          if (c == 'd' || c == 'i')
            n = std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, int));
          else
            n = std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, unsigned int));
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        std::string s = spec;
        if (len == 'D') {
          s += "L";
          s += static_cast<char>(conv);
          n = std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, long double));
        } else {
          s += static_cast<char>(conv);
          n = std::snprintf(buf, sizeof buf, s.c_str(), va_arg(args, double));
        }
        break;
      }
      case 'p': {
        n = std::snprintf(buf, sizeof buf, (spec + "p").c_str(), va_arg(args, void*));
        break;
      }
      case 'c':
      case 'C': {
        bool wideArg = (conv == 'C') ? !wideMode : wideMode;
        if (len == 'h') wideArg = false;
        if (len == 'l' || len == 'w') wideArg = true;
        int v = va_arg(args, int);
        std::basic_string<Ch> t;
        if (wideArg) {
          char16_t w[2] = {static_cast<char16_t>(v), 0};
          t = FromWide<Ch>(w);
        } else {
          char c[2] = {static_cast<char>(v), 0};
          if constexpr (sizeof(Ch) == 1)
            t = c;
          else
            t.push_back(static_cast<Ch>(static_cast<unsigned char>(c[0])));
        }
        AppendPadded<Ch>(out, t, left, width, -1);
        continue;
      }
      case 's':
      case 'S': {
        bool wideArg = (conv == 'S') ? !wideMode : wideMode;
        if (len == 'h') wideArg = false;
        if (len == 'l' || len == 'w') wideArg = true;
        std::basic_string<Ch> t;
        if (wideArg) {
          const char16_t* w = va_arg(args, const char16_t*);
          t = w ? FromWide<Ch>(w) : FromNarrow<Ch>("(null)");
        } else {
          const char* s = va_arg(args, const char*);
          t = FromNarrow<Ch>(s ? s : "(null)");
        }
        AppendPadded<Ch>(out, t, left, width, prec);
        continue;
      }
      case 'n':
        // Never write through the argument list.
        (void)va_arg(args, void*);
        continue;
      default:
        // Unknown conversion: copy it literally.
        for (const Ch* q = start; q < p; ++q) out.push_back(*q);
        continue;
    }
    if (n > 0) AppendAscii(out, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
  }
  va_end(args);
}

}  // namespace

std::string FormatV(const char* fmt, va_list ap) {
  std::string out;
  FormatEngine<char>(fmt, ap, out, false);
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string r = FormatV(fmt, ap);
  va_end(ap);
  return r;
}

std::string FormatA(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string r = FormatV(fmt, ap);
  va_end(ap);
  return r;
}

std::u16string FormatWV(const char16_t* fmt, va_list ap) {
  std::u16string out;
  FormatEngine<char16_t>(fmt, ap, out, true);
  return out;
}

std::u16string FormatW(const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::u16string r = FormatWV(fmt, ap);
  va_end(ap);
  return r;
}

}  // namespace vl
