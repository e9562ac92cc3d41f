// The matcher and its match threads against the spy matching library: threads per CPU of
// the affinity mask and their pinning, concurrent callers, withdrawn items, the multi-match
// order, scores, levels, construction failures and the engine's threads shared by its matchers.
//
// The scenarios that need a given affinity mask run in a child process (this program
// again, with VLM_CHILD naming the scenario and VLM_CPUS the mask).
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "enginetest.h"
#include "vlmatcher/tests/spies/spy.h"
#include "vlplatform/paths.h"
#include "vltest/peer.h"

using namespace vltest;
using vlspy::FeatureSet;

namespace {

vlspy::MatchSpy& Spy() {
  static auto* spy = reinterpret_cast<vlspy::MatchSpy* (*)()>(LibraryExport("libvlmatchx.so", "vlspy_matchx"))();
  return *spy;
}

// This (the main) thread's mask: the process's.
std::vector<int> ProcessCpus() { return vlspy::ThreadCpus(); }

std::vector<const void*> Contexts(const std::vector<vlspy::Call>& calls) {
  std::vector<const void*> out;
  for (const auto& c : calls) out.push_back(c.context);
  return out;
}

// One MatchEx of a feature set with the given id and FAP against one template.
struct Request {
  explicit Request(uint8_t id, double fap = 1.0) : features(FeatureSet(id, fap)), tmpl(FeatureSet(0x70 | id), 1) {}
  HRESULT Run(IVLFPMatcher* m) {
    VL_BIO_SAMPLE* templates[1] = {&tmpl};
    return m->MatchEx(1, 1, templates, &features, &score, &index, &matched);
  }
  InSample features;
  InSample tmpl;
  LONG score = -1, index = -2, matched = -1;
};

class MatcherSpyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Spy().Reset();
  }
  void TearDown() override {
    Spy().identifyGate.Open();
    EngineTest::TearDown();
  }
};

TEST_F(MatcherSpyTest, ScoresFromFap) {
  auto m = Matcher();
  struct Case {
    double fap;
    LONG score, matched;
  } cases[] = {{1.5, 0, 0}, {1.0, 0, 0}, {0.0, 1200, 1}, {-0.5, 1200, 1}, {1e-5, 60, 1},
               {0.001, 36, 0}, {1e-120, 1440, 1}, {0.5, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fap);
    Request r(1, c.fap);
    ASSERT_EQ(r.Run(m.Get()), S_OK);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.matched, c.matched);
    EXPECT_EQ(r.index, c.matched ? 0 : -1);
  }
  // A failing library code: 0x8007054F with score, index and matched 0; a warning is
  // success.
  for (FT_RETCODE rc : {2, 4, 99}) {
    Spy().identifyRc = rc;
    Request r(1, 1e-9);
    EXPECT_EQ(r.Run(m.Get()), HRESULT(0x8007054F));
    EXPECT_EQ(r.score, 0);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.matched, 0);
  }
  Spy().identifyRc = 1;
  Request r(1, 1e-9);
  EXPECT_EQ(r.Run(m.Get()), S_OK);
  EXPECT_EQ(r.matched, 1);
}

TEST_F(MatcherSpyTest, MatchExHandsTheRequestOverWhole) {
  auto m = Matcher();
  InSample features(FeatureSet(9, 0.25));
  InSample a(Bytes{1, 2, 3}, 1), b(Bytes(5, 4), 1), c(Bytes(17, 5), 1);
  VL_BIO_SAMPLE* templates[3] = {&a, &b, &c};
  LONG score = -1, index = -1, matched = -1;
  Spy().record.Clear();
  ASSERT_EQ(m->MatchEx(7, 3, templates, &features, &score, &index, &matched), S_OK);
  auto calls = Spy().record.Of("MC_identifyFeatures");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{1, 7, 3, 16}));
  ASSERT_EQ(calls[0].blobs.size(), 4u);
  EXPECT_EQ(calls[0].blobs[0], features.bytes);
  EXPECT_EQ(calls[0].blobs[1], a.bytes);
  EXPECT_EQ(calls[0].blobs[2], b.bytes);
  EXPECT_EQ(calls[0].blobs[3], c.bytes);
  EXPECT_NE(calls[0].tid, gettid()) << "runs on a match thread";
  // A count of 0 is no error.
  ASSERT_EQ(m->MatchEx(1, 0, templates, &features, &score, &index, &matched), S_OK);
  EXPECT_EQ(Spy().record.Of("MC_identifyFeatures").back().args[2], 0);

  // Null arguments: E_INVALIDARG and nothing reaches the library.
  Spy().record.Clear();
  EXPECT_EQ(m->MatchEx(1, 1, nullptr, &features, &score, &index, &matched), E_INVALIDARG);
  EXPECT_EQ(m->MatchEx(1, 1, templates, nullptr, &score, &index, &matched), E_INVALIDARG);
  EXPECT_EQ(m->MatchEx(1, 1, templates, &features, nullptr, &index, &matched), E_INVALIDARG);
  EXPECT_EQ(m->MatchEx(1, 1, templates, &features, &score, nullptr, &matched), E_INVALIDARG);
  EXPECT_EQ(m->MatchEx(1, 1, templates, &features, &score, &index, nullptr), E_INVALIDARG);
  EXPECT_EQ(m->Match(nullptr, &a, &score, &matched), E_INVALIDARG);
  EXPECT_EQ(m->Match(&a, nullptr, &score, &matched), E_INVALIDARG);
  EXPECT_EQ(m->Match(&a, &b, nullptr, &matched), E_INVALIDARG);
  EXPECT_EQ(m->Match(&a, &b, &score, nullptr), E_INVALIDARG);
  vl::ComPtr<IVLFPMatcher2> m2;
  ASSERT_EQ(m->QueryInterface(IID_IVLFPMatcher2, OutV(m2)), S_OK);
  EXPECT_EQ(m2->MultiMatch(1, nullptr, 1, templates, &score, &matched), E_INVALIDARG);
  EXPECT_EQ(m2->MultiMatch(1, templates, 1, nullptr, &score, &matched), E_INVALIDARG);
  EXPECT_EQ(m2->MultiMatch(1, templates, 1, templates, nullptr, &matched), E_INVALIDARG);
  EXPECT_EQ(m2->MultiMatch(1, templates, 1, templates, &score, nullptr), E_INVALIDARG);
  EXPECT_TRUE(Spy().record.Names().empty());
  EXPECT_EQ(static_cast<IVLFPMatcher*>(m2.Get()), m.Get()) << "one table for both identifiers";
}

TEST_F(MatcherSpyTest, MultiMatchOrderStopsAtTheFirstMatch) {
  auto m = Matcher();
  vl::ComPtr<IVLFPMatcher2> m2;
  ASSERT_EQ(m->QueryInterface(IID_IVLFPMatcher2, OutV(m2)), S_OK);
  InSample f0(FeatureSet(0x10)), f1(FeatureSet(0x11));
  InSample s0(FeatureSet(0x20)), s1(FeatureSet(0x21)), s2(FeatureSet(0x22));
  VL_BIO_SAMPLE* first[2] = {&f0, &f1};
  VL_BIO_SAMPLE* second[3] = {&s0, &s1, &s2};
  using Pair = std::vector<int64_t>;
  auto pairs = [] {
    std::vector<Pair> out;
    for (const auto& c : Spy().record.Of("MC_verifyFeaturesEx")) out.push_back(c.args);
    return out;
  };

  Spy().matchingPairs = {{0x10, 0x21}, {0x11, 0x22}};
  Spy().record.Clear();
  LONG score = -1, matched = -1;
  ASSERT_EQ(m2->MultiMatch(2, first, 3, second, &score, &matched), S_OK);
  EXPECT_EQ(pairs(), (std::vector<Pair>{{0x10, 0x20, 0, 0, 0, 0}, {0x11, 0x20, 0, 0, 0, 0}, {0x10, 0x21, 0, 0, 0, 0}}));
  EXPECT_EQ(matched, 1);
  EXPECT_EQ(score, 72);  // the matching pair's FAP, 1e-6
  EXPECT_EQ(Spy().record.Of("MC_getSecurityLevel").size(), 1u);

  // No match: every pair, the last pair's score.
  Spy().matchingPairs.clear();
  Spy().record.Clear();
  ASSERT_EQ(m2->MultiMatch(2, first, 3, second, &score, &matched), S_OK);
  EXPECT_EQ(pairs().size(), 6u);
  EXPECT_EQ(matched, 0);
  EXPECT_EQ(score, 3);  // FAP 0.5

  // Empty sets compare nothing: score 0.
  Spy().record.Clear();
  ASSERT_EQ(m2->MultiMatch(0, first, 3, second, &score, &matched), S_OK);
  EXPECT_TRUE(pairs().empty());
  EXPECT_EQ(score, 0);
  EXPECT_EQ(matched, 0);

  // Match: one comparison, first sample as the first member.
  Spy().matchingPairs = {{0x11, 0x22}};
  Spy().record.Clear();
  ASSERT_EQ(m->Match(&f1, &s2, &score, &matched), S_OK);
  EXPECT_EQ(pairs(), (std::vector<Pair>{{0x11, 0x22, 0, 0, 0, 0}}));
  EXPECT_EQ(matched, 1);
}

TEST_F(MatcherSpyTest, SecurityLevelReachesEveryContext) {
  auto m = Matcher();
  const auto contexts = Contexts(Spy().record.Of("MC_createContext"));
  ASSERT_EQ(contexts.size(), ProcessCpus().size());
  ASSERT_EQ(m->SetSecurityLevel(0), S_OK);
  EXPECT_TRUE(Spy().levels.empty());
  ASSERT_EQ(m->SetSecurityLevel(100000), S_OK);
  ASSERT_EQ(Spy().levels.size(), contexts.size());
  for (size_t i = 0; i < contexts.size(); ++i) {
    EXPECT_EQ(Spy().levels[i].first, contexts[i]) << "creation order";
    EXPECT_DOUBLE_EQ(Spy().levels[i].second, 0.001);
  }
  // The library's own matched answer follows the level: 1 in 1000 accepts FAP 1e-4.
  Request r(1, 1e-4);
  ASSERT_EQ(r.Run(m.Get()), S_OK);
  EXPECT_EQ(r.matched, 0);
  ASSERT_EQ(m->SetSecurityLevel(1000), S_OK);
  ASSERT_EQ(r.Run(m.Get()), S_OK);
  EXPECT_EQ(r.matched, 1);
  EXPECT_DOUBLE_EQ(Spy().levels.back().second, 0.1);
}

TEST_F(MatcherSpyTest, FailedConstructionUndoesItself) {
  const size_t cpus = ProcessCpus().size();
  // MC_init fails: nothing else is called.
  Spy().initRc = 3;
  vl::ComPtr<IVLFPMatcher> m;
  EXPECT_EQ(engine_->CreateMatcher(Out(m)), E_OUTOFMEMORY);
  EXPECT_FALSE(m);
  EXPECT_EQ(Spy().record.Names(), (std::vector<std::string>{"MC_init"}));

  // The last context fails: the threads started are stopped, their contexts closed, the
  // library terminated once.
  Spy().Reset();
  Spy().createFailsAt = int(cpus) - 1;
  EXPECT_EQ(engine_->CreateMatcher(Out(m)), E_OUTOFMEMORY);
  auto created = Spy().record.Of("MC_createContext");
  ASSERT_EQ(created.size(), cpus);
  std::multiset<const void*> opened, closed;
  for (size_t i = 0; i + 1 < created.size(); ++i) opened.insert(created[i].context);
  for (const auto& c : Spy().record.Of("MC_closeContext")) closed.insert(c.context);
  EXPECT_EQ(opened, closed);
  EXPECT_EQ(Spy().record.Of("MC_terminate").size(), 1u);
  EXPECT_EQ(Spy().record.Names().back(), "MC_terminate");
}

// The engine's match threads serve every matcher it creates: many matcher objects come and
// go on the same threads and contexts, each keeping its own level, and the threads stop
// with the engine.
TEST_F(MatcherSpyTest, MatchersBorrowTheEnginesThreads) {
  const size_t cpus = ProcessCpus().size();
  auto a = Matcher();
  const auto contexts = Contexts(Spy().record.Of("MC_createContext"));
  ASSERT_EQ(contexts.size(), cpus);
  Request first(1, 1e-4);
  ASSERT_EQ(first.Run(a.Get()), S_OK);  // at the library's default level
  std::set<pid_t> threads;
  for (int i = 0; i < 50; ++i) {
    auto m = Matcher();
    Request r(uint8_t(i), 1e-7);
    ASSERT_EQ(r.Run(m.Get()), S_OK);
    EXPECT_EQ(r.matched, 1);
  }
  EXPECT_EQ(Spy().record.Of("MC_init").size(), 1u);
  EXPECT_EQ(Spy().record.Of("MC_createContext").size(), cpus);
  EXPECT_TRUE(Spy().record.Of("MC_closeContext").empty());
  for (const auto& c : Spy().record.Of("MC_identifyFeatures")) {
    EXPECT_EQ(std::count(contexts.begin(), contexts.end(), c.context), 1);
    threads.insert(c.tid);
  }
  EXPECT_LE(threads.size(), cpus);

  // Levels stay per matcher on shared contexts: 1 in 1000 accepts FAP 1e-4, 1 in 100000
  // does not, and a matcher that set none keeps the library's default.
  auto b = Matcher();
  ASSERT_EQ(a->SetSecurityLevel(1000), S_OK);
  ASSERT_EQ(b->SetSecurityLevel(100000), S_OK);
  for (int round = 0; round < 3; ++round) {
    Request ra(2, 1e-4), rb(3, 1e-4);
    ASSERT_EQ(ra.Run(a.Get()), S_OK);
    ASSERT_EQ(rb.Run(b.Get()), S_OK);
    EXPECT_EQ(ra.matched, 1) << round;
    EXPECT_EQ(rb.matched, 0) << round;
  }
  Request plain(4, 1e-4);
  ASSERT_EQ(plain.Run(Matcher().Get()), S_OK);
  EXPECT_EQ(plain.matched, first.matched);

  a.Reset();
  b.Reset();
  EXPECT_TRUE(Spy().record.Of("MC_closeContext").empty()) << "the engine keeps its threads";
  engine_.Reset();
  std::multiset<const void*> closed;
  for (const auto& c : Spy().record.Of("MC_closeContext")) closed.insert(c.context);
  EXPECT_EQ(closed, std::multiset<const void*>(contexts.begin(), contexts.end()));
  EXPECT_EQ(Spy().record.Of("MC_terminate").size(), 1u);
  for (pid_t t : threads) EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(t))) << t;
}

// A match thread that does not start in time fails the matcher's creation with an error
// (traced with 0x80070235), undone as any failed construction; the engine tries again at
// the next creation.
TEST_F(MatcherSpyTest, ThreadStartFailureIsAnErrorAndTheNextCreationTriesAgain) {
  setenv("VL_TEST_THREAD_START_FAILS", "{874618DF-5D5C-4512-9651-5CD6AF1E5496}", 1);
  vl::ComPtr<IVLFPMatcher> m;
  const HRESULT failed = engine_->CreateMatcher(Out(m));
  unsetenv("VL_TEST_THREAD_START_FAILS");
  EXPECT_EQ(failed, E_OUTOFMEMORY);
  EXPECT_FALSE(m);
  const auto created = Spy().record.Of("MC_createContext");
  ASSERT_EQ(created.size(), 1u) << "the first thread's start failed";
  ASSERT_EQ(Spy().record.Of("MC_closeContext").size(), 1u);
  EXPECT_EQ(Spy().record.Of("MC_closeContext")[0].context, created[0].context);
  EXPECT_EQ(Spy().record.Of("MC_terminate").size(), 1u);

  Spy().Reset();
  m = Matcher();
  ASSERT_TRUE(m);
  Request r(5, 1e-7);
  ASSERT_EQ(r.Run(m.Get()), S_OK);
  EXPECT_EQ(r.matched, 1);
}

// ---- Scenarios under a given affinity mask ----------------------------------------------

// Runs scenario in a child restricted to cpus; skipped when this process lacks them.
void RunChild(const std::string& scenario, const std::vector<int>& cpus) {
  const auto have = ProcessCpus();
  for (int c : cpus)
    if (std::find(have.begin(), have.end(), c) == have.end())
      GTEST_SKIP() << "needs CPU " << c << " in the affinity mask (" << have.size() << " CPUs here)";
  std::ostringstream list;
  for (size_t i = 0; i < cpus.size(); ++i) list << (i ? "," : "") << cpus[i];
  PeerOptions o;
  o.env = {{"VLM_CHILD", scenario}, {"VLM_CPUS", list.str()}};
  o.pipeStderr = true;
  PeerProcess child(vl::paths::ExecutablePath(), {"--gtest_filter=MatcherChild.Scenario"}, o);
  ASSERT_TRUE(child.Started());
  PeerResult r = child.Communicate("", 120000);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(MatcherSpyTest, ThreadsFollowTheAffinityMask) { RunChild("affinity", {0, 1, 3}); }
TEST_F(MatcherSpyTest, EightCallersOnFourCpus) { RunChild("eight", {0, 1, 2, 3}); }
TEST_F(MatcherSpyTest, AllThreadsBusyWithdrawsTheItem) { RunChild("busy", {0, 1}); }

class MatcherChild : public EngineTest {
 protected:
  void SetUp() override {
    const char* scenario = std::getenv("VLM_CHILD");
    if (!scenario) GTEST_SKIP() << "run by the scenario tests";
    scenario_ = scenario;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(std::getenv("VLM_CPUS"));
    for (std::string c; std::getline(in, c, ',');) cpus_.push_back(std::stoi(c)), CPU_SET(cpus_.back(), &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EngineTest::SetUp();
    Spy().Reset();
  }
  void TearDown() override {
    Spy().identifyGate.Open();
    EngineTest::TearDown();
  }

  // Starts callers one by one, each after the one before is inside the library.
  void StartHeld(IVLFPMatcher* m, std::vector<std::unique_ptr<Request>>& reqs, std::vector<std::thread>& threads,
                 size_t n) {
    for (size_t i = 0; i < n; ++i) {
      reqs.push_back(std::make_unique<Request>(uint8_t(reqs.size() + 1), std::pow(10.0, -double(reqs.size() + 1))));
      Request* r = reqs.back().get();
      threads.emplace_back([m, r] { r->Run(m); });
      ASSERT_TRUE(Spy().identifyGate.WaitEntered(int(reqs.size())));
    }
  }

  std::string scenario_;
  std::vector<int> cpus_;
};

TEST_F(MatcherChild, Scenario) {
  auto m = Matcher();
  const auto contexts = Contexts(Spy().record.Of("MC_createContext"));
  ASSERT_EQ(contexts.size(), cpus_.size());
  Spy().identifyGate.Close();
  std::vector<std::unique_ptr<Request>> reqs;
  std::vector<std::thread> threads;

  if (scenario_ == "affinity") {
    // Each caller finds the threads before it busy: caller k runs on thread k.
    StartHeld(m.Get(), reqs, threads, cpus_.size());
    auto calls = Spy().record.Of("MC_identifyFeatures");
    ASSERT_EQ(calls.size(), cpus_.size());
    for (size_t k = 0; k < calls.size(); ++k) {
      EXPECT_EQ(calls[k].context, contexts[k]) << k;
      EXPECT_EQ(calls[k].cpus, std::vector<int>{cpus_[k]}) << k;
    }
    Spy().identifyGate.Open();
  } else if (scenario_ == "eight") {
    StartHeld(m.Get(), reqs, threads, 4);
    for (int i = 0; i < 4; ++i) {
      reqs.push_back(std::make_unique<Request>(uint8_t(reqs.size() + 1), std::pow(10.0, -double(reqs.size() + 1))));
      Request* r = reqs.back().get();
      threads.emplace_back([&m, r] { r->Run(m.Get()); });
    }
    {
      std::lock_guard<std::mutex> l(Spy().identifyGate.m);
      EXPECT_EQ(Spy().identifyGate.inside, 4) << "every thread holds one item, nobody else gets in";
    }
    Spy().identifyGate.Open();
  } else if (scenario_ == "busy") {
    StartHeld(m.Get(), reqs, threads, cpus_.size());
    {
      // Every thread stays busy past the posting passes: the item is withdrawn.
      Request late(0x33, 1e-9);
      EXPECT_EQ(late.Run(m.Get()), E_UNEXPECTED);
    }  // its samples are gone now
    Spy().identifyGate.Open();
  } else {
    FAIL() << scenario_;
  }
  for (auto& t : threads) t.join();
  m.Reset();
  engine_.Reset();  // joins the threads: whatever was queued has run or is gone

  auto calls = Spy().record.Of("MC_identifyFeatures");
  EXPECT_EQ(calls.size(), reqs.size());
  for (const auto& c : calls) EXPECT_NE(c.blobs.at(0).at(0), 0x33) << "the withdrawn item never ran";
  // Each caller got its own result: FAP 10^-k gives 12 k.
  for (size_t k = 0; k < reqs.size(); ++k) {
    EXPECT_EQ(reqs[k]->score, LONG(12 * (k + 1))) << k;
    EXPECT_EQ(reqs[k]->matched, k + 1 >= 5 ? 1 : 0) << k;
  }
  std::lock_guard<std::mutex> l(Spy().identifyGate.m);
  EXPECT_LE(Spy().identifyGate.maxInside, int(cpus_.size()));
  std::set<const void*> used;
  for (const auto& c : calls) used.insert(c.context);
  if (scenario_ != "busy") {
    EXPECT_EQ(used.size(), cpus_.size());
  }
}

}  // namespace
