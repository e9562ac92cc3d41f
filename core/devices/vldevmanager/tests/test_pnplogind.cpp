// System sleep through logind: a private system bus with python3-dbusmock's logind; the
// multiplexor holds a sleep delay lock while awake, PrepareForSleep(true) puts the
// vendors to sleep before the lock goes, PrepareForSleep(false) wakes them.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include "pnptest.h"
#include "vltest/peer.h"

namespace {

// Talks to the mock: "wait" until logind is on the bus, "emit true|false", "inhibitors"
// (prints the count of sleep delay locks).
const char* kHelper = R"PY(
import sys, time, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
cmd = sys.argv[2]
if cmd == 'wait':
    end = time.time() + 30
    while not bus.name_has_owner('org.freedesktop.login1'):
        if time.time() > end: sys.exit(1)
        time.sleep(0.02)
    sys.exit(0)
obj = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
if cmd == 'emit':
    obj.EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', 'b', [sys.argv[3] == 'true'],
                   dbus_interface='org.freedesktop.DBus.Mock')
elif cmd == 'inhibitors':
    ls = obj.ListInhibitors(dbus_interface='org.freedesktop.login1.Manager')
    print(sum(1 for i in ls if i[0] == 'sleep' and i[3] == 'delay'))
)PY";

bool Usable() {
  struct stat st{};
  return stat("/usr/bin/dbus-daemon", &st) == 0 &&
         std::system("/usr/bin/python3 -c 'import dbusmock, dbus' >/dev/null 2>&1") == 0;
}

class PnPLogind : public vltest::PnPTest {
 protected:
  void SetUp() override {
    PnPTest::SetUp();
    if (!Usable()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
    helper_ = root_ + "/logind.py";
    std::ofstream(helper_) << kHelper;
    FILE* p = popen("dbus-daemon --config-file=/usr/share/dbus-1/session.conf --print-address=1 --print-pid=1 --fork",
                    "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    if (fgets(line, sizeof line, p)) address_ = line;
    if (fgets(line, sizeof line, p)) busPid_ = std::atoi(line);
    pclose(p);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    ASSERT_FALSE(address_.empty());
    ASSERT_GT(busPid_, 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    setenv("VL_POWER_BACKEND", "logind", 1);
    vltest::PeerOptions o;
    o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", address_}};
    mock_ = std::make_unique<vltest::PeerProcess>("/usr/bin/python3",
                                                  std::vector<std::string>{"-m", "dbusmock", "--system", "--template",
                                                                           "logind"},
                                                  o);
    ASSERT_TRUE(mock_->Started());
    ASSERT_EQ(Helper("wait"), "");
  }
  void TearDown() override {
    PnPTest::TearDown();  // the multiplexor first: it lets go of the bus
    if (mock_) mock_->Kill();
    mock_.reset();
    if (busPid_ > 0) kill(busPid_, SIGTERM);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("VL_POWER_BACKEND");
  }
  std::string Helper(const std::string& args) {
    std::string cmd = "/usr/bin/python3 " + helper_ + " '" + address_ + "' " + args;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    int rc = p ? pclose(p) : -1;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return rc == 0 ? out : "<failed>";
  }
  bool Locks(const std::string& n) {
    return WaitFor([&] { return Helper("inhibitors") == n; });
  }

  std::string helper_, address_;
  pid_t busPid_ = 0;
  std::unique_ptr<vltest::PeerProcess> mock_;
};

TEST_F(PnPLogind, PrepareForSleepPutsTheVendorsToSleepBeforeTheDelayLockGoes) {
  RegisterVendor(1);
  Start(1);
  EXPECT_TRUE(Locks("1"));  // awake: the delay lock is held
  ASSERT_EQ(Helper("emit true"), "");
  ASSERT_TRUE(WaitFor([&] { return Count("V1 ToSleep") == 1; }));
  EXPECT_TRUE(Locks("0"));
  EXPECT_EQ(Count("V1 WakeUp"), 0u);
  ASSERT_EQ(Helper("emit false"), "");
  ASSERT_TRUE(WaitFor([&] { return Count("V1 WakeUp") == 1; }));
  EXPECT_TRUE(Locks("1"));
  EXPECT_NE(TraceText().find("event 4 received, going to sleep"), std::string::npos);
}

}  // namespace
