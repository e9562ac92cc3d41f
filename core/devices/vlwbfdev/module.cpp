// libvlwbfdev.so: the WBF device controller.
#include "vlcommon/commodule.h"
#include "vlcommon/trace.h"
#include "vlwbfdev/src/wbfmanager.h"
#include "vlwinbio/src/wbfconfig.h"

CVLComModule _Module(GUID_NULL, u"vlwbfdev");

VL_IMPLEMENT_COM_SERVER_CLASS_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_WbfFPDeviceManager, CWbfFPDeviceManager)

// The biometric service's entries of the attached units first (its result is not used),
// then the component value.
VL_COM_EXPORT HRESULT DllRegisterServer() {
  return ::vl::Guard([&] {
    vlwbf::RegisterDevices();
    HRESULT hr = _Module.EnsureInit();
    return FAILED(hr) ? hr : _Module.RegisterServer(false, nullptr);
  });
}

VL_COM_EXPORT HRESULT DllUnregisterServer() {
  return ::vl::Guard([&] {
    HRESULT hr = _Module.EnsureInit();
    return FAILED(hr) ? hr : _Module.UnRegisterServer(nullptr);
  });
}

extern "C" __attribute__((visibility("default"))) DWORD WbfCleanup() {
  VL_TRACE_SCOPE("WbfCleanup");
  return vlwbf::WbfCleanup();
}
