// The vlremotedev module as the multiplexor finds it: registration writes the manager's
// device-controller value, the class factory serves the manager, unregistration removes
// the value again. The shipped manager carries its remote-desktop engine: it listens on
// the relay socket while it lives.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <sys/stat.h>

#include <string>

#include "remote/vlremotedev/src/tsmanager.h"
#include "vlcommon/regkeys.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace {

class RemoteDevModule : public vltest::RootTest {};

TEST_F(RemoteDevModule, RegistersAndServesTheManager) {
  // RTLD_NOW resolves every symbol when the module loads, so a missing dependency fails here with
  // dlerror's text rather than on a later call. RTLD_LOCAL keeps the module's symbols out of the
  // global lookup.
  void* lib = dlopen(VL_REMOTEDEV_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Fn = HRESULT (*)();
  using GetClass = HRESULT (*)(REFCLSID, REFIID, void**);
  // The three entry points are found by name and cast to the signatures a loader of this module
  // calls them with.
  auto reg = reinterpret_cast<Fn>(dlsym(lib, "DllRegisterServer"));
  auto unreg = reinterpret_cast<Fn>(dlsym(lib, "DllUnregisterServer"));
  auto get = reinterpret_cast<GetClass>(dlsym(lib, "DllGetClassObject"));
  ASSERT_TRUE(reg && unreg && get);

  // The engine's listening socket lives at this path. It must exist while the manager lives and be
  // gone once it is released.
  const std::string relaySocket = vl::paths::RunDir() + "/vlchnl/relay.sock";
  ASSERT_EQ(reg(), S_OK);
  const std::u16string name = u"{A27772FA-0B68-4195-85BF-6E90655A66C3}";
  {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kDevVendorComponentsKey, vl::KEY_READ, k), ERROR_SUCCESS);
    std::u16string value;
    ASSERT_EQ(k.QueryString(name, value), ERROR_SUCCESS);
    // The value must start with the braced name followed by a colon. substr(0, name.size() + 1)
    // takes exactly those characters.
    EXPECT_EQ(value.substr(0, name.size() + 1), name + u":");
    EXPECT_NE(value.find(u"vlremotedev"), std::u16string::npos) << "the module path follows the colon";
  }

  {
    vl::ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(CLSID_VLTSDeviceManager, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf())), S_OK);
    vl::ComPtr<IADDeviceManager2> mgr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IADDeviceManager2, reinterpret_cast<void**>(mgr.GetAddressOf())),
              S_OK);
    VL_DEVICE_MANAGER_INFO info;
    ASSERT_EQ(mgr->GetInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.szBrand), u"Trillo. Virtual Device");
    // n starts at 7 so that a call leaving it untouched cannot pass. Session 5 has no readers, so
    // GetDeviceCount must write 0.
    ULONG n = 7;
    EXPECT_EQ(mgr->GetDeviceCount(5, &n), S_OK);
    EXPECT_EQ(n, 0u);
    struct stat st;
    ASSERT_EQ(lstat(relaySocket.c_str(), &st), 0) << "the remote-desktop engine listens";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  // Both ComPtrs were released at the closing brace, which ends the manager and its engine. So the
  // socket path has to be gone by now.
  struct stat st;
  EXPECT_NE(lstat(relaySocket.c_str(), &st), 0) << "and stops with the manager";

  ASSERT_EQ(unreg(), S_OK);
  vl::RegKey k;
  std::u16string value;
  // Unregistering may remove the whole key. Only when the key still opens is the single value
  // checked to be absent.
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kDevVendorComponentsKey, vl::KEY_READ, k) == ERROR_SUCCESS) {
    EXPECT_NE(k.QueryString(name, value), ERROR_SUCCESS);
  }
  dlclose(lib);
}

}  // namespace
