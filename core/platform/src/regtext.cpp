/*
 * Reads and writes a line-based registry text format: a header line, an end line in some formats,
 * bracketed key sections, "!name arg" attribute lines and value lines of the form name=data. It
 * also converts UTF-16 text to and from its little-endian byte form. ParseRegTextImpl walks the
 * text line by line and hands each value line to ParseQuoted and ParseValueData; ParseRegText and
 * ParseRegFile only choose the header, the end line and whether removals are allowed.
 * FormatRegValue and FormatRegSection produce lines in the syntax the parser accepts. On any parse
 * failure the output is reset to an empty RegTextFile and the error reads "line N: reason".
 */
#include "vlplatform/regtext.h"

#include <cstdio>

#include "vlplatform/hex.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vl {

namespace {

// Spaces and tabs are stripped at both ends, but '\r' only at the end, which drops the carriage
// return of CRLF line endings.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses a quoted string at the start of s ("..." with \\ and \" escapes); rest is what
// follows the closing quote.
bool ParseQuoted(std::string_view s, std::u16string& out, std::string_view& rest, std::string& why) {
  if (s.empty() || s[0] != '"') {
    why = "expected '\"'";
    return false;
  }
  std::string u8;
  size_t i = 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
        why = "bad escape in quoted text (only \\\\ and \\\" are allowed)";
        return false;
      }
      u8 += s[++i];
    } else {
      u8 += c;
    }
  }
  // The loop ran out of text without reaching a closing quote.
  if (i >= s.size()) {
    why = "missing closing '\"'";
    return false;
  }
  // The bytes are gathered as UTF-8 and converted only once the string is complete, so one
  // ill-formed sequence rejects the whole string.
  if (!Utf8ToUtf16Strict(u8, out)) {
    why = "invalid UTF-8 text";
    return false;
  }
  rest = s.substr(i + 1);
  return true;
}

// Empty or blank input gives zero bytes. A trailing comma ("01,") leaves an empty last item, which
// fails the two-digit check, and so do "1" and "001".
bool ParseHexBytes(std::string_view s, std::vector<uint8_t>& out, std::string& why) {
  out.clear();
  s = Trim(s);
  if (s.empty()) return true;
  size_t pos = 0;
  while (true) {
    size_t comma = s.find(',', pos);
    std::string_view item = Trim(s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    uint64_t v;
    if (item.size() != 2 || !ParseHex(item, 2, v)) {  // a byte is always two digits
      why = "bad hex byte '" + std::string(item) + "'";
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}

// "-" marks the value for removal and is accepted only when allowRemove is set. Data that is not a
// quoted string, dword: or hex is rejected.
bool ParseValueData(std::string_view s, bool allowRemove, RegTextValue& v, std::string& why) {
  s = Trim(s);
  if (s == "-") {
    if (!allowRemove) {
      why = "value removal is not allowed here";
      return false;
    }
    v.remove = true;
    return true;
  }
  if (!s.empty() && s[0] == '"') {
    std::u16string text;
    std::string_view rest;
    if (!ParseQuoted(s, text, rest, why)) return false;
    if (!Trim(rest).empty()) {
      why = "unexpected text after the closing '\"'";
      return false;
    }
    v.type = REG_SZ;
    v.data = RegStringBytes(text);
    return true;
  }
  // The prefix is matched case-insensitively. The number is stored little-endian: dword:0000012c
  // becomes the bytes 2c 01 00 00.
  if (s.size() >= 6 && EqualsNoCase(s.substr(0, 6), "dword:")) {
    uint64_t n;
    if (!ParseHex(Trim(s.substr(6)), 8, n)) {
      why = "bad dword (expected up to 8 hex digits)";
      return false;
    }
    v.type = REG_DWORD;
    v.data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
              static_cast<uint8_t>(n >> 24)};
    return true;
  }
  // "hex:" gives REG_BINARY. "hex(t):" takes t in hex, so hex(b) means type 11. The prefix is
  // matched case-insensitively.
  if (s.size() >= 3 && EqualsNoCase(s.substr(0, 3), "hex")) {
    std::string_view r = s.substr(3);
    DWORD type = REG_BINARY;
    if (!r.empty() && r[0] == '(') {
      size_t close = r.find(')');
      uint64_t t;
      if (close == std::string_view::npos || !ParseHex(r.substr(1, close - 1), 8, t)) {
        why = "bad hex(type)";
        return false;
      }
      type = static_cast<DWORD>(t);
      r = r.substr(close + 1);
    }
    if (r.empty() || r[0] != ':') {
      why = "expected ':' after hex";
      return false;
    }
    v.type = type;
    return ParseHexBytes(r.substr(1), v.data, why);
  }
  why = "unrecognised value data";
  return false;
}

// The text is converted to UTF-8 first, and then only backslash and quote are escaped. This is the
// inverse of ParseQuoted.
void AppendQuoted(std::string& out, std::u16string_view s) {
  out += '"';
  for (char c : Utf16ToUtf8(s)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// True when data is exactly text + one terminator, printable and well-formed.
bool PlainString(const std::vector<uint8_t>& data, std::u16string& text) {
  // The size must be even and at least 2, and the last UTF-16 unit must be zero. Bytes 41 00 00 00
  // give n = 1 and the text "A".
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  size_t n = data.size() / 2 - 1;
  if (data[2 * n] != 0 || data[2 * n + 1] != 0) return false;
  text.resize(n);
  for (size_t i = 0; i < n; ++i) {
    char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // Control characters, including an embedded zero, would not round-trip through a quoted line.
    // Returning false sends the value to the hex form instead.
    if (c < 0x20 || c == 0x7F) return false;
    text[i] = c;
  }
  std::string tmp;
  // The strict conversion rejects unpaired surrogates, which quoted UTF-8 text could not carry.
  return Utf16ToUtf8Strict(text, tmp);
}

}  // namespace

namespace {

// endLine: when not empty, the file must hold this line after its last section; only
// blank lines may follow it.
// How many lines up to the next section line start a value: what a section holds at most.
size_t ValueLinesAhead(std::string_view text, size_t pos) {
  // Continuation lines start with hex digits after trimming, so they are not counted. The count
  // serves only as a reserve() hint.
  size_t n = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = Trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty() && line[0] == '[') break;
    if (!line.empty() && (line[0] == '"' || line[0] == '@')) ++n;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return n;
}

// Parses the whole text into out. The header must be the first line exactly, after trimming; blank
// or comment lines before it fail.
bool ParseRegTextImpl(std::string_view text, std::string_view header, std::string_view endLine, bool allowRemove,
                      RegTextFile& out, std::string& error) {
  out = RegTextFile{};
  // A UTF-8 byte order mark before the header is skipped.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  int lineNo = 0;
  size_t pos = 0;
  bool haveHeader = false;
  bool haveEnd = false;
  auto fail = [&](int line, const std::string& why) {
    error = "line " + std::to_string(line) + ": " + why;
    out = RegTextFile{};
    return false;
  };
  while (pos < text.size() || (!haveHeader && pos == text.size())) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    int startLine = lineNo;
    std::string_view line = Trim(raw);
    if (!haveHeader) {
      if (line != header) return fail(lineNo, "expected the header line \"" + std::string(header) + "\"");
      haveHeader = true;
      continue;
    }
    if (line.empty()) continue;
    // This check comes before the ';' check, so even a comment after the end line fails. Blank
    // lines are still allowed.
    if (haveEnd) return fail(lineNo, "text after the end line \"" + std::string(endLine) + "\"");
    if (line[0] == ';') continue;
    if (!endLine.empty() && line == endLine) {
      haveEnd = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') return fail(lineNo, "missing ']'");
      RegTextSection sec;
      std::string_view inner = line.substr(1, line.size() - 2);
      // "[-path]" marks the key for removal only when allowRemove is set; otherwise the '-' stays
      // part of the path.
      if (allowRemove && !inner.empty() && inner[0] == '-') {
        sec.remove = true;
        inner.remove_prefix(1);
      }
      if (!Utf8ToUtf16Strict(inner, sec.path)) return fail(lineNo, "invalid UTF-8 key name");
      sec.line = lineNo;
      sec.values.reserve(ValueLinesAhead(text, pos));
      out.sections.push_back(std::move(sec));
      continue;
    }
    // Attribute lines before the first section belong to the file; later ones belong to the last
    // section opened.
    if (line[0] == '!') {
      std::string_view body = line.substr(1);
      size_t sp = body.find_first_of(" \t");
      std::string name(body.substr(0, sp));
      std::string arg(sp == std::string_view::npos ? std::string_view() : Trim(body.substr(sp)));
      if (name.empty()) return fail(lineNo, "empty attribute");
      (out.sections.empty() ? out.attrs : out.sections.back().attrs).emplace_back(name, arg);
      continue;
    }
    if (line[0] == '"' || line[0] == '@') {
      if (out.sections.empty()) return fail(lineNo, "value outside a key section");
      if (out.sections.back().remove) return fail(lineNo, "value in a key-removal section");
      // Join continuation lines (a trailing backslash; only hex lists end with one).
      std::string joined(line);
      // Each trailing backslash is dropped and the next raw line, trimmed, is appended, so
      // "hex:01,\" followed by "  02" becomes "hex:01,02". Errors are reported at the value's
      // first line.
      while (!joined.empty() && joined.back() == '\\') {
        if (pos >= text.size()) return fail(startLine, "the value continues past the end of the file");
        joined.pop_back();
        size_t nl2 = text.find('\n', pos);
        std::string_view more = text.substr(pos, nl2 == std::string_view::npos ? std::string_view::npos : nl2 - pos);
        pos = nl2 == std::string_view::npos ? text.size() : nl2 + 1;
        ++lineNo;
        joined += Trim(more);
      }
      std::string_view l = joined;
      RegTextValue v;
      std::string why;
      std::string_view rest;
      // '@' names the default value, whose name stays empty.
      if (l[0] == '@') {
        rest = l.substr(1);
      } else if (!ParseQuoted(l, v.name, rest, why)) {
        return fail(startLine, why);
      }
      rest = Trim(rest);
      if (rest.empty() || rest[0] != '=') return fail(startLine, "expected '=' after the value name");
      if (!ParseValueData(rest.substr(1), allowRemove, v, why)) return fail(startLine, why);
      out.sections.back().values.push_back(std::move(v));
      continue;
    }
    return fail(lineNo, "unrecognised line");
  }
  if (!haveHeader) return fail(1, "expected the header line \"" + std::string(header) + "\"");
  if (!endLine.empty() && !haveEnd) {
    // A file cut at a line end lacks the end line on the line after; one cut inside a
    // line lacks it on that line.
    int at = !text.empty() && text.back() == '\n' ? lineNo + 1 : lineNo;
    return fail(at, "missing the end line \"" + std::string(endLine) + "\" (the file is incomplete)");
  }
  return true;
}

}  // namespace

// This format has no end line.
bool ParseRegText(std::string_view text, std::string_view header, bool allowRemove, RegTextFile& out,
                  std::string& error) {
  return ParseRegTextImpl(text, header, {}, allowRemove, out, error);
}

// Any first line other than the version-1 header is parsed as the current format, which requires
// the end line. Both formats allow removals.
bool ParseRegFile(std::string_view text, RegTextFile& out, std::string& error) {
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  std::string_view first = Trim(body.substr(0, body.find('\n')));
  if (first != kRegFileHeaderV1) return ParseRegTextImpl(text, kRegFileHeader, kRegFileEnd, true, out, error);
  if (!ParseRegTextImpl(text, kRegFileHeaderV1, {}, true, out, error)) return false;
  // Version 1 has no end line: take it only when it ends at a complete line.
  if (!body.empty() && body.back() != '\n') {
    int lines = 1;
    for (char c : body) lines += c == '\n';
    out = RegTextFile{};
    error = "line " + std::to_string(lines) + ": the file ends inside a line (it is incomplete)";
    return false;
  }
  return true;
}

// Uses the plainest form that parses back to the same type and bytes: a quoted string, then
// dword:, then a hex list.
std::string FormatRegValue(std::u16string_view name, DWORD type, const std::vector<uint8_t>& data) {
  std::string out;
  if (name.empty())
    out = "@";
  else
    AppendQuoted(out, name);
  out += '=';
  std::u16string text;
  if (type == REG_SZ && PlainString(data, text)) {
    AppendQuoted(out, text);
    return out;
  }
  // A REG_DWORD whose size is not exactly 4 bytes is written as hex(4).
  if (type == REG_DWORD && data.size() == 4) {
    char buf[16];
    uint32_t v = uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    return out + buf;
  }
  char buf[16];
  if (type == REG_BINARY)
    out += "hex:";
  else {
    std::snprintf(buf, sizeof buf, "hex(%x):", type);
    out += buf;
  }
  // lineLen starts after the name and prefix. After a comma, once lineLen reaches 76, the line
  // breaks with a backslash and a two-space indent, and lineLen restarts at 2. No break follows
  // the last byte, so the value never ends in a backslash.
  size_t lineLen = out.size();
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
    lineLen += 2;
    if (i + 1 < data.size()) {
      out += ',';
      ++lineLen;
      if (lineLen >= 76) {
        out += "\\\n  ";
        lineLen = 2;
      }
    }
  }
  return out;
}

// The path is written as UTF-8 without escaping.
std::string FormatRegSection(std::u16string_view path, bool remove) {
  return std::string(remove ? "[-" : "[") + Utf16ToUtf8(path) + "]";
}

// Little-endian UTF-16 plus a two-byte terminator: "A" becomes 41 00 00 00.
std::vector<uint8_t> RegStringBytes(std::u16string_view s) {
  std::vector<uint8_t> out;
  out.reserve(2 * s.size() + 2);
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Each string carries its own terminator, and the list ends with one more, so an empty vector
// gives 00 00. An empty string inside v yields the double zero early, which RegBytesToMultiString
// reads as the end of the list.
std::vector<uint8_t> RegMultiStringBytes(const std::vector<std::u16string>& v) {
  std::vector<uint8_t> out;
  for (const auto& s : v) {
    auto b = RegStringBytes(s);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Reading stops at the first zero unit. An odd trailing byte is ignored.
std::u16string RegBytesToString(const uint8_t* p, size_t cb) {
  std::u16string s;
  for (size_t i = 0; i + 1 < cb; i += 2) {
    char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (c == 0) break;
    s += c;
  }
  return s;
}

// A zero unit ends the current string, or ends the list when the current string is empty. A last
// string without a terminator is still kept.
std::vector<std::u16string> RegBytesToMultiString(const uint8_t* p, size_t cb) {
  std::vector<std::u16string> out;
  std::u16string cur;
  size_t n = cb / 2;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c == 0) {
      if (cur.empty()) break;  // the empty string ends the list
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

namespace {
const struct {
  DWORD type;
  const char* name;
} kTypeNames[] = {{REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
                  {REG_BINARY, "REG_BINARY"},     {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
                  {REG_QWORD, "REG_QWORD"}};
}

// Types missing from the table are shown in upper-case hex, so type 0x20 gives "REG_0x20".
std::string RegTypeName(DWORD type) {
  for (const auto& t : kTypeNames)
    if (t.type == type) return t.name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "REG_0x%X", type);
  return buf;
}

// Only names in the table are recognised, compared case-insensitively; the REG_0x form that
// RegTypeName produces is not accepted.
bool ParseRegTypeName(std::string_view s, DWORD& type) {
  for (const auto& t : kTypeNames)
    if (EqualsNoCase(s, std::string_view(t.name))) {
      type = t.type;
      return true;
    }
  return false;
}

}  // namespace vl
