// Card events in the engine object: subscriptions and their snapshot, the subscriber
// table's refusals and dead subscribers, the exclusive receiver election, session
// changes and provider activation. Subscribers are callback objects of this process;
// callers of other processes are played with their tokens (uid, pid) on the call.
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "cardstokens/vlcardsvc/src/engine.h"
#include "cardstokens/vlcardsvc/tests/simcards/simclient.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace {

using vlcardsvc::CVLCEngine;
using vlcardsvc::CVLReaderManager;
using vlcardsvc::CNotificatorArray;

constexpr HRESULT kGroupExists = static_cast<HRESULT>(0x80070526);

// One subscriber: records "code reader" per event; can play dead or hold deliveries.
class Subscriber : public vl::ComClass<Subscriber, IVLDataCallback> {
 public:
  HRESULT OnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* p) override {
    std::unique_lock<std::mutex> l(m_);
    if (dead_) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(h->uGroup, 5u);
    EXPECT_EQ(h->SessionID, -1);
    const LONG code = static_cast<LONG>(p[0].EvParamID);
    std::string reader;
    if (p[0].EvValue.VarType == VLVAR_STRING) {
      reader = vl::U8(p[0].EvValue.pwszVal);
    } else {
      EXPECT_EQ(p[0].EvValue.VarType, 0u);
    }
    if (code != VL_eCE_INT_EVENT_2) events_.push_back(std::to_string(code) + (reader.empty() ? "" : " " + reader));
    ++calls_;
    cv_.notify_all();
    if (code == holdCode_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return !holdCode_; });
    }
    return S_OK;
  }
  // The events so far (pings left out), and they are forgotten.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(m_);
    return std::exchange(events_, {});
  }
  bool WaitFor(const std::string& ev) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30),
                        [&] { return std::find(events_.begin(), events_.end(), ev) != events_.end(); });
  }
  void Die() {
    std::lock_guard<std::mutex> l(m_);
    dead_ = true;
  }
  int Calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  // Deliveries of the code wait until Open.
  void Hold(LONG code) {
    std::lock_guard<std::mutex> l(m_);
    holdCode_ = code;
    held_ = false;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return held_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    holdCode_ = 0;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool dead_ = false, held_ = false;
  LONG holdCode_ = 0;
  int calls_ = 0;
};

vl::ComPtr<Subscriber> NewSubscriber() {
  vl::ComObject<Subscriber>* p = nullptr;
  EXPECT_EQ(vl::ComObject<Subscriber>::CreateInstance(&p), S_OK);
  return vl::ComPtr<Subscriber>(p);
}

using Events = std::vector<std::string>;

class CardEvents : public vltest::RootTest {
 public:
  void SetUp() override {
    RootTest::SetUp();
    sim_.emplace(VL_SIMCARDS);
    ASSERT_TRUE(sim_->Ok());
    sim_->Op("reset");
    sim_->Op("card", {{"name", "Sim Smart Card"}, {"type", 1}, {"attrs", 0x2}, {"uid", "0102030405060708"}});
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(dlopen(VL_SIMCARDS, RTLD_NOW | RTLD_NOLOAD), "DllRegisterServer"));
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg(), S_OK);
  }
  void TearDown() override {
    engine_.Reset();
    CVLReaderManager::SetWinnerWaitMs(300000);
    CNotificatorArray::SetSilentMs(3000);
    sim_.reset();
    RootTest::TearDown();
  }
  void Start() {
    ASSERT_EQ(vl::CreateComInstance<CVLCEngine>(nullptr, vl::IidOf<IVLCEngine>(),
                                                reinterpret_cast<void**>(engine_.GetAddressOf())),
              S_OK);
    ASSERT_EQ(engine_->InitEngine(), S_OK);
  }
  template <class Q>
  vl::ComPtr<Q> Itf() {
    vl::ComPtr<Q> q;
    EXPECT_EQ(engine_->QueryInterface(IID_PPV_ARGS(&q)), S_OK);
    return q;
  }
  HRESULT Sub(const vl::ComPtr<Subscriber>& s, ULONG pid, ULONG group, ULONG* cookie = nullptr) {
    ULONG c = 0;
    HRESULT hr = Itf<IVLCInfo>()->SubscribeEx(s.Get(), pid, group, &c);
    if (cookie) *cookie = c;
    return hr;
  }
  void Fire(LONG ev, const std::string& reader, const std::string& card = "") { sim_->Fire(ev, reader, card, true); }
  void Winner(ULONG pid, const std::string& reader = "") {
    auto mux = Itf<IVLCMux>();
    vl::Bstr r(vl::W(reader));
    ASSERT_EQ(mux->SetWinnerReader(reader.empty() ? nullptr : r.Get()), S_OK);
    ASSERT_EQ(mux->SetWinner(pid), S_OK);
  }
  // History entries of a method, with their arguments.
  std::vector<std::string> Calls(const std::string& method) {
    std::vector<std::string> out;
    const Json::Value history = sim_->Op("history");
    for (const auto& c : history["calls"])
      if (c["m"].asString() == method) out.push_back(c["a"].asString());
    return out;
  }

  std::optional<vltest::SimCards> sim_;
  vl::ComPtr<IVLCEngine> engine_;
};

TEST_F(CardEvents, SubscribersGetTheSnapshotThenEventsAndCookiesAreNeverReused) {
  Start();
  Fire(VL_eCE_READER_CONNECTED, "A");
  Fire(VL_eCE_READER_CONNECTED, "B");
  Fire(VL_eCE_CARD_PRESENTED, "B", "Sim Smart Card");
  auto s1 = NewSubscriber(), s2 = NewSubscriber();
  ULONG c = 0;
  EXPECT_EQ(Calls("Activate").size(), 0u);
  ASSERT_EQ(Sub(s1, 100, VL_SUB_GROUP_NORMAL, &c), S_OK);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(s1->Take(), (Events{"1 A", "1 B", "3 B"}));
  EXPECT_EQ(Calls("Activate").size(), 1u);
  // One process, one group: refused, also through Subscribe (process 0, normal group).
  EXPECT_EQ(Sub(s2, 100, VL_SUB_GROUP_NORMAL), kGroupExists);
  ASSERT_EQ(Itf<IVLCInfo>()->Subscribe(s2.Get(), &c), S_OK);
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(Itf<IVLCInfo>()->Subscribe(s2.Get(), &c), kGroupExists);
  EXPECT_EQ(Itf<IVLCInfo>()->SubscribeEx(nullptr, 1, 2, &c), E_INVALIDARG);
  EXPECT_EQ(Itf<IVLCInfo>()->SubscribeEx(s2.Get(), 1, 2, nullptr), E_INVALIDARG);
  s2->Take();
  // Events in provider order; a rejected one (card removed twice) reaches nobody.
  Fire(VL_eCE_CARD_REMOVED, "B");
  Fire(VL_eCE_CARD_REMOVED, "B");
  Fire(VL_eCE_READER_DISCONNECTED, "A");
  EXPECT_EQ(s1->Take(), (Events{"4 B", "2 A"}));
  EXPECT_EQ(s2->Take(), (Events{"4 B", "2 A"}));
  // The last to go deactivates; an unknown cookie is S_OK; a newcomer gets a new cookie.
  EXPECT_EQ(Itf<IVLCInfo>()->Unsubscribe(1), S_OK);
  EXPECT_EQ(Itf<IVLCInfo>()->Unsubscribe(77), S_OK);
  EXPECT_EQ(Calls("Deactivate").size(), 0u);
  EXPECT_EQ(Itf<IVLCInfo>()->Unsubscribe(2), S_OK);
  EXPECT_EQ(Calls("Deactivate").size(), 1u);
  Fire(VL_eCE_CARD_PRESENTED, "B", "Sim Smart Card");
  EXPECT_EQ(s1->Take(), Events{});
  ASSERT_EQ(Sub(s1, 100, VL_SUB_GROUP_NORMAL, &c), S_OK);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(Calls("Activate").size(), 2u);
}

TEST_F(CardEvents, OneLiveExclusiveSubscriberPerGroupAndDeadOnesAreReplaced) {
  Start();
  Fire(VL_eCE_READER_CONNECTED, "A");
  for (ULONG group : {VL_SUB_GROUP_HIGH, VL_SUB_GROUP_LOW, VL_SUB_GROUP_PASSIVE}) {
    SCOPED_TRACE(group);
    auto first = NewSubscriber(), second = NewSubscriber(), third = NewSubscriber();
    ULONG c1 = 0;
    ASSERT_EQ(Sub(first, 10 + group, group, &c1), S_OK);
    EXPECT_EQ(Sub(second, 20 + group, group), kGroupExists);  // the first answers its ping
    // Dead without a delivery: the newcomer's ping finds it and takes its place.
    first->Die();
    ULONG c2 = 0;
    ASSERT_EQ(Sub(second, 20 + group, group, &c2), S_OK);
    EXPECT_EQ(second->Take(), Events{"1 A"});
    // Marked dead at a delivery, then replaced.
    second->Die();
    Fire(VL_eCE_CARD_PRESENTED, "A", "Sim Smart Card");
    Fire(VL_eCE_CARD_REMOVED, "A");
    EXPECT_EQ(Sub(third, 30 + group, group), S_OK);
    Itf<IVLCInfo>()->Unsubscribe(c2);
  }
}

TEST_F(CardEvents, TheElectionWaitPingsAndRemovesTheDead) {
  CVLReaderManager::SetWinnerWaitMs(50);
  CNotificatorArray::SetSilentMs(0);
  Start();
  auto alive = NewSubscriber(), dying = NewSubscriber();
  ASSERT_EQ(Sub(alive, 1, VL_SUB_GROUP_NORMAL), S_OK);
  ASSERT_EQ(Sub(dying, 2, VL_SUB_GROUP_LOW), S_OK);
  const int before = alive->Calls();
  ASSERT_TRUE(vltest::WaitFor([&] { return alive->Calls() > before; }));  // pinged
  dying->Die();
  // The dead one is removed: its group takes a newcomer without asking it.
  ASSERT_TRUE(vltest::WaitFor([&] {
    auto fresh = NewSubscriber();
    ULONG c = 0;
    HRESULT hr = Sub(fresh, 3, VL_SUB_GROUP_LOW, &c);
    if (hr == S_OK) Itf<IVLCInfo>()->Unsubscribe(c);
    return hr == S_OK;
  }));
  // Everyone gone dead: the clean-up deactivates the providers.
  EXPECT_EQ(Calls("Deactivate").size(), 0u);
  alive->Die();
  ASSERT_TRUE(vltest::WaitFor([&] { return Calls("Deactivate").size() == 1; }));
}

// Who gets "card ready (exclusive)". Subscriber i is process 1000 + i; every case whose
// election runs on the wait thread ends with a delivery, so waiting for the expected
// events leaves no run behind.
TEST_F(CardEvents, Election) {
  struct Case {
    const char* name;
    std::vector<ULONG> groups;
    std::vector<std::string> cards;  // readers with a card, in order
    std::function<void(CardEvents&)> step;
    std::vector<Events> exclusive;  // per subscriber: its codes 5 and -1
  } cases[] = {
      {"high alone, at once", {VL_SUB_GROUP_HIGH, VL_SUB_GROUP_NORMAL}, {"R"}, nullptr, {{"5 R"}, {}}},
      {"the first normal that accepts is asked", {VL_SUB_GROUP_NORMAL, VL_SUB_GROUP_NORMAL}, {"R"}, nullptr,
       {{"-1 R"}, {}}},
      {"the named process gets every waiting card in order", {VL_SUB_GROUP_NORMAL, VL_SUB_GROUP_NORMAL}, {"R", "S"},
       [](CardEvents& t) { t.Winner(1001); }, {{"-1 R", "-1 S"}, {"5 R", "5 S"}}},
      {"a stranger falls to passive", {VL_SUB_GROUP_NORMAL, VL_SUB_GROUP_PASSIVE, VL_SUB_GROUP_LOW}, {"R"},
       [](CardEvents& t) { t.Winner(4242); }, {{"-1 R"}, {"5 R"}, {}}},
      {"then to low", {VL_SUB_GROUP_NORMAL, VL_SUB_GROUP_LOW}, {"R"}, [](CardEvents& t) { t.Winner(4242); },
       {{"-1 R"}, {"5 R"}}},
      {"no normal: passive at once", {VL_SUB_GROUP_PASSIVE, VL_SUB_GROUP_LOW}, {"R"}, nullptr, {{"5 R"}, {}}},
      {"passive hands over with pid 0", {VL_SUB_GROUP_PASSIVE, VL_SUB_GROUP_LOW}, {"R"},
       [](CardEvents& t) { t.Winner(0, "R"); }, {{"5 R"}, {"5 R"}}},
      {"low alone", {VL_SUB_GROUP_LOW}, {"R"}, nullptr, {{"5 R"}}},
      {"a card removed before the winner is named is skipped", {VL_SUB_GROUP_NORMAL, VL_SUB_GROUP_LOW}, {"R", "S"},
       [](CardEvents& t) {
         t.Fire(VL_eCE_CARD_REMOVED, "R");
         t.Winner(1000);
       },
       {{"-1 R", "-1 S", "5 S"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Op("reset");
    Start();
    std::vector<vl::ComPtr<Subscriber>> subs;
    for (size_t i = 0; i < c.groups.size(); ++i) {
      subs.push_back(NewSubscriber());
      ASSERT_EQ(Sub(subs.back(), 1000 + static_cast<ULONG>(i), c.groups[i]), S_OK);
    }
    for (const std::string& r : c.cards) {
      Fire(VL_eCE_READER_CONNECTED, r);
      Fire(VL_eCE_CARD_PRESENTED, r, "Sim Smart Card");
    }
    if (c.step) c.step(*this);
    for (size_t i = 0; i < subs.size(); ++i)
      if (!c.exclusive[i].empty()) {
        ASSERT_TRUE(subs[i]->WaitFor(c.exclusive[i].back()));
      }
    for (size_t i = 0; i < subs.size(); ++i) {
      Events ex;
      for (const std::string& e : subs[i]->Take())
        if (e.rfind("5 ", 0) == 0 || e.rfind("-1 ", 0) == 0) ex.push_back(e);
      EXPECT_EQ(ex, c.exclusive[i]) << "subscriber " << i;
    }
    engine_.Reset();
  }
}

// Several SetWinner calls while a run is busy give one more run, with the last process.
TEST_F(CardEvents, WinnersNamedDuringARunGiveOneRunWithTheLast) {
  Start();
  auto n0 = NewSubscriber(), n1 = NewSubscriber(), low = NewSubscriber();
  ASSERT_EQ(Sub(n0, 1000, VL_SUB_GROUP_NORMAL), S_OK);
  ASSERT_EQ(Sub(n1, 1001, VL_SUB_GROUP_NORMAL), S_OK);
  ASSERT_EQ(Sub(low, 1002, VL_SUB_GROUP_LOW), S_OK);
  Fire(VL_eCE_READER_CONNECTED, "R");
  Fire(VL_eCE_CARD_PRESENTED, "R", "Sim Smart Card");
  ASSERT_TRUE(n0->WaitFor("-1 R"));
  low->Hold(VL_eCE_CARD_READY_EXCLUSIVE);
  Winner(0, "R");  // a hand-over to low: the run that is held, R still waits
  ASSERT_TRUE(low->WaitHeld());
  Winner(4242);  // would send R to low
  Winner(1001);
  low->Open();
  ASSERT_TRUE(n1->WaitFor("5 R"));
  EXPECT_EQ(low->Take(), (Events{"1 R", "3 R", "5 R"}));
}

// Releasing the engine while the election's callback is inside a delivery waits for it.
TEST_F(CardEvents, ReleaseDuringAnElectionRunIsClean) {
  for (int round = 0; round < 200; ++round) {
    Start();
    auto low = NewSubscriber();
    ASSERT_EQ(Sub(low, 1, VL_SUB_GROUP_LOW), S_OK);
    low->Hold(VL_eCE_CARD_READY_EXCLUSIVE);
    Winner(0, "R");
    ASSERT_TRUE(low->WaitHeld());
    std::thread release([&] { engine_.Reset(); });
    low->Open();
    release.join();
  }
}

TEST_F(CardEvents, SessionChangesSuspendAndResumeTheSessionsSubscribers) {
  Start();
  const ULONG session = vl::sec::ProcessToken()->sessionId;
  Fire(VL_eCE_READER_CONNECTED, "A");
  Fire(VL_eCE_READER_CONNECTED, "B");
  Fire(VL_eCE_CARD_PRESENTED, "B", "Sim Smart Card");
  auto s = NewSubscriber(), other = NewSubscriber();
  ASSERT_EQ(Sub(s, 1, VL_SUB_GROUP_NORMAL), S_OK);
  ASSERT_EQ(Sub(other, 2, VL_SUB_GROUP_HIGH), S_OK);
  s->Take();
  other->Take();
  auto sessions = Itf<IVLSessions>();
  ASSERT_EQ(sessions->OnSessionChanges(2, session), S_OK);  // console disconnect
  EXPECT_EQ(s->Take(), (Events{"2 A", "4 B", "2 B"}));
  // Silence, also for pings and the exclusive group's check, which do not count it dead.
  Fire(VL_eCE_CARD_REMOVED, "B");
  auto newcomer = NewSubscriber();
  EXPECT_EQ(Sub(newcomer, 3, VL_SUB_GROUP_HIGH), kGroupExists);
  EXPECT_EQ(s->Take(), Events{});
  Fire(VL_eCE_CARD_PRESENTED, "B", "Sim Smart Card");
  ASSERT_EQ(sessions->OnSessionChanges(1, session), S_OK);  // console connect
  EXPECT_EQ(s->Take(), (Events{"1 A", "1 B", "3 B"}));
  // Another session's change, and codes the engine does not process, reach only providers.
  ASSERT_EQ(sessions->OnSessionChanges(2, session + 1), S_OK);
  ASSERT_EQ(sessions->OnSessionChanges(5, session), S_OK);
  EXPECT_EQ(s->Take(), Events{});
  const std::string n = std::to_string(session);
  EXPECT_EQ(Calls("OnSessionChange"),
            (std::vector<std::string>{"2 " + n, "1 " + n, "2 " + std::to_string(session + 1), "5 " + n}));
}

TEST_F(CardEvents, CallersAreRecordedByTheirTokenAndKeepTheirCookies) {
  Start();
  const pid_t me = getpid();
  const auto token = [](uid_t uid, pid_t pid) { return vl::sec::TokenForUnixIdentity(uid, uid, pid); };
  auto mine = NewSubscriber(), victim = NewSubscriber();
  ULONG cookie = 0;
  {
    // A caller that declares process 4242 is recorded as itself...
    vl::sec::CallerTokenScope call(token(geteuid(), me), vl::sec::CallKind::Rpc);
    ASSERT_EQ(Sub(mine, 4242, VL_SUB_GROUP_NORMAL, &cookie), S_OK);
  }
  // ...so process 4242 still subscribes, and the election finds each by its own id.
  ASSERT_EQ(Sub(victim, 4242, VL_SUB_GROUP_NORMAL), S_OK);
  Fire(VL_eCE_READER_CONNECTED, "R");
  Fire(VL_eCE_CARD_PRESENTED, "R", "Sim Smart Card");
  Winner(4242);
  ASSERT_TRUE(victim->WaitFor("5 R"));
  Fire(VL_eCE_CARD_REMOVED, "R");
  Fire(VL_eCE_CARD_PRESENTED, "R", "Sim Smart Card");
  Winner(static_cast<ULONG>(me));
  ASSERT_TRUE(mine->WaitFor("5 R"));
  // Another process's Unsubscribe leaves the cookie; the system account's removes it.
  {
    vl::sec::CallerTokenScope call(token(vltest::kNobody, me + 1), vl::sec::CallKind::Rpc);
    EXPECT_EQ(Itf<IVLCInfo>()->Unsubscribe(cookie), S_OK);
  }
  mine->Take();
  Fire(VL_eCE_CARD_REMOVED, "R");
  EXPECT_EQ(mine->Take(), Events{"4 R"});
  {
    vl::sec::CallerTokenScope call(token(vl::paths::SystemUid(), me + 2), vl::sec::CallKind::Rpc);
    EXPECT_EQ(Itf<IVLCInfo>()->Unsubscribe(cookie), S_OK);
  }
  Fire(VL_eCE_READER_DISCONNECTED, "R");
  EXPECT_EQ(mine->Take(), Events{});
}

TEST_F(CardEvents, OnlyTheEnginesAccountSetsTheWinnerEvent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a second uid";
  Start();
  const std::string name = vl::U8(vlcards::EngineBaseName()) + "_Winner";
  vltest::PeerOptions o = vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody);
  o.env = {{"VL_SESSION_ID", std::to_string(vl::session::ProcessSessionId())}};
  vltest::PeerProcess peer(VL_CARDSVC_PEER, {}, o);
  EXPECT_EQ(peer.Ask("set " + name, "hr "), "80070005");
}

TEST_F(CardEvents, DeviceChangesWithoutAClassReachEveryProvider) {
  Start();
  auto pnp = Itf<IVLPnPDevices>();
  vl::Bstr name(u"dev1");
  ASSERT_EQ(pnp->OnDeviceChanges(TRUE, name.Get()), S_OK);
  ASSERT_EQ(pnp->OnDeviceChanges(FALSE, name.Get()), S_OK);
  EXPECT_EQ(Calls("OnDeviceArrival"), std::vector<std::string>{"dev1"});
  EXPECT_EQ(Calls("OnDeviceRemoveComplete"), std::vector<std::string>{"dev1"});
}

}  // namespace
