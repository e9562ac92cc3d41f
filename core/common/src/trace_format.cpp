// The parts of the trace client that need no settings: the record cipher, the record and
// header texts, file names, the secure opening of trace files and the sinks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlcommon/trace.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

#ifndef VL_FILE_VERSION
#define VL_FILE_VERSION ""
#endif

namespace VLTraceNS {

// Tells whether a header byte is one of the eight record kinds; the reader rejects a file at the
// first record whose kind fails this test.
bool IsRecordKind(char kind) {
  switch (kind) {
    case kKindEnter:
    case kKindLeave:
    case kKindText:
    case kKindError:
    case kKindRaw:
    case kKindDate:
    case kKindTime:
    case kKindNewPart:
      return true;
    default:
      return false;
  }
}

// ---- Cipher ----

namespace {
// Reads four bytes as a little-endian word, so bytes 01 02 03 04 give 0x04030201 on any host.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// The inverse of Le32: the lowest byte goes first.
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Arithmetic right shift of the word taken as a signed number.
inline uint32_t Sar(uint32_t v, int n) { return static_cast<uint32_t>(static_cast<int32_t>(v) >> n); }

// Runs a 64-bit block cipher in feedback mode. The register starts as the IV and is enciphered
// into eight bytes of key stream, and the text is XORed with that stream. Only the encipher step
// is needed, so one routine serves both directions. Each call starts again from the IV, so every
// record can be deciphered alone.
void CipherText(const TraceKey& key, uint8_t* text, size_t n, bool decipher) {
  uint8_t reg[8];
  PutLe32(reg, key.iv[0]);
  PutLe32(reg + 4, key.iv[1]);
  for (size_t off = 0; off < n; off += 8) {
    uint32_t v[2] = {Le32(reg), Le32(reg + 4)};
    TeaEncipher(v, key.k);
    uint8_t stream[8];
    PutLe32(stream, v[0]);
    PutLe32(stream + 4, v[1]);
    // m is the number of bytes left in this block, at most 8; for n = 10 the loop runs with 8 and
    // then 2.
    size_t m = n - off < 8 ? n - off : 8;
    for (size_t i = 0; i < m; ++i) {
      // The input byte is kept because, when deciphering, it is the cipher byte the register must
      // take.
      uint8_t in = text[off + i];
      uint8_t out = static_cast<uint8_t>(in ^ stream[i]);
      text[off + i] = out;
      reg[i] = decipher ? in : out;  // the register takes the cipher bytes
    }
    // On a short last block the unused register bytes take the key stream, so both directions
    // leave the register the same.
    for (size_t i = m; i < 8; ++i) reg[i] = stream[i];
  }
}
}  // namespace

void TeaEncipher(uint32_t v[2], const uint32_t k[4]) {
  uint32_t y = v[0], z = v[1], sum = 0;
  // 32 rounds, each updating both halves with the running sum and all four key words, using Sar's
  // signed shifts.
  for (int i = 0; i < 32; ++i) {
    sum += 0x9E3779B9u;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ (Sar(z, 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ (Sar(y, 5) + k[3]);
  }
  v[0] = y;
  v[1] = z;
}

void EncipherRecordText(const TraceKey& key, uint8_t* text, size_t n) { CipherText(key, text, n, false); }
void DecipherRecordText(const TraceKey& key, uint8_t* text, size_t n) { CipherText(key, text, n, true); }

// Needs exactly kTraceKeyBytes. It reads the four key words from bytes 0 to 15 and the two IV
// words from bytes 16 to 23, all little-endian. On failure out is left untouched.
bool TraceKeyFromBytes(const uint8_t* data, size_t size, TraceKey& out) {
  if (!data || size != kTraceKeyBytes) return false;
  for (int i = 0; i < 4; ++i) out.k[i] = Le32(data + 4 * i);
  out.iv[0] = Le32(data + 16);
  out.iv[1] = Le32(data + 20);
  return true;
}

// Writes the same layout that TraceKeyFromBytes reads, so the two round-trip.
void TraceKeyToBytes(const TraceKey& key, uint8_t out[kTraceKeyBytes]) {
  for (int i = 0; i < 4; ++i) PutLe32(out + 4 * i, key.k[i]);
  PutLe32(out + 16, key.iv[0]);
  PutLe32(out + 20, key.iv[1]);
}

// ---- Texts ----

namespace {
// Gives every %s and %c conversion without a size prefix an 'h', so that the wide
// formatter takes narrow string and character arguments; %ls stays wide.
std::u16string NarrowConversions(const std::u16string& f) {
  std::u16string out;
  out.reserve(f.size() + 8);
  size_t i = 0;
  while (i < f.size()) {
    char16_t c = f[i++];
    out.push_back(c);
    if (c != u'%') continue;
    // "%%" is a literal percent and is copied whole, so "%%s" stays as it is.
    if (i < f.size() && f[i] == u'%') {
      out.push_back(f[i++]);
      continue;
    }
    // Copies flags, width and precision, so "%-10s" reaches its conversion letter with nothing
    // added yet.
    while (i < f.size() && std::u16string_view(u"-+ #0123456789.*").find(f[i]) != std::u16string_view::npos)
      out.push_back(f[i++]);
    bool sized = false;
    // A size prefix means the width is already chosen: "%ls" and "%hs" get no 'h'.
    while (i < f.size() && std::u16string_view(u"hlLqjztIw").find(f[i]) != std::u16string_view::npos) {
      sized = true;
      out.push_back(f[i++]);
      while (f[i - 1] == u'I' && i < f.size() && f[i] >= u'0' && f[i] <= u'9') out.push_back(f[i++]);
    }
    // Only a bare s or c gets the 'h', so "%-10s" becomes "%-10hs"; a '%' at the very end of the
    // format gets nothing.
    if (i < f.size() && !sized && (f[i] == u's' || f[i] == u'c')) out.push_back(u'h');
  }
  return out;
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& s, size_t n) {
  // Strings already short enough are left alone.
  if (s.size() <= n) return;
  // Steps back over continuation bytes (10xxxxxx) so the cut falls on a lead byte, which is
  // dropped too: "a" followed by a two-byte character, cut to 2, keeps only "a".
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
}
}  // namespace

// Formats through the wide formatter and returns UTF-8 of at most kMaxText bytes. It returns false
// only when the format is not valid UTF-8. A null or empty format gives an empty text and true.
bool FormatTraceText(const char* fmt, va_list ap, std::string& out) {
  out.clear();
  if (!fmt || !*fmt) return true;
  std::u16string wfmt;
  if (!vl::Utf8ToUtf16Strict(fmt, wfmt)) return false;
  if (wfmt.size() > kMaxText) {
    size_t cut = kMaxText;
    // The format is cut to kMaxText units, or one fewer if the cut would leave a high surrogate
    // without its partner.
    if (cut > 0 && wfmt[cut - 1] >= 0xD800 && wfmt[cut - 1] <= 0xDBFF) --cut;
    wfmt.resize(cut);
  }
  va_list copy;
  // Formatting uses a copy, so the caller's ap is still usable afterwards.
  va_copy(copy, ap);
  std::u16string text = vl::FormatWV(NarrowConversions(wfmt).c_str(), copy);
  va_end(copy);
  // The result is cut the same way, then again in bytes after conversion, since one UTF-16 unit
  // can become up to three UTF-8 bytes.
  if (text.size() > kMaxText) {
    size_t cut = kMaxText;
    if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    text.resize(cut);
  }
  out = vl::Utf16ToUtf8(text);
  CutUtf8(out, kMaxText);
  return true;
}

// Gives the result code as a signed decimal followed by the text, cut by snprintf to
// kMaxResultText bytes. A null text prints as nothing. Failure codes have the top bit set and so
// print as negative numbers.
std::string FormatResultText(const char* text, HRESULT hr) {
  char buf[kMaxResultText + 1];
  std::snprintf(buf, sizeof buf, "%d %s", static_cast<int>(hr), text ? text : "");
  return buf;
}

std::string DateRecordText(const SYSTEMTIME& st) {
  char b[32];
  // Month, day and the year's last two digits, each zero-padded.
  std::snprintf(b, sizeof b, "%02u/%02u/%02u", unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wYear} % 100u);
  return b;
}

std::string TimeRecordText(const SYSTEMTIME& st) {
  char b[32];
  std::snprintf(b, sizeof b, "%02u:%02u:%02u.%03u", unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond},
                unsigned{st.wMilliseconds});
  return b;
}

std::string NewPartRecordText(const SYSTEMTIME& st) {
  char b[32];
  // Unlike the date record, the year is kept whole and the separator is a dash.
  std::snprintf(b, sizeof b, "%02u-%02u-%02u", unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wYear});
  return b;
}

// The time this file was built, taken from the compiler's __DATE__ and __TIME__.
std::string CompiledLine() { return std::string("Compiled: ") + __DATE__ + " " + __TIME__; }

// Reads the leading two numbers of the kernel release, so "6.1.0-x" gives 6 and 1. Both stay 0 if
// uname fails, and minor stays 0 if there is no second number.
void KernelVersion(unsigned& major, unsigned& minor) {
  major = minor = 0;
  utsname u{};
  if (uname(&u) == 0) std::sscanf(u.release, "%u.%u", &major, &minor);
}

// Empty unless the build defines VL_FILE_VERSION, in which case the header says UNKNOWN.
std::string BuildFileVersion() { return VL_FILE_VERSION; }

// The first line "trace3" and the last line "." are the bounds ParseTrc3 looks for; CFileOutput
// joins the lines with CR LF.
std::vector<std::string> BuildHeaderLines(const HeaderInfo& info) {
  std::vector<std::string> lines;
  lines.push_back("trace3");
  lines.push_back(CompiledLine());
  lines.push_back("File location: " + info.modulePath);
  lines.push_back(vl::Format("OS: UNKNOWN OS(Major:%u Minor:%u)", info.osMajor, info.osMinor));
  lines.push_back("ServicePack: ");
  lines.push_back("Machine name: " + info.machineName);
  lines.push_back("Trace Ver: 3.0.1");
  lines.push_back(info.fileVersion.empty() ? "FileVersion: UNKNOWN" : "FileVersion: " + info.fileVersion);
  if (info.products.empty()) {
    lines.push_back("No Trillo products found");
  } else {
    for (std::string p : info.products) {
      // Each product line is cut to kMaxPath bytes on a UTF-8 boundary; p is a copy, so info is
      // unchanged.
      CutUtf8(p, kMaxPath);
      lines.push_back(p);
    }
  }
  lines.push_back(info.localInstallation ? "installation: LOCAL" : "installation: NETWORK");
  const SYSTEMTIME& t = info.now;
  // The header's time line keeps the four-digit year, unlike the date record.
  lines.push_back(vl::Format("%02u/%02u/%04u %02u:%02u:%02u.%03u", unsigned{t.wMonth}, unsigned{t.wDay},
                             unsigned{t.wYear}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond},
                             unsigned{t.wMilliseconds}));
  lines.push_back(".");
  return lines;
}

// ---- File names ----

void SplitModulePath(const std::string& path, std::string& folder, std::string& base, std::string& ext) {
  // The folder keeps its trailing slash.
  size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The search starts after the first character, so a leading dot belongs to the name; everything
  // from the first later dot is the extension.
  size_t dot = name.find('.', 1);
  base = dot == std::string::npos ? name : name.substr(0, dot);
  ext = dot == std::string::npos ? std::string() : name.substr(dot);
  // "/usr/lib/libfoo.so.1" gives "/usr/lib/", "foo" and ".so.1". The "lib" prefix is dropped only
  // when more follows it and there is an extension, so a bare "libfoo" keeps it.
  if (base.size() > 3 && base.compare(0, 3, "lib") == 0 && !ext.empty()) base.erase(0, 3);
}

std::string FormatTraceFileName(const std::string& folder, const std::string& exeBase, const std::string& moduleBase,
                                const std::string& moduleExt, unsigned session, const std::u16string& suffix) {
  // 64-bit builds add ".x64", so the two builds of a module write different files.
  const char* arch = sizeof(void*) == 8 ? ".x64" : "";
  // Folder "/t/", exe "app", module "foo" with ".so", session 1 and an empty suffix give
  // "/t/app.foo.so.x64.1.trc3" on a 64-bit build.
  std::string name = folder + exeBase + "." + moduleBase + moduleExt + arch + "." + std::to_string(session) +
                     vl::Utf16ToUtf8(suffix) + ".trc3";
  // A name longer than kMaxPath gives an empty string, which OpenTraceFile refuses.
  return name.size() > kMaxPath ? std::string() : name;
}

std::string FormatLogFileName(const std::string& folder, const std::string& exeBase, unsigned pid) {
  // For example "/t/app.1234.log"; the result is empty when longer than kMaxPath.
  std::string name = folder + exeBase + "." + std::to_string(pid) + ".log";
  return name.size() > kMaxPath ? std::string() : name;
}

// ---- Files ----

bool PrepareTraceFolder(const std::string& dir, const FileSecurity& sec) {
  // Trailing slashes go but a lone "/" stays, so d is empty only when dir is.
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return vl::fs::IsSafeFolder(d);
  // The missing levels are private to this user (and the group).
  vl::fs::PrivateDirOptions opts;
  opts.mode = sec.useGroup ? 0750 : 0700;
  if (sec.useGroup) opts.group = sec.gid;
  // No level is created below one that is not safe.
  std::string existing = d;
  struct stat st{};
  // Walks up to the deepest level that exists. lstat does not follow a link, so a link counts as
  // existing. "/a/b" with neither level present ends at "/"; a relative name without a slash ends
  // at the empty string.
  while (!existing.empty() && lstat(existing.c_str(), &st) != 0) {
    size_t slash = existing.rfind('/');
    existing = slash == std::string::npos ? std::string() : existing.substr(0, slash == 0 ? 1 : slash);
  }
  if (existing != d && !vl::fs::IsSafeFolder(existing)) return false;
  // The folder is checked again after creation, so a folder that already existed must pass the
  // same test.
  return vl::fs::MakePrivateDirs(d, opts) == 0 && vl::fs::IsSafeFolder(d);
}

int OpenTraceFile(const std::string& path, bool truncate, const FileSecurity& sec) {
  if (path.empty()) return -1;
  size_t slash = path.rfind('/');
  // The folder is checked before opening: "/x.trc3" gives "/" and a bare name gives the empty
  // string.
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  if (!vl::fs::IsSafeFolder(dir)) return -1;
  mode_t mode = sec.useGroup ? 0640 : 0600;
  // open never truncates; that waits for the checks and the lock. O_NOFOLLOW refuses a link as the
  // last level, and O_NONBLOCK keeps the open from waiting on a FIFO.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st{};
  // Only a regular file owned by this effective user with a single link is kept; anything else is
  // closed.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  // Blocking mode is restored for the writes.
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // If the group cannot be set, the file falls back to owner-only permissions.
  if (sec.useGroup && st.st_gid != sec.gid && fchown(fd, static_cast<uid_t>(-1), sec.gid) != 0) mode = 0600;
  // The permission bits are brought to the chosen mode, whether the file is new or old.
  if ((st.st_mode & 07777) != mode) fchmod(fd, mode);
  // Held as long as the descriptor is open; EWOULDBLOCK when another open file holds it.
  vl::fs::FileLock lock;
  // Appending takes a shared lock and truncating an exclusive one, without waiting. The lock error
  // is passed out through errno, which CFileOutput checks for EWOULDBLOCK.
  if (int err = lock.Lock(fd, {.shared = !truncate, .timeoutMs = 0})) {
    errno = err;
    return -1;
  }
  if (truncate && ftruncate(lock.Fd(), 0) != 0) return -1;
  // The caller receives the descriptor still locked.
  return lock.Release();
}

// Only absolute values count: a relative XDG_STATE_HOME is passed over for HOME, and with neither
// the result is empty.
std::string UserTraceFolder(const char* stateHome, const char* home) {
  auto absolute = [](const char* v) { return v && v[0] == '/'; };
  std::string base;
  if (absolute(stateHome)) {
    base = stateHome;
  } else if (absolute(home)) {
    base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // HOME "/home/u/" becomes "/home/u/.local/state".
    base += "/.local/state";
  } else {
    return {};
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A base of "/" is cleared, so the folder does not start with two slashes.
  if (base == "/") base.clear();
  std::string folder = base + "/veltrane/Tracing";
  // The result is empty when longer than kMaxPath.
  return folder.size() > kMaxPath ? std::string() : folder;
}

std::string UserTraceFolder() { return UserTraceFolder(getenv("XDG_STATE_HOME"), getenv("HOME")); }

// Puts the process id before ".trc3": "/t/a.trc3" with pid 42 gives "/t/a.42.trc3". Without that
// ending, ".42" is simply appended.
std::string OwnTraceFileName(const std::string& path, unsigned pid) {
  const std::string ext = ".trc3";
  std::string tag = "." + std::to_string(pid);
  if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
    return path.substr(0, path.size() - ext.size()) + tag + ext;
  return path + tag;
}

namespace {
// Loops over short writes and retries after a signal; any other error returns false, possibly
// after part of the data was written.
bool WriteAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

off_t FileSize(int fd) {
  struct stat st{};
  // A failed fstat reads as size 0, so callers treat the file as empty.
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}
}  // namespace

// ---- Records ----

void EmitRecord(COutput& sink, char kind, const char* text, size_t n) {
  // Text beyond kMaxRawText is dropped; the length is stored in 16 bits.
  if (n > kMaxRawText) n = kMaxRawText;
  const size_t size = sizeof(TraceRecord) + n;
  // Records up to 1024 bytes are built on the stack, larger ones on the heap.
  uint8_t stack[1024];
  std::vector<uint8_t> heap;
  uint8_t* buf = stack;
  if (size > sizeof stack) {
    try {
      heap.resize(size);
    } catch (...) {
      return;  // a record that cannot be allocated is skipped
    }
    buf = heap.data();
  }
  // The header carries the calling thread's id, the kind and the text length.
  TraceRecord head{GetCurrentThreadId(), kind, static_cast<uint16_t>(n)};
  std::memcpy(buf, &head, sizeof head);
  if (n > 0) std::memcpy(buf + sizeof head, text, n);
  // The record is built in this function's own buffer because CFileOutput::Write enciphers the
  // text in place.
  sink.Write(buf, size);
}

// ---- Sinks ----

CFileOutput::CFileOutput(const Options& o) : m_path(o.path), m_key(o.key) {
  // An empty path opens nothing.
  if (m_path.empty()) return;
  m_fd = OpenTraceFile(m_path, !o.append, o.security);
  // EWOULDBLOCK means another open file holds the lock.
  if (m_fd < 0 && errno == EWOULDBLOCK) {
    // Another process writes that file: this one writes its own.
    m_path = OwnTraceFileName(m_path, static_cast<unsigned>(getpid()));
    m_fd = OpenTraceFile(m_path, !o.append, o.security);
  }
  if (m_fd < 0) return;
  // A file that already has content gets a new-part record stamped with the local date instead of
  // a second header; that record goes through Write and is enciphered.
  if (FileSize(m_fd) > 0) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    std::string t = NewPartRecordText(st);
    EmitRecord(*this, kKindNewPart, t.data(), t.size());
    return;
  }
  // Only an empty file gets the header, written plain with CR LF line ends; a null header callback
  // writes nothing.
  std::vector<std::string> lines = o.header ? o.header(o.headerCtx) : std::vector<std::string>{};
  std::string all;
  for (const auto& l : lines) all += l + "\r\n";
  if (!all.empty()) WriteAll(m_fd, all.data(), all.size());
}

CFileOutput::~CFileOutput() {
  if (m_fd >= 0) close(m_fd);
}

void CFileOutput::Write(const void* record, size_t size) {
  // Anything shorter than a record header is dropped.
  if (m_fd < 0 || !record || size < sizeof(TraceRecord)) return;
  auto* bytes = static_cast<uint8_t*>(const_cast<void*>(record));
  size_t n = size - sizeof(TraceRecord);
  // The text is enciphered in place in the caller's buffer, restarting from the IV for each
  // record, while the header stays plain.
  if (n > 0) EncipherRecordText(m_key, bytes + sizeof(TraceRecord), n);
  WriteAll(m_fd, bytes, size);  // O_APPEND: at the end, in one piece
}

CLogFileOutput::CLogFileOutput(const std::string& path, const FileSecurity& security) : m_path(path) {
  if (m_path.empty()) return;
  // The log is opened to append under a shared lock, so several processes can write to one file.
  m_fd = OpenTraceFile(m_path, false, security);
  if (m_fd >= 0 && FileSize(m_fd) == 0) {
    // A new file starts with the UTF-16 little-endian byte order mark that the line bytes below
    // follow.
    static const uint8_t bom[2] = {0xFF, 0xFE};
    WriteAll(m_fd, bom, 2);
  }
}

CLogFileOutput::~CLogFileOutput() {
  if (m_fd >= 0) close(m_fd);
}

void CLogFileOutput::Write(const void* record, size_t size) {
  // A record with no text is dropped.
  if (!record || size <= sizeof(TraceRecord)) return;
  TraceRecord head;
  std::memcpy(&head, record, sizeof head);
  const char* text = static_cast<const char*>(record) + sizeof(TraceRecord);
  size_t n = size - sizeof(TraceRecord);
  // A time record is not written: its first 24 bytes become the prefix of later lines, even when
  // no file is open.
  if (head.kind == kKindTime) {
    size_t m = n < 24 ? n : 24;
    std::memcpy(m_timePrefix, text, m);
    m_timePrefix[m] = 0;
    return;
  }
  // Only text and error records reach the log.
  if (m_fd < 0 || (head.kind != kKindText && head.kind != kKindError)) return;
  std::u16string line;
  if (head.kind == kKindError) line = u"*ERR* ";
  line += vl::Utf8ToUtf16(m_timePrefix);
  line += u' ';
  std::u16string body = vl::Utf8ToUtf16(std::string_view(text, n));
  // The body is cut before the prefix is added; the whole line is cut again below.
  if (body.size() > kMaxText + 1) body.resize(kMaxText + 1);
  line += body;
  // At most 399 characters with the line end, which is always kept.
  if (line.size() > kMaxText - 2) line.resize(kMaxText - 2);
  line += u"\r\n";
  // Each UTF-16 unit is written low byte first, to match the byte order mark.
  std::string bytes(line.size() * 2, '\0');
  for (size_t i = 0; i < line.size(); ++i) {
    bytes[2 * i] = static_cast<char>(line[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(line[i] >> 8);
  }
  WriteAll(m_fd, bytes.data(), bytes.size());  // O_APPEND: at the end of the shared file
}

}  // namespace VLTraceNS
