/*
 * Reads logind sessions through sd-login and D-Bus and converts them to SessionInfo values with
 * 32-bit ids. Enumerate builds the list, which always begins with a session 0 for services. Lock
 * maps an id back to its logind name by listing the sessions again. Monitor wraps an
 * sd_login_monitor so the session monitor can poll it for changes.
 */
#include "session_logind.h"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vl::session::logind {

namespace {

// Numeric logind ids keep their number; others get 0x80000000 | FNV-1a of the text.
DWORD MapId(const char* id) {
  char* end = nullptr;
  unsigned long n = std::strtoul(id, &end, 10);
  // Only a whole decimal string below 0x80000000 keeps its value; for example, "12" gives 12,
  // while "c2" and "0x10" are hashed.
  if (end && *end == 0 && end != id && n < 0x80000000ul) return static_cast<DWORD>(n);
  uint32_t h = 2166136261u;
  for (const char* p = id; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
  // The mask clears the top and lowest bits before the top bit is set. Hashed ids are therefore
  // even values from 0x80000000 to 0xFFFFFFFE and never collide with numeric ones.
  return 0x80000000u | (h & 0x7FFFFFFEu);
}

std::string UserName(uid_t uid) {
  struct passwd pw {}, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  // Falls back to the uid as decimal text when the account has no passwd entry.
  return std::to_string(uid);
}

bool LockedHint(sd_bus* bus, const char* id) {
  if (!bus) return false;
  char* path = nullptr;
  // Any failure, from encoding the path to the property call, reads as unlocked.
  if (sd_bus_path_encode("/org/freedesktop/login1/session", id, &path) < 0) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int value = 0;
  int r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path, "org.freedesktop.login1.Session",
                                      "LockedHint", &err, 'b', &value);
  sd_bus_error_free(&err);
  std::free(path);
  return r >= 0 && value;
}

}  // namespace

bool Runs() {
  struct stat st {};
  // lstat does not follow a symlink, so only a real seats folder counts.
  return lstat("/run/systemd/seats/", &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<SessionInfo> Enumerate() {
  std::vector<SessionInfo> out;
  // The services session 0 is listed even when sd_get_sessions fails.
  SessionInfo services;
  services.id = 0;
  services.name = "Services";
  out.push_back(services);

  char** ids = nullptr;
  int n = sd_get_sessions(&ids);
  if (n < 0) return out;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) bus = nullptr;
  // The services entry counts toward kMaxSessions. Without a bus, locked stays false for every
  // session.
  for (int i = 0; i < n && out.size() < kMaxSessions; ++i) {
    const char* id = ids[i];
    SessionInfo s;
    s.id = MapId(id);
    uid_t uid;
    if (sd_session_get_uid(id, &uid) >= 0) {
      s.uid = uid;
      s.user = UserName(uid);
    }
    char* seat = nullptr;
    bool seat0 = sd_session_get_seat(id, &seat) >= 0 && seat && std::strcmp(seat, "seat0") == 0;
    std::free(seat);
    s.remote = sd_session_is_remote(id) > 0;
    s.active = sd_session_is_active(id) > 0;
    char* state = nullptr;
    // Only a session in the closing state counts as disconnected.
    s.connected = !(sd_session_get_state(id, &state) >= 0 && state && std::strcmp(state, "closing") == 0);
    std::free(state);
    // The console is the foreground session of seat0.
    s.console = seat0 && !s.remote && s.active;
    s.locked = LockedHint(bus, id);
    // Names combine a prefix with the logind id, such as "Remote-5"; the console session is always
    // "Console".
    s.name = s.console ? "Console" : (s.remote ? "Remote-" : "Session-") + std::string(id);
    out.push_back(std::move(s));
  }
  for (int i = 0; i < n; ++i) std::free(ids[i]);
  std::free(ids);
  if (bus) sd_bus_flush_close_unref(bus);
  // Hashed ids sort after numeric ones.
  std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.id < b.id; });
  return out;
}

DWORD Lock(DWORD id) {
  char** ids = nullptr;
  int n = sd_get_sessions(&ids);
  if (n < 0) return ERROR_NOT_FOUND;
  std::string name;
  for (int i = 0; i < n; ++i) {
    // The first session whose mapped id matches is kept, and every string is freed either way.
    if (name.empty() && MapId(ids[i]) == id) name = ids[i];
    std::free(ids[i]);
  }
  std::free(ids);
  if (name.empty()) return ERROR_NOT_FOUND;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return ERROR_GEN_FAILURE;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "LockSession", &err, nullptr, "s", name.c_str());
  const bool denied = r < 0 && sd_bus_error_has_name(&err, SD_BUS_ERROR_ACCESS_DENIED);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  if (r >= 0) return ERROR_SUCCESS;
  // Access refusals, whether signalled by D-Bus error name or by errno, become
  // ERROR_ACCESS_DENIED. Any other failure is ERROR_GEN_FAILURE.
  return denied || r == -EACCES || r == -EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
}

DWORD SessionOfPid(pid_t pid) {
  char* id = nullptr;
  // Returns 0 for a process outside any session and on any lookup error.
  if (sd_pid_get_session(pid, &id) < 0 || !id) return 0;
  DWORD v = MapId(id);
  std::free(id);
  return v;
}

Monitor::Monitor() {
  if (sd_login_monitor_new(nullptr, &m_) < 0) m_ = nullptr;
}
Monitor::~Monitor() {
  if (m_) sd_login_monitor_unref(m_);
}
int Monitor::Fd() const { return m_ ? sd_login_monitor_get_fd(m_) : -1; }
short Monitor::Events() const {
  int e = m_ ? sd_login_monitor_get_events(m_) : POLLIN;
  // Falls back to POLLIN when there is no monitor or the query fails.
  return static_cast<short>(e < 0 ? POLLIN : e);
}
int Monitor::TimeoutMs() const {
  uint64_t us = 0;
  if (!m_ || sd_login_monitor_get_timeout(m_, &us) < 0 || us == UINT64_MAX) return -1;
  // An absolute CLOCK_MONOTONIC time in microseconds.
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  // Converts the deadline to milliseconds from now, adding 1 so poll never wakes early, and caps
  // it at 60000. For example, 1500 us ahead gives 2 ms, and a past deadline gives 0.
  return us <= now ? 0 : static_cast<int>(std::min<uint64_t>((us - now) / 1000 + 1, 60000));
}
void Monitor::Flush() {
  if (m_) sd_login_monitor_flush(m_);
}

}  // namespace vl::session::logind
