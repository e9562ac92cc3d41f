// The main road on the real components: the host as a child with its system components,
// the reader controller with the simulated reader, clients as separate processes of an
// ordinary account in the console session.
#include "roadtest.h"

namespace roadtest {
namespace {

using Codes = std::vector<int>;

// wParam codes of the window messages.
constexpr int kCompleted = 0, kReconnect = 3, kTouched = 5, kGone = 6, kImage = 7, kServiceStopped = 20;

bool Has(const Codes& c, int code) { return std::find(c.begin(), c.end(), code) != c.end(); }

TEST_F(RoadTest, CaptureEventsComeInOrderAndEndWithACredential) {
  auto out = Road({"--capture-only"});
  auto events = Events(out);
  ASSERT_FALSE(events.empty());
  // The subscription's reader event first, then the touch's events, then the result.
  EXPECT_EQ(events.front(), "WN_RECONNECT");
  EXPECT_TRUE(InOrder(events, {std::string("WN_RECONNECT"), std::string("WN_FINGER_TOUCHED"),
                               std::string("WN_IMAGE_READY"), std::string("WN_COMPLETED")}))
      << testing::PrintToString(events);
  auto done = Words(LineWith(out, "event WN_COMPLETED"));
  ASSERT_EQ(done.size(), 3u);
  EXPECT_NE(done[2], "0") << "the completion carries the credential handle";
  EXPECT_EQ(LineWith(out, "step VLFPEnumerateDevices"), "step VLFPEnumerateDevices 0x00000000 S_OK 1 " + kSerial);
  // A pending destroy is shown as expected (S_OK when the stop was already delivered); the
  // time runs from the driver's stamp of the touch, which lies before every message of it.
  const std::string destroyed = LineWith(out, "step VLFPDestroyAcquisition");
  EXPECT_TRUE(destroyed == "step VLFPDestroyAcquisition 0x00000000 S_OK" ||
              destroyed.rfind("step VLFPDestroyAcquisition 0x800703E5 ERROR_IO_PENDING (expected: ", 0) == 0)
      << destroyed;
  const auto time = Words(LineWith(out, "time touch->WN_COMPLETED"));
  ASSERT_GE(time.size(), 7u);
  ASSERT_NE(time[2], "unknown") << testing::PrintToString(time);
  EXPECT_GE(std::stod(time[2]), 0.0);
  EXPECT_EQ(time[6], "driver's") << testing::PrintToString(time);
  EXPECT_EQ(out.back(), "result ok");
}

TEST_F(RoadTest, TheForegroundWindowsClientGetsTheReaderEventsAndALockedSessionNone) {
  auto a = Peer(), b = Peer();
  const ULONG ha = WindowCapture(*a, "A");
  const ULONG hb = WindowCapture(*b, "B", false);
  ASSERT_NE(ha, 0u);
  ASSERT_NE(hb, 0u);
  // Reader arrivals reach every client.
  EXPECT_EQ(Messages(*a, "A", kReconnect, true), Codes{kReconnect});
  EXPECT_EQ(Messages(*b, "B", kReconnect, true), Codes{kReconnect});

  // A's window is in front: A answers the desktop question and gets the touch.
  ASSERT_NO_FATAL_FAILURE(Touch(kEnrolled, 1));
  Codes got = Messages(*a, "A", kGone, true);
  EXPECT_TRUE(InOrder(got, Codes{kReconnect, kTouched, kImage, kCompleted})) << testing::PrintToString(got);
  EXPECT_EQ(Messages(*b, "B", 0), Codes{kReconnect});
  const size_t aSeen = got.size();

  // The foreground moves to B: so do the events.
  EXPECT_EQ(Do(*b, "fg B"), "fg 0");
  LetTheClientChoiceLapse();
  ASSERT_NO_FATAL_FAILURE(Touch(kEnrolled, 2));
  got = Messages(*b, "B", kGone, true);
  EXPECT_TRUE(InOrder(got, Codes{kReconnect, kTouched, kImage, kCompleted})) << testing::PrintToString(got);
  EXPECT_EQ(Messages(*a, "A", 0).size(), aSeen);
  const size_t bSeen = got.size();

  // Locked: nobody can reach the input desktop, so the touch's three reader events find
  // no client.
  vl::session::SessionInfo s;
  ASSERT_TRUE(vl::session::QuerySession(kSession, s));
  s.locked = true;
  ASSERT_EQ(vl::session::UpdateSession(s), ERROR_SUCCESS);
  const size_t unrouted = TraceCount("No active client");
  LetTheClientChoiceLapse();
  ASSERT_NO_FATAL_FAILURE(Touch(kEnrolled, 3));
  EXPECT_TRUE(vltest::WaitFor([&] { return TraceCount("No active client") >= unrouted + 3; }, std::chrono::seconds(60)));
  EXPECT_EQ(Messages(*a, "A", 0).size(), aSeen);
  EXPECT_EQ(Messages(*b, "B", 0).size(), bSeen);

  // Unlocked again: the window in front gets the next touch, and only that one.
  s.locked = false;
  ASSERT_EQ(vl::session::UpdateSession(s), ERROR_SUCCESS);
  LetTheClientChoiceLapse();
  ASSERT_NO_FATAL_FAILURE(Touch(kEnrolled, 4));
  std::vector<int> after;
  EXPECT_TRUE(vltest::WaitFor([&] {
    got = Messages(*b, "B", 0);
    after.assign(got.begin() + static_cast<long>(std::min(bSeen, got.size())), got.end());
    return Has(after, kGone);
  }));
  EXPECT_TRUE(InOrder(after, Codes{kTouched, kImage, kCompleted, kGone})) << testing::PrintToString(got);
  EXPECT_EQ(std::count(after.begin(), after.end(), kTouched), 1) << testing::PrintToString(got);
  EXPECT_EQ(Messages(*a, "A", 0).size(), aSeen);
  for (auto* p : {a.get(), b.get()}) {
    p->Say("term");
    p->Say("quit");
  }
}

TEST_F(RoadTest, AnotherAccountCannotStopOrDestroyTheCapture) {
  if (!asOther_) GTEST_SKIP() << "needs root for a second account";
  auto a = Peer();
  const ULONG h = WindowCapture(*a, "A");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Messages(*a, "A", kReconnect, true), Codes{kReconnect});
  // Another account, in a session of its own, with the first client's handle.
  auto other = Peer(vltest::kNobody - 1, kSession + 1);
  EXPECT_EQ(Do(*other, "init"), "VLFPInit 0x00000000");
  auto stop = Words(Do(*other, "stop " + std::to_string(h)));
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_NE(stop[1], "0x00000000");
  EXPECT_EQ(stop[1].substr(0, 3), "0x8") << "the multiplexor refuses the handle";
  Do(*other, "destroy " + std::to_string(h));
  // The first client's capture still runs.
  ASSERT_NO_FATAL_FAILURE(Touch(kEnrolled, 1));
  Codes got = Messages(*a, "A", kCompleted, true);
  EXPECT_TRUE(InOrder(got, Codes{kReconnect, kTouched, kImage, kCompleted})) << testing::PrintToString(got);
  EXPECT_EQ(Do(*a, "stop " + std::to_string(h)).substr(0, 5), "stop ");
  other->Say("quit");
  a->Say("quit");
}

TEST_F(RoadTest, HostStoppedDuringACaptureThenRestarted) {
  auto a = Peer();
  const ULONG h = WindowCapture(*a, "A");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Messages(*a, "A", kReconnect, true), Codes{kReconnect});
  ASSERT_EQ(Sim("wait-capture timeout=30000").rc, 0);
  EXPECT_EQ(StopHost(), 0);
  // The client is told, its calls fail, and it cannot initialise again without the host.
  EXPECT_TRUE(Has(Messages(*a, "A", kServiceStopped, true), kServiceStopped));
  EXPECT_EQ(Do(*a, "devs"), "devs 0x8000FFFF 0 -");
  EXPECT_EQ(Do(*a, "start " + std::to_string(h)), "start 0x8000FFFF");
  EXPECT_EQ(Do(*a, "term"), "VLFPTerm");
  EXPECT_EQ(Do(*a, "init"), "VLFPInit 0x800706B3");

  // Restarted: a fresh VLFPInit and capture work; the reader is back.
  ASSERT_NO_FATAL_FAILURE(StartHost());
  EXPECT_EQ(Do(*a, "init"), "VLFPInit 0x00000000");
  EXPECT_EQ(Do(*a, "devs"), "devs 0x00000000 1 " + kSerial);
  auto w = Words(Do(*a, "wacq A 2 zero 2"));
  ASSERT_EQ(w.size(), 3u);
  ASSERT_EQ(w[1], "0x00000000");
  EXPECT_EQ(Do(*a, "start " + w[2]), "start 0x00000000");
  ASSERT_NO_FATAL_FAILURE(Touch(kEnrolled, 1));
  Codes got = Messages(*a, "A", kCompleted, true);
  const auto restart = std::find(got.begin(), got.end(), kServiceStopped);
  ASSERT_NE(restart, got.end());
  EXPECT_TRUE(InOrder(Codes(restart, got.end()), Codes{kServiceStopped, kReconnect, kTouched, kImage, kCompleted}))
      << testing::PrintToString(got);
  a->Say("term");
  a->Say("quit");
}

}  // namespace
}  // namespace roadtest

namespace roadtest {
namespace {

// The lines of one kind ("step VLFPIdentifyUser ...") in order.
std::vector<std::string> Steps(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}
std::string HrOf(const std::string& stepLine) { return Words(stepLine).at(2); }

TEST_F(RoadTest, EnrolmentThenVerificationAndIdentificationThroughTheMatcher) {
  const size_t matches = MatcherCount();
  auto out = Road({});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "result ok");
  EXPECT_EQ(HrOf(LineWith(out, "step VLFPCreateRegistration")), "0x00000000");
  // Feature sets, then the completed registration, before the commit.
  auto events = Events(out);
  const auto completed = std::find(events.begin(), events.end(), "WN_REGISTRATION_COMPLETED");
  ASSERT_NE(completed, events.end()) << testing::PrintToString(events);
  EXPECT_NE(std::find(events.begin(), completed, "WN_FEATURE_SET_ADDED"), completed);
  EXPECT_EQ(HrOf(LineWith(out, "step VLFPCommitRegistrationChanges")), "0x00000000");
  // The enrolled finger: S_OK and the user; the other finger: S_FALSE and nobody.
  auto users = Steps(out, "step VLFPIdentifyUser ");
  auto identified = Steps(out, "step VLFPIdentify ");
  ASSERT_EQ(users.size(), 2u);
  ASSERT_EQ(identified.size(), 2u);
  EXPECT_EQ(HrOf(users[0]), "0x00000000") << users[0];
  EXPECT_EQ(HrOf(users[1]), "0x00000001") << users[1];
  EXPECT_EQ(HrOf(identified[0]), "0x00000000") << identified[0];
  EXPECT_NE(identified[0].find(ClientName() + " type="), std::string::npos) << identified[0];
  EXPECT_EQ(HrOf(identified[1]), "0x00000001") << identified[1];
  EXPECT_NE(identified[1].find(" user=null "), std::string::npos) << identified[1];
  // Each verification was matched by the engine.
  EXPECT_GE(MatcherCount(), matches + 2);
}

TEST_F(RoadTest, VerificationAfterAHostRestartUsesTheKeptEnrolment) {
  auto enrolled = Road({"--enrol-only"});
  ASSERT_FALSE(enrolled.empty());
  ASSERT_EQ(enrolled.back(), "result ok");
  EXPECT_EQ(StopHost(), 0);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto out = Road({"--no-enrol"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "result ok");
  EXPECT_EQ(LineWith(out, "step VLFPCreateRegistration"), "");
  auto users = Steps(out, "step VLFPIdentifyUser ");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(HrOf(users[0]), "0x00000000") << users[0];
  EXPECT_EQ(HrOf(users[1]), "0x00000001") << users[1];
  // The restarted host's engine matched both (its trace file began with this host).
  EXPECT_GE(MatcherCount(), 2u);
}

// An engine whose match threads cannot start answers the application with that error, not
// with "no match"; the trace says why, and the enrolment serves the next host.
TEST_F(RoadTest, AMatchThreadThatCannotStartIsAnErrorNotANonMatch) {
  auto enrolled = Road({"--enrol-only"});
  ASSERT_FALSE(enrolled.empty());
  ASSERT_EQ(enrolled.back(), "result ok");
  EXPECT_EQ(StopHost(), 0);
  {
    // Only the host gets the fault point, and only this host.
    setenv("VL_TEST_THREAD_START_FAILS", "{874618DF-5D5C-4512-9651-5CD6AF1E5496}", 1);
    struct Lift {
      ~Lift() { unsetenv("VL_TEST_THREAD_START_FAILS"); }
    } lift;
    ASSERT_NO_FATAL_FAILURE(StartHost());
  }
  int rc = 0;
  auto out = Road({"--no-enrol"}, &rc);
  EXPECT_EQ(rc, 1);
  // Both calls on the enrolled finger's credential: the engine's error for a matcher it
  // could not make, so the first call left the credential for the second.
  const std::string outOfMemory = "0x8007000E";
  auto users = Steps(out, "step VLFPIdentifyUser ");
  auto identified = Steps(out, "step VLFPIdentify ");
  ASSERT_EQ(users.size(), 1u) << testing::PrintToString(out);
  ASSERT_EQ(identified.size(), 1u) << testing::PrintToString(out);
  EXPECT_EQ(HrOf(users[0]), outOfMemory) << users[0];
  EXPECT_EQ(HrOf(identified[0]), outOfMemory) << identified[0];
  EXPECT_NE(identified[0].find(" user=null "), std::string::npos) << identified[0];
  EXPECT_EQ(LineWith(out, "result ").rfind("result failed VLFPIdentifyUser answered " + outOfMemory, 0), 0u)
      << testing::PrintToString(out);
  // The host's trace says why: the engine's thread start (0x80070235, traced in decimal),
  // and the failure the identification passed on.
  const auto engine = Tool(Bin("vltrace"), {TraceDir() + "/vlhostproc.vlmatcher.so.x64.0.trc3"});
  EXPECT_NE(engine.out.find(" E -2147024331 the thread did not start in time\n"), std::string::npos) << engine.out;
  EXPECT_NE(engine.out.find(" E -2147024331 Construction failed\n"), std::string::npos) << engine.out;
  const auto ops = Tool(Bin("vltrace"), {TraceDir() + "/vlhostproc.vlfingerops.so.x64.0.trc3"});
  EXPECT_NE(ops.out.find(" E -2147024882 IdentifyUser\n"), std::string::npos) << ops.out;
  EXPECT_EQ(StopHost(), 0);

  // A host without the fault on the same root: the same road succeeds.
  ASSERT_NO_FATAL_FAILURE(StartHost());
  out = Road({"--no-enrol"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "result ok");
  users = Steps(out, "step VLFPIdentifyUser ");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(HrOf(users[0]), "0x00000000") << users[0];
  EXPECT_EQ(HrOf(users[1]), "0x00000001") << users[1];
}

}  // namespace
}  // namespace roadtest

namespace roadtest {
namespace {

// Checked before anything starts: a wrong argument is named, the usage follows, exit 2;
// the library (which would fail to load, exit 3) is never reached.
TEST(RoadClientArguments, AWrongOneIsNamedWithTheUsageAndExit2) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "no LIBRARY given"},
      {{"--finger", "2"}, "the first argument is the client API library"},
      {{"L", "--finger", "x"}, "--finger wants a decimal number"},
      {{"L", "--type", ""}, "--type wants a decimal number"},
      {{"L", "--enrol", "12a"}, "--enrol wants a decimal number"},
      {{"L", "--other", "-5"}, "--other wants a decimal number"},
      {{"L", "--priority", "99999999999"}, "--priority wants a decimal number"},
      {{"L", "--session", "1", "--as", "65534"}, "--as wants UID:GID"},
      {{"L", "--as", "x:1"}, "--as wants UID:GID"},
      {{"L", "--user"}, "--user needs a value"},
      {{"L", "--no-enrol", "--enrol-only"}, "--no-enrol and --enrol-only exclude each other"},
      {{"L", "--bogus"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (!args.empty() && args[0] == "L") args[0] = "/nonexistent/libvlclient.so";
    auto r = Tool(VL_CLIENT_ROAD, args);
    EXPECT_EQ(r.rc, 2) << testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string("vlclient_road: ") + c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: vlclient_road LIBRARY"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace roadtest
