// The module's trace client: cached settings, the module filter, the record writers, the
// trace and log sinks, the process log mutex and the cipher key setting.
//
// The state lives once per module (hidden symbols). The hot path of a scope with tracing off
// is one clock read, a compare with the next settings read time and a flag test: atomics
// and a statically initialised lock, no registry access and no locking.
#include "vlcommon/trace.h"

#include "vlplatform/namedobj.h"
#include "vlplatform/sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "vlcommon/module.h"
#include "vlcommon/trc3reader.h"
#include "vlplatform/alloc.h"
#include "vlplatform/guid.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace VLTraceNS {

namespace {

// The tracing settings key. OpenSettings and LoadTraceKey only read it. EnsureTraceKey creates it
// to store a missing cipher key value.
constexpr char16_t kTracingKey[] = u"SOFTWARE\\Veltrane\\Tracing";
// ProductLines turns each subkey here into one header line, built from the subkey name and its
// Version value.
constexpr char16_t kProductsKey[] = u"SOFTWARE\\Veltrane\\Products";
// MakeHeader reads NetworkSupport from this key to set the header's local-installation mark.
constexpr char16_t kPolicyKey[] = u"SOFTWARE\\Policies\\Veltrane\\Ostrel";

// ---- Hot state: constant-initialised, read without the lock ----
std::atomic<uint32_t> g_flags{kFlagsAtLoad};
// A tick count in milliseconds before which RefreshConfig skips the registry. Zero makes the first
// scope read the settings. UINT64_MAX, set at unload, stops every later read.
std::atomic<uint64_t> g_nextRead{0};
// A scope writes only when the absolute value of its level is at most this. With the default 0,
// only level-0 scopes write.
std::atomic<int32_t> g_verbosity{0};
// The result of the Components and ComponentsNOT filter for this module. It stays true until
// ApplyModuleFilter runs.
std::atomic<bool> g_moduleOn{true};
// The lock is recursive because code that holds it calls functions that take it again. Examples
// are RefreshConfig into ApplyModuleFilter, and WriteRecord into GetTraceOutput. The static
// initialiser makes it usable before any constructor of the module runs.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// An RAII hold on g_lock. Nested holds on one thread are allowed because the mutex is recursive.
class TraceLock {
 public:
  TraceLock() { pthread_mutex_lock(&g_lock); }
  ~TraceLock() { pthread_mutex_unlock(&g_lock); }
  TraceLock(const TraceLock&) = delete;
  TraceLock& operator=(const TraceLock&) = delete;
};

// The process's log mutex: a named mutex called by the process id, which every module of
// the process opens by that name. The in-module mutex guards this module's log sink.
class FileMutex {
 public:
  // Access to the named mutex is limited to the owner. If creation gives no object, Lock still
  // takes the local mutex and skips the named one.
  explicit FileMutex(const std::string& name)
      : mx_(vl::NamedMutex::Create(vl::Utf8ToUtf16(name), false, vl::ObjectAccess::OwnerOnly)) {}
  FileMutex(const FileMutex&) = delete;
  FileMutex& operator=(const FileMutex&) = delete;
  // The local mutex is taken first, then the named one. held_ records whether the wait got the
  // named mutex, so Unlock releases only what was taken. Any result other than WAIT_FAILED counts
  // as held.
  void Lock() {
    m_.lock();
    held_ = mx_ && vl::WaitForSingleObject(mx_.get(), INFINITE) != WAIT_FAILED;
  }
  // Unlock releases in the reverse order of Lock.
  void Unlock() {
    if (held_) mx_->Release();
    held_ = false;
    m_.unlock();
  }
  // GetLogOutput and ReleaseOutputs take only this in-module mutex. They guard the sink pointer,
  // not the cross-module file writes.
  std::mutex& Local() { return m_; }

 private:
  std::mutex m_;
  std::unique_ptr<vl::NamedMutex> mx_;
  bool held_ = false;
};

// ---- Cold state: under the trace lock ----
struct ModuleState {
  std::string modulePath;  // recorded module; empty: this module
  std::string ownPath;     // this module, once resolved
  // Set by SetFileSuffix, at most 260 code units. It goes into the trace file name built by
  // GetTraceFileName.
  std::u16string suffix;
  // The last stamp written by WriteTimeRecords. An identical stamp is skipped, and a date record
  // is written only when the day differs.
  SYSTEMTIME lastTime{};
  // Created on first use by GetTraceOutput and deleted by ReleaseOutputs. Once created it is kept
  // even if the settings change later. A CNoOutput made while file tracing was off therefore stays
  // until it is released.
  COutput* traceSink = nullptr;
  COutput* logSink = nullptr;
  // Created once by CreateLogMutex. It is deleted only at unload or in ResetForTests.
  FileMutex* logMutex = nullptr;
  // Caches the key loaded or created by EnsureTraceKey. It is set only on success.
  bool haveKey = false;
  TraceKey key;
};

// Once true, GetTraceOutput and LogOutputLocked hand out the shared NoOutput instead of creating
// new sinks.
std::atomic<bool> g_unloaded{false};

std::atomic<ModuleState*> g_state{nullptr};

// This is double-checked creation. The acquire load is the lock-free path. Under the lock a
// relaxed reload is enough, and the release store publishes the fully built state. After unload
// has cleared g_state, a call here builds a fresh state.
ModuleState& M() {
  ModuleState* s = g_state.load(std::memory_order_acquire);
  if (s) return *s;
  TraceLock l;
  s = g_state.load(std::memory_order_relaxed);
  if (!s) {
    s = new ModuleState;
    g_state.store(s, std::memory_order_release);
  }
  return *s;
}

// Never destroyed and never on the heap, so it outlives every other static of the module.
alignas(CNoOutput) unsigned char g_noOutputSpace[sizeof(CNoOutput)];
// The object is built once in static storage, through a function-local static, and is never
// destroyed. Callers can use it even after UnloadRelease.
COutput* NoOutput() {
  static COutput* n = new (g_noOutputSpace) CNoOutput;
  return n;
}

// When the module unloads: delete the sinks (closing their files), close the log mutex
// and switch tracing off for whatever static destructor runs after this one.
struct UnloadRelease {
  // Flags go to 0 and the next read time to UINT64_MAX first. Scopes that run in later static
  // destructors then skip both the registry and the sinks.
  ~UnloadRelease() {
    TraceLock l;
    g_flags.store(0);
    g_nextRead.store(UINT64_MAX);
    ReleaseOutputs();
    // ReleaseOutputs runs before this because it reaches the state through M(). The exchange then
    // keeps M() from handing out the state being deleted.
    ModuleState* s = g_state.exchange(nullptr);
    // The log mutex is deleted only after ReleaseOutputs has used it to guard deleting the log
    // sink.
    if (s) delete s->logMutex;
    delete s;
    g_unloaded.store(true);
  }
} g_unloadRelease;

// ---- Settings ----

bool OpenSettings(vl::RegKey& k) {
  // The key is opened read-only. On false the key stays closed, and ReadDword and UsableString
  // then report nothing.
  return vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_READ, k) == ERROR_SUCCESS;
}

bool ReadDword(const vl::RegKey& k, std::u16string_view name, DWORD& v) {
  return k.IsOpen() && k.QueryDword(name, v) == ERROR_SUCCESS;
}

// A string value is taken when it is empty or ends with a terminator at an even length,
// and holds at most 259 characters.
bool UsableString(const vl::RegKey& k, std::u16string_view name, std::string& out) {
  // Example: the bytes 41 00 00 00 give "A". A size of 3, or a last pair that is not zero, is
  // rejected.
  if (!k.IsOpen()) return false;
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (k.QueryValue(name, &type, &data) != ERROR_SUCCESS) return false;
  if (type != vl::REG_SZ && type != vl::REG_EXPAND_SZ) return false;
  std::u16string w;
  if (!data.empty()) {
    if (data.size() % 2 != 0 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0) return false;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      // Each pair of bytes is read little-endian as one UTF-16 code unit.
      char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
      // Text stops at the first null. The length limit therefore counts only what comes before it.
      if (c == 0) break;
      w.push_back(c);
    }
  }
  if (w.size() > kMaxPath) return false;
  out = vl::Utf16ToUtf8(w);
  return true;
}

// A missing TraceToFile or NewFileAlways counts as on. TraceToFile counts only when it is exactly
// 1, so 2 turns it off. DoTrace, DoProfiling and DoLog default to off. A closed key yields
// TraceToFile|NewFileAlways, but RefreshConfig uses 0 when the key cannot be opened.
uint32_t ReadFlags(const vl::RegKey& k) {
  uint32_t f = 0;
  DWORD v = 0;
  if (!ReadDword(k, u"TraceToFile", v) || v == 1) f |= kFlagTraceToFile;
  if (!ReadDword(k, u"NewFileAlways", v) || v != 0) f |= kFlagNewFileAlways;
  if (ReadDword(k, u"DoTrace", v) && v != 0) f |= kFlagDoTrace;
  if (ReadDword(k, u"DoProfiling", v) && v != 0) f |= kFlagDoProfiling;
  if (ReadDword(k, u"DoLog", v) && v != 0) f |= kFlagDoLog;
  return f;
}

// The group is used only when TraceGroup is non-empty and names a group that resolves. Otherwise
// the default FileSecurity is returned.
FileSecurity ReadSecurity(const vl::RegKey& k) {
  FileSecurity sec;
  std::string groupName;
  if (UsableString(k, u"TraceGroup", groupName) && !groupName.empty()) {
    if (auto gid = vl::sec::GroupIdByName(groupName)) {
      sec.useGroup = true;
      sec.gid = *gid;
    }
  }
  return sec;
}

// This touches ModuleState. ApplyModuleFilter and GetTraceFileName hold the trace lock around it.
// The module's own path is looked up once and cached.
std::string RecordedModulePath() {
  ModuleState& m = M();
  if (!m.modulePath.empty()) return m.modulePath;
  if (m.ownPath.empty()) m.ownPath = vlcore::ModulePath();
  return m.ownPath;
}

bool WithinVerbosity(int32_t level) {
  // Widening to 64 bits lets INT32_MIN be negated. Example: level -3 with verbosity 2 gives 3 > 2,
  // so nothing is written; level 2 passes.
  int64_t a = level < 0 ? -static_cast<int64_t>(level) : level;
  return static_cast<int64_t>(g_verbosity.load(std::memory_order_relaxed)) >= a;
}

bool TracingOn() { return (g_flags.load(std::memory_order_relaxed) & kFlagDoTrace) != 0; }

// The folder of TracePath (created when missing) with its trailing '/'; false when absent.
bool TracePathFolder(const vl::RegKey& k, const FileSecurity& sec, std::string& folder) {
  if (!UsableString(k, u"TracePath", folder)) return false;
  // An empty value prepares ".", but folder stays empty. The file name built from it then has no
  // folder part.
  PrepareTraceFolder(folder.empty() ? std::string(".") : folder, sec);
  // Example: "/var/trace" becomes "/var/trace/".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return true;
}

// A process of another account than the system one traces into its user's own folder
// (made when missing, used only when safe), with its trailing '/'.
bool IsUserProcess() { return !vl::paths::IsSystemAccount(); }

// On false, GetTraceFileName and GetLogFileName give up. They do not fall back to a shared folder.
bool UserFolder(std::string& folder) {
  folder = UserTraceFolder();
  if (folder.empty() || !PrepareTraceFolder(folder, FileSecurity{})) return false;
  folder += '/';
  return true;
}

// The trace and log files of a user process are the user's alone.
FileSecurity OutputSecurity(const vl::RegKey& k) { return IsUserProcess() ? FileSecurity{} : ReadSecurity(k); }

// ---- The cipher key setting ----

bool EnsureTraceKey(TraceKey& key) {
  ModuleState& m = M();
  if (m.haveKey) {
    key = m.key;
    return true;
  }
  // Each call before the first success goes back to the registry.
  HRESULT hr = LoadTraceKey(key);
  // Only the system account creates a missing key. Other accounts fail here and get no trace file.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) && vl::paths::IsSystemAccount()) {
    // The first writer creates it; set-if-absent keeps two first writers from creating two
    // keys.
    uint8_t bytes[kTraceKeyBytes];
    vl::RandomBytes(bytes, sizeof bytes);
    vl::RegKey k;
    // After setting the value only if absent, the key is reloaded. Two racing first writers
    // therefore both end up with whichever value was stored.
    if (vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_ALL_ACCESS, k) == ERROR_SUCCESS &&
        k.SetValueIfAbsent(u"TraceKey", vl::REG_BINARY, bytes, sizeof bytes) == ERROR_SUCCESS)
      hr = LoadTraceKey(key);
    // The local random bytes are wiped whether or not they were stored.
    vl::SecureWipe(bytes, sizeof bytes);
  }
  if (FAILED(hr)) return false;
  m.key = key;
  m.haveKey = true;
  return true;
}

// ---- Header ----

std::vector<std::string> ProductLines() {
  std::vector<std::string> lines;
  vl::RegKey p;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kProductsKey, vl::KEY_READ, p) != ERROR_SUCCESS) return lines;
  std::u16string name;
  // The loop ends at the first EnumKey failure, which includes the end of the list.
  for (DWORD i = 0; p.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    std::string n = vl::Utf16ToUtf8(name);
    vl::RegKey sub;
    LSTATUS s = p.OpenSubKey(name, vl::KEY_READ, sub);
    // A subkey that cannot be opened, or that has no readable Version, still gets a line with the
    // status in hex.
    if (s != ERROR_SUCCESS) {
      lines.push_back(vl::Format("Product: %s ERROR(0x%X)", n.c_str(), static_cast<unsigned>(s)));
      continue;
    }
    std::u16string ver;
    s = sub.QueryString(u"Version", ver);
    if (s != ERROR_SUCCESS) {
      lines.push_back(vl::Format("Product: %s; Version: ERROR(0x%X)", n.c_str(), static_cast<unsigned>(s)));
      continue;
    }
    std::string v = vl::Utf16ToUtf8(ver);
    if (v.size() > kMaxResultText) v.resize(kMaxResultText);
    lines.push_back("Product: " + n + "; Version: " + v);
  }
  return lines;
}

// The argument is unused. The function is passed as the header callback of the trace file sink.
std::vector<std::string> MakeHeader(void*) {
  HeaderInfo info;
  info.modulePath = RecordedModulePath();
  KernelVersion(info.osMajor, info.osMinor);
  info.machineName = vl::paths::MachineName();
  info.fileVersion = BuildFileVersion();
  info.products = ProductLines();
  DWORD net = 1;
  // This is true only when NetworkSupport exists and equals 0.
  info.localInstallation =
      vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, kPolicyKey, u"NetworkSupport", net) == ERROR_SUCCESS && net == 0;
  GetLocalTime(&info.now);
  return BuildHeaderLines(info);
}

FileMutex* CreateLogMutex() {
  TraceLock l;
  ModuleState& m = M();
  // The name is the decimal process id, for example "4242". Every module of the process opens that
  // same named mutex.
  if (!m.logMutex) m.logMutex = new FileMutex(std::to_string(GetCurrentProcessId()));
  return m.logMutex;
}

}  // namespace

// ---- Settings and outputs ----

uint32_t CurrentFlags() { return g_flags.load(std::memory_order_relaxed); }
int32_t CurrentVerbosity() { return g_verbosity.load(std::memory_order_relaxed); }
bool ModuleOn() { return g_moduleOn.load(std::memory_order_relaxed); }

// It is called at every scope construction and reads the registry at most once per
// kRefreshIntervalMs.
void RefreshConfig() {
  // The platform clock's cheap tick count: a test clock when one is installed.
  const uint64_t now = vl::CoarseTickCount64();
  if (now < g_nextRead.load(std::memory_order_relaxed)) return;
  try {
    vl::RegKey k;
    // When the key cannot be opened, all flags become 0 and tracing is off.
    uint32_t flags = OpenSettings(k) ? ReadFlags(k) : 0;
    k.Close();
    // ApplyModuleFilter stores the new flags. Verbosity and the component lists are therefore
    // re-read only when the flags change.
    if (flags != g_flags.load(std::memory_order_relaxed)) {
      TraceLock l;
      ApplyModuleFilter(flags);
    }
  } catch (...) {
  }
  // The next read is scheduled even after an exception, so a failing registry is retried only
  // after the interval.
  g_nextRead.store(now + kRefreshIntervalMs, std::memory_order_relaxed);
}

void ApplyModuleFilter(uint32_t flags) {
  TraceLock l;
  std::string folder, base, ext;
  SplitModulePath(RecordedModulePath(), folder, base, ext);
  const std::u16string wbase = vl::Utf8ToUtf16(base);
  g_flags.store(flags, std::memory_order_relaxed);
  vl::RegKey k;
  if (OpenSettings(k)) {
    DWORD v = 0;
    // If the key cannot be opened, the verbosity keeps its old value. If the key opens but has no
    // Verbosity value, it becomes 0.
    g_verbosity.store(ReadDword(k, u"Verbosity", v) ? static_cast<int32_t>(v) : 0, std::memory_order_relaxed);
  }
  bool on = true;
  if (k.IsOpen()) {
    vl::RegKey sub;
    std::u16string name;
    // Any value name in ComponentsNOT that matches the module's base name, ignoring case, turns
    // the module off. A name longer than kMaxPath ends the scan.
    if (k.OpenSubKey(u"ComponentsNOT", vl::KEY_READ, sub) == ERROR_SUCCESS) {
      for (DWORD i = 0; sub.EnumValue(i, name) == ERROR_SUCCESS && name.size() <= kMaxPath; ++i)
        if (vl::EqualsNoCase(name, wbase)) {
          on = false;
          break;
        }
    }
    // When Components has any entries, the module is on only if it is listed. This pass runs last,
    // so a module named in both lists is on. An empty Components key leaves the ComponentsNOT
    // result.
    if (k.OpenSubKey(u"Components", vl::KEY_READ, sub) == ERROR_SUCCESS) {
      for (DWORD i = 0; sub.EnumValue(i, name) == ERROR_SUCCESS && name.size() <= kMaxPath; ++i) {
        on = false;
        if (vl::EqualsNoCase(name, wbase)) {
          on = true;
          break;
        }
      }
    }
  }
  g_moduleOn.store(on, std::memory_order_relaxed);
}

bool GetTraceFileName(std::string& out) {
  out.clear();
  vl::RegKey k;
  OpenSettings(k);
  std::string userFolder;
  // A user process with no usable own folder gets no trace file.
  if (IsUserProcess() && !UserFolder(userFolder)) return false;
  std::string fileName;
  // A FileName value takes precedence over the built name. An empty value yields an empty result
  // and false, with no fallback.
  if (UsableString(k, u"FileName", fileName)) {
    // A user process keeps the name, in its own folder.
    if (!userFolder.empty() && !fileName.empty()) {
      // For a user process only the last component is kept. Example: "/opt/t/app.trc" becomes the
      // user folder plus "app.trc". A name ending in '/' yields false.
      size_t slash = fileName.rfind('/');
      fileName = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
      out = fileName.empty() ? std::string() : userFolder + fileName;
    } else {
      out = fileName;
    }
    return !out.empty();
  }
  std::string exeFolder, exeBase, exeExt, modFolder, modBase, modExt;
  SplitModulePath(vl::paths::ExecutablePath(), exeFolder, exeBase, exeExt);
  std::u16string suffix;
  {
    TraceLock l;
    SplitModulePath(RecordedModulePath(), modFolder, modBase, modExt);
    suffix = M().suffix;
  }
  std::string folder = userFolder;
  // The folder is chosen in order: the user folder, then the TracePath folder, then the folder of
  // the recorded module.
  if (folder.empty() && !TracePathFolder(k, ReadSecurity(k), folder)) folder = modFolder;
  // The terminal session of the process: sessions are not followed yet, so 0.
  out = FormatTraceFileName(folder, exeBase, modBase, modExt, 0, suffix);
  return !out.empty();
}

bool GetLogFileName(std::string& out) {
  out.clear();
  vl::RegKey k;
  OpenSettings(k);
  std::string exeFolder, exeBase, exeExt;
  SplitModulePath(vl::paths::ExecutablePath(), exeFolder, exeBase, exeExt);
  std::string folder;
  if (IsUserProcess()) {
    if (!UserFolder(folder)) return false;
  } else if (!TracePathFolder(k, ReadSecurity(k), folder)) {
    folder = exeFolder;
  }
  // The log file is named by the executable's base name and the process id. It lives in the user
  // folder, the TracePath folder, or the executable's folder.
  out = FormatLogFileName(folder, exeBase, GetCurrentProcessId());
  return !out.empty();
}

COutput* GetTraceOutput() {
  TraceLock l;
  ModuleState& m = M();
  if (m.traceSink) return m.traceSink;
  if (g_unloaded.load()) return NoOutput();
  try {
    vl::RegKey k;
    OpenSettings(k);
    DWORD doTrace = 0, toFile = 1, newAlways = 1;
    // Settings are read directly here rather than from g_flags. The defaults are those of
    // ReadFlags.
    bool on = ReadDword(k, u"DoTrace", doTrace) && doTrace != 0;
    if (ReadDword(k, u"TraceToFile", toFile) && toFile != 1) on = false;
    CFileOutput::Options o;
    // A file sink needs both a file name and a cipher key. Without either one, the cached sink is
    // a CNoOutput.
    if (on && GetTraceFileName(o.path) && EnsureTraceKey(o.key)) {
      // The file is appended to only when NewFileAlways is present and exactly 0.
      o.append = ReadDword(k, u"NewFileAlways", newAlways) && newAlways == 0;
      o.security = OutputSecurity(k);
      o.header = &MakeHeader;
      m.traceSink = new CFileOutput(o);
    } else {
      m.traceSink = new CNoOutput;
    }
  } catch (...) {
    // Nothing is cached on an exception, so the next call tries again.
    return NoOutput();
  }
  return m.traceSink;
}

namespace {
// The log sink, created on first use; the caller holds the log mutex.
COutput* LogOutputLocked() {
  ModuleState& m = M();
  if (m.logSink) return m.logSink;
  if (g_unloaded.load()) return NoOutput();
  try {
    std::string path;
    // This uses the cached g_flags, not a fresh registry read.
    if ((CurrentFlags() & kFlagDoLog) && GetLogFileName(path)) {
      vl::RegKey k;
      OpenSettings(k);
      m.logSink = new CLogFileOutput(path, OutputSecurity(k));
    } else {
      m.logSink = new CNoOutput;
    }
  } catch (...) {
    return NoOutput();
  }
  return m.logSink;
}
}  // namespace

// The sink is made under the local log mutex only. LogV also takes the process-wide named mutex
// for its writes.
COutput* GetLogOutput() {
  FileMutex* mx = CreateLogMutex();
  std::lock_guard<std::mutex> g(mx->Local());
  return LogOutputLocked();
}

void ReleaseOutputs() {
  TraceLock l;
  ModuleState& m = M();
  delete m.traceSink;
  m.traceSink = nullptr;
  if (m.logMutex) {
    // A LogV in progress holds this local mutex, so the log sink is not deleted under it.
    std::lock_guard<std::mutex> g(m.logMutex->Local());
    delete m.logSink;
    m.logSink = nullptr;
  } else {
    delete m.logSink;
    m.logSink = nullptr;
  }
}

void SetModuleHandle(const void* moduleAddress) {
  try {
    // A null address clears the path, so the module's own path is used again. The path is looked
    // up before the lock is taken.
    std::string path = moduleAddress ? vl::paths::ModulePathOf(moduleAddress) : std::string();
    TraceLock l;
    M().modulePath = path;
  } catch (...) {
  }
}

void SetFileSuffix(const char16_t* suffix) {
  try {
    std::u16string s = suffix ? std::u16string(suffix) : std::u16string();
    // The suffix is cut to 260 code units. Any exception leaves the old suffix in place.
    if (s.size() > 260) s.resize(260);
    TraceLock l;
    M().suffix = s;
  } catch (...) {
  }
}

// The module paths are kept. Next read time 0 makes the next scope read the settings again.
void ResetForTests() {
  TraceLock l;
  ReleaseOutputs();
  ModuleState& m = M();
  delete m.logMutex;
  m.logMutex = nullptr;
  m.suffix.clear();
  m.lastTime = SYSTEMTIME{};
  m.haveKey = false;
  m.key = TraceKey{};
  g_flags.store(kFlagsAtLoad);
  g_nextRead.store(0);
  g_verbosity.store(0);
  g_moduleOn.store(true);
}

HRESULT LoadTraceKey(TraceKey& out) {
  try {
    vl::RegKey k;
    LSTATUS s = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_READ, k);
    // A missing key or value returns the matching Win32 code. EnsureTraceKey relies on this to
    // tell when to create the key.
    if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
    DWORD type = 0;
    std::vector<uint8_t> data;
    s = k.QueryValue(u"TraceKey", &type, &data);
    if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
    bool ok = type == vl::REG_BINARY && TraceKeyFromBytes(data.data(), data.size(), out);
    // The raw bytes are wiped whether or not TraceKeyFromBytes accepted them. A wrong type or size
    // gives ERROR_INVALID_DATA.
    vl::SecureWipe(data.data(), data.size());
    return ok ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// ---- Records ----

void WriteRecord(const CTraceScope*, void* record, size_t size, COutput* sink) {
  if (!record) return;
  // A sink given by the caller is written without the trace lock. Otherwise the lock is held
  // across the lazy creation of the sink and the write.
  if (sink) {
    sink->Write(record, size);
    return;
  }
  TraceLock l;
  GetTraceOutput()->Write(record, size);
}

void WriteToOutput(void* record, size_t size) { WriteRecord(nullptr, record, size, nullptr); }

void WriteTextRecord(char kind, const char* text, size_t n, COutput* sink) {
  if (sink) {
    EmitRecord(*sink, kind, text, n);
    return;
  }
  TraceLock l;
  EmitRecord(*GetTraceOutput(), kind, text, n);
}

void WriteTimeRecords(const CTraceScope*, COutput* sink) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  TraceLock l;
  SYSTEMTIME& last = M().lastTime;
  // On the first call lastTime is all zero, so a date record is written.
  bool sameDay = st.wYear == last.wYear && st.wMonth == last.wMonth && st.wDay == last.wDay;
  if (sameDay && st.wHour == last.wHour && st.wMinute == last.wMinute && st.wSecond == last.wSecond &&
      st.wMilliseconds == last.wMilliseconds)
    return;
  if (!sameDay) {
    std::string d = DateRecordText(st);
    WriteTextRecord(kKindDate, d.data(), d.size(), sink);
  }
  std::string t = TimeRecordText(st);
  WriteTextRecord(kKindTime, t.data(), t.size(), sink);
  last = st;
}

// Unlike WriteTimeRecords, this has no deduplication and always writes both the date and the time.
void WriteLogTimeRecords(const CTraceScope*, COutput* sink) {
  if (!sink) return;
  SYSTEMTIME st;
  GetLocalTime(&st);
  std::string d = DateRecordText(st), t = TimeRecordText(st);
  EmitRecord(*sink, kKindDate, d.data(), d.size());
  EmitRecord(*sink, kKindTime, t.data(), t.size());
}

// ---- The scope ----

CTraceScope::CTraceScope(const char* name, int level) : m_level(level), m_stored(false) {
  RefreshConfig();
  // With tracing off, m_stored stays false. The destructor then writes no leave record even if
  // tracing turns on during the scope.
  if (!TracingOn()) return;
  try {
    TraceLock l;
    const char* n = name ? name : "????";
    size_t len = strnlen(n, kMaxScopeName);
    std::memcpy(m_name, n, len);
    m_name[len] = 0;
    m_stored = true;
    // Enter and leave records also require the module filter and the scope's verbosity.
    if (ModuleOn() && WithinVerbosity(m_level)) {
      WriteTimeRecords(this, nullptr);
      WriteTextRecord(kKindEnter, m_name, len, nullptr);
    }
  } catch (...) {
  }
}

CTraceScope::~CTraceScope() {
  // The destructor does not refresh the settings. It uses whatever RefreshConfig last stored.
  if (!TracingOn() || !m_stored) return;
  try {
    TraceLock l;
    if (ModuleOn() && WithinVerbosity(m_level)) {
      WriteTimeRecords(this, nullptr);
      WriteTextRecord(kKindLeave, nullptr, 0, nullptr);
    }
  } catch (...) {
  }
}

void CTraceScope::TraceV(const char* fmt, va_list ap) {
  uint32_t f = CurrentFlags();
  // Profiling suppresses text records. The decision rests on the scope's level, not on any level
  // passed to Trace.
  if (!(f & kFlagDoTrace) || (f & kFlagDoProfiling) || !ModuleOn() || !WithinVerbosity(m_level)) return;
  try {
    std::string text;
    if (!FormatTraceText(fmt, ap, text)) return;
    TraceLock l;
    WriteTimeRecords(this, nullptr);
    WriteTextRecord(kKindText, text.data(), text.size(), nullptr);
  } catch (...) {
  }
}

// The level argument is ignored, and TraceW takes the same path. The scope's own level decides.
void CTraceScope::Trace(int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  TraceV(fmt, ap);
  va_end(ap);
}

void CTraceScope::TraceW(int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  TraceV(fmt, ap);
  va_end(ap);
}

void CTraceScope::TraceResult(const char* text, HRESULT hr) {
  // Only failure codes, or codes in the security facility, are written. For example, S_OK is
  // skipped and E_FAIL is written. The module filter and verbosity are not checked.
  if (!TracingOn() || (hr >= 0 && HRESULT_FACILITY(hr) != FACILITY_SECURITY)) return;
  try {
    std::string t = FormatResultText(text, hr);
    TraceLock l;
    WriteTimeRecords(this, nullptr);
    WriteTextRecord(kKindError, t.data(), t.size(), nullptr);
  } catch (...) {
  }
}

// No time records are written, and the module filter and verbosity are ignored. The text is capped
// at kMaxRawText characters.
void CTraceScope::TraceRaw(const char* text) {
  if (!TracingOn()) return;
  try {
    const char* t = text ? text : "";
    size_t n = strnlen(t, kMaxRawText);
    TraceLock l;
    WriteTextRecord(kKindRaw, t, n, nullptr);
  } catch (...) {
  }
}

void CTraceScope::LogV(const char* fmt, va_list ap) {
  uint32_t f = CurrentFlags();
  // Logging ignores the module filter and verbosity, and is suppressed while profiling.
  if (!(f & kFlagDoLog) || (f & kFlagDoProfiling)) return;
  try {
    FileMutex* mx = CreateLogMutex();
    // Both the local and the named mutex are taken. Modules of one process then do not interleave
    // their records in the shared log file.
    mx->Lock();
    // The inner catch makes sure Unlock runs even when formatting or writing throws.
    try {
      std::string text;
      if (FormatTraceText(fmt, ap, text)) {
        COutput* sink = LogOutputLocked();
        WriteLogTimeRecords(this, sink);
        EmitRecord(*sink, kKindText, text.data(), text.size());
      }
    } catch (...) {
    }
    mx->Unlock();
  } catch (...) {
  }
}

void CTraceScope::Log(int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(fmt, ap);
  va_end(ap);
}

}  // namespace VLTraceNS

void TraceComTestFailure(const char16_t* file, unsigned line, const char16_t* expr, HRESULT hr) {
  try {
    // The scope refreshes the settings before TracingOn is checked. Its level is 0, so it passes
    // any verbosity. The two text lines appear between its enter and leave records. A null file or
    // expression string is written as empty.
    VLTraceNS::CTraceScope scope("---", 0);
    if (!VLTraceNS::TracingOn()) return;
    std::string e = vl::Utf16ToUtf8(expr ? expr : u"");
    std::string f = vl::Utf16ToUtf8(file ? file : u"");
    scope.Trace(0, "%s, result: 0x%08X", e.c_str(), static_cast<unsigned>(hr));
    scope.Trace(0, "( file %s, line %d )", f.c_str(), static_cast<int>(line));
  } catch (...) {
  }
}
