// scripts/install.sh and scripts/uninstall.sh into a throw-away DESTDIR: exactly the files
// of the install rules (every deliverable, the platform library, the unit) plus the list
// of installed files; the installed programs run from there; uninstall leaves no file.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Result {
  int rc = -1;
  std::string out;  // stdout and stderr
};

Result RunProgram(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) e.emplace_back(*p);
  e.insert(e.end(), env.begin(), env.end());
  std::vector<char*> envp, argv;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string log = dir + "/run.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  Result r;
  EXPECT_EQ(posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0) << a[0];
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadAll(log);
  return r;
}

// Files and links below root, relative to it.
std::set<std::string> Files(const std::string& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory() || it->is_symlink()) out.insert(it->path().lexically_relative(root).string());
  return out;
}

}  // namespace

TEST(Install, DestdirGetsExactlyTheListedFilesAndUninstallRemovesThemAll) {
  char tmpl[] = "/tmp/vlinstall-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string work = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};
  const std::string dest = work + "/root";
  const std::string src = VL_SOURCE_DIR;
  const std::vector<std::string> env = {"DESTDIR=" + dest, "BUILD_DIR=" + std::string(getenv("VL_BUILD_DIR")),
                                        "NO_BUILD=1"};

  Result r = RunProgram(work, {src + "/scripts/install.sh"}, env);
  ASSERT_EQ(r.rc, 0) << r.out;
  std::set<std::string> want = {"usr/share/veltrane/installed-files"};
  std::ifstream list(VL_INSTALL_FILES);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) want.insert("usr/" + line);
  EXPECT_EQ(Files(dest), want);
  for (const char* must : {"usr/bin/vlhostproc", "usr/bin/vlreg", "usr/bin/vltrace", "usr/lib/veltrane/libvlcallback.so",
                           "usr/lib/veltrane/libexec/vlnsscert", "usr/lib/systemd/system/vlhostproc.service"})
    EXPECT_EQ(want.count(must), 1u) << must;
  EXPECT_NE(ReadAll(dest + "/usr/lib/systemd/system/vlhostproc.service").find("ExecStart=\"/usr/bin/vlhostproc\"\n"),
            std::string::npos);
  // The list names the files as the system will see them.
  std::string manifest = ReadAll(dest + "/usr/share/veltrane/installed-files");
  EXPECT_NE(manifest.find("/usr/bin/vlreg\n"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find(dest), std::string::npos) << manifest;

  // The installed programs find their library below the installation, not in the build.
  for (const char* prog : {"vlhostproc", "vlreg"}) {
    Result h = RunProgram(work, {dest + "/usr/bin/" + prog, "--help"}, {"LD_LIBRARY_PATH="});
    EXPECT_EQ(h.rc, 0) << prog << ": " << h.out;
    EXPECT_NE(h.out.find("usage:"), std::string::npos) << prog << ": " << h.out;
  }
  Result ldd = RunProgram(work, {"/usr/bin/ldd", dest + "/usr/bin/vlreg"}, {});
  EXPECT_NE(ldd.out.find(dest + "/usr/bin/../lib/veltrane/libvlplatform.so.1"), std::string::npos) << ldd.out;

  r = RunProgram(work, {src + "/scripts/uninstall.sh"}, env);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(Files(dest), std::set<std::string>{});
  // Nothing left to remove a second time.
  EXPECT_EQ(RunProgram(work, {src + "/scripts/uninstall.sh"}, env).rc, 1);
}
