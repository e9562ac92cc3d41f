/*
 * Implements the two DiagView forms. HeadlessView turns every call into a text line in events and
 * answers questions and commands from queues filled beforehand. When a queue runs dry it falls
 * back to close, cancel or "no", and Boxes and Saw let a test inspect what was recorded.
 * TerminalView prints forms, panel, boxes and progress as plain text on out and reads commands
 * line by line from in. It keeps its own copy of the form, button and panel so NextCommand offers
 * only choices valid now. Print and Prompt track whether the cursor sits after a progress line or
 * an unechoed prompt.
 */
#include "diagview.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "diagstrings.h"
#include "vlplatform/sessionbus.h"
#include "vlplatform/text.h"

namespace vldiag {

namespace {

const char* FormName(DiagForm f) {
  switch (f) {
    case DiagForm::Start: return "start";
    case DiagForm::Tracing: return "tracing";
    case DiagForm::Done: return "done";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// A text for the terminal: '&' accelerators dropped, CR LF as LF.
std::string Plain(const std::u16string& text) {
  std::string out;
  // Works on the UTF-8 bytes; '&' and '\r' are ASCII and never occur inside a multi-byte sequence,
  // so dropping them cannot split a character. For example, "&Start tracing" becomes "Start
  // tracing" and "a\r\nb" becomes "a\nb".
  for (char c : vl::U8(text)) {
    if (c == '&' || c == '\r') continue;
    out += c;
  }
  return out;
}

}  // namespace

// ---- HeadlessView ----

void HeadlessView::ShowForm(DiagForm f, const std::u16string& button) {
  form = f;
  // With an empty button the event is just "form done". Otherwise the button text follows after a
  // space, with its '&' kept, e.g. "form start &Start tracing".
  events.push_back(std::string("form ") + FormName(f) + (button.empty() ? "" : " " + vl::U8(button)));
}

void HeadlessView::ShowPanel(bool open, const std::u16string& moreLess) {
  panelOpen = open;
  events.push_back(std::string("panel ") + (open ? "open " : "closed ") + vl::U8(moreLess));
}

PanelState HeadlessView::ReadPanel() {
  // Scripted edits replace only the fields they set, on top of what FillPanel stored, so a test
  // can change one option and keep the rest as filled.
  if (setAccumulate) panel.accumulate = *setAccumulate;
  if (setZeph) panel.zeph = *setZeph;
  if (setVerbosity) panel.verbosity = *setVerbosity;
  return panel;
}

void HeadlessView::SetLabel(const std::u16string& text) { events.push_back("label " + vl::U8(text)); }

void HeadlessView::ShowProgress(int percent) {
  lastProgress_ = percent;
  events.push_back("progress " + std::to_string(percent));
}

void HeadlessView::ShowBox(UINT id, BoxIcon, const std::u16string& text) {
  events.push_back("box " + std::to_string(id) + " " + vl::U8(text));
}

std::optional<std::string> HeadlessView::AskSavePath(const std::string& proposed) {
  events.push_back("save " + proposed);
  // An empty queue answers as a cancel, and a queued nullopt cancels too.
  if (saves.empty()) return std::nullopt;
  auto answer = saves.front();
  saves.pop_front();
  return answer;
}

bool HeadlessView::ConfirmOverwrite(const std::string& path) {
  events.push_back("overwrite " + path);
  if (overwrites.empty()) return false;
  bool yes = overwrites.front();
  overwrites.pop_front();
  return yes;
}

void HeadlessView::ShowArchive(const std::string& path) { events.push_back("archive " + path); }

DiagCommand HeadlessView::NextCommand() {
  // A script that runs out of commands closes the dialog, so a test cannot wait here forever.
  if (commands.empty()) return DiagCommand::Close;
  DiagCommand c = commands.front();
  commands.pop_front();
  return c;
}

// With closeAtProgress at its default of -1 this is always false. With 50, for example, it turns
// true once a progress of 50 or more has been shown and stays true.
bool HeadlessView::CloseRequested() { return closeAtProgress >= 0 && lastProgress_ >= closeAtProgress; }

std::vector<UINT> HeadlessView::Boxes() const {
  std::vector<UINT> ids;
  for (const std::string& e : events)
    if (e.rfind("box ", 0) == 0) ids.push_back(static_cast<UINT>(std::stoul(e.substr(4))));
  return ids;
}

bool HeadlessView::Saw(const std::string& event) const {
  return std::find(events.begin(), events.end(), event) != events.end();
}

// ---- TerminalView ----

void TerminalView::Print(const std::string& text) {
  std::string s = text;
  // A progress line, or a prompt answered from input that was not echoed, ends first.
  if (inProgress_ || (prompted_ && !isatty(in_))) s = "\n" + s;
  inProgress_ = prompted_ = false;
  size_t off = 0;
  // Writes until every byte is out and retries on EINTR; any other error or a zero-byte write
  // drops the rest silently.
  while (off < s.size()) {
    ssize_t n = write(out_, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::optional<std::string> TerminalView::ReadLine(int waitMs) {
  for (;;) {
    // Complete lines already buffered are returned first; only when none is left is more read from
    // in.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // A CR before the LF is dropped, so input with CR LF line ends reads the same as LF input.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // At end of input, a last line without LF is still returned once; after that every call gives
    // nullopt.
    if (eof_) {
      if (buf_.empty()) return std::nullopt;
      std::string line;
      line.swap(buf_);
      return line;
    }
    // With waitMs 0, poll only looks; with -1 there is no poll, and the read below blocks until
    // data or end of input.
    if (waitMs >= 0) {
      pollfd p{in_, POLLIN, 0};
      int r = poll(&p, 1, waitMs);
      // Nothing ready in time, or a poll error, counts as no line now, not as end of input.
      if (r <= 0) return std::nullopt;
    }
    char chunk[512];
    ssize_t n = read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR is treated like end of input.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    // Once a chunk has arrived, later rounds only look instead of waiting, so a non-blocking call
    // does not wait for the rest of a partial line.
    if (waitMs >= 0) waitMs = 0;
  }
}

void TerminalView::ShowForm(DiagForm f, const std::u16string& button) {
  form_ = f;
  button_ = button;
  // Only Start and Tracing print here; Done prints nothing through this call.
  if (f == DiagForm::Start)
    Print(Plain(kDialogCaption) + "\n" + Plain(kText1003) + "\n" + Plain(kText1004) + "\n" + Plain(kText1011) + "\n");
  else if (f == DiagForm::Tracing)
    Print(Plain(kDialogCaption) + ": " + Plain(button) + "\n");
}

void TerminalView::Prompt(const std::string& text) {
  Print(text);
  prompted_ = true;
}

void TerminalView::PrintPanel() {
  Print("  " + Plain(kText1020) + " " + vl::U8(panel_.folder) + "\n" + "  [a] " + Plain(kText1005) + ": " +
        (panel_.accumulate ? "yes" : "no") + "\n" + "  [k] " + Plain(kText1001) + ": " + (panel_.zeph ? "yes" : "no") +
        "\n" + "  [v <number>] " + Plain(kText1021) + " " + vl::U8(panel_.verbosity) + "\n");
}

void TerminalView::ShowPanel(bool open, const std::u16string&) {
  // The panel is printed only on the change to open; a repeated open, or a close, prints nothing.
  bool changed = open != panelOpen_;
  panelOpen_ = open;
  if (open && changed) PrintPanel();
}

void TerminalView::FillPanel(const PanelState& p) { panel_ = p; }

void TerminalView::SetLabel(const std::u16string& text) { Print(Plain(text) + "\n"); }

void TerminalView::ShowProgress(int percent) {
  const std::string line = Plain(kText1018) + " " + std::to_string(percent) + "%";
  // After a progress line, inProgress_ is cleared first so Print adds no newline, and the '\r'
  // moves the cursor back so "Collecting files... 40%" is overwritten by "... 50%".
  if (inProgress_) {
    // Rewritten in place.
    inProgress_ = false;
    Print("\r" + line);
  } else {
    Print(line);
  }
  // Set after Print has cleared it, so the next other output starts on a new line.
  inProgress_ = true;
}

void TerminalView::ShowBox(UINT, BoxIcon icon, const std::u16string& text) {
  const char* kind = icon == BoxIcon::Error ? "Error" : icon == BoxIcon::Warning ? "Warning" : "Information";
  Print(std::string("[") + kind + "] " + Plain(text) + "\n");
}

std::optional<std::string> TerminalView::AskSavePath(const std::string& proposed) {
  Prompt("Save the archive as [" + proposed + "] (- cancels): ");
  std::optional<std::string> line = ReadLine();
  if (!line || *line == "-") return std::nullopt;
  // An empty answer takes the proposed path; "-" or end of input cancels.
  return line->empty() ? proposed : *line;
}

bool TerminalView::ConfirmOverwrite(const std::string& path) {
  Prompt(path + " already exists.\nDo you want to replace it? [y/N] ");
  std::optional<std::string> line = ReadLine();
  // Any answer other than y, Y or yes, including end of input, means no.
  return line && (*line == "y" || *line == "Y" || *line == "yes");
}

void TerminalView::ShowArchive(const std::string& path) {
  // When the session bus call returns non-zero, the path is printed instead.
  if (vl::sessionbus::ShowItems({path}) != 0) Print("Archive: " + path + "\n");
}

DiagCommand TerminalView::NextCommand() {
  for (;;) {
    std::string prompt;
    // The prompt lists only what the current form accepts: s on Start and Tracing, m only on
    // Start.
    if (form_ != DiagForm::Done) prompt += "[s] " + Plain(button_) + "  ";
    if (form_ == DiagForm::Start) prompt += std::string("[m] ") + (panelOpen_ ? "Less" : "More") + "  ";
    prompt += "[q] Close > ";
    Prompt(prompt);
    std::optional<std::string> line = ReadLine();
    // End of input closes the dialog.
    if (!line) return DiagCommand::Close;
    const std::string& l = *line;
    if (l == "q") return DiagCommand::Close;
    if (l == "s" && form_ != DiagForm::Done) return DiagCommand::StartStop;
    if (l == "m" && form_ == DiagForm::Start) return DiagCommand::MoreLess;
    // Panel edits are taken only while the panel is open on the Start form. They change the local
    // copy that ReadPanel returns, reprint the panel and ask again without returning a command.
    if (panelOpen_ && form_ == DiagForm::Start) {
      if (l == "a") {
        panel_.accumulate = !panel_.accumulate;
        PrintPanel();
        continue;
      }
      if (l == "k") {
        panel_.zeph = !panel_.zeph;
        PrintPanel();
        continue;
      }
      if (l == "v" || l.rfind("v ", 0) == 0) {
        // Everything after "v " becomes the verbosity text, so "v 3" sets "3", and a bare "v" or
        // "v " clears it.
        panel_.verbosity = vl::W(l.size() > 2 ? l.substr(2) : std::string());
        PrintPanel();
        continue;
      }
    }
    // Any other line, such as s on the Done form, is reported and the prompt repeats.
    Print("Unknown answer: " + l + "\n");
  }
}

bool TerminalView::CloseRequested() {
  // Only an explicit "q" closes during a gathering; the end of the input does not.
  while (std::optional<std::string> line = ReadLine(0))
    if (*line == "q") return true;
  return false;
}

}  // namespace vldiag
