// UTF-16 wide text (char16_t), UTF-8 narrow text, conversions, case-insensitive compare
// and printf-style formatting that takes UTF-16 string arguments.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "vlplatform/types.h"

namespace vl {

// Invalid input sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// Strict forms: false on any invalid sequence.
bool Utf8ToUtf16Strict(std::string_view s, std::u16string& out);
bool Utf16ToUtf8Strict(std::u16string_view s, std::string& out);
// True when s holds no unpaired surrogate (what Utf16ToUtf8Strict accepts), without converting.
bool IsValidUtf16(std::u16string_view s);
inline std::u16string W(std::string_view s) { return Utf8ToUtf16(s); }
inline std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// Length of a null-terminated UTF-16 string.
size_t WcsLen(const char16_t* s);

// Simple case mapping (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic), enough for
// registry names, account names and file names.
char16_t ToUpper(char16_t c);
char16_t ToLower(char16_t c);
std::u16string ToUpper(std::u16string_view s);
std::u16string ToLower(std::u16string_view s);
std::string ToLowerAscii(std::string_view s);
// <0, 0, >0 comparing the upper-case forms.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
int CompareNoCase(std::string_view a, std::string_view b);  // UTF-8 input
inline bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return CompareNoCase(a, b) == 0; }
inline bool EqualsNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

struct LessNoCase {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return CompareNoCase(a, b) < 0; }
};

// printf-style formatting.
// Narrow form (as sprintf): %s and %hs take const char* (UTF-8), %ls, %ws and %S take
// const char16_t*; %c takes a narrow char, %lc and %C a char16_t.
// Wide form (as swprintf): %s, %ls and %ws take const char16_t*, %hs and %S take const
// char* (UTF-8); %c and %lc take a char16_t, %hc and %C a narrow char.
// Numbers, width, precision, '*' and the flags behave as in printf; %I64d/%I64u/%I64x
// are accepted as 64-bit; a null string argument prints "(null)".
std::string FormatV(const char* fmt, va_list ap);
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::u16string FormatWV(const char16_t* fmt, va_list ap);
std::u16string FormatW(const char16_t* fmt, ...);
// Unchecked narrow form for formats that carry wide-string conversions the compiler
// would warn about.
std::string FormatA(const char* fmt, ...);

// Splits s at every sep; empty pieces are kept.
std::vector<std::u16string> Split(std::u16string_view s, char16_t sep);
std::u16string_view TrimView(std::u16string_view s);

}  // namespace vl

VL_PLATFORM_API_END
