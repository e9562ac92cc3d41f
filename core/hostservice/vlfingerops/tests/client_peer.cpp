// The client process of the capture tests: a callback object registered with the callback
// transport, marshalled and subscribed. Prints "packet <hex>" once, then "event <hex>"
// (the event's DER form) for every delivery, in delivery order. Reads "quit" on stdin.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "vlcommon/datacallback.h"
#include "vlcommon/operevent.h"
#include "vlplatform/com.h"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Hex(const BYTE* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

class CRecordingCallback : public CVLDataCallback {
 public:
  HRESULT InternalOnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* params) override {
    CVLOperEvent ev(h, count, params);
    CHeapBlob out;
    ev.Encode(&out);
    Say("event " + Hex(out.pbData, out.cbData));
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
  Say("packet " + Hex(packet.pbData, packet.cbData));
  for (std::string line; std::getline(std::cin, line);)
    if (line == "quit") break;
  raw->StopListening();
  cb.Reset();
  vlcallback::TermOutprocCallback();
  return 0;
}
