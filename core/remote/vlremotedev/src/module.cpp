// The vlremotedev module: its module object and exports. The device manager class is
// added to the class table once it exists; until then no class is served.
#include "vlcommon/commodule.h"

namespace {
// {63AB0E52-68E5-4D57-A4A6-53F622B34CB6}
constexpr GUID kModuleAppId = vl::GuidLiteral("63AB0E52-68E5-4D57-A4A6-53F622B34CB6");
}  // namespace

CVLComModule _Module(kModuleAppId, u"vlremotedev");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
