/*
 * Tracks the machine's user sessions and exposes them through WTS-style calls. The session list
 * comes either from logind or from a text table under the run directory, chosen by CurrentBackend.
 * The table is cached until inotify reports a change in its folder, and every edit goes through a
 * file lock, a fresh read and a rewrite. SessionMonitor runs a thread that waits on logind or
 * inotify, re-reads the list, and turns its difference from the previous list into connect, logon,
 * lock and related codes for a callback. A readiness watcher sets a named ready event once the
 * layer can answer, and PeerSessionId is registered as the security layer's resolver at load.
 */
#include "vlplatform/session.h"

#include "vlplatform/fileio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <condition_variable>
#include <thread>

#include <systemd/sd-daemon.h>

#include "changewatch.h"
#include "session_logind.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace vl::session {

WTS_CONNECTSTATE_CLASS SessionInfo::State() const {
  // A disconnected session with a user reports WTSDisconnected, and so does session 0 even without
  // one. Any other userless disconnected session is WTSListen; for example, id 3 with no user
  // gives WTSListen.
  if (!connected) return HasUser() ? WTSDisconnected : (id == 0 ? WTSDisconnected : WTSListen);
  return active ? WTSActive : WTSConnected;
}

// ---- backend choice ----

bool LogindRuns() { return logind::Runs(); }

// An environment value of file or logind overrides detection. Otherwise a private root forces the
// file table, and a systemd boot or a running logind selects logind.
Backend CurrentBackend() {
  const char* b = std::getenv("VL_SESSION_BACKEND");
  if (b && std::strcmp(b, "file") == 0) return Backend::File;
  if (b && std::strcmp(b, "logind") == 0) return Backend::Logind;
  if (paths::IsPrivateRoot()) return Backend::File;
  if (sd_booted() > 0 || logind::Runs()) return Backend::Logind;
  return Backend::File;
}

// ---- readiness ----

namespace {

// Process-wide state of the readiness watcher, guarded by m. The destructor stops and joins a
// watcher that is still running when statics are destroyed.
struct Readiness {
  std::mutex m;
  std::condition_variable cv;
  std::function<bool()> probe;
  // Interval between probes while the layer is not ready; SetReadinessPollMs keeps it at least 1.
  int pollMs = 250;
  // True while a watcher thread is polling. The thread clears it itself once it signals readiness.
  bool watching = false;
  bool stop = false;
  std::thread thread;
  ~Readiness() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Readiness& Ready() {
  static Readiness r;
  return r;
}

// The probe is copied under the lock and called outside it. A probe that itself calls
// SetReadinessProbe or SetReadinessPollMs therefore cannot deadlock on the non-recursive mutex.
// Without a probe the layer counts as ready unless logind was chosen and is not running.
bool AskProbe() {
  std::function<bool()> probe;
  {
    std::lock_guard<std::mutex> g(Ready().m);
    probe = Ready().probe;
  }
  if (probe) return probe();
  return CurrentBackend() != Backend::Logind || logind::Runs();
}

// Sets the ready event, made by the system account; one another user made first is not
// touched.
void SignalReady() {
  SetLastError(0);
  auto ev = NamedEvent::Create(kTermSrvReadyEvent, true, false, ObjectAccess::OthersMayWait);
  if (ev && ev->OwnerUid() == paths::SystemUid()) ev->Set();
}

// Probes without the lock, then rechecks stop under it. On success it clears watching before
// signalling, so a later StartReadinessWatcher may start a new watcher. The timed wait returns
// early when the destructor sets stop.
void WatchReadiness() {
  Readiness& r = Ready();
  for (;;) {
    bool ready = AskProbe();
    std::unique_lock<std::mutex> g(r.m);
    if (r.stop) return;
    if (ready) {
      r.watching = false;
      // The event is set after unlocking, so StartReadinessWatcher can join this thread while
      // holding the lock without waiting on a lock this thread holds.
      g.unlock();
      SignalReady();
      return;
    }
    r.cv.wait_for(g, std::chrono::milliseconds(r.pollMs), [&] { return r.stop; });
    if (r.stop) return;
  }
}

void StartReadinessWatcher() {
  Readiness& r = Ready();
  std::lock_guard<std::mutex> g(r.m);
  // At most one watcher runs, and none starts once the state is stopping.
  if (r.watching || r.stop) return;
  r.watching = true;
  if (r.thread.joinable()) r.thread.join();  // a watcher that finished earlier
  try {
    // Move-assigning onto a still-joinable std::thread calls std::terminate, which the join above
    // prevents. If thread creation throws, watching is reset so a later call can retry.
    r.thread = std::thread(WatchReadiness);
  } catch (...) {
    r.watching = false;
  }
}

}  // namespace

bool SessionLayerReady() { return AskProbe(); }

void SetReadinessProbe(std::function<bool()> probe) {
  std::lock_guard<std::mutex> g(Ready().m);
  Ready().probe = std::move(probe);
}

void SetReadinessPollMs(int ms) {
  std::lock_guard<std::mutex> g(Ready().m);
  // Non-positive values become 1 ms; for example, 0 or -5 both give 1.
  Ready().pollMs = ms > 0 ? ms : 1;
}

// ---- the file table ----

namespace {

std::string TableDir() { return paths::RunDir() + "/sessions"; }

bool ParseBool(std::string_view v, bool& out) {
  // The comma expression stores the value and then returns true. Anything else is rejected,
  // including case variants such as "Yes".
  if (v == "1" || v == "yes" || v == "true") return out = true, true;
  if (v == "0" || v == "no" || v == "false") return out = false, true;
  return false;
}

// Accepts plain decimal only: no sign, no spaces, no empty text. At most 10 digits are accumulated
// in 64 bits, so even 9999999999 cannot overflow before the max check. For example, "4294967296"
// with max 0xFFFFFFFF is rejected.
bool ParseU32(std::string_view v, uint32_t max, uint32_t& out) {
  if (v.empty() || v.size() > 10) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > max) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

// Accepts printable bytes above space except '#' and DEL. Through the unsigned cast, bytes 0x80
// and up also count as word characters. '=' counts too, so key=value is a single word. IsWord is
// true for an empty string.
bool IsWordChar(char c) { return static_cast<unsigned char>(c) > 0x20 && c != '#' && c != 0x7F; }
bool IsWord(const std::string& s) { return std::all_of(s.begin(), s.end(), IsWordChar); }

// The table's text when it is a regular file of the system account; "" otherwise.
std::string ReadTableText() {
  std::string text;
  (void)vl::fs::ReadOwnedFile(SessionTablePath(), text, {.owner = paths::SystemUid(), .maxSize = kMaxTableBytes});
  return text;
}

std::vector<SessionInfo> ReadTableFresh() { return ParseSessionTable(ReadTableText()); }

// The table as last read, kept until its folder reports a change (inotify), the system
// account changes, or the path moves to another root. Never kept by time.
struct TableSnapshot {
  std::shared_ptr<internal::ChangeWatch> watch;
  uint64_t generation = 0;
  uid_t owner = 0;
  std::vector<SessionInfo> sessions;
};
// The snapshot is replaced as a whole by an atomic store. Readers holding an older snapshot keep
// it alive through their shared_ptr.
std::atomic<std::shared_ptr<const TableSnapshot>> g_table;

constexpr uint32_t kTableEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB;

// Reuses the cached snapshot only when three things hold: its watch is alive on the same folder,
// no change was counted since it was read, and the system uid is unchanged. Concurrent callers may
// each re-read and store. The last store is kept, and every result is a complete table.
std::shared_ptr<const std::vector<SessionInfo>> ReadTableShared() {
  const std::string dir = TableDir();
  const uid_t owner = paths::SystemUid();
  std::shared_ptr<const TableSnapshot> snap = g_table.load();
  std::shared_ptr<internal::ChangeWatch> watch =
      snap && snap->watch->Alive() && snap->watch->Path() == dir ? snap->watch : nullptr;
  if (watch && watch->Generation() == snap->generation && snap->owner == owner)
    return std::shared_ptr<const std::vector<SessionInfo>>(snap, &snap->sessions);
  if (!watch) watch = internal::ChangeWatch::For(dir, kTableEvents);
  auto fresh = std::make_shared<TableSnapshot>();
  fresh->owner = owner;
  if (watch) fresh->generation = watch->Generation();  // before the read: a later change is seen
  fresh->sessions = ReadTableFresh();
  // Without a watch nothing is cached, so each call re-reads the file until the folder exists.
  if (!watch) return std::shared_ptr<const std::vector<SessionInfo>>(fresh, &fresh->sessions);  // no folder yet
  fresh->watch = std::move(watch);
  std::shared_ptr<const TableSnapshot> kept = fresh;
  g_table.store(kept);
  return std::shared_ptr<const std::vector<SessionInfo>>(kept, &kept->sessions);
}

std::vector<SessionInfo> ReadTable() { return *ReadTableShared(); }

// Runs edit on the current table under the writers' lock and stores the result.
template <class F>
DWORD EditTable(F&& edit) {
  std::string dir = TableDir();
  if (int e = vl::fs::MakePrivateDirs(dir, {.mode = 0755}))
    return e == ELOOP || e == ENOTDIR || e == EPERM ? ERROR_ACCESS_DENIED : Win32FromErrno(e);
  vl::fs::FileLock lock;
  DWORD err = ERROR_SUCCESS;
  if (int e = lock.Lock(dir + "/.lock", {.createMode = 0644})) {
    err = Win32FromErrno(e);
  } else {
    std::vector<SessionInfo> sessions = ReadTableFresh();
    err = edit(sessions);
    if (err == ERROR_SUCCESS) {
      std::string text = FormatSessionTable(sessions);
      vl::fs::AtomicWriteOptions opts;
      opts.mode = 0644;
      int e = vl::fs::WriteFileAtomic(SessionTablePath(), text.data(), text.size(), opts);
      if (e != 0) err = Win32FromErrno(e);
    }
  }
  return err;
}

DWORD CheckWritable(const SessionInfo& s) {
  // Names and users must be single words so that they pass through FormatSessionTable and
  // ParseSessionTable unchanged. Empty strings pass this check.
  if (s.id == kNoSession || !IsWord(s.user) || !IsWord(s.name)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// "1,2,3" (no empty items) into pids.
bool ParsePidList(std::string_view v, std::vector<pid_t>& pids) {
  pids.clear();
  size_t start = 0;
  // An empty item fails ParseU32, so "", "1,,2" and a trailing comma as in "1," are all rejected.
  // A pid of 0 is refused as well.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string_view item = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    uint32_t n = 0;
    if (!ParseU32(item, 0x7FFFFFFFu, n) || n == 0) return false;
    pids.push_back(static_cast<pid_t>(n));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

std::string FormatPidList(const std::vector<pid_t>& pids) {
  std::string out;
  // The first pid brings the " pids=" prefix; for example, {12, 40} gives " pids=12,40". An empty
  // list adds nothing.
  for (pid_t p : pids) out += (out.empty() ? " pids=" : ",") + std::to_string(p);
  return out;
}

}  // namespace

std::string SessionTablePath() { return TableDir() + "/table"; }

// Each line is cut at '#' and split into words of word characters. Words without '=' and unknown
// keys are skipped. The value is everything after the first '=', so name=a=b gives a=b. A line
// needs a valid id, and it is dropped whole if any known value is malformed, as in "id=3
// connected=maybe". A later line with the same id replaces an earlier one, and the map yields the
// sessions sorted by id.
std::vector<SessionInfo> ParseSessionTable(std::string_view text) {
  std::map<DWORD, SessionInfo> byId;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    SessionInfo s;
    bool haveId = false, bad = false;
    size_t i = 0;
    while (i < line.size() && !bad) {
      while (i < line.size() && !IsWordChar(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && IsWordChar(line[i])) ++i;
      if (start == i) break;
      std::string_view word = line.substr(start, i - start);
      size_t eq = word.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
      uint32_t n = 0;
      if (key == "id") {
        // Capped at kNoSession - 1, so no parsed session ever carries kNoSession.
        haveId = ParseU32(value, kNoSession - 1, n);
        bad = !haveId;
        s.id = n;
      } else if (key == "uid") {
        // The maximum stops short of 0xFFFFFFFF, so (uid_t)-1 is never read as a user.
        if (ParseU32(value, 0xFFFFFFFEu, n)) s.uid = n;
        else bad = true;
      } else if (key == "user") {
        s.user.assign(value);
      } else if (key == "name") {
        s.name.assign(value);
      } else if (key == "console") {
        bad = !ParseBool(value, s.console);
      } else if (key == "remote") {
        bad = !ParseBool(value, s.remote);
      } else if (key == "connected") {
        bad = !ParseBool(value, s.connected);
      } else if (key == "active") {
        bad = !ParseBool(value, s.active);
      } else if (key == "locked") {
        bad = !ParseBool(value, s.locked);
      } else if (key == "pids") {
        bad = !ParsePidList(value, s.pids);
      }
    }
    if (!haveId || bad) continue;
    // At most kMaxSessions distinct ids are kept. Past the cap, a line for an id already present
    // still replaces it.
    if (byId.size() >= kMaxSessions && !byId.count(s.id)) continue;
    byId[s.id] = std::move(s);
  }
  std::vector<SessionInfo> out;
  out.reserve(byId.size());
  for (auto& [id, s] : byId) out.push_back(std::move(s));
  return out;
}

std::string FormatSessionTable(const std::vector<SessionInfo>& sessions) {
  // The parser skips this leading comment line.
  std::string out = "# id console remote connected active locked [uid user] name\n";
  for (const auto& s : sessions) {
    out += "id=" + std::to_string(s.id) + " console=" + (s.console ? "1" : "0") + " remote=" + (s.remote ? "1" : "0") +
           " connected=" + (s.connected ? "1" : "0") + " active=" + (s.active ? "1" : "0") +
           " locked=" + (s.locked ? "1" : "0");
    // uid is written only for sessions with a user, and user only when it is non-empty. Pids come
    // last.
    if (s.HasUser()) out += " uid=" + std::to_string(s.uid) + (s.user.empty() ? "" : " user=" + s.user);
    if (!s.name.empty()) out += " name=" + s.name;
    out += FormatPidList(s.pids);
    out += '\n';
  }
  return out;
}

// Every entry is checked before anything is written, so one bad session rejects the whole call.
DWORD WriteSessionTable(const std::vector<SessionInfo>& sessions) {
  if (sessions.size() > kMaxSessions) return ERROR_INVALID_PARAMETER;
  for (const auto& s : sessions)
    if (DWORD e = CheckWritable(s)) return e;
  return EditTable([&](std::vector<SessionInfo>& t) {
    // Round-tripping through the text stores exactly what a reader would parse: sorted by id, with
    // duplicate ids collapsed to the last one.
    t = ParseSessionTable(FormatSessionTable(sessions));
    return ERROR_SUCCESS;
  });
}

DWORD UpdateSession(const SessionInfo& session) {
  if (DWORD e = CheckWritable(session)) return e;
  // An existing id is replaced in place. A new id is added only while the table is below
  // kMaxSessions, and the table is then re-sorted to keep id order.
  return EditTable([&](std::vector<SessionInfo>& t) -> DWORD {
    auto it = std::find_if(t.begin(), t.end(), [&](const SessionInfo& s) { return s.id == session.id; });
    if (it != t.end()) {
      *it = session;
    } else {
      if (t.size() >= kMaxSessions) return ERROR_NOT_ENOUGH_QUOTA;
      t.push_back(session);
      std::sort(t.begin(), t.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.id < b.id; });
    }
    return ERROR_SUCCESS;
  });
}

DWORD LockSession(DWORD id) {
  // Under logind the lock request goes to logind and the table is not touched.
  if (CurrentBackend() == Backend::Logind) return logind::Lock(id);
  return EditTable([&](std::vector<SessionInfo>& t) -> DWORD {
    auto it = std::find_if(t.begin(), t.end(), [&](const SessionInfo& s) { return s.id == id; });
    if (it == t.end()) return ERROR_NOT_FOUND;
    it->locked = true;
    return ERROR_SUCCESS;
  });
}

DWORD RemoveSession(DWORD id) {
  // Edits the file table whichever backend is current.
  return EditTable([&](std::vector<SessionInfo>& t) -> DWORD {
    auto it = std::find_if(t.begin(), t.end(), [&](const SessionInfo& s) { return s.id == id; });
    if (it == t.end()) return ERROR_NOT_FOUND;
    t.erase(it);
    return ERROR_SUCCESS;
  });
}

// ---- queries ----

std::vector<SessionInfo> EnumerateSessions() {
  return CurrentBackend() == Backend::Logind ? logind::Enumerate() : ReadTable();
}

// The file backend scans the shared cached table without copying it. Logind is enumerated afresh
// on each call.
bool QuerySession(DWORD id, SessionInfo& out) {
  if (CurrentBackend() == Backend::File) {
    auto table = ReadTableShared();
    for (const auto& s : *table) {
      if (s.id == id) {
        out = s;
        return true;
      }
    }
    return false;
  }
  for (auto& s : EnumerateSessions()) {
    if (s.id == id) {
      out = std::move(s);
      return true;
    }
  }
  return false;
}

// Returns the first active, connected console session in list order. Failing that, it returns the
// first connected console session, and otherwise kNoSession.
DWORD ActiveConsoleSessionId() {
  DWORD best = kNoSession;
  for (const auto& s : EnumerateSessions()) {
    if (!s.console || !s.connected) continue;
    if (s.active) return s.id;
    if (best == kNoSession) best = s.id;
  }
  return best;
}

DWORD ProcessSessionId(pid_t pid) {
  // For its own process (pid 0 or getpid), VL_SESSION_ID takes precedence, and its full 32-bit
  // range is accepted. A malformed value falls through. The file backend has no pid mapping here
  // and answers 0.
  if (pid == 0 || pid == getpid()) {
    if (const char* v = std::getenv("VL_SESSION_ID")) {
      uint32_t n = 0;
      if (ParseU32(v, 0xFFFFFFFFu, n)) return n;
    }
  }
  if (CurrentBackend() == Backend::Logind) return logind::SessionOfPid(pid);
  return 0;
}

// ---- differences ----

namespace {
// A session counts as attached only when it is connected through the console or remotely.
bool Attached(const SessionInfo& s) { return s.connected && (s.console || s.remote); }
DWORD ConnectCode(const SessionInfo& s) { return s.console ? WTS_CONSOLE_CONNECT : WTS_REMOTE_CONNECT; }
DWORD DisconnectCode(const SessionInfo& s) { return s.console ? WTS_CONSOLE_DISCONNECT : WTS_REMOTE_DISCONNECT; }
}  // namespace

// Pairs sessions by id, and a session missing from one list compares against a default
// SessionInfo. For example, session 2 moving from console to remote with the same uid yields
// CONSOLE_DISCONNECT in the first pass and REMOTE_CONNECT in the second.
std::vector<SessionChange> DiffSessions(const std::vector<SessionInfo>& before, const std::vector<SessionInfo>& after) {
  std::map<DWORD, std::pair<const SessionInfo*, const SessionInfo*>> all;
  for (const auto& s : before) all[s.id].first = &s;
  for (const auto& s : after) all[s.id].second = &s;
  const SessionInfo none;
  std::vector<SessionChange> out;
  // Losses first, so a console moving from one session to another disconnects first.
  for (auto& [id, p] : all) {
    const SessionInfo& b = p.first ? *p.first : none;
    const SessionInfo& a = p.second ? *p.second : none;
    bool kindChanged = b.console != a.console;
    if (Attached(b) && (!Attached(a) || kindChanged)) out.push_back({id, DisconnectCode(b)});
    // A changed uid counts as a logoff of the old user here and a logon of the new one below.
    if (b.HasUser() && (!a.HasUser() || a.uid != b.uid)) out.push_back({id, WTS_SESSION_LOGOFF});
  }
  for (auto& [id, p] : all) {
    const SessionInfo& b = p.first ? *p.first : none;
    const SessionInfo& a = p.second ? *p.second : none;
    bool kindChanged = b.console != a.console;
    if (Attached(a) && (!Attached(b) || kindChanged)) out.push_back({id, ConnectCode(a)});
    bool newUser = a.HasUser() && (!b.HasUser() || a.uid != b.uid);
    if (newUser) out.push_back({id, WTS_SESSION_LOGON});
    // After a new logon the earlier lock state is ignored. A session that logs on locked reports
    // LOCK, and one that logs on unlocked reports nothing.
    bool wasLocked = b.locked && !newUser;
    // Lock changes are reported only for sessions still present afterwards.
    if (p.second && a.locked != wasLocked) out.push_back({id, a.locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK});
  }
  return out;
}

// ---- the monitor ----

namespace {
// The monitor and its thread share this state through shared_ptr, so it outlives Stop when the
// thread is detached. The destructor closes both descriptors.
struct MonitorState {
  std::atomic<bool> stop{false};
  int stopFd = -1;
  SessionMonitor::Callback callback;
  // Start writes this before the thread starts; afterwards only the thread touches it.
  std::vector<SessionInfo> snapshot;
  Backend backend = Backend::File;
  int inotifyFd = -1;
  std::unique_ptr<logind::Monitor> login;
  ~MonitorState() {
    if (stopFd >= 0) close(stopFd);
    if (inotifyFd >= 0) close(inotifyFd);
  }
};
}  // namespace

struct SessionMonitor::Impl {
  std::mutex m;
  std::shared_ptr<MonitorState> state;
  std::thread thread;
};

namespace {

// How often the table is re-read when no inotify watch could be made.
constexpr int kUnwatchedPollMs = 500;

// Waits on the stop eventfd plus one other source: the logind monitor with its own timeout, or the
// inotify descriptor with no timeout. With neither, it wakes every kUnwatchedPollMs. Every wake,
// including a timeout, re-reads the list, diffs it against the snapshot and delivers each change
// in order.
void Run(std::shared_ptr<MonitorState> st) {
  while (!st->stop.load()) {
    pollfd fds[2] = {{st->stopFd, POLLIN, 0}, {-1, 0, 0}};
    int timeout = kUnwatchedPollMs;
    if (st->backend == Backend::Logind && st->login && st->login->Ok()) {
      fds[1] = {st->login->Fd(), st->login->Events(), 0};
      timeout = st->login->TimeoutMs();
    } else if (st->inotifyFd >= 0) {
      fds[1] = {st->inotifyFd, POLLIN, 0};
      timeout = -1;
    }
    int r = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    // EINTR just loops. Any other poll error ends the thread without further callbacks.
    if (r < 0 && errno != EINTR) break;
    if (st->stop.load()) break;
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLPRI))) {
      if (st->backend == Backend::Logind) {
        st->login->Flush();
      } else {
        char buf[4096];
        // The descriptor is non-blocking, so this loop drains every pending event and stops once
        // read returns nothing.
        while (read(st->inotifyFd, buf, sizeof buf) > 0) {
        }
      }
    }
    std::vector<SessionInfo> now = st->backend == Backend::Logind ? logind::Enumerate() : ReadTableFresh();
    auto changes = DiffSessions(st->snapshot, now);
    st->snapshot = std::move(now);
    for (const auto& c : changes) {
      // Stop can arrive between callbacks, and the rest of the batch is then dropped.
      if (st->stop.load()) return;
      // Exceptions from the callback are swallowed, so one failing delivery does not end the
      // monitor thread.
      try {
        st->callback(c.sessionId, c.code);
      } catch (...) {
      }
    }
  }
}

}  // namespace

SessionMonitor::SessionMonitor() : impl_(std::make_unique<Impl>()) {}

SessionMonitor::~SessionMonitor() { Stop(); }

DWORD SessionMonitor::Start(Callback callback) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->state) return ERROR_ALREADY_EXISTS;
  if (!callback) return ERROR_INVALID_PARAMETER;
  // The monitor does not start until the session layer is ready. Instead a readiness watcher is
  // started and RPC_S_INVALID_BINDING is returned, so the caller can retry later.
  if (!SessionLayerReady()) {
    StartReadinessWatcher();
    return RPC_S_INVALID_BINDING;
  }
  auto st = std::make_shared<MonitorState>();
  st->callback = std::move(callback);
  st->backend = CurrentBackend();
  // Stop writes to this eventfd to wake the thread's poll.
  st->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->stopFd < 0) return Win32FromErrno(errno);
  if (st->backend == Backend::Logind) {
    st->login = std::make_unique<logind::Monitor>();
  } else {
    std::string dir = TableDir();
    // The folder is created first so the inotify watch can be added before the table exists.
    paths::MakeDirs(dir, 0755);
    st->inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (st->inotifyFd >= 0 &&
        inotify_add_watch(st->inotifyFd, dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB) < 0) {
      close(st->inotifyFd);
      st->inotifyFd = -1;  // re-read every kUnwatchedPollMs instead
    }
  }
  // The first snapshot after the watch exists: nothing falls between the two.
  st->snapshot = st->backend == Backend::Logind ? logind::Enumerate() : ReadTableFresh();
  try {
    // The thread holds its own reference to st. If creation throws, st is freed here and its
    // descriptors are closed.
    impl_->thread = std::thread([st] { Run(st); });
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  impl_->state = std::move(st);
  return ERROR_SUCCESS;
}

DWORD SessionMonitor::StartPosting(DWORD threadId) {
  if (!ThreadHasQueue(threadId)) return ERROR_INVALID_THREAD_ID;
  return Start([threadId](DWORD session, DWORD code) {
    // The change code goes in wParam and the session id in lParam.
    PostThreadMessageW(threadId, WM_WTSSESSION_CHANGE, code, static_cast<LPARAM>(session));
  });
}

// The state is taken and the thread handle moved out under the lock. The lock is released before
// joining, so Start can be called again at once. Called from the callback, joining would wait on
// the calling thread itself, hence the detach.
void SessionMonitor::Stop() {
  std::unique_lock<std::mutex> g(impl_->m);
  if (!impl_->state) return;
  auto st = std::move(impl_->state);
  st->stop.store(true);
  uint64_t one = 1;
  // Wakes a poll that has no timeout, such as one waiting on the inotify descriptor.
  [[maybe_unused]] ssize_t n = write(st->stopFd, &one, sizeof one);
  std::thread t = std::move(impl_->thread);
  g.unlock();
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // from the callback: the thread ends after it returns
  } else {
    t.join();
  }
}

}  // namespace vl::session

// ---- the WTS functions ----

using namespace vl::session;

// The local server is represented by a null handle, which WTSEnumerateSessionsW requires.
WTS_HANDLE WTSOpenServerW(const WCHAR*) { return nullptr; }
void WTSCloseServer(WTS_HANDLE) {}

BOOL WTSEnumerateSessionsW(WTS_HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFOW** sessions,
                           DWORD* count) {
  if (!sessions || !count || reserved != 0 || version != 1 || server != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessions = nullptr;
  *count = 0;
  std::vector<SessionInfo> list = EnumerateSessions();
  std::vector<std::u16string> names;
  // One block holds the records followed by their UTF-16 names, so WTSFreeMemory releases
  // everything at once. For example, sessions named "Services" and "Console" take 2 records plus
  // (8+1 + 7+1) * sizeof(WCHAR) bytes.
  size_t bytes = list.size() * sizeof(WTS_SESSION_INFOW);
  for (const auto& s : list) {
    names.push_back(vl::W(s.name));
    bytes += (names.back().size() + 1) * sizeof(WCHAR);
  }
  auto* block = static_cast<uint8_t*>(vl::TaggedAlloc(vl::AllocTag::ApiBuffer, bytes, true));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* recs = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + list.size() * sizeof(WTS_SESSION_INFOW));
  for (size_t i = 0; i < list.size(); ++i) {
    recs[i].SessionId = list[i].id;
    recs[i].State = list[i].State();
    // Each name pointer points into the same block, just after the previous name's terminator.
    recs[i].pWinStationName = text;
    std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
    text += names[i].size() + 1;
  }
  *sessions = recs;
  *count = static_cast<DWORD>(list.size());
  return TRUE;
}

void WTSFreeMemory(void* memory) { vl::TaggedFree(vl::AllocTag::ApiBuffer, memory); }

DWORD WTSGetActiveConsoleSessionId() { return ActiveConsoleSessionId(); }

// ---- the session of a peer ----

namespace vl::session {

namespace {

// The session of the table whose pids list pid; kNoSession when none does.
DWORD TableSessionOfPid(pid_t pid) {
  // Uses the cached table, so repeated peer lookups do not re-read the file.
  auto table = ReadTableShared();
  for (const auto& s : *table)
    if (std::find(s.pids.begin(), s.pids.end(), pid) != s.pids.end()) return s.id;
  return kNoSession;
}

}  // namespace

// The uid argument is unused. A logind answer of 0 means no session and falls through. Unlike
// ProcessSessionId, this consults VL_SESSION_ID only after the backend finds nothing, and only for
// this process. Unresolved peers get 0.
uint32_t PeerSessionId(uid_t, pid_t pid) {
  if (pid <= 0) return 0;
  DWORD id = kNoSession;
  if (CurrentBackend() == Backend::Logind) {
    id = logind::SessionOfPid(pid);
    if (id == 0) id = kNoSession;
  } else {
    id = TableSessionOfPid(pid);
  }
  if (id != kNoSession) return id;
  if (pid == getpid()) {
    if (const char* v = std::getenv("VL_SESSION_ID")) {
      uint32_t n = 0;
      if (ParseU32(v, 0xFFFFFFFFu, n)) return n;
    }
  }
  return 0;
}

namespace {
// Registers PeerSessionId with the security layer during static initialisation; the bool exists
// only so the call runs.
const bool g_peerResolverInstalled = (vl::sec::SetSessionResolver(&PeerSessionId), true);
}  // namespace

}  // namespace vl::session
