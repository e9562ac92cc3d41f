// A client process of the client API's tests. It starts as root, loads libvlclient.so
// and the callback transport, places itself in a session of the session table, drops to
// the chosen account and then runs the commands of its stdin, one answer line each.
//
//   vlclient_peer LIBRARY [--as UID:GID] [--session ID]
//   init                        "VLFPInit 0x<hr>"
//   term                        "VLFPTerm"
//   version                     "VLFPGetVersion 0x<hr> a.b.c.d"
//   export USER TYPE VALUE      "VLFPExportUser 0x<hr> <count> <bytes|same>"
//   exportall VALUE             "VLFPExportAllUsers 0x<hr> <value> <count> <bytes|same>"
//                               (the blob starts as a marker; "same" when it is unchanged)
//   race N                      one thread calls VLFPExportUser N times while this one
//                               runs the last VLFPTerm: "race <S_OK calls> <E_UNEXPECTED
//                               calls>" or "race bad 0x<hr>"
//   unload                      unloads the library: "unloaded"
//   acq PRIO DEV [nullout]      VLFPCreateAcquisitionWithCallback (DEV: a GUID, "zero" for
//                               GUID_NULL, "null" for no pointer): "acq 0x<hr> <handle>"
//   reg DEV USER TYPE [nullout] VLFPCreateRegistrationWithCallback: "reg 0x<hr> <handle>"
//   start H | startreg H F | stop H | destroy H | delfinger H F | commit H
//                               the export's "<command> 0x<hr>"
//   win NAME [parent=P] [order=N] [hidden]
//                               a window (on the peer's window thread), P a handle (0x...)
//                               or the name of an earlier one; the peer's windows are then
//                               published in its session's window table: "win NAME 0x<hwnd>"
//   fg NAME|0xHWND              makes it the session's foreground window: "fg <error>"
//   devreg NAME DEV [FORMAT]    VLFPRegisterDeviceNotification: "devreg 0x<hr>"
//   devunreg NAME DEV           VLFPUnregisterDeviceNotification: "devunreg 0x<hr>"
//   hold NAME                   the next message of window NAME is recorded and then held
//                               in its window procedure until "release": "hold NAME"
//   release                     "release"
//   wacq NAME PRIO DEV [FORMAT] VLFPCreateAcquisition for window NAME (sample format, default
//                               0): "wacq 0x<hr> <handle>"
//   wreg NAME DEV USER TYPE [AUTH]
//                               VLFPCreateRegistration for window NAME with authentication
//                               handle AUTH (default 0): "wreg 0x<hr> <handle>"
//   msgs NAME N                 waits for N messages of window NAME (20 s at most):
//                               "msgs NAME <wParam> ..." in arrival order
//   msguntil NAME CODE          the same, waiting for wParam CODE instead
//   events N                    waits for N events of the event function (20 s at most):
//                               "events <group>.<type> ..." in arrival order
//   until G.T                   the same, waiting for event G.T instead
//   quit                        ends without VLFPTerm
//   repeat N COMMAND...         runs a command of peer_auth.h or peer_data.h N times, or
//                               "ctxcycle USER TYPE" (ctx, then ctxdestroy of its handle):
//                               "repeat <answers equal to the first> <first answer>"
//   the reader commands of client_peer_devices.cpp
//   and the commands of peer_auth.h, peer_data.h, peer_settings.h, peer_domains.h, peer_kiosk.h
//   and peer_tokens.h
#include <dlfcn.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "peer_auth.h"
#include "peer_data.h"
#include "peer_domains.h"
#include "peer_kiosk.h"
#include "peer_settings.h"
#include "peer_tokens.h"
#include "vlclient/devicenotify.h"
#include "vlclient/operations.h"
#include "vlclient/vlclient.h"
#include "vlplatform/desktop.h"
#include "vlplatform/guid.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/paths.h"
#include "vlplatform/rpc.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"

bool RunDeviceCommand(void* lib, const std::string& cmd, std::istringstream& in);

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Hr(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

BYTE g_marker[1];

std::string BlobText(const CRYPTOAPI_BLOB& b) {
  if (b.cbData == 7 && b.pbData == g_marker) return "7 same";
  return std::to_string(b.cbData) + " " + (b.pbData ? std::string(reinterpret_cast<char*>(b.pbData), b.cbData) : "-");
}

struct Api {
  void* lib = nullptr;
  decltype(&VLFPInit) init = nullptr;
  decltype(&VLFPTerm) term = nullptr;
  decltype(&VLFPGetVersion) version = nullptr;
  decltype(&VLFPExportUser) exportUser = nullptr;
  decltype(&VLFPExportAllUsers) exportAll = nullptr;
  decltype(&VLFPBufferFree) bufferFree = nullptr;
  decltype(&VLFPCreateAcquisitionWithCallback) createAcq = nullptr;
  decltype(&VLFPCreateRegistrationWithCallback) createReg = nullptr;
  decltype(&VLFPStartAcquisition) start = nullptr;
  decltype(&VLFPStartRegistration) startReg = nullptr;
  decltype(&VLFPStopAcquisition) stop = nullptr;
  decltype(&VLFPDestroyAcquisition) destroy = nullptr;
  decltype(&VLFPDeleteFinger) deleteFinger = nullptr;
  decltype(&VLFPCommitRegistrationChanges) commit = nullptr;
  decltype(&VLFPCreateAcquisition) createAcqW = nullptr;
  decltype(&VLFPCreateRegistration) createRegW = nullptr;
  decltype(&VLFPRegisterDeviceNotification) devReg = nullptr;
  decltype(&VLFPUnregisterDeviceNotification) devUnreg = nullptr;

  bool Load(const char* path) {
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    init = reinterpret_cast<decltype(init)>(dlsym(lib, "VLFPInit"));
    term = reinterpret_cast<decltype(term)>(dlsym(lib, "VLFPTerm"));
    version = reinterpret_cast<decltype(version)>(dlsym(lib, "VLFPGetVersion"));
    exportUser = reinterpret_cast<decltype(exportUser)>(dlsym(lib, "VLFPExportUser"));
    exportAll = reinterpret_cast<decltype(exportAll)>(dlsym(lib, "VLFPExportAllUsers"));
    bufferFree = reinterpret_cast<decltype(bufferFree)>(dlsym(lib, "VLFPBufferFree"));
    createAcq = reinterpret_cast<decltype(createAcq)>(dlsym(lib, "VLFPCreateAcquisitionWithCallback"));
    createReg = reinterpret_cast<decltype(createReg)>(dlsym(lib, "VLFPCreateRegistrationWithCallback"));
    start = reinterpret_cast<decltype(start)>(dlsym(lib, "VLFPStartAcquisition"));
    startReg = reinterpret_cast<decltype(startReg)>(dlsym(lib, "VLFPStartRegistration"));
    stop = reinterpret_cast<decltype(stop)>(dlsym(lib, "VLFPStopAcquisition"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(lib, "VLFPDestroyAcquisition"));
    deleteFinger = reinterpret_cast<decltype(deleteFinger)>(dlsym(lib, "VLFPDeleteFinger"));
    commit = reinterpret_cast<decltype(commit)>(dlsym(lib, "VLFPCommitRegistrationChanges"));
    createAcqW = reinterpret_cast<decltype(createAcqW)>(dlsym(lib, "VLFPCreateAcquisition"));
    createRegW = reinterpret_cast<decltype(createRegW)>(dlsym(lib, "VLFPCreateRegistration"));
    devReg = reinterpret_cast<decltype(devReg)>(dlsym(lib, "VLFPRegisterDeviceNotification"));
    devUnreg = reinterpret_cast<decltype(devUnreg)>(dlsym(lib, "VLFPUnregisterDeviceNotification"));
    return devReg && devUnreg && createAcqW && createRegW && createAcq && createReg && start && startReg && stop && destroy && deleteFinger && commit && init && term && version && exportUser && exportAll && bufferFree;
  }
};

// Adds this process to the pids of session id (the session is made for uid when missing).
bool JoinSession(DWORD id, uid_t uid) {
  vl::session::SessionInfo s;
  if (!vl::session::QuerySession(id, s)) {
    s = {};
    s.id = id;
    s.connected = s.active = true;
    s.uid = uid;
    s.user = "u" + std::to_string(uid);
    s.name = "Console";
  }
  s.pids.push_back(getpid());
  return vl::session::UpdateSession(s) == ERROR_SUCCESS;
}

// The events of the event function, in arrival order.
std::mutex g_eventLock;
std::condition_variable g_eventCv;
std::vector<std::string> g_events;

HRESULT OnOperationEvent(void*, const VL_OPER_EVENT* header, ULONG, const VL_EVPARAM*) {
  std::lock_guard g(g_eventLock);
  g_events.push_back(std::to_string(header->uGroup) + "." + std::to_string(header->uType));
  g_eventCv.notify_all();
  return S_OK;
}

std::string WaitEvents(size_t n, const std::string& until = {}) {
  std::unique_lock g(g_eventLock);
  g_eventCv.wait_for(g, std::chrono::seconds(20), [&] {
    return until.empty() ? g_events.size() >= n : std::find(g_events.begin(), g_events.end(), until) != g_events.end();
  });
  std::string out = "events";
  for (auto& e : g_events) out += " " + e;
  return out;
}

// ---- windows: all on one thread of their own, which runs the messages sent to them ----

constexpr UINT kWindowMessage = WM_APP + 1;  // the message the operations are given
constexpr UINT kMakeWindow = WM_APP + 100;   // to the control window: lParam a WindowRequest

struct WindowRequest {
  std::string name;
  HWND made = nullptr;
};

std::mutex g_windowLock;
std::condition_variable g_windowCv;
std::map<std::string, HWND> g_windows;
std::map<HWND, std::string> g_windowNames;
std::map<std::string, std::vector<WPARAM>> g_messages;
std::vector<vl::desktop::Window> g_published;
std::string g_holding;  // the window whose next message is held
bool g_held = false;    // a message is held now

LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM w, LPARAM) {
  if (msg != kWindowMessage) return 0;
  std::unique_lock g(g_windowLock);
  const std::string& name = g_windowNames[hwnd];
  g_messages[name].push_back(w);
  g_windowCv.notify_all();
  if (!g_holding.empty() && g_holding == name) {
    g_held = true;
    g_windowCv.notify_all();
    g_windowCv.wait(g, [] { return g_holding.empty(); });
    g_held = false;
  }
  return 0;
}

LRESULT ControlProc(HWND, UINT msg, WPARAM, LPARAM l) {
  if (msg != kMakeWindow) return 0;
  auto* req = reinterpret_cast<WindowRequest*>(l);
  req->made = vl::CreateMessageWindow(&RecordingProc);
  std::lock_guard g(g_windowLock);
  g_windows[req->name] = req->made;
  g_windowNames[req->made] = req->name;
  return 0;
}

class WindowThread {
 public:
  WindowThread() {
    std::promise<HWND> made;
    auto f = made.get_future();
    thread_ = std::thread([&made] {
      made.set_value(vl::CreateMessageWindow(&ControlProc));
      for (;;) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE);
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE);
      }
    });
    thread_.detach();
    control_ = f.get();
  }
  HWND Make(const std::string& name) {
    WindowRequest req{name};
    SendMessageW(control_, kMakeWindow, 0, reinterpret_cast<LPARAM>(&req));
    return req.made;
  }

 private:
  std::thread thread_;
  HWND control_ = nullptr;
};

WindowThread& Windows() {
  static WindowThread* t = new WindowThread();
  return *t;
}

HWND WindowOf(const std::string& name) {
  std::lock_guard g(g_windowLock);
  auto it = g_windows.find(name);
  return it == g_windows.end() ? nullptr : it->second;
}

// A handle "0x..." or the name of a window of this peer.
HWND HandleArg(const std::string& text) {
  if (text.rfind("0x", 0) == 0) return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(text, nullptr, 16)));
  return WindowOf(text);
}

std::string HwndText(HWND h) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
  return b;
}

std::string WaitMessages(const std::string& name, size_t n, long until = -1) {
  std::unique_lock g(g_windowLock);
  auto& seen = g_messages[name];
  g_windowCv.wait_for(g, std::chrono::seconds(20), [&] {
    return until < 0 ? seen.size() >= n
                     : std::find(seen.begin(), seen.end(), static_cast<WPARAM>(until)) != seen.end();
  });
  std::string out = "msgs " + name;
  for (WPARAM w : seen) out += " " + std::to_string(w);
  return out;
}

// "zero": GUID_NULL; "null": no pointer; otherwise a GUID text.
const GUID* Device(const std::string& text, GUID& storage) {
  if (text == "null") return nullptr;
  storage = GUID{};
  if (text != "zero") storage = vl::GuidFromString(text).value_or(GUID{});
  return &storage;
}

int Run(Api& api) {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "init") {
      Say("VLFPInit " + Hr(api.init()));
    } else if (cmd == "term") {
      api.term();
      Say("VLFPTerm");
    } else if (cmd == "version") {
      WORD v[4] = {9, 9, 9, 9};
      HRESULT hr = api.version(v);
      Say("VLFPGetVersion " + Hr(hr) + " " + std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
          std::to_string(v[2]) + "." + std::to_string(v[3]));
    } else if (cmd == "export") {
      std::string user;
      ULONG type = 0, value = 0;
      in >> user >> type >> value;
      std::u16string w = vl::W(user);
      CRYPTOAPI_BLOB blob{7, g_marker};
      HRESULT hr = api.exportUser(w.c_str(), type, value, &blob);
      Say("VLFPExportUser " + Hr(hr) + " " + BlobText(blob));
      if (blob.pbData != g_marker) api.bufferFree(blob.pbData);
    } else if (cmd == "exportall") {
      ULONG value = 0, result = 12345;
      in >> value;
      CRYPTOAPI_BLOB blob{7, g_marker};
      HRESULT hr = api.exportAll(value, &result, &blob);
      Say("VLFPExportAllUsers " + Hr(hr) + " " + std::to_string(result) + " " + BlobText(blob));
      if (blob.pbData != g_marker) api.bufferFree(blob.pbData);
    } else if (cmd == "race") {
      unsigned n = 0;
      in >> n;
      std::atomic<unsigned> ok{0}, unexpected{0};
      std::atomic<HRESULT> bad{S_OK};
      std::atomic<bool> started{false};
      std::thread caller([&] {
        for (unsigned i = 0; i < n; ++i) {
          CRYPTOAPI_BLOB blob{7, g_marker};
          HRESULT hr = api.exportUser(u"racer", 1, i, &blob);
          started = true;
          if (hr == S_OK) {
            ++ok;
            api.bufferFree(blob.pbData);
          } else if (hr == E_UNEXPECTED && blob.pbData == g_marker) {
            ++unexpected;
          } else {
            bad = hr;
          }
        }
      });
      while (!started) std::this_thread::yield();
      api.term();
      caller.join();
      if (bad != S_OK)
        Say("race bad " + Hr(bad));
      else
        Say("race " + std::to_string(ok) + " " + std::to_string(unexpected));
    } else if (cmd == "unload") {
      dlclose(api.lib);
      api = Api{};
      Say("unloaded");
    } else if (cmd == "acq" || cmd == "reg") {
      GUID dev;
      std::string devText, user, out;
      ULONG prio = 0, type = 0, handle = 0;
      if (cmd == "acq")
        in >> prio >> devText >> out;
      else
        in >> devText >> user >> type >> out;
      ULONG* handleOut = out == "nullout" ? nullptr : &handle;
      std::u16string w = vl::W(user);
      HRESULT hr = cmd == "acq" ? api.createAcq(prio, Device(devText, dev), 0, &OnOperationEvent, nullptr, handleOut)
                                : api.createReg(Device(devText, dev), &OnOperationEvent, nullptr, w.c_str(), type, 0,
                                                handleOut);
      Say(cmd + " " + Hr(hr) + " " + std::to_string(handle));
    } else if (cmd == "start" || cmd == "stop" || cmd == "destroy" || cmd == "commit") {
      ULONG h = 0;
      in >> h;
      HRESULT hr = cmd == "start" ? api.start(h) : cmd == "stop" ? api.stop(h) : cmd == "destroy" ? api.destroy(h)
                                                                                                   : api.commit(h);
      Say(cmd + " " + Hr(hr));
    } else if (cmd == "startreg" || cmd == "delfinger") {
      ULONG h = 0, f = 0;
      in >> h >> f;
      Say(cmd + " " + Hr(cmd == "startreg" ? api.startReg(h, f) : api.deleteFinger(h, f)));
    } else if (cmd == "win") {
      std::string name, word;
      in >> name;
      vl::desktop::Window w;
      while (in >> word) {
        if (word == "hidden") w.visible = false;
        if (word.rfind("order=", 0) == 0) w.order = static_cast<DWORD>(std::stoul(word.substr(6)));
        if (word.rfind("parent=", 0) == 0) w.parent = HandleArg(word.substr(7));
      }
      w.hwnd = Windows().Make(name);
      w.thread = GetWindowThreadProcessId(w.hwnd, nullptr);
      g_published.push_back(w);
      DWORD err = vl::desktop::PublishWindows(g_published);
      Say(err == ERROR_SUCCESS ? "win " + name + " " + HwndText(w.hwnd) : "win error " + std::to_string(err));
    } else if (cmd == "fg") {
      std::string target;
      in >> target;
      Say("fg " + std::to_string(vl::desktop::SetForegroundWindow(vl::desktop::CurrentSession(), HandleArg(target))));
    } else if (cmd == "devreg" || cmd == "devunreg") {
      GUID dev;
      std::string name, devText;
      ULONG format = 0;
      in >> name >> devText >> format;
      HWND hwnd = HandleArg(name);
      HRESULT hr = cmd == "devreg" ? api.devReg(Device(devText, dev), format, hwnd, kWindowMessage)
                                   : api.devUnreg(Device(devText, dev), hwnd);
      Say(cmd + " " + Hr(hr));
    } else if (cmd == "hold") {
      std::string name;
      in >> name;
      std::lock_guard g(g_windowLock);
      g_holding = name;
      Say("hold " + name);
    } else if (cmd == "release") {
      {
        std::lock_guard g(g_windowLock);
        g_holding.clear();
        g_windowCv.notify_all();
      }
      Say("release");
    } else if (cmd == "wacq" || cmd == "wreg") {
      GUID dev;
      std::string name, devText, user;
      ULONG prio = 0, type = 0, handle = 0;
      ULONG format = 0, auth = 0;
      if (cmd == "wacq")
        in >> name >> prio >> devText >> format;
      else
        in >> name >> devText >> user >> type >> auth;
      std::u16string w = vl::W(user);
      HWND hwnd = WindowOf(name);
      HRESULT hr = cmd == "wacq" ? api.createAcqW(prio, Device(devText, dev), format, hwnd, kWindowMessage, &handle)
                                 : api.createRegW(Device(devText, dev), hwnd, kWindowMessage, w.c_str(), type, auth, &handle);
      Say(cmd + " " + Hr(hr) + " " + std::to_string(handle));
    } else if (cmd == "msgs" || cmd == "msguntil") {
      std::string name;
      long n = 0;
      in >> name >> n;
      Say(cmd == "msgs" ? WaitMessages(name, static_cast<size_t>(n)) : WaitMessages(name, 0, n));
    } else if (cmd == "events") {
      size_t n = 0;
      in >> n;
      Say(WaitEvents(n));
    } else if (cmd == "until") {
      std::string event;
      in >> event;
      Say(WaitEvents(0, event));
    } else if (cmd == "quit") {
      return 0;
    } else if (cmd == "repeat") {
      size_t n = 0;
      in >> n;
      std::string rest;
      std::getline(in, rest);
      std::string first;
      size_t same = 0;
      for (size_t i = 0; i < n; ++i) {
        std::istringstream one(rest);
        std::string c, answer;
        one >> c;
        if (c == "ctxcycle") {
          std::string args;
          std::getline(one, args);
          std::istringstream open(args);
          peerauth::AuthCommand(api.lib, "ctx", open, answer);
          std::istringstream close(answer.substr(answer.rfind(' ') + 1));
          std::string closed;
          peerauth::AuthCommand(api.lib, "ctxdestroy", close, closed);
          answer = answer.substr(0, answer.rfind(' ')) + " " + closed;
        } else if (!peerauth::AuthCommand(api.lib, c, one, answer) && !peerdata::DataCommand(api.lib, c, one, answer)) {
          answer = "unknown " + c;
        }
        if (i == 0) first = answer;
        if (answer == first) ++same;
      }
      Say("repeat " + std::to_string(same) + " " + first);
    } else if (RunDeviceCommand(api.lib, cmd, in)) {
    } else if (std::string answer; peerauth::AuthCommand(api.lib, cmd, in, answer)) {
      Say(answer);
    } else if (std::string answer; peerdata::DataCommand(api.lib, cmd, in, answer)) {
      Say(answer);
    } else if (std::string answer; peersettings::SettingsCommand(api.lib, cmd, in, answer)) {
      Say(answer);
    } else if (std::string answer; peerdomains::DomainCommand(api.lib, cmd, in, answer)) {
      Say(answer);
    } else if (std::string answer; peerkiosk::KioskCommand(api.lib, cmd, in, answer)) {
      Say(answer);
    } else if (std::string answer; peertokens::TokenCommand(api.lib, cmd, in, answer)) {
      Say(answer);
    } else if (!cmd.empty()) {
      Say("unknown " + cmd);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIBRARY [--as UID:GID] [--session ID]\n", argv[0]);
    return 2;
  }
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  long session = -1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--as") == 0) {
      unsigned u = 0, g = 0;
      if (std::sscanf(argv[i + 1], "%u:%u", &u, &g) != 2) return 2;
      uid = u;
      gid = g;
    } else if (std::strcmp(argv[i], "--session") == 0) {
      session = std::atol(argv[i + 1]);
    }
  }
  Api api;
  if (!api.Load(argv[1])) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  // The callback transport, loaded while the module folder is still readable.
  if (!dlopen((vl::paths::ModuleDir() + "/libvlcallback.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
    std::fprintf(stderr, "cannot load the callback transport: %s\n", dlerror());
    return 2;
  }
  if (session >= 0 && !JoinSession(static_cast<DWORD>(session), uid == static_cast<uid_t>(-1) ? getuid() : uid)) {
    std::fprintf(stderr, "cannot join session %ld\n", session);
    return 2;
  }
  if (uid != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
    std::perror("drop");
    return 2;
  }
  Say("ready " + std::to_string(getpid()));
  return Run(api);
}
