// Identification through the engine with the real stand-ins: generated fingers enrolled
// into the standing set, genuine and impostor probes, duplicate search, and searches
// racing with Init and ReleaseSet.
#include <atomic>
#include <cstring>
#include <thread>

#include "enginetest.h"
#include "vlidentx/vlidentx.h"
#include "vlmatchx/tools/prints.h"
#include "vlplatform/guid.h"

using namespace vltest;

namespace {

// Fingers 7000.. are enrolled (impressions 1..3 a template, 4 the probe; the first few are
// enrolled a second time from impressions 5..7); fingers 9000.. are never enrolled
// (impression 4 a probe; the first few get templates from impressions 1..3).
constexpr uint64_t kEnrolledFirst = 7000, kStrangerFirst = 9000;
constexpr int kEnrolled = 200, kStrangers = 100, kReEnrolled = 10, kStrangerTemplates = 5;
constexpr LONG kLevel = 100000;

GUID UserOf(uint64_t finger) {
  GUID g{};
  g.Data1 = uint32_t(finger);
  g.Data4[7] = 0x5A;
  return g;
}

struct Template {
  uint64_t finger = 0;
  Bytes bytes;  // empty when enrolment failed
};

struct Data {
  std::vector<Bytes> probes, strangerProbes;  // impression 4 of each finger
  std::vector<Template> templates, reEnrolled, strangerTemplates;
};

Bytes Enrol(IVLFPEngine* engine, const std::vector<const Bytes*>& sets) {
  vl::ComPtr<IVLFPEnroller> e;
  if (engine->CreateEnroller(Out(e)) != S_OK || e->StartEnrollment() != S_OK) return {};
  HRESULT hr = S_FALSE;
  for (const Bytes* s : sets) {
    if (s->empty()) return {};
    InSample f(*s);
    hr = e->AddToEnrollment(&f);
  }
  OutSample t;
  if (hr != S_OK || e->GetEnrollmentSample(&t) != S_OK) return {};
  return t.Copy();
}

// Templates of `fingers` fingers from impressions first..first+2; the probes of impression
// 4 when asked.
std::vector<Template> Templates(IVLFPEngine* engine, uint64_t firstFinger, int fingers, uint64_t first,
                                std::vector<Bytes>* probes = nullptr) {
  const int impressions = probes ? 4 : 3;
  const auto p = vlprints::MakePrints(firstFinger, fingers, first, impressions);
  std::vector<Template> out;
  for (int f = 0; f < fingers; ++f) {
    const size_t at = size_t(f) * size_t(impressions);
    out.push_back(Template{p[at].finger, Enrol(engine, {&p[at].features, &p[at + 1].features, &p[at + 2].features})});
    if (probes) probes->push_back(p[at + 3].features);
  }
  return out;
}

const Data& Prints(IVLFPEngine* engine) {
  static const Data data = [&] {
    Data d;
    d.templates = Templates(engine, kEnrolledFirst, kEnrolled, 1, &d.probes);
    d.reEnrolled = Templates(engine, kEnrolledFirst, kReEnrolled, 5);
    d.strangerTemplates = Templates(engine, kStrangerFirst, kStrangerTemplates, 1);
    for (const auto& p : vlprints::MakePrints(kStrangerFirst, kStrangers, 4, 1)) d.strangerProbes.push_back(p.features);
    return d;
  }();
  return data;
}

// A few fingers of their own for the race, so that it runs alone in a slow (sanitizer) build.
const std::vector<Template>& RaceTemplates(IVLFPEngine* engine, std::vector<Bytes>* probes) {
  static std::vector<Bytes> p;
  static const std::vector<Template> t = Templates(engine, 8000, 12, 1, &p);
  *probes = p;
  return t;
}

class IdentifyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(engine_->CreateIdentificatore(Out(id_)), S_OK);
    ASSERT_EQ(id_->Init(), S_OK);
    ASSERT_EQ(id_->SetSecurityLevel(kLevel), S_OK);
  }
  void TearDown() override {
    id_.Reset();
    EngineTest::TearDown();
  }
  // Every enrolled template, finger as sample identifier 3; the count added.
  ULONG EnrolAll() {
    data_ = &Prints(engine_.Get());
    ULONG n = 0;
    for (const Template& t : data_->templates) {
      if (t.bytes.empty()) continue;
      InSample s(t.bytes, VL_SAMPLE_TYPE_REG);
      VL_BIO_CANDIDATE who{UserOf(t.finger), 3};
      EXPECT_EQ(id_->AddSample(&s, &who), S_OK);
      ++n;
    }
    return n;
  }
  // The users of the candidates for one probe, in order.
  std::vector<GUID> Identify(const Bytes& probe) {
    InSample s(probe);
    VL_BIO_SAMPLE* probes[1] = {&s};
    vl::ComPtr<IEnumUnknown> e;
    std::vector<GUID> out;
    EXPECT_EQ(id_->Identify(1, probes, Out(e)), S_OK);
    if (!e) return out;
    IUnknown* item = nullptr;
    ULONG got = 0;
    while (e->Next(1, &item, &got) == S_OK) {
      vl::ComPtr<IVLFPCandidate> c;
      EXPECT_EQ(item->QueryInterface(IID_IVLFPCandidate, OutV(c)), S_OK);
      item->Release();
      GUID g{};
      LONG sample = 0;
      c->GetUserID(&g);
      c->GetSampleID(&sample);
      EXPECT_EQ(sample, 3);
      out.push_back(g);
    }
    return out;
  }
  const Data* data_ = nullptr;
  vl::ComPtr<IVLFPIdentificatore> id_;
};

TEST_F(IdentifyTest, GenuineProbesFindTheirUserFirstAndStrangersFindNobody) {
  const ULONG added = EnrolAll();
  EXPECT_GE(added, ULONG(kEnrolled * 95 / 100)) << "templates built";
  ULONG count = 0;
  ASSERT_EQ(id_->GetSampeCount(&count), S_OK);
  EXPECT_EQ(count, added);

  int probes = 0, first = 0;
  for (int f = 0; f < kEnrolled; ++f) {
    const Bytes& p = data_->probes[size_t(f)];
    ++probes;  // a probe without features or a finger without a template counts as missed
    if (p.empty() || data_->templates[size_t(f)].bytes.empty()) continue;
    const auto found = Identify(p);
    if (!found.empty() && vl::GuidEquals(found[0], UserOf(kEnrolledFirst + uint64_t(f)))) ++first;
  }
  EXPECT_GE(first * 100, probes * 95) << first << " of " << probes << " genuine probes found their user first";

  int strangers = 0, answered = 0;
  for (const Bytes& p : data_->strangerProbes) {
    if (p.empty()) continue;
    ++strangers;
    if (!Identify(p).empty()) ++answered;
  }
  ASSERT_GT(strangers, kStrangers / 2);
  EXPECT_LE(answered * 100, strangers * 3) << answered << " of " << strangers << " strangers got a candidate";

  // A template removed is no longer found; its removal a second time is S_FALSE.
  const Template& t = data_->templates[0];
  ASSERT_FALSE(t.bytes.empty());
  VL_BIO_CANDIDATE who{UserOf(t.finger), 3};
  EXPECT_EQ(id_->Clear(&who), S_OK);
  EXPECT_EQ(id_->Clear(&who), S_FALSE);
  for (const GUID& g : Identify(data_->probes[0])) EXPECT_FALSE(vl::GuidEquals(g, who.UserID));
  ASSERT_EQ(id_->RemoveAll(), S_OK);
  ASSERT_EQ(id_->GetSampeCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(IdentifyTest, CheckDuplicateReportsReEnrolledFingersAndLeavesTheSet) {
  const ULONG added = EnrolAll();
  std::vector<std::unique_ptr<InSample>> samples;
  std::vector<VL_BIO_CANDIDATE_SAMPLE> records;
  std::vector<uint64_t> expected;  // re-enrolled fingers whose first template is in the set
  auto add = [&](const Template& t, uint64_t user) {
    if (t.bytes.empty()) return false;
    samples.push_back(std::make_unique<InSample>(t.bytes, VL_SAMPLE_TYPE_REG));
    VL_BIO_CANDIDATE_SAMPLE r{};
    r.Candidate = VL_BIO_CANDIDATE{UserOf(user), 8};
    std::memcpy(&r.Sample, static_cast<VL_BIO_SAMPLE*>(samples.back().get()), sizeof r.Sample);
    records.push_back(r);
    return true;
  };
  for (int f = 0; f < kReEnrolled; ++f)
    if (add(data_->reEnrolled[size_t(f)], 100000 + f) && !data_->templates[size_t(f)].bytes.empty())
      expected.push_back(kEnrolledFirst + uint64_t(f));
  for (const Template& t : data_->strangerTemplates) add(t, 200000 + t.finger);
  ASSERT_GE(expected.size(), size_t(kReEnrolled - 1));
  std::vector<VL_BIO_CANDIDATE_SAMPLE*> pointers;
  for (auto& r : records) pointers.push_back(&r);

  vl::ComPtr<IEnumUnknown> e;
  ASSERT_EQ(id_->CheckDuplicate(ULONG(pointers.size()), pointers.data(), Out(e)), S_OK);
  std::vector<std::pair<GUID, GUID>> pairs;
  IUnknown* item = nullptr;
  ULONG got = 0;
  while (e->Next(1, &item, &got) == S_OK) {
    vl::ComPtr<IVLFPDuplicate> d;
    ASSERT_EQ(item->QueryInterface(IID_IVLFPDuplicate, OutV(d)), S_OK);
    item->Release();
    vl::ComPtr<IVLFPCandidate> a, b;
    ASSERT_EQ(d->GetCandidates(Out(a), Out(b)), S_OK);
    LONG negative = -1, positive = -1;
    ASSERT_EQ(d->GetFindValues(&negative, &positive), S_OK);
    EXPECT_GT(positive, 0);
    EXPECT_GE(negative, 0);
    GUID ga{}, gb{};
    a->GetUserID(&ga);
    b->GetUserID(&gb);
    pairs.emplace_back(ga, gb);
  }
  int found = 0, wrong = 0;
  for (size_t f = 0; f < expected.size(); ++f) {
    const GUID now = UserOf(100000 + (expected[f] - kEnrolledFirst)), before = UserOf(expected[f]);
    for (const auto& [a, b] : pairs)
      if (vl::GuidEquals(a, now) && vl::GuidEquals(b, before)) {
        ++found;
        break;
      }
  }
  for (const auto& [a, b] : pairs)
    if (a.Data1 >= 100000 && a.Data1 < 100000 + uint32_t(kReEnrolled) && b.Data1 != a.Data1 - 100000 + kEnrolledFirst)
      ++wrong;
  EXPECT_EQ(found, int(expected.size())) << "every re-enrolled finger is reported";
  EXPECT_LE(wrong, 1) << "pairs of different fingers";
  ULONG count = 0;
  ASSERT_EQ(id_->GetSampeCount(&count), S_OK);
  EXPECT_EQ(count, added) << "the templates went only into the temporary set";
}

TEST_F(IdentifyTest, SearchesRaceWithInitAndReleaseSet) {
  std::vector<Bytes> probes;
  std::vector<const Template*> some;
  for (const Template& t : RaceTemplates(engine_.Get(), &probes))
    if (!t.bytes.empty()) some.push_back(&t);
  ASSERT_FALSE(some.empty());
  auto fill = [&] {
    for (const Template* t : some) {
      InSample s(t->bytes, VL_SAMPLE_TYPE_REG);
      VL_BIO_CANDIDATE who{UserOf(t->finger), 3};
      const HRESULT hr = id_->AddSample(&s, &who);
      EXPECT_TRUE(hr == S_OK || hr == HRESULT(VLID_E_HANDLE)) << std::hex << hr;
    }
  };
  fill();
  Bytes probe;
  for (const Bytes& p : probes)
    if (probe.empty()) probe = p;
  ASSERT_FALSE(probe.empty());
  std::atomic<int> searches{0};
  std::atomic<bool> stop{false};
  std::thread searcher([&] {
    InSample s(probe);
    VL_BIO_SAMPLE* batch[1] = {&s};
    while (!stop.load()) {
      vl::ComPtr<IEnumUnknown> e;
      const HRESULT hr = id_->Identify(1, batch, Out(e));
      // A search finds the set present (S_OK) or released (the library's unknown handle).
      EXPECT_TRUE(hr == S_OK || hr == HRESULT(VLID_E_HANDLE)) << std::hex << hr;
      ULONG count = 0;
      id_->GetSampeCount(&count);
      ++searches;
      searches.notify_all();
    }
  });
  for (int round = 0; round < 30; ++round) {
    const int seen = searches.load();
    if (round % 3 == 0) {
      EXPECT_EQ(id_->ReleaseSet(), S_OK);
    } else {
      EXPECT_EQ(id_->Init(), S_OK);
      fill();
    }
    searches.wait(seen);  // at least one more search in this state
  }
  stop = true;
  searcher.join();
  EXPECT_GE(searches.load(), 30);
}

}  // namespace
