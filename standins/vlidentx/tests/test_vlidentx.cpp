// The identification library through its C calls, on generated prints: handles and
// arguments, the set's bookkeeping, the two parameters, the answers' figures, and sets
// changed while searches run on them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "vlidentx/vlidentx.h"
#include "vlmatchx/tools/prints.h"
#include "vlmatchx/vlmatchx.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kFirstFinger = 3000;
constexpr int kFingers = 8, kImpressions = 3;

const std::vector<vlprints::Print>& Prints() {
  static const auto prints = vlprints::MakePrints(kFirstFinger, kFingers, 1, kImpressions);
  return prints;
}
const Bytes& Features(int finger, int impression) {  // impression 1-based
  const Bytes& b = Prints()[size_t(finger) * kImpressions + size_t(impression - 1)].features;
  EXPECT_FALSE(b.empty()) << finger << "/" << impression;
  return b;
}

VLID_DATA Record(const Bytes& b, uint32_t kind) {
  VLID_DATA r{};
  r.size = b.size();
  r.kind = kind;
  r.data = b.data();
  return r;
}
VLID_IDENTITY Identity(uint8_t user) {
  VLID_IDENTITY id{};
  id.user[0] = user;
  return id;
}

struct Lib {
  Lib() {
    EXPECT_EQ(VLIDCreateIdentificationSet(1, 2, 100, &set), VLID_S_OK);
    EXPECT_EQ(VLIDCreateContext(&ctx), VLID_S_OK);
  }
  ~Lib() {
    VLIDDestroyContext(ctx);
    VLIDDestroyIdentificationSet(set);
  }
  // Finger f's impression as a template of user f, sample `sample`.
  VLID_RESULT Add(int f, int impression, int32_t sample = 1, VLID_SET into = nullptr) {
    const VLID_DATA r = Record(Features(f, impression), VLID_KIND_TEMPLATE);
    const VLID_IDENTITY id = Identity(uint8_t(f));
    return VLIDAddTemplate(into ? into : set, &r, &id, sample, 0, 0);
  }
  std::vector<VLID_CANDIDATE> Identify(const std::vector<const Bytes*>& probes) {
    std::vector<VLID_DATA> records;
    for (const Bytes* p : probes) records.push_back(Record(*p, VLID_KIND_FEATURES));
    std::vector<VLID_CANDIDATE> out;
    EXPECT_EQ(VLIDBeginIdentification(ctx, uint32_t(records.size()), records.data(), set), VLID_S_OK);
    VLID_CANDIDATE c;
    int32_t status = 7;
    while (VLIDGetNextCandidate(ctx, -1, &status, &c) == VLID_S_OK) {
      out.push_back(c);
      EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(VLIDEndIdentificationOrFindingDuplicates(ctx), VLID_S_OK);
    return out;
  }
  VLID_SET set = nullptr;
  VLID_CONTEXT ctx = nullptr;
};

TEST(VlidentxTest, HandlesAndArguments) {
  Lib lib;
  VLID_SET s = reinterpret_cast<VLID_SET>(1);
  EXPECT_EQ(VLIDCreateIdentificationSet(2, 2, 10, &s), VLID_E_INVALIDARG);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(VLIDCreateIdentificationSet(1, 3, 10, &s), VLID_E_INVALIDARG);
  EXPECT_EQ(VLIDCreateIdentificationSet(1, 2, 0, &s), VLID_E_INVALIDARG);
  EXPECT_EQ(VLIDCreateIdentificationSet(1, 2, 10, nullptr), VLID_E_INVALIDARG);

  // Unknown or destroyed handles.
  VLID_SET gone = nullptr;
  ASSERT_EQ(VLIDCreateIdentificationSet(1, 2, 10, &gone), VLID_S_OK);
  ASSERT_EQ(VLIDDestroyIdentificationSet(gone), VLID_S_OK);
  uint32_t size = 0;
  EXPECT_EQ(VLIDDestroyIdentificationSet(gone), VLID_E_HANDLE);
  EXPECT_EQ(VLIDGetIdentificationSetSize(gone, &size), VLID_E_HANDLE);
  EXPECT_EQ(VLIDGetIdentificationSetSize(nullptr, &size), VLID_E_HANDLE);
  EXPECT_EQ(lib.Add(0, 1, 1, gone), VLID_E_HANDLE);
  EXPECT_EQ(VLIDSetParameter(reinterpret_cast<VLID_CONTEXT>(&size), 1, 5), VLID_E_HANDLE);

  // Records: kind, bytes.
  const Bytes& f = Features(0, 1);
  const VLID_IDENTITY id = Identity(0);
  VLID_DATA r = Record(f, VLID_KIND_FEATURES);
  EXPECT_EQ(VLIDAddTemplate(lib.set, &r, &id, 1, 0, 0), VLID_E_WRONG_KIND);
  r = Record(f, VLID_KIND_TEMPLATE);
  EXPECT_EQ(VLIDAddTemplate(lib.set, &r, nullptr, 1, 0, 0), VLID_E_INVALIDARG);
  Bytes bad = f;
  bad[0] ^= 0xFF;
  r = Record(bad, VLID_KIND_TEMPLATE);
  EXPECT_EQ(VLIDAddTemplate(lib.set, &r, &id, 1, 0, 0), VLID_E_BAD_DATA);
  r = Record(f, VLID_KIND_TEMPLATE);
  r.size = f.size() - 1;
  EXPECT_EQ(VLIDAddTemplate(lib.set, &r, &id, 1, 0, 0), VLID_E_BAD_DATA);
  ASSERT_EQ(VLIDGetIdentificationSetSize(lib.set, &size), VLID_S_OK);
  EXPECT_EQ(size, 0u);
  r = Record(f, VLID_KIND_TEMPLATE);
  EXPECT_EQ(VLIDBeginIdentification(lib.ctx, 1, &r, lib.set), VLID_E_WRONG_KIND);
  EXPECT_EQ(VLIDBeginIdentification(lib.ctx, 0, &r, lib.set), VLID_E_INVALIDARG);

  // Parameters.
  EXPECT_EQ(VLIDSetParameter(lib.ctx, 1, -1), VLID_E_INVALIDARG);
  EXPECT_EQ(VLIDSetParameter(lib.ctx, 1100, 2), VLID_E_INVALIDARG);
  EXPECT_EQ(VLIDSetParameter(lib.ctx, 2, 0), VLID_E_INVALIDARG);
  EXPECT_EQ(VLIDSetParameter(lib.ctx, 1, 0x7FFFFFFF), VLID_S_OK);

  // One search per context until it is ended.
  ASSERT_EQ(lib.Add(0, 1), VLID_S_OK);
  r = Record(Features(0, 2), VLID_KIND_FEATURES);
  ASSERT_EQ(VLIDBeginIdentification(lib.ctx, 1, &r, lib.set), VLID_S_OK);
  EXPECT_EQ(VLIDBeginIdentification(lib.ctx, 1, &r, lib.set), VLID_E_BUSY);
  EXPECT_EQ(VLIDEndIdentificationOrFindingDuplicates(lib.ctx), VLID_S_OK);
  EXPECT_EQ(VLIDEndIdentificationOrFindingDuplicates(lib.ctx), VLID_S_FALSE);
  VLID_CANDIDATE c;
  int32_t status = 0;
  EXPECT_EQ(VLIDGetNextCandidate(lib.ctx, -1, &status, &c), VLID_S_FALSE);
}

TEST(VlidentxTest, SetBookkeeping) {
  Lib lib;
  VLID_SET small = nullptr;
  ASSERT_EQ(VLIDCreateIdentificationSet(1, 2, 2, &small), VLID_S_OK);
  ASSERT_EQ(lib.Add(0, 1, 1, small), VLID_S_OK);
  ASSERT_EQ(lib.Add(1, 1, 1, small), VLID_S_OK);
  EXPECT_EQ(lib.Add(2, 1, 1, small), VLID_E_SET_FULL);
  EXPECT_EQ(lib.Add(1, 2, 1, small), VLID_S_OK) << "the same identity and sample is replaced";
  uint32_t size = 0;
  ASSERT_EQ(VLIDGetIdentificationSetSize(small, &size), VLID_S_OK);
  EXPECT_EQ(size, 2u);
  const VLID_IDENTITY one = Identity(1), other = Identity(9);
  EXPECT_EQ(VLIDIsFingerInIdentificationSet(small, &one, 1), VLID_S_OK);
  EXPECT_EQ(VLIDIsFingerInIdentificationSet(small, &one, 2), VLID_S_FALSE);
  EXPECT_EQ(VLIDIsFingerInIdentificationSet(small, &other, 1), VLID_S_FALSE);
  EXPECT_EQ(VLIDRemoveTemplate(small, &one, 1), VLID_S_OK);
  EXPECT_EQ(VLIDRemoveTemplate(small, &one, 1), VLID_S_FALSE);
  EXPECT_EQ(VLIDIsFingerInIdentificationSet(small, &one, 1), VLID_S_FALSE);
  EXPECT_EQ(VLIDClearIdentificationSet(small), VLID_S_OK);
  ASSERT_EQ(VLIDGetIdentificationSetSize(small, &size), VLID_S_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(VLIDDestroyIdentificationSet(small), VLID_S_OK);
}

TEST(VlidentxTest, AnswersAndParameters) {
  Lib lib;
  for (int f = 0; f < kFingers; ++f) ASSERT_EQ(lib.Add(f, 1, 10 + f), VLID_S_OK);
  ASSERT_EQ(lib.Add(2, 2, 50), VLID_S_OK) << "a second template of finger 2";

  // One probe of finger 2: both its templates, best first, with their figures.
  auto found = lib.Identify({&Features(2, 3)});
  ASSERT_EQ(found.size(), 2u);
  for (const VLID_CANDIDATE& c : found) {
    EXPECT_EQ(c.identity.user[0], 2);
    EXPECT_LE(c.far_, VLID_DEFAULT_THRESHOLD);
    EXPECT_GT(c.frr, 0);
    EXPECT_EQ(c.featureSet, 0);
  }
  EXPECT_LE(found[0].far_, found[1].far_);
  EXPECT_TRUE((found[0].sampleId == 12 && found[1].sampleId == 50) || (found[0].sampleId == 50 && found[1].sampleId == 12));

  // Two probes of the same finger: one answer per (probe, template), or per template with 1100.
  EXPECT_EQ(lib.Identify({&Features(2, 3), &Features(2, 2)}).size(), 4u);
  ASSERT_EQ(VLIDSetParameter(lib.ctx, VLID_PARAM_BEST_PER_SAMPLE, 1), VLID_S_OK);
  found = lib.Identify({&Features(2, 3), &Features(2, 2)});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[0].sampleId, found[1].sampleId);
  EXPECT_EQ(found[0].featureSet, 1) << "the enrolled impression itself is the best";

  // Threshold 0 accepts only a FAP of 0; the largest accepts every comparison.
  ASSERT_EQ(VLIDSetParameter(lib.ctx, VLID_PARAM_THRESHOLD, 0), VLID_S_OK);
  for (const VLID_CANDIDATE& c : lib.Identify({&Features(2, 3)})) EXPECT_EQ(c.far_, 0);
  ASSERT_EQ(VLIDSetParameter(lib.ctx, VLID_PARAM_THRESHOLD, 0x7FFFFFFF), VLID_S_OK);
  EXPECT_EQ(lib.Identify({&Features(2, 3)}).size(), size_t(kFingers + 1));

  // Duplicates of a second set in the first: finger 2's third impression and a stranger.
  ASSERT_EQ(VLIDSetParameter(lib.ctx, VLID_PARAM_THRESHOLD, VLID_DEFAULT_THRESHOLD), VLID_S_OK);
  VLID_SET batch = nullptr;
  ASSERT_EQ(VLIDCreateIdentificationSet(1, 2, 10, &batch), VLID_S_OK);
  const VLID_IDENTITY newcomer = Identity(77);
  VLID_DATA r = Record(Features(2, 3), VLID_KIND_TEMPLATE);
  ASSERT_EQ(VLIDAddTemplate(batch, &r, &newcomer, 5, 0, 0), VLID_S_OK);
  EXPECT_EQ(VLIDBeginFindingDuplicates(lib.ctx, batch, lib.set, 2), VLID_E_INVALIDARG);
  ASSERT_EQ(VLIDBeginFindingDuplicates(lib.ctx, batch, lib.set, VLID_DUPLICATES_ALL_PAIRS), VLID_S_OK);
  std::vector<VLID_DUPLICATE> dups;
  VLID_DUPLICATE d;
  int32_t status = 0;
  while (VLIDGetNextDuplicate(lib.ctx, -1, &status, &d) == VLID_S_OK) dups.push_back(d);
  EXPECT_EQ(VLIDEndIdentificationOrFindingDuplicates(lib.ctx), VLID_S_OK);
  ASSERT_EQ(dups.size(), 2u);
  for (const VLID_DUPLICATE& x : dups) {
    EXPECT_EQ(x.first.user[0], 77);
    EXPECT_EQ(x.firstSampleId, 5);
    EXPECT_EQ(x.second.user[0], 2);
    EXPECT_GE(x.positive, 3);
    EXPECT_GE(x.negative, 0);
  }
  VLIDDestroyIdentificationSet(batch);
}

TEST(VlidentxTest, SetChangesWhileSearchesRun) {
  Lib lib;
  for (int f = 0; f < 4; ++f) ASSERT_EQ(lib.Add(f, 1), VLID_S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 2; ++t)
    searchers.emplace_back([&, t] {
      VLID_CONTEXT ctx = nullptr;
      ASSERT_EQ(VLIDCreateContext(&ctx), VLID_S_OK);
      const VLID_DATA r = Record(Features(t, 2), VLID_KIND_FEATURES);
      while (!stop.load()) {
        ASSERT_EQ(VLIDBeginIdentification(ctx, 1, &r, lib.set), VLID_S_OK);
        VLID_CANDIDATE c;
        int32_t status = 0;
        while (VLIDGetNextCandidate(ctx, -1, &status, &c) == VLID_S_OK) EXPECT_LT(c.identity.user[0], kFingers);
        VLIDEndIdentificationOrFindingDuplicates(ctx);
        ++searches;
        searches.notify_all();
      }
      VLIDDestroyContext(ctx);
    });
  // Adds, replacements and removals on this thread, each round after another search.
  for (int round = 0; round < 40; ++round) {
    const int seen = searches.load();
    const int f = 4 + round % (kFingers - 4);
    ASSERT_EQ(lib.Add(f, 1 + round % 2), VLID_S_OK);
    if (round % 3 == 0) {
      const VLID_IDENTITY id = Identity(uint8_t(f));
      VLIDRemoveTemplate(lib.set, &id, 1);
    }
    searches.wait(seen);
  }
  stop = true;
  for (auto& t : searchers) t.join();

  // A set destroyed while a search holds it: the search ends on what it held.
  VLID_SET doomed = nullptr;
  ASSERT_EQ(VLIDCreateIdentificationSet(1, 2, 100, &doomed), VLID_S_OK);
  for (int f = 0; f < kFingers; ++f) ASSERT_EQ(lib.Add(f, 1, 1, doomed), VLID_S_OK);
  std::thread search([&] {
    VLID_CONTEXT ctx = nullptr;
    VLIDCreateContext(&ctx);
    const VLID_DATA r = Record(Features(1, 2), VLID_KIND_FEATURES);
    for (int i = 0; i < 20; ++i) {
      const VLID_RESULT rc = VLIDBeginIdentification(ctx, 1, &r, doomed);
      EXPECT_TRUE(rc == VLID_S_OK || rc == VLID_E_HANDLE);
      VLIDEndIdentificationOrFindingDuplicates(ctx);
    }
    VLIDDestroyContext(ctx);
  });
  EXPECT_EQ(VLIDDestroyIdentificationSet(doomed), VLID_S_OK);
  search.join();
}

}  // namespace
