// The test build of the outside-services stand-in (vloutside/fake.h).
#include "vlcommon/commodule.h"

CVLComModule _Module(GUID_NULL, u"vloutsidefake");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
