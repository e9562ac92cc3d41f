// The client process of the capture tests: a callback object registered with the callback
// transport, marshalled and subscribed. Prints "packet <hex>" once, then "event <hex>"
// (the event's DER form) for every delivery, in delivery order. Reads "quit" on stdin.
#include <string>

#include "vlcommon/datacallback.h"
#include "vlcommon/operevent.h"
#include "vlplatform/com.h"
#include "vltest/files.h"
#include "vltest/peerline.h"

namespace {

using vltest::peer::Say;

class CRecordingCallback : public CVLDataCallback {
 public:
  HRESULT InternalOnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* params) override {
    CVLOperEvent ev(h, count, params);
    CHeapBlob out;
    ev.Encode(&out);
    Say("event " + vltest::ToHex(out.pbData, out.cbData, ""));
    return S_OK;
  }
  HRESULT StartListening() override { return vlcallback::SubscribeToOutprocEvents(this); }
  HRESULT StopListening() override { return vlcallback::UnsubscribeFromOutprocEvents(this); }
  ~CRecordingCallback() override { vlcallback::UnregisterCallback(this); }
};

}  // namespace

int main() {
  HRESULT hr = vlcallback::InitOutprocCallback();
  if (FAILED(hr)) {
    Say("error init");
    return 1;
  }
  vl::ComPtr<IVLDataCallback> cb;
  vl::CreateComInstance<CRecordingCallback>(cb.ReleaseAndGetAddressOf());
  auto* raw = static_cast<CRecordingCallback*>(cb.Get());
  vlcallback::RegisterCallback(raw);
  CHeapBlob packet;
  if (FAILED(raw->MarshalInterface(packet, IID_IVLDataCallback, MSHCTX_LOCAL)) || FAILED(raw->StartListening())) {
    Say("error marshal");
    return 1;
  }
  Say("packet " + vltest::ToHex(packet.pbData, packet.cbData, ""));
  vltest::peer::Serve([](const std::string&, std::istringstream&) {});
  raw->StopListening();
  cb.Reset();
  vlcallback::TermOutprocCallback();
  return 0;
}
