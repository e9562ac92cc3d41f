// The enroller against the spy matching library: its state table, the template handed
// out, refused samples, failures of the build, and the sets as the library reads them.
#include "enginetest.h"
#include "vlmatcher/tests/spies/spy.h"

using namespace vltest;
using vlspy::FeatureSet;

namespace {

constexpr GUID kForeignVendor = vl::GuidLiteral("11111111-2222-3333-4444-555555555555");

vlspy::MatchSpy& Spy() {
  static auto* spy = reinterpret_cast<vlspy::MatchSpy* (*)()>(LibraryExport("libvlmatchx.so", "vlspy_matchx"))();
  return *spy;
}

class EnrollerSpyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Spy().Reset();
    enroller_ = Enroller();
  }
  HRESULT Add(uint8_t id, size_t size = 16) {
    InSample s(FeatureSet(id, 1.0, size));
    return enroller_->AddToEnrollment(&s);
  }
  size_t Builds() { return Spy().record.Of("MC_generateRegFeatures").size(); }
  vl::ComPtr<IVLFPEnroller> enroller_;
};

TEST_F(EnrollerSpyTest, StateTableWithFourSets) {
  // Idle: nothing is stored before a start.
  EXPECT_EQ(Add(1), S_FALSE);
  OutSample none;
  none.SampleType = 55;
  EXPECT_EQ(enroller_->GetEnrollmentSample(&none), S_FALSE);
  EXPECT_EQ(none.SampleType, 55);

  ASSERT_EQ(enroller_->StartEnrollment(), S_OK);
  EXPECT_EQ(Add(1), S_FALSE);
  EXPECT_EQ(Add(2), S_FALSE);
  EXPECT_EQ(Add(3), S_FALSE);
  EXPECT_EQ(Builds(), 0u);
  EXPECT_EQ(Add(4), S_OK);
  EXPECT_EQ(Add(5), S_FALSE) << "full: nothing more is stored";
  ASSERT_EQ(Builds(), 1u);

  auto build = Spy().record.Of("MC_generateRegFeatures").at(0);
  EXPECT_EQ(build.args, (std::vector<int64_t>{0, 4, 16, 48}));  // option, count, set size, template length
  ASSERT_EQ(build.blobs.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(build.blobs[size_t(i)], FeatureSet(uint8_t(i + 1))) << "in the order added";
  EXPECT_EQ(Spy().record.Of("MC_getFeaturesLen").at(0).args, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(build.context, Spy().record.Of("MC_createContext").at(0).context);

  OutSample t;
  ASSERT_EQ(enroller_->GetEnrollmentSample(&t), S_OK);
  ExpectProducedHeader(t, VL_SAMPLE_TYPE_REG);
  EXPECT_EQ(t.Copy(), Bytes(48, 0x7E));
  // Every call hands out a new copy; finishing keeps the template.
  OutSample t2;
  ASSERT_EQ(enroller_->FinishEnrollment(), S_OK);
  ASSERT_EQ(enroller_->GetEnrollmentSample(&t2), S_OK);
  EXPECT_NE(t2.Data.pbData, t.Data.pbData);
  EXPECT_EQ(t2.Copy(), t.Copy());
  // After a finish the enroller collects again (the count stays), keeping the old
  // template until a new one is built.
  EXPECT_EQ(Add(6), S_FALSE);
  OutSample t3;
  EXPECT_EQ(enroller_->GetEnrollmentSample(&t3), S_OK);

  // A start drops the template.
  ASSERT_EQ(enroller_->StartEnrollment(), S_OK);
  OutSample t4;
  EXPECT_EQ(enroller_->GetEnrollmentSample(&t4), S_FALSE);
  EXPECT_EQ(t4.Data.pbData, nullptr);
  EXPECT_EQ(enroller_->GetEnrollmentSample(nullptr), E_INVALIDARG);
  EXPECT_EQ(enroller_->AddToEnrollment(nullptr), E_INVALIDARG);
}

TEST_F(EnrollerSpyTest, ForeignVendorIsRefusedAndDoesNotCount) {
  Spy().needed = 2;
  ASSERT_EQ(enroller_->StartEnrollment(), S_OK);
  EXPECT_EQ(Add(1), S_FALSE);
  InSample foreign(FeatureSet(9), VL_SAMPLE_TYPE_ALL_PURPOSE, kForeignVendor);
  EXPECT_EQ(enroller_->AddToEnrollment(&foreign), E_INVALIDARG);
  EXPECT_EQ(Builds(), 0u);
  // Any sample type of the right vendor counts.
  InSample other(FeatureSet(2), 13);
  EXPECT_EQ(enroller_->AddToEnrollment(&other), S_OK);
  auto build = Spy().record.Of("MC_generateRegFeatures").at(0);
  EXPECT_EQ(build.blobs.at(0)[0], 1);
  EXPECT_EQ(build.blobs.at(1)[0], 2);
}

TEST_F(EnrollerSpyTest, ShorterSetReachesTheLibraryZeroPadded) {
  Spy().needed = 3;
  ASSERT_EQ(enroller_->StartEnrollment(), S_OK);
  EXPECT_EQ(Add(1, 16), S_FALSE);
  EXPECT_EQ(Add(2, 6), S_FALSE);   // shorter than the last
  EXPECT_EQ(Add(3, 24), S_OK);     // the size the library is given for every set
  auto build = Spy().record.Of("MC_generateRegFeatures").at(0);
  EXPECT_EQ(build.args[2], 24);
  ASSERT_EQ(build.blobs.size(), 3u);
  Bytes padded = FeatureSet(2, 1.0, 6);
  padded.resize(24, 0);
  EXPECT_EQ(build.blobs[1], padded);
  Bytes first = FeatureSet(1, 1.0, 16);
  EXPECT_EQ(Bytes(build.blobs[0].begin(), build.blobs[0].begin() + 16), first);
  EXPECT_EQ(build.blobs[2], FeatureSet(3, 1.0, 24));
}

TEST_F(EnrollerSpyTest, BuildFailures) {
  struct Case {
    const char* what;
    FT_RETCODE settingsRc, lenRc, generateRc;
    uint32_t templateLength;
    int32_t done;
    HRESULT start, last;
  } cases[] = {
      {"settings fail", 2, 0, 0, 48, 1, HRESULT(0x8007054F), S_FALSE},
      {"length fails", 0, 4, 0, 48, 1, S_OK, HRESULT(0x8007054F)},
      {"length 0", 0, 0, 0, 0, 1, S_OK, E_FAIL},
      {"build fails", 0, 0, 5, 48, 1, S_OK, HRESULT(0x8007054F)},
      {"not done", 0, 0, 0, 48, 0, S_OK, E_FAIL},
      {"warning", 0, 0, 1, 48, 1, S_OK, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spy().Reset();
    enroller_ = Enroller();
    Spy().needed = 2;
    Spy().settingsRc = c.settingsRc;
    Spy().lenRc = c.lenRc;
    Spy().generateRc = c.generateRc;
    Spy().templateLength = c.templateLength;
    Spy().done = c.done;
    EXPECT_EQ(enroller_->StartEnrollment(), c.start);
    EXPECT_EQ(Add(1), S_FALSE);
    EXPECT_EQ(Add(2), c.last);
    // Full after the set that reached the count, whatever the build gave.
    EXPECT_EQ(Add(3), S_FALSE);
    OutSample t;
    EXPECT_EQ(enroller_->GetEnrollmentSample(&t), c.last == S_OK ? S_OK : S_FALSE);
  }
}

TEST_F(EnrollerSpyTest, ContextLifeAndCreationFailure) {
  EXPECT_EQ(Spy().record.Names(), (std::vector<std::string>{"MC_init", "MC_createContext"}));
  const void* ctx = Spy().record.Of("MC_createContext").at(0).context;
  Spy().record.Clear();
  enroller_.Reset();
  auto names = Spy().record.Names();
  EXPECT_EQ(names, (std::vector<std::string>{"MC_closeContext", "MC_terminate"}));
  EXPECT_EQ(Spy().record.Of("MC_closeContext").at(0).context, ctx);

  Spy().initRc = 3;
  vl::ComPtr<IVLFPEnroller> e;
  EXPECT_EQ(engine_->CreateEnroller(Out(e)), E_OUTOFMEMORY);
  EXPECT_FALSE(e);

  // A context made later (the library warned at creation) gets the default level first.
  Spy().Reset();
  Spy().createRc = 1;
  ASSERT_EQ(engine_->CreateEnroller(Out(e)), S_OK);
  Spy().createRc = 0;
  Spy().needed = 1;
  ASSERT_EQ(e->StartEnrollment(), S_OK);
  InSample s(FeatureSet(1));
  ASSERT_EQ(e->AddToEnrollment(&s), S_OK);
  ASSERT_EQ(Spy().levels.size(), 1u);
  EXPECT_DOUBLE_EQ(Spy().levels[0].second, 0.0009999999747378752);
  EXPECT_EQ(Spy().levels[0].first, Spy().record.Of("MC_generateRegFeatures").at(0).context);
}

}  // namespace
