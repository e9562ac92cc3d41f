// The smart-card client API end to end: the card engine as a child process with the
// simulated providers, applications as example-client processes using libvlcardclient.so.
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "vlcardclient/vlcardclient.h"
#include "vlcommon/asn.h"
#include "vlplatform/desktop.h"
#include "vlplatform/module.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/registry.h"
#include "vlplatform/rpc.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltest/simcards.h"
#include "vltest/wait.h"

namespace vlcardclient {
HRESULT GetVirtualReaderRealName(const WCHAR* friendlyName, BSTR* realName);
HRESULT GetVirtualReaderInstanceName(const WCHAR* friendlyName, BSTR* instanceName);
}  // namespace vlcardclient

namespace {

constexpr int kSession = 4;
const std::string kVscKey = "System\\CurrentControlSet\\Enum\\ROOT\\SMARTCARDREADER";

std::string HrText(HRESULT hr) {
  char b[16];
  snprintf(b, sizeof b, "%08X", static_cast<unsigned>(hr));
  return b;
}

vltest::PeerOptions In(uid_t uid = static_cast<uid_t>(-1)) {
  vltest::PeerOptions o;
  if (uid != static_cast<uid_t>(-1)) o = vltest::PeerOptions::AsUser(uid, uid);
  o.env = {{"VL_SESSION_ID", std::to_string(kSession)}};
  return o;
}

// An application: the example client.
class App {
 public:
  explicit App(vltest::PeerOptions o = In()) : p_(VL_EXAMPLE, {}, std::move(o)) {}
  App(const std::string& program, vltest::PeerOptions o) : p_(program, {}, std::move(o)) {}
  // The HRESULT of a command's answer.
  HRESULT Hr(const std::string& cmd) { return Parse(Ask(cmd)); }
  // The answer after "hr ".
  std::string Ask(const std::string& cmd) { return p_.Ask(cmd, "hr "); }
  static HRESULT Parse(const std::string& answer) {
    if (answer.size() < 8 || answer.find_first_not_of("0123456789ABCDEF") < 8) return static_cast<HRESULT>(0xDEADDEAD);
    return static_cast<HRESULT>(std::stoul(answer.substr(0, 8), nullptr, 16));
  }
  // The rest of the answer after the HRESULT.
  static std::string Rest(const std::string& answer) { return answer.size() > 9 ? answer.substr(9) : ""; }
  std::string Msg() { return p_.Expect("msg "); }
  std::string Cb() { return p_.Expect("cb "); }
  std::string Window() { return p_.Ask("window", "window "); }
  pid_t Pid() { return p_.Pid(); }
  vltest::PeerProcess& Peer() { return p_; }

 private:
  vltest::PeerProcess p_;
};

class CardClient : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    setenv("VL_SESSION_ID", std::to_string(kSession).c_str(), 1);
    vltest::ResetProcessCaches();
    vltest::PeerProcess reg(VL_CARDSVC, {"/RegServer"}, In());
    ASSERT_EQ(reg.Wait(30000), 0);
    vl::Module sim;
    ASSERT_EQ(vl::LoadModule(VL_SIMCARDS, sim), S_OK);
    void* fn = nullptr;
    ASSERT_EQ(sim.GetProc("DllRegisterServer", &fn), S_OK);
    ASSERT_EQ(reinterpret_cast<PFN_DllRegisterServer>(fn)(), S_OK);
    for (const char* module : {VL_CARDCLIENT, VL_CALLBACK}) {
      vltest::PeerProcess regsvr(VL_REGSVR, {module}, In());
      ASSERT_EQ(regsvr.Wait(30000), 0);
    }
    vltest::ResetProcessCaches();
    SetSession(false);
    ASSERT_EQ(vl::desktop::PrepareSession(kSession), ERROR_SUCCESS);
  }
  void TearDown() override {
    StopEngine();
    unsetenv("VL_SESSION_ID");
    RootTest::TearDown();
  }
  // The session of the tests: active, the test's user, locked or not.
  void SetSession(bool locked, uid_t uid = geteuid(), std::vector<pid_t> pids = {}) {
    vl::session::SessionInfo s;
    s.id = kSession;
    s.uid = uid;
    s.pids = std::move(pids);
    s.connected = s.active = true;
    s.console = true;
    s.locked = locked;
    ASSERT_EQ(vl::session::WriteSessionTable({s}), ERROR_SUCCESS);
  }
  static std::string Endpoint() { return "vlcardsvcSystem" + std::to_string(kSession); }
  // The engine started and listening; viaEvent: also its start event set.
  void StartEngine(bool viaEvent = true) {
    engine_.emplace(VL_CARDSVC, std::vector<std::string>{}, In());
    const pid_t pid = engine_->Pid();
    ASSERT_TRUE(vltest::WaitFor([&] {
      auto ev = vl::NamedEvent::Open(vl::W(Endpoint() + "_StartEvent"), vl::NamedAccess::Wait);
      return (!viaEvent || (ev && ev->IsSignalled())) && Listening() && vltest::SimCardsRemote(pid).Ready();
    }));
    sim_.emplace(pid);
  }
  // The engine's endpoint answers the management query (an event left set by an earlier
  // engine says nothing about this one).
  static bool Listening(const std::string& endpoint = Endpoint()) {
    RPC_BINDING_HANDLE h = nullptr;
    WCHAR* text = nullptr;
    RPC_STATUS s = RpcStringBindingComposeW(nullptr, u"ncalrpc", nullptr, vl::W(endpoint).c_str(), nullptr, &text);
    if (s == 0) s = RpcBindingFromStringBindingW(text, &h);
    RpcStringFreeW(&text);
    if (s == 0) s = RpcMgmtIsServerListening(h);
    if (h) RpcBindingFree(&h);
    return s == 0;
  }
  void StopEngine() {
    if (!engine_) return;
    kill(engine_->Pid(), SIGTERM);
    EXPECT_EQ(engine_->Wait(30000), 0);
    sim_.reset();
    engine_.reset();
  }
  std::string Sim(const std::string& json) {
    const std::string out = sim_->Do(json);
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << json << " -> " << out;
    return out;
  }
  void Fire(int event, const std::string& reader, const std::string& card = "") {
    Sim(R"({"op":"fire","event":)" + std::to_string(event) + R"(,"reader":")" + reader + R"(","card":")" + card + "\"}");
    Sim(R"({"op":"drain"})");
  }
  void SmartCard(const std::string& extra = "") {
    Sim(R"({"op":"card","name":"Sim Smart Card","attrs":3,"uid":"0102030405060708","pin":"1234","rsa":true)" +
        extra + R"(,"data":{"Item":"aabb"}})");
  }
  // The engine running with the PKI card in reader "R".
  void EngineWithCard() {
    StartEngine();
    SmartCard();
    Fire(1, "R");
    Fire(3, "R", "Sim Smart Card");
  }
  // Scripts the card's nth next call of method to answer code.
  void FailNext(const std::string& method, HRESULT code) {
    Sim(R"({"op":"fail","method":")" + method + R"(","nth":1,"code":)" + std::to_string(static_cast<uint32_t>(code)) +
        "}");
  }
  // Subtypes the engine set on the card, in order ("1,2").
  std::string Subtypes() {
    const std::string h = Sim(R"({"op":"history"})");
    std::string out;
    for (size_t at = h.find("card.put_Subtype"); at != std::string::npos; at = h.find("card.put_Subtype", at + 1)) {
      const size_t open = h.rfind('{', at);  // the call's own object
      const size_t key = open == std::string::npos ? open : h.find("\"a\"", open);
      const size_t quote = key == std::string::npos ? key : h.find('"', h.find(':', key));
      if (quote == std::string::npos || quote + 3 > h.size()) break;
      out += (out.empty() ? "" : ",") + std::to_string(std::stoul(h.substr(quote + 1, 2), nullptr, 16));
    }
    return out;
  }

  std::optional<vltest::PeerProcess> engine_;
  std::optional<vltest::SimCardsRemote> sim_;
};

TEST_F(CardClient, ClientBeforeTheEngineBindsWhenItStarts) {
  App app;
  // Queued: the engine is not there.
  EXPECT_EQ(app.Ask("init 2"), "00000000 group 2");
  EXPECT_EQ(app.Hr("readers"), CO_E_INIT_RPC_CHANNEL);
  EXPECT_EQ(app.Hr("cardinfo R1 2"), CO_E_INIT_RPC_CHANNEL);
  StartEngine();
  Fire(1, "R1");
  Fire(1, "R2");
  // Bound by itself: the window hears of each reader (from the snapshot or live).
  EXPECT_EQ(app.Msg(), "1 R1");
  EXPECT_EQ(app.Msg(), "1 R2");
  EXPECT_EQ(app.Ask("readers"), "00000000 count 2 R1|R2");
  // Init and Term count.
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  EXPECT_EQ(app.Hr("term"), S_OK);
  EXPECT_EQ(app.Hr("readers"), S_OK);
  EXPECT_EQ(app.Hr("term"), S_OK);
  EXPECT_EQ(app.Hr("readers"), CO_E_INIT_RPC_CHANNEL);
  // A Term too many changes nothing; Init binds at once now.
  EXPECT_EQ(app.Hr("term"), S_OK);
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  EXPECT_EQ(app.Hr("readers"), S_OK);
}

TEST_F(CardClient, SubscriptionRecordsAndExclusiveSubscribers) {
  StartEngine();
  App app;
  // Unbound: queued.
  EXPECT_EQ(app.Ask("subscribe 3 2"), "00000001 group 3");
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  // Group 6 is the normal group, exclusive; the record reads 2 afterwards.
  EXPECT_EQ(app.Ask("subscribe 6 2"), "00000000 group 2");
  EXPECT_EQ(app.Ask("subscribe 2 0"), "80073AE8 group 2");
  EXPECT_EQ(app.Ask("callbacks 31 2"), "80073AE8 group 2");
  EXPECT_EQ(app.Hr("subscribe 1 3"), static_cast<HRESULT>(0x80070032));
  Fire(1, "R");
  EXPECT_EQ(app.Msg(), "1 R");
  EXPECT_EQ(app.Msg(), "1 R");
  // The exclusive subscriber keeps the binding; the other one is gone.
  EXPECT_EQ(app.Hr("term"), S_OK);
  EXPECT_EQ(app.Hr("readers"), S_OK);
  Fire(2, "R");
  EXPECT_EQ(app.Msg(), "2 R");
  EXPECT_EQ(app.Hr("termex 1"), S_OK);
  EXPECT_EQ(app.Hr("readers"), CO_E_INIT_RPC_CHANNEL);
}

TEST_F(CardClient, AnEngineKilledWhileBoundAndRestarted) {
  StartEngine();
  App app;
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  EXPECT_EQ(app.Hr("readers"), S_OK);
  kill(engine_->Pid(), SIGKILL);
  engine_->Wait(30000);
  engine_.reset();
  sim_.reset();
  // The run time's status as an HRESULT.
  const HRESULT gone = app.Hr("readers");
  EXPECT_TRUE(gone == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) || gone == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED))
      << HrText(gone);
  StartEngine();
  EXPECT_EQ(app.Hr("term"), S_OK);
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  EXPECT_EQ(app.Hr("readers"), S_OK);
}

TEST_F(CardClient, WindowMessagesAndCallbacks) {
  StartEngine();
  SmartCard();
  App window, functions;
  EXPECT_EQ(window.Ask("init 4"), "00000000 group 4");
  EXPECT_EQ(functions.Hr("init"), S_FALSE);
  // Only the card-presented and card-removed functions.
  EXPECT_EQ(functions.Ask("callbacks 12 3"), "00000000 group 3");
  Fire(1, "R");
  Fire(3, "R", "Sim Smart Card");
  // The card's record is read while the card is there.
  EXPECT_EQ(functions.Cb(), "3 R Sim Smart Card 1");
  Fire(4, "R");
  Fire(2, "R");
  EXPECT_EQ(functions.Cb(), "4 R");
  // The passive subscriber is the one the card is given to (code 5).
  for (const char* m : {"1 R", "3 R", "5 R", "4 R", "2 R"}) EXPECT_EQ(window.Msg(), m);
  // Code 5: a high-group subscriber receives presented cards alone.
  App high;
  EXPECT_EQ(high.Ask("init 1"), "00000000 group 1");
  Fire(1, "R");
  EXPECT_EQ(high.Msg(), "1 R");
  Fire(3, "R", "Sim Smart Card");
  EXPECT_EQ(high.Msg(), "3 R");
  EXPECT_EQ(high.Msg(), "5 R");
}

TEST_F(CardClient, TheForegroundProcessWinsTheCard) {
  StartEngine();
  SmartCard();
  App a, b;
  EXPECT_EQ(a.Ask("init 2"), "00000000 group 2");
  EXPECT_EQ(b.Ask("init 2"), "00000000 group 2");
  a.Window();
  std::istringstream w(b.Window());
  std::string hwnd;
  w >> hwnd;
  vltest::PeerProcess fg(VL_VLDESKTOP, {"foreground", std::to_string(kSession), hwnd}, In());
  ASSERT_EQ(fg.Wait(30000), 0);
  Fire(1, "R");
  EXPECT_EQ(a.Msg(), "1 R");
  EXPECT_EQ(b.Msg(), "1 R");
  Fire(3, "R", "Sim Smart Card");
  EXPECT_EQ(b.Msg(), "3 R");
  EXPECT_EQ(b.Msg(), "5 R");
  Fire(4, "R");
  EXPECT_EQ(b.Msg(), "4 R");
  // The other process saw the card come and go, never code 5.
  EXPECT_EQ(a.Msg(), "3 R");
  EXPECT_EQ(a.Msg(), "4 R");
}

// The system account's processes receive events also while the session is locked.
TEST_F(CardClient, SystemAccountEventsPassALockedSession) {
  StartEngine();
  App app;
  EXPECT_EQ(app.Ask("init 3"), "00000000 group 3");
  SetSession(true);
  Fire(1, "R1");
  EXPECT_EQ(app.Msg(), "1 R1");
}

TEST_F(CardClient, CardAccess) {
  StartEngine();
  SmartCard();
  Sim(R"({"op":"card","name":"Sim Prox Card","type":4,"attrs":2,"label":"Prox"})");
  Fire(1, "R");
  Fire(3, "R", "Sim Smart Card");
  Fire(1, "P");
  Fire(3, "P", "Sim Prox Card");
  Fire(1, "E");
  App app;
  EXPECT_EQ(app.Hr("verify0"), SCARD_E_CARD_UNSUPPORTED);  // also unbound
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  struct Case {
    const char* cmd;
    const char* answer;
  } cases[] = {
      {"cardinfo R 2", "00000000 name Sim Smart Card type 1 subtype 0 attrs 3"},
      {"cardinfo P 1", "00000000 name Prox type 4 subtype 0 attrs 2"},
      {"cardinfo E 2", "8010000C name <null> type 0 subtype 0 attrs 0"},
      {"readerinfo R", "00000000 type 7 attrs 1"},
      {"get Item R - 0", "00000000 aabb"},
      {"get CardID R - 0", nullptr},
      {"put Item R - 0c0d", "00000000"},
      {"get Item R - 0", "00000000 0c0d"},
      {"isinit R", "00000000"},
      {"isinit P", "00000000"},
      {"isinit E", "8010000C"},
      {"sign R 1234 0 32771 0102", "80090008 -"},  // CALG_MD5
      {"sign R 1234 1 0 -", "80070057 -"},
      {"sign R 9999 1 0 0102", "8010006B -"},
      {"verify R 1234 1 32771 01 02", "80090008"},
      {"encrypt R 1234 1 -", "80070057 -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const std::string got = app.Ask(c.cmd);
    if (c.answer) {
      EXPECT_EQ(got, c.answer);
    } else {
      EXPECT_EQ(got.substr(0, 8), "00000000");
    }
  }
  // A signature of SHA-256 over the DER payload comes back in a CoTaskMem block.
  const std::string sig = App::Rest(app.Ask("sign R 1234 1 0 0102"));
  EXPECT_EQ(sig.size(), 512u);
}

// The retry matrix: subtype 0 tries the second middleware unless the first result is
// final; the first try's result is scripted on the card.
TEST_F(CardClient, MiddlewareRetry) {
  EngineWithCard();
  App app;
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  struct Result {
    HRESULT hr;
    bool retried;
  } results[] = {
      {S_OK, false},              {SCARD_E_INVALID_CHV, false},      {SCARD_W_WRONG_CHV, false},
      {SCARD_W_CHV_BLOCKED, false}, {E_FAIL, true},                  {SCARD_E_NO_KEY_CONTAINER, true},
      {SCARD_E_UNSUPPORTED_FEATURE, true},
  };
  struct Export {
    const char* cmd;
    const char* method;  // the card call that answers the first try
    const char* order;   // the subtypes tried
  } exports[] = {
      {"getex Item R - 0 2147483648", "card.GetData", "2,1"},
      {"sign R 1234 0 0 0102", "card.ProcessData", "1,2"},
      {"initcard R 1234", "card.ProcessData", "1,2"},
  };
  for (const Export& e : exports) {
    for (const Result& r : results) {
      // The simulated card knows no "Reset": its own answer is never S_OK.
      if (r.hr == S_OK && std::string(e.cmd).rfind("initcard", 0) == 0) continue;
      SCOPED_TRACE(std::string(e.cmd) + " first " + HrText(r.hr));
      const std::string before = Subtypes();
      if (r.hr != S_OK) FailNext(e.method, r.hr);
      const HRESULT got = app.Hr(e.cmd);
      std::string tried = Subtypes().substr(before.size());
      if (!tried.empty() && tried[0] == ',') tried.erase(0, 1);
      EXPECT_EQ(tried, r.retried ? e.order : std::string(e.order).substr(0, 1));
      if (!r.retried && r.hr != S_OK) {
        EXPECT_EQ(got, r.hr);
      }
    }
  }
}

TEST_F(CardClient, InitializeCardKeepsPinStatuses) {
  EngineWithCard();
  App app;
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  struct Case {
    const char* cmd;
    HRESULT first;
    HRESULT result;
  } cases[] = {
      {"initcard R 9999", S_OK, SCARD_W_WRONG_CHV},           // the card refuses the PIN
      {"initcard R 1234", SCARD_W_CHV_BLOCKED, SCARD_W_CHV_BLOCKED},
      {"initcard R 1234", SCARD_E_INVALID_CHV, SCARD_E_INVALID_CHV},
      {"initcard R 1234", E_FAIL, NTE_NO_KEY},                // both tries fail
      {"initcard R -", S_OK, NTE_NO_KEY},                     // one try, "Reset" unknown to the card
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    if (c.first != S_OK) FailNext("card.ProcessData", c.first);
    EXPECT_EQ(app.Hr(c.cmd), c.result);
  }
}

// A PKI card without its key pair is not initialised.
TEST_F(CardClient, ACardWithoutKeyIsNotInitialized) {
  StartEngine();
  Sim(R"({"op":"card","name":"Sim Smart Card","attrs":1,"pin":"1234"})");
  Fire(1, "R");
  Fire(3, "R", "Sim Smart Card");
  App app;
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  EXPECT_EQ(app.Hr("isinit R"), VLSC_E_CARD_NOT_INITIALIZED);
}

// A second uid (root only): the example client staged where that uid can run it.
class SecondUid : public CardClient {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a second uid";
    CardClient::SetUp();
  }
  std::unique_ptr<App> Nobody() {
    staged_ = std::make_unique<vltest::StagedProgram>(VL_EXAMPLE, std::vector<std::string>{VL_CALLBACK});
    EXPECT_TRUE(staged_->Ok());
    vltest::PeerOptions o = In(vltest::kNobody);
    o.stageProgram = false;
    o.env.emplace_back("LD_LIBRARY_PATH", staged_->LibraryPath());
    o.env.emplace_back("VL_MODULE_DIR", staged_->Dir());
    return std::make_unique<App>(staged_->Program(), o);
  }
  std::unique_ptr<vltest::StagedProgram> staged_;
};

// A start event made by another account is never waited on: the client binds at its
// next VLSCInit instead.
TEST_F(SecondUid, AStartEventOfAnotherAccountIsNotUsed) {
  // The session's namespace exists (the system account makes it).
  auto probe = vl::NamedEvent::Create(u"Probe", true, false, vl::ObjectAccess::OwnerOnly);
  ASSERT_TRUE(probe);
  auto nobody = Nobody();
  EXPECT_EQ(nobody->Hr("mkevent " + Endpoint() + "_StartEvent"), S_OK);
  App app;
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  EXPECT_EQ(app.Hr("readers"), CO_E_INIT_RPC_CHANNEL);
  StartEngine(false);
  EXPECT_EQ(app.Hr("readers"), CO_E_INIT_RPC_CHANNEL);
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  EXPECT_EQ(app.Hr("readers"), S_OK);
}

// A user's client binds only a server of its own uid: one of another account at its
// endpoint is refused before any request, so it never sees a PIN.
TEST_F(SecondUid, AUserClientRefusesAnEndpointOfAnotherAccount) {
  ASSERT_EQ(vl::rpc::MakeUserEndpointFolder(vltest::kNobody), ERROR_SUCCESS);
  const std::string path =
      vl::rpc::EndpointPath("u" + std::to_string(vltest::kNobody) + "/vlcardsvcUser" + std::to_string(kSession));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  // Set, and not the client's own: it tries the endpoint at once.
  auto ev = vl::NamedEvent::Create(u"vlcardsvcUser" + vl::W(std::to_string(kSession)) + u"_StartEvent", true, true,
                                   vl::ObjectAccess::OthersMayWait);
  ASSERT_TRUE(ev);
  auto nobody = Nobody();
  EXPECT_EQ(nobody->Hr("init"), S_FALSE);
  EXPECT_EQ(nobody->Hr("getex Item R 1234 1 0"), CO_E_INIT_RPC_CHANNEL);
  EXPECT_EQ(nobody->Hr("init"), S_FALSE);
  // The client connected and went without a byte.
  int connections = 0;
  size_t bytes = 0;
  for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++connections) {
    char buf[256];
    for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) bytes += static_cast<size_t>(n);
    close(c);
  }
  EXPECT_GE(connections, 1);
  EXPECT_EQ(bytes, 0u);
  close(fd);
}

// Registry fixtures for the virtual-reader filter and the lookups.
class VirtualReaders : public CardClient {
 protected:
  void Device(const std::string& key, const std::string& friendly) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vl::W(kVscKey + "\\" + key), vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"FriendlyName", vl::W(friendly)), ERROR_SUCCESS);
  }
};

TEST_F(VirtualReaders, ListsLeaveThemOut) {
  Device("0003", "DEVUD_S-1-5-21-1-2-3-1001");
  Device("0004", "Some other device");
  StartEngine();
  App app;
  EXPECT_EQ(app.Hr("init"), S_FALSE);
  Fire(1, "Microsoft Virtual Smart Card 3");
  Fire(1, "Intercede Virtual Reader 0");
  EXPECT_EQ(app.Ask("readers"), "00000000 count 0 -");  // all virtual: no list at all
  EXPECT_EQ(app.Ask("readers nolist"), "00000000 count 2 -");
  Fire(1, "Microsoft Virtual Smart Card 4");  // not ours: a reader like any other
  Fire(1, "Microsoft Virtual Smart Card ");   // too short for an instance
  Fire(1, "Reader A");
  EXPECT_EQ(app.Ask("readers"), "00000000 count 3 Microsoft Virtual Smart Card 4|Microsoft Virtual Smart Card |Reader A");
  EXPECT_EQ(app.Ask("readers nolist"), "00000000 count 5 -");
}

TEST_F(VirtualReaders, LookupsByFriendlyName) {
  auto real = [](const char16_t* name) {
    BSTR out = nullptr;
    const HRESULT hr = vlcardclient::GetVirtualReaderRealName(name, &out);
    const std::string s = out ? vl::U8(out) : "<null>";
    SysFreeString(out);
    return HrText(hr) + " " + s;
  };
  auto instance = [](const char16_t* name) {
    BSTR out = nullptr;
    const HRESULT hr = vlcardclient::GetVirtualReaderInstanceName(name, &out);
    const std::string s = out ? vl::U8(out) : "<null>";
    SysFreeString(out);
    return HrText(hr) + " " + s;
  };
  EXPECT_EQ(real(u"DEVUD_X"), "8010002E <null>");  // no device key at all
  Device("0002", "DEVUD_S-1-5-21-1-2-3-1001");
  Device("0001", "DEVUD_S-1-5-21-1-2-3-1001");
  Device("0005", "");
  struct Case {
    const char16_t* name;
    const char* real;
    const char* instance;
  } cases[] = {
      {u"DEVUD_S-1-5-21-1-2-3-1001", "00000000 Microsoft Virtual Smart Card 1", "00000000 ROOT\\SMARTCARDREADER\\0001"},
      {u"devud_s-1-5-21-1-2-3-1001", "8010002E <null>", "8010002E <null>"},
      {u"", "8010002E <null>", "8010002E <null>"},
      {u"DEVUD_S-1-5-21-1-2-3-1002", "8010002E <null>", "8010002E <null>"},
      {nullptr, "80070057 <null>", "80070057 <null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.real);
    EXPECT_EQ(real(c.name), c.real);
    EXPECT_EQ(instance(c.name), c.instance);
  }
  EXPECT_EQ(vlcardclient::GetVirtualReaderRealName(u"DEVUD_S-1-5-21-1-2-3-1001", nullptr), S_OK);
}

}  // namespace
