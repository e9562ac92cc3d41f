// Quiet time against a notification server on a private session bus: python3-dbusmock's
// notification template, with the do-not-disturb property added and switched.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltest/wait.h"
#include "vltraycore/probes.h"

namespace {

// Python helper run with the private bus address as its first argument. "wait" polls for up to 30
// seconds until the notification name has an owner, and exits 1 if it never does. "add" creates
// the Inhibited property through the mock's own interface, while "set" changes it through the
// standard properties interface. A third argument of "true" gives a true value; any other word
// gives false.
const char kHelper[] = R"PY(
import sys, time, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
name, path, iface = 'org.freedesktop.Notifications', '/org/freedesktop/Notifications', 'org.freedesktop.Notifications'
if sys.argv[2] == 'wait':
    deadline = time.time() + 30
    while not bus.name_has_owner(name):
        if time.time() > deadline:
            sys.exit(1)
        time.sleep(0.01)
    sys.exit(0)
obj = bus.get_object(name, path)
value = dbus.Boolean(sys.argv[3] == 'true')
if sys.argv[2] == 'add':
    obj.AddProperty(iface, 'Inhibited', value, dbus_interface='org.freedesktop.DBus.Mock')
else:
    obj.Set(iface, 'Inhibited', value, dbus_interface='org.freedesktop.DBus.Properties')
)PY";

class QuietTimeTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The caller's bus address and runtime folder are saved together with a presence flag, so
    // TearDown can restore an unset variable as unset rather than as an empty string.
    const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (saved) savedAddress_ = saved;
    hadAddress_ = saved != nullptr;
    // No bus anywhere: neither an address nor a bus socket in the runtime folder.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime) savedRuntime_ = runtime;
    hadRuntime_ = runtime != nullptr;
    // With the runtime folder pointed at the private root, no socket of the real session can be
    // found, so the first check runs with no bus at all.
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  // The mock is killed before the bus daemon it is connected to, and the environment is restored
  // after both are gone.
  void TearDown() override {
    if (mock_) mock_->Kill();
    mock_.reset();
    if (busPid_ > 0) kill(busPid_, SIGTERM);
    if (hadAddress_) setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (hadRuntime_) setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    RootTest::TearDown();
  }
  void StartServer() {
    // With --fork, the daemon prints its address and then its pid, one per line, so the two fgets
    // calls read them in that order.
    const std::string cmd = "dbus-daemon --session --address=unix:path=" + root_ +
                            "/bus --print-address=1 --print-pid=1 --fork";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    if (fgets(line, sizeof line, p)) address_ = line;
    if (fgets(line, sizeof line, p)) busPid_ = std::atoi(line);
    pclose(p);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    ASSERT_FALSE(address_.empty());
    ASSERT_GT(busPid_, 0);
    helper_ = root_ + "/notify.py";
    std::ofstream(helper_) << kHelper;
    vltest::PeerOptions o;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
    mock_ = std::make_unique<vltest::PeerProcess>(
        "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--template", "notification_daemon"}, o);
    ASSERT_TRUE(mock_->Started());
    ASSERT_EQ(Helper("wait"), 0);
    // The test's own bus address is set only after the helper has seen the name owned, so
    // CheckQuietTime never meets a bus without the server.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  int Helper(const std::string& args) {
    // Runs the helper synchronously through the shell and returns the raw system status, which is
    // 0 only when python exits 0. The address is single-quoted so the shell passes it as one word.
    return std::system(("/usr/bin/python3 " + helper_ + " '" + address_ + "' " + args).c_str());
  }

  std::string address_, helper_, savedAddress_, savedRuntime_;
  bool hadAddress_ = false, hadRuntime_ = false;
  pid_t busPid_ = 0;
  std::unique_ptr<vltest::PeerProcess> mock_;
};

TEST_F(QuietTimeTest, TheServersDoNotDisturbSwitchIsQuietTime) {
  EXPECT_EQ(vltray::CheckQuietTime(), 5);  // no session bus
  StartServer();
  EXPECT_EQ(vltray::CheckQuietTime(), 5);  // a server without the switch
  // "add" has to come before any "set", because the server starts without the switch.
  ASSERT_EQ(Helper("add true"), 0);
  EXPECT_EQ(vltray::CheckQuietTime(), 6);
  ASSERT_EQ(Helper("set false"), 0);
  EXPECT_EQ(vltray::CheckQuietTime(), 5);
  ASSERT_EQ(Helper("set true"), 0);
  EXPECT_EQ(vltray::CheckQuietTime(), 6);
  // The server gone: accepts notifications.
  mock_->Kill();
  mock_.reset();
  EXPECT_EQ(vltray::CheckQuietTime(), 5);
}

}  // namespace
