// A real syslog daemon files the service's record: rsyslogd with a private configuration
// (imuxsock on a socket of the test, omfile with facility, severity, tag and message).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "eventlogtest.h"
#include "vltest/wait.h"

namespace {

class RealDaemon : public evtest::ServiceTest {
 protected:
  // The daemon is stopped and reaped before the base teardown, so it does not outlive the test.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    ServiceTest::TearDown();
  }
  std::string Filed() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  pid_t pid_ = -1;
  std::string out_;
};

TEST_F(RealDaemon, FilesTheEventAsAuthprivInfo) {
  const char* daemon = "/usr/sbin/rsyslogd";
  ASSERT_EQ(access(daemon, X_OK), 0) << "rsyslog is installed by scripts/setup.sh";
  std::string sock = root_ + "/rsyslog.sock", conf = root_ + "/rsyslog.conf";
  out_ = root_ + "/filed.log";
  // The system socket is turned off, so the daemon listens only on the test's socket; the template
  // writes facility.severity, program name, tag and message on one line.
  std::ofstream(conf) << "global(workDirectory=\"" << root_ << "\")\n"
                      << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                      << "input(type=\"imuxsock\" Socket=\"" << sock << "\")\n"
                      << "template(name=\"t\" type=\"string\" string=\"%syslogfacility-text%.%syslogseverity-text% "
                         "%programname% %syslogtag%%msg%\\n\")\n"
                      << "*.* action(type=\"omfile\" file=\"" << out_ << "\" template=\"t\")\n";
  std::string pidFile = root_ + "/rsyslog.pid";
  pid_ = fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    // -n keeps rsyslogd in the foreground, so pid_ is the daemon itself and SIGTERM reaches it;
    // _exit(127) ends a child whose exec failed.
    execl(daemon, daemon, "-n", "-f", conf.c_str(), "-i", pidFile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  struct stat st {};
  // The daemon creates its socket at some point after start, so sending before it appears would
  // fail with file-not-found.
  ASSERT_TRUE(vltest::WaitFor([&] { return stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); },
                              std::chrono::seconds(20)));
  evtest::Key(kEventLogKey).SetString(u"SyslogSocket", vl::W(sock));
  // Level 1 passes the default filter of 1.
  ASSERT_EQ(Log(1, 4, 0x41101031, {u"user\none"}, 0x1000), S_OK);
  ASSERT_TRUE(vltest::WaitFor([&] { return Filed().find('\n') != std::string::npos; }, std::chrono::seconds(20)));
  std::string line = Filed();
  std::string tag = "Veltrane-Ostrel[" + std::to_string(getpid()) + "]:";
  EXPECT_EQ(line.rfind("authpriv.info Veltrane-Ostrel " + tag + " event=0x41101031 id=0x1031 ", 0), 0u) << line;
  // The insert's newline arrives as a backslash and n; the only real newline is the one the
  // template adds.
  EXPECT_NE(line.find("inserts=1|user\\none\n"), std::string::npos) << line;
}

}  // namespace
