// A second process for the callback transport's tests and benchmark. Commands come on
// stdin, one per line; answers go to stdout, one per line.
//
//   client [gate]   the client side: starts the out-of-process handler through the
//                   library binder, registers, marshals and subscribes a callback object,
//                   prints "packet <hex>" and then "event <group> <type> <p0> <tid>" for
//                   each delivery. With gate, the first pool event waits until a group 4
//                   event has been delivered. Commands: "term" (unsubscribe, release the
//                   object, TermOutprocCallback; answers "termed"), "quit".
//   service <hex>   the service side: creates the proxy by class id, Init with the packet
//                   (answers "init <hr>"). Commands: "send <group> <type> <count>"
//                   (answers "sent <hr>"), "event <hex>" (one event given in its encoded
//                   form, sent as it decodes; answers "sent <hr>"), "alive" (answers
//                   "alive <hr>"), "quit".
//   inject <hex>    as "service", with the proxy made directly rather than activated
//                   through the registry (the tests run it as another user).
//   echo            the client side of the benchmark: prints "packet <hex>", reads
//                   "target <hex>" (the benchmark's packet), answers "ready"; then returns
//                   every event of type 1 at once and, for events of type 2, one event of
//                   type 3 once p0 of them have arrived. "quit" ends it.
//   bare <mine> <peer>  the same two exchanges over plain datagram sockets: echoes every
//                   datagram whose first byte is 1; answers one datagram after n of type 2
//                   (n in bytes 4..7).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sendevent.h"
#include "vlcallback/src/proxy.h"
#include "vlcommon/callbackinit.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/clock.h"
#include "vlplatform/com.h"
#include "vltest/files.h"
#include "vltest/peerline.h"

namespace {

using vltest::peer::Hr;
using vltest::peer::Say;

HRESULT SendEvents(IVLDataCallback* cb, ULONG group, ULONG type, ULONG count, ULONG first = 0) {
  for (ULONG i = 0; i < count; ++i)
    if (HRESULT hr = cbtest::Send(cb, group, type, first + i); FAILED(hr)) return hr;
  return S_OK;
}

ULONG FirstParam(ULONG count, const VL_EVPARAM* params) { return count && params ? params[0].EvValue.ulVal : 0; }

// ---- client ----

class CPeerCallback : public CVLDataCallback {
 public:
  HRESULT InternalOnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* params) override {
    if (!h) return S_OK;
    Say("event " + std::to_string(h->uGroup) + " " + std::to_string(h->uType) + " " +
        std::to_string(FirstParam(count, params)) + " " + std::to_string(GetCurrentThreadId()));
    std::unique_lock<std::mutex> g(m);
    if (h->uGroup == EVGROUP_OPSTATUS) {
      statusSeen = true;
      cv.notify_all();
    } else if (gate && !gated) {
      gated = true;
      cv.wait_for(g, std::chrono::seconds(5), [&] { return statusSeen; });
    }
    return S_OK;
  }
  HRESULT StartListening() override { return vlcallback::SubscribeToOutprocEvents(this); }
  HRESULT StopListening() override { return vlcallback::UnsubscribeFromOutprocEvents(this); }
  ~CPeerCallback() override { vlcallback::UnregisterCallback(this); }

  bool gate = false;
  bool gated = false;
  bool statusSeen = false;
  std::mutex m;
  std::condition_variable cv;
};

// Registers, marshals and subscribes a new object of type T; prints its packet.
template <class T>
vl::ComPtr<IVLDataCallback> StartClient(T** raw) {
  HRESULT hr = vlcallback::InitOutprocCallback();
  if (FAILED(hr)) {
    Say("error init " + Hr(hr));
    return {};
  }
  vl::ComPtr<IVLDataCallback> cb;
  vl::CreateComInstance<T>(cb.ReleaseAndGetAddressOf());
  *raw = static_cast<T*>(cb.Get());
  (*raw)->gate = false;
  vlcallback::RegisterCallback(*raw);
  CHeapBlob packet;
  hr = (*raw)->MarshalInterface(packet, IID_IVLDataCallback, MSHCTX_LOCAL);
  if (FAILED(hr)) {
    Say("error marshal " + Hr(hr));
    return {};
  }
  (*raw)->StartListening();
  Say("packet " + vltest::ToHex(packet.pbData, packet.cbData, ""));
  return cb;
}

int RunClient(bool gate) {
  CPeerCallback* raw = nullptr;
  auto cb = StartClient(&raw);
  if (!cb) return 1;
  {
    std::lock_guard<std::mutex> g(raw->m);
    raw->gate = gate;
  }
  vltest::peer::Serve([&](const std::string& cmd, std::istringstream&) {
    if (cmd == "term") {
      raw->StopListening();
      cb.Reset();
      vlcallback::TermOutprocCallback();
      Say("termed");
    }
  });
  if (cb) {
    raw->StopListening();
    cb.Reset();
    vlcallback::TermOutprocCallback();
  }
  return 0;
}

// ---- service ----

int RunService(const std::string& hex, bool direct) {
  vl::ComPtr<IVLCallbackInit> init;
  HRESULT hr;
  if (direct)
    hr = vl::CreateComInstance<CVLCallbackProxy>(init.ReleaseAndGetAddressOf());
  else
    hr = CoCreateInstance(CLSID_VLCallbackProxy, nullptr, CLSCTX_INPROC_SERVER, IID_IVLCallbackInit,
                          reinterpret_cast<void**>(init.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    Say("error create " + Hr(hr));
    return 1;
  }
  auto bytes = vltest::Hex(hex);
  CRYPTOAPI_BLOB packet{static_cast<DWORD>(bytes.size()), bytes.data()};
  Say("init " + Hr(init->Init(&packet)));
  vl::ComPtr<IVLDataCallback> cb;
  init.As(&cb);
  vltest::peer::Serve([&](const std::string& cmd, std::istringstream& in) {
    if (cmd == "send") {
      ULONG group = 0, type = 0, count = 0, first = 0;
      in >> group >> type >> count >> first;
      Say("sent " + Hr(SendEvents(cb.Get(), group, type, count, first)));
    } else if (cmd == "event") {
      std::string hexEvent;
      in >> hexEvent;
      auto bytes = vltest::Hex(hexEvent);
      CRYPTOAPI_BLOB encoded{static_cast<DWORD>(bytes.size()), bytes.data()};
      CVLOperEvent event;
      hr = event.Decode(&encoded);
      if (hr == S_OK) hr = cb->OnEvent(&event.Header(), event.Count(), event.Params());
      Say("sent " + Hr(hr));
    } else if (cmd == "alive") {
      Say("alive " + Hr(init->IsClientAlive()));
    }
  });
  return 0;
}

// ---- benchmark echo ----

class CEchoCallback : public CVLDataCallback {
 public:
  HRESULT InternalOnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* params) override {
    if (!h || !target) return S_OK;
    if (h->uType == 1) return target->OnEvent(h, count, params);
    if (h->uType == 2 && ++received >= FirstParam(count, params)) {
      received = 0;
      return SendEvents(target.Get(), h->uGroup, 3, 1);
    }
    return S_OK;
  }
  HRESULT StartListening() override { return vlcallback::SubscribeToOutprocEvents(this); }
  HRESULT StopListening() override { return vlcallback::UnsubscribeFromOutprocEvents(this); }
  ~CEchoCallback() override { vlcallback::UnregisterCallback(this); }

  bool gate = false;
  vl::ComPtr<IVLDataCallback> target;
  ULONG received = 0;  // pool thread only (type 2 travels in group 3)
};

int RunEcho() {
  CEchoCallback* raw = nullptr;
  auto cb = StartClient(&raw);
  if (!cb) return 1;
  vltest::peer::Serve([&](const std::string& cmd, std::istringstream& in) {
    if (cmd == "target") {
      std::string hex;
      in >> hex;
      vl::ComPtr<IVLCallbackInit> init;
      vl::CreateComInstance<CVLCallbackProxy>(init.ReleaseAndGetAddressOf());
      auto bytes = vltest::Hex(hex);
      CRYPTOAPI_BLOB packet{static_cast<DWORD>(bytes.size()), bytes.data()};
      HRESULT hr = init->Init(&packet);
      vl::ComPtr<IVLDataCallback> proxy;
      init.As(&proxy);
      raw->target = proxy;
      Say("ready " + Hr(hr));
    }
  });
  raw->StopListening();
  raw->target.Reset();
  cb.Reset();
  vlcallback::TermOutprocCallback();
  return 0;
}

int RunBare(const std::string& mine, const std::string& peer) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un me{}, to{};
  me.sun_family = to.sun_family = AF_UNIX;
  std::strncpy(me.sun_path, mine.c_str(), sizeof me.sun_path - 1);
  std::strncpy(to.sun_path, peer.c_str(), sizeof to.sun_path - 1);
  unlink(mine.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return 1;
  Say("ready");
  std::vector<BYTE> buf(1 << 16);
  uint32_t received = 0;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (buf[0] == 0) break;
    if (buf[0] == 1) {
      sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else if (buf[0] == 2 && n >= 8) {
      uint32_t want;
      std::memcpy(&want, buf.data() + 4, 4);
      if (++received >= want) {
        received = 0;
        buf[0] = 3;
        sendto(fd, buf.data(), 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }
  unlink(mine.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "client") return RunClient(argc > 2 && std::string(argv[2]) == "gate");
  if (mode == "service" && argc > 2) return RunService(argv[2], false);
  if (mode == "inject" && argc > 2) return RunService(argv[2], true);
  if (mode == "echo") return RunEcho();
  if (mode == "bare" && argc > 3) return RunBare(argv[2], argv[3]);
  std::fprintf(stderr, "usage: vlcallback_peer client|service <hex>|inject <hex>|echo|bare <mine> <peer>\n");
  return 2;
}
