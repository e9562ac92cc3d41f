// Starting a program in a session: the recorder program reports its account, folder,
// arguments, environment and descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "vlplatform/process.h"
#include "vltest/peer.h"
#include "vltest/root.h"

using namespace vl::process;
namespace fs = std::filesystem;

namespace {

using Record = std::map<std::string, std::string>;

class ProcessTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    records_ = root_ + "/records";
    fs::create_directories(records_);
    chmod(records_.c_str(), 0777);
    setenv("VL_TEST_RECORD_DIR", records_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VL_TEST_RECORD_DIR");
    RootTest::TearDown();
  }
  // The record of pid, once written (the program runs on its own).
  Record WaitRecord(pid_t pid) {
    const std::string path = records_ + "/" + std::to_string(pid) + ".rec";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Record r;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
  }
  // The recorder copied into folder.
  std::string Install(const std::string& folder) {
    fs::create_directories(folder);
    const std::string to = folder + "/vlcardsvc";
    fs::copy_file(VL_TEST_RECORDER, to, fs::copy_options::overwrite_existing);
    chmod(folder.c_str(), 0755);
    return to;
  }
  std::string records_;
};

TEST_F(ProcessTest, TheSystemInstanceRunsInItsFolderWithNothingInherited) {
  const std::string folder = root_ + "/Program Files/Veltrane";
  const std::string program = Install(folder);
  // A descriptor without close-on-exec must not reach the program.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  LaunchResult r = LaunchInSession(program, 3, Account::SystemInSession);
  close(leak);
  ASSERT_EQ(r.error, ERROR_SUCCESS);
  ASSERT_GT(r.pid, 0);
  Record rec = WaitRecord(r.pid);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec["uid"], std::to_string(geteuid()));
  EXPECT_EQ(rec["cwd"], folder);
  EXPECT_EQ(rec["argc"], "1");
  EXPECT_EQ(rec["argv0"], program);
  EXPECT_EQ(rec["VL_SESSION_ID"], "3");
  EXPECT_EQ(rec["VL_ROOT"], root_);  // the service's environment
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(rec["HOME"], pw->pw_dir);
  EXPECT_EQ(rec["USER"], pw->pw_name);
  EXPECT_EQ(rec["LOGNAME"], pw->pw_name);
  EXPECT_EQ(rec["fds"], "0,1,2");
  EXPECT_EQ(rec["stdin"], "/dev/null");
}

// A service started with its standard descriptors closed: what the launch opens lands on
// 0..2, which the child then replaces.
TEST_F(ProcessTest, AHostWithoutStandardDescriptorsStillStartsTheProgram) {
  const std::string folder = root_ + "/Program Files/Veltrane";
  const std::string program = Install(folder);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_GT(report[1], 2);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(0);
    close(1);
    close(2);
    LaunchResult r = LaunchInSession(program, 3, Account::SystemInSession);
    const long out[2] = {static_cast<long>(r.error), static_cast<long>(r.pid)};
    _exit(write(report[1], out, sizeof out) == sizeof out ? 0 : 1);
  }
  close(report[1]);
  long got[2] = {-1, -1};
  EXPECT_EQ(read(report[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  ASSERT_EQ(got[0], static_cast<long>(ERROR_SUCCESS));
  Record rec = WaitRecord(static_cast<pid_t>(got[1]));
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec["cwd"], folder);
  EXPECT_EQ(rec["fds"], "0,1,2");
  EXPECT_EQ(rec["stdin"], "/dev/null");
}

TEST_F(ProcessTest, TheUserInstanceRunsAsTheUserWithItsGroupsAndAccount) {
  if (geteuid() != 0) {
    EXPECT_EQ(LaunchInSession(Install(root_ + "/bin"), 1, Account::SessionUser, vltest::kNobody).error,
              static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    GTEST_SKIP() << "starting a program as another uid needs root";
  }
  vltest::StagedProgram staged(VL_TEST_RECORDER);
  ASSERT_TRUE(staged.Ok());
  LaunchResult r = LaunchInSession(staged.Program(), 1, Account::SessionUser, vltest::kNobody);
  ASSERT_EQ(r.error, ERROR_SUCCESS);
  Record rec = WaitRecord(r.pid);
  ASSERT_FALSE(rec.empty());
  passwd* pw = getpwuid(vltest::kNobody);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(rec["uid"], std::to_string(vltest::kNobody));
  EXPECT_EQ(rec["gid"], std::to_string(pw->pw_gid));
  EXPECT_EQ(rec["groups"], std::to_string(pw->pw_gid));  // root's groups are not kept
  EXPECT_EQ(rec["HOME"], pw->pw_dir);
  EXPECT_EQ(rec["USER"], pw->pw_name);
  EXPECT_EQ(rec["SHELL"], pw->pw_shell);
  EXPECT_EQ(rec["VL_SESSION_ID"], "1");
  EXPECT_EQ(rec["cwd"], staged.Dir());
}

TEST_F(ProcessTest, FailuresAreReported) {
  EXPECT_EQ(LaunchInSession("vlcardsvc", 1, Account::SystemInSession).error,
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(LaunchInSession(root_ + "/none/vlcardsvc", 1, Account::SystemInSession).error,
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(LaunchInSession(Install(root_ + "/bin"), 1, Account::SessionUser, 0x7FFFFFF0).error,
            static_cast<DWORD>(ERROR_NO_SUCH_USER));
  // Not executable.
  const std::string text = root_ + "/bin/plain";
  std::ofstream(text) << "x";
  EXPECT_EQ(LaunchInSession(text, 1, Account::SystemInSession).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(ProcessTest, RunAndWaitGivesTheArgumentsAndTheExitStatus) {
  const std::string out = root_ + "/args";
  int status = -1;
  const char* script = "printf '%s|%s' \"$0\" \"$1\" > \"$2\"; exit 3";
  ASSERT_EQ(RunAndWait("/bin/sh", {"sh", "-c", script, "a b", "c", out}, &status), 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "a b|c");
  EXPECT_EQ(RunAndWait(root_ + "/none/tool", {"tool"}), ENOENT);
}

}  // namespace

namespace {

// Run: the exit status and stdin of a shell script as the program.
RunResult Sh(const std::string& script, const std::string& input = "", DWORD timeoutMs = 30000) {
  RunRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", script};
  r.input = input;
  r.timeoutMs = timeoutMs;
  return vl::process::Run(r);
}

TEST(ProcessRun, GivesTheInputAndReturnsTheExitStatus) {
  RunResult r = Sh("test \"$(cat)\" = 'der bytes' && test \"$(pwd)\" = / && exit 7", "der bytes");
  EXPECT_EQ(r.error, ERROR_SUCCESS);
  EXPECT_EQ(r.exitCode, 7);
  // A program that reads nothing of a large input does not hurt this process.
  r = Sh("exit 0", std::string(4 << 20, 'x'));
  EXPECT_EQ(r.error, ERROR_SUCCESS);
  EXPECT_EQ(r.exitCode, 0);
  // Only the standard three cross.
  r = Sh("for fd in 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$fd ] && exit 9; done; exit 0");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(ProcessRun, KillsAProgramThatOutlivesItsLimit) {
  RunRequest r;
  r.program = "/bin/sleep";
  r.args = {"600"};
  r.timeoutMs = 100;
  RunResult res = vl::process::Run(r);
  EXPECT_EQ(res.error, ERROR_TIMEOUT);
  EXPECT_EQ(res.exitCode, -1);
}

TEST(ProcessRun, StartFailures) {
  RunRequest r;
  r.program = "bin/sh";
  EXPECT_EQ(vl::process::Run(r).error, ERROR_INVALID_PARAMETER);
  r.program = "/nonexistent/program";
  EXPECT_EQ(vl::process::Run(r).error, ERROR_FILE_NOT_FOUND);
  if (geteuid() != 0) {
    r.program = "/bin/true";
    r.uid = 65534;
    EXPECT_EQ(vl::process::Run(r).error, ERROR_PRIVILEGE_NOT_HELD);
  }
}

TEST(ProcessRun, RunsAsTheGivenIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another uid needs root";
  RunRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", "test \"$(id -u) $(id -g) $(id -G)\" = '65534 65534 65534 1' && exit 5"};
  r.uid = 65534;
  r.gid = 65534;
  r.groups = {65534, 1};
  RunResult res = vl::process::Run(r);
  EXPECT_EQ(res.error, ERROR_SUCCESS);
  EXPECT_EQ(res.exitCode, 5);
}

}  // namespace
