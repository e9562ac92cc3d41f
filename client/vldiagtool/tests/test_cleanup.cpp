// The cleanup at boot: the two units, the argument form that carries the folders, and the
// deletion run (this program stands in for the tool: started with "/DeleteFiles" it runs
// the deletion, as the unit's ExecStart does at boot).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "vldiagtool/src/cleanup.h"
#include "vldiagtool/src/diaglog.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace fs = std::filesystem;
using namespace vldiag;
using vldiag::LogSwitchFolder;

namespace {

// The arguments of an Exec= line as systemd splits them.
std::vector<std::string> ExecArgs(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    // Trailing spaces end the line without adding an empty argument.
    if (i >= line.size()) break;
    std::string raw;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // A backslash as the last character stays as it is, since there is nothing after it to
        // escape.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        raw += line[i];
      }
      // Steps over the closing quote; for an unterminated quote this moves past the end, and the
      // outer loop stops.
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') raw += line[i++];
    }
    std::string arg;
    for (size_t j = 0; j < raw.size(); ++j) {
      arg += raw[j];
      // Only the second of a doubled pair is skipped, so %% gives % and $$ gives $, while a single
      // % or $ is kept.
      if ((raw[j] == '%' || raw[j] == '$') && j + 1 < raw.size() && raw[j + 1] == raw[j]) ++j;
    }
    args.push_back(arg);
  }
  return args;
}

// The value of the first line that begins with name=, found by a prefix test; empty when no line
// matches.
std::string Setting(const std::string& unitText, const std::string& name) {
  std::istringstream in(unitText);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
  return {};
}

// Each test runs on the private root of RootTest (root_), so units and folders are made under it
// and not on the host.
class CleanupTest : public vltest::RootTest {
 protected:
  std::string Unit(const char* name) { return CleanupUnitDir() + "/" + name; }
  std::string Exe() { return vl::paths::ExecutablePath(); }
  // The service's ExecStart, split as systemd would, so the tests compare the arguments the boot
  // run gets rather than the unit text.
  std::vector<std::string> UnitArgs() { return ExecArgs(Setting(vltest::ReadFile(Unit(kCleanupService)), "ExecStart")); }
  std::string Folder(const std::string& name, const std::vector<std::string>& files) {
    std::string f = root_ + "/" + name;
    fs::create_directories(f);
    // Mode 0700 keeps the folder the caller's and closed to others, which the deletion needs; the
    // table rows for a foreign folder and a folder others can write depend on it.
    chmod(f.c_str(), 0700);
    // Each file holds "data <name>", which the link row checks on outside/keep.
    for (const std::string& n : files) vltest::WriteFile(f + "/" + n, "data " + n);
    return f;
  }
};

TEST_F(CleanupTest, UnitsVerifyAndCarryEachFolderAsOneArgument) {
  // The second name holds a space, %, $, a quote and a backslash, and each needs escaping in the
  // unit so the folder comes back as one argument.
  std::string a = Folder("trace dir", {}), b = Folder("b 100%$HOME \"q\\", {});
  ASSERT_EQ(CreateCleanupTask(Exe(), {a, b}), S_OK);
  EXPECT_EQ(UnitArgs(), (std::vector<std::string>{Exe(), "/DeleteFiles", a, b}));
  std::string service = vltest::ReadFile(Unit(kCleanupService)), timer = vltest::ReadFile(Unit(kCleanupTimer));
  EXPECT_EQ(Setting(service, "Type"), "oneshot");
  // The unit carries the private root in its environment so the run at boot works on the same
  // tree.
  EXPECT_EQ(Setting(service, "Environment"), "\"VL_ROOT=" + root_ + "\"");
  EXPECT_EQ(Setting(timer, "OnBootSec"), "2min");
  EXPECT_EQ(Setting(timer, "Unit"), kCleanupService);
  EXPECT_EQ(vltest::ModeOf(Unit(kCleanupService)), 0644);
  EXPECT_EQ(vltest::ModeOf(Unit(kCleanupTimer)), 0644);
  vltest::PeerOptions o;
  o.pipeStderr = true;
  // systemd-analyze verify checks both units; stderr is piped so that its complaints show on
  // failure.
  vltest::PeerProcess verify("/usr/bin/systemd-analyze", {"verify", Unit(kCleanupService), Unit(kCleanupTimer)}, o);
  vltest::PeerResult r = verify.Communicate("", 60000);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
}

// The second creation replaces both units without leaving other files; deleting twice still gives
// S_OK when no units are left.
TEST_F(CleanupTest, ASecondCreationReplacesTheFirst) {
  std::string a = Folder("a", {}), b = Folder("b", {}), c = Folder("c", {});
  ASSERT_EQ(CreateCleanupTask(Exe(), {a, b}), S_OK);
  ASSERT_EQ(CreateCleanupTask(Exe(), {c}), S_OK);
  EXPECT_EQ(vltest::ListDir(CleanupUnitDir()), (std::vector<std::string>{kCleanupService, kCleanupTimer}));
  EXPECT_EQ(UnitArgs(), (std::vector<std::string>{Exe(), "/DeleteFiles", c}));
  ASSERT_EQ(DeleteCleanupTask(), S_OK);
  EXPECT_TRUE(vltest::ListDir(CleanupUnitDir()).empty());
  EXPECT_EQ(DeleteCleanupTask(), S_OK);
}

TEST_F(CleanupTest, NothingIsRegisteredForAToolOthersCanReplace) {
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  // A folder anyone can write means others could replace the tool, so the tool is refused and no
  // unit is written.
  chmod(bin.c_str(), 0777);
  ASSERT_TRUE(vltest::WriteFile(bin + "/tool", "#!/bin/sh\n", 0755));
  EXPECT_EQ(CreateCleanupTask(bin + "/tool", {Folder("a", {})}), E_ACCESSDENIED);
  EXPECT_FALSE(fs::exists(CleanupUnitDir() + "/" + kCleanupService));
  // A folder with a line break cannot be written into the unit.
  EXPECT_EQ(CreateCleanupTask(Exe(), {Folder("x\ny", {})}), E_INVALIDARG);
  EXPECT_FALSE(fs::exists(CleanupUnitDir() + "/" + kCleanupService));
}

TEST_F(CleanupTest, FolderListNamesExistingFoldersOnce) {
  std::string a = Folder("a", {}), b = Folder("b", {});
  TraceSettings s;
  s.tracePath32 = s.tracePath64 = vl::W(a);
  // The same folder in both fields is listed once.
  EXPECT_EQ(CleanupFolderList(s), std::vector<std::string>{a});
  s.tracePath32 = vl::W(b);
  // Two different folders are both listed, the tracePath32 one first.
  EXPECT_EQ(CleanupFolderList(s), (std::vector<std::string>{a, b}));
  s.tracePath32 = s.tracePath64 = vl::W(root_ + "/missing");
  // Missing folders are dropped, and the list can be empty.
  EXPECT_TRUE(CleanupFolderList(s).empty());
}

// Each row builds the tree and calls DeleteTraceFiles in this process with its own argv; it checks
// the result and what is left in folder t.
TEST_F(CleanupTest, DeletionTable) {
  std::string outside = root_ + "/outside";
  struct Row {
    const char* what;
    std::function<std::vector<std::string>()> args;  // after the program name
    bool result;
    std::vector<std::string> left;  // what the folder "t" holds afterwards; "-" when it is gone
  };
  auto t = [&] { return root_ + "/t"; };
  std::vector<Row> rows = {
      {"files only", [&] { Folder("t", {"a.trc3", "b.log"}); return std::vector<std::string>{"/DeleteFiles", t()}; },
       true, {"-"}},
      {"files and a subfolder",
       [&] {
         // A subfolder is kept, so the result is false; the files next to it are deleted.
         Folder("t", {"a.trc3"});
         Folder("t/sub", {"inner.log"});
         return std::vector<std::string>{"/DeleteFiles", t()};
       },
       false, {"sub"}},
      {"a link inside goes, its target stays",
       [&] {
         Folder("t", {"a.log"});
         fs::create_symlink(outside + "/keep", t() + "/link");
         return std::vector<std::string>{"/DeleteFiles", t()};
       },
       true, {"-"}},
      {"a foreign folder",
       [&] {
         Folder("t", {"a.log"});
         // Owned by another user, so nothing is deleted.
         chown(t().c_str(), vltest::kNobody, vltest::kNobody);
         return std::vector<std::string>{"/DeleteFiles", t()};
       },
       false, {"a.log"}},
      {"a folder others can write",
       [&] {
         Folder("t", {"a.log"});
         chmod(t().c_str(), 0777);
         return std::vector<std::string>{"/DeleteFiles", t()};
       },
       false, {"a.log"}},
      {"a folder reached through a link",
       [&] {
         Folder("t", {"a.log"});
         fs::create_directory_symlink(t(), root_ + "/via");
         // The trailing /. resolves through the link via; a folder reached this way is refused.
         return std::vector<std::string>{"/DeleteFiles", root_ + "/via/."};
       },
       false, {"a.log"}},
      {"/DeleteFiles alone", [&] { Folder("t", {"a.log"}); return std::vector<std::string>{"/DeleteFiles"}; }, true,
       {"a.log"}},
      {"/DeleteFilesX", [&] { Folder("t", {"a.log"}); return std::vector<std::string>{"/DeleteFilesX", t()}; }, true,
       {"a.log"}},
      {"no switch", [&] { Folder("t", {"a.log"}); return std::vector<std::string>{}; }, true, {"a.log"}},
      {"the switch with the folder in one argument",
       [&] { Folder("t", {"a.log"}); return std::vector<std::string>{"/DeleteFiles " + t()}; }, true, {"a.log"}},
      {"a missing folder and a real one",
       [&] { Folder("t", {"a.log"}); return std::vector<std::string>{"/DeleteFiles", root_ + "/nothere", t()}; },
       true, {"-"}},
      {"at most two folders",
       [&] {
         Folder("u1", {"x"});
         Folder("u2", {"y"});
         Folder("t", {"a.log"});
         // Only the first two folders after the switch count, so t keeps its file while u1 and u2
         // are processed.
         return std::vector<std::string>{"/DeleteFiles", root_ + "/u1", root_ + "/u2", t()};
       },
       true, {"a.log"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Every row starts from nothing, since earlier rows delete or leave these folders.
    for (const char* n : {"t", "via", "u1", "u2", "outside"}) fs::remove_all(root_ + "/" + n);
    Folder("outside", {"keep"});
    std::vector<std::string> args = r.args();
    // argv[0] is a program name, as DeleteTraceFiles reads the switch from argv[1].
    std::vector<const char*> argv{"vldiagtool"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    EXPECT_EQ(DeleteTraceFiles(static_cast<int>(argv.size()), argv.data()), r.result);
    // "-" means the folder t itself must be gone, not just emptied.
    if (r.left == std::vector<std::string>{"-"}) {
      EXPECT_FALSE(fs::exists(t()));
    } else {
      EXPECT_EQ(vltest::ListDir(t()), r.left);
    }
    EXPECT_EQ(vltest::ReadFile(outside + "/keep"), "data keep");
  }
}

TEST_F(CleanupTest, TheUnitsRunDeletesTheFolders) {
  std::string a = Folder("trace dir", {"p.trc3", "p.log"});
  std::string b = Folder("second", {"q.log"});
  ASSERT_EQ(CreateCleanupTask(Exe(), {a, b}), S_OK);
  std::vector<std::string> args = UnitArgs();
  // Four arguments: the program, the switch and the two folders.
  ASSERT_EQ(args.size(), 4u);
  // As a boot would: the unit's program with its arguments and its environment.
  std::string env = Setting(vltest::ReadFile(Unit(kCleanupService)), "Environment");
  ASSERT_EQ(env, "\"VL_ROOT=" + root_ + "\"");
  vltest::PeerOptions o;
  // Strips the leading quote plus "VL_ROOT=" (9 characters) and the closing quote. Example:
  // "VL_ROOT=/r" has 12 characters, and substr(9, 2) gives /r.
  o.env = {{"VL_ROOT", env.substr(9, env.size() - 10)}};
  vltest::PeerProcess run(args[0], {args.begin() + 1, args.end()}, o);
  vltest::PeerResult r = run.Communicate("", 60000);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "deleted 1\n");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(CleanupTest, DeletionLogsTheUserAndTheUnitsOwnerAndMode) {
  ASSERT_EQ(CreateCleanupTask(Exe(), {Folder("a", {})}), S_OK);
  // The log switch folder must exist before the child starts, because the log is switched on once
  // per process.
  fs::create_directories(LogSwitchFolder());
  chmod(LogSwitchFolder().c_str(), 0700);
  vltest::PeerProcess p(Exe(), {"--delete-task"});
  vltest::PeerResult r = p.Communicate("", 60000);
  // S_OK printed as eight hex digits.
  EXPECT_EQ(r.out, "hr=00000000\n");
  EXPECT_FALSE(fs::exists(Unit(kCleanupService)));
  EXPECT_FALSE(fs::exists(Unit(kCleanupTimer)));
  std::string log = vltest::ReadFile(LogSwitchFolder() + "/log.txt");
  EXPECT_NE(log.find(": UseName: " + std::string(getpwuid(geteuid())->pw_name) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": SDDL: owner " + std::to_string(geteuid()) + " mode 0644\n"), std::string::npos) << log;
}

}  // namespace

int main(int argc, char** argv) {
  // Deletes the units in a child process and prints its HRESULT, so the log of a fresh process can
  // be checked.
  if (argc >= 2 && strcmp(argv[1], "--delete-task") == 0) {
    std::printf("hr=%08X\n", static_cast<unsigned>(DeleteCleanupTask()));
    return 0;
  }
  // Compares 12 characters, the length of "/DeleteFiles", so "/DeleteFilesX" also reaches
  // DeleteTraceFiles, which decides what to do with it.
  if (argc >= 2 && strncmp(argv[1], "/DeleteFiles", 12) == 0) {
    std::printf("deleted %d\n", DeleteTraceFiles(argc, argv) ? 1 : 0);
    return 0;
  }
  // With no role argument, the program runs its tests.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
