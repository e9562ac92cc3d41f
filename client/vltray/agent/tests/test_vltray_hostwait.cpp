// The agent as a real child before and after a real host child: it becomes ready only
// once the host has started, without a restart, and ends when the client API fails.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "vlclient/tests/clienttest.h"
#include "vlplatform/namedobj.h"
#include "vltest/peer.h"

namespace {

class HostWaitTest : public cltest::ChildHostTest {
 protected:
  void SetUp() override {
    ChildHostTest::SetUp();
    if (HasFatalFailure()) return;
    runtime_ = root_ + "/xdg-run";
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
  }
  vltest::PeerOptions AgentOptions() const {
    vltest::PeerOptions o;
    o.pipeStderr = true;
    o.env = {{"XDG_RUNTIME_DIR", runtime_}, {"VL_SESSION_ID", "7"}, {"VL_ROOT", root_}};
    return o;
  }
  // An agent that runs without a host becomes ready when the host starts, and ends at SIGTERM.
  void ReadyOnceTheHostStarts() {
    vltest::PeerProcess agent(VLTRAY_PROGRAM, {}, AgentOptions());
    ASSERT_EQ(agent.Expect("vltray: agent running"), "");
    ASSERT_NO_FATAL_FAILURE(StartHost());
    EXPECT_EQ(agent.Line(), "vltray: agent ready");
    ASSERT_EQ(kill(agent.Pid(), SIGTERM), 0);
    EXPECT_EQ(agent.Wait(60000), 0);
    EXPECT_EQ(StopHost(), 0);
  }
  std::string runtime_;
};

TEST_F(HostWaitTest, ALaterHostMakesTheAgentReady) {
  ReadyOnceTheHostStarts();
}

TEST_F(HostWaitTest, AnEventAnotherAccountMadeFirstIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "planting as another account needs root";
  {
    // Made and set first, then handed to uid 65534 as if that account had made it.
    auto planted = vl::NamedEvent::Create(cltest::kHostStartedEvent, true, true, vl::ObjectAccess::OthersMayWait);
    ASSERT_TRUE(planted);
    ASSERT_EQ(chown(planted->Path().c_str(), 65534, 65534), 0);
  }
  // The real host replaces the planted event; only then is the agent ready.
  ReadyOnceTheHostStarts();
}

TEST_F(HostWaitTest, AFailingClientApiEndsTheAgent) {
  // The event is set, but no host serves.
  auto started = vl::NamedEvent::Create(cltest::kHostStartedEvent, true, false, vl::ObjectAccess::OthersMayWait);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->Set());
  vltest::PeerProcess agent(VLTRAY_PROGRAM, {}, AgentOptions());
  auto r = agent.Communicate();
  EXPECT_EQ(r.rc, 3) << r.err;
  EXPECT_NE(r.err.find("the client API did not start"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("agent ready"), std::string::npos) << r.out;
}

}  // namespace
