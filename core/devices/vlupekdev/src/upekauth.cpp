#include "upekauth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vlcommon/trace.h"
#include "vlplatform/paths.h"

std::string UpekAuthTablePath() { return vl::paths::StateDir() + "/upek/authtable"; }

namespace {

bool Refuse(std::vector<UpekAuthEntry>* table, std::string* why, const std::string& reason) {
  table->clear();
  if (why) *why = reason;
  return false;
}

}  // namespace

bool LoadUpekAuthTable(const std::string& path, std::vector<UpekAuthEntry>* table, std::string* why) {
  VL_TRACE_SCOPE("LoadUpekAuthTable");
  table->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      _vlScope.Trace(0, "no authentication table: %s", path.c_str());
      return true;
    }
    _vlScope.Trace(0, "authentication table refused: cannot open %s (%d)", path.c_str(), errno);
    return Refuse(table, why, "cannot open");
  }
  struct stat st;
  std::string data;
  bool statOk = fstat(fd, &st) == 0;
  if (statOk && S_ISREG(st.st_mode) && st.st_size <= 4096) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && data.size() <= 4096;) data.append(buf, size_t(n));
  }
  close(fd);
  std::string reason;
  if (!statOk || !S_ISREG(st.st_mode)) reason = "not a regular file";
  else if (st.st_uid != geteuid()) reason = "owned by another account";
  else if (st.st_mode & 077) reason = "mode wider than 0600";
  else if (data.size() > 4096 || static_cast<off_t>(data.size()) != st.st_size) reason = "too large";
  size_t at = 0;
  while (reason.empty() && at < data.size()) {
    uint32_t id, length;
    if (data.size() - at < 8) {
      reason = "truncated entry";
      break;
    }
    std::memcpy(&id, data.data() + at, 4);
    std::memcpy(&length, data.data() + at + 4, 4);
    at += 8;
    if (length == 0) {
      if (at != data.size()) reason = "data after the end entry";
      break;
    }
    if (length != 16 && length != 40) reason = "entry length not 16 or 40";
    else if (data.size() - at < length) reason = "truncated entry";
    else if (table->size() == VL_UPEK_AUTH_MAX_ENTRIES) reason = "more than 28 entries";
    if (!reason.empty()) break;
    table->push_back({id, std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                                               data.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  if (!reason.empty()) {
    _vlScope.Trace(0, "authentication table refused: %s: %s", path.c_str(), reason.c_str());
    return Refuse(table, why, reason);
  }
  _vlScope.Trace(0, "authentication table: %d entries", static_cast<int>(table->size()));
  return true;
}

const UpekAuthEntry* FindUpekAuthEntry(const std::vector<UpekAuthEntry>& table, uint32_t keyId) {
  for (const UpekAuthEntry& e : table)
    if (e.keyId == keyId) return &e;
  return nullptr;
}

uint8_t MapUpekQuality(uint32_t message) {
  VL_TRACE_SCOPE("MapQuality");
  const uint32_t code = message & 0x0FFFFFFFu;
  struct Row {
    uint32_t code;
    uint8_t value;
    const char* name;
  };
  static const Row kRows[] = {
      {0, 0, "QUALITY_GOOD"},     {1, 13, "QUALITY_TOOSTRANGE"}, {10, 13, "QUALITY_TOOSTRANGE"},
      {11, 13, "QUALITY_TOOSTRANGE"}, {18, 13, "QUALITY_TOOSTRANGE"}, {35, 13, "QUALITY_TOOSTRANGE"},
      {2, 2, "QUALITY_TOOLIGHT"}, {3, 5, "QUALITY_LOWCONTR"},    {4, 3, "QUALITY_TOODARK"},
      {5, 9, "QUALITY_TOOHIGH"},  {6, 10, "QUALITY_TOOLOW"},     {7, 11, "QUALITY_TOOLEFT"},
      {8, 12, "QUALITY_TOORIGHT"}, {9, 16, "QUALITY_TOOSHORT"},  {30, 16, "QUALITY_TOOSHORT"},
      {28, 14, "QUALITY_TOOFAST"}, {29, 15, "QUALITY_TOOSKEWED"}, {34, 18, "QUALITY_REVERSE_MOTION"},
      {36, 7, "QUALITY_NOCENTRAL"}};
  for (const Row& r : kRows) {
    if (r.code != code) continue;
    _vlScope.Trace(0, "quality 0x%x, %s", message, r.name);
    return r.value;
  }
  _vlScope.Trace(0, "0x%x - not a quality message", message);
  return 1;
}
