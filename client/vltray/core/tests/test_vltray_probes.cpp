// The agent's probes and system queries: the Winlogon list, the fast-connect launch with
// a recording runner, the reminder period on a manual clock, the WBF and configuration
// probes against a host child and without one, SMBIOS tables and kiosk records.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "policyhost.h"
#include "vlplatform/clock.h"
#include "vlplatform/identity.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"
#include "vltest/root.h"
#include "vltraycore/probes.h"
#include "vltraycore/settings.h"

namespace {

constexpr char16_t kGroupKey[] = u"SOFTWARE\\Veltrane\\Applications\\ZephAppSettings";
constexpr char16_t kAppPolicies[] = u"SOFTWARE\\Veltrane\\Policies\\Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}";

class ProbeTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    vltray::ResetProbeCaches();
  }
  void TearDown() override {
    vltray::ResetProbeCaches();
    RootTest::TearDown();
  }
};

// ---- Winlogon list -------------------------------------------------------------------------

std::u16string Userinit() {
  std::u16string v = u"<missing>";
  vl::RegGetString(vl::HKEY_LOCAL_MACHINE, vltray::kWinlogonKey, u"Userinit", v);
  return v;
}

TEST_F(ProbeTest, UserinitRegistrationAndUnregistration) {
  const std::u16string agent = u"C:\\Program Files\\X\\vltray.exe";
  // 'R' registers (removal by file name, then addition), 'U' unregisters (whole path).
  struct Case {
    const char16_t* before;
    const char* ops;
    std::u16string path;
    const char16_t* after;
  } cases[] = {
      {u"C:\\Windows\\system32\\userinit.exe,", "R", agent,
       u"C:\\Windows\\system32\\userinit.exe,C:\\Program Files\\X\\vltray.exe,"},
      {u"C:\\Windows\\system32\\userinit.exe,", "RR", agent,
       u"C:\\Windows\\system32\\userinit.exe,C:\\Program Files\\X\\vltray.exe,"},
      {u"userinit.exe,C:\\Program Files\\X\\vltray.exe,D:\\other.exe,", "U", agent, u"userinit.exe,D:\\other.exe"},
      {u"userinit.exe,c:\\program files\\x\\VLTRAY.EXE", "U", agent, u"userinit.exe"},
      {u"D:\\Tools\\VLTRAY.EXE,userinit.exe", "R", agent, u"userinit.exe,C:\\Program Files\\X\\vltray.exe,"},
      // Whole file names are compared: another program whose name ends alike stays.
      {u"userinit.exe,C:\\A\\myvltray.exe", "R", agent, u"userinit.exe,C:\\A\\myvltray.exe,C:\\Program Files\\X\\vltray.exe,"},
      {u"", "R", agent, u"C:\\Program Files\\X\\vltray.exe,"},
      {u"userinit.exe,", "RU", u"", u"userinit.exe,"},
      {u"userinit.exe,", "RU", u"vltray.exe", u"userinit.exe,"},  // no folder, no file name
      // A list that would become empty is kept.
      {u"C:\\Program Files\\X\\vltray.exe,", "U", agent, u"C:\\Program Files\\X\\vltray.exe,"},
      {u"C:\\Program Files\\X\\vltray.exe,", "R", agent, u"C:\\Program Files\\X\\vltray.exe,"},
      {u"/usr/bin/startx,/opt/vl/bin/vltray", "R", u"/opt/vl/lib/vltray",
       u"/usr/bin/startx,/opt/vl/lib/vltray,"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vltray::kWinlogonKey, u"Userinit", c.before), ERROR_SUCCESS);
    vltray::userinitkey_t key;
    ASSERT_TRUE(key.IsOpen());
    for (const char* op = c.ops; *op; ++op) {
      if (*op == 'R') {
        key.removeValue(c.path, true);
        key.addUniqueValue(c.path);
      } else {
        key.removeValue(c.path, false);
      }
    }
    EXPECT_EQ(vl::U8(Userinit()), vl::U8(c.after)) << vl::U8(c.before) << " " << c.ops << " " << vl::U8(c.path);
  }
  // Without the key nothing is created.
  vl::RegKey parent;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                             vl::KEY_ALL_ACCESS, parent),
            ERROR_SUCCESS);
  ASSERT_EQ(parent.DeleteTree(u"Winlogon"), ERROR_SUCCESS);
  vltray::userinitkey_t missing;
  EXPECT_FALSE(missing.IsOpen());
  missing.addUniqueValue(agent);
  EXPECT_EQ(Userinit(), u"<missing>");
}

// ---- Fast connect --------------------------------------------------------------------------

TEST_F(ProbeTest, FastConnectStartsTheRunnerWithTheParameterText) {
  EXPECT_EQ(vltray::RAPIDOR::FastConnectParameters(u"C:\\B\\vlrapidor.dll", u"VLQXRun"),
            u"\"C:\\B\\vlrapidor.dll\"\n\"VLQXRun\" \"0\"");
  pid_t child = 0;
  EXPECT_EQ(vltray::RAPIDOR::LaunchRapidor_ifAvailable(u"VLQXRun", &child), E_FAIL);  // no folder
  const std::string bin = root_ + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vltray::kApplicationsKey, u"BinDir", vl::W(bin)), ERROR_SUCCESS);
  EXPECT_EQ(vltray::RAPIDOR::LaunchRapidor_ifAvailable(u"VLQXRun", &child), E_FAIL);  // no library
  std::ofstream(bin + "/libvlrapidor.so") << "library";
  EXPECT_EQ(vltray::RAPIDOR::LaunchRapidor_ifAvailable(u"VLQXRun", &child), E_FAIL);  // no runner
  EXPECT_EQ(child, 0);
  // The runner records its arguments: their count, then the first one byte for byte.
  const std::string runner = bin + "/vlrundll";
  std::ofstream(runner) << "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"$0.out\"\n";
  ASSERT_EQ(chmod(runner.c_str(), 0755), 0);
  for (const char16_t* entry : {u"VLQXRun", u"VLQXLogoffUser"}) {
    ASSERT_EQ(vltray::RAPIDOR::LaunchRapidor_ifAvailable(entry, &child), S_OK);
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    std::ifstream in(runner + ".out", std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "1\n\"" + bin + "/libvlrapidor.so\"\n\"" + vl::U8(entry) + "\" \"0\"");
  }
}

// ---- Reminder period -----------------------------------------------------------------------

// Wall time of a UTC date and time on the manual clock.
uint64_t FileTimeOf(int y, int m, int d, int h) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  return vl::kFileTimeUnixEpoch + static_cast<uint64_t>(timegm(&t)) * 10000000ull;
}

class ClockedProbes {
 public:
  ClockedProbes() : clock_(FileTimeOf(2026, 3, 10, 15), 1000) {
    const char* tz = getenv("TZ");
    if (tz) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    vl::SetClock(&clock_);
  }
  ~ClockedProbes() {
    vl::SetClock(nullptr);
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  vl::ManualClock clock_;
  std::string savedTz_;
  bool hadTz_ = false;
};

void SetTimestamp(const char16_t* text) {
  if (text) {
    ASSERT_EQ(vl::RegSetString(vl::HKEY_CURRENT_USER, kGroupKey, u"NaggingPeriodTimestamp", text), ERROR_SUCCESS);
  } else {
    vl::RegKey k;
    if (vl::RegKey::Open(vl::HKEY_CURRENT_USER, kGroupKey, vl::KEY_ALL_ACCESS, k) == ERROR_SUCCESS)
      k.DeleteValue(u"NaggingPeriodTimestamp");
  }
}

TEST_F(ProbeTest, DatesParseAndFormat) {
  int64_t d = 0;
  ASSERT_TRUE(vltray::ParseDate(u"1970-01-02", d));
  EXPECT_EQ(d, 1);
  ASSERT_TRUE(vltray::ParseDate(u"1899-12-30", d));
  EXPECT_EQ(vltray::FormatDate(d), u"1899-12-30");
  ASSERT_TRUE(vltray::ParseDate(u"2024-2-29", d));
  EXPECT_EQ(vltray::FormatDate(d), u"2024-02-29");
  for (const char16_t* bad : {u"", u"2025-02-29", u"2026-13-01", u"2026-00-10", u"26-03-10", u"2026-03-10x",
                              u"2026/03/10", u"yesterday", u"2026-03-"})
    EXPECT_FALSE(vltray::ParseDate(bad, d)) << vl::U8(bad);
  ClockedProbes clock;
  int64_t today = 0, seconds = 0;
  vltray::LocalNow(today, seconds);
  EXPECT_EQ(vltray::FormatDate(today), u"2026-03-10");
  EXPECT_EQ(seconds, 15 * 3600);
  vltray::UpdateNaggingTimestamp();
  std::u16string written;
  EXPECT_EQ(vl::RegGetString(vl::HKEY_CURRENT_USER, kGroupKey, u"NaggingPeriodTimestamp", written), ERROR_SUCCESS);
  EXPECT_EQ(written, u"2026-03-10");
  // Without the client API there is no reminder period: never postponed.
  EXPECT_FALSE(vltray::IsNaggingPostponed());
}

class HostProbeTest : public vltraytest::PolicyHostTest {
 protected:
  void SetUp() override {
    PolicyHostTest::SetUp();
    vltray::ResetProbeCaches();
  }
  void TearDown() override {
    vltray::ResetProbeCaches();
    PolicyHostTest::TearDown();
  }
  static void SetLocalPolicy(const char16_t* key, const char16_t* name, long value) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    if (value < 0) k.DeleteValue(name);
    else ASSERT_EQ(k.SetDword(name, static_cast<DWORD>(value)), ERROR_SUCCESS);
  }
};

TEST_F(HostProbeTest, ReminderPeriodOnTheClock) {
  StartHost();
  ClockedProbes clock;  // 2026-03-10 15:00
  ASSERT_TRUE(vltray::IsUserAdministrator());  // the test runs as the root's system account
  struct Case {
    const char16_t* timestamp;  // null: none stored (the default 1899-12-30)
    long policy;                // -1: none (the value 1)
    bool postponed;
  } cases[] = {
      {u"2026-03-10", 2, true},  {u"2026-03-09", 2, false}, {u"2026-03-10", 1, false}, {u"2026-03-10", -1, false},
      {u"2026-03-04", 3, true},  {u"2026-03-03", 3, false}, {u"2026-02-09", 4, true},  {u"2026-02-08", 4, false},
      {u"2026-03-10", 9, false}, {u"garbage", 4, false},    {u"2026-02-30", 4, false}, {nullptr, 4, false},
      {u"2026-03-11", 1, true},  // a date ahead of the clock postpones until it comes
  };
  for (const Case& c : cases) {
    SetTimestamp(c.timestamp);
    SetLocalPolicy(kAppPolicies, u"LogonPolicyAdminNaggingPeriodReminder", c.policy);
    EXPECT_EQ(vltray::IsNaggingPostponed(), c.postponed)
        << (c.timestamp ? vl::U8(c.timestamp) : "none") << " policy " << c.policy;
  }
  // The user's interval is not the administrator's.
  SetTimestamp(u"2026-03-10");
  SetLocalPolicy(kAppPolicies, u"LogonPolicyAdminNaggingPeriodReminder", -1);
  SetLocalPolicy(kAppPolicies, u"LogonPolicyUserNaggingPeriodReminder", 4);
  EXPECT_FALSE(vltray::IsNaggingPostponed());
  SetTimestamp(u"2026-01-01");
  SetLocalPolicy(kAppPolicies, u"LogonPolicyAdminNaggingPeriodReminder", 4);
  vltray::UpdateNaggingTimestamp();
  EXPECT_TRUE(vltray::IsNaggingPostponed());
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(HostProbeTest, WbfReaderStandaloneModeAndMachineConfiguration) {
  StartHost();
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, vltray::kHostProcKey, u"WBFDevice", 0), ERROR_SUCCESS);
  // With the client API the policy decides; a missing policy counts as 1.
  for (long policy : {-1L, 0L, 1L, 7L}) {
    SetLocalPolicy(vltraytest::kMachineDefaultsKey, u"MS_WINBIO_Compatibility", policy);
    EXPECT_EQ(vltray::HasWBFReader(), policy != 0) << policy;
  }
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, vltray::kHostProcKey, u"WBFDevice", 1), ERROR_SUCCESS);
  SetLocalPolicy(vltraytest::kMachineDefaultsKey, u"MS_WINBIO_Compatibility", 0);
  EXPECT_FALSE(vltray::HasWBFReader());

  // Standalone mode is read once per process.
  SetLocalPolicy(vltraytest::kMachineDefaultsKey, u"StandaloneMode", 1);
  EXPECT_TRUE(vltray::IsOstrelStandaloneWksta());
  SetLocalPolicy(vltraytest::kMachineDefaultsKey, u"StandaloneMode", 0);
  EXPECT_TRUE(vltray::IsOstrelStandaloneWksta());
  vltray::ResetProbeCaches();
  EXPECT_FALSE(vltray::IsOstrelStandaloneWksta());

  // Not configured: configured when an authentication domain is enabled. The standalone
  // machine's one domain (its host name in upper case) is, unless its local state is 0.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string shortName(host);
  const std::u16string domain = vl::ToUpper(vl::W(shortName.substr(0, shortName.find('.'))));
  constexpr char16_t kDomainStates[] = u"SOFTWARE\\Veltrane\\Core\\AuthenticationDomains";
  EXPECT_TRUE(vltray::IsMachineConfigured());
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, kDomainStates, domain, 0), ERROR_SUCCESS);
  EXPECT_FALSE(vltray::IsMachineConfigured());
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_CURRENT_USER, kGroupKey, u"MachineConfigured", 1), ERROR_SUCCESS);
  EXPECT_TRUE(vltray::IsMachineConfigured());
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_CURRENT_USER, kGroupKey, u"MachineConfigured", 0), ERROR_SUCCESS);
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, kDomainStates, domain, 1), ERROR_SUCCESS);
  EXPECT_TRUE(vltray::IsMachineConfigured());
  EXPECT_FALSE(vltray::IsThereWorkingFpReader());  // the host has no reader
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(ProbeTest, WithoutTheClientApiTheRegistryDecides) {
  EXPECT_FALSE(vltray::HasWBFReader());
  for (DWORD v : {1u, 0u, 2u}) {
    ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, vltray::kHostProcKey, u"WBFDevice", v), ERROR_SUCCESS);
    EXPECT_EQ(vltray::HasWBFReader(), v != 0) << v;
  }
  EXPECT_FALSE(vltray::IsOstrelStandaloneWksta());
  EXPECT_TRUE(vltray::IsMachineConfigured());
  EXPECT_FALSE(vltray::IsThereWorkingFpReader());
}

TEST_F(ProbeTest, ImageStateAndOutOfBoxExperience) {
  EXPECT_EQ(vltray::IsCVImageReady(), 0);
  EXPECT_TRUE(vltray::IsOOBEPassed());
  struct Case {
    const char16_t* state;
    long oobe;  // -1: none
    int image;
    bool passed;
  } cases[] = {  // in order: the flag stays set for the next case
      {u"image_state_complete", -1, 2, false},
      {u"IMAGE_STATE_UNDEPLOYABLE", 1, 1, false},
      {u"IMAGE_STATE_COMPLETE", 0, 2, false},
      {u"IMAGE_STATE_COMPLETE", 1, 2, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vltray::kImageStateKey, u"StateName", c.state), ERROR_SUCCESS);
    if (c.oobe >= 0) {
      ASSERT_EQ(vl::RegSetDword(vl::HKEY_CURRENT_USER, kGroupKey, u"OOBEPassed", static_cast<DWORD>(c.oobe)),
                ERROR_SUCCESS);
    }
    EXPECT_EQ(vltray::IsCVImageReady(), c.image) << vl::U8(c.state);
    EXPECT_EQ(vltray::IsOOBEPassed(), c.passed) << vl::U8(c.state) << " " << c.oobe;
  }
}

TEST_F(ProbeTest, PasswordResetClearsTheEnrolmentFlag) {
  const std::u16string sid = u"S-1-5-21-1-2-3-1000";
  const std::u16string flag = std::u16string(vltray::kPasswordResetsKey) + u"\\" + sid;
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_CURRENT_USER, kGroupKey, u"UserEnrollmentComplete", 1), ERROR_SUCCESS);
  vltray::CheckUserPasswordReset(sid);  // no resets key
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, flag + u"\\Detail", u"When", 1), ERROR_SUCCESS);
  vltray::CheckUserPasswordReset(u"S-1-5-21-1-2-3-1001");  // another user's reset
  vltray::CheckUserPasswordReset(u"");
  DWORD v = 9;
  ASSERT_EQ(vl::RegGetDword(vl::HKEY_CURRENT_USER, kGroupKey, u"UserEnrollmentComplete", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  vltray::CheckUserPasswordReset(sid);
  ASSERT_EQ(vl::RegGetDword(vl::HKEY_CURRENT_USER, kGroupKey, u"UserEnrollmentComplete", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 0u);
  vl::RegKey gone;
  EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, flag, vl::KEY_READ, gone), ERROR_FILE_NOT_FOUND);
}

// ---- System queries ------------------------------------------------------------------------

TEST_F(ProbeTest, AccountQueriesFollowTheEffectiveToken) {
  EXPECT_TRUE(vltray::IsLocalSystemAccount());
  EXPECT_TRUE(vltray::IsUserAdministrator());
  vl::sec::ImpersonateToken(vl::sec::TokenForUnixIdentity(65534, 65534, 0));
  EXPECT_FALSE(vltray::IsLocalSystemAccount());
  EXPECT_FALSE(vltray::IsUserAdministrator());
  vl::sec::RevertToSelf();
  EXPECT_TRUE(vltray::IsWelcomeScreenEnabled());
  EXPECT_TRUE(vltray::IsWelcomeScreenEnabled());
}

// A structure: type, formatted bytes after the header, strings.
void AddStructure(std::vector<uint8_t>& t, uint8_t type, std::vector<uint8_t> body, std::vector<std::string> strings) {
  t.push_back(type);
  t.push_back(static_cast<uint8_t>(4 + body.size()));
  t.push_back(0x34);
  t.push_back(0x12);
  t.insert(t.end(), body.begin(), body.end());
  for (const auto& s : strings) {
    t.insert(t.end(), s.begin(), s.end());
    t.push_back(0);
  }
  if (strings.empty()) t.push_back(0);
  t.push_back(0);
}

std::vector<uint8_t> Table(const std::string& maker, uint64_t characteristics, uint8_t makerString = 1,
                           bool withBios = true) {
  std::vector<uint8_t> t;
  if (withBios) {
    std::vector<uint8_t> bios = {1, 2, 0, 0xE0, 3, 0xFF};  // vendor, version, segment, date, size
    for (int b = 0; b < 8; ++b) bios.push_back(static_cast<uint8_t>(characteristics >> (8 * b)));
    AddStructure(t, 0, bios, {"Firmware Co", "1.02", "01/02/2026"});
  }
  AddStructure(t, 1, {makerString, 2, 3, 4}, {maker, "Slate 9", "1.0", "SN1"});
  AddStructure(t, 127, {}, {});
  return t;
}

TEST(SmbiosTable, TheOemTabletTest) {
  const uint64_t bit51 = 1ull << 51;
  struct Case {
    const char* label;
    std::vector<uint8_t> table;
    bool tablet;
  } cases[] = {
      {"maker in capitals, bit 51", Table("CORVANE", bit51 | 0x8), true},
      {"bit 51 clear", Table("Corvane", ~bit51), false},
      {"another maker", Table("Other Inc", bit51), false},
      {"string number 0", Table("Corvane", bit51, 0), false},
      {"string number beyond the set", Table("Corvane", bit51, 9), false},
      {"no BIOS structure", Table("Corvane", bit51, 1, false), false},
  };
  for (const Case& c : cases) EXPECT_EQ(vltray::IsCVTabletPCTable(c.table.data(), c.table.size()), c.tablet) << c.label;
  // Every truncation of a matching table ends the walk inside it (the sanitizer build
  // sees any read past it); the answer is true only once the maker's string is whole.
  std::vector<uint8_t> whole = Table("Corvane", bit51);
  const size_t biosSize = whole.size() - Table("Corvane", bit51, 1, false).size();
  const size_t makerEnd = biosSize + 8 + sizeof "Corvane";
  for (size_t n = 0; n < whole.size(); ++n) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    EXPECT_EQ(vltray::IsCVTabletPCTable(cut.data(), cut.size()), n >= makerEnd) << n;
  }
  std::vector<uint8_t> zeroLength = {1, 0, 0, 0};
  EXPECT_FALSE(vltray::IsCVTabletPCTable(zeroLength.data(), zeroLength.size()));
  EXPECT_FALSE(vltray::IsCVTabletPCTable(nullptr, 0));
}

TEST(KioskRecord, UserNameOnlyForUserKindsAndWithinTheRecord) {
  auto record = [](uint32_t kind, const std::u16string& name, bool terminated) {
    std::vector<uint8_t> r(8);
    memcpy(r.data(), &kind, 4);
    for (char16_t c : name) {
      r.push_back(static_cast<uint8_t>(c));
      r.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminated) r.insert(r.end(), {0, 0, 'x', 0});
    return r;
  };
  for (uint32_t kind : {2u, 3u}) {
    auto r = record(kind, u"alice", true);
    EXPECT_EQ(vltray::GetKioskRecordUserName(r.data(), r.size()), u"alice");
  }
  auto other = record(1, u"alice", true);
  EXPECT_EQ(vltray::GetKioskRecordUserName(other.data(), other.size()), u"");
  auto open = record(2, u"bob", false);
  EXPECT_EQ(vltray::GetKioskRecordUserName(open.data(), open.size()), u"bob");
  EXPECT_EQ(vltray::GetKioskRecordUserName(open.data(), open.size() - 1), u"bo");
  EXPECT_EQ(vltray::GetKioskRecordUserName(open.data(), 7), u"");
}

}  // namespace
