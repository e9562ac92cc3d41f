/*
 * Builds the support archive on a worker thread. It exports recent journal entries into the first
 * trace folder, lists folders and name patterns, counts their regular files, then adds each file
 * to an in-memory zip written over the target path. Plain files are streamed lazily through
 * LazyFileCallback at zip_close, traces are decoded to text, and policy documents have secret
 * values masked. Progress, per-file errors and completion go to the owner thread as posted
 * messages. The error text and counted entries are stored under m_lock for reading after kMsgDone,
 * and m_cancel is polled between files and during compression.
 */
#include "gatherer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diaglog.h"
#include "vlcommon/eventlog.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlcommon/trc3reader.h"
#include "vlinterfaces/policynames.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/errortext.h"
#include "vlplatform/fileio.h"
#include "vlplatform/identity.h"
#include "vlplatform/journal.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"

namespace vldiag {

namespace {

constexpr DWORD ERROR_WRITE_FAULT = 29;
// One day in microseconds: 86,400 seconds times 1,000,000.
constexpr uint64_t kDayUsec = 86400ull * 1000000ull;
// 16 × 1,048,576 bytes, the largest policy document read. A bigger one makes ReadAll fail with
// EFBIG and is not added.
constexpr size_t kMaxDocument = 16u << 20;

// Lowercases ASCII letters only; used to compare member names without regard to case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Opens a folder without following a link at its last level.
int OpenFolder(const std::string& folder) {
  return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens a user's folder level by level from the root, following no link at any level;
// only a folder of owner is taken (-1 otherwise).
int OpenOwnedFolder(const std::string& folder, uid_t owner) {
  // Only absolute paths are walked; an empty or relative one gives -1.
  if (folder.empty() || folder[0] != '/') return -1;
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t pos = 1;
  while (fd >= 0 && pos < folder.size()) {
    size_t end = folder.find('/', pos);
    if (end == std::string::npos) end = folder.size();
    const std::string level = folder.substr(pos, end - pos);
    pos = end + 1;
    // Empty levels from doubled or trailing slashes, and ".", are skipped.
    if (level.empty() || level == ".") continue;
    // ".." ends the walk with -1 instead of climbing out. Every other level is opened relative to
    // the previous descriptor with O_NOFOLLOW, so a link at any level stops the walk. The previous
    // descriptor is closed either way.
    int next = level == ".." ? -1 : openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  struct stat st{};
  // Only the last folder's owner is checked; for /home/u/trace, trace must belong to owner, while
  // /home and /home/u need not.
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

int OpenEntryFolder(const GatherEntry& e) {
  // An owner of (uid_t)-1 marks a shared folder, opened with only the last-level check. User
  // folders get the full walk and the ownership test.
  return e.owner == static_cast<uid_t>(-1) ? OpenFolder(e.folder) : OpenOwnedFolder(e.folder, e.owner);
}

// The names of the regular files (no links, no folders) of dirFd that match pattern.
std::vector<std::string> MatchingFiles(int dirFd, const std::string& pattern) {
  std::vector<std::string> names;
  // The descriptor is duplicated because closedir closes the one fdopendir took, while the caller
  // keeps using dirFd.
  int listFd = dup(dirFd);
  if (listFd < 0) return names;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return names;
  }
  // "*.*" becomes "*" so that files without a dot, such as README, match too.
  const char* pat = pattern == "*.*" ? "*" : pattern.c_str();
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // FNM_CASEFOLD makes "*.log" also take X.LOG, and "*.trc?" takes any one character after
    // ".trc".
    if (fnmatch(pat, e->d_name, FNM_CASEFOLD) != 0) continue;
    struct stat st{};
    // The check goes through the folder descriptor without following links, so links and folders
    // are dropped even when the name matches.
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

// Reads a whole regular file opened on fd (at most max bytes).
int ReadAll(int fd, std::string& out, size_t max) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // The check comes before appending, so out never grows past max; a file over the limit fails
    // at the chunk that crosses it.
    if (out.size() + static_cast<size_t>(n) > max) return EFBIG;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A trace file as text: its header lines, then "thread kind text" per record; at a fault
// the text so far and a line with the offset and the error.
std::string DecodedTrace(const std::string& name, const std::string& data, const VLTraceNS::TraceKey& key,
                         bool haveKey) {
  VLTraceNS::Trc3File file;
  // hr is examined only after the header and records that did parse, so a damaged file still
  // yields its readable part before the fault line.
  HRESULT hr = VLTraceNS::ParseTrc3(reinterpret_cast<const uint8_t*>(data.data()), data.size(), key, file);
  std::string out = "== " + name + "\n";
  std::string text;
  // fault returns the text so far plus one line, "offset N: what: error text". Each failure
  // returns through it, so the output ends there.
  auto fault = [&](size_t offset, const char* what, HRESULT code) {
    char line[64];
    std::snprintf(line, sizeof line, "offset %zu: ", offset);
    return out + line + what + ": " + vl::ErrorText(code) + "\n";
  };
  for (const std::string& line : file.header) {
    if (!VLTraceNS::PrintableTraceText(line, text)) return fault(0, "header line is not text", HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
    out += text + "\n";
  }
  // Without a complete header, no record is printed.
  if (!file.headerComplete) return fault(file.end, "no trace header", HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  for (const auto& r : file.records) {
    if (!VLTraceNS::PrintableTraceText(r.text, text))
      return fault(r.offset, haveKey ? "record text does not decode" : "record text does not decode (no trace key)",
                   HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    char head[32];
    // For example, thread 1234 with kind 'I' gives "1234 I " before the record text.
    std::snprintf(head, sizeof head, "%u %c ", r.threadId, r.kind);
    out += head + text + "\n";
  }
  // Even when parsing failed, everything decoded before the failure is kept. ERROR_HANDLE_EOF is
  // reported as a record cut short, any other code as an unknown record.
  if (FAILED(hr)) return fault(file.end, hr == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) ? "record cut short" : "unknown record", hr);
  return out;
}

// A member read from its file only while the archive is written, so that no more than one
// source file is open at a time. The file is opened again by name below the folder's
// descriptor, without following a link, and must be the file counted (same device and
// inode); one that went away or was replaced gives an empty member.
struct LazyFile {
  int dirFd;
  std::string name;
  // The device and inode seen when the file was listed; the reopened file must match both.
  dev_t dev;
  ino_t ino;
  // Reported to libzip as the member's modification time.
  time_t mtime;
  // Open only between ZIP_SOURCE_OPEN and ZIP_SOURCE_CLOSE.
  int fd = -1;
  zip_error_t error;
};

zip_int64_t LazyFileCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  LazyFile* f = static_cast<LazyFile*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      f->fd = openat(f->dirFd, f->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st{};
      // A file that is not regular, or has a different device or inode, is closed and treated as
      // gone.
      if (f->fd >= 0 && (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != f->dev || st.st_ino != f->ino)) {
        close(f->fd);
        f->fd = -1;
      }
      if (f->fd < 0) LogPair(u"Changed while gathered, left empty", vl::W(f->name));
      // Open reports success even without a file, so the member is added empty instead of failing
      // the whole archive.
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // Without a file, the first read returns 0 bytes, which ends the member's data at once.
      if (f->fd < 0) return 0;
      for (;;) {
        ssize_t n = read(f->fd, data, len);
        if (n >= 0) return n;
        if (errno != EINTR) {
          zip_error_set(&f->error, ZIP_ER_READ, errno);
          return -1;
        }
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (f->fd >= 0) close(f->fd);
      f->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->mtime = f->mtime;
      st->valid |= ZIP_STAT_MTIME;
      // Only the modification time is declared valid; size and checksum are left for libzip to
      // learn while reading.
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&f->error, data, len);
    // The LazyFile belongs to the source from its creation and is deleted here when libzip frees
    // the source.
    case ZIP_SOURCE_FREE:
      if (f->fd >= 0) close(f->fd);
      zip_error_fini(&f->error);
      delete f;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Lists the commands handled here; any other command is refused with ZIP_ER_OPNOTSUPP below.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// ---- Policy documents ----

enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be };

bool DecodeDocument(const std::string& in, std::u16string& out, Encoding& enc) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  // A UTF-16 byte order mark selects little or big endian. An odd byte count rejects the document,
  // and each byte pair after the mark becomes one code unit without further checks.
  if (in.size() >= 2 && ((u(0) == 0xFF && u(1) == 0xFE) || (u(0) == 0xFE && u(1) == 0xFF))) {
    enc = u(0) == 0xFF ? Encoding::Utf16Le : Encoding::Utf16Be;
    if (in.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 2; i < in.size(); i += 2)
      out.push_back(static_cast<char16_t>(enc == Encoding::Utf16Le ? u(i) | u(i + 1) << 8 : u(i) << 8 | u(i + 1)));
    std::string check;
    return true;
  }
  size_t start = 0;
  enc = Encoding::Utf8;
  // A UTF-8 byte order mark is stripped and remembered. With or without it, the rest must be
  // strict UTF-8.
  if (in.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) {
    enc = Encoding::Utf8Bom;
    start = 3;
  }
  return vl::Utf8ToUtf16Strict(std::string_view(in).substr(start), out);
}

// Writes the text back with the encoding and byte order mark that DecodeDocument found, so a
// masked document keeps its form.
std::string EncodeDocument(const std::u16string& text, Encoding enc) {
  std::string out;
  switch (enc) {
    case Encoding::Utf8Bom:
      out = "\xEF\xBB\xBF";
      // Falls through so the UTF-8 body follows the mark.
      [[fallthrough]];
    case Encoding::Utf8:
      return out + vl::U8(text);
    case Encoding::Utf16Le:
    case Encoding::Utf16Be:
      out = enc == Encoding::Utf16Le ? "\xFF\xFE" : "\xFE\xFF";
      for (char16_t c : text) {
        char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        if (enc == Encoding::Utf16Le) out += {lo, hi};
        else out += {hi, lo};
      }
      return out;
  }
  return out;
}

// The text of an element's content: CDATA sections unwrapped, character and the five
// predefined entities replaced, blanks around it trimmed.
std::u16string ElementText(std::u16string_view raw) {
  std::u16string s;
  for (size_t i = 0; i < raw.size();) {
    // A CDATA section is copied as it stands; an unterminated one runs to the end of raw.
    if (raw.substr(i, 9) == u"<![CDATA[") {
      size_t end = raw.find(u"]]>", i + 9);
      if (end == std::u16string_view::npos) end = raw.size();
      s.append(raw.substr(i + 9, end - i - 9));
      i = end + 3;
      continue;
    }
    if (raw[i] == u'&') {
      size_t semi = raw.find(u';', i);
      if (semi != std::u16string_view::npos) {
        std::u16string_view ent = raw.substr(i + 1, semi - i - 1);
        char16_t c = 0;
        if (ent == u"amp") c = u'&';
        else if (ent == u"lt") c = u'<';
        else if (ent == u"gt") c = u'>';
        else if (ent == u"quot") c = u'"';
        else if (ent == u"apos") c = u'\'';
        else if (ent.size() > 1 && ent[0] == u'#') {
          std::string num = vl::U8(ent.substr(1));
          bool hex = !num.empty() && (num[0] == 'x' || num[0] == 'X');
          char* endp = nullptr;
          unsigned long v = strtoul(num.c_str() + (hex ? 1 : 0), &endp, hex ? 16 : 10);
          if (endp && *endp == 0 && v > 0 && v < 0x10000) c = static_cast<char16_t>(v);
        }
        if (c) {
          s.push_back(c);
          i = semi + 1;
          continue;
        }
      }
    }
    // Any other character, or an '&' without a known reference, is copied as is.
    s.push_back(raw[i++]);
  }
  // Spaces, tabs, CR and LF are trimmed from both ends.
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t b = 0;
  while (b < s.size() && blank(s[b])) ++b;
  return s.substr(b);
}

// Position after the opening tag <tag ...> found at or after from (not <tagX>); npos when
// none. selfClosed tells <tag/>.
size_t FindOpenTag(const std::u16string& doc, const std::u16string& tag, size_t from, size_t& tagStart, bool& selfClosed) {
  // For tag Name, "<Name>" and "<Name attr=...>" match, but "<NameX>" is skipped because the
  // character after the tag is not '>', '/' or a blank.
  for (size_t p = doc.find(u"<" + tag, from); p != std::u16string::npos; p = doc.find(u"<" + tag, p + 1)) {
    size_t after = p + 1 + tag.size();
    // A tag that ends the document counts as none.
    if (after >= doc.size()) return std::u16string::npos;
    char16_t c = doc[after];
    if (c != u'>' && c != u'/' && c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') continue;
    size_t close = doc.find(u'>', after);
    if (close == std::u16string::npos) return std::u16string::npos;
    tagStart = p;
    // Self-closing is told by a '/' right before '>', as in <Name/>.
    selfClosed = doc[close - 1] == u'/';
    return close + 1;
  }
  return std::u16string::npos;
}

}  // namespace

// Scans every <Name> in document order. When its text names a secret policy, the body of the next
// <Data> is replaced by kSecretMask, unless another <Name> opens first. Returns false only when
// the input cannot be decoded; otherwise out keeps the input's encoding.
bool MaskPolicyDocument(const std::string& in, std::string& out) {
  std::u16string doc;
  Encoding enc;
  if (!DecodeDocument(in, doc, enc)) return false;
  // Every <Name> names the <Data> that follows it (Item and Policy elements alike).
  size_t pos = 0;
  for (;;) {
    size_t nameStart = 0;
    bool selfClosed = false;
    size_t nameBody = FindOpenTag(doc, u"Name", pos, nameStart, selfClosed);
    if (nameBody == std::u16string::npos) break;
    pos = nameBody;
    // An empty <Name/> has no text to match.
    if (selfClosed) continue;
    size_t nameEnd = doc.find(u"</Name", nameBody);
    // A <Name> without a closing tag ends the scan, and the document is kept as edited so far.
    if (nameEnd == std::u16string::npos) break;
    std::u16string name = ElementText(std::u16string_view(doc).substr(nameBody, nameEnd - nameBody));
    pos = nameEnd;
    if (!vlpolicy::IsSecretPolicyName(name)) continue;
    size_t dataStart = 0;
    size_t dataBody = FindOpenTag(doc, u"Data", pos, dataStart, selfClosed);
    size_t nextName = 0;
    bool ignored = false;
    size_t following = FindOpenTag(doc, u"Name", pos, nextName, ignored);
    // A <Data> that comes after another <Name> belongs to that one. With Name A, Name B, Data,
    // this name is skipped and B decides on its own turn.
    if (dataBody == std::u16string::npos || (following != std::u16string::npos && nextName < dataStart)) continue;
    // An empty <Data/> has nothing to mask.
    if (selfClosed) continue;
    size_t dataEnd = doc.find(u"</Data", dataBody);
    if (dataEnd == std::u16string::npos) {
      // An unclosed secret: everything after its tag goes.
      doc.replace(dataBody, std::u16string::npos, vlpolicy::kSecretMask);
      break;
    }
    doc.replace(dataBody, dataEnd - dataBody, vlpolicy::kSecretMask);
    // Scanning resumes right after the inserted mask.
    pos = dataBody + std::size(vlpolicy::kSecretMask) - 1;
  }
  out = EncodeDocument(doc, enc);
  return true;
}

// The name holds the local time as VlTraceFiles_YYYY-MM-DD_hh-mm-ss.zip, so archives from
// different seconds get different names that sort by time.
std::string DefaultArchiveName() {
  time_t now = time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "VlTraceFiles_%04d-%02d-%02d_%02d-%02d-%02d.zip", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string UniqueMemberName(const std::string& name, std::set<std::string>& used) {
  std::string clean;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Slashes, backslashes and control characters become '_', so a name cannot make folders inside
    // the archive.
    clean += (c == '\\' || c == '/' || u < 0x20 || u == 0x7F) ? '_' : c;
  }
  if (clean.empty()) clean = "_";
  std::string candidate = clean;
  size_t dot = clean.rfind('.');
  // The counter goes before the last dot, or at the end when there is no dot or the name starts
  // with one; ".log" becomes ".log~2".
  if (dot == 0 || dot == std::string::npos) dot = clean.size();
  // used holds lowercase names. With "a.log" taken, "A.LOG" becomes "A~2.LOG", or "A~3.LOG" if
  // that is taken too.
  for (int n = 2; used.count(Lower(candidate)); ++n)
    candidate = clean.substr(0, dot) + "~" + std::to_string(n) + clean.substr(dot);
  used.insert(Lower(candidate));
  return candidate;
}

// ---- Journal ----

HRESULT ExportJournal(uint64_t sinceUsec, std::string& text) {
  text.clear();
  // The default identifier is always queried; the DefaultSource one is added only when it differs.
  std::vector<std::string> idents{VlSyslogIdent(u"")};
  std::u16string source, journalDir;
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kEventLogKey, vl::KEY_READ, key) == ERROR_SUCCESS) {
    if (key.QueryString(u"DefaultSource", source) == ERROR_SUCCESS && !source.empty()) {
      std::string ident = VlSyslogIdent(source);
      if (ident != idents[0]) idents.push_back(ident);
    }
    // The result is ignored, so an unset JournalDirectory leaves journalDir empty.
    key.QueryString(u"JournalDirectory", journalDir);
  }
  vl::journal::Query query;
  query.directory = vl::U8(journalDir);
  query.identifiers = idents;
  query.sinceUsec = sinceUsec;
  int e = vl::journal::ReadEntries(query, [&](const vl::journal::Entry& entry) {
    // realtimeUsec divided by 1,000,000 gives whole seconds. The stamp is UTC, marked by the
    // trailing Z.
    time_t secs = static_cast<time_t>(entry.realtimeUsec / 1000000);
    struct tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%SZ", &tm);
    std::string message = entry.message;
    for (char& c : message)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    text += std::string(stamp) + " " + entry.identifier + "[" + entry.pid + "] <" + entry.priority + "> " + message +
            "\n";
  });
  if (e) return vl::HResultFromErrno(e);
  return S_OK;
}

HRESULT ExportEventLogs(const std::string& folder) {
  uint64_t start = vl::CurrentClock().FileTimeNow();
  vl::RegKey key;
  vl::RegKeyInfo info;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_READ, key) == ERROR_SUCCESS &&
      key.QueryInfo(info) == ERROR_SUCCESS)
    start = vl::FileTimeToU64(info.lastWriteTime);
  // The start is measured from vl::kFileTimeUnixEpoch and divided by 10 for the microseconds
  // sinceUsec takes. A start before that epoch gives 0.
  uint64_t usec = start > vl::kFileTimeUnixEpoch ? (start - vl::kFileTimeUnixEpoch) / 10 : 0;
  // One day is subtracted, clamped at 0, so the export begins 24 hours before the tracing key was
  // last written, or before now when the key cannot be read.
  usec = usec > kDayUsec ? usec - kDayUsec : 0;
  std::string text;
  HRESULT hr = ExportJournal(usec, text);
  // A failed query returns its code and writes nothing; a query with no entries returns S_OK and
  // writes nothing either.
  if (FAILED(hr) || text.empty()) return hr;  // no entries: no file
  if (!vl::fs::IsSafeFolder(folder)) return E_ACCESSDENIED;
  int e = vl::fs::WriteFileAtomic(folder + "/" + kJournalExport, text.data(), text.size());
  return e ? vl::HResultFromErrno(e) : S_OK;
}

// ---- The gatherer ----

std::string AccountHome(uid_t uid) {
  auto pw = vl::sec::PasswdByUid(uid);
  // Only an absolute home other than "/" is accepted. Anything else gives an empty string, which
  // the caller takes as no home.
  return pw && pw->home.size() > 1 && pw->home[0] == '/' ? pw->home : std::string();
}

std::vector<UserTraceSource> SessionUserTraceFolders() {
  std::vector<UserTraceSource> users;
  std::set<uid_t> seen;
  for (const vl::session::SessionInfo& s : vl::session::EnumerateSessions()) {
    // Each non-system user is taken once, however many sessions they have.
    if (!s.HasUser() || vl::paths::IsSystemAccount(s.uid) || !seen.insert(s.uid).second) continue;
    std::string name = s.user;
    if (name.empty())
      if (auto pw = vl::sec::PasswdByUid(s.uid)) name = pw->name;
    const std::string home = AccountHome(s.uid);
    std::string folder = home.empty() ? std::string() : VLTraceNS::UserTraceFolder(nullptr, home.c_str());
    // A user whose name or trace folder cannot be found is left out.
    if (name.empty() || folder.empty()) continue;
    users.push_back({s.uid, name, folder});
  }
  return users;
}

TraceGatherer::TraceGatherer(DWORD ownerThread, const TraceSettings& settings, std::string archivePath)
    : m_owner(ownerThread), m_settings(settings), m_archive(std::move(archivePath)) {}

TraceGatherer::~TraceGatherer() {
  // Cancel comes before Join, so the thread is asked to stop before it is waited for.
  Cancel();
  Join();
}

// The thread captures this, and the destructor's Join keeps the object alive until the thread
// ends. Calling Start again while the thread is joinable would terminate the process, because
// std::thread assignment does that.
void TraceGatherer::Start() { m_thread = std::thread([this] { GatherTraceFiles(); }); }

void TraceGatherer::Join() {
  if (m_thread.joinable()) m_thread.join();
}

std::u16string TraceGatherer::ErrorText() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_error;
}

std::vector<GatherEntry> TraceGatherer::Entries() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_entries;
}

// Messages go to the thread id given at construction; the send result is ignored.
void TraceGatherer::Post(UINT msg, WPARAM w, LPARAM l) const { PostThreadMessageW(m_owner, msg, w, l); }

// The order here is the order of the counts logged and of the members added to the archive.
std::vector<GatherEntry> TraceGatherer::BuildEntries() const {
  using Kind = GatherEntry::Kind;
  std::vector<GatherEntry> list;
  auto add = [&](const std::string& folder, const char* pattern, Kind kind) {
    list.push_back({folder, pattern, kind, 0});
  };
  const std::string first = vl::U8(m_settings.tracePath32);
  if (FolderExists(m_settings.tracePath32)) {
    add(first, "*.trc?", Kind::Trace);
    add(first, "*.log", Kind::File);
    // The journal export is taken only from the first folder, where GatherTraceFiles writes it.
    add(first, kJournalExport, Kind::File);
  }
  // The second folder is added only when it differs from the first, so the same files are not
  // gathered twice.
  if (m_settings.tracePath64 != m_settings.tracePath32 && FolderExists(m_settings.tracePath64)) {
    add(vl::U8(m_settings.tracePath64), "*.trc?", Kind::Trace);
    add(vl::U8(m_settings.tracePath64), "*.log", Kind::File);
  }
  if (m_settings.zephTraces) {
    std::u16string templ;
    vl::RegKey key;
    if (vl::RegKey::Open(vl::HKEY_CURRENT_USER, u"SOFTWARE\\Policies\\Veltrane\\Ostrel", vl::KEY_READ, key) ==
            ERROR_SUCCESS &&
        key.QueryString(u"TemplatePath", templ) == ERROR_SUCCESS && !templ.empty() && templ.size() < 520 &&
        FolderExists(templ))
      add(vl::U8(templ), "*.zvk", Kind::File);
  }
  // Each user's own traces, left to their owners by the cleanup.
  for (const UserTraceSource& u : m_users) {
    // User entries carry a name prefix, so user u's a.log becomes member u_a.log. They also carry
    // the uid, which makes OpenEntryFolder walk the path and check its owner.
    list.push_back({u.folder, "*.trc?", Kind::Trace, 0, u.user + "_", u.uid});
    list.push_back({u.folder, "*.log", Kind::File, 0, u.user + "_", u.uid});
  }
  std::u16string install;
  if (SUCCEEDED(GetInstallFolder(install)) && !install.empty()) {
    if (install.back() != u'/') install += u'/';
    std::u16string plugin = install + u"PluginData";
    // Every regular file under PluginData is gathered as a document and masked before it is added.
    if (FolderExists(plugin)) add(vl::U8(plugin), "*.*", Kind::Document);
  }
  return list;
}

void TraceGatherer::GatherTraceFiles() {
  const std::string first = vl::U8(m_settings.tracePath32);
  if (FolderExists(m_settings.tracePath32)) {
    int fd = OpenFolder(first);
    if (fd >= 0) {
      // The previous export is removed first, so a failed or empty export cannot leave an old one
      // to be gathered.
      vl::fs::RemoveFileAt(fd, kJournalExport);
      close(fd);
    }
    HRESULT hr = ExportEventLogs(first);
    if (FAILED(hr)) LogPair(u"Journal export failed", vl::W(vl::ErrorText(hr)));
  }
  LogPair(u"Gathering tracepath:", m_settings.tracePath32);

  std::u16string error;
  auto fail = [&](int code) {
    error = vl::FormatW(u"Failed creating zip file %ls.", vl::W(m_archive).c_str());
    // Each call posts kMsgError with its own code, while error keeps the same archive text and
    // marks that a failure was reported.
    Post(kMsgError, static_cast<WPARAM>(code), kStrCreateFailed);
  };

  // The archive: built in memory, written 0600 beside its target, renamed into place.
  vl::fs::ReplacementFile file;
  int outFd = -1;
  if (int e = file.Create(m_archive, 0600)) {  // a link or folder there is refused
    // A link, folder or invalid target is reported as access denied; other errno values are
    // translated.
    fail(e == ELOOP || e == EISDIR || e == EINVAL ? ERROR_ACCESS_DENIED : vl::Win32FromErrno(e));
  } else {
    outFd = file.Fd();
  }
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* out = nullptr;
  zip_t* za = nullptr;
  if (outFd >= 0) {
    // The zip is built in a growable memory buffer that starts empty; libzip writes into it at
    // zip_close.
    out = zip_source_buffer_create(nullptr, 0, 0, &zerr);
    if (out) za = zip_open_from_source(out, ZIP_TRUNCATE, &zerr);
    if (!za) {
      fail(zip_error_code_zip(&zerr));
      if (out) zip_source_free(out);
      out = nullptr;
    } else {
      // The extra reference keeps out alive through zip_close so the bytes can be read back below;
      // it is released at the end.
      zip_source_keep(out);
      // A cancel also stops the compression of the members in zip_close.
      zip_register_cancel_callback_with_state(
          za, [](zip_t*, void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }, nullptr,
          &m_cancel);
    }
  }

  // The session users are looked up only when none were supplied before (m_haveUsers).
  if (!m_haveUsers) m_users = SessionUserTraceFolders();
  std::vector<GatherEntry> entries = BuildEntries();
  std::vector<int> dirFds;
  if (za) {
    // The first pass only counts, so progress has a total before any file is added.
    m_total = m_processed = 0;
    for (GatherEntry& e : entries) {
      int fd = OpenEntryFolder(e);
      // A folder that cannot be opened counts 0 and is skipped in the second pass.
      e.count = fd >= 0 ? static_cast<int>(MatchingFiles(fd, e.pattern).size()) : 0;
      if (fd >= 0) close(fd);
      m_total += e.count;
      LogCount(vl::W(e.folder), vl::W(e.pattern), e.count);
    }
    VLTraceNS::TraceKey key;
    // Without a key, traces are still decoded, and record text that fails says no key was
    // available.
    bool haveKey = SUCCEEDED(VLTraceNS::LoadTraceKey(key));
    std::set<std::string> used;
    for (const GatherEntry& e : entries) {
      if (e.count <= 0 || m_cancel) continue;
      int dirFd = OpenEntryFolder(e);
      if (dirFd < 0) continue;
      dirFds.push_back(dirFd);  // read from until the archive is closed
      // The files are listed again here, so the list can differ from the count made above.
      for (const std::string& name : MatchingFiles(dirFd, e.pattern)) {
        if (m_cancel) break;
        int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat fst{};
        zip_source_t* src = nullptr;
        std::string member;
        int code = 0;
        if (fd < 0) {
          code = vl::Win32FromErrno(errno);
        } else if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
          code = ERROR_BAD_FORMAT;
          close(fd);
        } else if (e.kind == GatherEntry::Kind::File) {
          close(fd);
          LazyFile* lazy = new LazyFile{dirFd, name, fst.st_dev, fst.st_ino, fst.st_mtime};
          zip_error_init(&lazy->error);
          src = zip_source_function(za, LazyFileCallback, lazy);
          // When libzip refuses the source, the callback never gets it, so the LazyFile is freed
          // here.
          if (!src) {
            code = zip_error_code_zip(zip_get_error(za));
            zip_error_fini(&lazy->error);
            delete lazy;
          }
          member = name;
        } else {
          std::string data, text;
          // Documents are capped at kMaxDocument; trace files are read whole.
          int rc = ReadAll(fd, data, e.kind == GatherEntry::Kind::Document ? kMaxDocument : SIZE_MAX / 2);
          close(fd);
          if (rc) {
            code = vl::Win32FromErrno(rc);
          } else if (e.kind == GatherEntry::Kind::Trace) {
            text = DecodedTrace(name, data, key, haveKey);
            // The decoded trace is stored as the file name plus ".txt", so a.trc3 becomes
            // a.trc3.txt.
            member = name + ".txt";
          } else if (!MaskPolicyDocument(data, text)) {
            code = ERROR_INVALID_DATA;
            LogPair(u"Document left out, not readable", vl::W(name));
          } else {
            member = name;
          }
          if (!code) {
            // libzip owns the copy (its free flag is 1) and releases it with the source. At least
            // one byte is allocated so that an empty text does not reach malloc(0), whose null
            // result would count as out of memory.
            void* copy = malloc(text.size() ? text.size() : 1);
            if (copy) {
              memcpy(copy, text.data(), text.size());
              src = zip_source_buffer_create(copy, text.size(), 1, &zerr);
              if (!src) free(copy);
            }
            if (!src) code = ERROR_OUTOFMEMORY;
          }
        }
        if (src) {
          // The name with its prefix is made unique across the whole archive and marked as UTF-8.
          zip_int64_t idx = zip_file_add(za, UniqueMemberName(e.prefix + member, used).c_str(), src, ZIP_FL_ENC_UTF_8);
          if (idx < 0) {
            code = zip_error_code_zip(zip_get_error(za));
            // After a failed add the source still belongs to the caller, so it is freed here.
            zip_source_free(src);
          } else {
            zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
          }
        }
        if (code) {
          LogPair(u"Not added", vl::W(name));
          // A failure for one file posts an error and moves on to the next; progress still counts
          // that file.
          Post(kMsgError, static_cast<WPARAM>(code), kStrAddFailed);
        }
        ++m_processed;
        // m_total is at least 1 here, since only entries with a count reach this loop; 3 files
        // done of 8 gives 37.
        Post(kMsgProgress, static_cast<WPARAM>(m_processed * 100 / m_total), 0);
      }
    }
  }

  if (za) {
    bool ok = !m_cancel;
    std::string bytes;
    // With no members and no cancel, the archive bytes are built directly instead of through
    // zip_close.
    if (ok && zip_get_num_entries(za, 0) == 0) {
      zip_discard(za);
      bytes.assign("PK\x05\x06", 4);  // an archive without members: the end record alone
      bytes.append(18, '\0');
    } else if (ok) {
      // zip_close compresses every member into out, and that is when LazyFileCallback reads the
      // plain files. A failure caused by a cancel is not reported as an error.
      if (zip_close(za) != 0) {
        if (!m_cancel) fail(zip_error_code_zip(zip_get_error(za)));
        zip_discard(za);
        ok = false;
      } else if (zip_source_open(out) == 0) {
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_source_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
        if (n < 0) ok = false;
        zip_source_close(out);
      } else {
        ok = false;
      }
    } else {
      zip_discard(za);
    }
    // Written through the descriptor, synced, then renamed over the target.
    size_t off = 0;
    while (ok && off < bytes.size()) {
      ssize_t w = write(outFd, bytes.data() + off, bytes.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(w);
    }
    // A cancel that arrives during the write still drops the file before it can replace the
    // target.
    if (ok && m_cancel) ok = false;
    // Commit puts the new file in place of the target; until then the target is untouched.
    if (ok && file.Commit() != 0) ok = false;
    if (!ok) {
      file.Discard();
      // A failure not already reported and not caused by a cancel is reported as a write fault.
      if (error.empty() && !m_cancel) fail(ERROR_WRITE_FAULT);
    }
  }
  if (out) zip_source_free(out);
  for (int fd : dirFds) close(fd);
  file.Discard();
  zip_error_fini(&zerr);
  if (!error.empty()) LogLine(error);
  {
    // Stored under the lock before kMsgDone, so an owner that calls ErrorText and Entries after
    // that message sees this run's values.
    std::lock_guard<std::mutex> g(m_lock);
    m_error = error;
    m_entries = entries;
  }
  Post(kMsgDone, 0, 0);
}

}  // namespace vldiag
