// The diagnostic archive over a fixture tree and a real journal (made with
// systemd-journal-remote), checked with unzip rather than with our own writer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "vlcommon/eventlog.h"
#include "vlcommon/trace.h"
#include "vldiagtool/src/gatherer.h"
#include "vlplatform/clock.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/fault.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace fs = std::filesystem;
using namespace vldiag;

namespace {

struct Msg {
  UINT msg;
  WPARAM w;
  LPARAM l;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

uint64_t NowUsec() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class GathererTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The queue is made before any TraceGatherer exists, so messages posted to this thread's id
    // from the start of a gathering have somewhere to land.
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    // folder_ is the default trace folder, created through CreateTraceFolder so it has the layout
    // and modes the gatherer and the trace client expect.
    folder_ = vl::U8(DefaultTraceFolder());
    ASSERT_EQ(CreateTraceFolder(vl::W(folder_)), S_OK);
    out_ = root_ + "/out";
    fs::create_directories(out_);
    archive_ = out_ + "/VlTraceFiles.zip";
    // The journal folder is registered as JournalDirectory under kEventLogKey, so the journal
    // MakeJournal builds there is the one VLLogs.txt is made from.
    journal_ = root_ + "/journal";
    fs::create_directories(journal_);
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, kEventLogKey, u"JournalDirectory", vl::W(journal_)),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Cached settings are dropped before the root goes away, so values read during this test are
    // not seen by the next one.
    vltest::ResetProcessCaches();
    RootTest::TearDown();
  }

  // A .trc3 file written by the trace client; tracing is off again afterwards.
  void WriteTrace() {
    // Tracing is switched on with both paths at folder_, and caches are reset so the trace client
    // rereads the settings; ReleaseOutputs closes the file so the .trc3 is complete on disk before
    // it is gathered.
    TraceSettings s;
    s.tracingOn = true;
    s.tracePath32 = s.tracePath64 = vl::W(folder_);
    ASSERT_EQ(WriteTraceSettings(s), S_OK);
    vltest::ResetProcessCaches();
    { VL_TRACE_SCOPE("GatherProbeScope"); }
    VLTraceNS::ReleaseOutputs();
    s.tracingOn = false;
    ASSERT_EQ(WriteTraceSettings(s), S_OK);
    vltest::ResetProcessCaches();
  }

  // Journal entries from export-format text: {seconds before now, identifier, message}.
  void MakeJournal(const std::vector<std::tuple<int, std::string, std::string>>& entries) {
    // Each entry becomes one block of FIELD=value lines ended by a blank line, in journal export
    // format; e.g. ago 3600 gives a realtime stamp of now minus 3600000000 microseconds, and the
    // monotonic stamp counts up from 1000 so no two entries share one.
    std::string text;
    uint64_t now = NowUsec();
    int mono = 1000;
    for (const auto& [ago, ident, message] : entries) {
      text += "__REALTIME_TIMESTAMP=" + std::to_string(now - static_cast<uint64_t>(ago) * 1000000ull) + "\n";
      text += "__MONOTONIC_TIMESTAMP=" + std::to_string(mono++) + "\n";
      text += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
      text += "SYSLOG_IDENTIFIER=" + ident + "\n_PID=4242\nPRIORITY=3\nMESSAGE=" + message + "\n\n";
    }
    ASSERT_TRUE(vltest::WriteFile(root_ + "/entries.export", text));
    vltest::PeerOptions o;
    o.pipeStderr = true;
    // systemd-journal-remote turns the export text into a journal file in journal_; on a non-zero
    // exit its stderr is shown with the failure.
    vltest::PeerProcess p("/lib/systemd/systemd-journal-remote",
                          {"--output=" + journal_ + "/remote.journal", root_ + "/entries.export"}, o);
    vltest::PeerResult r = p.Communicate("", 60000);
    ASSERT_EQ(r.rc, 0) << r.err;
  }

  // Takes every pending message without waiting, for tests that call GatherTraceFiles on this
  // thread instead of Start.
  std::vector<Msg> Drain() {
    std::vector<Msg> got;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) got.push_back({m.message, m.wParam, m.lParam});
    return got;
  }

  // Runs a gathering on its own thread and collects its messages up to the last one.
  std::vector<Msg> Gather(TraceGatherer& g) {
    // GetMessageW blocks until a message arrives, so this loop ends only at kMsgDone or when
    // GetMessageW returns 0 or less; Join comes after the loop so the worker has finished before
    // the caller inspects the gatherer.
    g.Start();
    std::vector<Msg> got;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      got.push_back({m.message, m.wParam, m.lParam});
      if (m.message == kMsgDone) break;
    }
    g.Join();
    return got;
  }

  // Archives are checked with the system unzip; each run has a 60 second limit and captures stderr
  // for failure messages.
  vltest::PeerResult Unzip(const std::vector<std::string>& args) {
    vltest::PeerOptions o;
    o.pipeStderr = true;
    vltest::PeerProcess p("/usr/bin/unzip", args, o);
    return p.Communicate("", 60000);
  }
  // unzip -p writes the member's bytes to stdout, so a missing member reads as an empty string.
  std::string Member(const std::string& name) { return Unzip({"-p", archive_, name}).out; }

  std::string folder_, out_, archive_, journal_;
};

TEST_F(GathererTest, CollectsExactlyTheExpectedMembers) {
  WriteTrace();
  std::string traceName;
  // The trace file's name is generated by the trace client, so it is found by its .trc3 suffix.
  for (const std::string& n : vltest::ListDir(folder_))
    if (n.size() > 5 && n.substr(n.size() - 5) == ".trc3") traceName = n;
  ASSERT_FALSE(traceName.empty());
  // A trace cut inside its last record: decoded up to there, then the offset of the fault.
  const std::string whole = vltest::ReadFile(folder_ + "/" + traceName);
  ASSERT_GT(whole.size(), 10u);
  // Dropping the last 3 bytes cuts the final record, which the decoder must report rather than
  // skip silently.
  vltest::WriteFile(folder_ + "/cut.trc3", whole.substr(0, whole.size() - 3), 0600);
  // Backslashes become underscores, so this name stays one flat member, a_.._b.log, and makes no
  // path.
  vltest::WriteFile(folder_ + "/a\\..\\b.log", "backslashes");
  vltest::WriteFile(folder_ + "/dup.log", "first dup");
  // Only .log files and .trc3 traces from the folder are expected in the archive, so this .txt
  // file and the file in sub are left out.
  vltest::WriteFile(folder_ + "/notes.txt", "not collected");
  fs::create_directories(folder_ + "/sub");
  vltest::WriteFile(folder_ + "/sub/inner.log", "in a subfolder");
  vltest::WriteFile(root_ + "/outside.log", "outside secret");
  // A link inside the trace folder that points outside it must not bring outside.log into the
  // archive.
  fs::create_symlink(root_ + "/outside.log", folder_ + "/outside.log");
  // The trailing slash matters because the test joins paths onto install by plain concatenation.
  std::string install = root_ + "/install/";
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", u"VeltranePath", vl::W(install)),
            ERROR_SUCCESS);
  fs::create_directories(install + "PluginData");
  // The SMTPLogonPassword item's data must be masked while MinLength's data 8 is kept as is.
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<Root><Items><Group><Name>Policies</Name>\n"
      "<Item><Name>SMTPLogonPassword</Name><Type>REG_SZ</Type><Data>hunter2</Data></Item>\n"
      "<Item><Name>MinLength</Name><Type>REG_DWORD</Type><Data>8</Data></Item>\n"
      "</Group></Items></Root>\n";
  vltest::WriteFile(install + "PluginData/VL_WgClient_Data.xml", doc);
  // Same name as folder_'s dup.log; the second one found is stored as dup~2.log.
  vltest::WriteFile(install + "PluginData/dup.log", "second dup");
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, kEventLogKey, u"DefaultSource", u"Custom Source"), ERROR_SUCCESS);
  const std::string ident = VlSyslogIdent(u""), custom = VlSyslogIdent(u"Custom Source");
  // Of the four entries only "in window" (1 hour old) and "custom ident" (1 minute old) are
  // expected: the 3-day-old one is outside the time window and sshd is not one of the two
  // identifiers.
  MakeJournal({{3 * 86400, ident, "too old"},
               {3600, ident, "in window"},
               {1800, "sshd", "foreign"},
               {60, custom, "custom ident"}});

  TraceGatherer g(GetCurrentThreadId(), ReadTraceSettings(), archive_);
  std::vector<Msg> msgs = Gather(g);
  EXPECT_EQ(g.ErrorText(), u"");

  vltest::PeerResult list = Unzip({"-Z1", archive_});
  ASSERT_EQ(list.rc, 0) << list.err;
  // Traces are stored decoded as <name>.txt, events as VLLogs.txt, and the policy document under
  // its own name.
  std::vector<std::string> members = Lines(list.out), expected = {traceName + ".txt", "cut.trc3.txt", "a_.._b.log", "dup.log",
                                                                   "dup~2.log", "VLLogs.txt", "VL_WgClient_Data.xml"};
  std::sort(members.begin(), members.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members, expected);
  EXPECT_EQ(Unzip({"-tq", archive_}).rc, 0);
  // In the -Zs listing the compression column reads def for deflated members.
  std::string info = Unzip({"-Zs", archive_}).out;
  EXPECT_NE(info.find(" def"), std::string::npos) << info;
  EXPECT_EQ(vltest::ModeOf(archive_), 0600);
  // The output folder holds only the archive afterwards, so no temporary file is left beside it.
  EXPECT_EQ(vltest::ListDir(out_), std::vector<std::string>{"VlTraceFiles.zip"});

  std::string trace = Member(traceName + ".txt");
  EXPECT_NE(trace.find("GatherProbeScope"), std::string::npos) << trace;
  // A whole trace decodes without any fault line.
  EXPECT_EQ(trace.find("offset "), std::string::npos) << trace;
  std::string cut = Member("cut.trc3.txt");
  // rfind with position 0 only checks the prefix: the text starts with a header line naming the
  // file.
  EXPECT_EQ(cut.rfind("== cut.trc3\n", 0), 0u) << cut;
  // The same lines as the whole trace but its last record, then the fault.
  std::vector<std::string> cutLines = Lines(cut), wholeLines = Lines(trace);
  ASSERT_EQ(cutLines.size(), wholeLines.size());
  for (size_t i = 1; i + 1 < cutLines.size(); ++i) EXPECT_EQ(cutLines[i], wholeLines[i]);
  EXPECT_TRUE(vltest::ShapeMatches(Lines(cut).back(), "offset %D: record cut short: *")) << cut;
  EXPECT_EQ(Member("a_.._b.log"), "backslashes");
  EXPECT_EQ(Member("dup.log") + "|" + Member("dup~2.log"), "first dup|second dup");
  std::string masked = Member("VL_WgClient_Data.xml");
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  EXPECT_NE(masked.find("<Data>********</Data>"), std::string::npos);
  EXPECT_NE(masked.find("<Data>8</Data>"), std::string::npos);
  std::vector<std::string> events = Lines(Member("VLLogs.txt"));
  // Exactly two lines: one per entry that passed the time and identifier filters, as UTC time,
  // identifier[pid], <priority> and message.
  ASSERT_EQ(events.size(), 2u) << Member("VLLogs.txt");
  EXPECT_TRUE(vltest::ShapeMatches(events[0], "%d%d%d%d-%d%d-%d%d %d%d:%d%d:%d%dZ " + ident + "[4242] <3> in window"))
      << events[0];
  EXPECT_TRUE(vltest::ShapeMatches(events[1], "* " + custom + "[4242] <3> custom ident")) << events[1];

  // Progress per file, ending at 100, then the end message.
  std::vector<WPARAM> progress;
  // One kMsgProgress per member, with wParam as a percentage that never decreases and ends at 100.
  for (const Msg& m : msgs) {
    EXPECT_NE(m.msg, kMsgError);
    if (m.msg == kMsgProgress) progress.push_back(m.w);
  }
  ASSERT_EQ(progress.size(), expected.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100u);
  EXPECT_EQ(msgs.back().msg, kMsgDone);
}

// With no files the gathering sends only kMsgDone, yet still writes an archive with mode 0600.
TEST_F(GathererTest, NoFilesGiveAnEmptyArchiveAndNoProgress) {
  TraceGatherer g(GetCurrentThreadId(), ReadTraceSettings(), archive_);
  std::vector<Msg> msgs = Gather(g);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].msg, kMsgDone);
  EXPECT_EQ(vltest::ModeOf(archive_), 0600);
  EXPECT_EQ(Unzip({"-Z1", archive_}).out, "Empty zipfile.\n");
  // 22 bytes is a zip holding only its end-of-central-directory record.
  EXPECT_EQ(vltest::ReadFile(archive_).size(), 22u);
  // No file named kJournalExport remains in the trace folder after gathering.
  EXPECT_FALSE(fs::exists(folder_ + "/" + kJournalExport));
}

TEST_F(GathererTest, AnArchiveThatCannotBeWrittenLeavesNoFile) {
  vltest::WriteFile(folder_ + "/one.log", "x");
  vltest::WriteFile(root_ + "/target", "keep");
  fs::create_symlink(root_ + "/target", out_ + "/link.zip");
  // One target has a missing parent folder, the other is an existing link; both must fail with
  // kStrCreateFailed as the message before the last one.
  for (const std::string& target : {root_ + "/missing/x.zip", out_ + "/link.zip"}) {
    SCOPED_TRACE(target);
    TraceGatherer g(GetCurrentThreadId(), ReadTraceSettings(), target);
    std::vector<Msg> msgs = Gather(g);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2].msg, kMsgError);
    EXPECT_EQ(msgs[msgs.size() - 2].l, static_cast<LPARAM>(kStrCreateFailed));
    EXPECT_EQ(g.ErrorText(), u"Failed creating zip file " + vl::W(target) + u".");
  }
  // The missing parent is not created, the link is neither followed nor replaced, and its target
  // keeps its content.
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
  EXPECT_TRUE(fs::is_symlink(out_ + "/link.zip"));
  EXPECT_EQ(vltest::ReadFile(root_ + "/target"), "keep");
  EXPECT_EQ(vltest::ListDir(out_), std::vector<std::string>{"link.zip"});
}

TEST_F(GathererTest, AFailedWriteOrACancelLeavesNoFile) {
  // one.log is 100000 bytes so the archive has a large member.
  vltest::WriteFile(folder_ + "/one.log", std::string(100000, 'a'));
  vltest::WriteFile(folder_ + "/two.log", "b");
  using vltest::fault::Call;
  // Counted once, then each write fails in turn: a failure that reaches the archive is
  // reported with message 114 and leaves no file; one that does not leaves the whole archive.
  unsigned writes = 0;
  {
    TraceGatherer g(GetCurrentThreadId(), ReadTraceSettings(), archive_);
    // n = 0 only counts write calls without failing any, giving the number of points to fail
    // below.
    vltest::fault::Scope count(Call::Write, 0, 0);
    g.GatherTraceFiles();
    writes = vltest::fault::Calls();
  }
  ASSERT_GT(writes, 0u);
  int reported = 0;
  for (unsigned n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write #" + std::to_string(n));
    // The archive and any stale messages from the last round are cleared, so each round is judged
    // on its own output.
    fs::remove(archive_);
    Drain();
    TraceGatherer g(GetCurrentThreadId(), ReadTraceSettings(), archive_);
    {
      // Only the nth write fails, with ENOSPC; GatherTraceFiles runs on this thread, so its
      // messages are all queued when it returns.
      vltest::fault::Scope fail(Call::Write, n, ENOSPC);
      g.GatherTraceFiles();
    }
    std::vector<Msg> msgs = Drain();
    bool failed = std::any_of(msgs.begin(), msgs.end(),
                              [](const Msg& m) { return m.msg == kMsgError && m.l == static_cast<LPARAM>(kStrCreateFailed); });
    if (failed) {
      ++reported;
      EXPECT_EQ(g.ErrorText(), u"Failed creating zip file " + vl::W(archive_) + u".");
      EXPECT_TRUE(vltest::ListDir(out_).empty());
    } else {
      EXPECT_EQ(g.ErrorText(), u"");
      EXPECT_EQ(vltest::ListDir(out_), std::vector<std::string>{"VlTraceFiles.zip"});
      EXPECT_EQ(Unzip({"-tq", archive_}).rc, 0);
    }
  }
  EXPECT_GE(reported, 1);
  fs::remove(archive_);
  {
    TraceGatherer g(GetCurrentThreadId(), ReadTraceSettings(), archive_);
    // Cancelling before the run gives no error text and a final kMsgDone but no archive.
    g.Cancel();
    g.GatherTraceFiles();
    EXPECT_EQ(g.ErrorText(), u"");
  }
  EXPECT_EQ(Drain().back().msg, kMsgDone);
  EXPECT_TRUE(vltest::ListDir(out_).empty());
}

TEST(PolicyDocumentTest, MasksSecretValuesInTheirEncoding) {
  struct Row {
    const char* what;
    std::string in;
    std::string expect;  // "" : not readable
  };
  // UTF-16LE with a leading FF FE byte-order mark: each unit is written as low byte, then high
  // byte.
  auto utf16 = [](const std::string& s) {
    std::string out = "\xFF\xFE";
    for (char16_t c : vl::W(s)) out += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return out;
  };
  const std::string item = "<Item><Name> totp\\SMSApiSecret </Name><Data>s3cret</Data></Item>";
  const std::string maskedItem = "<Item><Name> totp\\SMSApiSecret </Name><Data>********</Data></Item>";
  // Rows show that: a name matches with case and surrounding blanks ignored; a numeric entity or
  // CDATA in the name is decoded before matching; CDATA data is replaced by plain asterisks; an
  // unclosed data element loses the rest of the text; and a secret name does not carry over to the
  // next item.
  std::vector<Row> rows = {
      {"UTF-8, name case and blanks ignored", item, maskedItem},
      {"UTF-16 with a byte-order mark", utf16(item), utf16(maskedItem)},
      {"entity in the name",
       "<Policy><Name>SMTPLogon&#80;assword</Name><Type>REG_SZ</Type><Data xml:space=\"preserve\">a&amp;b</Data></Policy>",
       "<Policy><Name>SMTPLogon&#80;assword</Name><Type>REG_SZ</Type><Data xml:space=\"preserve\">********</Data></Policy>"},
      {"CDATA name and data", "<Item><Name><![CDATA[SMTPLogonPassword]]></Name><Data><![CDATA[pw]]></Data></Item>",
       "<Item><Name><![CDATA[SMTPLogonPassword]]></Name><Data>********</Data></Item>"},
      {"an unclosed secret loses its rest", "<Item><Name>SMTPLogonPassword</Name><Data>pw and more",
       "<Item><Name>SMTPLogonPassword</Name><Data>********"},
      {"a name without data does not mask the next item's data",
       "<Item><Name>SMTPLogonPassword</Name></Item><Item><Name>Other</Name><Data>1</Data></Item>",
       "<Item><Name>SMTPLogonPassword</Name></Item><Item><Name>Other</Name><Data>1</Data></Item>"},
      {"not text", std::string("\x80\x81<Name>", 8), ""},
      {"odd UTF-16", "\xFF\xFE<\0N", ""},
  };
  // MaskPolicyDocument returns false for input it cannot read as text; out is checked only when it
  // returns true.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string out;
    bool ok = MaskPolicyDocument(r.in, out);
    EXPECT_EQ(ok, !r.expect.empty());
    if (ok) {
      EXPECT_EQ(out, r.expect);
    }
  }
}

TEST(MemberNameTest, NamesAreFlatAndUnique) {
  // used is shared across rows, so each call sees every name produced before it.
  std::set<std::string> used;
  // Duplicates are found without regard to case and numbered from ~2 before the extension, keeping
  // the given case; a leading dot does not start an extension; slashes, backslashes and tabs
  // become underscores.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"a.log", "a.log"},     {"A.LOG", "A~2.LOG"},       {"a.log", "a~3.log"},
      {"x\\y/z", "x_y_z"},    {"tab\there.log", "tab_here.log"}, {".hidden", ".hidden"},
      {".hidden", ".hidden~2"}, {"noext", "noext"},      {"noext", "noext~2"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(UniqueMemberName(in, used), out) << in;
  // The default name embeds the date and time as digits.
  EXPECT_TRUE(vltest::ShapeMatches(DefaultArchiveName(), "VlTraceFiles_%d%d%d%d-%d%d-%d%d_%d%d-%d%d-%d%d.zip"));
}

}  // namespace
