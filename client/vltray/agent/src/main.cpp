// vltray: the per-session agent. Exit codes: 0 done, 1 another command runs in this
// session, 2 usage, 3 the action failed (the reason on stderr).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <QApplication>
#include <QCoreApplication>

#include "cli.h"
#include "vltraycore/instance.h"
#include "mainwnd.h"
#include "module.h"
#include "vlcommon/trace.h"
#include "vlplatform/errortext.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vltraycore/regwatcher.h"
#include "vlqtsupport/screenshots.h"

namespace {

// Process exit codes. kDone also covers a second instance and safe mode, which end quietly.
constexpr int kDone = 0, kBusy = 1, kUsage = 2, kFailed = 3;

constexpr char kUsageText[] =
    "usage: vltray [-RegServer | -UnRegServer] [-NoWizard] | -<command> | --help\n"
    "  (no switch)          run the agent of this session\n"
    "  -RegServer           register the agent for every graphical session (system account)\n"
    "  -UnRegServer         remove that registration (system account)\n"
    "  -NoWizard            run without enrolment wizards\n"
    "  commands: ShowAbout, RunSetupWizard, OpenConsole, EnrollCredentials,\n"
    "            ManageCredentials, ResetCredentials, StartRecovery\n"
    "Switches start with '-' or '/', any case; the last of -RegServer/-UnRegServer wins.\n";

// Prints one line to stderr and always yields kFailed. kNotInUserSession gets a fixed message and
// ignores what.
int Fail(const char* what, HRESULT hr) {
  if (hr == vltray::kNotInUserSession) {
    std::fprintf(stderr, "vltray: not in a user session\n");
    return kFailed;
  }
  std::fprintf(stderr, "vltray: %s: %s (0x%08X)\n", what, vl::ErrorText(hr).c_str(), static_cast<unsigned>(hr));
  return kFailed;
}

// Set in main from -NoWizard, or forced on for a low-profile product, before RunAgent runs.
bool WizardsSuppressed = false;

// The long-running agent: holds the session's agent lock and runs the main window until
// the session ends (SIGTERM or SIGINT).
int RunAgent() {
  VL_TRACE_SCOPE("vltray::RunAgent");
  // The lock is held for the whole of RunAgent, so a session has at most one agent. Busy ends this
  // one with kDone rather than an error.
  vltray::SessionLock lock;
  switch (lock.Acquire(vltray::kAgentLock, vl::session::ProcessSessionId())) {
    case vltray::LockResult::Held: break;
    case vltray::LockResult::Busy:
      _vlScope.Trace(0, "This is second instance, aborting.");
      return kDone;
    case vltray::LockResult::NoRuntime: return Fail("", vltray::kNotInUserSession);
    case vltray::LockResult::Failed: return Fail("cannot take the agent lock", E_ACCESSDENIED);
  }
  // Safe mode also exits with kDone, after the lock was taken.
  if (vltray::CheckSafeMode()) {
    _vlScope.Trace(0, "vltray not allowed in safemode.");
    return kDone;
  }
  // Blocks SIGTERM and SIGINT; no thread runs before this point, so all inherit that.
  vltray::SessionEndWatcher watcher;
  if (!watcher.Ok()) return Fail("cannot watch for the session end", E_FAIL);
  // The user's profile: the home and runtime folders; a stop request ends the wait.
  for (;;) {
    const char* home = std::getenv("HOME");
    if (home && access(home, F_OK) == 0 && !vltray::AgentRuntimeDir().empty()) break;
    // StopRequested waits up to 1000 ms for SIGTERM or SIGINT, so the profile is looked at once a
    // second.
    if (watcher.StopRequested(1000)) return kDone;
  }
  _vlScope.Trace(0, "OK to run");
  // The widgets need a display; without one the agent runs headless (no tray icon, no
  // dialogs).
  static int qargc = 1;
  // Static because Qt keeps references to argc and argv for the application's whole life.
  static char qname[] = "vltray";
  static char* qargv[] = {qname, nullptr};
  std::unique_ptr<QCoreApplication> app;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A non-empty DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM set at all, selects the widget
  // application.
  if ((display && *display) || (wayland && *wayland) || std::getenv("QT_QPA_PLATFORM")) {
    app = std::make_unique<QApplication>(qargc, qargv);
    // The agent has no main visible window, so closing the last dialog must not end the event
    // loop.
    QApplication::setQuitOnLastWindowClosed(false);
    vl::qt::InstallDialogScreenshots();
  } else {
    app = std::make_unique<QCoreApplication>(qargc, qargv);
    _vlScope.Trace(0, "No display: running without widgets");
  }
  vltray::CExceptionSafeWindow window;
  // Only success is printed. A failed start is read after the loop through ReadyFailure.
  window.SetReadyCallback([](HRESULT hr) {
    if (SUCCEEDED(hr)) {
      std::printf("vltray: agent ready\n");
      std::fflush(stdout);
    }
  });
  // The watcher starts posting only once the window exists, since kSessionEndMessage needs a
  // target.
  int code = vltray::RunMainLoop(window, [&](HWND hwnd) {
    watcher.Start(hwnd);
    std::printf("vltray: agent running\n");
    std::fflush(stdout);
  });
  // A negative code is RunMainLoop's report that the window could not be created.
  if (code < 0) return Fail("Main window creation failed", E_FAIL);
  // OnReady stores a failed API start and posts a quit, so the end of the loop is checked for that
  // reason here.
  if (FAILED(window.ReadyFailure())) return Fail("the client API did not start", window.ReadyFailure());
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  // --help or -h anywhere wins over every other word. The remaining words are joined with single
  // spaces into one line for the scanner.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsageText, stdout);
      return kDone;
    }
    if (i > 1) line += ' ';
    line += argv[i];
  }
  vltray::CLI::Scan scan = vltray::CLI::ScanCommandLine(vl::Utf8ToUtf16(line));
  // The scan may have run a command itself, and its outcome decides the exit before any switch is
  // looked at.
  switch (scan.command.outcome) {
    case vltray::CLI::Outcome::Done: return kDone;
    case vltray::CLI::Outcome::Busy:
      std::fprintf(stderr, "vltray: another command runs in this session\n");
      return kBusy;
    case vltray::CLI::Outcome::Failed: return Fail("the command failed", scan.command.hr);
    case vltray::CLI::Outcome::NotACommand: break;
  }
  // An unrecognised word stops here with the usage text, so nothing is registered or run.
  if (!scan.badWord.empty()) {
    std::fprintf(stderr, "vltray: unknown switch or word: %s\n%s", vl::U8(scan.badWord).c_str(), kUsageText);
    return kUsage;
  }
  WizardsSuppressed = scan.noWizard;
  bool lowProfile = vltray::IsLowProfileProduct();
  if (lowProfile) WizardsSuppressed = true;
  if (scan.regServer || scan.unregServer) {
    if (!vl::paths::IsSystemAccount()) {
      std::fprintf(stderr, "vltray: registration needs the system account\n");
      return kFailed;
    }
    vltray::CvltrayModule module;
    HRESULT hr = scan.unregServer ? module.UnregisterServer(lowProfile) : module.RegisterServer(lowProfile);
    // Unregistration also writes the cleanup list. Its failure is returned only when the
    // unregistration itself succeeded, so the first error wins.
    if (scan.unregServer) {
      HRESULT hc = vltray::CvltrayModule::WriteCleanupList();
      if (SUCCEEDED(hr)) hr = hc;
    }
    return FAILED(hr) ? Fail(scan.unregServer ? "unregistration failed" : "registration failed", hr) : kDone;
  }
  return RunAgent();
}
