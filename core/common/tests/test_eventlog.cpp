// The event-log client against a recording stand-in of the event-log service, loaded by
// the path registered for its class (modules/eventrec.cpp).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "trace_fixture.h"
#include "vlcommon/eventlog.h"
#include "vlcommon/nametranslator.h"
#include "vlplatform/token.h"
#include "vlplatform/com.h"
#include "vlplatform/text.h"

namespace {

// kService is registered for both classes in SetUp, and its records are read back from
// RecordFile().
const std::string kModDir = VL_TEST_MODULE_DIR;
const std::string kService = kModDir + "/libvltesteventrec.so";
constexpr GUID kApp = vl::GuidLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

// One record file for the whole process: the service module is loaded once per process.
const std::string& RecordFile() {
  // Built once. The process id keeps separate test processes from sharing a file.
  static const std::string path = "/tmp/vleventrec-" + std::to_string(getpid()) + ".txt";
  return path;
}

// Holds its own copy of the path: RecordFile()'s string is destroyed before this object.
struct RemoveRecordFile {
  std::string path = RecordFile();
  ~RemoveRecordFile() { unlink(path.c_str()); }
} g_removeRecordFile;

// A record file that does not exist yet yields no lines, since the stream fails to open.
std::vector<std::string> ReadLines() {
  std::ifstream f(RecordFile());
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Empty fields between bars are kept, but a trailing empty field is not, because getline stops at
// the end of input.
std::vector<std::string> SplitBar(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string p; std::getline(ss, p, '|');) out.push_back(p);
  return out;
}

class EventLog : public TraceFixture {
 protected:
  // Points the recorder at RecordFile() and registers kService for the event-log service and the
  // host classes. It then writes a message table of id=text lines, names it as ResourceDLL and
  // notes how many lines already exist, so each test sees only its own.
  void SetUp() override {
    TraceFixture::SetUp();
    setenv("VL_EVENTREC_FILE", RecordFile().c_str(), 1);
    ASSERT_EQ(vl::RegisterInprocServer(CLSID_VLEventLogService, vl::W(kService), u"event log"), S_OK);
    ASSERT_EQ(vl::RegisterInprocServer(CLSID_FPHost, vl::W(kService), u"host"), S_OK);
    std::string strings = root_ + "/messages.txt";
    std::ofstream(strings) << "108=Unknown user\n110=No token\n200=Fingerprint\n4101=Mapped\n";
    EventLogKey().SetString(u"ResourceDLL", vl::W(strings));
    start_ = ReadLines().size();
  }
  static vl::RegKey EventLogKey() {
    vl::RegKey k;
    EXPECT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kEventLogKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    return k;
  }
  // Lines of the kind given written since SetUp.
  std::vector<std::vector<std::string>> Since(const std::string& kind = "event") const {
    // Filtering on the first field lets event lines and translate lines be read apart.
    std::vector<std::vector<std::string>> out;
    auto lines = ReadLines();
    for (size_t i = start_; i < lines.size(); ++i) {
      auto f = SplitBar(lines[i]);
      if (!f.empty() && f[0] == kind) out.push_back(f);
    }
    return out;
  }
  // The inserts of an event line.
  static std::vector<std::string> Inserts(const std::vector<std::string>& f) {
    // Skips the seven leading fields and the trailing raw= field, so an event line needs at least
    // eight fields.
    return std::vector<std::string>(f.begin() + 7, f.end() - 1);
  }
  size_t start_ = 0;
};

std::string Host() { return vl::U8(VlComputerNetBiosName()); }
std::string MyDomain() { return vl::U8(VLLog::Caller().Domain()); }
std::string Me() { return vl::U8(VLLog::Caller().Account()); }

}  // namespace

TEST_F(EventLog, TypeAndCategoryComeFromTheIdentifier) {
  // The expectations fit two rules. The top two bits pick the type (00 gives 0, 01 gives 4, 10
  // gives 2, 11 gives 1), and the category is the identifier masked with 0xFF00, so 0xC1100405
  // gives 0x0400, that is 1024.
  struct Case {
    DWORD id;
    const char* type;
    const char* category;
  } cases[] = {
      {0xC0000012, "1", "0"},     {0xC1100405, "1", "1024"},  {0x40000234, "4", "512"},
      {0x7FFFFFFF, "4", "65280"}, {0x80001100, "2", "4352"},  {0x00000005, "0", "0"},
  };
  CVLLog log;
  for (const Case& c : cases) {
    VLLog::LogEvent ev(VL_LOG_LEVEL_DETAIL, c.id);
    ASSERT_EQ(log.Log(ev), S_OK) << std::hex << c.id;
  }
  auto ev = Since();
  ASSERT_EQ(ev.size(), std::size(cases));
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i][1], "{FB4CA59D-9C36-4DA7-A1E8-E0E3FA7A77A0}");
    EXPECT_EQ(ev[i][2], "2");
    EXPECT_EQ(ev[i][3], cases[i].type) << i;
    EXPECT_EQ(ev[i][4], cases[i].category) << i;
    EXPECT_EQ(ev[i][5], vl::Format("%08X", cases[i].id));
  }
}

TEST_F(EventLog, TheApplicationIsNamedByItsGuidAndInsertsArriveInOrder) {
  // The DefaultSource value names the application. A name passed to the constructor wins over it,
  // and without either a fixed name is used.
  EventLogKey().SetString(u"DefaultSource", u"Configured Source");
  CVLLog log;
  EXPECT_EQ(log.ApplicationName(), u"Configured Source");
  EXPECT_EQ(CVLLog(u"Mine").ApplicationName(), u"Mine");
  EventLogKey().DeleteValue(u"DefaultSource");
  EXPECT_EQ(CVLLog().ApplicationName(), u"Veltrane Ostrel");

  const WCHAR* s[] = {u"one", nullptr, u"three"};
  BYTE raw[] = {0xDE, 0xAD};
  // A null entry in the string array is written as (null), and the two raw bytes appear as
  // raw=DEAD.
  ASSERT_EQ(log.Log(VL_LOG_LEVEL_ERROR, EVENTLOG_ERROR_TYPE, 7, 0xC0000001, 3, s, 2, raw, kApp), S_OK);
  // Logging with kApp renames the log object to the GUID in braces.
  EXPECT_EQ(log.ApplicationName(), u"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}");

  VLLog::LogEvent ev(VL_LOG_LEVEL_AUDIT, 0x40000101, kApp);
  // DecimalFormat prints 0xFFFFFFFF as -1, so the value is formatted as signed. A null pointer and
  // an empty Parameter both give an empty insert, and an unknown HRESULT gives only its hex code.
  ev.Add(VLLog::DecimalValue(42));
  ev.Add(VLLog::FormattedValue<unsigned long, &VLLog::DecimalFormat>(0xFFFFFFFFul));
  ev.Add(static_cast<const WCHAR*>(nullptr));
  ev.Add(VLLog::Parameter());
  ev.Add(VLLog::GetErrorMessage(E_ACCESSDENIED));
  ev.Add(VLLog::GetErrorMessage(static_cast<HRESULT>(0x8123ABCDu)));
  ASSERT_EQ(log.Log(ev), S_OK);

  auto got = Since();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][1], "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}");
  EXPECT_EQ(Inserts(got[0]), (std::vector<std::string>{"one", "(null)", "three"}));
  EXPECT_EQ(got[0].back(), "raw=DEAD");
  EXPECT_EQ(Inserts(got[1]), (std::vector<std::string>{"42", "-1", "", "", "Access is denied. (0x80070005)", "0x8123ABCD"}));
  EXPECT_EQ(got[1].back(), "raw=");
}

TEST_F(EventLog, UserNamesAreSplitAndTranslatedThroughTheHost) {
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<std::string> inserts;
  } cases[] = {
      {u"DOM\\user", VL_USER_NAME_SAM, {"DOM", "user"}},
      {u"\\user", VL_USER_NAME_SAM, {Host(), "user"}},
      {u"x@y.example", VL_USER_NAME_UNKNOWN, {Host(), "x@y.example"}},
      {u"plain", VL_USER_NAME_UNKNOWN, {"Unknown user"}},
      {u"alice@test.local", VL_USER_NAME_UPN, {"TESTDOM", "alice"}},
      {u"S-1-9-77", VL_USER_NAME_SID, {"VLDB", "bob"}},
      {u"nobody", VL_USER_NAME_ACCOUNT, {"Unknown user"}},
      {nullptr, VL_USER_NAME_SAM, {"Unknown user"}},
  };
  CVLLogEx log;
  // A SAM name splits at the backslash, and an empty domain becomes the machine name. An unknown
  // form with @ stays whole under the machine name. Names that cannot be split or translated, and
  // a null name, give message 108 from the table.
  for (const Case& c : cases) ASSERT_EQ(log.LogSimpleEventWithUserName(VL_LOG_LEVEL_AUDIT, 0x40000300, c.name, c.type), S_OK);
  auto got = Since();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Inserts(got[i]), cases[i].inserts) << i;

  // Translate lines are in call order, so indexes 1 and 2 belong to the SID and 0 and 3 to alice
  // and nobody.
  auto tr = Since("translate");
  ASSERT_EQ(tr.size(), 4u);  // alice to SAM; the SID to SAM, then to the product's name; nobody to SAM
  EXPECT_EQ(tr[1], (std::vector<std::string>{"translate", "S-1-9-77", "8", "3"}));
  EXPECT_EQ(tr[2], (std::vector<std::string>{"translate", "S-1-9-77", "8", "9"}));
}

TEST_F(EventLog, TokenResults) {
  CVLLogEx log;
  const DWORD ok = 0x40000410, bad = 0xC0000411;
  // A result of 2 logs nothing. 1 and S_OK take the success id and E_ACCESSDENIED the failure id,
  // with field 2 set to 1 and 0.
  EXPECT_EQ(log.LogTokenResult(2, 1, ok, 0, bad, u"DOM\\ann", VL_USER_NAME_SAM, 200, false), S_OK);
  EXPECT_TRUE(Since().empty());

  ASSERT_EQ(log.LogTokenResult(1, 1, ok, 0, bad, u"DOM\\ann", VL_USER_NAME_SAM, 200, false), S_OK);
  // 5 * 65536 is mapped to message 4101, Mapped, instead of being looked up directly.
  ASSERT_EQ(log.LogTokenResult(S_OK, 1, ok, 0, bad, u"DOM\\ann", VL_USER_NAME_SAM, 5 * 65536, true), S_OK);
  ASSERT_EQ(log.LogTokenResult(E_ACCESSDENIED, 1, ok, 0, bad, u"DOM\\ann", VL_USER_NAME_SAM, 200, false), S_OK);
  ASSERT_EQ(log.LogTokenResult(E_ACCESSDENIED, 1, ok, 0, bad, u"DOM\\ann", VL_USER_NAME_SAM, 200, true), S_OK);
  auto got = Since();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0][5], "40000410");
  EXPECT_EQ(got[0][2], "1");
  // With the last argument false, the inserts carry the caller's domain and account, and a failure
  // adds its error text. With true, both rows lack these inserts.
  EXPECT_EQ(Inserts(got[0]), (std::vector<std::string>{"Fingerprint", "DOM", "ann", MyDomain(), Me(), "", ""}));
  EXPECT_EQ(Inserts(got[1]), (std::vector<std::string>{"Mapped", "DOM", "ann", "", ""}));
  EXPECT_EQ(got[2][5], "C0000411");
  EXPECT_EQ(got[2][2], "0");
  EXPECT_EQ(Inserts(got[2]),
            (std::vector<std::string>{"Fingerprint", "DOM", "ann", MyDomain(), Me(), "Access is denied. (0x80070005)", "", ""}));
  EXPECT_EQ(Inserts(got[3]), (std::vector<std::string>{"Fingerprint", "DOM", "ann", "", ""}));
}

TEST_F(EventLog, LocalizedStringsAndTheResourceSetting) {
  // 200 passes through unchanged, and an id missing from the table gives an empty string.
  EXPECT_EQ(VLLog::CVLLogResource::MapId(5 * 65536), 4101u);
  EXPECT_EQ(VLLog::CVLLogResource::MapId(200), 200u);
  EXPECT_EQ(VLLog::LocalizedString(5 * 65536).GetString(), u"Mapped");
  EXPECT_EQ(VLLog::LocalizedString(200).GetString(), u"Fingerprint");
  EXPECT_EQ(VLLog::LocalizedString(201).GetString(), u"");

  // Not a string, an odd byte count, no terminator: ignored.
  std::u16string path = vl::W(root_ + "/messages.txt");
  // The byte copy includes the terminating NUL, so a cut of 1 leaves an odd byte count, 2 removes
  // the terminator and 3 does both.
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(path.c_str()),
                             reinterpret_cast<const uint8_t*>(path.c_str() + path.size() + 1));
  struct Bad {
    DWORD type;
    size_t cut;
  } bad[] = {{vl::REG_BINARY, 0}, {vl::REG_SZ, 1}, {vl::REG_SZ, 2}, {vl::REG_EXPAND_SZ, 3}};
  for (const Bad& b : bad) {
    ASSERT_EQ(EventLogKey().SetValue(u"ResourceDLL", b.type, bytes.data(), bytes.size() - b.cut), ERROR_SUCCESS);
    // A fresh resource object is built each time, so each bad setting is read anew.
    EXPECT_FALSE(VLLog::CVLLogResource().IsLoaded()) << b.type << " " << b.cut;
  }
  ASSERT_EQ(EventLogKey().SetValue(u"ResourceDLL", vl::REG_EXPAND_SZ, bytes.data(), bytes.size()), ERROR_SUCCESS);
  EXPECT_EQ(VLLog::LocalizedString(200).GetString(), u"Fingerprint");
}

TEST_F(EventLog, FailuresReturnTheirCodesAndWriteNothing) {
  CVLLog log;
  VLLog::LogEvent ev(VL_LOG_LEVEL_ERROR, 0xC0000100);
  ev.Add(u"x");
  struct Case {
    std::u16string path;  // empty: no class key at all
    HRESULT hr;
  } cases[] = {
      {u"", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {u"libvltesteventrec.so", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {vl::W(kModDir + "/no-such-module.so"), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {vl::W(kModDir + "/libvltestnodgco.so"), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
  };
  // Each case starts from an unregistered class and then writes only the module path. A bare file
  // name fails to load like a missing file, and the last module loads but gives
  // ERROR_PROC_NOT_FOUND.
  for (const Case& c : cases) {
    ASSERT_EQ(vl::UnregisterInprocServer(CLSID_VLEventLogService), S_OK);
    if (!c.path.empty()) {
      vl::RegKey k;
      ASSERT_EQ(vl::RegKey::Create(vl::HKEY_CLASSES_ROOT, u"CLSID\\{337779A6-4848-428E-BE47-5C1C951794A7}\\InprocServer32",
                                   vl::KEY_ALL_ACCESS, k),
                ERROR_SUCCESS);
      k.SetString(u"", c.path);
    }
    EXPECT_EQ(log.Log(ev), c.hr) << vl::U8(c.path);
  }
  // A class key without a module path.
  ASSERT_EQ(vl::UnregisterInprocServer(CLSID_VLEventLogService), S_OK);
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_CLASSES_ROOT, u"CLSID\\{337779A6-4848-428E-BE47-5C1C951794A7}\\InprocServer32",
                               vl::KEY_ALL_ACCESS, k),
            ERROR_SUCCESS);
  // An InprocServer32 key with no default value is treated like a missing class key.
  EXPECT_EQ(log.Log(ev), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // No failed attempt wrote an event line.
  EXPECT_TRUE(Since().empty());

  // The service's own failure comes back.
  ASSERT_EQ(vl::RegisterInprocServer(CLSID_VLEventLogService, vl::W(kService), u"event log"), S_OK);
  // The service fails this identifier with E_ACCESSDENIED, which Log returns, yet one event line
  // is still recorded.
  EXPECT_EQ(log.Log(VLLog::LogEvent(VL_LOG_LEVEL_ERROR, 0xC00000DE)), E_ACCESSDENIED);
  EXPECT_EQ(Since().size(), 1u);
}

TEST_F(EventLog, TheServiceIsLoadedOncePerProcessAndStaysLoaded) {
  CVLLog log;
  ASSERT_EQ(log.Log(VLLog::LogEvent(VL_LOG_LEVEL_AUDIT, 0x40000001)), S_OK);
  // CoFreeUnusedLibraries runs between calls to check that it does not unload the service.
  CoFreeUnusedLibraries();
  void* peer = dlopen((kModDir + "/libvltestlogpeer.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(peer, nullptr) << dlerror();
  auto peerLog = reinterpret_cast<HRESULT (*)(DWORD, const WCHAR*)>(dlsym(peer, "VLTestPeerLog"));
  ASSERT_NE(peerLog, nullptr);
  EXPECT_EQ(peerLog(0x40000002, u"from the peer"), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_EQ(peerLog(0x40000003, u"again"), S_OK);
  ASSERT_EQ(log.Log(VLLog::LogEvent(VL_LOG_LEVEL_AUDIT, 0x40000004)), S_OK);
  dlclose(peer);

  auto got = Since();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Inserts(got[1]), std::vector<std::string>{"from the peer"});
  size_t loads = 0;
  // There is only one load record across the whole file, which covers every test in this process.
  for (const auto& l : ReadLines()) loads += l.rfind("load ", 0) == 0;
  EXPECT_EQ(loads, 1u);
  // RTLD_NOLOAD returns a handle only if the module is still loaded, and the dlclose balances the
  // reference it adds.
  void* still = dlopen(kService.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still) dlclose(still);
}

TEST_F(EventLog, SecretInsertsReachTheServiceButNeverTheTrace) {
  TraceOn();
  Reload();
  CVLLog log;
  VLLog::LogEvent ev(VL_LOG_LEVEL_AUDIT, 0x40000500);
  ev.Add(u"visible-insert");
  ev.AddSecret(u"s3cret-pin-4711");
  ASSERT_EQ(log.Log(ev), S_OK);
  auto got = Since();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Inserts(got[0]), (std::vector<std::string>{"visible-insert", "s3cret-pin-4711"}));

  auto texts = Texts(ReadTrace());
  bool logged = false;
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
    if (t.find("Event logged; ID: 0x40000500") != std::string::npos) {
      logged = true;
      // The secret insert shows up in the trace as *** while the service receives the real text.
      EXPECT_NE(t.find(" visible-insert;  ***; "), std::string::npos) << t;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(EventLog, TheCallerIsTheImpersonatedUser) {
  struct Case {
    const char* sid;
    std::string domain, account;
  } cases[] = {
      {"S-1-5-18", "NT AUTHORITY", "SYSTEM"},
      {"S-1-9-4242", "S-1-9-4242", "Cannot get name & domain (0x534) SID is printed"},
  };
  for (const Case& c : cases) {
    auto sid = vl::sec::Sid::Parse(std::string_view(c.sid));
    ASSERT_TRUE(sid);
    // The Caller is built while impersonating and read after RevertToSelf, so it keeps the
    // identity it captured at construction.
    vl::sec::ImpersonateToken(vl::sec::TokenForSid(*sid));
    VLLog::Caller caller;
    vl::sec::RevertToSelf();
    EXPECT_EQ(vl::U8(caller.Domain()), c.domain);
    // A SID with no name falls back to the SID text as the domain and a fixed message as the
    // account.
    EXPECT_EQ(vl::U8(caller.Account()), c.account);
  }
  // Without impersonation the process's user: the owner of the private root, which is the
  // system account.
  VLLog::Caller self;
  EXPECT_EQ(vl::U8(self.Domain()), "NT AUTHORITY");
  EXPECT_EQ(vl::U8(self.Account()), "SYSTEM");
}
