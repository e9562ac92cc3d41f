// The trace client against real settings in a fresh VL_ROOT: header, records, append,
// verbosity and result rules, module filter, timed refresh, log file, key setting.
#include <grp.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <map>
#include <thread>

#include "vltest/files.h"
#include "trace_fixture.h"
#include "vlcommon/module.h"
#include "vlplatform/namedobj.h"

using namespace VLTraceNS;

namespace {

void NestedWork() {
  VL_TRACE_SCOPE("Outer::Run");
  _vlScope.Trace(0, "%s %d", "x", 5);
  std::thread([] { VL_TRACE_SCOPE("Inner::Work"); }).join();
}

HRESULT CheckedCall(HRESULT hr) {
  VL_TRACE_SCOPE("Checked::Call");
  VLCHECK_RET(hr);
  return S_OK;
}

std::string LocalHeaderTime(uint64_t ft) {
  SYSTEMTIME st;
  vl::FileTimeToLocalSystemTime(vl::U64ToFileTime(ft), st);
  return vl::Format("%02u/%02u/%04u %02u:%02u:%02u.%03u", unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wYear},
                    unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond}, unsigned{st.wMilliseconds});
}

}  // namespace

using TraceTest = TraceFixture;

TEST_F(TraceTest, NestedScopesWriteHeaderAndRecords) {
  TraceOn();
  NestedWork();
  std::string name;
  ASSERT_TRUE(GetTraceFileName(name));
  EXPECT_EQ(name, traceDir_ + "/test_trace.test_trace.x64.0.trc3");
  Trc3File f = ReadTrace();

  utsname u{};
  uname(&u);
  unsigned major = 0, minor = 0;
  std::sscanf(u.release, "%u.%u", &major, &minor);
  std::vector<std::string> want = {"trace3",
                                   CompiledLine(),
                                   "File location: " + vl::paths::ExecutablePath(),
                                   vl::Format("OS: UNKNOWN OS(Major:%u Minor:%u)", major, minor),
                                   "ServicePack: ",
                                   "Machine name: " + vl::paths::MachineName(),
                                   "Trace Ver: 3.0.1",
                                   "FileVersion: " + BuildFileVersion(),
                                   "No Trillo products found",
                                   "installation: NETWORK",
                                   LocalHeaderTime(clock_.FileTimeNow()),
                                   "."};
  EXPECT_EQ(f.header, want);
  EXPECT_TRUE(vltest::ShapeMatches(BuildFileVersion(), "%D.%D.%D.%D"));

  // One clock reading for all: a date and a time record before the first record only.
  ASSERT_EQ(f.records.size(), 7u);
  const char kinds[] = {'t', 'T', '>', 'U', '>', '<', '<'};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(f.records[i].kind, kinds[i]) << i;
  EXPECT_EQ(f.records[2].text, "Outer::Run");
  EXPECT_EQ(f.records[3].text, "x 5");
  EXPECT_EQ(f.records[4].text, "Inner::Work");
  const DWORD me = GetCurrentThreadId();
  EXPECT_EQ(f.records[2].threadId, me);
  EXPECT_EQ(f.records[6].threadId, me);
  EXPECT_NE(f.records[4].threadId, me);
  EXPECT_EQ(f.records[5].threadId, f.records[4].threadId);
  SYSTEMTIME lt;
  vl::FileTimeToLocalSystemTime(vl::U64ToFileTime(clock_.FileTimeNow()), lt);
  EXPECT_EQ(f.records[0].text, DateRecordText(lt));
  EXPECT_EQ(f.records[1].text, TimeRecordText(lt));

  struct stat st{};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(traceDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TraceTest, AppendWritesNewPartRecordAndDefaultEmpties) {
  TraceOn();
  { VL_TRACE_SCOPE("First::Load"); }
  ReleaseOutputs();

  SetDword(u"NewFileAlways", 0);
  clock_.AdvanceMs(30000);  // the flag change is seen at the next read
  { VL_TRACE_SCOPE("Second::Load"); }
  Trc3File f = ReadTrace();
  EXPECT_EQ(f.header.front(), "trace3");
  SYSTEMTIME lt;
  vl::FileTimeToLocalSystemTime(vl::U64ToFileTime(clock_.FileTimeNow()), lt);
  EXPECT_EQ(Texts(f), (std::vector<std::string>{">:First::Load", "<:", "N:" + NewPartRecordText(lt), ">:Second::Load",
                                                "<:"}));
  std::string bytes = ReadAll(traceDir_ + "/test_trace.test_trace.x64.0.trc3");
  EXPECT_EQ(bytes.find("trace3", 1), std::string::npos);  // one header only

  DeleteValue(u"NewFileAlways");
  clock_.AdvanceMs(30000);
  { VL_TRACE_SCOPE("Third::Load"); }
  f = ReadTrace();
  EXPECT_EQ(Texts(f), (std::vector<std::string>{">:Third::Load", "<:"}));
}

TEST_F(TraceTest, VerbosityAndResultRules) {
  struct Row {
    DWORD verbosity;
    int level;
    bool profiling;
    HRESULT hr;
    std::vector<std::string> want;
  } rows[] = {
      {0, 10, false, S_OK, {}},
      {0, 10, false, E_ACCESSDENIED, {"E:-2147024891 text"}},
      {0, 0, false, MakeHResult(0x00090312), {">:S", "U:line", "E:590610 text", "<:"}},
      {0, 0, false, MakeHResult(0x00070312), {">:S", "U:line", "<:"}},  // success, not facility 9
      {0xFFFFFFFF, 0, false, E_FAIL, {"E:-2147467259 text"}},
      {10, 10, false, S_OK, {">:S", "U:line", "<:"}},
      {10, -10, false, S_OK, {">:S", "U:line", "<:"}},
      {5, 10, false, E_FAIL, {"E:-2147467259 text"}},
      {0, 0, true, E_FAIL, {">:S", "E:-2147467259 text", "<:"}},  // profiling drops formatted lines
  };
  TraceOn();
  for (const auto& r : rows) {
    SetDword(u"Verbosity", r.verbosity);
    SetDword(u"DoProfiling", r.profiling ? 1 : 0);
    Reload();
    {
      CTraceScope s("S", r.level);
      s.Trace(0, "line");
      s.TraceResult("text", r.hr);
    }
    const std::string file = traceDir_ + "/test_trace.test_trace.x64.0.trc3";
    ReleaseOutputs();
    if (r.want.empty()) {
      EXPECT_FALSE(Exists(file)) << "nothing written, no file";
      continue;
    }
    Trc3File f = ReadTrace();
    unlink(file.c_str());
    EXPECT_EQ(Texts(f), r.want) << "verbosity " << static_cast<int32_t>(r.verbosity) << " level " << r.level
                                << " hr " << r.hr;
  }
}

TEST_F(TraceTest, ModuleFilter) {
  ASSERT_EQ(vlcore::ModuleBaseName(), "test_trace");
  struct Row {
    std::vector<std::string> components, componentsNot;
    bool on;
  } rows[] = {
      {{}, {}, true},
      {{}, {"other", "TEST_TRACE"}, false},
      {{}, {"other"}, true},
      {{"vlserverinfo"}, {}, false},
      {{"vlserverinfo", "Test_Trace"}, {}, true},
      {{"test_trace"}, {"test_trace"}, true},  // Components wins
  };
  TraceOn();
  for (const auto& r : rows) {
    SetList(u"Components", r.components);
    SetList(u"ComponentsNOT", r.componentsNot);
    Reload();
    {
      VL_TRACE_SCOPE("Filtered::Call");
      _vlScope.TraceResult("", E_FAIL);  // error records ignore the filter
      _vlScope.TraceRaw("ThreadProc");   // so do raw records
    }
    std::vector<std::string> want;
    if (r.on) want = {">:Filtered::Call", "E:-2147467259 ", "G:ThreadProc", "<:"};
    else want = {"E:-2147467259 ", "G:ThreadProc"};
    EXPECT_EQ(Texts(ReadTrace()), want) << r.components.size() << " " << r.componentsNot.size();
    EXPECT_EQ(ModuleOn(), r.on);
  }
}

TEST_F(TraceTest, SettingsAreReadAtMostEvery30Seconds) {
  { VL_TRACE_SCOPE("Off::First"); }  // reads: no settings, everything off
  TraceOn();
  { VL_TRACE_SCOPE("Off::Second"); }
  clock_.AdvanceMs(29999);
  { VL_TRACE_SCOPE("Off::Third"); }
  EXPECT_FALSE(Exists(traceDir_ + "/test_trace.test_trace.x64.0.trc3"));
  clock_.AdvanceMs(1);
  { VL_TRACE_SCOPE("On::Fourth"); }
  EXPECT_EQ(Texts(ReadTrace()), (std::vector<std::string>{">:On::Fourth", "<:"}));

  // Verbosity alone is applied only with a change of one of the five flags.
  SetDword(u"Verbosity", 10);
  clock_.AdvanceMs(30000);
  { VL_TRACE_SCOPE_L("Level10::A", 10); }
  SetDword(u"DoLog", 1);
  clock_.AdvanceMs(30000);
  { VL_TRACE_SCOPE_L("Level10::B", 10); }
  EXPECT_EQ(Texts(ReadTrace()), (std::vector<std::string>{">:Level10::B", "<:"}));
}

TEST_F(TraceTest, NoSettingsOrTraceToFileOffWriteNothing) {
  { VL_TRACE_SCOPE("Nothing::Here"); _vlScope.TraceResult("", E_FAIL); _vlScope.Log(0, "no"); }
  ReleaseOutputs();
  EXPECT_FALSE(Exists(traceDir_));
  TraceOn();
  SetDword(u"DoLog", 1);
  SetDword(u"TraceToFile", 2);
  Reload();
  { VL_TRACE_SCOPE("Nothing::Either"); }
  ReleaseOutputs();
  EXPECT_FALSE(Exists(traceDir_ + "/test_trace.test_trace.x64.0.trc3"));
}

TEST_F(TraceTest, NamesTextsAndFailureHelper) {
  TraceOn();
  std::string longName(150, 'n');
  std::string longText(1000, 'w');
  {
    CTraceScope a(longName.c_str(), 0);
    CTraceScope b(nullptr, 0);
    b.Trace(0, "%s %c", "narrow", 'c');
    b.TraceW(0, "%ls|%S", u"wide\u00E9", "also");  // %S is narrow, as in wide formats
    b.Trace(0, "%s", longText.c_str());
    EXPECT_EQ(std::string(a.m_name), longName.substr(0, 99));
  }
  EXPECT_EQ(CheckedCall(E_ACCESSDENIED), E_ACCESSDENIED);
  TraceComTestFailure(u"dir/file.cpp", 12, u"Call()", MakeHResult(0x8009000D));
  std::vector<std::string> want = {">:" + longName.substr(0, 99),
                                   ">:????",
                                   "U:narrow c",
                                   "U:wide\xC3\xA9|also",
                                   "U:" + std::string(399, 'w'),
                                   "<:",
                                   "<:",
                                   ">:Checked::Call",
                                   ">:---"};
  std::vector<std::string> all = Texts(ReadTrace());
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 9), want);
  EXPECT_EQ(all[9], "U:hr, result: 0x80070005");
  EXPECT_TRUE(vltest::ShapeMatches(all[10], "U:( file *test_trace.cpp, line %D )")) << all[10];
  EXPECT_EQ((std::vector<std::string>(all.begin() + 11, all.end())),
            (std::vector<std::string>{"<:", "<:", ">:---", "U:Call(), result: 0x8009000D",
                                      "U:( file dir/file.cpp, line 12 )", "<:"}));
}

TEST_F(TraceTest, LogFileWithMarkAndErrorLines) {
  SetDword(u"DoLog", 1);
  SetString(u"TracePath", traceDir_);
  SetList(u"ComponentsNOT", {"test_trace"});  // log lines ignore the filter
  {
    VL_TRACE_SCOPE("Svc::Start");
    _vlScope.Log(0, "service %s", "started");
    COutput* log = GetLogOutput();
    WriteLogTimeRecords(&_vlScope, log);
    std::string e = FormatResultText("load failed", E_FAIL);
    WriteTextRecord(kKindError, e.data(), e.size(), log);
  }
  clock_.AdvanceMs(1500);
  { VL_TRACE_SCOPE("Svc::Stop"); _vlScope.Log(0, "stopped"); }
  ReleaseOutputs();
  std::string name;
  ASSERT_TRUE(GetLogFileName(name));
  EXPECT_EQ(name, traceDir_ + "/test_trace." + std::to_string(getpid()) + ".log");
  std::string bytes = ReadAll(name);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
  SYSTEMTIME a, b;
  vl::FileTimeToLocalSystemTime(vl::U64ToFileTime(clock_.FileTimeNow() - 15000000), a);
  vl::FileTimeToLocalSystemTime(vl::U64ToFileTime(clock_.FileTimeNow()), b);
  std::string ta = TimeRecordText(a), tb = TimeRecordText(b);
  EXPECT_EQ(vl::Utf16ToUtf8(text), ta + " service started\r\n*ERR* " + ta + " -2147467259 load failed\r\n" + tb +
                                       " stopped\r\n");
  EXPECT_NE(vl::NamedMutex::Open(vl::Utf8ToUtf16(std::to_string(getpid()))), nullptr);  // the log mutex
  EXPECT_FALSE(Exists(traceDir_ + "/test_trace.test_trace.x64.0.trc3"));  // DoTrace is off
}

TEST_F(TraceTest, CipherKeySettingIsCreatedOnceAndShared) {
  TraceKey none;
  EXPECT_EQ(LoadTraceKey(none), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  TraceOn();
  { VL_TRACE_SCOPE("Key::First"); }
  ReleaseOutputs();
  vl::RegKey k = Settings();
  DWORD type = 0;
  std::vector<uint8_t> first;
  ASSERT_EQ(k.QueryValue(u"TraceKey", &type, &first), ERROR_SUCCESS);
  EXPECT_EQ(type, vl::REG_BINARY);
  EXPECT_EQ(first.size(), kTraceKeyBytes);
  Reload();
  { VL_TRACE_SCOPE("Key::Second"); }
  ReleaseOutputs();
  std::vector<uint8_t> second;
  ASSERT_EQ(k.QueryValue(u"TraceKey", &type, &second), ERROR_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Texts(ReadTrace()), (std::vector<std::string>{">:Key::Second", "<:"}));

  // A broken key setting is left alone, and nothing is written.
  ASSERT_EQ(k.SetBinary(u"TraceKey", "short", 5), ERROR_SUCCESS);
  Reload();
  std::string name;
  ASSERT_TRUE(GetTraceFileName(name));
  unlink(name.c_str());
  { VL_TRACE_SCOPE("Key::Broken"); }
  ReleaseOutputs();
  EXPECT_FALSE(Exists(name));
}

TEST_F(TraceTest, FoldersAndGroupReadableFiles) {
  std::string deep = root_ + "/one/two";
  SetDword(u"DoTrace", 1);
  SetString(u"TracePath", deep + "/");
  group* g = getgrgid(getgid());
  ASSERT_NE(g, nullptr);
  SetString(u"TraceGroup", g->gr_name);
  { VL_TRACE_SCOPE("Deep::Call"); }
  ReleaseOutputs();
  std::string name;
  ASSERT_TRUE(GetTraceFileName(name));
  EXPECT_EQ(name, deep + "/test_trace.test_trace.x64.0.trc3");
  struct stat st{};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, getgid());
  ASSERT_EQ(stat((root_ + "/one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // A folder that others can write gets no file.
  std::string open = root_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  SetString(u"TracePath", open);
  Reload();
  { VL_TRACE_SCOPE("Open::Call"); }
  ReleaseOutputs();
  ASSERT_TRUE(GetTraceFileName(name));
  EXPECT_FALSE(Exists(name));

  // FileName is used as it stands.
  SetString(u"FileName", root_ + "/one/fixed.trc3");
  Reload();
  { VL_TRACE_SCOPE("Fixed::Call"); }
  ASSERT_TRUE(GetTraceFileName(name));
  EXPECT_EQ(name, root_ + "/one/fixed.trc3");
  EXPECT_EQ(Texts(ReadTrace()), (std::vector<std::string>{">:Fixed::Call", "<:"}));
}

TEST_F(TraceTest, ProductLinesAndLocalInstallation) {
  vl::RegKey p;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Products\\Alpha", vl::KEY_ALL_ACCESS, p),
            ERROR_SUCCESS);
  p.SetString(u"Version", u"4.2");
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Products\\Beta", vl::KEY_ALL_ACCESS, p),
            ERROR_SUCCESS);
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Veltrane\\Ostrel", u"NetworkSupport", 0),
            ERROR_SUCCESS);
  TraceOn();
  { VL_TRACE_SCOPE("Header::Check"); }
  Trc3File f = ReadTrace();
  ASSERT_EQ(f.header.size(), 13u);
  EXPECT_EQ(f.header[8], "Product: Alpha; Version: 4.2");
  EXPECT_EQ(f.header[9], "Product: Beta; Version: ERROR(0x2)");
  EXPECT_EQ(f.header[10], "installation: LOCAL");
}

TEST_F(TraceTest, ThreadsAndProcessesSharingAFileNeverInterleaveRecords) {
  TraceOn();
  SetDword(u"NewFileAlways", 0);
  SetString(u"FileName", traceDir_ + "/shared.trc3");
  ASSERT_TRUE(PrepareTraceFolder(traceDir_, FileSecurity{}));
  { VL_TRACE_SCOPE("Shared::Create"); }
  ReleaseOutputs();

  constexpr int kPerThread = 200;
  auto work = [] {
    for (int i = 0; i < kPerThread; ++i) {
      VL_TRACE_SCOPE("Worker::Step");
      _vlScope.Trace(0, "step %d", i);
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work();
    ReleaseOutputs();
    _exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Trc3File f = ReadTrace();
  std::map<uint32_t, std::vector<std::string>> perThread;
  for (const auto& r : f.records)
    if (r.kind == '>' || r.kind == 'U' || r.kind == '<') perThread[r.threadId].push_back(std::string(1, r.kind) + r.text);
  std::vector<std::string> want = {">Shared::Create", "<"};
  size_t workers = 0;
  for (const auto& [tid, recs] : perThread) {
    if (recs.size() == 2) {
      EXPECT_EQ(recs, want);
      continue;
    }
    ++workers;
    ASSERT_EQ(recs.size(), 3u * kPerThread) << tid;
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(recs[3 * i], ">Worker::Step");
      EXPECT_EQ(recs[3 * i + 1], "Ustep " + std::to_string(i));
      EXPECT_EQ(recs[3 * i + 2], "<");
    }
  }
  EXPECT_EQ(workers, 4u);  // three threads here, one in the child
  size_t newParts = 0;
  for (const auto& r : f.records) newParts += r.kind == 'N';
  EXPECT_EQ(newParts, 2u);  // this process reopened once, the child once
}
