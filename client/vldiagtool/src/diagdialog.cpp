/*
 * CVLTraceUIDlg runs the support dialog as a loop over the view's commands, ignoring Start/Stop
 * after a finished gathering and More/Less while tracing. Start reads the panel into a copy of the
 * settings and keeps it only after the folders and settings are written. Stop asks for an archive
 * path, starts a TraceGatherer that reports through this thread's message queue, and pumps those
 * messages while polling the view for a close. At the end the archive may be handed to another
 * user, the autostart entry is removed, and cleanup units are registered when DeleteAtEnd is set.
 */
#include "diagdialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "cleanup.h"
#include "diaglog.h"
#include "diagstrings.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vldiag {

namespace {

// How often the view is asked for a close while a gathering runs.
constexpr DWORD kClosePollMs = 50;

bool ReadDeleteAtEnd() {
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_READ, key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(u"DeleteAtEnd", &type, &data) != ERROR_SUCCESS || type != vl::REG_DWORD || data.size() != 4)
    return false;
  // Any non-zero byte of the four counts as set, so byte order does not matter.
  return (data[0] | data[1] | data[2] | data[3]) != 0;
}

// The archive given to uid, 0600; opened without following a link.
void HandArchiveTo(const std::string& path, uid_t uid) {
  // The file is opened without following a link and then changed through its descriptor, so a link
  // at the path is not followed and anything but a regular file is left alone.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The group stays as it is (-1), and the mode is still tightened to 0600 when the ownership
    // change fails.
    if (fchown(fd, uid, static_cast<gid_t>(-1)) != 0) LogPair(u"Archive not handed over", vl::W(path));
    fchmod(fd, 0600);
  }
  close(fd);
}

}  // namespace

DWORD ParseVerbosity(const std::u16string& text) {
  std::string s = vl::U8(text);
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  s = s.substr(b, e - b);
  // Blank or whitespace-only text gives 0.
  if (s.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  // Trailing characters, overflow or a value outside the 32-bit signed range give 0: " -5 " gives
  // -5, stored as 0xFFFFFFFB, while "12x" and "3000000000" give 0.
  if (errno != 0 || !end || *end != 0 || v < INT_MIN || v > INT_MAX) return 0;
  return static_cast<DWORD>(static_cast<int32_t>(v));
}

CVLTraceUIDlg::CVLTraceUIDlg(TraceSettings& settings, DiagView& view) : m_settings(settings), m_view(view) {
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue, for the gatherer's messages
}

CVLTraceUIDlg::~CVLTraceUIDlg() { m_gatherer.reset(); }

void CVLTraceUIDlg::Run() {
  OnInitDialog();
  // m_ended is set only by OnClose, so the loop runs until a Close command or a close during a
  // gathering.
  while (!m_ended) {
    switch (m_view.NextCommand()) {
      case DiagCommand::StartStop:
        if (!m_done) OnStartStop();
        break;
      case DiagCommand::MoreLess:
        if (!m_done && !m_settings.tracingOn) OnMoreLess();
        break;
      case DiagCommand::Close:
        OnClose();
        break;
    }
  }
}

void CVLTraceUIDlg::OnInitDialog() {
  m_panelOpen = false;
  m_view.ShowPanel(false, LoadString(kStrMore));
  if (m_settings.tracingOn) m_view.ShowForm(DiagForm::Tracing, LoadString(kStrStop));
  else m_view.ShowForm(DiagForm::Start, LoadString(kStrStart));
  PanelState p;
  // The panel shows the 32-bit view's folder, and its accumulate box is the inverse of
  // newFileAlways.
  p.folder = m_settings.tracePath32;
  p.accumulate = !m_settings.newFileAlways;
  p.zeph = false;
  // Verbosity is shown signed, so a stored 0xFFFFFFFF appears as -1 and reads back the same
  // through ParseVerbosity.
  p.verbosity = vl::W(std::to_string(static_cast<int32_t>(m_settings.verbosity)));
  m_view.FillPanel(p);
}

void CVLTraceUIDlg::OnMoreLess() {
  m_panelOpen = !m_panelOpen;
  m_view.ShowPanel(m_panelOpen, LoadString(m_panelOpen ? kStrLess : kStrMore));
}

void CVLTraceUIDlg::OnStartStop() {
  if (m_settings.tracingOn) {
    m_settings.tracingOn = false;  // in memory only, until the end of the gathering
    OnGatherRequested();
    return;
  }
  if (m_panelOpen) {
    m_panelOpen = false;
    m_view.ShowPanel(false, LoadString(kStrMore));
  }
  StartTracing();
}

void CVLTraceUIDlg::ErrorBox(UINT id, HRESULT code) { m_view.ShowBox(id, BoxIcon::Error, ErrorBoxText(id, code)); }

bool CVLTraceUIDlg::ApplySettings() {
  PanelState p = m_view.ReadPanel();
  // All changes go into a copy; m_settings changes only after the folders and settings are
  // written, so a failure leaves tracingOn and the rest as they were.
  TraceSettings next = m_settings;
  next.newFileAlways = !p.accumulate;
  next.zephTraces = p.zeph;
  next.verbosity = ParseVerbosity(p.verbosity);
  next.tracingOn = true;
  HRESULT hr = E_UNEXPECTED;
  // Any exception from the folder or settings writes becomes E_UNEXPECTED.
  try {
    CreateTraceFolder(next.tracePath32);
    if (next.tracePath64 != next.tracePath32) CreateTraceFolder(next.tracePath64);
    hr = WriteTraceSettings(next);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) {
    LogPair(u"Saving the settings failed", vl::W(std::to_string(hr)));
    ErrorBox(kStrSaveFailed, hr);
    return false;
  }
  m_settings = next;
  // A failed autostart write is only logged; tracing still counts as started.
  if (FAILED(SetAutoStart())) LogLine(u"Autostart entry not written");
  return true;
}

void CVLTraceUIDlg::StartTracing() {
  if (!ApplySettings()) return;  // stays in the start form
  m_view.ShowForm(DiagForm::Tracing, LoadString(kStrStop));
}

void CVLTraceUIDlg::OnGatherRequested() {
  std::optional<std::string> path = m_view.AskSavePath(DefaultArchiveName());
  while (path) {
    // A relative answer is made absolute against the working directory; if getcwd fails it stays
    // relative.
    if (!path->empty() && path->front() != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd)) *path = std::string(cwd) + "/" + *path;
    }
    struct stat st{};
    // The loop ends on an empty answer, a path lstat cannot find, or a confirmed overwrite; a
    // refused overwrite asks again, and a cancel leaves path without a value.
    if (path->empty() || lstat(path->c_str(), &st) != 0 || m_view.ConfirmOverwrite(*path)) break;
    path = m_view.AskSavePath(DefaultArchiveName());
  }
  if (!path) {
    // Tracing goes on; the user can gather later.
    m_settings.tracingOn = true;
    m_view.SetLabel(LoadString(kStrCanceled));
    m_view.ShowForm(DiagForm::Tracing, LoadString(kStrStop));
    return;
  }
  m_archive = *path;
  m_view.SetLabel(kText1018);
  m_view.ShowProgress(0);
  try {
    // The gatherer gets this thread's id; its progress, error and done messages are read by
    // PumpGathering below.
    m_gatherer = std::make_unique<TraceGatherer>(GetCurrentThreadId(), m_settings, m_archive);
    m_gatherer->Start();
  } catch (const std::system_error& e) {
    m_gatherer.reset();
    m_settings.tracingOn = true;
    ErrorBox(kStrGatherStartFailed, vl::HResultFromErrno(e.code().value()));
    m_view.ShowForm(DiagForm::Tracing, LoadString(kStrStop));
    return;
  } catch (...) {
    m_gatherer.reset();
    m_settings.tracingOn = true;
    ErrorBox(kStrGatherStartFailed, E_UNEXPECTED);
    m_view.ShowForm(DiagForm::Tracing, LoadString(kStrStop));
    return;
  }
  PumpGathering();
}

void CVLTraceUIDlg::PumpGathering() {
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == kMsgProgress) {
        m_view.ShowProgress(static_cast<int>(m.wParam));
      } else if (m.message == kMsgError) {
        HRESULT code = static_cast<HRESULT>(m.wParam);
        // For kStrCreateFailed the archive path goes into the text; any other error shows the
        // string id in lParam with the HRESULT from wParam.
        if (m.lParam == static_cast<LPARAM>(kStrCreateFailed))
          m_view.ShowBox(kStrCreateFailed, BoxIcon::Error,
                         vl::FormatW(LoadString(kStrCreateFailed).c_str(), vl::W(m_archive).c_str()));
        else
          ErrorBox(static_cast<UINT>(m.lParam), code);
      } else if (m.message == kMsgDone) {
        OnGatherDone();
        return;
      }
    }
    // A close is checked only after the queue is drained, so a done message already queued is
    // handled before the close.
    if (m_view.CloseRequested()) {
      // Cancelled: the gatherer discards its archive; tracing goes on.
      m_gatherer.reset();
      // Messages the gatherer queued before it was released are dropped here, so none reaches a
      // later pump.
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {}
      m_settings.tracingOn = true;
      OnClose();
      return;
    }
    // Waits at most 50 ms for a posted message, so a close is noticed within about that time even
    // when the gatherer stays silent.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kClosePollMs, QS_ALLPOSTMESSAGE);
  }
}

void CVLTraceUIDlg::OnGatherDone() {
  // The archive counts as written only when the gatherer reports no error text; only then is it
  // handed over and shown.
  bool written = m_gatherer && m_gatherer->ErrorText().empty();
  m_gatherer.reset();
  if (written) {
    if (m_archiveOwner != static_cast<uid_t>(-1)) HandArchiveTo(m_archive, m_archiveOwner);
    m_view.ShowArchive(m_archive);
  }
  // The autostart entry is removed whatever the outcome; DeleteAtEnd then chooses between
  // registering the cleanup and showing the kStrManualTracing box.
  RemoveAutoStart();
  if (ReadDeleteAtEnd()) {
    // The folder list comes from m_settings in memory, so it is still known after the Tracing key
    // is deleted; with no existing folder no units are written and no box is shown.
    DeleteTracingKey();
    std::vector<std::string> folders = CleanupFolderList(m_settings);
    if (!folders.empty()) {
      HRESULT hr = CreateCleanupTask(folders);
      if (FAILED(hr))
        m_view.ShowBox(kStrCleanupFailed, BoxIcon::Warning, LoadString(kStrCleanupFailed) + m_settings.tracePath32);
      else
        m_view.ShowBox(kStrCleanupRegistered, BoxIcon::Warning, LoadString(kStrCleanupRegistered));
    }
  } else {
    m_view.ShowBox(kStrManualTracing, BoxIcon::Warning, LoadString(kStrManualTracing));
  }
  // From here Run ignores Start/Stop and More/Less, leaving only Close.
  m_done = true;
  m_view.SetLabel(LoadString(kStrDone));
  m_view.ShowForm(DiagForm::Done, {});
}

void CVLTraceUIDlg::OnClose() {
  // This box also appears after a cancelled gathering, which set tracingOn again.
  if (m_settings.tracingOn)
    m_view.ShowBox(kStrTracingContinues, BoxIcon::Information, LoadString(kStrTracingContinues));
  m_ended = true;
}

}  // namespace vldiag
