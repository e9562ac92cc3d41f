/*
 * Turns one event into a single syslog line. MakeDescriptor derives the descriptor from the
 * logging call's type, category and event id. BuildRecord writes the header and descriptor fields
 * with snprintf, then streams each insert through PutEscaped into a CappedWriter, which appends
 * one escaped character at a time until the byte cap. The writer works directly on the record
 * string, so the cut and the mark are applied in place.
 */
#include "syslogrecord.h"

#include <cstdio>

#include "vlplatform/com.h"

namespace vleventlog {

EventDescriptor MakeDescriptor(DWORD type, DWORD category, DWORD eventId) {
  EventDescriptor d;
  // E.g. event 0x01101031 with category 0x1600 gives Id 0x1031, Opcode 0x00 and Task 0x1600.
  d.Id = static_cast<USHORT>(eventId & 0xFFFF);
  d.Channel = 16;
  d.Level = type == 1 ? 2 : type == 2 ? 3 : 4;
  d.Opcode = static_cast<uint8_t>(category & 0xFF);
  d.Task = static_cast<USHORT>(category & 0xFFFF);
  return d;
}

// Level 4 maps to 6, so an info event gets PRI 10 * 8 + 6 = 86.
int SyslogSeverity(uint8_t level) { return level == 2 ? 3 : level == 3 ? 4 : 6; }

namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // E.g. U+00E9 gives 0xC3 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendChar(std::string& out, char32_t c) {
  char buf[16];
  switch (c) {
    case u'\\': out += "\\\\"; return;
    case u'|': out += "\\|"; return;
    case u'\n': out += "\\n"; return;
    case u'\r': out += "\\r"; return;
    case u'\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
    out += buf;
  } else if (c == 0x2028 || c == 0x2029) {
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
    out += buf;
  } else {
    AppendUtf8(out, c);
  }
}

// Appends escaped characters while the record stays within the cap; false once it cannot.
class CappedWriter {
 public:
  explicit CappedWriter(std::string& out) : out_(out) {}
  bool Put(const std::string& piece) {
    if (full_) return false;
    // The threshold leaves room for the 4-byte mark: with the 8192 cap it is 8188. At 8186 bytes a
    // 3-byte piece crosses 8188, so cutAt_ becomes 8186, yet 8189 still fits and is appended. A
    // later piece past 8192 truncates back to 8186 and adds the mark; if nothing overflows, the
    // record keeps all its bytes unmarked.
    if (out_.size() + piece.size() > kMaxSyslogRecord - (sizeof(kCutMark) - 1)) {
      // It may still fit whole when nothing follows; remember where a cut would go.
      if (cutAt_ == std::string::npos) cutAt_ = out_.size();
      if (out_.size() + piece.size() > kMaxSyslogRecord) {
        out_.resize(cutAt_);
        out_ += kCutMark;
        // Once full, every later Put fails, which ends both the current insert and the loop in
        // BuildRecord.
        full_ = true;
        return false;
      }
    }
    out_ += piece;
    return true;
  }

 private:
  std::string& out_;
  size_t cutAt_ = std::string::npos;
  bool full_ = false;
};

bool PutEscaped(CappedWriter& w, const char16_t* s) {
  std::string piece;
  for (size_t i = 0; s && s[i]; ++i) {
    char32_t c = s[i];
    // At the end of the string s[i + 1] is the terminator, so a trailing high surrogate becomes
    // U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    piece.clear();
    AppendChar(piece, c);
    if (!w.Put(piece)) return false;
  }
  return true;
}

}  // namespace

std::string BuildRecord(const std::string& ident, long pid, time_t when, DWORD eventId, const EventDescriptor& d,
                        const GUID& provider, DWORD numStrings, const WCHAR* const* strings) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  localtime_r(&when, &tm);
  std::string out;
  out.reserve(512);
  char buf[256];
  std::snprintf(buf, sizeof buf, "<%d>%s %2d %02d:%02d:%02d ", kFacilityAuthpriv * 8 + SyslogSeverity(d.Level),
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += buf;
  out += ident;
  std::snprintf(buf, sizeof buf, "[%ld]: ", pid);
  out += buf;
  WCHAR wide[40] = {};
  // A braced GUID is 38 characters plus terminator, within the 40-unit buffer.
  StringFromGUID2(provider, wide, 40);
  char guid[40];
  for (size_t i = 0; i < 40; ++i) guid[i] = static_cast<char>(wide[i]);  // hex digits, braces, dashes
  std::snprintf(buf, sizeof buf,
                "event=0x%08X id=0x%04X version=%u channel=%u level=%u opcode=0x%02X task=0x%04X keyword=0x%llX "
                "provider=%s inserts=%u",
                eventId, d.Id, d.Version, d.Channel, d.Level, d.Opcode, d.Task,
                static_cast<unsigned long long>(d.Keyword), guid, numStrings);
  out += buf;
  CappedWriter w(out);
  for (DWORD i = 0; i < numStrings; ++i) {
    // Each insert is preceded by '|', so an empty insert still shows as an empty field; a null
    // strings array writes numStrings empty inserts.
    if (!w.Put("|")) break;
    if (!PutEscaped(w, strings ? strings[i] : nullptr)) break;
  }
  return out;
}

}  // namespace vleventlog
