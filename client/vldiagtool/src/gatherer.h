// The diagnostic archive: the trace and log files, an export of the suite's journal
// entries, the single-sign-on product's dump files and the plug-in data folder, in one ZIP
// archive (deflate), gathered on a thread of its own that posts its progress to the
// owner's thread queue:
//   kMsgProgress (WM_USER+102)  wParam percent done
//   kMsgError    (WM_USER+104)  wParam error code, lParam string id (115: a file was not
//                               added; 114: the archive was not written)
//   kMsgDone     (WM_USER+103)  the thread touches the gatherer no more
//
// Sources are opened without following links and read through that descriptor; only
// regular files are collected, no subfolder. Members sit at the archive root: '\', '/' and
// control characters in a name become '_', and a name met again gets "~2", "~3" before its
// extension. .trc3 files go in as their decoded text "<name>.txt"; the workgroup policy
// documents of the plug-in data folder go in with their secret values masked. The journal
// export is VLLogs.txt in the first trace folder. The trace folder of each user with a
// session is collected too, opened from the root without following a link at any level
// and only when it is that user's; its members are named "<user>_<file>". The archive is written 0600 beside its
// target and renamed into place once complete: a failure or a cancel leaves no file.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tracesettings.h"
#include "vlplatform/msgqueue.h"

namespace vldiag {

inline constexpr UINT kMsgProgress = WM_USER + 102;
inline constexpr UINT kMsgDone = WM_USER + 103;
inline constexpr UINT kMsgError = WM_USER + 104;
inline constexpr UINT kStrCreateFailed = 114;  // "Failed creating zip file %ls."
inline constexpr UINT kStrAddFailed = 115;     // "Failed adding files to zip archive.\r\nError: %ls (0x%X)."
inline constexpr char kJournalExport[] = "VLLogs.txt";

struct GatherEntry {
  enum class Kind { File, Trace, Document };
  std::string folder;
  std::string pattern;  // fnmatch form, case-insensitive
  Kind kind = Kind::File;
  int count = 0;
  std::string prefix;                      // before each member name: "<user>_"
  uid_t owner = static_cast<uid_t>(-1);    // a user's folder: opened level by level
                                           // without links, and taken only when it is
                                           // a folder of this uid
};

// The trace folder of a user with a session (vlcommon/trace.h UserTraceFolder).
struct UserTraceSource {
  uid_t uid = static_cast<uid_t>(-1);
  std::string user;
  std::string folder;
};
// One per user with a session (session layer): the folder below the account's home.
std::vector<UserTraceSource> SessionUserTraceFolders();
// The home folder of uid from the account database; empty when none.
std::string AccountHome(uid_t uid);

// "VlTraceFiles_YYYY-MM-DD_hh-mm-ss.zip" of the local time.
std::string DefaultArchiveName();

// A member name for a source file name, unique among `used` (which receives it).
std::string UniqueMemberName(const std::string& name, std::set<std::string>& used);

// The document with the data of every secret-holding policy value masked, in its own
// encoding (UTF-8, or UTF-16 with a byte-order mark); false when it is not such text.
bool MaskPolicyDocument(const std::string& in, std::string& out);

// The journal entries of the suite since `since` (Unix microseconds) as text lines
// "YYYY-MM-DD hh:mm:ssZ IDENT[pid] <priority> message". The journal is JournalDirectory of
// HKLM SOFTWARE\Veltrane\EventLog when set, else the system journal. S_OK or the error.
HRESULT ExportJournal(uint64_t sinceUsec, std::string& text);
// Exports from one day before the Tracing key's last write (now when missing) into
// folder/VLLogs.txt.
HRESULT ExportEventLogs(const std::string& folder);

class TraceGatherer {
 public:
  TraceGatherer(DWORD ownerThread, const TraceSettings& settings, std::string archivePath);
  ~TraceGatherer();  // cancels and joins
  TraceGatherer(const TraceGatherer&) = delete;
  TraceGatherer& operator=(const TraceGatherer&) = delete;

  // The users' folders to collect; without a call, SessionUserTraceFolders at the start.
  void SetUserFolders(std::vector<UserTraceSource> users) { m_users = std::move(users); m_haveUsers = true; }
  void Start();
  // Stops at the next file; the archive is not written.
  void Cancel() { m_cancel = true; }
  void Join();

  // After kMsgDone: the text shown to the user (empty when all went well) and the entries.
  std::u16string ErrorText() const;
  std::vector<GatherEntry> Entries() const;

 private:
  // The gathering itself, on the calling thread (Start runs it on a thread of its own).
 public:
  void GatherTraceFiles();

 private:
  void Post(UINT msg, WPARAM w, LPARAM l) const;
  std::vector<GatherEntry> BuildEntries() const;

  DWORD m_owner;
  TraceSettings m_settings;
  std::string m_archive;
  std::atomic<bool> m_cancel{false};
  std::thread m_thread;
  mutable std::mutex m_lock;
  std::u16string m_error;
  std::vector<GatherEntry> m_entries;
  std::vector<UserTraceSource> m_users;
  bool m_haveUsers = false;
  int m_total = 0;
  int m_processed = 0;
};

}  // namespace vldiag
