/*
 * Runs the support tool as one of three roles, chosen after taking the session-wide guard. Run
 * joins the arguments into one string, polls the guard, reads the trace settings, then tests
 * prefixes in order: "/DeleteFiles" for cleanup, "/Auto" for the login notice, anything else for
 * the dialog. The dialog needs the system account and otherwise hands off to RelaunchElevated.
 * ToolMain wraps Run so that any exception becomes a logged failure and exit code 2.
 */
#include "toolmain.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cleanup.h"
#include "diagdialog.h"
#include "diaglog.h"
#include "diagstrings.h"
#include "tracesettings.h"
#include "vlplatform/error.h"
#include "vlplatform/errortext.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/process.h"
#include "vlplatform/sessionbus.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"

namespace vldiag {

namespace {

constexpr int kExitDone = 0;
constexpr int kExitOtherInstance = 1;
constexpr int kExitFailure = 2;
constexpr int kExitFilesLeft = 3;

// rfind starting at position 0 can only match at index 0, so this is a prefix test:
// "/DeleteFilesNow" matches "/DeleteFiles" as well.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Builds the init-failed string, the system message and the code in hex, then logs it and writes
// it to stderr; the result of write is ignored.
void ReportFailure(HRESULT hr) {
  std::u16string text = LoadString(kStrInitFailed);
  std::string message = vl::ErrorMessage(hr);
  text += vl::FormatW(u"%ls(0x%X)", vl::W(message).c_str(), static_cast<unsigned>(hr));
  LogLine(text);
  std::string line = std::string("vldiagtool: ") + vl::U8(text) + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {}
}

// Replaces this process with the elevation command; returns only when that fails.
void RelaunchElevated(std::unique_ptr<vl::NamedMutex>& guard) {
  const std::string self = vl::paths::ExecutablePath();
  LogPair(u"Relaunching", u"app=\"" + vl::W(self) + u"\",  verb: runas,  cmdLine: ");
  const char* cmd = getenv("VL_DIAG_ELEVATE");
  // An empty variable counts as unset, so "pkexec" is used.
  std::string command = cmd && *cmd ? cmd : "pkexec";
  // The elevated copy must find the guard free.
  guard->Release();
  guard.reset();
  // The command gets the tool's path as its only argument, so the elevated copy sees an empty
  // argument string and takes the normal launch path; e is the error from the failed exec.
  int e = vl::process::ReplaceProcess(command, {command, self});
  LogPair(u"Relaunch failed", vl::W(strerror(e)));
  std::fprintf(stderr, "vldiagtool: cannot run %s: %s\n", command.c_str(), strerror(e));
}

// The pkexec caller's uid, when this process runs under pkexec as root.
uid_t InvokingUser() {
  const char* v = getenv("PKEXEC_UID");
  // Only honoured when the effective uid is root; otherwise -1, meaning no archive owner.
  if (!v || !*v || geteuid() != 0) return static_cast<uid_t>(-1);
  char* end = nullptr;
  unsigned long uid = strtoul(v, &end, 10);
  // Rejects trailing characters, uid 0 and 0xFFFFFFFF, the value of the -1 sentinel: "1000" gives
  // 1000, while "1000x" and "0" give -1.
  if (*end != 0 || uid == 0 || uid >= 0xFFFFFFFFul) return static_cast<uid_t>(-1);
  return static_cast<uid_t>(uid);
}

int Run(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);

  std::unique_ptr<vl::NamedMutex> guard = vl::NamedMutex::Create(kGuardName, false);
  if (!guard) {
    ReportFailure(HRESULT_FROM_WIN32(GetLastError()));
    return kExitFailure;
  }
  // A zero timeout only polls. WAIT_ABANDONED still grants ownership after a holder died, so it
  // counts as success.
  DWORD w = vl::WaitForSingleObject(guard.get(), 0);
  if (w == WAIT_TIMEOUT) {
    guard.reset();
    // The message is registered only so its id can be logged; nothing is sent to the running
    // instance.
    UINT msg = RegisterWindowMessageW(kInstanceMessage);
    LogCount(u"Another instance runs; no session-wide broadcast for message", kInstanceMessage,
             static_cast<int>(msg));
    return kExitOtherInstance;
  }
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    ReportFailure(HRESULT_FROM_WIN32(GetLastError()));
    return kExitFailure;
  }

  LogLine(args.empty() ? u"<NO COMMAND LINE>" : vl::W(args));
  TraceSettings settings = ReadTraceSettings();

  if (StartsWith(args, "/DeleteFiles")) {
    LogLine(u"Deleteing Files...");
    // Cleanup does nothing while tracing is on and still exits 0; exit 3 is only for a deletion
    // that left files.
    if (settings.tracingOn) return kExitDone;
    if (!DeleteTraceFiles(argc, argv)) return kExitFilesLeft;
    LogLine(u"Deleted Files OK");
    RemoveAutoStart();
    LogResult(u"DeleteTask returned ", static_cast<int>(DeleteCleanupTask()));
    return kExitDone;
  }
  if (StartsWith(args, "/Auto")) {
    LogLine(u"AutoLunched");
    if (!settings.tracingOn) {
      LogLine(u"Tracing is OFF");
      LogLine(u"No UI - done");
      return kExitDone;
    }
    LogLine(u"Tracing is ON");
    const std::string summary = vl::U8(kDialogCaption);
    const std::string body =
        "Tracing of the Veltrane software is running. To stop it and gather the trace files, run vldiagtool again "
        "and choose \"Stop tracing and Gather trace files\".";
    // A nonzero result means no notification was shown, so the text goes to stdout instead.
    if (vl::sessionbus::Notify("vldiagtool", summary, body) != 0) {
      LogLine(u"No session bus: notification printed");
      std::printf("%s: %s\n", summary.c_str(), body.c_str());
    }
    return kExitDone;
  }
  LogLine(u"Proceeding normal launch");

  if (!vl::paths::IsSystemAccount()) {
    LogLine(u"Not elevated - run elevated and exit");
    // RelaunchElevated has already released and dropped the guard; reaching the next line means
    // the exec failed.
    RelaunchElevated(guard);
    return kExitFailure;
  }
  LogLine(u"Elevated, Show UI");
  TerminalView view(STDIN_FILENO, STDOUT_FILENO);
  CVLTraceUIDlg dlg(settings, view);
  // Gets -1 when the tool was not started through pkexec.
  dlg.SetArchiveOwner(InvokingUser());
  dlg.Run();
  return kExitDone;
}

}  // namespace

int ToolMain(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const vl::com_error& e) {
    ReportFailure(e.Error());
  } catch (...) {
    ReportFailure(E_UNEXPECTED);
  }
  return kExitFailure;
}

}  // namespace vldiag
