// The dialog controller over the headless view, on a private root with the real registry,
// the real gatherer and the real cleanup units.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vldiagtool/src/cleanup.h"
#include "vldiagtool/src/diagdialog.h"
#include "vldiagtool/src/diagstrings.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/fault.h"
#include "vltest/files.h"
#include "vltest/root.h"

namespace fs = std::filesystem;
using namespace vldiag;
using Cmd = DiagCommand;

namespace {

// Resets the registry cache first, so values written by the dialog are read fresh; nullopt when
// the key or the DWORD value is absent.
std::optional<DWORD> TracingValue(const char16_t* name) {
  vl::RegResetCache();
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_READ, key) != ERROR_SUCCESS) return std::nullopt;
  DWORD v = 0;
  if (key.QueryDword(name, v) != ERROR_SUCCESS) return std::nullopt;
  return v;
}

// Counts the entries of /proc/self/task, one per thread of this process, skipping "." and "..".
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class DialogTest : public vltest::RootTest {
 protected:
  // Tracing switched on as the tool does (with DeleteAtEnd), or by hand (without).
  TraceSettings TracingOn(bool byTool) {
    // Starts from the stored values or the defaults, which give the default trace folder.
    TraceSettings s = ReadTraceSettings();
    s.tracingOn = true;
    EXPECT_EQ(CreateTraceFolder(s.tracePath32), S_OK);
    if (byTool) {
      // The tool's path writes every value, DeleteAtEnd included.
      EXPECT_EQ(WriteTraceSettings(s), S_OK);
    } else {
      // By hand only DoTrace is set, without DeleteAtEnd; the end-of-gathering table tells the two
      // apart by this.
      vl::RegKey key;
      EXPECT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_ALL_ACCESS, key), ERROR_SUCCESS);
      EXPECT_EQ(key.SetDword(u"DoTrace", 1), ERROR_SUCCESS);
    }
    // A file in the folder, so that gathering has something to archive.
    vltest::WriteFile(vl::U8(s.tracePath32) + "/app.log", "a log line\n");
    return ReadTraceSettings();
  }
  // Runs until the view's scripted commands are used up, then returns the message boxes shown.
  std::vector<UINT> RunDialog(TraceSettings& s, HeadlessView& view) {
    CVLTraceUIDlg dlg(s, view);
    dlg.Run();
    EXPECT_TRUE(dlg.Ended());
    return view.Boxes();
  }
  std::string Archive() { return root_ + "/out.zip"; }
};

TEST_F(DialogTest, StartWithThePanelOpenClosesItFirstAndWritesThePanel) {
  // Accumulate and an empty verbosity; the next start shows accumulate selected.
  TraceSettings s = ReadTraceSettings();
  // The panel is opened, accumulate is set, the verbosity text is cleared, and then Start is
  // pressed.
  HeadlessView view;
  view.commands = {Cmd::MoreLess, Cmd::StartStop};
  view.setAccumulate = true;
  view.setVerbosity = u"";
  // Only the "tracing continues" box appears, because tracing is still on when the dialog closes.
  EXPECT_EQ(RunDialog(s, view), std::vector<UINT>{kStrTracingContinues});
  // Opened, closed by the start, then the tracing form.
  std::vector<std::string> order;
  // Keeps only the panel and form events, whose order shows that the panel is closed before the
  // start writes.
  for (const std::string& e : view.events)
    if (e.rfind("panel ", 0) == 0 || e.rfind("form ", 0) == 0) order.push_back(e);
  EXPECT_EQ(order, (std::vector<std::string>{"panel closed More", "form start &Start tracing", "panel open Less",
                                              "panel closed More", "form tracing &Stop tracing and Gather trace files"}));
  EXPECT_EQ(TracingValue(u"DoTrace"), 1u);
  // Accumulate is stored as NewFileAlways 0, and the empty verbosity as 0.
  EXPECT_EQ(TracingValue(u"NewFileAlways"), 0u);
  EXPECT_EQ(TracingValue(u"Verbosity"), 0u);
  EXPECT_EQ(TracingValue(u"DeleteAtEnd"), 1u);
  EXPECT_TRUE(fs::exists(AutoStartFile()));
  EXPECT_TRUE(FolderExists(s.tracePath32));

  TraceSettings next = ReadTraceSettings();
  HeadlessView again;
  CVLTraceUIDlg dlg(next, again);
  // OnInitDialog alone, without Run, is enough to show the state the stored settings give.
  dlg.OnInitDialog();
  EXPECT_TRUE(again.panel.accumulate);
  EXPECT_EQ(again.form, DiagForm::Tracing);
}

TEST_F(DialogTest, VerbosityFieldTable) {
  const std::pair<std::u16string, DWORD> cases[] = {
      {u"", 0}, {u"7", 7}, {u" 12 ", 12}, {u"-1", 0xFFFFFFFFu}, {u"abc", 0}, {u"3x", 0}, {u"99999999999", 0}};
  // The text is read as an unsigned decimal, with spaces around it allowed; "-1" wraps to
  // 0xFFFFFFFF, while trailing letters or a value above 32 bits give 0.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseVerbosity(text), want) << vl::U8(text);
}

TEST_F(DialogTest, AFailedSettingsWriteStaysInTheStartForm) {
  TraceSettings s = ReadTraceSettings();
  HeadlessView view;
  CVLTraceUIDlg dlg(s, view);
  dlg.OnInitDialog();
  {
    // The first rename fails with EIO, which makes the batch write fail.
    vltest::fault::Scope f(vltest::fault::Call::Rename, 1, EIO);
    dlg.OnStartStop();
    ASSERT_TRUE(vltest::fault::Fired());
  }
  dlg.OnClose();
  EXPECT_EQ(view.Boxes(), std::vector<UINT>{kStrSaveFailed});  // no 117: tracing is off
  EXPECT_EQ(view.form, DiagForm::Start);
  EXPECT_NE(view.events.back().find("Failed saving Registry settings"), std::string::npos) << view.events.back();
  // 0x8007 is the prefix of HRESULT_FROM_WIN32, which the write returns on a registry error.
  EXPECT_NE(view.events.back().find("(0x8007"), std::string::npos) << view.events.back();
  // The caller's record is not switched on when the write fails.
  EXPECT_FALSE(s.tracingOn);
  EXPECT_FALSE(fs::exists(AutoStartFile()));
  // Nothing reaches the registry, since the batch writes all values or none.
  EXPECT_EQ(TracingValue(u"DoTrace"), std::nullopt);
}

TEST_F(DialogTest, ACancelledSaveKeepsTracingAndClosingSays117) {
  TraceSettings s = TracingOn(true);
  ASSERT_EQ(SetAutoStart(), S_OK);
  HeadlessView view;
  // No save path is scripted, so the Stop leads to a cancelled save and tracing goes on.
  view.commands = {Cmd::StartStop};
  EXPECT_EQ(RunDialog(s, view), std::vector<UINT>{kStrTracingContinues});
  EXPECT_TRUE(view.Saw("label Canceled, The trace will continue running."));
  EXPECT_EQ(view.form, DiagForm::Tracing);
  EXPECT_EQ(TracingValue(u"DoTrace"), 1u);
  EXPECT_TRUE(fs::exists(AutoStartFile()));
}

TEST_F(DialogTest, EndOfGatheringTable) {
  struct Case {
    const char* name;
    bool byTool;
    bool blockUnits;
    UINT box;
  } cases[] = {
      {"manual tracing", false, false, kStrManualTracing},
      {"tool tracing", true, false, kStrCleanupRegistered},
      {"units not writable", true, true, kStrCleanupFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so the units and the key of the previous case are gone.
    root.reset();
    root.emplace();
    root_ = root->Path();
    TraceSettings s = TracingOn(c.byTool);
    ASSERT_EQ(SetAutoStart(), S_OK);
    // A plain file at etc/systemd stands in the way of the unit folder, so registering the cleanup
    // fails.
    if (c.blockUnits) vltest::WriteFile(root_ + "/etc/systemd", "in the way");
    HeadlessView view;
    view.commands = {Cmd::StartStop, Cmd::StartStop, Cmd::MoreLess};  // after "Done." only close counts
    view.saves = {Archive()};
    EXPECT_EQ(RunDialog(s, view), std::vector<UINT>{c.box});
    EXPECT_TRUE(view.Saw("archive " + Archive()));
    EXPECT_EQ(view.form, DiagForm::Done);
    EXPECT_TRUE(view.Saw("label Done."));
    EXPECT_TRUE(fs::exists(Archive()));
    // The archive is readable by its owner only.
    EXPECT_EQ(vltest::ModeOf(Archive()), 0600);
    EXPECT_FALSE(fs::exists(AutoStartFile()));
    EXPECT_EQ(TracingValue(u"DoTrace").has_value(), !c.byTool) << "the key goes only when the tool set it";
    // Units exist only when the tool switched tracing on and their folder could be written.
    EXPECT_EQ(fs::exists(CleanupUnitDir() + "/" + kCleanupService), c.byTool && !c.blockUnits);
    if (c.box == kStrCleanupFailed) {
      // The failure box names the trace folder, so the user knows what is left to delete.
      auto box = std::find_if(view.events.begin(), view.events.end(), [](auto& e) { return e.rfind("box 123 ", 0) == 0; });
      ASSERT_NE(box, view.events.end());
      EXPECT_NE(box->find(vl::U8(s.tracePath32)), std::string::npos);
    }
  }
}

TEST_F(DialogTest, AnExistingArchiveIsReplacedOnlyWhenConfirmed) {
  TraceSettings s = TracingOn(true);
  vltest::WriteFile(Archive(), "old");
  HeadlessView view;
  view.commands = {Cmd::StartStop};
  view.saves = {Archive(), Archive()};
  // The first save is declined at the overwrite question and the second confirmed, so "old" is
  // replaced only once.
  view.overwrites = {false, true};
  RunDialog(s, view);
  EXPECT_EQ(std::count_if(view.events.begin(), view.events.end(), [](auto& e) { return e.rfind("save ", 0) == 0; }), 2);
  EXPECT_NE(vltest::ReadFile(Archive()), "old");
  EXPECT_TRUE(view.Saw("label Done."));
}

TEST_F(DialogTest, ClosingDuringAGatheringLeavesNoArchiveAndNoThread) {
  TraceSettings s = TracingOn(true);
  const std::string folder = vl::U8(s.tracePath32);
  // Incompressible data: compressing it takes far longer than the close needs to arrive.
  std::string block(256 * 1024, '\0');
  // A fixed non-zero starting state for the shift sequence, so the data are the same on every run
  // and never all zero.
  uint64_t x = 88172645463325252ull;
  // 400 files of 256 KiB each, 100 MiB in all.
  for (int i = 0; i < 400; ++i) {
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    vltest::WriteFile(folder + "/f" + std::to_string(i) + ".log", block);
  }
  const std::string outDir = root_ + "/out";
  fs::create_directories(outDir);
  const int threads = ThreadCount();
  HeadlessView view;
  view.commands = {Cmd::StartStop};
  view.saves = {outDir + "/a.zip"};
  // The close arrives at the first progress report, while compression is still running.
  view.closeAtProgress = 1;
  EXPECT_EQ(RunDialog(s, view), std::vector<UINT>{kStrTracingContinues});
  EXPECT_FALSE(view.Saw("label Done."));
  // The gathering thread has ended by the time Run returns.
  EXPECT_EQ(ThreadCount(), threads);
  // No partial archive is left in the output folder.
  EXPECT_TRUE(vltest::ListDir(outDir).empty());
  // A cancelled gathering leaves tracing on.
  EXPECT_EQ(TracingValue(u"DoTrace"), 1u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
