// The settings-free parts of the trace client: cipher, texts, header, file names, sinks,
// secure file creation and the .trc3 reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "vltest/files.h"
#include "vlcommon/trace.h"
#include "vlcommon/trc3reader.h"
#include "vlplatform/text.h"

using namespace VLTraceNS;

namespace {

// Independent TEA with either shift, written from the description: the unsigned form is
// checked against the published vector, the signed form is what trace files use.
void RefTea(uint32_t& y, uint32_t& z, const uint32_t k[4], bool arithmetic) {
  auto shr5 = [arithmetic](uint32_t v) -> uint32_t {
    if (!arithmetic || !(v & 0x80000000u)) return v >> 5;
    return (v >> 5) | 0xF8000000u;  // copy the sign bit into the five top bits
  };
  uint32_t sum = 0;
  for (int i = 0; i < 32; ++i) {
    sum += 0x9E3779B9u;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ (shr5(z) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ (shr5(y) + k[3]);
  }
}

TraceKey TestKey() {
  TraceKey key;
  key.k[0] = 0x80000001u;
  key.k[1] = 0xFEDCBA98u;
  key.k[2] = 0x01234567u;
  key.k[3] = 0xDEADBEEFu;
  key.iv[0] = 0x89ABCDEFu;
  key.iv[1] = 0xF0E1D2C3u;
  return key;
}

std::string Fmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out;
  bool ok = FormatTraceText(fmt, ap, out);
  va_end(ap);
  return ok ? out : std::string("<refused>");
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vltrcXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> FixedHeader(void*) { return {"trace3", "line two", "."}; }

void Emit(COutput& out, char kind, const std::string& text) { EmitRecord(out, kind, text.data(), text.size()); }

}  // namespace

TEST(TraceCipher, TeaKnownAnswersWithTopBitSetHalves) {
  // Published vector of the unsigned cipher validates the reference implementation.
  const uint32_t zero[4] = {0, 0, 0, 0};
  uint32_t y = 0, z = 0;
  RefTea(y, z, zero, false);
  EXPECT_EQ(y, 0x41EA3A0Au);
  EXPECT_EQ(z, 0x94BAA940u);

  const TraceKey key = TestKey();
  const uint32_t blocks[][2] = {{0x89ABCDEFu, 0xF0E1D2C3u}, {0x80000000u, 0xFFFFFFFFu}, {0xC0000001u, 0x7FFFFFFFu}};
  for (const auto& b : blocks) {
    uint32_t v[2] = {b[0], b[1]};
    TeaEncipher(v, key.k);
    uint32_t ry = b[0], rz = b[1];
    RefTea(ry, rz, key.k, true);
    EXPECT_EQ(v[0], ry);
    EXPECT_EQ(v[1], rz);
    uint32_t uy = b[0], uz = b[1];
    RefTea(uy, uz, key.k, false);
    EXPECT_FALSE(uy == v[0] && uz == v[1]) << "the signed shift must make a difference";
  }
  // Pinned: a change of the cipher would make every existing trace file unreadable.
  uint32_t v[2] = {0x89ABCDEFu, 0xF0E1D2C3u};
  TeaEncipher(v, key.k);
  EXPECT_EQ(v[0], 0xF50EAB79u);
  EXPECT_EQ(v[1], 0xBBB7EC2Cu);
}

TEST(TraceCipher, CfbPerRecordAndRoundTrip) {
  const TraceKey key = TestKey();
  // First keystream block is E(starting value), y's bytes then z's, little-endian.
  uint32_t s[2] = {key.iv[0], key.iv[1]};
  TeaEncipher(s, key.k);
  uint8_t text[3] = {'a', 'b', 'c'};
  EncipherRecordText(key, text, 3);
  EXPECT_EQ(text[0], static_cast<uint8_t>('a' ^ (s[0] & 0xFF)));
  EXPECT_EQ(text[1], static_cast<uint8_t>('b' ^ ((s[0] >> 8) & 0xFF)));
  EXPECT_EQ(text[2], static_cast<uint8_t>('c' ^ ((s[0] >> 16) & 0xFF)));

  // Second block: keystream E(first cipher block).
  std::string plain = "CFooBar::Method with a tail";
  std::string c1 = plain, c2 = plain;
  EncipherRecordText(key, reinterpret_cast<uint8_t*>(c1.data()), c1.size());
  EncipherRecordText(key, reinterpret_cast<uint8_t*>(c2.data()), c2.size());
  EXPECT_EQ(c1, c2);  // the register restarts per record
  EXPECT_NE(c1, plain);
  uint32_t r[2] = {0, 0};
  std::memcpy(r, c1.data(), 8);
  TeaEncipher(r, key.k);
  EXPECT_EQ(static_cast<uint8_t>(c1[8]), static_cast<uint8_t>(plain[8] ^ (r[0] & 0xFF)));
  DecipherRecordText(key, reinterpret_cast<uint8_t*>(c1.data()), c1.size());
  EXPECT_EQ(c1, plain);

  uint8_t bytes[kTraceKeyBytes];
  TraceKeyToBytes(key, bytes);
  TraceKey back;
  ASSERT_TRUE(TraceKeyFromBytes(bytes, sizeof bytes, back));
  EXPECT_EQ(std::memcmp(&back, &key, sizeof key), 0);
  EXPECT_FALSE(TraceKeyFromBytes(bytes, 16, back));
}

TEST(TraceText, Formatting) {
  char want[64];
  std::snprintf(want, sizeof want, "%s %c", "narrow", 'x');
  struct Case {
    std::string got, want;
  } cases[] = {
      {Fmt("%s %c", "narrow", 'x'), want},
      {Fmt("%ls|%s", u"wide\u00E9", "n"), "wide\xC3\xA9|n"},
      {Fmt("[%-6s][%3c]", "ab", 'z'), "[ab    ][  z]"},
      {Fmt("%d %u 0x%08X %%s", -5, 7u, 0x80070005u), "-5 7 0x80070005 %s"},
      {Fmt(""), ""},
      {Fmt(nullptr), ""},
      {Fmt("bad \xC3"), "<refused>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  std::string longText(1000, 'a');
  EXPECT_EQ(Fmt("%s", longText.c_str()), std::string(399, 'a'));
  // A cut never splits a UTF-8 sequence.
  std::string twoByte;
  for (int i = 0; i < 300; ++i) twoByte += "\xC3\xA9";
  std::string cut = Fmt("%s", twoByte.c_str());
  EXPECT_EQ(cut.size(), 398u);
  EXPECT_EQ(cut, twoByte.substr(0, 398));
}

TEST(TraceText, ResultAndTimeTexts) {
  EXPECT_EQ(FormatResultText("text", E_ACCESSDENIED), "-2147024891 text");
  EXPECT_EQ(FormatResultText("text", MakeHResult(0x00090312)), "590610 text");
  EXPECT_EQ(FormatResultText(nullptr, E_FAIL), "-2147467259 ");
  EXPECT_EQ(FormatResultText(std::string(500, 'x').c_str(), E_FAIL).size(), 260u);

  SYSTEMTIME st{2026, 3, 0, 7, 9, 5, 4, 21};
  EXPECT_EQ(DateRecordText(st), "03/07/26");
  EXPECT_EQ(TimeRecordText(st), "09:05:04.021");
  EXPECT_EQ(NewPartRecordText(st), "03-07-2026");
}

TEST(TraceHeader, LinesInOrder) {
  HeaderInfo info;
  info.modulePath = "/usr/lib/veltrane/libvlserverinfo.so";
  info.osMajor = 6;
  info.osMinor = 1;
  info.machineName = "host1";
  info.fileVersion = "1.0.0.0";
  info.now = SYSTEMTIME{2026, 12, 2, 15, 5, 44, 33, 7};
  std::vector<std::string> want = {"trace3",
                                   CompiledLine(),
                                   "File location: /usr/lib/veltrane/libvlserverinfo.so",
                                   "OS: UNKNOWN OS(Major:6 Minor:1)",
                                   "ServicePack: ",
                                   "Machine name: host1",
                                   "Trace Ver: 3.0.1",
                                   "FileVersion: 1.0.0.0",
                                   "No Trillo products found",
                                   "installation: NETWORK",
                                   "12/15/2026 05:44:33.007",
                                   "."};
  EXPECT_EQ(BuildHeaderLines(info), want);
  EXPECT_TRUE(vltest::ShapeMatches(CompiledLine(), "Compiled: %U%l%l %?%d %d%d%d%d %d%d:%d%d:%d%d"))
      << CompiledLine();

  info.fileVersion.clear();
  info.localInstallation = true;
  info.products = {"Product: A; Version: 1", "Product: " + std::string(300, 'p')};
  auto lines = BuildHeaderLines(info);
  EXPECT_EQ(lines[7], "FileVersion: UNKNOWN");
  EXPECT_EQ(lines[8], "Product: A; Version: 1");
  EXPECT_EQ(lines[9].size(), 259u);
  EXPECT_EQ(lines[10], "installation: LOCAL");
}

TEST(TraceFileNames, Patterns) {
  std::string folder, base, ext;
  SplitModulePath("/usr/lib/veltrane/libvlserverinfo.so", folder, base, ext);
  EXPECT_EQ(folder, "/usr/lib/veltrane/");
  EXPECT_EQ(base, "vlserverinfo");
  EXPECT_EQ(ext, ".so");
  EXPECT_EQ(FormatTraceFileName(folder, "vlhostproc", base, ext, 0, u""),
            "/usr/lib/veltrane/vlhostproc.vlserverinfo.so.x64.0.trc3");
  SplitModulePath("/usr/bin/vlcardsvc", folder, base, ext);
  EXPECT_EQ(base, "vlcardsvc");
  EXPECT_EQ(ext, "");
  EXPECT_EQ(FormatTraceFileName("/t/", "vlcardsvc", base, ext, 3, u".Sys"), "/t/vlcardsvc.vlcardsvc.x64.3.Sys.trc3");
  EXPECT_EQ(FormatLogFileName("/t/", "vlhostproc", 1234), "/t/vlhostproc.1234.log");
  EXPECT_EQ(FormatTraceFileName(std::string(250, 'd') + "/", "e", "m", "", 0, u""), "");
  EXPECT_EQ(FormatLogFileName("", "e", 1), "e.1.log");
}

TEST(TraceFiles, ModesAndFolders) {
  TempDir t;
  FileSecurity sec;
  std::string dir = t.path() + "/a/b";
  ASSERT_TRUE(PrepareTraceFolder(dir, sec));
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((t.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int fd = OpenTraceFile(dir + "/x.trc3", true, sec);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);

  // A link in place of the file is refused.
  ASSERT_EQ(symlink((dir + "/x.trc3").c_str(), (dir + "/link.trc3").c_str()), 0);
  EXPECT_LT(OpenTraceFile(dir + "/link.trc3", false, sec), 0);
  // A folder others can write is refused.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  EXPECT_LT(OpenTraceFile(dir + "/y.trc3", false, sec), 0);
  EXPECT_FALSE(PrepareTraceFolder(dir, sec));
  EXPECT_NE(access((dir + "/y.trc3").c_str(), F_OK), 0);
}

TEST(TraceFiles, LinkedFolderAtAnyLevelAndHardLinkedFileAreRefused) {
  TempDir t;
  FileSecurity sec;
  const std::string target = t.path() + "/target";
  ASSERT_TRUE(PrepareTraceFolder(target + "/x", sec));
  ASSERT_EQ(symlink(target.c_str(), (t.path() + "/link").c_str()), 0);
  for (const std::string& dir : {t.path() + "/link", t.path() + "/link/x", t.path() + "/link/x/new"}) {
    SCOPED_TRACE(dir);
    EXPECT_FALSE(PrepareTraceFolder(dir, sec));
    EXPECT_LT(OpenTraceFile(dir + "/z.trc3", false, sec), 0);
  }
  EXPECT_NE(access((target + "/z.trc3").c_str(), F_OK), 0);
  EXPECT_NE(access((target + "/x/z.trc3").c_str(), F_OK), 0);
  EXPECT_NE(access((target + "/x/new").c_str(), F_OK), 0);
  // A second name for a file elsewhere.
  const std::string dir = t.path() + "/own";
  ASSERT_TRUE(PrepareTraceFolder(dir, sec));
  { std::ofstream(target + "/victim") << "keep"; }
  ASSERT_EQ(link((target + "/victim").c_str(), (dir + "/h.trc3").c_str()), 0);
  EXPECT_LT(OpenTraceFile(dir + "/h.trc3", true, sec), 0);
  std::ifstream in(target + "/victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST(TraceFiles, UserTraceFolderFromTheEnvironment) {
  struct Case {
    const char* stateHome;
    const char* home;
    std::string folder;
  } cases[] = {
      {"/s", "/h", "/s/veltrane/Tracing"},
      {"/s//", "/h", "/s/veltrane/Tracing"},
      {"/", "/h", "/veltrane/Tracing"},
      {nullptr, "/h", "/h/.local/state/veltrane/Tracing"},
      {"", "/h/", "/h/.local/state/veltrane/Tracing"},
      {"relative", "/h", "/h/.local/state/veltrane/Tracing"},  // only an absolute value counts
      {nullptr, "relative", ""},
      {nullptr, nullptr, ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stateHome ? c.stateHome : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(UserTraceFolder(c.stateHome, c.home), c.folder);
  }
  // Too long for a trace path: no folder rather than a cut one.
  EXPECT_EQ(UserTraceFolder(("/" + std::string(260, 's')).c_str(), "/h"), "");
}

TEST(TraceSinks, FileOutputHeaderRecordsAndAppend) {
  TempDir t;
  const TraceKey key = TestKey();
  CFileOutput::Options o;
  o.path = t.path() + "/m.trc3";
  o.key = key;
  o.header = &FixedHeader;
  {
    CFileOutput out(o);
    ASSERT_TRUE(out.IsOpen());
    Emit(out, kKindEnter, "A::B");
    Emit(out, kKindLeave, "");
  }
  std::string bytes = ReadAll(o.path);
  ASSERT_EQ(bytes.substr(0, 21), "trace3\r\nline two\r\n.\r\n");  // the plain header
  ASSERT_EQ(bytes[21 + 4], '>');                                  // then a plain record head
  EXPECT_EQ(bytes.find("A::B"), std::string::npos);             // texts are enciphered

  o.append = true;
  { CFileOutput out(o); Emit(out, kKindText, "again"); }
  Trc3File f;
  ASSERT_EQ(ReadTrc3File(o.path, key, f), S_OK);
  EXPECT_EQ(f.header, (std::vector<std::string>{"trace3", "line two", "."}));
  ASSERT_EQ(f.records.size(), 4u);
  EXPECT_EQ(f.records[0].kind, '>');
  EXPECT_EQ(f.records[0].text, "A::B");
  EXPECT_EQ(f.records[0].threadId, GetCurrentThreadId());
  EXPECT_EQ(f.records[1].kind, '<');
  EXPECT_EQ(f.records[1].text, "");
  EXPECT_EQ(f.records[2].kind, 'N');
  EXPECT_TRUE(vltest::ShapeMatches(f.records[2].text, "%d%d-%d%d-%d%d%d%d")) << f.records[2].text;
  EXPECT_EQ(f.records[3].text, "again");

  // Not appending empties the file and starts with a header again.
  o.append = false;
  { CFileOutput out(o); }
  EXPECT_EQ(ReadAll(o.path), "trace3\r\nline two\r\n.\r\n");

  // No name, or a file that cannot be opened: every record is dropped.
  o.path = t.path() + "/missing/dir/m.trc3";
  CFileOutput none(o);
  EXPECT_FALSE(none.IsOpen());
  Emit(none, kKindText, "dropped");
}

TEST(TraceSinks, AFileInUseIsNeverEmptiedByAnotherWriter) {
  TempDir t;
  const TraceKey key = TestKey();
  CFileOutput::Options o;
  o.path = t.path() + "/held.trc3";
  o.key = key;
  o.header = &FixedHeader;
  const std::string own = OwnTraceFileName(o.path, static_cast<unsigned>(getpid()));
  EXPECT_EQ(own, t.path() + "/held." + std::to_string(getpid()) + ".trc3");
  EXPECT_EQ(OwnTraceFileName("/t/fixed.log", 7), "/t/fixed.log.7");

  auto first = std::make_unique<CFileOutput>(o);
  Emit(*first, kKindText, "first");
  for (bool append : {false, true}) {
    // A second writer, emptying or appending, gets a file of its own while the first writes.
    o.append = append;
    CFileOutput second(o);
    ASSERT_TRUE(second.IsOpen());
    EXPECT_EQ(second.Path(), own);
    Emit(second, kKindText, "second");
    Emit(*first, kKindText, append ? "first again" : "first still");
  }
  Trc3File f;
  ASSERT_EQ(ReadTrc3File(o.path, key, f), S_OK);
  ASSERT_EQ(f.records.size(), 3u);
  EXPECT_EQ(f.records[0].text, "first");
  EXPECT_EQ(f.records[2].text, "first again");

  // Appending writers share a file; one that empties it waits for none and goes elsewhere.
  first.reset();
  o.append = true;
  CFileOutput a(o), b(o);
  EXPECT_EQ(a.Path(), o.path);
  EXPECT_EQ(b.Path(), o.path);
  o.append = false;
  CFileOutput c(o);
  EXPECT_EQ(c.Path(), own);
  ASSERT_EQ(ReadTrc3File(o.path, key, f), S_OK);
  EXPECT_EQ(f.records.size(), 5u);  // two N records added, nothing emptied
}

TEST(TraceSinks, LogFileLines) {
  TempDir t;
  std::string path = t.path() + "/p.1.log";
  {
    CLogFileOutput log(path, FileSecurity{});
    ASSERT_TRUE(log.IsOpen());
    Emit(log, kKindDate, "12/15/26");
    Emit(log, kKindTime, "05:44:33.007");
    Emit(log, kKindText, "service started \xC3\xA9");
    Emit(log, kKindError, "-2147024891 denied");
    Emit(log, kKindEnter, "ignored");
    Emit(log, kKindText, std::string(600, 'L'));
  }
  { CLogFileOutput again(path, FileSecurity{}); Emit(again, kKindTime, "05:44:34.000"); Emit(again, kKindText, "two"); }
  std::string bytes = ReadAll(path);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
  std::u16string want = u"05:44:33.007 service started \u00E9\r\n*ERR* 05:44:33.007 -2147024891 denied\r\n";
  want += u"05:44:33.007 " + std::u16string(384, u'L') + u"\r\n";
  want += u"05:44:34.000 two\r\n";
  EXPECT_EQ(vl::Utf16ToUtf8(text), vl::Utf16ToUtf8(want));
}

TEST(Trc3Reader, TruncatedAndGarbageInput) {
  TempDir t;
  const TraceKey key = TestKey();
  CFileOutput::Options o;
  o.path = t.path() + "/r.trc3";
  o.key = key;
  o.header = &FixedHeader;
  {
    CFileOutput out(o);
    Emit(out, kKindEnter, "Scope::Name");
    Emit(out, kKindText, "hello");
  }
  std::string bytes = ReadAll(o.path);
  const size_t headerEnd = std::string("trace3\r\nline two\r\n.\r\n").size();
  const size_t rec1End = headerEnd + 7 + 11;
  for (size_t n = 0; n <= bytes.size(); ++n) {
    Trc3File f;
    HRESULT hr = ParseTrc3(reinterpret_cast<const uint8_t*>(bytes.data()), n, key, f);
    if (n == headerEnd || n == rec1End || n == bytes.size())
      EXPECT_EQ(hr, S_OK) << n;
    else
      EXPECT_TRUE(FAILED(hr)) << n;
    // The first offset not decoded: after the last whole header line or record.
    if (n >= headerEnd) {
      EXPECT_TRUE(f.headerComplete) << n;
      EXPECT_EQ(f.end, n == bytes.size() ? n : n >= rec1End ? rec1End : headerEnd) << n;
    }
  }
  Trc3File f;
  std::string bad = bytes;
  bad[headerEnd + 4] = 'Z';  // unknown kind
  EXPECT_EQ(ParseTrc3(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), key, f),
            HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  bad = bytes;
  bad[headerEnd + 5] = '\xFF';  // length past the end
  EXPECT_EQ(ParseTrc3(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), key, f),
            HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
  std::string junk = "not a trace\r\n.\r\n";
  EXPECT_EQ(ParseTrc3(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), key, f),
            HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  EXPECT_TRUE(FAILED(ReadTrc3File(t.path() + "/none.trc3", key, f)));
}
