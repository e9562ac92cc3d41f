// Readers from client processes against the host object in this process: the
// multiplexor over test vendor 1 (a plain and a secure reader in session 3, a plain one
// in session 5), the policy provider, the fake token manager, CVLRpcHost.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "clienttest.h"
#include "vlclient/devices.h"
#include "vlcommon/asn.h"
#include "vlcommon/regkeys.h"
#include "vldevmanager/tests/modules/testvendor.h"
#include "vlinterfaces/fpops.h"
#include "vlinterfaces/multiplexor.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/session.h"
#include "vlserverinfo/tests/support/policytest.h"
#include "vltest/files.h"
#include "vltest/wait.h"

namespace {

using cltest::ClientPeer;

constexpr ULONG kSession = 3;
constexpr ULONG kOtherSession = 5;
constexpr LONG kMaxFingers = 7;
constexpr GUID kPlain = vl::GuidLiteral("5EAD0000-0003-4001-8000-000000000001");
constexpr GUID kSecure = vl::GuidLiteral("5EAD0000-0003-4001-8000-000000000002");
constexpr GUID kOther = vl::GuidLiteral("5EAD0000-0005-4001-8000-000000000001");
const std::string kVendor = std::string(VL_DEVVENDOR_TEST_MODULE_DIR) + "/libvltestvendor1.so";
const std::string kProvider = std::string(VL_POLICY_MODULE_DIR) + "/libvlserverinfo.so";

std::string Id(const GUID& g) { return vl::GuidToString(g); }

std::string Hex(const CRYPTOAPI_BLOB& b) { return vltest::ToHex(b.pbData, b.cbData, ""); }

// 32-bit little-endian words as hex.
std::string Words(std::initializer_list<uint32_t> words) {
  std::vector<uint32_t> w(words);
  return vltest::ToHex(w.data(), w.size() * 4, "");
}

// The fingerprint-token record: version, count, then {GUID, mask} pairs.
std::string TokenRecord(uint32_t version, const std::vector<std::pair<GUID, uint32_t>>& pairs) {
  CVLAsnSequence seq;
  seq.AddULong(version).AddULong(static_cast<uint32_t>(pairs.size()));
  for (const auto& [id, mask] : pairs) {
    CVLAsnSequence pair;
    pair.AddGuid(id).AddULong(mask);
    seq.AddSequence(pair);
  }
  CHeapBlob out;
  EXPECT_TRUE(seq.Encode(out));
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

class ClientDevicesTest : public cltest::HostProcessTest {
 protected:
  void AddComponents() override {
    vendor_ = dlopen(kVendor.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vendor_, nullptr) << dlerror();
    reinterpret_cast<PFN_VLTestVendorReset>(dlsym(vendor_, "VLTestVendorReset"))();
    script_ = reinterpret_cast<PFN_VLTestVendorScriptOf>(dlsym(vendor_, "VLTestVendorScriptOf"))();
    auto setReaders = reinterpret_cast<PFN_VLTestVendorSetReaders>(dlsym(vendor_, "VLTestVendorSetReaders"));
    const GUID here[] = {kPlain, kSecure};
    setReaders(kSession, here, 2);
    setReaders(kOtherSession, &kOther, 1);
    script_->secureReader = kSecure;
    script_->enrolledFingers = 0x300;
    const ULONG secureCaps[8] = {1, 1, 1, 0, 0, 1, 0, 0};
    std::memcpy(script_->secureCaps, secureCaps, sizeof secureCaps);
    script_->templateUpdate = TRUE;
    script_->powerCaps[1] = 3;
    script_->dataFormat = VL_DATA_FORMAT{2, 320, 360, 500, 501, 8, {2, 8, 2, 0, 1}};
    script_->identity = VlPackReaderIdentity(0x0102, 0x0304, 0x0506);
    script_->infoValue = 0x1234;

    std::vector<vl::session::SessionInfo> sessions;
    for (ULONG id : {kSession, kOtherSession}) {
      vl::session::SessionInfo s;
      s.id = id;
      s.connected = s.active = true;
      s.console = id == kSession;
      s.uid = getuid();
      s.user = "u" + std::to_string(getuid());
      sessions.push_back(s);
    }
    ASSERT_EQ(vl::session::WriteSessionTable(sessions), ERROR_SUCCESS);

    vl::RegKey policy;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vltest::kLocalKey, vl::KEY_ALL_ACCESS, policy), ERROR_SUCCESS);
    ASSERT_EQ(policy.SetValue(u"MaxNumberOfFingerprints", vl::REG_DWORD, &kMaxFingers, 4), ERROR_SUCCESS);

    op_ = dlopen(VL_TEST_OP_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(op_, nullptr) << dlerror();
    ASSERT_EQ(cltest::RegisterModule(vl::paths::ModuleDir() + "/libvlcallback.so"), S_OK);
    AddSystem(u"CVLMultiplexor", CLSID_VLMultiplexor, VL_DEVMANAGER_MODULE);
    AddSystem(u"CServerInfo", CLSID_ServerInfo, kProvider);
    AddComponent(vlcore::kDevVendorComponentsKey, u"Vendor1", CLSID_TestVendor1, kVendor);
    AddRegular(u"Op1", VLTYPE_GetTemplateOp, VL_TEST_OP_MODULE);
  }
  void SetUp() override {
    HostProcessTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(vltest::WaitFor([&] { return Has("V1 Init"); })) << "the vendor was not loaded";
  }
  void TearDown() override {
    HostProcessTest::TearDown();
    if (op_) dlclose(op_);
    if (vendor_) dlclose(vendor_);
  }

  bool Has(const std::string& line) {
    auto lines = Lines(line);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> Lines(const std::string& prefix) { return cltest::LinesStartingWith(journal_, prefix); }
  std::unique_ptr<ClientPeer> Client(ULONG session) {
    auto c = std::make_unique<ClientPeer>(static_cast<uid_t>(-1), static_cast<long>(session));
    EXPECT_TRUE(c->Ready());
    EXPECT_EQ(c->Do("init"), "VLFPInit 0x00000000");
    return c;
  }

  void* vendor_ = nullptr;
  void* op_ = nullptr;
  VLTestVendorScript* script_ = nullptr;
};

TEST_F(ClientDevicesTest, LevelsOfBothReaders) {
  fake_->Script("Passthrough", S_OK, TokenRecord(2, {{kPlain, 0x4}, {GUID_NULL, 0x21}}), 0);
  auto c = Client(kSession);
  const std::string plain = Id(kPlain), secure = Id(kSecure);
  const std::string image = Words({2, 500, 501, 8, 320, 360, 0x1234});
  const std::string version = "020104030605";
  struct Case {
    const std::string& reader;
    ULONG level;
    std::string reply;
  } cases[] = {
      {plain, 0, Words({0x21, kMaxFingers})},   // the token record's GUID_NULL mask
      {secure, 0, Words({0x300, kMaxFingers})}, // the reader's own mask
      {plain, 1, Words({0, 0, 0, 1, 0, 0, 0, 0})},
      {secure, 1, Words({1, 1, 1, 0, 0, 1, 0, 0})},
      {plain, 2, Words({1, 1})},
      {secure, 2, Words({1, 1})},
      {plain, 3, Words({0})},
      {secure, 3, Words({1})},
      {plain, 4, version},
      {secure, 4, version},
      {plain, 7, "-"},
      {secure, 7, "-"},
      {plain, 102, image},
      {secure, 102, image},
  };
  for (const Case& k : cases) {
    std::string answer = c->Do("infoex " + k.reader + " alice 1 " + std::to_string(k.level));
    EXPECT_EQ(answer, "infoex 0x00000000 " + k.reply) << k.reader << " level " << k.level;
  }
  // Level 101: the reader's VL_DEVICE_INFO_EX, for both readers.
  for (const GUID& reader : {kPlain, kSecure}) {
    VL_DEVICE_INFO_EX info{};
    info.DevUID = reader;
    info.dwSensorKind = 2;
    std::u16string(u"V1").copy(info.szVendor, 127);
    vl::GuidToWString(reader).copy(info.szDevUID, 127);
    const std::string hex = vltest::ToHex(&info, sizeof info, "");
    EXPECT_EQ(c->Do("infoex " + Id(reader) + " alice 1 101"), "infoex 0x00000000 " + hex);
    EXPECT_EQ(c->Do("info " + Id(reader)), "info 0x00000000 " + hex);
  }
  EXPECT_EQ(c->Do("image " + plain), "image 0x00000000 2 500 501 8 320 360 4660");

  // The token manager heard the fingerprint token's request with the user-name record, once
  // (the secure reader answered by itself).
  CVLAsnSequence user;
  user.AddString(u"alice").AddInt(1);
  CHeapBlob encoded;
  ASSERT_TRUE(user.Encode(encoded));
  std::vector<std::string> asked;
  for (const OutsideCall& call : History())
    if (call.method == "Passthrough") asked.push_back(call.args);
  EXPECT_EQ(asked, (std::vector<std::string>{"{13646B11-6C11-42AD-990F-5737E38F41D8} 19 " + Hex(encoded)}));
  EXPECT_EQ(Lines("V1 GetEnrolledFingers"), (std::vector<std::string>{"V1 GetEnrolledFingers " + secure + " alice 1"}));
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);
}

TEST_F(ClientDevicesTest, TokenRecordsAndReaderFeatures) {
  auto c = Client(kSession);
  const std::string level0 = "infoex " + Id(kPlain) + " - 0 0";
  const std::string none = Words({0, kMaxFingers});
  struct Case {
    HRESULT result;
    std::string record;
    std::string reply;
  } cases[] = {
      {S_OK, TokenRecord(1, {{GUID_NULL, 0x21}}), none},  // unknown version
      {S_OK, TokenRecord(2, {{kPlain, 0x21}}), none},     // no GUID_NULL pair
      {S_OK, TokenRecord(2, {{GUID_NULL, 0x8}}), Words({0x8, kMaxFingers})},
      {S_OK, std::string("\x30\x05\x02\x01", 4), none},  // malformed
      {S_FALSE, TokenRecord(2, {{GUID_NULL, 0x8}}), none}, // any answer but S_OK
      {E_FAIL, "", none},
  };
  int row = 0;
  for (const Case& k : cases) {
    fake_->Script("Passthrough", k.result, k.record, 0);
    EXPECT_EQ(c->Do(level0), "infoex 0x00000000 " + k.reply) << "row " << row++;
  }
  // No user: an empty name and type 0.
  CVLAsnSequence nobody;
  nobody.AddString(u"").AddInt(0);
  CHeapBlob encoded;
  ASSERT_TRUE(nobody.Encode(encoded));
  auto calls = History();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().args, "{13646B11-6C11-42AD-990F-5737E38F41D8} 19 " + Hex(encoded));

  // Level 2 without a working LED interface or power capabilities.
  script_->ledProbeResult = E_NOTIMPL;
  script_->powerCaps[1] = 0;
  EXPECT_EQ(c->Do("infoex " + Id(kPlain) + " - 0 2"), "infoex 0x00000000 0000000000000000");
  // A secure reader without IADDeviceSecureControl2 answers level 3 with 0.
  script_->noSecureControl2 = TRUE;
  EXPECT_EQ(c->Do("infoex " + Id(kSecure) + " alice 1 3"), "infoex 0x00000000 00000000");
  // Without the device-control interfaces, level 102 and parameters give E_POINTER.
  script_->noDeviceControl = TRUE;
  EXPECT_EQ(c->Do("infoex " + Id(kPlain) + " - 0 102"), "infoex 0x80004003 -");
  EXPECT_EQ(c->Do("getparam " + Id(kPlain) + " 7 4"), "getparam 0x80004003 00000000");
  EXPECT_EQ(c->Do("setparam " + Id(kPlain) + " 7 01"), "setparam 0x80004003");

  // An unreadable "MaxNumberOfFingerprints" fails levels 0 and 1.
  vl::RegKey policy;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vltest::kLocalKey, vl::KEY_ALL_ACCESS, policy), ERROR_SUCCESS);
  const std::u16string text = u"seven";
  ASSERT_EQ(policy.SetValue(u"MaxNumberOfFingerprints", vl::REG_SZ, text.c_str(), (text.size() + 1) * 2),
            ERROR_SUCCESS);
  vl::ComPtr<IVLServerInfoExt> ext;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&ext)), S_OK);
  ASSERT_EQ(ext->SetWorkgroupPolicies(0, nullptr), S_OK);
  for (const char* level : {"0", "1"}) {
    std::string answer = c->Do("infoex " + Id(kSecure) + " alice 1 " + level);
    EXPECT_EQ(answer.rfind("infoex 0x8", 0), 0u) << answer;
  }
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);
}

TEST_F(ClientDevicesTest, EachSessionSeesItsOwnReaders) {
  auto here = Client(kSession);
  auto there = Client(kOtherSession);
  auto nowhere = Client(9);
  EXPECT_EQ(here->Do("devs"), "devs 0x00000000 2 " + Id(kPlain) + "," + Id(kSecure));
  EXPECT_EQ(here->Do("devs nullarr"), "devs 0x00000000 2 -");
  EXPECT_EQ(there->Do("devs"), "devs 0x00000000 1 " + Id(kOther));
  EXPECT_EQ(nowhere->Do("devs"), "devs 0x00000000 0 -");
  // The multiplexor was asked for the caller's session each time.
  for (ULONG s : {kSession, kOtherSession, ULONG{9}})
    EXPECT_TRUE(Has("V1 GetDeviceCount " + std::to_string(s))) << s;
  // A reader nobody knows, and arguments refused before any call.
  const std::string unknown = "{5EAD0000-0009-4001-8000-00000000000F}";
  EXPECT_EQ(here->Do("info " + unknown), "info 0x80070002 " + std::string(2 * sizeof(VL_DEVICE_INFO_EX), '0'));
  EXPECT_EQ(here->Do("getparam " + unknown + " 7 2"), "getparam 0x80070002 0000");
  EXPECT_EQ(here->Do("info " + Id(kPlain) + " nullrec"), "info 0x80070057 " +
                                                             vltest::ToHex(std::string(824, '\xEE').data(), 824, ""));
  EXPECT_EQ(here->Do("getparam " + Id(kPlain) + " 7 null"), "getparam 0x80070057 -");
  // Before VLFPInit nothing is sent.
  ClientPeer early(static_cast<uid_t>(-1), kSession);
  ASSERT_TRUE(early.Ready());
  EXPECT_EQ(early.Do("devs"), "devs 0x800401F0 0 -");
  EXPECT_EQ(early.Do("led 1 1"), "led 0x800401F0");
  for (auto* c : {&early, here.get(), there.get(), nowhere.get()}) {
    c->Say("quit");
    EXPECT_EQ(c->Wait(30000), 0);
  }
}

TEST_F(ClientDevicesTest, ParameterRecordsAsTheReaderReceivesThem) {
  auto c = Client(kSession);
  const std::string plain = Id(kPlain);
  const std::string forty(80, 'A');  // 40 bytes of 0xAA
  struct Case {
    std::string cmd;
    std::string answer;
    std::string record;  // the reader's journal line after the reader
  } cases[] = {
      // 200: 15 bytes and a zero, after the value-size field.
      {"setparam " + plain + " 200 " + forty, "setparam 0x00000000",
       "SetParameter " + plain + " 1C000000C800000014000000" + std::string(30, 'A') + "00"},
      {"setparam " + plain + " 200 0102", "setparam 0x00000000",
       "SetParameter " + plain + " 0F000000C8000000070000000102" + "00"},
      {"setparam " + plain + " 5 null", "setparam 0x00000000", "SetParameter " + plain + " 0800000005000000"},
      {"setparam " + plain + " 9 0102", "setparam 0x00000000", "SetParameter " + plain + " 0A000000090000000102"},
      // 201: 16 value bytes; the caller gets at most 16 and at most its length.
      {"getparam " + plain + " 201 8", "getparam 0x00000000 65666768696A6B6C",
       "GetParameter " + plain + " 1C000000C900000014000000" + std::string(32, '0')},
      // General: the caller's length, zeroed on the way in.
      {"getparam " + plain + " 7 4", "getparam 0x00000000 61626364",
       "GetParameter " + plain + " 0C0000000700000000000000"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c->Do(k.cmd), k.answer) << k.cmd;
    auto got = Lines("V1 " + k.record.substr(0, k.record.find(' ')));
    ASSERT_FALSE(got.empty()) << k.cmd;
    EXPECT_EQ(got.back(), "V1 " + k.record) << k.cmd;
  }
  // A reader that claims a value far larger than the record has 16 bytes copied.
  script_->textSizeField = 1000;
  EXPECT_EQ(c->Do("getparam " + plain + " 201 40"),
            "getparam 0x00000000 65666768696A6B6C6D6E6F7071727374" + std::string(48, '0'));
  script_->textSizeField = 2;
  EXPECT_EQ(c->Do("getparam " + plain + " 201 8"), "getparam 0x00000000 0000000000000000");
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);
}

// Reader parameters hold for every session's users: an ordinary account, even in the
// reader's session, is refused; an administrator sets them. Reading stays open.
class ClientDevicesAccountsTest : public ClientDevicesTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uids 1 and 65534";
    ClientDevicesTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string mailslots = vl::paths::RunDir() + "/mailslot";
    mkdir(mailslots.c_str(), 01777);
    ASSERT_EQ(chmod(mailslots.c_str(), 01777), 0);
  }
  void AddComponents() override {
    ClientDevicesTest::AddComponents();
    // The host's admin group is daemon's (the private root resets the variable).
    setenv("VL_ADMIN_GROUP", "daemon", 1);
  }
};

TEST_F(ClientDevicesAccountsTest, OnlyAdministratorsSetParameters) {
  const std::string plain = Id(kPlain);
  struct Case {
    uid_t uid;
    const char* who;
    const char* answer;
  } cases[] = {{vltest::kNobody, "other", "setparam 0x80070005"}, {1, "admin", "setparam 0x00000000"}};
  for (const Case& k : cases) {
    ClientPeer c(k.uid, kSession);
    ASSERT_TRUE(c.Ready()) << k.who;
    ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000") << k.who;
    for (const char* id : {"1", "100"}) {
      const size_t before = Lines("V1 SetParameter").size();
      EXPECT_EQ(c.Do("setparam " + plain + " " + id + " 01"), k.answer) << k.who << " parameter " << id;
      EXPECT_EQ(Lines("V1 SetParameter").size(), before + (k.uid == 1 ? 1 : 0)) << k.who << " parameter " << id;
    }
    EXPECT_EQ(c.Do("getparam " + plain + " 7 4"), "getparam 0x00000000 61626364") << k.who;
    c.Say("quit");
    EXPECT_EQ(c.Wait(30000), 0);
  }
}

TEST_F(ClientDevicesTest, LedReachesTheReaderOfTheOperation) {
  auto c = Client(kSession);
  std::string created = c->Do("acq 1 " + Id(kPlain));
  ASSERT_EQ(created.rfind("acq 0x00000000 ", 0), 0u) << created;
  const std::string h = created.substr(created.rfind(' ') + 1);
  EXPECT_EQ(c->Do("start " + h), "start 0x00000000");
  std::string events = c->Do("until 4.505");
  ASSERT_NE(events.find("4.505"), std::string::npos) << events;
  EXPECT_EQ(c->Do("led " + h + " 5"), "led 0x00000000");
  EXPECT_TRUE(Has("V1 LED " + Id(kPlain) + " 5"));
  // Another client's handle does not reach the reader.
  EXPECT_EQ(c->Do("led 4660 6"), "led 0x80070002");
  EXPECT_TRUE(Lines("V1 LED " + Id(kPlain) + " 6").empty());
  EXPECT_EQ(c->Do("destroy " + h).rfind("destroy 0x", 0), 0u);
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);
}

}  // namespace
