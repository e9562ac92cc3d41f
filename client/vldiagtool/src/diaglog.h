// The support tool's own log (it does not use the trace client for itself).
//
// The log is written only when the switch folder <log folder>/TraceTool exists; that is
// decided once per process, at the first call. The folder must be a real folder (no link)
// of the system account or of the caller that no one else can write, and log.txt in it a
// regular file of the caller (not a link); otherwise nothing is written. Lines are UTF-8
// "%d-%m-%Y %H:%M:%S: text" (local time) ending with LF, each appended with one write, so
// lines of several threads and processes never mix. The log never reports a failure.
#pragma once
#include <string>
#include <string_view>

namespace vldiag {

void LogLine(std::u16string_view text);
// "first: second".
void LogPair(std::u16string_view first, std::u16string_view second);
// "first: second: count".
void LogCount(std::u16string_view first, std::u16string_view second, int count);
// The cleanup run's result line: "text: value" ("DeleteTask returned : -2147024891").
void LogResult(std::u16string_view text, int value);

// The switch folder and the log file this process would use.
std::string LogSwitchFolder();

}  // namespace vldiag
