// The vlserverinfo module: its class object, registration and uninstall clean-up lines.
#include "vlcommon/commodule.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlserverinfo/src/serverinfo.h"

CVLComModule _Module(GUID_NULL, u"vlserverinfo");
VL_IMPLEMENT_COM_SERVER_CLASS_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_ServerInfo, vlsi::CServerInfo)

namespace {
constexpr char16_t kLogonSettings[] = u"{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}";
}

// Registration stops at the first failure, so the logon-settings subkey under the proprietary key
// is created only after the module has initialised and registered; a failed key creation is
// returned as its Win32 HRESULT, otherwise the registration result is.
VL_COM_EXPORT HRESULT DllRegisterServer() {
  return vl::Guard([]() -> HRESULT {
    HRESULT hr = _Module.EnsureInit();
    if (SUCCEEDED(hr)) hr = _Module.RegisterServer(false, nullptr);
    if (FAILED(hr)) return hr;
    vl::RegKey key;
    LSTATUS st = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, std::u16string(vlsi::kProprietaryKey) + kLogonSettings,
                                    vl::KEY_READ | vl::KEY_WRITE, key);
    return st != ERROR_SUCCESS ? HRESULT_FROM_WIN32(st) : hr;
  });
}

VL_COM_EXPORT HRESULT DllUnregisterServer() {
  return vl::Guard([]() -> HRESULT {
    HRESULT hr = _Module.EnsureInit();
    if (FAILED(hr)) return hr;
    {
      vl::RegKey key;
      // The logon-settings tree is deleted only when the proprietary key opens; a missing key is
      // skipped without failing unregistration.
      if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlsi::kProprietaryKey, vl::KEY_READ | vl::KEY_WRITE, key) ==
          ERROR_SUCCESS)
        key.DeleteTree(kLogonSettings);
    }
    // Four HKLM policy and client keys and the cache file under the state directory are queued as
    // clean-up lines before the server itself is unregistered.
    for (const char16_t* k : {u"SOFTWARE\\Veltrane\\Policies\\CommonSettings", u"SOFTWARE\\Veltrane\\Policies\\Applications",
                              u"SOFTWARE\\Veltrane\\Applications\\Logon\\CachedInfo", u"SOFTWARE\\Veltrane\\Client\\Configuration\\"})
      AddCleanupLine(u"HKLM", k, 8, nullptr);
    std::u16string cache = vl::W(vl::paths::StateDir()) + u"/" + vlsi::kCacheFileName;
    AddCleanupLine(u"FILE", cache.c_str(), 1, nullptr);
    return _Module.UnRegisterServer(nullptr);
  });
}
