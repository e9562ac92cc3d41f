// The shipped build of the outside-services stand-in.
#include "vlcommon/commodule.h"

CVLComModule _Module(GUID_NULL, u"vloutside");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
