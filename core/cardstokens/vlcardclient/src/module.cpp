// The module of libvlcardclient.so: its one class CVLCardRpcHost and the four COM exports.
#include "rpchost.h"

CVLComModule _Module(GUID_NULL, u"vlcardclient");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_CVLCardRpcHost, vlcardclient::CVLCardRpcHost)
