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

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vlcallback/src/proxy.h"
#include "vlcommon/callbackinit.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/clock.h"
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
std::vector<BYTE> Unhex(const std::string& s) {
  std::vector<BYTE> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<BYTE>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}
std::string HrText(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(hr));
  return b;
}

HRESULT SendEvents(IVLDataCallback* cb, ULONG group, ULONG type, ULONG count, ULONG first = 0) {
  VL_OPER_EVENT h{};
  h.uGroup = group;
  h.uType = type;
  h.SessionID = -1;
  VL_EVPARAM p{};
  p.EvParamID = PRMID_QUALITY;
  for (ULONG i = 0; i < count; ++i) {
    p.EvValue.SetULong(first + i);
    HRESULT hr = cb->OnEvent(&h, 1, &p);
    if (FAILED(hr)) return hr;
  }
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
    Say("error init " + HrText(hr));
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
    Say("error marshal " + HrText(hr));
    return {};
  }
  (*raw)->StartListening();
  Say("packet " + Hex(packet.pbData, packet.cbData));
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
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "term") {
      raw->StopListening();
      cb.Reset();
      vlcallback::TermOutprocCallback();
      Say("termed");
    } else if (line == "quit") {
      break;
    }
  }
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
    Say("error create " + HrText(hr));
    return 1;
  }
  auto bytes = Unhex(hex);
  CRYPTOAPI_BLOB packet{static_cast<DWORD>(bytes.size()), bytes.data()};
  Say("init " + HrText(init->Init(&packet)));
  vl::ComPtr<IVLDataCallback> cb;
  init.As(&cb);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "send") {
      ULONG group = 0, type = 0, count = 0, first = 0;
      in >> group >> type >> count >> first;
      Say("sent " + HrText(SendEvents(cb.Get(), group, type, count, first)));
    } else if (cmd == "event") {
      std::string hexEvent;
      in >> hexEvent;
      auto bytes = Unhex(hexEvent);
      CRYPTOAPI_BLOB encoded{static_cast<DWORD>(bytes.size()), bytes.data()};
      CVLOperEvent event;
      hr = event.Decode(&encoded);
      if (hr == S_OK) hr = cb->OnEvent(&event.Header(), event.Count(), event.Params());
      Say("sent " + HrText(hr));
    } else if (cmd == "alive") {
      Say("alive " + HrText(init->IsClientAlive()));
    } else if (cmd == "quit") {
      break;
    }
  }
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
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("target ", 0) == 0) {
      vl::ComPtr<IVLCallbackInit> init;
      vl::CreateComInstance<CVLCallbackProxy>(init.ReleaseAndGetAddressOf());
      auto bytes = Unhex(line.substr(7));
      CRYPTOAPI_BLOB packet{static_cast<DWORD>(bytes.size()), bytes.data()};
      HRESULT hr = init->Init(&packet);
      vl::ComPtr<IVLDataCallback> proxy;
      init.As(&proxy);
      raw->target = proxy;
      Say("ready " + HrText(hr));
    } else if (line == "quit") {
      break;
    }
  }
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
