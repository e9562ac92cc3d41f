// The layered settings reader against a real host child (policy provider and policy-query
// components) and without one; the per-user writer and the program folder.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "policyhost.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltraycore/settings.h"

namespace {

using vltray::CUserSettingsGet;

// kUserLayer is one path written in both hives: under the current user it is the user layer, under
// the machine hive it is the machine layer.
constexpr char16_t kGroup[] = u"ZephAppSettings";
constexpr char16_t kUserLayer[] = u"SOFTWARE\\Veltrane\\Applications\\ZephAppSettings";
constexpr const char16_t* kMachinePolicy = vltraytest::kMachinePolicyKey;
constexpr const char16_t* kMachineDefaults = vltraytest::kMachineDefaultsKey;

// Each enum value indexes the where table in DropSource and feeds Number and Text, so reordering
// the values changes both the stored data and the lookup.
enum Source { UserPolicy, MachinePolicy, UserLayer, MachineLayer, PolicyDefault, None };

// One kind of read: a policy name the provider knows, and the value each source holds.
struct Kind {
  const char* label;
  const char16_t* name;
  // type picks the setter in Put, the getter in Read and the formatting in Expected.
  int type;  // 0 DWORD, 1 bool, 2 64-bit, 3 string
};
const Kind kKinds[] = {{"DWORD", u"ServerPingTimeout", 0},
                       {"bool", u"NetworkSupport", 1},
                       {"64-bit", u"UserCacheSize", 2},
                       {"string", u"SMTPServerHost", 3}};

// Gives each source its own value, so a read shows which source answered. For MachineLayer (3), a
// DWORD is 44 and a 64-bit value is 4*2^32+44 = 17179869228, whose high half shows up any 32-bit
// truncation. For bool, UserPolicy and UserLayer give 1 and MachinePolicy gives 0.
uint64_t Number(const Kind& k, Source s) {
  if (k.type == 1) return s % 2 == 0 ? 1 : 0;  // neighbouring sources differ
  if (k.type == 2) return 0x100000000ull * (s + 1) + 11u * (s + 1);
  return 11u * (s + 1);
}
// Text(MachineLayer) is "text4".
std::u16string Text(Source s) { return u"text" + vl::W(std::to_string(s + 1)); }

// The layers hold 64-bit values as 8 raw bytes, while the policy keys hold them as QWORDs.
// wrongType writes a DWORD for strings and 64-bit values, and the string "7" for DWORD and bool.
void Put(vl::RegHive hive, const char16_t* path, const Kind& k, Source s, bool wrongType = false) {
  vl::RegKey key;
  ASSERT_EQ(vl::RegKey::Create(hive, path, vl::KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  uint64_t n = Number(k, s);
  bool layer = s == UserLayer || s == MachineLayer;
  if (wrongType) {
    // What a reader of the kind must skip.
    if (k.type == 3) ASSERT_EQ(key.SetDword(k.name, 7), ERROR_SUCCESS);
    else if (k.type == 2) ASSERT_EQ(key.SetDword(k.name, 7), ERROR_SUCCESS);
    else ASSERT_EQ(key.SetString(k.name, u"7"), ERROR_SUCCESS);
    return;
  }
  switch (k.type) {
    case 0:
    case 1:
      ASSERT_EQ(key.SetDword(k.name, static_cast<DWORD>(n)), ERROR_SUCCESS);
      break;
    case 2:
      if (layer) ASSERT_EQ(key.SetBinary(k.name, &n, 8), ERROR_SUCCESS);
      else ASSERT_EQ(key.SetQword(k.name, n), ERROR_SUCCESS);
      break;
    default:
      ASSERT_EQ(key.SetString(k.name, Text(s)), ERROR_SUCCESS);
  }
}

void PutSource(Source s, const Kind& k) {
  // Matches Winner, which treats this value as absent, so no 64-bit value is ever put in the
  // user's policy key.
  if (s == UserPolicy && k.type == 2) return;
  switch (s) {
    case UserPolicy:
      // Both policies use kMachinePolicy, under the user hive and the machine hive respectively;
      // the policy defaults have a separate machine key.
      return Put(vl::HKEY_CURRENT_USER, kMachinePolicy, k, s);
    case MachinePolicy:
      return Put(vl::HKEY_LOCAL_MACHINE, kMachinePolicy, k, s);
    case UserLayer:
      return Put(vl::HKEY_CURRENT_USER, kUserLayer, k, s);
    case MachineLayer:
      return Put(vl::HKEY_LOCAL_MACHINE, kUserLayer, k, s);
    case PolicyDefault:
      return Put(vl::HKEY_LOCAL_MACHINE, kMachineDefaults, k, s);
    default:
      return;
  }
}

void DropSource(Source s, const Kind& k) {
  static const struct {
    vl::RegHive hive;
    const char16_t* path;
  } where[] = {{vl::HKEY_CURRENT_USER, kMachinePolicy},
               {vl::HKEY_LOCAL_MACHINE, kMachinePolicy},
               {vl::HKEY_CURRENT_USER, kUserLayer},
               {vl::HKEY_LOCAL_MACHINE, kUserLayer},
               {vl::HKEY_LOCAL_MACHINE, kMachineDefaults}};
  // Skips the same case PutSource skips, so DeleteValue never meets a value that was never
  // written.
  if (s == UserPolicy && k.type == 2) return;
  vl::RegKey key;
  ASSERT_EQ(vl::RegKey::Open(where[s].hive, where[s].path, vl::KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(key.DeleteValue(k.name), ERROR_SUCCESS);
}

// The answer of one read as text: "S_FALSE" or the value.
std::string Read(const Kind& k, int mode, const std::shared_ptr<vltray::CVLFPApiWr>& api) {
  // A new reader is made for every call, so each read sees the registry as it stands now. The
  // output seeds (999, false, "default") show up only when the call returns S_OK.
  CUserSettingsGet r(kGroup, mode, api);
  HRESULT hr = E_FAIL;
  std::string v;
  switch (k.type) {
    case 0: {
      DWORD d = 999;
      hr = r.GetDWORD(k.name, d);
      v = std::to_string(d);
      break;
    }
    case 1: {
      bool b = false;
      hr = r.GetBool(k.name, b);
      v = b ? "true" : "false";
      break;
    }
    case 2: {
      uint64_t q = 999;
      hr = r.GetQWORD(k.name, q);
      v = std::to_string(q);
      break;
    }
    default: {
      std::u16string s = u"default";
      hr = r.GetString(k.name, s);
      v = vl::U8(s);
    }
  }
  if (hr == S_FALSE) return "S_FALSE";
  // Any other result becomes hex text, so a failing expectation shows the HRESULT instead of a
  // value.
  if (hr != S_OK) return vl::Format("0x%08X", static_cast<unsigned>(hr));
  return v;
}

std::string Expected(const Kind& k, Source s) {
  // None maps to "S_FALSE"; every other source maps to the text Read would give for its stored
  // value.
  if (s == None) return "S_FALSE";
  switch (k.type) {
    case 1:
      return Number(k, s) ? "true" : "false";
    case 3:
      return vl::U8(Text(s));
    default:
      return std::to_string(Number(k, s));
  }
}

// Which source answers, by mode, for the sources present from `first` on (the sources
// before it removed), with the user layer holding the wrong type when `wrongUser`. The
// user's policy key carries numbers only as DWORDs, so it holds no 64-bit value.
Source Winner(const Kind& k, int mode, Source first, bool wrongUser, bool policyAvailable) {
  // A source counts only from first on. Without the host, the machine policy and the policy
  // default are treated as absent (policyAvailable false).
  auto present = [&](Source s) {
    if (s < first) return false;
    if (s == UserLayer && wrongUser) return false;
    if (s == UserPolicy && k.type == 2) return false;
    if ((s == MachinePolicy || s == PolicyDefault) && !policyAvailable) return false;
    return true;
  };
  // The policy lookup answers its first source: the two set values, then the default.
  Source policy = None;
  for (Source s : {UserPolicy, MachinePolicy, PolicyDefault})
    if (present(s)) {
      policy = s;
      break;
    }
  bool set = policy == UserPolicy || policy == MachinePolicy;
  // Mode 0 tries a set policy, then the user layer, then the machine layer, then the default. Mode
  // 1 answers only from the default, 2 only from a set policy, 3 only from the user layer, and 4
  // and 5 only from the machine layer. Example: with sources from UserLayer and wrongUser, policy
  // is PolicyDefault, which is not a set value, and the user layer is skipped, so mode 0 gives
  // MachineLayer.
  if ((mode == 0 || mode == 2) && set) return policy;
  if ((mode == 0 || mode == 3) && present(UserLayer)) return UserLayer;
  // The 32-bit machine layer is the machine key here.
  if ((mode == 0 || mode == 4 || mode == 5) && present(MachineLayer)) return MachineLayer;
  if ((mode == 0 || mode == 1) && policy == PolicyDefault) return PolicyDefault;
  return None;
}

// Every kind in every mode for the sources present from `first` on.
void CheckStage(Source first, bool wrongUser, bool policyAvailable,
                const std::shared_ptr<vltray::CVLFPApiWr>& api) {
  for (const Kind& k : kKinds)
    for (int mode = 0; mode <= 5; ++mode)
      EXPECT_EQ(Read(k, mode, api), Expected(k, Winner(k, mode, first, wrongUser, policyAvailable)))
          << k.label << ", mode " << mode << ", sources from " << first << (wrongUser ? ", user layer of wrong type" : "");
}

using SettingsWithHostTest = vltraytest::PolicyHostTest;

TEST_F(SettingsWithHostTest, PrecedenceOfPolicyLayersAndDefaultsByModeAndType) {
  // All five sources are written first, then dropped from the top one at a time, so each stage
  // checks the next source taking over.
  for (const Kind& k : kKinds)
    for (Source s : {UserPolicy, MachinePolicy, UserLayer, MachineLayer, PolicyDefault}) PutSource(s, k);
  StartHost();
  auto api = std::make_shared<vltray::CVLFPApiWr>();
  ASSERT_TRUE(api->Ready()) << std::hex << api->InitResult();
  CheckStage(UserPolicy, false, true, api);
  for (const Kind& k : kKinds) DropSource(UserPolicy, k);
  CheckStage(MachinePolicy, false, true, api);

  // The machine policy is read when the host starts.
  api.reset();
  // The api is released and the host stopped before the value is dropped, so the host started next
  // is the one that finds it missing.
  ASSERT_EQ(StopHost(), 0);
  for (const Kind& k : kKinds) DropSource(MachinePolicy, k);
  StartHost();
  api = std::make_shared<vltray::CVLFPApiWr>();
  ASSERT_TRUE(api->Ready());
  CheckStage(UserLayer, false, true, api);
  // The user layer values are rewritten with the wrong type rather than deleted, so this stage
  // checks that a mistyped value falls through to the machine layer.
  for (const Kind& k : kKinds) Put(vl::HKEY_CURRENT_USER, kUserLayer, k, UserLayer, true);
  CheckStage(UserLayer, true, true, api);
  for (const Kind& k : kKinds) DropSource(UserLayer, k);
  CheckStage(MachineLayer, false, true, api);
  for (const Kind& k : kKinds) DropSource(MachineLayer, k);
  CheckStage(PolicyDefault, false, true, api);
  for (const Kind& k : kKinds) DropSource(PolicyDefault, k);
  CheckStage(None, false, true, api);
  api.reset();
  EXPECT_EQ(StopHost(), 0);
}

class SettingsTest : public vltest::RootTest {};

TEST_F(SettingsTest, WithoutTheHostOnlyTheUserPolicyAndTheLayersAnswer) {
  for (const Kind& k : kKinds)
    for (Source s : {UserPolicy, MachinePolicy, UserLayer, MachineLayer, PolicyDefault}) PutSource(s, k);
  auto api = std::make_shared<vltray::CVLFPApiWr>();
  // With no host started, the api is not ready and its policy call answers E_NOTIMPL, so the
  // stages are checked with policyAvailable false.
  EXPECT_FALSE(api->Ready());
  VL_SERVER_INFO_EX item{};
  item.name = u"ServerPingTimeout";
  EXPECT_EQ(api->GetPolicySettingsEx(1, &item), E_NOTIMPL);
  CheckStage(UserPolicy, false, false, api);
  for (const Kind& k : kKinds) DropSource(UserPolicy, k);
  CheckStage(MachinePolicy, false, false, api);
  for (const Kind& k : kKinds) Put(vl::HKEY_CURRENT_USER, kUserLayer, k, UserLayer, true);
  // In this stage, mode 0 falls through to the machine layer, while modes 1 and 2 find nothing and
  // answer S_FALSE.
  CheckStage(MachinePolicy, true, false, api);
}

TEST_F(SettingsTest, UserPolicyBelowASubkeyAndUnterminatedStrings) {
  vl::RegKey key;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_CURRENT_USER, std::u16string(kMachinePolicy) + u"\\Applications\\{X}",
                               vl::KEY_ALL_ACCESS, key),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(u"Reminder", 3), ERROR_SUCCESS);
  CUserSettingsGet r(kGroup);
  // The lookup takes a backslash path below the user's policy key and reports the call result and
  // the item result separately.
  vltray::PolicyAnswer a = r.LookupPolicy(u"Applications\\{X}\\Reminder");
  EXPECT_EQ(a.callHr, S_OK);
  EXPECT_EQ(a.itemHr, 0);
  EXPECT_EQ(a.type, VL_VALUE_DWORD);
  EXPECT_EQ(a.number, 3u);
  // Mode 3, which Winner answers only from the user layer, gets a failed call from LookupPolicy
  // rather than an answer.
  EXPECT_EQ(CUserSettingsGet(kGroup, 3).LookupPolicy(u"Reminder").callHr, HRESULT_FROM_WIN32(10));

  // A string value without its terminator is no string; an empty one is.
  vl::RegKey layer;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_CURRENT_USER, kUserLayer, vl::KEY_ALL_ACCESS, layer), ERROR_SUCCESS);
  const char16_t raw[] = u"abc";
  // 6 bytes hold the three UTF-16 characters of "abc" without their terminating zero.
  ASSERT_EQ(layer.SetValue(u"Bad", vl::REG_SZ, raw, 6), ERROR_SUCCESS);
  ASSERT_EQ(layer.SetString(u"Empty", u""), ERROR_SUCCESS);
  std::u16string s = u"default";
  EXPECT_EQ(r.GetString(u"Bad", s), S_FALSE);
  EXPECT_EQ(s, u"default");
  // s still holds "default" from the refused read, so this shows that an empty but terminated
  // string overwrites it.
  EXPECT_EQ(r.GetString(u"Empty", s), S_OK);
  EXPECT_EQ(s, u"");
}

TEST_F(SettingsTest, WriterCreatesTheUserKey) {
  vltray::CUserSettingsSet w(u"Agent");
  ASSERT_EQ(w.OpenResult(), S_OK);
  EXPECT_EQ(w.SetDWORD(u"FingerprintBalloonCtr", 4), S_OK);
  EXPECT_EQ(w.SetString(u"Note", u"x"), S_OK);
  DWORD v = 0;
  bool b = false;
  // Mode 3 reads the user key the writer created. Mode 4 reads only the machine layer, which has
  // no such key here, so it answers S_FALSE.
  EXPECT_EQ(CUserSettingsGet(u"Agent", 3).GetDWORD(u"FingerprintBalloonCtr", v), S_OK);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(CUserSettingsGet(u"Agent", 4).GetBool(u"FingerprintBalloonCtr", b), S_FALSE);
}

TEST_F(SettingsTest, ProgramFolderReaders) {
  // With no BinDir value, Configuration::BinDir throws the message checked here, while the two Get
  // functions return an empty string instead.
  EXPECT_THROW(
      {
        try {
          vltray::Configuration::BinDir();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Cannot read BinDir");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(vltray::GetCommonBinDir(), u"");
  EXPECT_EQ(vltray::GetBinDir(), u"");
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vltray::kApplicationsKey, u"BinDir", u""), ERROR_SUCCESS);
  try {
    vltray::Configuration::BinDir();
    ADD_FAILURE() << "no error for an empty BinDir";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "BinDir is empty");
  }
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vltray::kApplicationsKey, u"BinDir", u"/opt/vl/bin"), ERROR_SUCCESS);
  // BinDir and GetCommonBinDir add a trailing slash; GetBinDir returns the stored text as it is.
  EXPECT_EQ(vltray::Configuration::BinDir(), u"/opt/vl/bin/");
  EXPECT_EQ(vltray::GetCommonBinDir(), u"/opt/vl/bin/");
  EXPECT_EQ(vltray::GetBinDir(), u"/opt/vl/bin");
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vltray::kApplicationsKey, u"BinDir", std::u16string(260, u'a')),
            ERROR_SUCCESS);
  EXPECT_THROW(vltray::Configuration::BinDir(), std::runtime_error);
}

}  // namespace
