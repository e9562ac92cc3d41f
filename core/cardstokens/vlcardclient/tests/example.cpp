// An example client of the smart-card API (libvlcardclient.so), for tests.
//
//   vlcardclient_example --list     lists the readers of the session's engine and ends
//   vlcardclient_example            a window thread whose window receives card events,
//                                   printed as "msg <code> <reader>"; commands on stdin:
//
//   init [group]            VLSCInit with the window record (no group: without a record)
//                           "hr <HRESULT> group <group written back>"
//   subscribe <group> <version>     VLSCSubscribe with the window    "hr ... group ..."
//   callbacks <mask> <group>        VLSCSubscribeCallbacks; bit n-1 of mask sets the
//                           function of event n; calls print "cb <code> <reader>" (code 3
//                           also "<card name> <type>")              "hr ... group ..."
//   term | termex <0|1>     "hr 00000000"
//   readers [nolist]        "hr ... count <n> <name>|<name>|..." ("-" for no list)
//   readerinfo <reader>     "hr ... type <t> attrs <a>"
//   cardinfo <reader> <version>   "hr ... name <name> type <t> subtype <s> attrs <a>"
//   get <name> <reader> <pin> <alg>                     "hr ... <hex>"
//   getex <name> <reader> <pin> <subtype> <options>    "hr ... <hex>"
//   put <name> <reader> <pin> <hex>                     "hr ..."
//   initcard <reader> <pin> [subtype]   isinit <reader>   clear <reader> <pin>   "hr ..."
//   sign <reader> <pin> <subtype> <alg> <hex>           "hr ... <hex>" (alg 0: VLSCSign)
//   verify <reader> <pin> <subtype> <alg> <hex> <sig hex>   "hr ..."
//   encrypt|decrypt <reader> <pin> <subtype> <hex>      "hr ... <hex>"
//   winner <pid>            VLSCSetWinner                                   "hr ..."
//   window                  "window <hwnd> pid <pid>" (publishes it in the window table)
//   verify0                 VLSCVerifySignature                             "hr ..."
//   mkevent <name>          creates (and holds) a named event of this account  "hr ..."
// Empty strings are written "-". Every buffer is freed with the allocator it came from.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vlcardclient/vlcardclient.h"
#include "vlplatform/alloc.h"
#include "vlplatform/desktop.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"
#include "vltest/peerline.h"

namespace {

constexpr UINT kCardMessage = 0x8000 + 0x40;  // WM_APP + 0x40

std::string Text(const WCHAR* s) { return s && *s ? vl::U8(s) : "-"; }

std::string Hex(const BYTE* p, DWORD n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < n; ++i) out += {d[p[i] >> 4], d[p[i] & 15]};
  return out.empty() ? "-" : out;
}
std::vector<BYTE> Bytes(const std::string& s) {
  std::vector<BYTE> out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}
std::u16string Arg(std::istringstream& in) {
  std::string s;
  in >> s;
  return s == "-" ? std::u16string() : vl::W(s);
}
ULONG Num(std::istringstream& in) {
  std::string s;
  in >> s;
  return s.empty() ? 0 : static_cast<ULONG>(std::stoul(s, nullptr, 0));
}
std::string Hr(HRESULT hr) { return "hr " + vltest::peer::Hr(hr); }

LRESULT WindowProc(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kCardMessage)
    vltest::peer::Say("msg " + std::to_string(static_cast<LONG>(wParam)) + " " +
                      Text(reinterpret_cast<const WCHAR*>(lParam)));
  return 0;
}

// The window and its thread, which pumps messages until the program ends.
HWND g_window = nullptr;
DWORD g_windowThread = 0;

void StartWindowThread() {
  vl::Event ready(true, false);
  std::thread([&ready] {
    g_window = vl::CreateMessageWindow(&WindowProc);
    g_windowThread = GetCurrentThreadId();
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    ready.Set();
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  }).detach();
  WaitForSingleObject(&ready, INFINITE);
}

HRESULT OnReader(LONG code, const WCHAR* reader) {
  vltest::peer::Say("cb " + std::to_string(code) + " " + Text(reader));
  return S_OK;
}
HRESULT CbConnected(const WCHAR* r, void*) { return OnReader(1, r); }
HRESULT CbDisconnected(const WCHAR* r, void*) { return OnReader(2, r); }
HRESULT CbRemoved(const WCHAR* r, void*) { return OnReader(4, r); }
HRESULT CbReady(const WCHAR* r, void*) { return OnReader(5, r); }
HRESULT CbPresented(const WCHAR* r, BSTR name, VL_CARDINFO* info, void*) {
  vltest::peer::Say("cb 3 " + Text(r) + " " + Text(name) + " " + std::to_string(info ? info->ulType : 0));
  return S_OK;
}

int List() {
  HRESULT hr = VLSCInit(nullptr);
  ULONG count = 0;
  WCHAR* names = nullptr;
  hr = VLSCEnumReaders(&count, &names);
  if (FAILED(hr)) {
    std::fprintf(stderr, "VLSCEnumReaders: 0x%08X\n", static_cast<unsigned>(hr));
    VLSCTerm();
    return 1;
  }
  for (const WCHAR* at = names; at && *at; at += std::char_traits<char16_t>::length(at) + 1)
    std::printf("%s\n", vl::U8(at).c_str());
  CoTaskMemFree(names);
  VLSCTerm();
  return 0;
}

void Command(const std::string& cmd, std::istringstream& in) {
  if (cmd == "init" || cmd == "subscribe") {
    std::string g;
    in >> g;
    if (cmd == "init" && g.empty()) return vltest::peer::Say(Hr(VLSCInit(nullptr)) + " group -");
    VLSC_WINDOW_SUBSCRIPTION rec{};
    rec.hWnd = g_window;
    rec.uMsg = kCardMessage;
    rec.Group = static_cast<ULONG>(std::stoul(g));
    rec.dwVersion = cmd == "subscribe" ? Num(in) : 2;
    const HRESULT hr = cmd == "init" ? VLSCInit(&rec) : VLSCSubscribe(&rec);
    return vltest::peer::Say(Hr(hr) + " group " + std::to_string(rec.Group));
  }
  if (cmd == "callbacks") {
    const ULONG mask = Num(in);
    VLSC_CALLBACK_SUBSCRIPTION rec{};
    rec.dwVersion = 2;
    rec.Group = Num(in);
    if (mask & 1) rec.pfnReaderConnected = &CbConnected;
    if (mask & 2) rec.pfnReaderDisconnected = &CbDisconnected;
    if (mask & 4) rec.pfnCardPresented = &CbPresented;
    if (mask & 8) rec.pfnCardRemoved = &CbRemoved;
    if (mask & 16) rec.pfnCardReady = &CbReady;
    const HRESULT hr = VLSCSubscribeCallbacks(&rec);
    return vltest::peer::Say(Hr(hr) + " group " + std::to_string(rec.Group));
  }
  if (cmd == "term") {
    VLSCTerm();
    return vltest::peer::Say(Hr(S_OK));
  }
  if (cmd == "termex") {
    VLSCTermEx(static_cast<BYTE>(Num(in)));
    return vltest::peer::Say(Hr(S_OK));
  }
  if (cmd == "readers") {
    std::string mode;
    in >> mode;
    ULONG count = 0xFFFFFFFF;
    WCHAR* names = nullptr;
    const HRESULT hr = VLSCEnumReaders(&count, mode == "nolist" ? nullptr : &names);
    std::string list;
    for (const WCHAR* at = names; at && *at; at += std::char_traits<char16_t>::length(at) + 1)
      list += (list.empty() ? "" : "|") + vl::U8(at);
    CoTaskMemFree(names);
    return vltest::peer::Say(Hr(hr) + " count " + std::to_string(count) + " " + (list.empty() ? "-" : list));
  }
  if (cmd == "readerinfo") {
    const auto reader = Arg(in);
    VL_READERINFO ri{};
    ri.ulVersion = VL_READERINFO_VERSION_1;
    const HRESULT hr = VLSCGetReaderInfo(reader.c_str(), &ri);
    return vltest::peer::Say(Hr(hr) + " type " + std::to_string(ri.Type) + " attrs " + std::to_string(ri.ulAttributes));
  }
  if (cmd == "cardinfo") {
    const auto reader = Arg(in);
    VL_CARDINFO ci{};
    ci.ulVersion = Num(in);
    BSTR name = nullptr;
    const HRESULT hr = VLSCGetCardInfo(reader.c_str(), &name, &ci);
    const std::string n = name ? Text(name) : "<null>";
    SysFreeString(name);
    return vltest::peer::Say(Hr(hr) + " name " + n + " type " + std::to_string(ci.ulType) + " subtype " +
                             std::to_string(ci.ulSubtype) + " attrs " + std::to_string(ci.ulAttributes));
  }
  if (cmd == "get" || cmd == "getex") {
    const auto name = Arg(in), reader = Arg(in), pin = Arg(in);
    const ULONG a = Num(in), options = Num(in);
    BYTE* out = nullptr;
    DWORD size = 0;
    const HRESULT hr = cmd == "get" ? VLSCGetData(name.c_str(), reader.c_str(), pin.c_str(), a, &out, &size)
                                    : VLSCGetDataEx(name.c_str(), reader.c_str(), pin.c_str(), a, options, &out, &size);
    const std::string hex = Hex(out, out ? size : 0);
    CoTaskMemFree(out);
    return vltest::peer::Say(Hr(hr) + " " + hex);
  }
  if (cmd == "put") {
    const auto name = Arg(in), reader = Arg(in), pin = Arg(in);
    std::string h;
    in >> h;
    const auto data = Bytes(h);
    return vltest::peer::Say(
        Hr(VLSCPutData(name.c_str(), reader.c_str(), pin.c_str(), 0, data.data(), static_cast<DWORD>(data.size()))));
  }
  if (cmd == "initcard") {
    const auto reader = Arg(in), pin = Arg(in);
    std::string st;
    in >> st;
    const HRESULT hr = st.empty() ? VLSCInitializeCard(reader.c_str(), pin.c_str())
                                  : VLSCInitializeCardEx(reader.c_str(), pin.c_str(), std::stoul(st));
    return vltest::peer::Say(Hr(hr));
  }
  if (cmd == "isinit") return vltest::peer::Say(Hr(VLSCIsCardInitialized(Arg(in).c_str())));
  if (cmd == "clear") {
    const auto reader = Arg(in), pin = Arg(in);
    return vltest::peer::Say(Hr(VLSCClearCard(reader.c_str(), pin.c_str(), 0)));
  }
  if (cmd == "sign" || cmd == "encrypt" || cmd == "decrypt") {
    const auto reader = Arg(in), pin = Arg(in);
    const ULONG subtype = Num(in), alg = cmd == "sign" ? Num(in) : 0;
    std::string h;
    in >> h;
    const auto data = Bytes(h);
    BYTE* out = nullptr;
    DWORD size = 0;
    const BYTE* p = data.empty() ? nullptr : data.data();
    const DWORD n = static_cast<DWORD>(data.size());
    HRESULT hr;
    if (cmd == "sign")
      hr = alg ? VLSCSignEx(reader.c_str(), pin.c_str(), subtype, alg, p, n, &out, &size)
               : VLSCSign(reader.c_str(), pin.c_str(), subtype, p, n, &out, &size);
    else if (cmd == "encrypt")
      hr = VLSCEncrypt(reader.c_str(), pin.c_str(), subtype, p, n, &out, &size);
    else
      hr = VLSCDecrypt(reader.c_str(), pin.c_str(), subtype, p, n, &out, &size);
    const std::string hex = Hex(out, out ? size : 0);
    CoTaskMemFree(out);
    return vltest::peer::Say(Hr(hr) + " " + hex);
  }
  if (cmd == "verify") {
    const auto reader = Arg(in), pin = Arg(in);
    const ULONG subtype = Num(in), alg = Num(in);
    std::string h, s;
    in >> h >> s;
    const auto data = Bytes(h), sig = Bytes(s);
    return vltest::peer::Say(Hr(VLSCVerifySignatureEx(reader.c_str(), pin.c_str(), subtype, alg, data.data(),
                                                      static_cast<DWORD>(data.size()), sig.data(),
                                                      static_cast<DWORD>(sig.size()))));
  }
  if (cmd == "verify0") return vltest::peer::Say(Hr(VLSCVerifySignature()));
  if (cmd == "mkevent") {
    std::string name;
    in >> name;
    static std::vector<std::unique_ptr<vl::NamedEvent>> held;
    auto ev = vl::NamedEvent::Create(vl::W(name), true, false, vl::ObjectAccess::OthersMayWait);
    const HRESULT hr = ev ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    if (ev) held.push_back(std::move(ev));
    return vltest::peer::Say(Hr(hr));
  }
  if (cmd == "winner") {
    const ULONG pid = Num(in);
    return vltest::peer::Say(Hr(VLSCSetWinner(pid, nullptr)));
  }
  if (cmd == "window") {
    vl::desktop::Window w;
    w.hwnd = g_window;
    w.thread = g_windowThread;
    const DWORD err = vl::desktop::PublishWindows({w});
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_window)));
    return vltest::peer::Say("window " + std::string(b) + " pid " + std::to_string(getpid()) + " err " +
                             std::to_string(err));
  }
  vltest::peer::Say(Hr(E_INVALIDARG));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--list") return List();
  StartWindowThread();
  vltest::peer::Serve(&Command);
  return 0;
}
