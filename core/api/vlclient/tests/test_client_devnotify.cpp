// The desktop question answered by client processes, and device notification: windows of
// client peers in the console session, the foreground set by the peers, the host object
// with the multiplexor over test vendor 1 in this process.
#include "opclienttest.h"

namespace {

using cltest::ClientOperationsTest;
using cltest::ClientPeer;
using cltest::kSession;

// The test vendor's events name no reader: the windows follow whichever reader.
const std::string kReaderText = "zero";

class DeviceNotificationTest : public ClientOperationsTest {
 protected:
  size_t Count(pid_t pid, const std::string& line) {
    auto l = OpLines(pid);
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  // A started client of the session with window w in the foreground.
  static void Prepare(ClientPeer& c, const std::string& window = "w") {
    ASSERT_TRUE(c.Ready());
    ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
    ASSERT_EQ(c.Do("win " + window).rfind("win " + window + " 0x", 0), 0u);
    ASSERT_EQ(c.Do("fg " + window), "fg 0");
  }
  // The same with window a registered and told that the reader is there.
  static void PrepareRegistered(ClientPeer& c) {
    Prepare(c, "a");
    ASSERT_EQ(c.Do("devreg a " + kReaderText), "devreg 0x00000000");
    ASSERT_EQ(c.Do("msgs a 2"), "msgs a 2 3");
  }
};

TEST_F(DeviceNotificationTest, TheClientOwningTheForegroundGetsTheReaderEvent) {
  ClientPeer a(static_cast<uid_t>(-1), kSession), b(static_cast<uid_t>(-1), kSession);
  Prepare(a);
  Prepare(b, "v");
  ASSERT_EQ(a.Do("fg w"), "fg 0");  // a's window is the newer foreground
  std::string ha = a.Do("acq 2 zero"), hb = b.Do("acq 2 zero");
  ASSERT_EQ(ha.rfind("acq 0x00000000 ", 0), 0u) << ha;
  ASSERT_EQ(hb.rfind("acq 0x00000000 ", 0), 0u) << hb;
  ASSERT_EQ(a.Do("start " + std::to_string(HandleOf(ha))), "start 0x00000000");
  ASSERT_EQ(b.Do("start " + std::to_string(HandleOf(hb))), "start 0x00000000");
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_TOUCHED), S_OK);
  // Both are listed in the question; the answer (procedure 30) names a.
  EXPECT_NE(a.Do("until 2.4").find(" 2.4"), std::string::npos);
  EXPECT_EQ(Count(a.Pid(), "2.4"), 1u);
  EXPECT_EQ(Count(b.Pid(), "2.4"), 0u);
  auto lines = OpLines(a.Pid()), other = OpLines(b.Pid());
  lines.insert(lines.end(), other.begin(), other.end());
  std::vector<ULONG> sorted = {static_cast<ULONG>(a.Pid()), static_cast<ULONG>(b.Pid())};
  std::sort(sorted.begin(), sorted.end());
  const std::string question = "4.500 pids=" + std::to_string(sorted[0]) + "," + std::to_string(sorted[1]);
  EXPECT_NE(std::find(lines.begin(), lines.end(), question), lines.end());
  a.Say("quit");
  b.Say("quit");
  EXPECT_EQ(a.Wait(30000), 0);
  EXPECT_EQ(b.Wait(30000), 0);
}

TEST_F(DeviceNotificationTest, WindowsOfOneProcessShareOneAcquisition) {
  ClientPeer c(static_cast<uid_t>(-1), kSession);
  Prepare(c, "a");
  ASSERT_EQ(c.Do("win b").rfind("win b 0x", 0), 0u);
  ASSERT_EQ(c.Do("win other").rfind("win other 0x", 0), 0u);
  ASSERT_EQ(c.Do("devreg a " + kReaderText), "devreg 0x00000000");
  // The first state of a new window is "disconnected", then the subscription's 1/101.
  EXPECT_EQ(c.Do("msgs a 2"), "msgs a 2 3");
  ASSERT_EQ(c.Do("devreg b " + kReaderText), "devreg 0x00000000");
  EXPECT_EQ(c.Do("msgs b 1"), "msgs b 3");
  EXPECT_EQ(Count(c.Pid(), "create capture level=2"), 1u);
  // Another sample format for the same reader.
  EXPECT_EQ(c.Do("devreg other " + kReaderText + " 5"), "devreg 0x800700B7");

  // Reader events only to the registered window in the foreground.
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_TOUCHED), S_OK);
  EXPECT_EQ(c.Do("msgs a 3"), "msgs a 2 3 5");
  // No registered window inside the foreground: dropped.
  ASSERT_EQ(c.Do("fg other"), "fg 0");
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_GONE), S_OK);
  ASSERT_TRUE(WaitFor([&] { return Count(c.Pid(), "2.7") == 1; }));

  // The last window gone: the acquisition is stopped before the call returns, after every
  // delivery in progress.
  EXPECT_EQ(c.Do("devunreg b " + kReaderText), "devunreg 0x00000000");
  EXPECT_EQ(Count(c.Pid(), "4.506"), 0u);
  EXPECT_EQ(c.Do("devunreg a " + kReaderText), "devunreg 0x00000000");
  EXPECT_GE(Count(c.Pid(), "4.506"), 1u);
  EXPECT_EQ(c.Do("msgs a 3"), "msgs a 2 3 5");
  EXPECT_EQ(c.Do("msgs b 1"), "msgs b 3");
  ASSERT_TRUE(WaitFor([&] { return Count(c.Pid(), "gone") == 1; }));
  EXPECT_EQ(c.Do("devunreg b " + kReaderText), "devunreg 0x00000001");
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

TEST_F(DeviceNotificationTest, AWindowInsideAnotherProcessSubscribesForThatProcess) {
  ClientPeer host(static_cast<uid_t>(-1), kSession), c(static_cast<uid_t>(-1), kSession);
  ASSERT_TRUE(host.Ready());
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  std::string frame = host.Do("win frame");
  ASSERT_EQ(frame.rfind("win frame 0x", 0), 0u) << frame;
  frame = frame.substr(std::string("win frame ").size());
  ASSERT_EQ(c.Do("win inside parent=" + frame).rfind("win inside 0x", 0), 0u);
  ASSERT_EQ(host.Do("fg frame"), "fg 0");
  ASSERT_EQ(c.Do("devreg inside " + kReaderText), "devreg 0x00000000");
  ASSERT_FALSE(OpLines(host.Pid()).empty());
  EXPECT_EQ(OpLines(host.Pid()).front(), "create capture level=2");
  EXPECT_TRUE(OpLines(c.Pid()).empty());
  EXPECT_EQ(c.Do("msgs inside 2"), "msgs inside 2 3");
  // The question names the frame's process, which the client reports as the foreground's.
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_TOUCHED), S_OK);
  EXPECT_EQ(c.Do("msgs inside 3"), "msgs inside 2 3 5");
  EXPECT_EQ(c.Do("devunreg inside " + kReaderText), "devunreg 0x00000000");
  c.Say("quit");
  host.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
  EXPECT_EQ(host.Wait(30000), 0);
}

// A stop notification held back (its delivery blocked in a window procedure) past the
// shortened wait reaches the acquisition object after it was taken down.
TEST_F(DeviceNotificationTest, ALateStopNotificationIsHarmless) {
  ClientPeer c(static_cast<uid_t>(-1), kSession, {{"VL_DEVNOTIFY_STOP_WAIT_MS", "100"}});
  PrepareRegistered(c);
  if (HasFatalFailure()) return;
  ASSERT_EQ(c.Do("hold a"), "hold a");
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_TOUCHED), S_OK);
  EXPECT_EQ(c.Do("msgs a 3"), "msgs a 2 3 5");  // now held inside the window procedure
  EXPECT_EQ(c.Do("devunreg a " + kReaderText), "devunreg 0x00000000");
  ASSERT_TRUE(WaitFor([&] { return Count(c.Pid(), "gone") == 1; }));
  EXPECT_EQ(c.Do("release"), "release");
  EXPECT_EQ(c.Do("term"), "VLFPTerm");
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

// The last VLFPTerm takes the registry down while the API still works: its stops are
// carried out and their notifications arrive, so no wait (here an hour) runs out.
TEST_F(DeviceNotificationTest, LastTermStopsRegisteredAcquisitionsWithoutWaitingOut) {
  ClientPeer c(static_cast<uid_t>(-1), kSession, {{"VL_DEVNOTIFY_STOP_WAIT_MS", "3600000"}});
  PrepareRegistered(c);
  if (HasFatalFailure()) return;
  EXPECT_EQ(c.Do("term"), "VLFPTerm");
  auto lines = OpLines(c.Pid());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "4.506"), lines.end());
  ASSERT_TRUE(WaitFor([&] { return Count(c.Pid(), "gone") == 1; }));
  EXPECT_EQ(c.Do("devreg a " + kReaderText), "devreg 0x800401F0");
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

TEST_F(DeviceNotificationTest, ArgumentsAndStatesRefusedLocally) {
  ClientPeer c(static_cast<uid_t>(-1), kSession);
  ASSERT_TRUE(c.Ready());
  EXPECT_EQ(c.Do("devreg 0x1 " + kReaderText), "devreg 0x800401F0");
  EXPECT_EQ(c.Do("devunreg 0x1 " + kReaderText), "devunreg 0x800401F0");
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  EXPECT_EQ(c.Do("devreg 0x1 null"), "devreg 0x80070057");
  EXPECT_EQ(c.Do("devunreg 0x1 null"), "devunreg 0x80070057");
  EXPECT_EQ(c.Do("devunreg 0x1 " + kReaderText), "devunreg 0x00000001");
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

}  // namespace
