/*
 * Runs the card engine process: RunCardEngine either registers or unregisters the COM server from
 * a command-line switch, or with no arguments runs the engine. NormalRun checks the engine folder,
 * takes a non-blocking file lock, gets the stop event, makes a hidden message window and starts
 * the signal watcher before WM_CREATE runs Init, which registers and initialises the engine. A
 * message loop then sends device changes to WndProc and session changes to OnSessionChange. It
 * runs until the stop event fires, a signal posts WM_CLOSE or the process's own session logs off.
 * Each of these stop paths ends in Term, which tears down COM and calls _exit.
 */
#include "process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "engine.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/clock.h"
#include "vlplatform/devices.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"

namespace vlcardsvc {

namespace {

constexpr UINT kWmCreate = 0x0001;
constexpr UINT kWmClose = 0x0010;
constexpr UINT kWmEndSession = 0x0016;
constexpr DWORD kQsAllInput = 0x04FF;
constexpr WPARAM kDbtDeviceArrival = 0x8000;
constexpr WPARAM kDbtDeviceRemoveComplete = 0x8004;

// Set by RunCardEngine before anything else runs; Init and Term reach the module through it.
CVLComModule* g_module = nullptr;
// Cookie of the in-process class registration; zero means there is nothing to revoke.
DWORD g_classCookie = 0;

// Case-insensitive prefix match: "regserver" and "RegServerNow" both match "RegServer".
// "UnRegServer" does not begin with "RegServer", so the order of the checks in RunCardEngine does
// not matter.
bool SwitchIs(const char* arg, const char* word) {
  const size_t n = strlen(word);
  return strlen(arg) >= n && strncasecmp(arg, word, n) == 0;
}

// Shared end of every stop path. std::exchange clears the cookie so the class object is revoked at
// most once. Teardown exceptions are swallowed so the closing trace and _exit still run. _exit
// skips static destructors, so the static FileLock in NormalRun is never destroyed; its lock goes
// when the process's descriptors close.
[[noreturn]] void Term() {
  {
    VL_TRACE_SCOPE("CCardEngineModule::Term");
    try {
      if (g_classCookie) CoRevokeClassObject(std::exchange(g_classCookie, 0));
      if (g_module) g_module->Term();
      CoFreeUnusedLibraries();
      CoUninitialize();
    } catch (...) {
    }
    _vlScope.Trace(0, "-------------------");
    _vlScope.Trace(0, "Card Engine gently stopped.");
  }
  _exit(0);
}

// Registers the class object in this process's table first, so the CoCreateInstance that follows
// resolves CLSID_VLCEngine to it. The halves of each version word print as dotted parts: ms
// 0x00020003 with ls 0x00040005 prints 2.3.4.5. Every failure is traced and returned before
// InitEngine runs.
HRESULT Init() {
  VL_TRACE_SCOPE("CCardEngineModule::Init");
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Only this process makes the engine: its class object lives in the in-process table.
  vl::ComPtr<IUnknown> factory;
  HRESULT hr = g_module->GetClassObject(CLSID_VLCEngine, IID_IUnknown, reinterpret_cast<void**>(factory.GetAddressOf()));
  if (SUCCEEDED(hr))
    hr = CoRegisterClassObject(CLSID_VLCEngine, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &g_classCookie);
  if (FAILED(hr)) {
    _vlScope.TraceResult("RegisterClassObject( __uuidof(VLCEngine), ClsCtx, REGCLS_MULTIPLEUSE )", hr);
    return hr;
  }
  vl::ComPtr<IVLCEngine> engine;
  hr = CoCreateInstance(CLSID_VLCEngine, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&engine));
  if (FAILED(hr)) {
    _vlScope.TraceResult("pCUnk.CoCreateInstance( __uuidof(VLCEngine) )", hr);
    return hr;
  }
  ULONG ms = 0, ls = 0;
  engine->get_Version(&ms, &ls);
  _vlScope.Trace(0, "Card Engine Version: %d.%d.%d.%d", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  _vlScope.Trace(0, "VL_ENTERPRISE_WKSTA edition");
  if (FAILED(hr = engine->InitEngine())) {
    _vlScope.TraceResult("pEngine->InitEngine()", hr);
    return hr;
  }
  _vlScope.Trace(0, "Card Engine started.");
  _vlScope.Trace(0, "-------------------");
  return S_OK;
}

// Asks the engine for interface Q; the pointer is empty on any failure, and every caller tests it
// before use.
template <class Q>
vl::ComPtr<Q> EngineInterface() {
  vl::ComPtr<Q> out;
  CoCreateInstance(CLSID_VLCEngine, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&out));
  return out;
}

// Window procedure of the hidden window. WM_CLOSE, and WM_ENDSESSION with a non-zero wParam, never
// return, since Term exits the process; WM_ENDSESSION with wParam 0 is ignored. Only arrival and
// remove-complete device changes reach the engine's PnP interface, which gets the raw lParam.
LRESULT WndProc(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case kWmCreate: {
      VL_TRACE_SCOPE("WM_CREATE");
      Init();
      break;
    }
    case kWmClose: {
      VL_TRACE_SCOPE("WM_CLOSE");
      Term();
    }
    case kWmEndSession:
      if (!wParam) return 0;
      {
        VL_TRACE_SCOPE("WM_ENDSESSION");
        Term();
      }
    case WM_DEVICECHANGE:
      if (wParam == kDbtDeviceArrival || wParam == kDbtDeviceRemoveComplete) {
        VL_TRACE_SCOPE(wParam == kDbtDeviceArrival ? "WM_DEVICECHANGE, DBT_DEVICEARRIVAL"
                                                   : "WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE");
        if (auto pnp = EngineInterface<IVLPnPDevices>()) {
          HRESULT hr = pnp->OnDeviceChangesEx(static_cast<int>(wParam), reinterpret_cast<void*>(lParam));
          if (FAILED(hr)) _vlScope.TraceResult("pPnP->OnDeviceChangesEx( (int)wParam, (void*)lParam )", hr);
        }
      }
      break;
    default:
      break;
  }
  return 0;
}

// The engine hears every session code first. A log-off of the session this process runs in then
// goes through WM_ENDSESSION with wParam 1, which ends the process.
void OnSessionChange(HWND hwnd, DWORD code, DWORD session) {
  VL_TRACE_SCOPE("WM_WTSSESSION_CHANGE");
  if (auto sessions = EngineInterface<IVLSessions>()) {
    HRESULT hr = sessions->OnSessionChanges(code, session);
    if (FAILED(hr)) _vlScope.TraceResult("pSessions->OnSessionChanges( (DWORD)wParam, (DWORD)lParam )", hr);
  }
  if (code == WTS_SESSION_LOGOFF && session == vl::session::ProcessSessionId()) SendMessageW(hwnd, kWmEndSession, 1, 0);
}

// The stop event this engine waits on, or null.
std::unique_ptr<vl::NamedEvent> StopEvent(bool system, VLTraceNS::CTraceScope& scope) {
  std::unique_ptr<vl::NamedEvent> ev;
  // A system engine makes the event and uses it only when it owns it, so an event another account
  // made first is refused; it resets the event to clear any signalled state before waiting. A user
  // engine uses the event only if the system account made it.
  if (system) {
    ev = vl::NamedEvent::Create(kStopEventName, true, false, vl::ObjectAccess::OthersMayWait);
    if (ev && ev->OwnerUid() == geteuid()) {
      ev->Reset();
      return ev;
    }
  } else {
    ev = vl::NamedEvent::Open(kStopEventName, vl::NamedAccess::Wait);
    if (ev && vl::paths::IsSystemAccount(ev->OwnerUid())) return ev;
  }
  scope.Trace(0, "No stop event of the system account: stopped by signals and session end only");
  return nullptr;
}

// Blocks the stop signals in every thread to come and posts WM_CLOSE when one arrives.
void WatchSignals(HWND hwnd) {
  // The mask is set in this thread before WM_CREATE runs Init, so threads created later inherit it
  // and the two signals reach only the signalfd. The watcher reads one full record, retries on
  // EINTR, and on any other read error ends without posting.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return;
  std::thread([fd, hwnd] {
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      if (errno != EINTR) return;
    }
    PostMessageW(hwnd, kWmClose, 0, 0);
  }).detach();
}

// The folder is checked before the lock file is made in it, so the lock never lives in a folder
// another user controls. A zero timeout makes the lock non-blocking: EWOULDBLOCK means another
// engine holds it. That case and any other lock error end the run with 0.
int NormalRun() {
  bool system = false;
  const std::u16string base = vlcards::EngineBaseName(&system);
  VL_TRACE_SCOPE("WinMain");
  const std::string folder = EngineFolder(system);
  if (folder.empty()) {
    _vlScope.Trace(0, "Engine folder missing or not ours");
    return E_ACCESSDENIED;
  }
  const std::string lockPath = folder + "/" + vl::U8(base) + "_Mutex.lock";
  static vl::fs::FileLock instance;  // held for the whole run
  vl::fs::FileLock::Options opts;
  opts.timeoutMs = 0;
  opts.createMode = 0644;
  if (const int e = instance.Lock(lockPath, opts); e != 0) {
    if (e == EWOULDBLOCK)
      _vlScope.Trace(0, "Card Engine already running");
    else
      _vlScope.Trace(0, "Mutex error %x", static_cast<unsigned>(e));
    return 0;
  }
  std::unique_ptr<vl::NamedEvent> stop = StopEvent(system, _vlScope);
  _vlScope.Trace(0, "Card Engine starting...");
  HWND hwnd = vl::CreateMessageWindow(&WndProc);
  if (!hwnd) {
    _vlScope.TraceResult("*phWnd", E_FAIL);
    return E_FAIL;
  }
  // The PnP interface is released once the window is subscribed, so the loop holds no engine
  // interface.
  WatchSignals(hwnd);
  SendMessageW(hwnd, kWmCreate, 0, 0);
  auto pnp = EngineInterface<IVLPnPDevices>();
  if (!pnp) {
    _vlScope.TraceResult("pPnP", E_NOINTERFACE);
    return E_NOINTERFACE;
  }
  HRESULT hr = pnp->SubscribeForDeviceChanges(hwnd);
  if (FAILED(hr)) {
    _vlScope.TraceResult("pPnP->SubscribeForDeviceChanges( *phWnd )", hr);
    return hr;
  }
  pnp.Reset();
  _vlScope.Trace(0, "registered for PnP devices");
  vl::session::SessionMonitor sessions;
  if (sessions.StartPosting(GetCurrentThreadId()) == ERROR_SUCCESS) _vlScope.Trace(0, "registered for session changes");
  // With the stop event the wait has one handle, so WAIT_OBJECT_0 is the event and WAIT_OBJECT_0 +
  // 1 is input. With no event, WAIT_OBJECT_0 is itself input, and the stop test keeps it from
  // being read as a stop.
  vl::Waitable* objs[1] = {stop.get()};
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjects(stop ? 1 : 0, objs, FALSE, INFINITE, kQsAllInput);
    if (stop && r == WAIT_OBJECT_0) break;
    MSG msg;
    // Session changes arrive as thread messages with no window, so they are handled here instead
    // of dispatched; everything else goes to WndProc.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (!msg.hwnd && msg.message == WM_WTSSESSION_CHANGE)
        OnSessionChange(hwnd, static_cast<DWORD>(msg.wParam), static_cast<DWORD>(msg.lParam));
      else
        DispatchMessageW(&msg);
    }
  }
  // Reached only when the stop event fires; WM_CLOSE runs Term, which exits the process.
  _vlScope.Trace(0, "Card Engine canceled by the installer.");
  SendMessageW(hwnd, kWmClose, 0, 0);
  Term();
}

// Registers the COM server, then creates or opens the reader and card provider keys, reusing the
// same key object for both. The program path is added as a unique value, which Unregister removes
// again.
HRESULT Register(CVLComModule& module, const char* program) {
  VL_TRACE_SCOPE("WinMain");
  _vlScope.Trace(0, "VL Card Engine registration...");
  HRESULT hr = module.RegisterServer(false, nullptr);
  if (FAILED(hr)) {
    _vlScope.TraceResult("_Module.RegisterServer()", hr);
    return hr;
  }
  const vl::REGSAM sam = vl::KEY_READ | vl::KEY_CREATE_SUB_KEY | vl::KEY_SET_VALUE;
  vl::RegKey key;
  vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, VL_READER_PROVIDERS_KEY, sam, key);
  vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, VL_CARD_PROVIDERS_KEY, sam, key);
  citrixlogoffmodulecheck_t().addUniqueValue(vl::W(program));
  _vlScope.Trace(0, "VL Card Engine registered.");
  return S_OK;
}

// Unregisters the server, then deletes the "Cards and Tokens" subtree when the core key opens; a
// core key that does not open is skipped without error.
HRESULT Unregister(CVLComModule& module, const char* program) {
  VL_TRACE_SCOPE("WinMain");
  _vlScope.Trace(0, "VL Card Engine unregistration...");
  HRESULT hr = module.UnRegisterServer(nullptr);
  if (FAILED(hr)) {
    _vlScope.TraceResult("_Module.UnregisterServer()", hr);
    return hr;
  }
  vl::RegKey core;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Core",
                       vl::KEY_READ | vl::KEY_CREATE_SUB_KEY | vl::KEY_SET_VALUE, core) == ERROR_SUCCESS)
    core.DeleteTree(u"Cards and Tokens");
  citrixlogoffmodulecheck_t().removeValue(vl::W(program));
  _vlScope.Trace(0, "VL Card Engine unregistered.");
  return S_OK;
}

}  // namespace

// A system engine makes the run directory and a shared rpc folder itself. A user engine only
// accepts a folder made in advance. lstat does not follow links, and the folder must be a
// directory owned by the effective uid with no group or other write bit. Mode 0775 gives 0775 &
// 022 = 020 and is refused.
std::string EngineFolder(bool system) {
  const std::string rpc = vl::paths::RunDir() + "/rpc";
  if (system) {
    vl::paths::MakeDirs(vl::paths::RunDir(), 0755);
    return vl::paths::MakeSharedDir(rpc, true) ? rpc : std::string();
  }
  const std::string dir = rpc + "/u" + std::to_string(geteuid());
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) return {};
  return dir;
}

// The trace suffix and module init come before any path. Zero arguments run the engine; one
// argument must start with '/' or '-' and name a known switch; anything else is E_INVALIDARG.
int RunCardEngine(CVLComModule& module, int argc, char** argv) {
  g_module = &module;
  VLTraceNS::SetFileSuffix(vl::paths::IsSystemAccount() ? u".Sys" : u".Usr");
  module.EnsureInit();
  if (argc == 1) return NormalRun();
  if (argc != 2 || !argv[1] || (argv[1][0] != '/' && argv[1][0] != '-')) return E_INVALIDARG;
  const char* sw = argv[1] + 1;
  if (SwitchIs(sw, "RegServer")) return Register(module, argv[0]);
  if (SwitchIs(sw, "UnRegServer")) return Unregister(module, argv[0]);
  return E_INVALIDARG;
}

}  // namespace vlcardsvc
