// The RPC server component built into the test: the kiosk logon mode, the endpoint held
// by a live listener, and the caller's identity in the manager frame.
#include <gtest/gtest.h>

#include "hostbinding.h"
#include "vlclient/src/managerframe.h"
#include "vlclient/src/rpchost.h"
#include "vlplatform/registry.h"
#include "vltest/root.h"

namespace {

using vlclient::KioskLogonMode;

constexpr char16_t kPolicyKey[] = u"SOFTWARE\\Policies\\Veltrane\\Ostrel";
constexpr char16_t kLocalKey[] = u"SOFTWARE\\Veltrane\\Kiosk\\Logon";

class RpcHostTest : public vltest::RootTest {
 protected:
  static bool Listens() { return cltest::HostBinding().Listens(); }
};

TEST_F(RpcHostTest, KioskLogonModePolicyFirstDwordOnly) {
  enum Value { None, Zero, One, StringOne };
  struct Case {
    Value policy, local;
    KioskLogonMode mode;
  } cases[] = {
      {One, Zero, KioskLogonMode::On},       {Zero, One, KioskLogonMode::Off},
      {None, One, KioskLogonMode::On},       {None, None, KioskLogonMode::Off},
      {StringOne, Zero, KioskLogonMode::Off}, {StringOne, One, KioskLogonMode::On},
      {One, None, KioskLogonMode::On},
  };
  auto set = [](const char16_t* key, Value v) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    k.DeleteValue(u"KioskLogon");
    if (v == Zero || v == One) {
      ASSERT_EQ(k.SetDword(u"KioskLogon", v == One ? 1 : 0), ERROR_SUCCESS);
    } else if (v == StringOne) {
      ASSERT_EQ(k.SetString(u"KioskLogon", u"1"), ERROR_SUCCESS);
    }
  };
  for (const Case& c : cases) {
    set(kPolicyKey, c.policy);
    set(kLocalKey, c.local);
    vlclient::ResetKioskLogonMode();
    EXPECT_EQ(vlclient::GetKioskLogonMode(), c.mode) << "policy " << c.policy << " local " << c.local;
  }
  // Read once: a change after the first read is not seen by new listeners.
  set(kPolicyKey, One);
  vlclient::ResetKioskLogonMode();
  set(kPolicyKey, Zero);
  vl::ComPtr<IVLRpcListener> listener;
  ASSERT_EQ(vl::CreateComInstance<vlclient::CVLRpcHost>(listener.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(vlclient::GetKioskLogonMode(), KioskLogonMode::On);
}

TEST_F(RpcHostTest, ASecondListenerOnTheLiveEndpointIsRefused) {
  vl::ComPtr<IVLRpcListener> first, second;
  ASSERT_EQ(vl::CreateComInstance<vlclient::CVLRpcHost>(first.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(vl::CreateComInstance<vlclient::CVLRpcHost>(second.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(first->StartListening(), S_OK);
  EXPECT_EQ(second->StartListening(), HRESULT_FROM_WIN32(RPC_S_DUPLICATE_ENDPOINT));
  EXPECT_EQ(first->StartListening(), HRESULT_FROM_WIN32(RPC_S_DUPLICATE_ENDPOINT));
  // The refused starts leave the live listener serving; once it has stopped, the
  // endpoint is free again.
  EXPECT_TRUE(Listens());
  EXPECT_EQ(second->Stop(), S_OK);
  EXPECT_EQ(first->Stop(), S_OK);
  EXPECT_FALSE(Listens());
  EXPECT_EQ(second->StartListening(), S_OK);
  EXPECT_TRUE(Listens());
  EXPECT_EQ(second->Stop(), S_OK);
}

TEST(ManagerFrame, ImpersonationIsTheCallersTokenForTheScope) {
  vl::sec::TokenPtr caller = vl::sec::TokenForUnixIdentity(65534, 65534, 0);
  uid_t inside = 0;
  error_status_t st = vlclient::ManagerFrame("test", [&] {
    vl::sec::CallerTokenScope call(caller, vl::sec::CallKind::Rpc);
    {
      vlclient::CallerImpersonation<70> as;
      inside = vl::sec::ThreadToken() ? vl::sec::ThreadToken()->uid : 0;
    }
    EXPECT_EQ(vl::sec::ThreadToken(), nullptr);
    return S_OK;
  });
  EXPECT_EQ(st, 0x00FF0000u);
  EXPECT_EQ(inside, 65534u);
  // Outside a call there is no caller to act as.
  st = vlclient::ManagerFrame("test", [&] {
    vlclient::CallerImpersonation<0> as;
    return S_OK;
  });
  EXPECT_EQ(st, static_cast<error_status_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)));
  EXPECT_EQ(vl::sec::ThreadToken(), nullptr);
}

}  // namespace
