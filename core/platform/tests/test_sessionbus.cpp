// The desktop calls on a private session bus: python3-dbusmock answers as the file manager
// and records the call.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "vlplatform/sessionbus.h"
#include "vltest/peer.h"

namespace {

std::string Command(const std::vector<std::string>& args, int* rc = nullptr) {
  vltest::PeerOptions o;
  o.pipeStderr = true;
  vltest::PeerProcess p(args[0], std::vector<std::string>(args.begin() + 1, args.end()), o);
  vltest::PeerResult r = p.Communicate("", 30000);
  if (rc) *rc = r.rc;
  return r.out;
}

std::vector<std::string> Mock(const std::string& method, const std::vector<std::string>& args = {}) {
  std::vector<std::string> cmd{"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                               "/org/freedesktop/FileManager1", "org.freedesktop.DBus.Mock." + method};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

class SessionBusTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (mock_ > 0) kill(mock_, SIGTERM), waitpid(mock_, nullptr, 0);
    if (busPid_ > 0) kill(busPid_, SIGTERM);
  }
  // A private bus with a mock file manager that answers ShowItems.
  void StartFileManager() {
    std::istringstream in(Command({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                               "--print-address=1", "--print-pid=1", "--fork"}));
    std::string address, pid;
    std::getline(in, address);
    std::getline(in, pid);
    ASSERT_FALSE(address.empty());
    busPid_ = std::stoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    mock_ = fork();
    if (mock_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);  // the calls it logs
      execl("/usr/bin/python3", "python3", "-m", "dbusmock", "org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", nullptr);
      _exit(127);
    }
    int rc = -1;
    // Until the mock owns its name (each try is a call that answers or fails).
    for (int i = 0; i < 600 && rc != 0; ++i) {
      Command(Mock("GetCalls"), &rc);
      if (rc != 0) usleep(50 * 1000);
    }
    ASSERT_EQ(rc, 0) << "the mock did not start";
    Command(Mock("AddMethod", {"string:org.freedesktop.FileManager1", "string:ShowItems", "string:ass", "string:",
                           "string:"}),
        &rc);
    ASSERT_EQ(rc, 0);
  }
  pid_t mock_ = -1;
  int busPid_ = -1;
};

TEST_F(SessionBusTest, WithoutASessionBusNothingIsCalled) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(vl::sessionbus::Notify("app", "summary", "body"), ENOENT);
  EXPECT_EQ(vl::sessionbus::ShowItems({"/tmp/x"}), ENOENT);
}

TEST_F(SessionBusTest, ShowItemsSendsFileUris) {
  StartFileManager();
  EXPECT_EQ(vl::sessionbus::ShowItems({"/tmp/a b/%.zip"}), 0);
  std::string calls = Command(Mock("GetCalls"));
  EXPECT_NE(calls.find("\"ShowItems\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("file:///tmp/a%20b/%25.zip"), std::string::npos) << calls;
  // A peer without the method answers with an error.
  EXPECT_NE(vl::sessionbus::Notify("app", "summary", "body"), 0);
}

}  // namespace
