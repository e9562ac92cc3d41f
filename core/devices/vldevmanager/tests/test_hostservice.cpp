// The multiplexor in a real host: vlhostproc -Foreground as a child process in a fresh
// root, the multiplexor registered by its own DllRegisterServer and aggregated from
// SysComponents, its vendors initialised by the start-up work item, and at the stop
// every manager released before any vendor module is unloaded.
#include <optional>

#include "devtest.h"
#include "vlhostproc/tests/hostchild.h"
#include "vlhostproc/tests/modules/testitf.h"

namespace {

using vltest::DevTest;

const std::u16string kSysMux = u"CVLMultiplexor";

class HostService : public DevTest {
 protected:
  void TearDown() override {
    host_.reset();
    if (module_) dlclose(module_);
    DevTest::TearDown();
  }

  HRESULT CallExport(const char* name) {
    if (!module_) module_ = dlopen(VL_DEVMANAGER_MODULE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module_, nullptr) << dlerror();
    auto fn = reinterpret_cast<PFN_DllRegisterServer>(dlsym(module_, name));
    EXPECT_NE(fn, nullptr);
    HRESULT hr = fn ? fn() : E_FAIL;
    vl::RegResetCache();
    return hr;
  }
  static std::u16string SysValue() {
    std::u16string v;
    vl::RegGetString(vl::HKEY_LOCAL_MACHINE, vlcore::kSysComponentsKey, kSysMux, v);
    return v;
  }

  void Spawn() {
    host_.emplace(root_ + "/stderr.txt");
    ASSERT_TRUE(host_->Start());
  }
  bool Exited(int* status) { return host_->Exited(status); }
  std::string Stderr() const { return host_->Stderr(); }

  void* module_ = nullptr;
  std::optional<vltest::HostChild> host_;
};

TEST_F(HostService, RegisteredLoadedAndReleasedBeforeItsVendorsAreUnloaded) {
  ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
  char real[PATH_MAX];
  ASSERT_NE(realpath(VL_DEVMANAGER_MODULE, real), nullptr);
  EXPECT_EQ(SysValue(), u"{32B2A7BF-86FB-4194-90F9-0DDB6CC25581}:" + vl::W(real));

  Register(u"Vendor1", CLSID_TestVendor1, vltest::VendorPath(1));
  Register(u"Vendor2", CLSID_TestVendor2, vltest::VendorPath(2));
  {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kSysComponentsKey, vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"Listener", vl::GuidToWString(CLSID_TestHostListener) + u":" +
                                           vl::W(std::string(VL_HOST_LISTENER_MODULE))),
              ERROR_SUCCESS);
  }
  // The test's own copies are not loaded: the child unloads the modules for real.
  for (int n = 1; n <= 3; ++n) dlclose(std::exchange(V(n).handle, nullptr));
  std::remove(journal_.c_str());

  Spawn();
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return (Count("V1 Init") && Count("V2 Init")) || Exited(&status); })) << Stderr();
  ASSERT_NE(host_->Pid(), 0) << Stderr();
  ASSERT_TRUE(WaitFor([&] { return vltest::HostChild::Serving(); })) << Stderr();

  host_->Terminate();
  ASSERT_TRUE(WaitFor([&] { return Exited(&status); })) << Stderr();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Stderr();

  std::vector<std::string> vendorLines;
  for (const std::string& l : Journal())
    if (l.rfind("V", 0) == 0) vendorLines.push_back(l);
  EXPECT_EQ(vendorLines,
            (std::vector<std::string>{"V1 Init", "V2 Init", "V1 Released", "V2 Released", "V1 Unloaded", "V2 Unloaded"}));

  ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
  EXPECT_EQ(SysValue(), u"");
}

}  // namespace
