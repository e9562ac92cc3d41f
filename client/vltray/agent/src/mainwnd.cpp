/*
 * Implements the agent's hidden message window, its dispatch and its shutdown, plus the Qt-driven
 * loop that runs it and the signal watcher that ends it. RunMainLoop creates the window, whose
 * WM_CREATE starts session notifications, broadcasts and the host wait. The wait's result comes
 * back as kReadyMessage. Dispatch tries WM_CREATE, the broadcast message, the handlers, the posted
 * tasks and then the built-in cases, stopping at the first that handles the message. Dispose runs
 * once and stops the session monitor, the broadcasts and the host wait; WM_DESTROY then posts the
 * quit that ends the loop.
 */
#include "mainwnd.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>

#include <QCoreApplication>

#include "cli.h"
#include "vlqtsupport/queuepump.h"
#include "vlcommon/trace.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/module.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vltraycore/settings.h"

namespace vltray {
namespace {

// Locks this process's session.
HRESULT LockWorkstation() {
  DWORD e = vl::session::LockSession(vl::session::ProcessSessionId());
  // ERROR_SUCCESS becomes S_OK; any other platform code is wrapped as an HRESULT.
  return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(e);
}

// Registers the remote-session client library of the program folder, when there is one.
// The library stays loaded.
void RegisterTSClient() {
  VL_TRACE_SCOPE("RegisterTSClient");
  std::string bin = vl::U8(GetCommonBinDir());
  // Falls back to the executable's bin folder, adding the slash the file name needs.
  if (bin.empty()) bin = vl::paths::BinDir() + "/";
  vl::Module module;
  HRESULT hr = vl::LoadModule(bin + "libvlsessclient.so", module, vl::kModuleResident);
  if (FAILED(hr)) {
    // A library that cannot be loaded is only traced, and the agent carries on without it.
    _vlScope.Trace(0, hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) ? "module not found" : "other error");
    return;
  }
  HRESULT (*reg)() = nullptr;
  hr = module.GetProc("DllRegisterServer", reinterpret_cast<void**>(&reg));
  // reg is called only when the export was found. Its result is traced, not returned.
  if (SUCCEEDED(hr)) hr = reg();
  _vlScope.TraceResult("DllRegisterServer", hr);
}

std::string AgentFolder() {
  std::string exe = vl::paths::ExecutablePath();
  size_t slash = exe.rfind('/');
  // Empty for a path without a slash; OnCreate then only traces that the folder could not be set.
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

CvltrayMain::CvltrayMain()
    : dashboardMsg_(RegisterWindowMessageW(u"VLWK_BROADCAST_NOTIFICATION")),
      action_([this](ULONG handle) {
        // Until hostWait_ has published an API there is nothing to destroy, so the action answers
        // E_HANDLE.
        auto api = hostWait_.Api();
        return api ? api->DestroyAuthentication(handle) : E_HANDLE;
      }) {
  VL_TRACE_SCOPE("CvltrayMain::CvltrayMain");
}

void CvltrayMain::OnVLKioskUserIdentified(LPARAM senderPid) {
  VL_TRACE_SCOPE("CvltrayMain::OnVLKioskUserIdentified");
  _vlScope.Trace(0, "kiosk user identified by process %ld", static_cast<long>(senderPid));
}

CvltrayMain::~CvltrayMain() {
  // Only a window still alive is destroyed, since RunMainLoop or OnSessionEnd may already have
  // destroyed it.
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

LRESULT CvltrayMain::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<CvltrayMain*>(vl::WindowContext(hwnd));
  LRESULT result = 0;
  // With no object attached to hwnd the message gets 0.
  if (self) self->ProcessWindowMessage(hwnd, msg, wParam, lParam, result, 0);
  return result;
}

bool CvltrayMain::Create() {
  hwnd_ = vl::CreateMessageWindow(&CvltrayMain::WndProc, this);
  if (!hwnd_) return false;
  // tasks_ exists before WM_CREATE is sent, so the task handler sees messages from the first one
  // on.
  tasks_ = std::make_unique<CPostTaskHandler>(hwnd_);
  // A -1 from OnCreate refuses the window: it is destroyed and Create reports failure.
  if (SendMessageW(hwnd_, WM_CREATE, 0, 0) == -1) {
    HWND h = hwnd_;
    DestroyWindow(h);
    hwnd_ = nullptr;
    return false;
  }
  return true;
}

bool CvltrayMain::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                       DWORD mapId) {
  if (mapId != 0) return false;
  if (msg == WM_CREATE) {
    handled_ = true;
    result = OnCreate();
    // A failing OnCreate stops dispatch here, so no handler sees that WM_CREATE.
    if (result == -1) return true;
    handled_ = false;  // the handlers see WM_CREATE too
  }
  if (msg == dashboardMsg_ && dashboardMsg_ != 0) {
    // The agents' broadcast: always consumed; 8 a kiosk user was identified elsewhere.
    handled_ = true;
    result = 0;
    if (wParam == 8) OnVLKioskUserIdentified(lParam);
    return true;
  }
  // Each handler starts with handled_ true. The first one that does not clear it ends dispatch;
  // otherwise the next is tried.
  for (CMessageHandler* h : handlers_) {
    handled_ = true;
    h->OnMessage(*this, msg, wParam, lParam, result);
    if (handled_) return true;
  }
  if (tasks_ && tasks_->ProcessWindowMessage(msg, wParam, lParam, result)) return true;

  // The built-in cases assume the message is handled. Falling out of the switch clears the flag
  // again below.
  handled_ = true;
  switch (msg) {
    case WM_DESTROY: result = OnDestroy(); return true;
    // Always agrees to end the session.
    case WM_QUERYENDSESSION: result = TRUE; return true;
    case WM_ENDSESSION: result = OnEndSession(wParam); return true;
    case WM_COMMAND:
      // Only the low word of wParam carries the command id. Unknown ids fall through as unhandled.
      if (OnCommand(static_cast<WORD>(wParam & 0xFFFF), result)) return true;
      break;
    case WM_WTSSESSION_CHANGE: {
      VL_TRACE_SCOPE("CvltrayMain::OnSessionChange");
      _vlScope.Trace(0, "session %ld code %lu", static_cast<long>(lParam), static_cast<unsigned long>(wParam));
      // The user of this session logged off: the session is closing.
      if (wParam == WTS_SESSION_LOGOFF && static_cast<DWORD>(lParam) == vl::session::ProcessSessionId())
        PostMessageW(hwnd_, kSessionEndMessage, 0, 0);
      result = 0;
      return true;
    }
    case kSessionEndMessage: OnSessionEnd(); result = 0; return true;
    case kReadyMessage: result = OnReady(wParam, lParam); return true;
    default: break;
  }
  handled_ = false;
  return false;
}

LRESULT CvltrayMain::OnCreate() {
  VL_TRACE_SCOPE("CvltrayMain::OnCreate");
  std::string folder = AgentFolder();
  if (folder.empty() || chdir(folder.c_str()) != 0) _vlScope.Trace(0, "Cannot set the current folder");
  // Session notifications arrive as thread messages for this thread, and RunMainLoop's filter
  // forwards them to the window. Failures here and for broadcasts are only traced, and the window
  // still comes up.
  DWORD err = sessions_.StartPosting(GetCurrentThreadId());
  if (err != ERROR_SUCCESS) _vlScope.Trace(0, "Session notifications: %lu", static_cast<unsigned long>(err));
  broadcasts_ = vl::ReceiveBroadcasts(hwnd_, err);
  if (!broadcasts_) _vlScope.Trace(0, "Session broadcasts: %lu", static_cast<unsigned long>(err));
  // Started last, once the window that receives kReadyMessage exists.
  hostWait_.Start(hwnd_);
  return 0;
}

LRESULT CvltrayMain::OnReady(WPARAM wParam, LPARAM lParam) {
  VL_TRACE_SCOPE("CvltrayMain::OnReady");
  // A failing HRESULT cast to LPARAM is negative (E_FAIL, 0x80004005, stays negative). That
  // failure is stored for RunAgent and ends the loop. Success registers the session client
  // library, then calls the ready callback.
  if (wParam != 0 && lParam < 0) {
    readyFailure_ = static_cast<HRESULT>(lParam);
    if (ready_) ready_(readyFailure_);
    PostQuitMessage(0);
    return 0;
  }
  RegisterTSClient();
  if (ready_) ready_(S_OK);
  return 0;
}

void CvltrayMain::Dispose() {
  // Guarded because a session end reaches Dispose twice: through WM_ENDSESSION, then through
  // WM_DESTROY.
  if (disposed_ > 0) return;
  ++disposed_;
  sessions_.Stop();
  broadcasts_.reset();
  // Stop joins the wait's thread, so it posts no further kReadyMessage.
  hostWait_.Stop();
}

LRESULT CvltrayMain::OnDestroy() {
  VL_TRACE_SCOPE("CvltrayMain::OnDestroy");
  Dispose();
  PostQuitMessage(0);
  _vlScope.Trace(0, "Done");
  return 0;
}

LRESULT CvltrayMain::OnEndSession(WPARAM endsSession) {
  // Only an actual end of session (wParam non-zero) disposes. A cancelled one leaves everything
  // running.
  if (endsSession) Dispose();
  return 0;
}

void CvltrayMain::OnSessionEnd() {
  HWND h = hwnd_;
  // Replays the end-session sequence. The query's answer is not read, WM_ENDSESSION disposes, and
  // DestroyWindow leads to WM_DESTROY and the quit.
  SendMessageW(h, WM_QUERYENDSESSION, 0, 0);
  SendMessageW(h, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  DestroyWindow(h);
}

bool CvltrayMain::OnCommand(WORD id, LRESULT& result) {
  VL_TRACE_SCOPE("CvltrayMain::OnCommand");
  HRESULT hr = S_OK;
  switch (id) {
    case kCmdLockWorkstation:
      hr = LockWorkstation();
      result = 1;
      break;
    case kCmdHideTrayIcon:
      // Hiding the icon is stored as ShowTaskbarIcon 0 in the user settings.
      hr = CUserSettingsSet(u"ZephAppSettings").SetDWORD(u"ShowTaskbarIcon", 0);
      result = 0;
      break;
    case kCmdOpenConsole: hr = LaunchApp(static_cast<int>(AppId::Console), u""); break;
    case kCmdTest: break;
    case kCmdAbout:
      hr = LaunchApp(static_cast<int>(AppId::Agent), u"-ShowAbout");
      result = 0;
      break;
    case kCmdHelp: hr = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); break;
    default: return false;
  }
  // A failing command is only traced; it still counts as handled.
  if (FAILED(hr)) _vlScope.TraceResult("command", hr);
  return true;
}

bool CExceptionSafeWindow::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                                LRESULT& result, DWORD mapId) {
  // The flag is restored afterwards, so messages sent from inside a handler leave the caller's
  // flag as it was. After an exception handled stays false.
  bool saved = IsMsgHandled();
  bool handled = false;
  try {
    handled = CvltrayMain::ProcessWindowMessage(hwnd, msg, wParam, lParam, result, mapId);
  } catch (const vl::com_error& e) {
    VL_TRACE_SCOPE("vla::wndproc");
    _vlScope.TraceResult("vla::wndproc", e.Error());
  } catch (const std::exception& e) {
    VL_TRACE_SCOPE("vla::wndproc");
    _vlScope.Trace(0, "vla::wndproc: %s", e.what());
  } catch (...) {
    VL_TRACE_SCOPE("vla::wndproc");
    _vlScope.TraceResult("vla::wndproc", E_UNEXPECTED);
  }
  SetMsgHandled(saved);
  return handled;
}

int RunMainLoop(CvltrayMain& window, const std::function<void(HWND)>& created) {
  VL_TRACE_SCOPE("RunMainLoop");
  static int argc = 1;
  static char name[] = "vltray";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> ownApp;
  // An application made by the caller is reused; ownApp lives only until this function returns.
  if (!QCoreApplication::instance()) ownApp = std::make_unique<QCoreApplication>(argc, argv);
  if (!window.Create()) {
    _vlScope.Trace(0, "Main window creation failed");
    return -1;
  }
  int code = 0;
  {
    // The pump drives the thread's platform queue inside Qt's loop for the lifetime of this block.
    vl::qt::QtQueuePump pump;
    // Thread messages of the session layer go to the window.
    pump.SetFilter([&](const MSG& msg) {
      // Only thread messages (no hwnd) of WM_WTSSESSION_CHANGE are taken. Returning false leaves
      // every other message to the pump.
      if (msg.hwnd || msg.message != WM_WTSSESSION_CHANGE) return false;
      if (IsWindow(window.Window())) SendMessageW(window.Window(), msg.message, msg.wParam, msg.lParam);
      return true;
    });
    pump.SetQuitHandler([&](int c) {
      // WM_QUIT's code becomes this function's return value and ends exec.
      code = c;
      QCoreApplication::exit(c);
    });
    if (created) created(window.Window());
    QCoreApplication::exec();
  }
  // A window still alive after the loop is destroyed here, after the pump is gone.
  if (window.Window() && IsWindow(window.Window())) DestroyWindow(window.Window());
  return code;
}

SessionEndWatcher::SessionEndWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The signals must be blocked before the signalfd reads them, or delivery would still run their
  // default action. Threads created later inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sfd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC);
}

SessionEndWatcher::~SessionEndWatcher() {
  // Writing to wake_ makes the thread's poll return through p[1], so join does not wait for a
  // signal.
  if (thread_) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_->join();
  }
  if (sfd_ >= 0) close(sfd_);
  if (wake_ >= 0) close(wake_);
}

bool SessionEndWatcher::StopRequested(int ms) {
  pollfd p{sfd_, POLLIN, 0};
  // True only when a signal is pending. The signal is not read, so the watcher thread still sees
  // it once started.
  return poll(&p, 1, ms) == 1;
}

bool SessionEndWatcher::Start(HWND window) {
  // Fails when either descriptor is missing or a thread already runs.
  if (sfd_ < 0 || wake_ < 0 || thread_) return false;
  window_ = window;
  thread_ = std::make_unique<std::thread>([this] {
    pollfd p[2] = {{sfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      // EINTR retries. Any other poll error ends the thread without posting.
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake descriptor is checked first, so destruction wins over a signal arriving at the
      // same moment.
      if (p[1].revents) return;
      if (p[0].revents) {
        signalfd_siginfo info{};
        if (read(sfd_, &info, sizeof info) == sizeof info) PostMessageW(window_, kSessionEndMessage, 0, 0);
        return;  // the session ends once
      }
    }
  });
  return true;
}

}  // namespace vltray
