// The level filter over the three level sources: the registry's policy keys, the host's
// policy provider in the process's class table, and the client API.
#include <fstream>

#include "eventlogtest.h"
#include "vlcommon/nametranslator.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"

namespace {

using evtest::Key;

// The host's policy provider: answers LogEventsLevel with g_status and g_level; with
// g_logInside it logs an event on the same thread while answering.
HRESULT g_status = 0;
DWORD g_level = 1;
bool g_logInside = false;

class FakeInfo : public vl::ComClass<FakeInfo, IVLServerInfo> {
 public:
  HRESULT GetInfo(DWORD count, VL_SERVER_INFO_EX* items) override {
    if (g_logInside) CVLLog().Log(0, 4, 0, 0x40000077, 0, nullptr, 0, nullptr, GUID_NULL);
    for (DWORD i = 0; i < count; ++i) {
      items[i].hr = g_status;
      items[i].value.type = VL_VALUE_DWORD;
      items[i].value.dwValue = g_level;
    }
    return S_OK;
  }
  HRESULT GetItemLong(const WCHAR*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetItemString(const WCHAR*, WCHAR**) override { return E_NOTIMPL; }
  HRESULT SetItemLong(const WCHAR*, LONG) override { return E_NOTIMPL; }
  HRESULT SetItemString(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
};

// A host object that does not answer IVLServerInfo (the host starting or stopping).
struct IVLNothing : IUnknown {
  VL_INTERFACE_ID("6B0C1E52-3F0A-4C71-9D0E-2B7A5F1C9E11");

 protected:
  ~IVLNothing() = default;
};
class BareHost : public vl::ComClass<BareHost, IVLNothing> {};

class Levels : public evtest::ServiceTest {
 protected:
  void TearDown() override {
    if (cookie_) CoRevokeClassObject(cookie_);
    unsetenv("VL_FAKECLIENT_FILE");
    unsetenv("VL_FAKECLIENT_LEVEL");
    unsetenv("VL_FAKECLIENT_STATUS");
    g_logInside = false;
    ServiceTest::TearDown();
  }
  template <class Host>
  void RegisterHost() {
    vl::ComPtr<IClassFactory> f;
    ASSERT_EQ((vl::CreateComInstance<vl::ClassFactory<Host>>(f.GetAddressOf())), S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_FPHost, f.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
  }
  void UseFakeClient(DWORD level) {
    clientFile_ = root_ + "/client.txt";
    setenv("VL_MODULE_DIR", evtest::kFakeClientDir.c_str(), 1);
    setenv("VL_FAKECLIENT_FILE", clientFile_.c_str(), 1);
    setenv("VL_FAKECLIENT_LEVEL", std::to_string(level).c_str(), 1);
  }
  std::string ClientCalls() const {
    std::ifstream f(clientFile_);
    std::string all, l;
    while (std::getline(f, l)) all += l + " ";
    return all;
  }
  // S_OK with one datagram, or S_FALSE with none.
  void Expect(LONG eventLevel, bool written, const std::string& what) {
    HRESULT hr = Log(eventLevel, 4, 0x40000001);
    if (written) {
      EXPECT_EQ(hr, S_OK) << what << " level " << eventLevel;
      EXPECT_FALSE(Next().empty()) << what;
    } else {
      EXPECT_EQ(hr, S_FALSE) << what << " level " << eventLevel;
    }
    EXPECT_TRUE(Nothing()) << what;
  }
  DWORD cookie_ = 0;
  std::string clientFile_;
};

TEST_F(Levels, RegistryKeysInOrder) {
  const std::u16string ostrel = u"SOFTWARE\\Policies\\Veltrane\\Ostrel", policies = u"SOFTWARE\\Veltrane\\Policies",
                       def = u"SOFTWARE\\Veltrane\\Policies\\Default";
  // Unset: 1; level 0 always passes.
  Expect(0, true, "unset");
  Expect(1, true, "unset");
  Expect(2, false, "unset");
  Key(def).SetDword(u"LogEventsLevel", 3);
  Expect(3, true, "Default 3");
  Key(policies).SetDword(u"LogEventsLevel", 0);
  Expect(1, false, "Policies 0 before Default 3");
  Expect(0, true, "Policies 0 before Default 3");
  Key(ostrel).SetString(u"LogEventsLevel", u"7");
  Expect(1, false, "REG_SZ skipped");
  Key(policies).SetQword(u"LogEventsLevel", 7);
  Expect(3, true, "8-byte value skipped");
  Expect(4, false, "8-byte value skipped");
  Key(ostrel).SetDword(u"LogEventsLevel", 0xFFFFFFFF);
  Expect(4, true, "the first key wins");
}

TEST_F(Levels, HostSource) {
  UseFakeClient(0);  // never asked while the host answers
  RegisterHost<FakeInfo>();
  g_status = 0;
  g_level = 3;
  Expect(3, true, "host 3");
  Expect(4, false, "host 3");
  g_status = static_cast<HRESULT>(0x80070002);
  Expect(2, false, "negative status");
  Expect(1, true, "negative status");
  g_status = 0;
  g_level = 2;
  g_logInside = true;  // both events arrive, the inner one at level 1 without a query
  ASSERT_EQ(Log(2, 4, 0x40000001), S_OK);
  std::string a = Next(), b = Next();
  EXPECT_NE(a.find("event=0x40000077"), std::string::npos) << a;
  EXPECT_NE(b.find("event=0x40000001"), std::string::npos) << b;
  EXPECT_EQ(ClientCalls(), "");
}

TEST_F(Levels, HostWithoutServerInfoUsesTheRegistry) {
  UseFakeClient(3);
  RegisterHost<BareHost>();
  Key(u"SOFTWARE\\Veltrane\\Policies").SetDword(u"LogEventsLevel", 2);
  Expect(2, true, "registry 2");
  Expect(3, false, "registry 2");
  EXPECT_EQ(ClientCalls(), "");
}

TEST_F(Levels, ClientApiSource) {
  UseFakeClient(2);
  Key(u"SOFTWARE\\Veltrane\\Policies").SetDword(u"LogEventsLevel", 0);  // not the source
  Expect(2, true, "client 2");
  Expect(3, false, "client 2");
  // CVLLog makes one object per event: one VLFPInit per source, VLFPTerm when it goes.
  EXPECT_EQ(ClientCalls(), "init term init term ");
  setenv("VL_FAKECLIENT_STATUS", "0x80070002", 1);
  Expect(2, false, "negative status");

  vl::ComPtr<Ivleventlog> log = evtest::NewObject();
  ASSERT_TRUE(log);
  std::ofstream(clientFile_, std::ios::trunc).close();
  EXPECT_EQ(log->LogEvent(u"{FB4CA59D-9C36-4DA7-A1E8-E0E3FA7A77A0}", 1, 4, 0, 1, 0, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(log->LogEvent(u"{FB4CA59D-9C36-4DA7-A1E8-E0E3FA7A77A0}", 1, 4, 0, 2, 0, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(ClientCalls(), "init ");
  log.Reset();
  EXPECT_EQ(ClientCalls(), "init term ");
  Next();
  Next();
}

}  // namespace
