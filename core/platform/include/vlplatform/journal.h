// Reading the systemd journal (sd-journal): the entries of some syslog identifiers from a
// point in time on, from the local journal or from the journal files of one folder.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vl::journal {

struct Entry {
  uint64_t realtimeUsec = 0;  // microseconds since 1970 (UTC)
  std::string identifier;     // SYSLOG_IDENTIFIER
  std::string pid;            // _PID, else SYSLOG_PID
  std::string priority;       // PRIORITY
  std::string message;        // MESSAGE as stored
};

struct Query {
  std::string directory;                 // "": the local journal; else the files of this folder
  std::vector<std::string> identifiers;  // any of these SYSLOG_IDENTIFIER values; empty: all
  uint64_t sinceUsec = 0;                // entries at or after this time only
};

// Calls onEntry for each matching entry, oldest first. 0 once the journal was read, else
// the errno value of opening it.
int ReadEntries(const Query& query, const std::function<void(const Entry&)>& onEntry);

}  // namespace vl::journal

VL_PLATFORM_API_END
