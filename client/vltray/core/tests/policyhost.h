// A host child (vlhostproc -Foreground) with the real policy provider and policy-query
// components, for the tests of the agent's policy reads.
#pragma once
#include "vlclient/tests/clienttest.h"
#include "vlcommon/regkeys.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vltraytest {

// Values the provider answers as set (result 0) and as machine defaults (result 1).
inline constexpr char16_t kMachinePolicyKey[] = u"SOFTWARE\\Policies\\Veltrane\\Ostrel";
inline constexpr char16_t kMachineDefaultsKey[] = u"SOFTWARE\\Veltrane\\Policies";

class PolicyHostTest : public cltest::ChildHostTest {
 protected:
  void SetUp() override {
    ChildHostTest::SetUp();
    if (HasFatalFailure()) return;
    static constexpr CLSID kPolicySettings = vl::GuidLiteral("05BFB732-EBDE-40A3-A4C5-6EA1E9AAA805");
    vl::RegKey list;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kSysComponentsKey, vl::KEY_ALL_ACCESS, list),
              ERROR_SUCCESS);
    ASSERT_EQ(list.SetString(u"CServerInfo", vl::GuidToWString(CLSID_ServerInfo) + u":" +
                                                  vl::W(vl::paths::ModuleDir() + "/libvlserverinfo.so")),
              ERROR_SUCCESS);
    ASSERT_EQ(list.SetString(u"CVLPolicySettings", vl::GuidToWString(kPolicySettings) + u":" +
                                                        vl::W(vl::paths::ModuleDir() + "/libvlpolicysettings.so")),
              ERROR_SUCCESS);
  }
};

}  // namespace vltraytest
