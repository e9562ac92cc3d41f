// libvlupekdev.so: the TouchChip sensor controller.
#include "vlupekdev/src/upekmanager.h"
#include "vlcommon/commodule.h"

CVLComModule _Module(GUID_NULL, u"vlupekdev");

VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_UpekPtFPDeviceManager, CUpekPtFPDeviceManager)
