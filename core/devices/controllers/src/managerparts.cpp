#include "vldevfw/managerparts.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "vlcommon/datacallback.h"
#include "vldevfw/devicemanager.h"
#include "vlplatform/clock.h"
#include "vlplatform/comenum.h"
#include "vlplatform/comptr.h"
#include "vlplatform/guid.h"

namespace vldevfw {

bool InConsoleSession(ULONG session, VLTraceNS::CTraceScope& scope) {
  if (session == kAnySession || session == vlcore::GetActiveConsoleSessionId()) return true;
  scope.Trace(0, "This type of device work only with console session!!!!");
  return false;
}

std::optional<GUID> ReaderGuidOf(const VL_DEVICE_INFO& info) {
  size_t n = 0;
  while (n < std::size(info.szDevUID) && info.szDevUID[n]) ++n;
  return vl::GuidFromWString(std::u16string_view(info.szDevUID, n));
}

VL_OPER_EVENT MakeOperEvent(const CLSID& vendor, ULONG group, ULONG code, LONG session, const GUID& devUID) {
  VL_OPER_EVENT h;
  std::memset(&h, 0, sizeof h);
  h.VendorUID = vendor;
  GetSystemTimeAsFileTime(&h.TimeStamp);
  h.uGroup = group;
  h.uType = code;
  h.SessionID = session;
  h.DevUID = devUID;
  return h;
}

bool ConsoleEventCode(ULONG message, ULONG* code) {
  if (message == VL_WTS_CONSOLE_CONNECT) {
    *code = AD_DMEVENT_DEVICE_CONNECTED;
  } else if (message == VL_WTS_CONSOLE_DISCONNECT) {
    *code = AD_DMEVENT_DEVICE_DISCONNECTED;
  } else {
    return false;
  }
  return true;
}

HRESULT NotifySink(IUnknown* mux, const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params,
                   VLTraceNS::CTraceScope& scope) {
  if (!mux) {
    scope.Trace(0, "m_pMux == NULL");
    return S_OK;
  }
  scope.Trace(0, "Notifying...");
  vl::ComPtr<IVLDataCallback> sink;
  HRESULT r = mux->QueryInterface(IID_IVLDataCallback, reinterpret_cast<void**>(sink.GetAddressOf()));
  if (FAILED(r)) return r;
  return sink->OnEvent(header, count, params);
}

HRESULT AnswerDeviceEnum(std::vector<GUID> ids, IUnknown** devices, VLTraceNS::CTraceScope& scope) {
  const size_t n = ids.size();
  if (n) {
    vl::ComPtr<IEnumGUID> e;
    HRESULT r = vl::CreateEnumGUID(std::move(ids), e.GetAddressOf());
    if (FAILED(r)) return r;
    *devices = e.Detach();
  }
  scope.Trace(0, "Done, DevCount=%d", static_cast<int>(n));
  return S_FALSE;
}

}  // namespace vldevfw
