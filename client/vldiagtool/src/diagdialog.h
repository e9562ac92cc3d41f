// The support tool's dialog as a controller over a DiagView: the start form with its
// options panel, the tracing form, the save question, the gathering with its progress and
// errors, and the end of a gathering (autostart entry, Tracing key, cleanup units).
//
// The window's movements have no counterpart without a window; their order is kept:
// Start with the panel open closes the panel first, Stop leads to the save question.
// A failed settings write stays in the start form; a cancelled save returns to the tracing
// form (tracing goes on); closing during a gathering cancels it and joins its thread.
#pragma once
#include <memory>
#include <string>

#include "diagview.h"
#include "gatherer.h"
#include "tracesettings.h"

namespace vldiag {

class CVLTraceUIDlg {
 public:
  CVLTraceUIDlg(TraceSettings& settings, DiagView& view);
  ~CVLTraceUIDlg();
  CVLTraceUIDlg(const CVLTraceUIDlg&) = delete;
  CVLTraceUIDlg& operator=(const CVLTraceUIDlg&) = delete;

  // Shows the dialog and handles the view's commands until it is closed.
  void Run();

  void OnInitDialog();
  void OnMoreLess();
  void OnStartStop();
  // Takes the panel into the settings and writes them; false (box 110 shown) on failure.
  bool ApplySettings();
  void StartTracing();
  void OnGatherRequested();
  void OnGatherDone();
  void OnClose();
  bool Ended() const { return m_ended; }

  // Under pkexec the archive is handed to this uid (-1: kept).
  void SetArchiveOwner(uid_t uid) { m_archiveOwner = uid; }

 private:
  // Handles the gatherer's messages until it is done or the view closes the window.
  void PumpGathering();
  void ErrorBox(UINT id, HRESULT code);

  TraceSettings& m_settings;
  DiagView& m_view;
  bool m_panelOpen = false;
  bool m_ended = false;
  bool m_done = false;
  std::string m_archive;
  std::unique_ptr<TraceGatherer> m_gatherer;
  uid_t m_archiveOwner = static_cast<uid_t>(-1);
};

// The signed number of a verbosity field; 0 for text that is not a number.
DWORD ParseVerbosity(const std::u16string& text);

}  // namespace vldiag
