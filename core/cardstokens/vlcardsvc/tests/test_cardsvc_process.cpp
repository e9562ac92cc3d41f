// The vlcardsvc program as a child process in a fresh root: its switches, its single
// instance, the stop event, signals, and a user engine beside the system one (as root:
// the user engine and a second user run as uid 65534).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "cardstokens/vlcardsvc/src/process.h"
#include "vlinterfaces/cards.h"
#include "vlplatform/module.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/rpc.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vltest/buildpath.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltest/simcards.h"
#include "vltest/wait.h"

namespace {

constexpr char16_t kClassKey[] = u"Software\\Classes\\CLSID\\{68F5BEA2-BD9C-42EE-A152-3DF3F341DE40}";

bool KeyExists(std::u16string_view path) {
  vltest::ResetProcessCaches();
  vl::RegKey k;
  return vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, k) == ERROR_SUCCESS;
}

class CardServiceProcess : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    asRoot_ = geteuid() == 0;
  }
  vltest::PeerOptions In(int session, uid_t uid = static_cast<uid_t>(-1)) {
    vltest::PeerOptions o;
    if (uid != static_cast<uid_t>(-1)) o = vltest::PeerOptions::AsUser(uid, uid);
    o.env = {{"VL_SESSION_ID", std::to_string(session)}};
    return o;
  }
  int Run(const std::vector<std::string>& args) {
    vltest::PeerProcess p(VL_CARDSVC, args, In(1));
    return p.Wait(30000);
  }
  // Waits for the engine of that name to have set its start event.
  bool Started(const std::string& base, int session) {
    setenv("VL_SESSION_ID", std::to_string(session).c_str(), 1);
    vltest::ResetProcessCaches();
    return vltest::WaitFor([&] {
      auto ev = vl::NamedEvent::Open(vl::W(base + "_StartEvent"), vl::NamedAccess::Wait);
      return ev && ev->IsSignalled();
    });
  }
  // Whether a process holds the engine's instance lock.
  static bool Locked(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
  }
  std::string Sys(int session) { return "vlcardsvcSystem" + std::to_string(session); }
  std::unique_ptr<vl::NamedEvent> Stop() {
    return vl::NamedEvent::Open(vlcardsvc::kStopEventName, vl::NamedAccess::Modify);
  }

  bool asRoot_ = false;
};

TEST_F(CardServiceProcess, Switches) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    bool registered;
  } cases[] = {
      {{"x"}, 0x57, false},           {{"-Embedding"}, 0x57, false},    {{"/RegServer", "x"}, 0x57, false},
      {{"/Register"}, 0x57, false},   {{"/RegServer"}, 0, true},        {{"-UnRegServer"}, 0, false},
      {{"-regserver"}, 0, true},      {{"/unregserver"}, 0, false},     {{"/RegServerNow"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ASSERT_EQ(Run(c.args), c.rc);
    EXPECT_EQ(KeyExists(kClassKey), c.registered);
    EXPECT_EQ(KeyExists(u"Software\\Classes\\AppID\\{8C3F7932-5B66-4826-9D6F-952E168213ED}"), c.registered);
    EXPECT_EQ(KeyExists(VL_READER_PROVIDERS_KEY), c.registered);
    EXPECT_EQ(KeyExists(VL_CARD_PROVIDERS_KEY), c.registered);
    if (c.registered) {
      vl::RegKey k;
      ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, std::u16string(kClassKey) + u"\\LocalServer32", vl::KEY_READ, k),
                ERROR_SUCCESS);
      std::u16string path;
      EXPECT_EQ(k.QueryString(u"", path), ERROR_SUCCESS);
      EXPECT_NE(path.find(u"vlcardsvc"), std::u16string::npos);
    }
  }
  // Unregistration takes everything below "Cards and Tokens" along.
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, std::u16string(VL_CARD_RDP_KEY), vl::KEY_ALL_ACCESS, k),
            ERROR_SUCCESS);
  ASSERT_EQ(Run({"/UnRegServer"}), 0);
  EXPECT_FALSE(KeyExists(VL_CARDS_AND_TOKENS_KEY));
}

TEST_F(CardServiceProcess, SingleInstanceStopEventAndSignal) {
  ASSERT_EQ(Run({"/RegServer"}), 0);
  // A stop event left set is reset by the next engine.
  {
    auto stop = vl::NamedEvent::Create(vlcardsvc::kStopEventName, true, true, vl::ObjectAccess::OthersMayWait);
    ASSERT_TRUE(stop);
    vltest::PeerProcess first(VL_CARDSVC, {}, In(2));
    ASSERT_TRUE(Started(Sys(2), 2));
    EXPECT_FALSE(stop->IsSignalled());
    EXPECT_EQ(first.Wait(0), -1);
    // A second engine of the kind ends at once; the first keeps running.
    vltest::PeerProcess second(VL_CARDSVC, {}, In(2));
    EXPECT_EQ(second.Wait(30000), 0);
    EXPECT_TRUE(Locked(vl::paths::RunDir() + "/rpc/" + Sys(2) + "_Mutex.lock"));
    // The stop event ends every engine, with 0.
    vltest::PeerProcess other(VL_CARDSVC, {}, In(3));
    ASSERT_TRUE(Started(Sys(3), 3));
    ASSERT_TRUE(stop->Set());
    EXPECT_EQ(first.Wait(30000), 0);
    EXPECT_EQ(other.Wait(30000), 0);
  }
  vltest::PeerProcess engine(VL_CARDSVC, {}, In(4));
  ASSERT_TRUE(Started(Sys(4), 4));
  ASSERT_EQ(kill(engine.Pid(), SIGTERM), 0);
  EXPECT_EQ(engine.Wait(30000), 0);
}

TEST_F(CardServiceProcess, TheEndOfItsSessionEndsTheEngine) {
  ASSERT_EQ(Run({"/RegServer"}), 0);
  auto session = [](DWORD id) {
    vl::session::SessionInfo s;
    s.id = id;
    s.connected = true;
    s.active = true;
    s.uid = geteuid();
    s.user = "user";
    s.name = "Remote";
    return s;
  };
  ASSERT_EQ(vl::session::WriteSessionTable({session(9), session(10)}), ERROR_SUCCESS);
  vltest::PeerProcess ninth(VL_CARDSVC, {}, In(9));
  vltest::PeerProcess tenth(VL_CARDSVC, {}, In(10));
  ASSERT_TRUE(Started(Sys(9), 9));
  ASSERT_TRUE(Started(Sys(10), 10));
  // Another session's end leaves it running.
  ASSERT_EQ(vl::session::RemoveSession(10), ERROR_SUCCESS);
  EXPECT_EQ(tenth.Wait(30000), 0);
  EXPECT_EQ(ninth.Wait(0), -1);
  ASSERT_EQ(vl::session::RemoveSession(9), ERROR_SUCCESS);
  EXPECT_EQ(ninth.Wait(30000), 0);
}

TEST_F(CardServiceProcess, TheEngineLoadsTheSimulatedProvidersAndTakesTheirEvents) {
  ASSERT_EQ(Run({"/RegServer"}), 0);
  {
    vl::Module sim;
    ASSERT_EQ(vl::LoadModule(VL_SIMCARDS, sim), S_OK);
    void* reg = nullptr;
    ASSERT_EQ(sim.GetProc("DllRegisterServer", &reg), S_OK);
    ASSERT_EQ(reinterpret_cast<PFN_DllRegisterServer>(reg)(), S_OK);
  }
  vltest::PeerProcess engine(VL_CARDSVC, {}, In(11));
  ASSERT_TRUE(Started(Sys(11), 11));
  vltest::SimCardsRemote sim(engine.Pid());
  ASSERT_TRUE(sim.Ready());
  auto ok = [&](const std::string& cmd) { return sim.Do(cmd).find("\"ok\":true") != std::string::npos; };
  ASSERT_TRUE(ok(R"({"op":"card","name":"Adopted Card","adoptAs":"Adopted Card"})"));
  ASSERT_TRUE(ok(R"({"op":"fire","event":1,"reader":"R"})"));
  ASSERT_TRUE(ok(R"({"op":"fire","event":3,"reader":"R","card":"Unknown Card"})"));
  ASSERT_TRUE(ok(R"({"op":"drain"})"));
  const std::string history = sim.Do(R"({"op":"history"})");
  EXPECT_NE(history.find(R"("a":"R","m":"AdoptCard")"), std::string::npos) << history;
  EXPECT_NE(history.find(R"("a":"Adopted Card","m":"OnNewCardArrival")"), std::string::npos) << history;
  EXPECT_NE(history.find(R"("m":"card.get_Name")"), std::string::npos) << history;  // the warm-up query
  // A request of bad text gets no answer and breaks nothing.
  EXPECT_EQ(sim.Do("{nonsense", 200), "");
  EXPECT_TRUE(ok(R"({"op":"history"})"));
  ASSERT_EQ(kill(engine.Pid(), SIGTERM), 0);
  EXPECT_EQ(engine.Wait(30000), 0);
}

TEST_F(CardServiceProcess, SecondUserCannotStopOrBlockTheEngines) {
  if (!asRoot_) GTEST_SKIP() << "needs root for a second uid";
  const uid_t nobody = vltest::kNobody;
  ASSERT_EQ(Run({"/RegServer"}), 0);
  vltest::PeerProcess system(VL_CARDSVC, {}, In(5));
  ASSERT_TRUE(Started(Sys(5), 5));
  // The user engine of the session runs beside it, in the folder made for it.
  ASSERT_EQ(vl::rpc::MakeUserEndpointFolder(nobody), ERROR_SUCCESS);
  vltest::PeerProcess user(VL_CARDSVC, {}, In(5, nobody));
  ASSERT_TRUE(Started("vlcardsvcUser5", 5));
  EXPECT_EQ(user.Wait(0), -1);
  // The other user may not set the stop event.
  vltest::PeerProcess peer(VL_CARDSVC_PEER, {}, In(6, nobody));
  EXPECT_EQ(peer.Ask("stop", "hr "), "80070005");
  // Its mutex and start event under a system engine's names do not keep that engine out.
  EXPECT_EQ(peer.Ask("mutex vlcardsvcSystem6_Mutex", "hr "), "00000000");
  EXPECT_EQ(peer.Ask("event vlcardsvcSystem6_StartEvent", "hr "), "00000000");
  vltest::PeerProcess sixth(VL_CARDSVC, {}, In(6));
  const std::string lock = vl::paths::RunDir() + "/rpc/" + Sys(6) + "_Mutex.lock";
  ASSERT_TRUE(vltest::WaitFor([&] { return Locked(lock) || sixth.Wait(0) != -1; }));
  EXPECT_EQ(sixth.Wait(0), -1);
  // A user folder of another account is refused, by the helper and by the user engine.
  const std::string folder = vl::paths::RunDir() + "/rpc/u" + std::to_string(nobody);
  ASSERT_EQ(chown(folder.c_str(), 1, 1), 0);
  EXPECT_EQ(vl::rpc::MakeUserEndpointFolder(nobody), ERROR_ACCESS_DENIED);
  vltest::PeerProcess refused(VL_CARDSVC, {}, In(7, nobody));
  EXPECT_EQ(refused.Wait(30000), 0x05);  // E_ACCESSDENIED
  auto stop = Stop();
  ASSERT_TRUE(stop);
  ASSERT_TRUE(stop->Set());
  EXPECT_EQ(system.Wait(30000), 0);
  EXPECT_EQ(user.Wait(30000), 0);
  EXPECT_EQ(sixth.Wait(30000), 0);
}

}  // namespace
