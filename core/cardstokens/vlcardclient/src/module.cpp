// The module of libvlcardclient.so: its one class CVLCardRpcHost and the four COM exports.
#include "rpchost.h"

CVLComModule _Module(GUID_NULL, u"vlcardclient");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_CVLCardRpcHost, vlcardclient::CVLCardRpcHost)

#include "vlcommon/trace.h"
#include "vlplatform/paths.h"

namespace {
// The trace file of a process of the system account ends in ".Sys", any other in ".Usr".
const bool g_traceSuffix = (VLTraceNS::SetFileSuffix(vl::paths::IsSystemAccount() ? u".Sys" : u".Usr"), true);
}  // namespace
