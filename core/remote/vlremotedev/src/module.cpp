// The vlremotedev module: its module object, exports and class table. The device
// manager's remote-desktop slot holds the engine over the relay socket.
#include "rdpengine.h"
#include "tsmanager.h"
#include "vlcommon/commodule.h"

namespace {
// {63AB0E52-68E5-4D57-A4A6-53F622B34CB6}
constexpr GUID kModuleAppId = vl::GuidLiteral("63AB0E52-68E5-4D57-A4A6-53F622B34CB6");

const bool g_rdpEngine = [] {
  CVLTSDeviceManager::SetEngineFactory(VlChnlEngineSlot::RemoteDesktop, [](IVLChnlEventSink* sink) {
    return std::unique_ptr<CVLServerVCEngineBase>(new CVLServerVCEngine(sink));
  });
  return true;
}();
}  // namespace

CVLComModule _Module(kModuleAppId, u"vlremotedev");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_VLTSDeviceManager, CVLTSDeviceManager)
