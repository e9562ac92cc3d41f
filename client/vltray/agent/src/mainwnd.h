// The agent's hidden main window and its message loop.
//
// The window is one of vl::CreateMessageWindow on the agent's main thread, whose platform
// queue runs from Qt's event loop (vl::qt::QtQueuePump); everything below runs on that
// thread and other threads reach it only by posting. The window receives the session's
// broadcasts (vlplatform/broadcast.h) from its creation to Dispose. A message goes
// to the handlers in their order, then to the window's own entries, and stops at the
// first that leaves it handled. Session end (SIGTERM, or the log-off of this session's
// user) arrives as kSessionEndMessage and becomes WM_QUERYENDSESSION,
// WM_ENDSESSION(TRUE, ENDSESSION_LOGOFF) and WM_DESTROY.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "action.h"
#include "vlplatform/broadcast.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/session.h"
#include "vlplatform/types.h"
#include "hostwait.h"
#include "vltraycore/posttask.h"

namespace vltray {

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_COMMAND = 0x0111;
constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);
constexpr UINT kReadyMessage = WM_USER + 301;
// Posted by the session-end watcher: the session ends.
constexpr UINT kSessionEndMessage = WM_APP + 1;

enum AgentCommand : WORD {
  kCmdLockWorkstation = 32775,
  kCmdHideTrayIcon = 32777,
  kCmdOpenConsole = 32788,
  kCmdTest = 33333,
  kCmdAbout = 57664,
  kCmdHelp = 57670,
};

class CvltrayMain;

// One entry of the window's message map. It runs with the message marked handled and
// calls SetMsgHandled(false) on its window to pass the message on.
class CMessageHandler {
 public:
  virtual ~CMessageHandler() = default;
  virtual void OnMessage(CvltrayMain& window, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;
};

class CvltrayMain {
 public:
  CvltrayMain();
  virtual ~CvltrayMain();
  CvltrayMain(const CvltrayMain&) = delete;
  CvltrayMain& operator=(const CvltrayMain&) = delete;

  virtual bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                    DWORD mapId = 0);

  // Handlers see messages in the order they were added, before the window's own entries.
  void AddHandler(CMessageHandler* handler) { handlers_.push_back(handler); }

  // Makes the window and runs WM_CREATE; false (and the window gone) when that fails.
  bool Create();
  HWND Window() const { return hwnd_; }
  CPostTaskHandler* Tasks() { return tasks_.get(); }

  bool IsMsgHandled() const { return handled_; }
  void SetMsgHandled(bool handled) { handled_ = handled; }

  // 1 once Dispose ran (it runs once per life).
  int DisposeCount() const { return disposed_; }

  // Runs on the window's thread when the client API was initialised (S_OK) or failed.
  void SetReadyCallback(std::function<void(HRESULT)> ready) { ready_ = std::move(ready); }
  // The failure of the client API's start that ended the loop; S_OK when none.
  HRESULT ReadyFailure() const { return readyFailure_; }
  CVLFPInitDlg& HostWait() { return hostWait_; }
  ActionContext& Action() { return action_; }
  // The numbers this process registered for the agents' broadcast and the settings change.
  UINT BroadcastNotification() const { return dashboardMsg_; }
  // The kiosk user changed in another process (the sender's pid).
  void OnVLKioskUserIdentified(LPARAM senderPid);

 protected:
  LRESULT OnCreate();
  LRESULT OnDestroy();
  LRESULT OnEndSession(WPARAM endsSession);
  bool OnCommand(WORD id, LRESULT& result);
  void OnSessionEnd();
  void Dispose();
  LRESULT OnReady(WPARAM wParam, LPARAM lParam);

 private:
  static LRESULT WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  HWND hwnd_ = nullptr;
  bool handled_ = true;
  int disposed_ = 0;
  std::vector<CMessageHandler*> handlers_;
  std::unique_ptr<CPostTaskHandler> tasks_;
  std::function<void(HRESULT)> ready_;
  HRESULT readyFailure_ = S_OK;
  CVLFPInitDlg hostWait_;
  vl::session::SessionMonitor sessions_;
  std::unique_ptr<vl::BroadcastReceiver> broadcasts_;
  UINT dashboardMsg_ = 0;
  // Last: it closes its authentication while the client API is still up.
  ActionContext action_;
};

// Contains every exception of the message map: traced, the message counts as not handled.
class CExceptionSafeWindow : public CvltrayMain {
 public:
  bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId = 0) override;
};

// Creates the window, runs Qt's event loop with the thread's queue on it until WM_QUIT and
// destroys what is left; the exit code of WM_QUIT, or -1 when the window could not be
// created. Without a QCoreApplication one is made for the loop. created runs once the
// window exists, before the loop.
int RunMainLoop(CvltrayMain& window, const std::function<void(HWND)>& created = {});

// Turns SIGTERM and SIGINT of this process into kSessionEndMessage for the window (the
// signals are blocked in every thread made after the call). Stops with the object.
class SessionEndWatcher {
 public:
  SessionEndWatcher();
  ~SessionEndWatcher();
  SessionEndWatcher(const SessionEndWatcher&) = delete;
  SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;
  bool Ok() const { return sfd_ >= 0; }
  // Starts posting to the window.
  bool Start(HWND window);
  // Waits up to ms for a stop request before the window exists; true when one came.
  bool StopRequested(int ms);

 private:
  int sfd_ = -1;
  int wake_ = -1;
  HWND window_ = nullptr;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace vltray
