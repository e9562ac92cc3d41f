// A card-event subscriber process for the tests: a callback object on the callback
// transport, subscribed to an engine over its RPC endpoint.
//   subscribe <endpoint> <server uid> <group> <declared pid> <winner pid>
//        "hr <HRESULT> cookie <n>"; then every event as "ev <code> <reader or -> <ns>"
//        (CLOCK_MONOTONIC at delivery). On code -1 it names <winner pid> with
//        SCE_SetWinner (0: it does not answer) and says "winner <HRESULT>".
//   unsubscribe <cookie>   "hr <HRESULT>"
// It is killed to play a dead subscriber.
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "vlcardclient/rpcvlcardclient.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/rpc.h"
#include "vlplatform/text.h"
#include "vltest/peerline.h"

namespace r = vlcardclient::rpc;

namespace {

handle_t g_binding = nullptr;
std::atomic<ULONG> g_winner{0};
// Events wait until the answer to "subscribe" is out, so they follow it.
std::mutex g_m;
std::condition_variable g_cv;
bool g_answered = false;

class CSubscriber : public CVLDataCallback {
 public:
  HRESULT InternalOnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* p) override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (!h || !count || !p) return S_OK;
    {
      std::unique_lock<std::mutex> l(g_m);
      g_cv.wait(l, [] { return g_answered; });
    }
    const LONG code = static_cast<LONG>(p[0].EvParamID);
    std::string reader = p[0].EvValue.VarType == VLVAR_STRING ? vl::U8(p[0].EvValue.pwszVal) : "";
    vltest::peer::Say("ev " + std::to_string(code) + " " + (reader.empty() ? "-" : reader) + " " +
                      std::to_string(ts.tv_sec * 1000000000LL + ts.tv_nsec));
    if (code == -1 && g_winner.load()) {
      HRESULT hr = E_FAIL;
      try {
        hr = r::HResultFromStatus(r::SCE_SetWinner(g_binding, g_winner.load(), u""));
      } catch (const vl::rpc::RpcException& e) {
        hr = HRESULT_FROM_WIN32(e.Code());
      }
      vltest::peer::Say("winner " + vltest::peer::Hr(hr));
    }
    return S_OK;
  }
  HRESULT StartListening() override { return vlcallback::SubscribeToOutprocEvents(this); }
  HRESULT StopListening() override { return vlcallback::UnsubscribeFromOutprocEvents(this); }
};

HRESULT Subscribe(const std::string& endpoint, uid_t serverUid, ULONG group, ULONG pid, ULONG* cookie,
                  vl::ComPtr<IVLDataCallback>& keep) {
  WCHAR* text = nullptr;
  RPC_STATUS s = RpcStringBindingComposeW(nullptr, u"ncalrpc", nullptr, vl::W(endpoint).c_str(), nullptr, &text);
  if (s == 0) s = RpcBindingFromStringBindingW(text, &g_binding);
  RpcStringFreeW(&text);
  if (s == 0) s = vl::rpc::BindingRequireServerUid(g_binding, serverUid);
  if (s != 0) return HRESULT_FROM_WIN32(s);
  HRESULT hr = vlcallback::InitOutprocCallback();
  if (FAILED(hr)) return hr;
  if (FAILED(hr = vl::CreateComInstance<CSubscriber>(keep.ReleaseAndGetAddressOf()))) return hr;
  auto* raw = static_cast<CSubscriber*>(keep.Get());
  if (FAILED(hr = vlcallback::RegisterCallback(raw))) return hr;
  CHeapBlob packet;
  if (FAILED(hr = raw->MarshalInterface(packet, IID_IVLDataCallback, MSHCTX_LOCAL))) return hr;
  if (FAILED(hr = raw->StartListening())) return hr;
  try {
    return r::HResultFromStatus(r::SCE_Subscribe(g_binding, u"subscriber", pid, group, packet.cbData, packet.pbData, cookie));
  } catch (const vl::rpc::RpcException& e) {
    return HRESULT_FROM_WIN32(e.Code());
  }
}

}  // namespace

int main() {
  vl::ComPtr<IVLDataCallback> callback;
  vltest::peer::Serve([&](const std::string& cmd, std::istringstream& args) {
    if (cmd == "subscribe") {
      std::string endpoint;
      uid_t uid = 0;
      ULONG group = 0, pid = 0, winner = 0, cookie = 0;
      args >> endpoint >> uid >> group >> pid >> winner;
      g_winner = winner;
      const HRESULT hr = Subscribe(endpoint, uid, group, pid, &cookie, callback);
      vltest::peer::Say("hr " + vltest::peer::Hr(hr) + " cookie " + std::to_string(cookie));
      std::lock_guard<std::mutex> l(g_m);
      g_answered = true;
      g_cv.notify_all();
    } else if (cmd == "unsubscribe") {
      ULONG cookie = 0;
      args >> cookie;
      HRESULT hr = E_FAIL;
      try {
        hr = r::HResultFromStatus(r::SCE_Unsubscribe(g_binding, cookie));
      } catch (const vl::rpc::RpcException& e) {
        hr = HRESULT_FROM_WIN32(e.Code());
      }
      vltest::peer::Say("hr " + vltest::peer::Hr(hr));
    }
  });
  return 0;
}
