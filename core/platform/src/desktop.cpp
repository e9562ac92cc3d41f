// The headless input desktop and the per-session window table (vlplatform/desktop.h).
#include "vlplatform/desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "vlplatform/clock.h"
#include "vlplatform/fileio.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vlplatform/sync.h"
#include "vlplatform/threadslot.h"

// A desktop handle: magic tells a live handle from anything else passed in, and CloseDesktop
// clears it before freeing. name holds a NUL-terminated name of at most 15 units.
struct HDESK__ {
  uint32_t magic;
  bool input;  // opened with OpenInputDesktop (closed by CloseDesktop)
  char16_t name[16];
};

namespace {

constexpr uint32_t kDeskMagic = 0x4B534544;  // "DESK"
constexpr char16_t kDefaultDesktop[] = u"Default";
// 1 MiB, 1048576 bytes, the largest window file ReadWindows accepts from one process.
constexpr size_t kMaxTableFile = 1 << 20;

// The process's own desktop, used by every thread that has not switched; it is static, so
// CloseDesktop accepts it but never frees it.
HDESK__ g_ownDesktop{kDeskMagic, false, u"Default"};

// Only the address matters: it keys the per-thread desktop slot.
const char kThreadDesktopKey = 0;

bool ValidDesktop(HDESK d) { return d && d->magic == kDeskMagic; }

// 0 is success, and any errno not listed becomes ERROR_GEN_FAILURE.
DWORD FromErrno(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

uintptr_t Bits(HWND h) { return reinterpret_cast<uintptr_t>(h); }
HWND Hwnd(uintptr_t v) { return reinterpret_cast<HWND>(v); }
// A window handle carries its owner's pid in its upper 32 bits: 0x000004D200000010 belongs to pid
// 1234. PublishWindows and ParseWindows both hold windows to this.
DWORD OwnerPid(HWND h) { return static_cast<DWORD>(Bits(h) >> 32); }

// The account a live process runs as (its effective uid: /proc/<pid> itself belongs to
// root once a process has changed its ids); false when it is gone.
bool ProcessUid(DWORD pid, uid_t& uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The Uid line lists real, effective, saved and filesystem ids, and the second is taken; a
    // missing file or a line that does not parse gives false.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream words(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (!(words >> real >> effective)) return false;
    uid = static_cast<uid_t>(effective);
    return true;
  }
  return false;
}

bool ParseHex(const std::string& v, uintptr_t& out) {
  // Accepts "0x" and then 1 to 16 hex digits, lengths 3 to 18; trailing characters or an overflow
  // reject the whole value.
  if (v.rfind("0x", 0) != 0 || v.size() < 3 || v.size() > 18) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str() + 2, &end, 16);
  if (errno || *end) return false;
  out = static_cast<uintptr_t>(n);
  return true;
}

bool ParseDec(const std::string& v, DWORD& out) {
  // Digits only, at most 10 of them, and no more than 0xFFFFFFFF: "4294967296" has 10 digits but
  // fails the range check.
  if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
  if (n > 0xFFFFFFFFull) return false;
  out = static_cast<DWORD>(n);
  return true;
}

// The windows of one process's file; lines that do not parse or name a window of another
// process are skipped.
void ParseWindows(const std::string& text, DWORD pid, std::vector<vl::desktop::PublishedWindow>& out) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    vl::desktop::PublishedWindow w;
    w.process = pid;
    bool bad = false, hasHwnd = false;
    // Reads key=value words as PublishWindows writes them; words without '=' and unknown keys are
    // ignored, and one bad value drops the whole line.
    for (std::string word; words >> word;) {
      auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      uintptr_t h = 0;
      if (key == "hwnd") {
        bad |= !ParseHex(value, h);
        w.hwnd = Hwnd(h);
        hasHwnd = true;
      } else if (key == "parent") {
        bad |= !ParseHex(value, h);
        w.parent = Hwnd(h);
      } else if (key == "thread") {
        bad |= !ParseDec(value, w.thread);
      } else if (key == "order") {
        bad |= !ParseDec(value, w.order);
      } else if (key == "visible") {
        bad |= value != "0" && value != "1";
        w.visible = value == "1";
      }
    }
    // A line must name a nonzero hwnd whose pid bits match the file's pid, so a process's file
    // adds only windows it owns.
    if (bad || !hasHwnd || !w.hwnd || OwnerPid(w.hwnd) != pid) continue;
    out.push_back(w);
  }
}

// A snapshot of a session's table, by handle.
struct Table {
  std::map<uintptr_t, vl::desktop::PublishedWindow> windows;

  // Reads the session's table once, and later lookups see this snapshot; a handle listed twice
  // keeps its first line.
  explicit Table(DWORD session) {
    for (const auto& w : vl::desktop::ReadWindows(session)) windows.emplace(Bits(w.hwnd), w);
  }
  const vl::desktop::PublishedWindow* Find(HWND h) const {
    auto it = windows.find(Bits(h));
    return it == windows.end() ? nullptr : &it->second;
  }
  // Direct children of parent (null: top-level) in child order.
  std::vector<HWND> Children(HWND parent) const {
    std::vector<const vl::desktop::PublishedWindow*> kids;
    for (const auto& [bits, w] : windows) {
      // A window whose parent is not published counts as top-level.
      HWND p = w.parent && Find(w.parent) ? w.parent : nullptr;
      if (p == parent) kids.push_back(&w);
    }
    // The sort is stable, so children with equal order stay in the map's ascending handle order.
    std::stable_sort(kids.begin(), kids.end(), [](auto* a, auto* b) { return a->order < b->order; });
    std::vector<HWND> out;
    for (auto* w : kids) out.push_back(w->hwnd);
    return out;
  }
  HWND Parent(HWND h) const {
    const auto* w = Find(h);
    // Same rule as Children: a parent missing from the table gives null, so both agree on what is
    // top-level.
    return w && w->parent && Find(w->parent) ? w->parent : nullptr;
  }
};

DWORD SessionUid(DWORD session, uid_t& uid) {
  vl::session::SessionInfo s;
  if (!vl::session::QuerySession(session, s)) return ERROR_NOT_FOUND;
  uid = s.uid;
  return ERROR_SUCCESS;
}

}  // namespace

namespace vl::desktop {

DWORD CurrentSession() { return vl::session::PeerSessionId(geteuid(), getpid()); }

std::string TableDir(DWORD session) { return vl::paths::RunDir() + "/desktop/" + std::to_string(session); }

namespace {

// World-writable and sticky, so any account can add its own files but only each file's owner can
// remove or replace them.
constexpr mode_t kTableDirMode = 01777;
constexpr mode_t kDesktopDirMode = 0755;

std::string DesktopDir() { return vl::paths::RunDir() + "/desktop"; }

// A folder of the system account, reached without a link, that no one else can empty:
// others may write to it only when it is sticky.
bool IsTrustedDir(const std::string& d, struct stat* out = nullptr) {
  struct stat st;
  // lstat makes a symbolic link fail S_ISDIR. Modes 0755 and 01777 pass, 0777 does not.
  if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != vl::paths::SystemUid()) return false;
  if ((st.st_mode & 0022) && !(st.st_mode & S_ISVTX)) return false;
  if (out) *out = st;
  return true;
}

bool TableIsTrusted(DWORD session) { return IsTrustedDir(DesktopDir()) && IsTrustedDir(TableDir(session)); }

// Makes d with exactly mode, or brings an own folder there to it. A folder someone else
// made (only possible where an earlier release left the parent open) is moved aside: it
// is never followed, emptied or used.
DWORD MakeSystemDir(const std::string& d, mode_t mode) {
  // Up to three rounds: a folder that vanishes between mkdir and lstat is made again, one owned by
  // this account gets mode, and anything else (another owner, a file, a link) is renamed to
  // d.foreign.<guid> before retrying. Three failed rounds give ERROR_ACCESS_DENIED.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (mkdir(d.c_str(), mode) == 0) {
      // With umask 022, mkdir alone would turn a requested 01777 into 01755.
      if (chmod(d.c_str(), mode) != 0) return FromErrno(errno);  // past the umask
      return ERROR_SUCCESS;
    }
    if (errno != EEXIST) return FromErrno(errno);
    struct stat st;
    if (lstat(d.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return FromErrno(errno);
    }
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      if ((st.st_mode & 07777) != mode && chmod(d.c_str(), mode) != 0) return FromErrno(errno);
      return ERROR_SUCCESS;
    }
    const std::string aside = d + ".foreign." + vl::GuidToString(vl::NewGuid());
    if (rename(d.c_str(), aside.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  }
  return ERROR_ACCESS_DENIED;
}

// Whether a session folder's entry is what its name says: "w.<pid>" of the account that
// runs that live process, "foreground.<uid>" of that account, a regular file. Entries of
// other names (a writer's temporary files among them) are left alone.
bool IsStaleEntry(int dirFd, const char* name) {
  DWORD n = 0;
  uid_t expected = 0;
  // ParseDec needs the rest of the name to be digits, so "w.1234.tmp" falls to the last branch and
  // is kept.
  if (std::strncmp(name, "w.", 2) == 0 && ParseDec(name + 2, n)) {
    if (!ProcessUid(n, expected)) return true;  // gone
  } else if (std::strncmp(name, "foreground.", 11) == 0 && ParseDec(name + 11, n)) {
    expected = static_cast<uid_t>(n);
  } else {
    return false;
  }
  struct stat st;
  // No link is followed, so a link is judged itself and counts as stale; an entry that cannot be
  // examined is kept. "foreground.1000" owned by uid 0 is stale.
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_uid != expected;
}

DWORD MakeTableDirs(DWORD session) {
  // RunDir, then the desktop folder, then the session folder; a failure stops before the later
  // ones.
  if (!vl::paths::MakeDirs(vl::paths::RunDir(), 0755)) return ERROR_PATH_NOT_FOUND;
  DWORD err = MakeSystemDir(DesktopDir(), kDesktopDirMode);
  return err == ERROR_SUCCESS ? MakeSystemDir(TableDir(session), kTableDirMode) : err;
}

// The session's folder for a writer: the system account makes it, others use it only as
// the system account made it.
DWORD EnsureTableDir(DWORD session, std::string& dir) {
  dir = TableDir(session);
  // Other accounts never create folders: a missing one gives ERROR_PATH_NOT_FOUND until
  // PrepareSession has run for the session.
  if (vl::paths::IsSystemAccount()) return MakeTableDirs(session);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : FromErrno(errno);
  return TableIsTrusted(session) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

std::string OwnFile(const std::string& dir) { return dir + "/w." + std::to_string(getpid()); }

}  // namespace

DWORD PrepareSession(DWORD session) {
  if (!vl::paths::IsSystemAccount()) return ERROR_ACCESS_DENIED;
  DWORD err = MakeTableDirs(session);
  if (err != ERROR_SUCCESS) return err;
  // Entries planted under another process's or account's name would keep it from
  // publishing (a sticky folder lets only their owner replace them).
  DIR* d = opendir(TableDir(session).c_str());
  if (!d) return FromErrno(errno);
  // Names are gathered first and unlinked once reading is done, so the folder is not changed while
  // readdir walks it; unlink failures are ignored.
  std::vector<std::string> stale;
  while (dirent* e = readdir(d))
    if (IsStaleEntry(dirfd(d), e->d_name)) stale.emplace_back(e->d_name);
  for (const std::string& name : stale) unlinkat(dirfd(d), name.c_str(), 0);
  closedir(d);
  return ERROR_SUCCESS;
}

DWORD PublishWindows(const std::vector<Window>& windows) {
  const DWORD pid = static_cast<DWORD>(getpid());
  std::string text;
  char line[160];
  for (const Window& w : windows) {
    // One window of another pid rejects the whole list before anything is written.
    if (!w.hwnd || OwnerPid(w.hwnd) != pid) return ERROR_INVALID_PARAMETER;
    // The longest line is 95 characters (two 16-digit handles and two 10-digit numbers), inside
    // the 160-byte buffer; thread 0 is recorded as the calling thread.
    std::snprintf(line, sizeof line, "hwnd=0x%llx thread=%u parent=0x%llx order=%u visible=%d\n",
                  static_cast<unsigned long long>(Bits(w.hwnd)),
                  static_cast<unsigned>(w.thread ? w.thread : GetCurrentThreadId()),
                  static_cast<unsigned long long>(Bits(w.parent)), static_cast<unsigned>(w.order),
                  w.visible ? 1 : 0);
    text += line;
  }
  std::string dir;
  DWORD err = EnsureTableDir(CurrentSession(), dir);
  if (err != ERROR_SUCCESS) return err;
  vl::fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.sync = false;  // run-time state, gone with a reboot anyway
  // The file is replaced whole, so readers see the old list or the new one; mode 0644 passes
  // ReadWindows's check against group or other write. An empty list publishes an empty file.
  return FromErrno(vl::fs::WriteFileAtomic(OwnFile(dir), text.data(), text.size(), opts));
}

DWORD WithdrawWindows() {
  // A file that is already gone counts as success.
  if (unlink(OwnFile(TableDir(CurrentSession())).c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  return ERROR_SUCCESS;
}

std::vector<PublishedWindow> ReadWindows(DWORD session) {
  std::vector<PublishedWindow> out;
  const std::string dir = TableDir(session);
  // A folder that fails TableIsTrusted, or one that cannot be opened, reads as an empty table.
  if (!TableIsTrusted(session)) return out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  std::vector<DWORD> pids;
  while (dirent* e = readdir(d)) {
    DWORD pid = 0;
    // pid 0 is skipped, and so are names with anything after the digits.
    if (std::strncmp(e->d_name, "w.", 2) == 0 && ParseDec(e->d_name + 2, pid) && pid != 0) pids.push_back(pid);
  }
  closedir(d);
  // Sorted, so the result lists windows by ascending pid whatever order readdir gives.
  std::sort(pids.begin(), pids.end());
  for (DWORD pid : pids) {
    uid_t uid = 0;
    if (!ProcessUid(pid, uid)) continue;  // gone
    vl::fs::OwnedFileOptions opts;
    // The file must belong to the process's effective uid, have no group or other write bit and be
    // at most 1 MiB; a file failing any check is skipped silently.
    opts.owner = uid;
    opts.forbiddenMode = 0022;
    opts.maxSize = kMaxTableFile;
    std::string text;
    if (vl::fs::ReadOwnedFile(dir + "/w." + std::to_string(pid), text, opts) != 0) continue;
    ParseWindows(text, pid, out);
  }
  return out;
}

bool FindWindow(DWORD session, HWND hwnd, PublishedWindow& out) {
  if (!hwnd) return false;
  // Reads the whole table on every call.
  for (const auto& w : ReadWindows(session)) {
    if (w.hwnd == hwnd) {
      out = w;
      return true;
    }
  }
  return false;
}

DWORD SetForegroundWindow(DWORD session, HWND hwnd) {
  uid_t user = 0;
  DWORD err = SessionUid(session, user);
  if (err != ERROR_SUCCESS) return err;
  const uid_t me = geteuid();
  // Only the session's own account, the system account or root may set its foreground.
  if (me != user && !vl::paths::IsSystemAccount(me) && me != 0) return ERROR_ACCESS_DENIED;
  std::string dir;
  err = EnsureTableDir(session, dir);
  if (err != ERROR_SUCCESS) return err;
  char text[40];
  // The handle is not checked against the table here; GetForegroundWindow drops one that is not
  // published. The text is at most "0x", 16 digits and a newline, 19 characters.
  int n = std::snprintf(text, sizeof text, "0x%llx\n", static_cast<unsigned long long>(Bits(hwnd)));
  vl::fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.sync = false;
  // Each account writes its own foreground.<uid> file, which the sticky folder keeps others from
  // replacing.
  return FromErrno(vl::fs::WriteFileAtomic(dir + "/foreground." + std::to_string(me), text, n, opts));
}

HWND ForegroundWindow(DWORD session) {
  uid_t user = 0;
  if (SessionUid(session, user) != ERROR_SUCCESS || !TableIsTrusted(session)) return nullptr;
  const std::string dir = TableDir(session);
  HWND best = nullptr;
  struct timespec bestTime{};
  bool found = false;
  // Only the session user's and the system account's files are read; the later modification time
  // wins, and on a tie the user's file, read first, stays.
  for (uid_t uid : {user, vl::paths::SystemUid()}) {
    vl::fs::OwnedFileOptions opts;
    opts.owner = uid;
    opts.forbiddenMode = 0022;
    opts.maxSize = 64;
    std::string text;
    struct stat st;
    if (vl::fs::ReadOwnedFile(dir + "/foreground." + std::to_string(uid), text, opts, &st) != 0) continue;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    uintptr_t h = 0;
    if (!ParseHex(text, h)) continue;
    const bool newer = !found || st.st_mtim.tv_sec > bestTime.tv_sec ||
                       (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec);
    if (newer) {
      best = Hwnd(h);
      bestTime = st.st_mtim;
      found = true;
    }
  }
  return best;
}

}  // namespace vl::desktop

// ---- the Win32 forms ----

HDESK OpenInputDesktop(DWORD, BOOL, DWORD) {
  vl::session::SessionInfo s;
  // Fails with ERROR_ACCESS_DENIED when the session is unknown, inactive or locked.
  if (!vl::session::QuerySession(vl::desktop::CurrentSession(), s) || !s.active || s.locked) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Each call returns a new handle, which CloseDesktop frees.
  auto* d = new (std::nothrow) HDESK__{kDeskMagic, true, {}};
  if (!d) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // "Default" with its NUL is 8 units, 16 bytes, inside name's 16 units.
  std::memcpy(d->name, kDefaultDesktop, sizeof kDefaultDesktop);
  return d;
}

HDESK GetThreadDesktop(DWORD threadId) {
  if (threadId != GetCurrentThreadId()) {
    // Every thread of the process starts on the process's desktop.
    return &g_ownDesktop;
  }
  // A null slot means the thread never switched, or switched back to the process desktop.
  void* p = vl::ThreadSlot(&kThreadDesktopKey);
  return p ? static_cast<HDESK>(p) : &g_ownDesktop;
}

BOOL SetThreadDesktop(HDESK desktop) {
  if (!ValidDesktop(desktop)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Switching back to the process desktop clears the slot; the slot does not own the handle, so
  // closing it stays with the caller.
  vl::ThreadSlot(&kThreadDesktopKey) = desktop == &g_ownDesktop ? nullptr : desktop;
  return TRUE;
}

BOOL CloseDesktop(HDESK desktop) {
  if (!ValidDesktop(desktop)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (desktop == &g_ownDesktop) return TRUE;
  // The calling thread's slot is cleared when it points at the handle being closed.
  if (vl::ThreadSlot(&kThreadDesktopKey) == desktop) vl::ThreadSlot(&kThreadDesktopKey) = nullptr;
  desktop->magic = 0;
  delete desktop;
  return TRUE;
}

BOOL GetUserObjectInformationW(HDESK object, int index, void* info, DWORD length, DWORD* needed) {
  if (!ValidDesktop(object) || index != UOI_NAME) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The byte count includes the NUL, 16 for "Default"; needed is set before the size check, so a
  // null buffer can be passed to learn the size.
  const size_t chars = std::char_traits<char16_t>::length(object->name) + 1;
  const DWORD bytes = static_cast<DWORD>(chars * sizeof(char16_t));
  if (needed) *needed = bytes;
  if (!info || length < bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(info, object->name, bytes);
  return TRUE;
}

HWND GetForegroundWindow() {
  const DWORD session = vl::desktop::CurrentSession();
  HWND h = vl::desktop::ForegroundWindow(session);
  vl::desktop::PublishedWindow w;
  // A recorded foreground window that is no longer published gives null.
  return h && vl::desktop::FindWindow(session, h, w) ? h : nullptr;
}

BOOL GetGUIThreadInfo(DWORD threadId, GUITHREADINFO* info) {
  // Only threadId 0 is supported, and cbSize must match exactly.
  if (threadId != 0 || !info || info->cbSize != sizeof(GUITHREADINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HWND fg = GetForegroundWindow();
  HWND root = fg ? GetAncestor(fg, GA_ROOT) : nullptr;
  if (!root) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Everything after the leading cbSize is zeroed; only the active window (the foreground's root)
  // and the focus window (the foreground itself) are filled in.
  std::memset(reinterpret_cast<char*>(info) + sizeof(DWORD), 0, sizeof(GUITHREADINFO) - sizeof(DWORD));
  info->hwndActive = root;
  info->hwndFocus = fg;
  return TRUE;
}

namespace {

// Depth first; false when proc stopped the walk.
bool Walk(const Table& t, HWND parent, WNDENUMPROC proc, LPARAM l, int depth) {
  // Preorder: each window reaches proc before its children, and a branch past depth 64 ends
  // quietly.
  if (depth > 64) return true;  // a parent loop in the table goes no deeper
  for (HWND child : t.Children(parent)) {
    if (!proc(child, l)) return false;
    if (!Walk(t, child, proc, l, depth + 1)) return false;
  }
  return true;
}

}  // namespace

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Table t(vl::desktop::CurrentSession());
  if (parent && !t.Find(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The walk's result is ignored, so TRUE comes back whether or not proc stopped it; a null parent
  // walks the whole table from its top-level windows.
  Walk(t, parent, proc, lParam, 0);
  return TRUE;
}

HWND FindWindowExW(HWND parent, HWND childAfter, const WCHAR* className, const WCHAR* title) {
  // The table holds no class names or titles, so any filter finds nothing.
  if (className || title) return nullptr;
  Table t(vl::desktop::CurrentSession());
  std::vector<HWND> kids = t.Children(parent);
  auto it = kids.begin();
  // childAfter must be a direct child of parent; the result is the next child in order, or null
  // after the last.
  if (childAfter) {
    it = std::find(kids.begin(), kids.end(), childAfter);
    if (it == kids.end()) return nullptr;
    ++it;
  }
  return it == kids.end() ? nullptr : *it;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
  Table t(vl::desktop::CurrentSession());
  if (!t.Find(hwnd)) return nullptr;
  if (flags == GA_PARENT) return t.Parent(hwnd);
  // GA_ROOT climbs at most 64 parents; any other flag gives null.
  if (flags != GA_ROOT) return nullptr;
  HWND h = hwnd;
  for (int depth = 0; depth < 64; ++depth) {
    HWND p = t.Parent(h);
    if (!p) break;
    h = p;
  }
  return h;
}

BOOL GetWindowInfo(HWND hwnd, WINDOWINFO* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vl::desktop::PublishedWindow w;
  if (!vl::desktop::FindWindow(vl::desktop::CurrentSession(), hwnd, w)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const DWORD size = info->cbSize;
  // Only cbSize survives the reset, and WS_VISIBLE is the only style reported.
  std::memset(info, 0, sizeof *info);
  info->cbSize = size;
  info->dwStyle = w.visible ? WS_VISIBLE : 0;
  return TRUE;
}
