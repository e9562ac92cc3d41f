// The tool's log: the switch folder decided once per process (each case runs in a child
// process of this program), its refusals, the line form, and whole lines under
// concurrent writers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "vldiagtool/src/diaglog.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace fs = std::filesystem;
using vldiag::LogSwitchFolder;

namespace {

// Child modes: "lines N THREADS TAG" writes N lines from each of THREADS threads;
// "late" logs, makes the switch folder, logs again; "forms" one line of each kind.
int ChildMain(int argc, char** argv) {
  // argv[1] is "--child", so the mode is argv[2].
  std::string mode = argv[2];
  if (mode == "lines" && argc >= 6) {
    int n = atoi(argv[3]), threads = atoi(argv[4]);
    std::string tag = argv[5];
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([=] {
        for (int i = 0; i < n; ++i)
          vldiag::LogLine(vl::W(tag + "-" + std::to_string(t) + "-" + std::to_string(i) + " " + std::string(200, 'x')));
      });
    for (auto& t : ts) t.join();
    return 0;
  }
  if (mode == "late") {
    // Neither line may appear: the folder made in between is seen only by the next process.
    vldiag::LogLine(u"before");
    fs::create_directories(LogSwitchFolder());
    chmod(LogSwitchFolder().c_str(), 0700);
    vldiag::LogLine(u"after");
    return 0;
  }
  if (mode == "forms") {
    vldiag::LogLine(u"Proceeding normal launch");
    // LogPair joins with ": ", so a label that ends in a colon gives "::".
    vldiag::LogPair(u"Gathering tracepath:", u"/x/Tracing");
    vldiag::LogCount(u"/x/Tracing", u"*.log", -3);
    // The result is logged as a signed decimal.
    vldiag::LogResult(u"DeleteTask returned ", -2147024891);
    // Non-ASCII text is written as UTF-8.
    vldiag::LogLine(u"\u00e9t\u00e9");
    return 0;
  }
  // Exit 2 for a mode it does not know.
  return 2;
}

class DiagLogTest : public vltest::RootTest {
 protected:
  // Each case runs in a new process of this binary, because the log switch is decided once per
  // process.
  int Child(const std::vector<std::string>& args) {
    std::vector<std::string> a{"--child"};
    a.insert(a.end(), args.begin(), args.end());
    vltest::PeerProcess p(vl::paths::ExecutablePath(), a);
    return p.Communicate("", 60000).rc;
  }
  std::string LogFile() { return LogSwitchFolder() + "/log.txt"; }
  // Defaults to 0700; the refusal case passes 0777.
  void MakeSwitch(mode_t mode = 0700) {
    fs::create_directories(LogSwitchFolder());
    chmod(LogSwitchFolder().c_str(), mode);
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(DiagLogTest, LinesHaveTheirForms) {
  MakeSwitch();
  ASSERT_EQ(Child({"forms"}), 0);
  std::string text = vltest::ReadFile(LogFile());
  ASSERT_FALSE(text.empty());
  // Lines end in \n alone, the file included, with no \r anywhere.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> lines = Lines(text);
  std::vector<std::string> texts = {"Proceeding normal launch", "Gathering tracepath:: /x/Tracing",
                                    "/x/Tracing: *.log: -3", "DeleteTask returned : -2147024891", "\xC3\xA9t\xC3\xA9"};
  ASSERT_EQ(lines.size(), texts.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(vltest::ShapeMatches(lines[i], "%d%d-%d%d-%d%d%d%d %d%d:%d%d:%d%d: " + texts[i])) << lines[i];
  EXPECT_EQ(vltest::ModeOf(LogFile()), 0600);
}

TEST_F(DiagLogTest, NoSwitchFolderNoLog) {
  ASSERT_EQ(Child({"forms"}), 0);
  // Logging without the switch folder does not create it.
  EXPECT_FALSE(fs::exists(LogSwitchFolder()));
  // Made while the process runs: no effect until the next start.
  ASSERT_EQ(Child({"late"}), 0);
  EXPECT_TRUE(fs::is_directory(LogSwitchFolder()));
  // The folder made during the run is there, but no log was written.
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(DiagLogTest, LinksAndOpenFoldersAreRefused) {
  std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  // The log folder must exist before the switch folder can be made as a link in it.
  fs::create_directories(vl::paths::LogDir());
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string untouched;  // a file that must stay as it is
  };
  std::vector<Case> cases = {
      {"folder is a link", [&] { fs::create_directory_symlink(outside, LogSwitchFolder()); }, outside + "/log.txt"},
      {"file is a link",
       [&] {
         MakeSwitch();
         vltest::WriteFile(outside + "/target", "keep");
         fs::create_symlink(outside + "/target", LogFile());
       },
       outside + "/target"},
      {"folder others can write", [&] { MakeSwitch(0777); }, LogFile()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(LogSwitchFolder());
    fs::remove_all(outside);
    fs::create_directories(outside);
    c.setup();
    // Snapshot of the file that must stay unchanged, compared after the child has logged.
    std::string before = vltest::ReadFile(c.untouched);
    ASSERT_EQ(Child({"forms"}), 0);
    EXPECT_EQ(vltest::ReadFile(c.untouched), before);
    // No case may write a log through the link into outside.
    EXPECT_FALSE(fs::exists(outside + "/log.txt"));
  }
}

TEST_F(DiagLogTest, ConcurrentWritersKeepEveryLineWhole) {
  MakeSwitch();
  constexpr int kLines = 1000;
  vltest::PeerProcess a(vl::paths::ExecutablePath(), {"--child", "lines", std::to_string(kLines), "2", "A"});
  vltest::PeerProcess b(vl::paths::ExecutablePath(), {"--child", "lines", std::to_string(kLines), "2", "B"});
  ASSERT_EQ(a.Communicate("", 60000).rc, 0);
  ASSERT_EQ(b.Communicate("", 60000).rc, 0);
  std::vector<std::string> lines = Lines(vltest::ReadFile(LogFile()));
  // 2 processes × 2 threads × 1000 lines = 4000 lines.
  ASSERT_EQ(lines.size(), 4u * kLines);
  std::set<std::string> seen;
  const std::string tail = " " + std::string(200, 'x');
  for (const std::string& l : lines) {
    ASSERT_TRUE(vltest::ShapeMatches(l, "%d%d-%d%d-%d%d%d%d %d%d:%d%d:%d%d: %U-%d-%D" + tail)) << l;
    // The timestamp prefix is 21 characters (10 + 1 + 8 + 2), and cutting it and the tail leaves
    // tag-thread-index; 4000 distinct keys mean no line was lost or merged.
    seen.insert(l.substr(21, l.size() - 21 - tail.size()));
  }
  EXPECT_EQ(seen.size(), 4u * kLines);
}

}  // namespace

int main(int argc, char** argv) {
  // A child role runs before gtest sees the arguments.
  if (argc >= 3 && strcmp(argv[1], "--child") == 0) return ChildMain(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
