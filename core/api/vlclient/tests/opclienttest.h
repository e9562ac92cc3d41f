// The fixture of the operation tests: the host object in this process with CVLRpcHost
// listening, the multiplexor over test vendor 1 (one reader in the console session 3)
// and the test operation for both operation classes; clients are separate processes.
// The test operation's journal is read by process ("P<pid> ..." lines).
#pragma once
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "clienttest.h"
#include "vlcommon/regkeys.h"
#include "vldevmanager/tests/modules/testop.h"
#include "vldevmanager/tests/modules/testvendor.h"
#include "vlinterfaces/multiplexor.h"
#include "vlplatform/session.h"
#include "vltest/wait.h"

namespace cltest {

inline constexpr ULONG kSession = 3;
inline constexpr GUID kReader = vl::GuidLiteral("5EAD0000-0001-4001-8000-000000000000");
inline const std::string kVendor = std::string(VL_DEVVENDOR_TEST_MODULE_DIR) + "/libvltestvendor1.so";

// Test vendor 1 with one reader in the console session kSession, the test operation
// module and the callback proxy, added to the components of a host fixture Base; the
// derived fixture registers the operation classes it needs (AddRegular(..., VL_TEST_OP_MODULE)).
template <class Base>
class WithTestDevices : public Base {
 protected:
  void AddComponents() override {
    Base::AddComponents();
    vendor_ = dlopen(kVendor.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vendor_, nullptr) << dlerror();
    reinterpret_cast<PFN_VLTestVendorReset>(dlsym(vendor_, "VLTestVendorReset"))();
    raise_ = reinterpret_cast<PFN_VLTestVendorRaise>(dlsym(vendor_, "VLTestVendorRaise"));
    auto setReaders = reinterpret_cast<PFN_VLTestVendorSetReaders>(dlsym(vendor_, "VLTestVendorSetReaders"));
    setReaders(kSession, &kReader, 1);
    // The console session, where the vendor's events without a session go.
    vl::session::SessionInfo console;
    console.id = kSession;
    console.console = console.connected = console.active = true;
    console.uid = getuid();
    console.user = "u" + std::to_string(getuid());
    ASSERT_EQ(vl::session::WriteSessionTable({console}), ERROR_SUCCESS);
    op_ = dlopen(VL_TEST_OP_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(op_, nullptr) << dlerror();
    reinterpret_cast<PFN_VLTestOpReset>(dlsym(op_, "VLTestOpReset"))();
    scriptOf_ = reinterpret_cast<PFN_VLTestOpScriptOf>(dlsym(op_, "VLTestOpScriptOf"));
    // The callback proxy of the transport, for the managers.
    ASSERT_EQ(cltest::RegisterModule(vl::paths::ModuleDir() + "/libvlcallback.so"), S_OK);
    Base::AddSystem(u"CVLMultiplexor", CLSID_VLMultiplexor, VL_DEVMANAGER_MODULE);
    Base::AddComponent(vlcore::kDevVendorComponentsKey, u"Vendor1", CLSID_TestVendor1, kVendor);
  }
  void TearDown() override {
    Base::TearDown();
    if (op_) dlclose(op_);
    if (vendor_) dlclose(vendor_);
    op_ = vendor_ = nullptr;
  }

  void* vendor_ = nullptr;
  void* op_ = nullptr;
  PFN_VLTestVendorRaise raise_ = nullptr;
  PFN_VLTestOpScriptOf scriptOf_ = nullptr;
};

class ClientOperationsTest : public WithTestDevices<HostProcessTest> {
 protected:
  void AddComponents() override {
    WithTestDevices::AddComponents();
    if (HasFatalFailure()) return;
    AddRegular(u"Op1", VLTYPE_GetTemplateOp, VL_TEST_OP_MODULE);
    AddRegular(u"Op2", VLTYPE_RegisterOp, VL_TEST_OP_MODULE);
  }
  void SetUp() override {
    WithTestDevices::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return Has("V1 Init"); })) << "the vendor was not loaded";
  }

  static bool WaitFor(const std::function<bool()>& done) { return vltest::WaitFor(done); }
  bool Has(const std::string& line) {
    for (const std::string& l : cltest::ReadLines(journal_))
      if (l == line) return true;
    return false;
  }
  // The test operation's lines of pid, without the "P<pid> " prefix.
  std::vector<std::string> OpLines(pid_t pid) {
    std::string prefix = "P" + std::to_string(pid) + " ";
    std::vector<std::string> out;
    for (const std::string& l : cltest::ReadLines(journal_))
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  static ULONG HandleOf(const std::string& answer) { return std::stoul(answer.substr(answer.rfind(' ') + 1)); }
  // The operations of pid report their result (3/0 with the two ULONG parameters) after
  // the reader event of type `after`.
  void ScriptResult(pid_t pid, ULONG after, ULONG id0, ULONG v0, ULONG id1, ULONG v1) {
    VLTestOpScript* s = scriptOf_(static_cast<ULONG>(pid));
    s->resultOn = after;
    s->resultCount = 2;
    s->resultIds[0] = id0;
    s->resultValues[0] = v0;
    s->resultIds[1] = id1;
    s->resultValues[1] = v1;
  }
};

}  // namespace cltest
