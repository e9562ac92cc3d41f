#include "vlplatform/journal.h"

#include <systemd/sd-journal.h>

namespace vl::journal {

namespace {

// The value of field name in the current entry; "" when it has none.
std::string Field(sd_journal* j, const char* name) {
  const void* data = nullptr;
  size_t len = 0;
  if (sd_journal_get_data(j, name, &data, &len) < 0) return {};
  std::string s(static_cast<const char*>(data), len);
  size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

}  // namespace

int ReadEntries(const Query& query, const std::function<void(const Entry&)>& onEntry) {
  sd_journal* j = nullptr;
  int r = query.directory.empty() ? sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY)
                                  : sd_journal_open_directory(&j, query.directory.c_str(), 0);
  if (r < 0) return -r;
  for (const std::string& ident : query.identifiers) {
    std::string match = "SYSLOG_IDENTIFIER=" + ident;
    sd_journal_add_match(j, match.data(), match.size());  // matches of one field: any of them
  }
  sd_journal_seek_realtime_usec(j, query.sinceUsec);
  while (sd_journal_next(j) > 0) {
    Entry e;
    if (sd_journal_get_realtime_usec(j, &e.realtimeUsec) < 0 || e.realtimeUsec < query.sinceUsec) continue;
    e.identifier = Field(j, "SYSLOG_IDENTIFIER");
    e.pid = Field(j, "_PID");
    if (e.pid.empty()) e.pid = Field(j, "SYSLOG_PID");
    e.priority = Field(j, "PRIORITY");
    e.message = Field(j, "MESSAGE");
    onEntry(e);
  }
  sd_journal_close(j);
  return 0;
}

}  // namespace vl::journal
