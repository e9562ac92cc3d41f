// Capture and enrolment operations from client processes against the host object in
// this process: the multiplexor over test vendor 1 and the test operation, reached
// through CVLRpcHost; events come back through the callback transport.
#include "opclienttest.h"

namespace {

using cltest::ClientOperationsTest;
using cltest::ClientPeer;
using cltest::kSession;

TEST_F(ClientOperationsTest, RefusedBeforeAnythingIsSent) {
  ClientPeer c;
  ASSERT_TRUE(c.Ready());
  EXPECT_EQ(c.Do("acq 1 zero"), "acq 0x800401F0 0");
  EXPECT_EQ(c.Do("reg zero alice 3"), "reg 0x800401F0 0");
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  struct Case {
    const char* cmd;
    const char* answer;
  } cases[] = {
      {"acq 1 null", "acq 0x80070057 0"},
      {"acq 1 zero nullout", "acq 0x80070057 0"},
      {"reg null alice 3", "reg 0x80070057 0"},
      {"reg zero alice 3 nullout", "reg 0x80070057 0"},
      {"start 0", "start 0x80070057"},
      {"stop 0", "stop 0x80070057"},
      {"destroy 0", "destroy 0x80070057"},
      {"delfinger 0 1", "delfinger 0x80070057"},
      {"commit 0", "commit 0x80070057"},
      // Not created by this process: no call reaches the host.
      {"start 4660", "start 0x80004003"},
      {"startreg 4660 1", "startreg 0x80004003"},
  };
  for (const Case& k : cases) EXPECT_EQ(c.Do(k.cmd), k.answer) << k.cmd;
  EXPECT_TRUE(OpLines(c.Pid()).empty());
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

TEST_F(ClientOperationsTest, AcquisitionDeliversEventsBetweenStartAndStop) {
  ClientPeer c(static_cast<uid_t>(-1), kSession);
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  // A feature set after the touch.
  ScriptResult(c.Pid(), AD_FPEVENT_FINGER_TOUCHED, PRMID_TEMPLATE, 0, PRMID_ERROR, 0);
  std::string created = c.Do("acq 1 zero");
  ASSERT_EQ(created.rfind("acq 0x00000000 ", 0), 0u) << created;
  ULONG h = HandleOf(created);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(OpLines(c.Pid()), (std::vector<std::string>{"create capture level=1"}));
  // Registration calls on a capture.
  EXPECT_EQ(c.Do("delfinger " + std::to_string(h) + " 1"), "delfinger 0x80070057");
  EXPECT_EQ(c.Do("commit " + std::to_string(h)), "commit 0x80070057");

  EXPECT_EQ(c.Do("start " + std::to_string(h)), "start 0x00000000");
  // The subscription notice (reader connected, then 4/505), then the reader's event and
  // the operation's result.
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_TOUCHED), S_OK);
  std::string events = c.Do("events 4");
  EXPECT_TRUE(events == "events 1.101 4.505 2.4 3.0" || events == "events 4.505 1.101 2.4 3.0") << events;
  // The stop notification follows from the transport and ends the events.
  EXPECT_EQ(c.Do("stop " + std::to_string(h)), "stop 0x800703E5");
  std::string all = c.Do("until 4.501");
  EXPECT_EQ(all.substr(all.size() - 6), " 4.501") << all;
  EXPECT_EQ(OpLines(c.Pid()),
            (std::vector<std::string>{"create capture level=1", "1.101", "4.505", "2.4", "3.0", "4.506"}));
  // Not listening any more: the local stop answers S_FALSE.
  EXPECT_EQ(c.Do("destroy " + std::to_string(h)), "destroy 0x00000001");
  ASSERT_TRUE(WaitFor([&] { return Has("P" + std::to_string(c.Pid()) + " gone"); }));
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

TEST_F(ClientOperationsTest, WindowTargetGetsTheMappedEventsInOrder) {
  ClientPeer c(static_cast<uid_t>(-1), kSession);
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  ASSERT_EQ(c.Do("win w").rfind("win w 0x", 0), 0u);
  // Completed with a value after the finger has gone.
  ScriptResult(c.Pid(), AD_FPEVENT_FINGER_GONE, PRMID_SESSION_CHANGE, 1, PRMID_TEMPLATE, 77);
  std::string created = c.Do("wacq w 1 zero");
  ASSERT_EQ(created.rfind("wacq 0x00000000 ", 0), 0u) << created;
  const std::string h = std::to_string(HandleOf(created));
  EXPECT_EQ(c.Do("start " + h), "start 0x00000000");
  // Reader connected; the subscription notice 4/505 has no window code.
  EXPECT_EQ(c.Do("msgs w 1"), "msgs w 3");
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_TOUCHED), S_OK);
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_GONE), S_OK);
  EXPECT_EQ(c.Do("msgs w 4"), "msgs w 3 5 6 0");
  // Stopped from a thread that is not the window's: the stop code follows and ends it.
  EXPECT_EQ(c.Do("stop " + h), "stop 0x800703E5");
  EXPECT_EQ(c.Do("msguntil w 10"), "msgs w 3 5 6 0 10");
  EXPECT_EQ(c.Do("destroy " + h), "destroy 0x00000001");
  ASSERT_TRUE(WaitFor([&] { return Has("P" + std::to_string(c.Pid()) + " gone"); }));
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

TEST_F(ClientOperationsTest, RegistrationCarriesTheCallerAndItsUser) {
  ClientPeer c;
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  std::string created = c.Do("reg zero alice 3");
  ASSERT_EQ(created.rfind("reg 0x00000000 ", 0), 0u) << created;
  ULONG h = HandleOf(created);
  auto lines = OpLines(c.Pid());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("create enrol", 0), 0u) << lines[0];
  const std::string hs = std::to_string(h);
  EXPECT_EQ(c.Do("startreg " + hs + " 5"), "startreg 0x00000000");
  EXPECT_EQ(c.Do("delfinger " + hs + " 2"), "delfinger 0x00000000");
  EXPECT_EQ(c.Do("commit " + hs), "commit 0x00000000");
  auto calls = OpLines(c.Pid());
  std::vector<std::string> road;
  for (const std::string& l : calls)
    if (l.rfind("SetFinger", 0) == 0 || l.rfind("DeleteFinger", 0) == 0 || l == "Save") road.push_back(l);
  EXPECT_EQ(road, (std::vector<std::string>{"SetFinger 5", "DeleteFinger 2", "Save"}));
  // Still listening: the local stop is pending.
  EXPECT_EQ(c.Do("destroy " + std::to_string(h)), "destroy 0x800703E5");
  ASSERT_TRUE(WaitFor([&] { return Has("P" + std::to_string(c.Pid()) + " gone"); }));
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

TEST_F(ClientOperationsTest, LastTermDestroysOpenOperations) {
  ClientPeer c;
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  ASSERT_EQ(c.Do("acq 1 zero").rfind("acq 0x00000000 ", 0), 0u);
  ASSERT_EQ(c.Do("reg zero alice 3").rfind("reg 0x00000000 ", 0), 0u);
  EXPECT_EQ(c.Do("term"), "VLFPTerm");
  ASSERT_TRUE(WaitFor([&] {
    auto l = OpLines(c.Pid());
    return std::count(l.begin(), l.end(), "gone") == 2;
  }));
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

TEST_F(ClientOperationsTest, DestroyWithoutTheHostStillForgetsTheHandle) {
  ClientPeer c;
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  std::string created = c.Do("acq 1 zero");
  ASSERT_EQ(created.rfind("acq 0x00000000 ", 0), 0u) << created;
  const std::string h = std::to_string(HandleOf(created));
  ASSERT_EQ(listener_->StopListening(), S_OK);
  EXPECT_EQ(c.Do("destroy " + h), "destroy 0x8000FFFF");
  // Gone from the table: a start is refused locally.
  EXPECT_EQ(c.Do("start " + h), "start 0x80004003");
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

// Priority 2 (every registration): the multiplexor asks the client whether it owns the
// foreground, and the client's answer lets the reader events through.
TEST_F(ClientOperationsTest, RegistrationOwningTheForegroundGetsItsEventsInBothForms) {
  ClientPeer c(static_cast<uid_t>(-1), kSession);
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  ASSERT_EQ(c.Do("win w").rfind("win w 0x", 0), 0u);
  ASSERT_EQ(c.Do("fg w"), "fg 0");
  // The enrolment is complete after the touch.
  ScriptResult(c.Pid(), AD_FPEVENT_FINGER_TOUCHED, PRMID_TEMPLATE, 1, PRMID_ERROR, 0);
  std::string created = c.Do("wreg w zero alice 3");
  ASSERT_EQ(created.rfind("wreg 0x00000000 ", 0), 0u) << created;
  std::string h = std::to_string(HandleOf(created));
  EXPECT_EQ(c.Do("startreg " + h + " 4"), "startreg 0x00000000");
  EXPECT_EQ(c.Do("msgs w 1"), "msgs w 3");
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_TOUCHED), S_OK);
  EXPECT_EQ(c.Do("msgs w 3"), "msgs w 3 5 9");
  EXPECT_EQ(c.Do("stop " + h), "stop 0x800703E5");
  EXPECT_EQ(c.Do("msguntil w 10"), "msgs w 3 5 9 10");
  EXPECT_EQ(c.Do("destroy " + h), "destroy 0x00000001");
  auto lines = OpLines(c.Pid());
  ASSERT_FALSE(lines.empty());
  // The store keeps registrations at level 4: no level-2 process to list, but the winner
  // is asked all the same.
  EXPECT_EQ(lines[0].rfind("create enrol level=4", 0), 0u) << lines[0];
  EXPECT_NE(std::find(lines.begin(), lines.end(), "4.500 pids="), lines.end());

  created = c.Do("reg zero alice 3");
  ASSERT_EQ(created.rfind("reg 0x00000000 ", 0), 0u) << created;
  h = std::to_string(HandleOf(created));
  EXPECT_EQ(c.Do("startreg " + h + " 4"), "startreg 0x00000000");
  ASSERT_EQ(raise_(AD_FPEVENT_FINGER_TOUCHED), S_OK);
  std::string events = c.Do("until 3.0");
  EXPECT_TRUE(events == "events 1.101 4.505 2.4 3.0" || events == "events 4.505 1.101 2.4 3.0") << events;
  EXPECT_EQ(c.Do("stop " + h), "stop 0x800703E5");
  events = c.Do("until 4.501");
  EXPECT_EQ(events.substr(events.size() - 6), " 4.501") << events;
  EXPECT_EQ(c.Do("destroy " + h), "destroy 0x00000001");
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
}

}  // namespace
