// The syslog record of one event, as the event-log service sends it: one datagram to the
// Unix socket named by REG_SZ SyslogSocket under HKLM SOFTWARE\Veltrane\EventLog (an
// absolute path; default /dev/log).
//
//   <PRI>Mmm dd hh:mm:ss IDENT[PID]: event=0x01101031 id=0x1031 version=0 channel=16
//   level=4 opcode=0x00 task=0x1600 keyword=0x0 provider={GUID} inserts=N|first|second
//
// (one line, no line break). The header is the one glibc's syslog(3) writes: PRI is
// facility authpriv (10) * 8 plus severity err (3), warning (4) or info (6) for the
// descriptor's Level 2, 3 or 4; the time is local; IDENT follows VlSyslogIdent. The fields
// after the header are the full event identifier and the event descriptor in hex or
// decimal as shown, the provider identifier in braced upper-case form, then the number of
// inserts and each insert after a '|', in UTF-8. Raw data never appears.
//
// Inserts are caller text and are escaped so that none can forge a line, a field or an
// event: '\' -> "\\", '|' -> "\|", LF -> "\n", CR -> "\r", TAB -> "\t", any other C0 or
// C1 control and DEL -> "\xHH", U+2028/U+2029 -> "\u2028"/"\u2029"; invalid UTF-16 (a lone
// surrogate) becomes U+FFFD. A record longer than kMaxSyslogRecord bytes is cut after the
// last whole escaped character that leaves room for the mark "\..." at its end.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "vlplatform/guid.h"
#include "vlplatform/types.h"

namespace vleventlog {

inline constexpr size_t kMaxSyslogRecord = 8192;
inline constexpr char kCutMark[] = "\\...";
inline constexpr int kFacilityAuthpriv = 10;

// The event descriptor (layout of the Windows EVENT_DESCRIPTOR).
struct EventDescriptor {
  USHORT Id = 0;
  uint8_t Version = 0;
  uint8_t Channel = 0;
  uint8_t Level = 0;
  uint8_t Opcode = 0;
  USHORT Task = 0;
  uint64_t Keyword = 0;
};
static_assert(sizeof(EventDescriptor) == 16);

// Id: the low 16 bits of the event id; Channel 16; Level 2 (type 1), 3 (type 2), else 4;
// Opcode and Task the low 8 and 16 bits of the category.
EventDescriptor MakeDescriptor(DWORD type, DWORD category, DWORD eventId);

// Severity of a descriptor level: 3 (err), 4 (warning), 6 (info).
int SyslogSeverity(uint8_t level);

// The whole record, capped at kMaxSyslogRecord bytes.
std::string BuildRecord(const std::string& ident, long pid, time_t when, DWORD eventId, const EventDescriptor& d,
                        const GUID& provider, DWORD numStrings, const WCHAR* const* strings);

}  // namespace vleventlog
