// The registry entries of the biometric service: global and private configurations,
// databases, the policy reader and the cleanup.
#include <gtest/gtest.h>

#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"
#include "vlwinbio/src/wbfconfig.h"
#include "vlwinbio/src/winbioapi.h"

using namespace vlwbf;

namespace {

const std::u16string kUnit = u"USB\\VID_1234&PID_5678\\7&abc";
const GUID kSystemDb = vl::MakeGuid("{6F12E3A1-0000-4000-8000-00000000AA01}");
const GUID kFormat = vl::MakeGuid("{6F12E3A1-0000-4000-8000-00000000FF01}");

// Drops the first and last characters of the braced text, giving the form written into DatabaseId
// values.
std::u16string Bare(const GUID& g) {
  std::u16string s = vl::GuidToWString(g);
  return s.substr(1, s.size() - 2);
}

// The adapter names carry the subkey name, e.g. "2" gives "sensor2.dll", so a test can tell which
// configuration a value was copied from.
void SetConfig(const std::u16string& base, const std::u16string& name, const std::u16string& db, DWORD mode,
               DWORD system) {
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, base + u"\\" + name, vl::KEY_READ | vl::KEY_WRITE, k),
            ERROR_SUCCESS);
  k.SetString(u"DatabaseId", db);
  k.SetDword(u"SensorMode", mode);
  k.SetDword(u"SystemSensor", system);
  k.SetString(u"SensorAdapterBinary", u"sensor" + name + u".dll");
  k.SetString(u"EngineAdapterBinary", u"engine" + name + u".dll");
  k.SetString(u"StorageAdapterBinary", u"storage" + name + u".dll");
}

std::vector<std::u16string> Subkeys(const std::u16string& path) {
  std::vector<std::u16string> out;
  vl::RegKey k;
  // A missing key gives an empty list rather than a failure.
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, k) != ERROR_SUCCESS) return out;
  std::u16string n;
  for (DWORD i = 0; k.EnumKey(i, n) == ERROR_SUCCESS; ++i) out.push_back(n);
  return out;
}

std::u16string ValueOf(const std::u16string& path, const char16_t* name) {
  std::u16string v;
  vl::RegGetString(vl::HKEY_LOCAL_MACHINE, path, name, v);
  return v;
}

class WbfConfig : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // This takes effect only while nothing in the process has bound the WinBio library yet.
    SetWinBioLibrary(VL_WINBIO_LIB);
    WINBIO_STORAGE_SCHEMA s{};
    s.DatabaseId = kSystemDb;
    s.DataFormat = kFormat;
    s.Attributes = 5;
    // Every test starts with kSystemDb registered with Attributes 5 and format kFormat, which the
    // compatible configuration copies.
    ASSERT_EQ(RegisterDatabase(&s), S_OK);
    // Copies the terminating zero too: size + 1 UTF-16 units of 2 bytes each.
    std::memcpy(unit_.DeviceInstanceId, kUnit.c_str(), (kUnit.size() + 1) * 2);
  }
  std::u16string Configs() const { return UnitConfigurationsKey(kUnit); }
  WINBIO_UNIT_SCHEMA unit_{};
};

TEST_F(WbfConfig, GlobalConfigurationTakesTheNextNumberOrRewritesItsOwn) {
  SetConfig(kGlobalConfigurationsKey, u"0", u"11111111-1111-1111-1111-111111111111", 1, 0);
  SetConfig(kGlobalConfigurationsKey, u"2", u"22222222-2222-2222-2222-222222222222", 1, 0);
  const GUID db = vl::MakeGuid(kUnsecuredDatabases[0].id);
  // With subkeys 0 and 2 present, the new one becomes 3, one past the highest, not the free 1.
  CreateGlobalConfiguration(db, kUnsecuredDatabases[0].sensorAdapter);
  const std::u16string three = std::u16string(kGlobalConfigurationsKey) + u"\\3";
  EXPECT_EQ(Subkeys(kGlobalConfigurationsKey), (std::vector<std::u16string>{u"0", u"2", u"3"}));
  EXPECT_EQ(ValueOf(three, u"DatabaseId"), Bare(db));
  EXPECT_EQ(ValueOf(three, u"SensorAdapterBinary"), u"VLWbfSensorWS.dll");
  EXPECT_EQ(ValueOf(std::u16string(kGlobalConfigurationsKey) + u"\\2", u"SensorAdapterBinary"), u"sensor2.dll");
  // The same database again rewrites subkey 3 instead of adding a fourth.
  CreateGlobalConfiguration(db, u"other.dll");
  EXPECT_EQ(Subkeys(kGlobalConfigurationsKey).size(), 3u);
  EXPECT_EQ(ValueOf(three, u"SensorAdapterBinary"), u"other.dll");
}

TEST_F(WbfConfig, CompatibleConfigurationIsTheFirstAdvancedSystemOne) {
  SetConfig(Configs(), u"0", Bare(kSystemDb), 1, 1);
  SetConfig(Configs(), u"1", Bare(kSystemDb), 2, 1);
  SetConfig(Configs(), u"1a", u"not-a-guid", 7, 1);  // not numbered: ignored
  WBF_CONFIGURATION c;
  // Of the two numbered system configurations, subkey 1 with SensorMode 2 wins over subkey 0 with
  // mode 1.
  ASSERT_EQ(CreateCompatibleConfiguration(unit_, c), S_OK);
  EXPECT_EQ(c.SensorMode, 2u);
  EXPECT_EQ(c.Attributes, 5u);
  EXPECT_EQ(c.DataFormat, kFormat);
  EXPECT_EQ(std::u16string(c.EngineAdapterBinary), u"engine1.dll");
  ULONG mode = 0;
  EXPECT_EQ(GetDeviceMode(unit_, mode), S_OK);
  EXPECT_EQ(mode, 2u);

  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, Configs(), vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  k.DeleteTree(u"0");
  k.DeleteTree(u"1");
  // The only configuration is not a system sensor, so the call still succeeds but finds none,
  // giving mode 0 and empty adapter names.
  SetConfig(Configs(), u"0", Bare(kSystemDb), 2, 0);
  ASSERT_EQ(CreateCompatibleConfiguration(unit_, c), S_OK);
  EXPECT_EQ(c.SensorMode, 0u);
  EXPECT_EQ(c.EngineAdapterBinary[0], 0);

  // A system configuration whose database is not registered makes the whole call fail.
  SetConfig(Configs(), u"4", u"99999999-9999-4999-8999-999999999999", 1, 1);
  EXPECT_EQ(CreateCompatibleConfiguration(unit_, c), WINBIO_E_DATABASE_CANT_FIND);
}

TEST_F(WbfConfig, PrivateConfigurationNumberingCollisionAndVerify) {
  SetConfig(Configs(), u"0", Bare(kSystemDb), 2, 1);
  const GUID pool = vl::NewGuid();
  // "1a" does not count for numbering, yet VerifyPrivateConfiguration still finds its database.
  SetConfig(Configs(), u"1a", Bare(pool), 2, 0);  // not numbered: no collision, but verified
  WBF_CONFIGURATION c;
  ASSERT_EQ(CreateCompatibleConfiguration(unit_, c), S_OK);
  EXPECT_EQ(VerifyPrivateConfiguration(unit_, pool), S_OK);  // database key rebuilt
  EXPECT_EQ(ValueOf(std::u16string(kDatabasesKey) + u"\\" + vl::GuidToWString(pool), u"Format"), Bare(kFormat));

  const GUID other = vl::NewGuid();
  c.DatabaseId = other;
  // Takes subkey 1, the next number after 0, with the adapters copied from configuration 0.
  ASSERT_EQ(RegisterPrivateConfiguration(unit_, c), S_OK);
  EXPECT_EQ(ValueOf(Configs() + u"\\1", u"DatabaseId"), Bare(other));
  EXPECT_EQ(ValueOf(Configs() + u"\\1", u"EngineAdapterBinary"), u"engine0.dll");
  // The same database again collides and writes nothing, so 0, 1 and 1a remain.
  EXPECT_EQ(RegisterPrivateConfiguration(unit_, c), WINBIO_E_CONFIGURATION_FAILURE);
  EXPECT_EQ(Subkeys(Configs()).size(), 3u);
  EXPECT_EQ(VerifyPrivateConfiguration(unit_, vl::NewGuid()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(WbfConfig, PolicySkipsAValueOfTheWrongType) {
  // With no value set anywhere, roaming defaults to 1.
  EXPECT_EQ(GetCredentialsRoaming(), 1u);
  // A string under the policy key has the wrong type and is skipped, so the local key's DWORD 0 is
  // used and S_FALSE says where it came from.
  vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Veltrane\\Ostrel", u"CredentialsRoaming", u"0");
  vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Policies", u"CredentialsRoaming", 0);
  DWORD v = 7;
  EXPECT_EQ(CVLPolicyWr::GetPolicyLong(u"CredentialsRoaming", v), S_FALSE);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(GetCredentialsRoaming(), 0u);
  std::u16string suffix, name;
  CVLPolicyWr::stripLongName(u"A\\B\\Value", suffix, name);
  EXPECT_EQ(suffix, u"\\A\\B\\");
  EXPECT_EQ(name, u"Value");
}

TEST_F(WbfConfig, CleanupRemovesOnlyWhatIsOurs) {
  EXPECT_EQ(WbfCleanup(), 0u);  // nothing there
  const GUID pool = vl::NewGuid();
  SetConfig(Configs(), u"0", Bare(kSystemDb), 2, 1);
  SetConfig(Configs(), u"1", Bare(pool), 2, 0);
  // A foreign configuration whose id contains ours must survive.
  SetConfig(Configs(), u"2", u"X" + Bare(pool) + u"X", 2, 0);
  WINBIO_STORAGE_SCHEMA s{};
  s.DatabaseId = pool;
  ASSERT_EQ(RegisterDatabase(&s), S_OK);
  RememberDevice(vl::GuidToWString(pool), kUnit);
  std::u16string found;
  // The lookup ignores case: the lowercased instance id still finds the entry written as given.
  EXPECT_EQ(FindRegisteredDevice(vl::ToLower(kUnit), found), S_OK);
  EXPECT_EQ(found, vl::GuidToWString(pool));
  // The service's key is there; without it nothing is created.
  CreateConfigurationForUnsecuredDevice(nullptr);
  EXPECT_TRUE(Subkeys(kGlobalConfigurationsKey).empty());
  vl::RegKey globals;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kGlobalConfigurationsKey, vl::KEY_READ | vl::KEY_WRITE, globals),
            ERROR_SUCCESS);
  // Once the key exists, one global configuration is made per entry of kUnsecuredDatabases.
  CreateConfigurationForUnsecuredDevice(nullptr);
  EXPECT_EQ(Subkeys(kGlobalConfigurationsKey).size(), 3u);

  EXPECT_EQ(WbfCleanup(), 0u);
  // Only configuration 1, whose DatabaseId is exactly the pool, is removed; the system one and the
  // foreign one stay.
  EXPECT_EQ(Subkeys(Configs()), (std::vector<std::u16string>{u"0", u"2"}));
  EXPECT_TRUE(Subkeys(kGlobalConfigurationsKey).empty());
  EXPECT_EQ(FindRegisteredDevice(kUnit, found), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  for (const std::u16string& db : Subkeys(kDatabasesKey)) EXPECT_NE(db, vl::GuidToWString(pool));
}

}  // namespace
