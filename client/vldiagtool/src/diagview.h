// What the support tool's dialog shows and asks, behind one interface: the terminal form
// (the normal launch: prompts on standard input, boxes as text) and a headless form that
// records what was shown and answers from a script (tests).
#pragma once
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "vlplatform/types.h"

namespace vldiag {

// Start: the explanation and the start button; Tracing: the stop button alone; Done: the
// closing label alone (the button is gone).
enum class DiagForm { Start, Tracing, Done };
enum class BoxIcon { Error, Warning, Information };
enum class DiagCommand { StartStop, MoreLess, Close };

// The options panel: the folder is shown read-only.
struct PanelState {
  std::u16string folder;
  bool accumulate = false;
  bool zeph = false;
  std::u16string verbosity;
};

class DiagView {
 public:
  virtual ~DiagView() = default;
  // The form with the text of its button.
  virtual void ShowForm(DiagForm form, const std::u16string& button) = 0;
  // The panel opened or closed, with the More/Less text; the fields when it opens.
  virtual void ShowPanel(bool open, const std::u16string& moreLess) = 0;
  virtual void FillPanel(const PanelState& panel) = 0;
  // The panel as the user left it.
  virtual PanelState ReadPanel() = 0;
  virtual void SetLabel(const std::u16string& text) = 0;
  virtual void ShowProgress(int percent) = 0;
  virtual void ShowBox(UINT id, BoxIcon icon, const std::u16string& text) = 0;
  // The save question with a proposed name: the chosen path, nullopt when cancelled.
  virtual std::optional<std::string> AskSavePath(const std::string& proposed) = 0;
  virtual bool ConfirmOverwrite(const std::string& path) = 0;
  virtual void ShowArchive(const std::string& path) = 0;
  virtual DiagCommand NextCommand() = 0;
  // Polled while a gathering runs: true when the user closes the window.
  virtual bool CloseRequested() = 0;
};

// Records every call as a line ("form tracing <button>", "box 110 <text>", "label <text>",
// "progress 50", "archive <path>", "panel open", "save <proposed>", "overwrite <path>").
class HeadlessView : public DiagView {
 public:
  std::deque<DiagCommand> commands;                 // then Close
  std::deque<std::optional<std::string>> saves;     // then a cancel
  std::deque<bool> overwrites;                      // then "no"
  std::optional<bool> setAccumulate, setZeph;       // edits applied when the panel is read
  std::optional<std::u16string> setVerbosity;
  int closeAtProgress = -1;                         // close at the first progress >= this
  std::vector<std::string> events;
  PanelState panel;
  DiagForm form = DiagForm::Start;
  bool panelOpen = false;

  void ShowForm(DiagForm f, const std::u16string& button) override;
  void ShowPanel(bool open, const std::u16string& moreLess) override;
  void FillPanel(const PanelState& p) override { panel = p; }
  PanelState ReadPanel() override;
  void SetLabel(const std::u16string& text) override;
  void ShowProgress(int percent) override;
  void ShowBox(UINT id, BoxIcon icon, const std::u16string& text) override;
  std::optional<std::string> AskSavePath(const std::string& proposed) override;
  bool ConfirmOverwrite(const std::string& path) override;
  void ShowArchive(const std::string& path) override;
  DiagCommand NextCommand() override;
  bool CloseRequested() override;

  // The ids of the boxes shown, in order.
  std::vector<UINT> Boxes() const;
  bool Saw(const std::string& event) const;

 private:
  int lastProgress_ = -1;
};

// The terminal form: reads commands and answers line by line from in, writes to out.
class TerminalView : public DiagView {
 public:
  TerminalView(int in, int out) : in_(in), out_(out) {}
  void ShowForm(DiagForm f, const std::u16string& button) override;
  void ShowPanel(bool open, const std::u16string& moreLess) override;
  void FillPanel(const PanelState& p) override;
  PanelState ReadPanel() override { return panel_; }
  void SetLabel(const std::u16string& text) override;
  void ShowProgress(int percent) override;
  void ShowBox(UINT id, BoxIcon icon, const std::u16string& text) override;
  std::optional<std::string> AskSavePath(const std::string& proposed) override;
  bool ConfirmOverwrite(const std::string& path) override;
  void ShowArchive(const std::string& path) override;
  DiagCommand NextCommand() override;
  bool CloseRequested() override;

 private:
  void Print(const std::string& text);
  void Prompt(const std::string& text);
  void PrintPanel();
  // The next line of input; nullopt at its end. waitMs -1 blocks, 0 only looks.
  std::optional<std::string> ReadLine(int waitMs = -1);
  int in_, out_;
  std::string buf_;
  bool eof_ = false;
  bool inProgress_ = false;
  bool prompted_ = false;
  DiagForm form_ = DiagForm::Start;
  std::u16string button_;
  bool panelOpen_ = false;
  PanelState panel_;
};

}  // namespace vldiag
