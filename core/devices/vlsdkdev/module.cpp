// libvlsdkdev.so and libvlsdkdevx.so: the reader-driver controllers, one source built
// once per controller (VLSDKDEV_SECOND selects the second).
#include "vlcommon/commodule.h"
#include "vlsdkdev/src/sdkmanager.h"

#ifdef VLSDKDEV_SECOND
using CSdkTraits = CVlsdkdevxTraits;
using CSdkManager = CVlreaderdrvFPDeviceManagerX;
CVLComModule _Module(GUID_NULL, u"vlsdkdevx");
#else
using CSdkTraits = CVlsdkdevTraits;
using CSdkManager = CVlreaderdrvFPDeviceManager;
CVLComModule _Module(GUID_NULL, u"vlsdkdev");
#endif

VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CSdkTraits::kClsid, CSdkManager)
