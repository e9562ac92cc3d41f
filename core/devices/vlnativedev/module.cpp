// libvlnativedev.so: the native reader controller.
#include "vlcommon/commodule.h"
#include "vlnativedev/src/nativedev.h"

CVLComModule _Module(GUID_NULL, u"vlnativedev");

VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_VLFPDeviceManager2, CVLFPDeviceManager2)
