// libvldevmanager.so: the device multiplexor, a system component of the host service.
#include "vlcommon/commodule.h"
#include "vldevmanager/src/multiplexorobject.h"

CVLComModule _Module(GUID_NULL, u"vldevmanager");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_VLMultiplexor, CVLMultiplexor)
