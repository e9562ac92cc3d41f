// The module's trace client. Every own function opens a scope at entry:
//
//   HRESULT CFoo::Bar() {
//     VL_TRACE_SCOPE("CFoo::Bar");
//     ...
//     _vlScope.TraceResult("", hr);
//     return hr;
//   }
//
// When tracing is switched on under HKLM SOFTWARE\Veltrane\Tracing the records go to the
// module's .trc3 file; log lines go to the process's log file. All state is per module:
// vlcommon is compiled into each module with hidden symbols, so two shared objects of one
// process keep two sets of settings, two locks and two trace files.
//
// Settings (re-read at most every 30 s, at scope opens): DoTrace, TraceToFile,
// NewFileAlways, DoLog, DoProfiling, Verbosity, FileName, TracePath, subkeys Components and
// ComponentsNOT; on this platform also TraceGroup (REG_SZ, a group that may read the files)
// and TraceKey (REG_BINARY, 24 bytes: the record cipher's key and starting value, created
// with random bytes by the first writer that finds none).
//
// Linux forms: folders are separated by '/'; the module is the shared object or executable
// (dladdr); the header's OS line is "OS: UNKNOWN OS(Major:%u Minor:%u)" with the kernel's
// numbers; the machine name is the host name. Trace and log files are created 0600 (0640
// with TraceGroup) in a folder no other user can write; each record is one append write.
#pragma once
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/types.h"

namespace VLTraceNS {

#pragma pack(push, 1)
struct TraceRecord {
  uint32_t threadId;
  char kind;
  uint16_t length;
  // followed by length text bytes
};
#pragma pack(pop)
static_assert(sizeof(TraceRecord) == 7);
static_assert(offsetof(TraceRecord, kind) == 4);
static_assert(offsetof(TraceRecord, length) == 5);

// Record kinds.
constexpr char kKindEnter = '>';
constexpr char kKindLeave = '<';
constexpr char kKindText = 'U';
constexpr char kKindError = 'E';
constexpr char kKindRaw = 'G';
constexpr char kKindDate = 't';
constexpr char kKindTime = 'T';
constexpr char kKindNewPart = 'N';
bool IsRecordKind(char kind);

// Text bounds.
constexpr size_t kMaxScopeName = 99;
constexpr size_t kMaxText = 399;        // Trace, Log
constexpr size_t kMaxResultText = 260;  // TraceResult
constexpr size_t kMaxRawText = 65535;   // TraceRaw: what the length field holds
constexpr size_t kMaxPath = 259;

// Cached flag bits.
constexpr uint32_t kFlagTraceToFile = 0x04;
constexpr uint32_t kFlagNewFileAlways = 0x08;
constexpr uint32_t kFlagDoTrace = 0x20;
constexpr uint32_t kFlagDoProfiling = 0x40;
constexpr uint32_t kFlagDoLog = 0x80;
constexpr uint32_t kFlagsAtLoad = 0x80000020u;
constexpr uint64_t kRefreshIntervalMs = 30000;

// ---- Record cipher: TEA (32 rounds, arithmetic right shifts) in 64-bit CFB ----

struct TraceKey {
  uint32_t k[4] = {};
  uint32_t iv[2] = {};  // starting register: y, z
};
constexpr size_t kTraceKeyBytes = 24;  // k0..k3 then y, z, each little-endian
bool TraceKeyFromBytes(const uint8_t* data, size_t size, TraceKey& out);
void TraceKeyToBytes(const TraceKey& key, uint8_t out[kTraceKeyBytes]);

// One block: v[0] = y, v[1] = z, enciphered in place.
void TeaEncipher(uint32_t v[2], const uint32_t k[4]);
// Enciphers (or deciphers) a record's text in place; the register restarts per call.
void EncipherRecordText(const TraceKey& key, uint8_t* text, size_t n);
void DecipherRecordText(const TraceKey& key, uint8_t* text, size_t n);

// ---- Texts ----

// Formats a Trace/Log text as the wide formatter would after giving every %s and %c an 'h':
// %s, %hs, %S take narrow (UTF-8) strings, %ls and %ws char16_t strings, %c a narrow and
// %lc a char16_t character; cut to 399 UTF-8 bytes (never inside a character). False when
// the format is not valid UTF-8 (nothing is written then).
bool FormatTraceText(const char* fmt, va_list ap, std::string& out);
// "%d %s" cut to 260 bytes.
std::string FormatResultText(const char* text, HRESULT hr);
std::string DateRecordText(const SYSTEMTIME& st);     // t: "MM/DD/YY"
std::string TimeRecordText(const SYSTEMTIME& st);     // T: "hh:mm:ss.mmm"
std::string NewPartRecordText(const SYSTEMTIME& st);  // N: "MM-DD-YYYY"

struct HeaderInfo {
  std::string modulePath;
  unsigned osMajor = 0, osMinor = 0;
  std::string machineName;
  std::string fileVersion;            // "1.0.0.0"; empty: UNKNOWN
  std::vector<std::string> products;  // "Product: ..." lines; empty: none found
  bool localInstallation = false;
  SYSTEMTIME now{};
};
// The header lines without their CR LF.
std::vector<std::string> BuildHeaderLines(const HeaderInfo& info);
// "Compiled: Mmm dd yyyy hh:mm:ss" of this trace client.
std::string CompiledLine();
// Kernel major and minor numbers from uname.
void KernelVersion(unsigned& major, unsigned& minor);
// The version compiled into this build ("1.0.0.0"), empty when none.
std::string BuildFileVersion();

// ---- File names ----

// Folder (with its trailing '/'), base name ("vlserverinfo" for libvlserverinfo.so) and
// extension (".so"; empty for most executables) of a module path.
void SplitModulePath(const std::string& path, std::string& folder, std::string& base, std::string& ext);
// "%s%s.%s%s%s.%u%s.trc3"; empty when longer than 259 characters.
std::string FormatTraceFileName(const std::string& folder, const std::string& exeBase, const std::string& moduleBase,
                                const std::string& moduleExt, unsigned session, const std::u16string& suffix);
// "%s%s.%u.log"; empty when longer than 259 characters.
std::string FormatLogFileName(const std::string& folder, const std::string& exeBase, unsigned pid);

// ---- Files ----

struct FileSecurity {
  bool useGroup = false;
  gid_t gid = 0;
};
// Creates the missing folders of dir (0700, 0750 with a group); true when dir exists, is a
// folder owned by this user or root, and no other user can write it.
bool PrepareTraceFolder(const std::string& dir, const FileSecurity& sec);
// Opens path for appending: created 0600 (0640 with a group), emptied with truncate. A file
// of another owner, a link, or a folder others can write is refused (-1).
// The open file carries a lock while it is open: shared for appending, exclusive for a
// file that is emptied, so that no process empties a file another live process writes.
// When the lock is held elsewhere the result is -1 with errno EWOULDBLOCK.
int OpenTraceFile(const std::string& path, bool truncate, const FileSecurity& sec);
// The trace folder of a process of another account than the system one, which cannot
// write the system's folder: $XDG_STATE_HOME/veltrane/Tracing (an absolute value only),
// else $HOME/.local/state/veltrane/Tracing (an absolute HOME only); empty when neither is
// usable. The trace client makes it a 0700 folder of the user (PrepareTraceFolder) and
// writes there only when it is safe; the file names are those of the system's folder.
std::string UserTraceFolder(const char* stateHome, const char* home);
std::string UserTraceFolder();  // from this process's environment
// The file a process writes when another holds path: "x.trc3" becomes "x.<pid>.trc3"
// (other names get ".<pid>" appended).
std::string OwnTraceFileName(const std::string& path, unsigned pid);

// ---- Sinks ----

class COutput {
 public:
  virtual void Write(const void* record, size_t size) = 0;
  virtual ~COutput() = default;
};

class CNoOutput final : public COutput {
 public:
  void Write(const void*, size_t) override {}
};

// The module's .trc3 file.
class CFileOutput final : public COutput {
 public:
  struct Options {
    std::string path;  // empty: no file
    bool append = false;
    TraceKey key;
    FileSecurity security;
    // Produces the header lines; called only when the file is empty.
    std::vector<std::string> (*header)(void* ctx) = nullptr;
    void* headerCtx = nullptr;
  };
  explicit CFileOutput(const Options& options);
  ~CFileOutput() override;
  CFileOutput(const CFileOutput&) = delete;
  CFileOutput& operator=(const CFileOutput&) = delete;
  // Enciphers the record's text in place, then appends the record in one write.
  void Write(const void* record, size_t size) override;
  bool IsOpen() const { return m_fd >= 0; }
  // The file written: options.path, or OwnTraceFileName of it when another process held it.
  const std::string& Path() const { return m_path; }

 private:
  int m_fd = -1;
  std::string m_path;
  TraceKey m_key;
};

// The process's UTF-16LE log: "hh:mm:ss.mmm text" and "*ERR* hh:mm:ss.mmm text" lines.
class CLogFileOutput final : public COutput {
 public:
  CLogFileOutput(const std::string& path, const FileSecurity& security);
  ~CLogFileOutput() override;
  CLogFileOutput(const CLogFileOutput&) = delete;
  CLogFileOutput& operator=(const CLogFileOutput&) = delete;
  void Write(const void* record, size_t size) override;
  bool IsOpen() const { return m_fd >= 0; }
  const std::string& Path() const { return m_path; }

 private:
  int m_fd = -1;
  std::string m_path;
  char m_timePrefix[25] = {};
};

// Builds a record (thread id, kind, text cut to 65535 bytes; on the stack up to 1024 bytes)
// and hands it to sink.Write.
void EmitRecord(COutput& sink, char kind, const char* text, size_t n);

// ---- The scope and the record writers ----

class CTraceScope {
 public:
  explicit CTraceScope(const char* name, int level = 0);
  ~CTraceScope();
  CTraceScope(const CTraceScope&) = delete;
  CTraceScope& operator=(const CTraceScope&) = delete;

  void Trace(int reserved, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Like Trace, for formats whose wide arguments (%ls with char16_t) printf checking rejects.
  void TraceW(int reserved, const char* fmt, ...);
  void TraceResult(const char* text, HRESULT hr);
  void TraceRaw(const char* text);
  void Log(int reserved, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  void TraceV(const char* fmt, va_list ap);
  void LogV(const char* fmt, va_list ap);

  char m_name[100];
  int32_t m_level;
  bool m_stored;  // name and level were stored at the open (tracing was on)
};

// Hands a record to sink, or with none to the module's trace sink (created on first use).
// The record's text may be enciphered in place.
void WriteRecord(const CTraceScope* scope, void* record, size_t size, COutput* sink);
void WriteToOutput(void* record, size_t size);
// Builds a record of kind with text (cut to 65535 bytes) and hands it to WriteRecord.
void WriteTextRecord(char kind, const char* text, size_t n, COutput* sink);
// t and T records when the local time changed since the last ones (module-wide).
void WriteTimeRecords(const CTraceScope* scope, COutput* sink);
// t and T records for the current local time, unconditionally.
void WriteLogTimeRecords(const CTraceScope* scope, COutput* sink);

// ---- Settings and outputs ----

// The timed settings read (every 30 s at most); called by every scope open.
void RefreshConfig();
// Re-reads Verbosity and the module lists and stores flags (under the trace lock).
void ApplyModuleFilter(uint32_t flags);
uint32_t CurrentFlags();
int32_t CurrentVerbosity();
bool ModuleOn();

COutput* GetTraceOutput();
COutput* GetLogOutput();
// Full path of the module's trace file / the process's log file; false when none.
bool GetTraceFileName(std::string& out);
bool GetLogFileName(std::string& out);

// Records the module whose name, folder and version the trace reports (any address inside
// it; nullptr: this module, which is also the default).
void SetModuleHandle(const void* moduleAddress);
// Suffix appended to the trace file name (".Sys", ".Usr"), at most 260 characters.
void SetFileSuffix(const char16_t* suffix);
// Deletes both sinks; the next record creates them anew.
void ReleaseOutputs();

// Back to the state at load (settings unread, no sinks, no cipher key): for tests that
// switch VL_ROOT inside one process.
void ResetForTests();

}  // namespace VLTraceNS

// Traces a failed checked call: "%s, result: 0x%08X" and "( file %s, line %d )".
void TraceComTestFailure(const char16_t* file, unsigned line, const char16_t* expr, HRESULT hr);

#define VL_TRACE_CAT2(a, b) a##b
#define VL_TRACE_CAT(a, b) VL_TRACE_CAT2(a, b)
#define VL_WIDEN2(x) u##x
#define VL_WIDEN(x) VL_WIDEN2(x)

#define VL_TRACE_SCOPE(name) ::VLTraceNS::CTraceScope _vlScope((name), 0)
#define VL_TRACE_SCOPE_L(name, level) ::VLTraceNS::CTraceScope _vlScope((name), (level))

// Evaluates an HRESULT expression; on failure traces it and throws vl::com_error.
#define VLCHECK(expr)                                                                  \
  do {                                                                                 \
    HRESULT vl_hr_ = (expr);                                                           \
    if (FAILED(vl_hr_)) {                                                              \
      ::TraceComTestFailure(VL_WIDEN(__FILE__), __LINE__, VL_WIDEN(#expr), vl_hr_);     \
      ::vl::ThrowHr(vl_hr_);                                                           \
    }                                                                                  \
  } while (0)

// Same, but returns the failed HRESULT from the enclosing function instead of throwing.
#define VLCHECK_RET(expr)                                                              \
  do {                                                                                 \
    HRESULT vl_hr_ = (expr);                                                           \
    if (FAILED(vl_hr_)) {                                                              \
      ::TraceComTestFailure(VL_WIDEN(__FILE__), __LINE__, VL_WIDEN(#expr), vl_hr_);     \
      return vl_hr_;                                                                   \
    }                                                                                  \
  } while (0)
