// The extractor against the spy extraction library: return codes, purpose to mode with
// AllowIncomplete, quality clamps, refused inputs, output sample, the Core key.
#include "enginetest.h"
#include "vlcommon/regkeys.h"
#include "vlmatcher/tests/spies/spy.h"
#include "vlplatform/registry.h"

using namespace vltest;

namespace {

using vlcore::kCoreKey;
constexpr HRESULT kFail = HRESULT(0x8007054F);  // ERROR_INTERNAL_ERROR

vlspy::FeatSpy& Spy() {
  static auto* spy = reinterpret_cast<vlspy::FeatSpy* (*)()>(LibraryExport("libvlfeatx.so", "vlspy_featx"))();
  return *spy;
}

class ExtractorSpyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Spy().Reset();
  }
  // One extraction of a small raw image; the spy's record starts empty.
  HRESULT Extract(LONG purpose, VLExtractQuality* q, OutSample* out, int32_t type = VL_SAMPLE_TYPE_IMAGE) {
    InSample image(Bytes(40, 0x11), type);
    Spy().record.Clear();
    return extractor_->Extract(&image, purpose, q, out);
  }
  int32_t LastMode() {
    auto calls = Spy().record.Of("FX_extractFeatures");
    return calls.empty() ? -1 : int32_t(calls.back().args[1]);
  }
  vl::ComPtr<IVLFPExtractor> extractor_;
};

TEST_F(ExtractorSpyTest, CreationBindsOneContextAndReleaseClosesIt) {
  extractor_ = Extractor();
  EXPECT_EQ(Spy().record.Names(), (std::vector<std::string>{"FX_init", "FX_createContext"}));
  const void* ctx = Spy().record.Of("FX_createContext").at(0).context;
  VLExtractQuality q{};
  OutSample out;
  ASSERT_EQ(Extract(2, &q, &out), S_OK);
  EXPECT_EQ(Spy().record.Of("FX_extractFeatures").at(0).context, ctx);
  Spy().record.Clear();
  extractor_.Reset();
  EXPECT_EQ(Spy().record.Names(), (std::vector<std::string>{"FX_closeContext", "FX_terminate"}));

  // A library that cannot be initialised, or whose context fails, fails the creation.
  for (int which = 0; which < 2; ++which) {
    Spy().Reset();
    (which == 0 ? Spy().initRc : Spy().createRc) = 3;
    vl::ComPtr<IVLFPExtractor> p;
    EXPECT_EQ(engine_->CreateExtractor(Out(p)), E_OUTOFMEMORY);
    EXPECT_FALSE(p);
  }
  // A warning on the context leaves the creation successful; the context is made at the
  // first extraction.
  Spy().Reset();
  Spy().createRc = 1;
  ASSERT_EQ(engine_->CreateExtractor(Out(extractor_)), S_OK);
  EXPECT_EQ(Spy().record.Names(), (std::vector<std::string>{"FX_init", "FX_createContext", "FX_terminate"}));
  Spy().createRc = 0;
  OutSample out2;
  ASSERT_EQ(Extract(2, &q, &out2), S_OK);
  EXPECT_EQ(Spy().record.Names(), (std::vector<std::string>{"FX_getFeaturesLen", "FX_init", "FX_createContext",
                                                            "FX_extractFeatures"}));
}

TEST_F(ExtractorSpyTest, ReturnCodeTable) {
  extractor_ = Extractor();
  struct Case {
    FT_RETCODE rc;
    HRESULT want;
  } cases[] = {{0, S_OK},  {1, S_OK},       {8, S_OK},       {9, S_OK},        {11, S_OK},       {12, S_OK},
               {2, kFail}, {3, kFail},      {4, kFail},      {7, kFail},       {-1, kFail},      {13, kFail}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    // On the extraction: a warning goes on as success (features handed out), a failure
    // ends the call with the qualities written and nothing handed out.
    Spy().extractRc = c.rc;
    Spy().lenRc = 0;
    VLExtractQuality q{9, 9, 9};
    OutSample out;
    EXPECT_EQ(Extract(2, &q, &out), c.want);
    EXPECT_EQ(q.ImageQuality, 1u);
    EXPECT_EQ(q.FeaturesCreated, SUCCEEDED(c.want) ? 1u : 0u);
    EXPECT_EQ(out.Data.pbData != nullptr, SUCCEEDED(c.want));
    // On the length: a failure ends the call before the extraction, quality preset.
    Spy().extractRc = 0;
    Spy().lenRc = c.rc;
    VLExtractQuality q2{9, 9, 9};
    OutSample out2;
    EXPECT_EQ(Extract(2, &q2, &out2), c.want);
    if (FAILED(c.want)) {
      EXPECT_TRUE(Spy().record.Of("FX_extractFeatures").empty());
      EXPECT_EQ(q2.ImageQuality, 5u);
      EXPECT_EQ(q2.FeatureQuality, 3u);
      EXPECT_EQ(q2.FeaturesCreated, 0u);
    }
  }
}

TEST_F(ExtractorSpyTest, PurposeToModeWithAllowIncomplete) {
  extractor_ = Extractor();
  struct Case {
    const char* setting;  // nullptr: value missing
    LONG purpose;
    int32_t mode;
  } cases[] = {
      {nullptr, 1, 0}, {nullptr, 2, 2}, {nullptr, 3, 2}, {nullptr, 5, 2}, {nullptr, 7, 2},
      {nullptr, -1, 2}, {nullptr, 4, 4}, {"1", 4, 4},    {"7", 4, 4},    {"0", 4, 3},
      {"0", 1, 0},     {"0", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "missing") + " purpose " + std::to_string(c.purpose));
    vl::RegKey key;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kCoreKey, vl::KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    if (c.setting) {
      DWORD v = DWORD(std::atoi(c.setting));
      ASSERT_EQ(key.SetValue(u"AllowIncomplete", vl::REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
    } else {
      key.DeleteValue(u"AllowIncomplete");
    }
    VLExtractQuality q{};
    OutSample out;
    ASSERT_EQ(Extract(c.purpose, &q, &out), S_OK);
    EXPECT_EQ(LastMode(), c.mode);
    EXPECT_EQ(Spy().record.Of("FX_getFeaturesLen").at(0).args[0], c.mode);
    ExpectProducedHeader(out, VL_SAMPLE_TYPE_ALL_PURPOSE);  // type 5 for every purpose
  }
}

TEST_F(ExtractorSpyTest, MissingCoreKeyIsCreatedAndCountsAsAllowIncomplete) {
  extractor_ = Extractor();
  vl::RegKey key;
  ASSERT_NE(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kCoreKey, vl::KEY_READ, key), ERROR_SUCCESS);
  VLExtractQuality q{};
  OutSample out;
  ASSERT_EQ(Extract(4, &q, &out), S_OK);
  EXPECT_EQ(LastMode(), 4);
  EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kCoreKey, vl::KEY_READ, key), ERROR_SUCCESS);
}

TEST_F(ExtractorSpyTest, QualityClampsAndOutputSample) {
  extractor_ = Extractor();
  struct Case {
    int32_t image, feature;
    ULONG wantImage, wantFeature;
  } cases[] = {{9, 7, 5, 3}, {0, 0, 0, 0}, {4, 4, 4, 4}, {-1, -1, 5, 3}, {5, 3, 5, 3}, {2, 1, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Spy().imageQuality = c.image;
    Spy().featureQuality = c.feature;
    VLExtractQuality q{};
    OutSample out;
    ASSERT_EQ(Extract(2, &q, &out), S_OK);
    EXPECT_EQ(q.ImageQuality, c.wantImage);
    EXPECT_EQ(q.FeatureQuality, c.wantFeature);
  }
  // The output's size is the announced length even when the library wrote fewer bytes.
  Spy().imageQuality = 1, Spy().featureQuality = 0;
  Spy().length = 40;
  Spy().written = 10;
  VLExtractQuality q{};
  OutSample out;
  ASSERT_EQ(Extract(1, &q, &out), S_OK);
  EXPECT_EQ(q.FeaturesCreated, 1u);
  ExpectProducedHeader(out, VL_SAMPLE_TYPE_ALL_PURPOSE);
  ASSERT_EQ(out.Data.cbData, 40u);
  Bytes want(40, 0);
  std::fill(want.begin(), want.begin() + 10, 0xA5);
  EXPECT_EQ(out.Copy(), want);
  EXPECT_EQ(Spy().record.Of("FX_extractFeatures").at(0).args[2], 40);  // buffer length given

  // features-ok other than 1: S_OK, qualities, flag 0, the record untouched.
  for (int32_t ok : {0, 2}) {
    Spy().featuresOk = ok;
    VLExtractQuality q2{};
    OutSample untouched;
    untouched.SampleType = 77;
    ASSERT_EQ(Extract(2, &q2, &untouched), S_OK);
    EXPECT_EQ(q2.FeaturesCreated, 0u);
    EXPECT_EQ(q2.ImageQuality, 1u);
    EXPECT_EQ(untouched.SampleType, 77);
    EXPECT_EQ(untouched.Data.pbData, nullptr);
  }
}

TEST_F(ExtractorSpyTest, RefusedBeforeAnyLibraryCall) {
  extractor_ = Extractor();
  VLExtractQuality q{7, 7, 7};
  OutSample out;
  // A feature set (type 5) or any other type given as the image; purpose 0.
  for (int32_t type : {5, 1, 6, 13, 11}) {
    EXPECT_EQ(Extract(2, &q, &out, type), E_INVALIDARG) << type;
    EXPECT_TRUE(Spy().record.Names().empty()) << type;
  }
  EXPECT_EQ(Extract(0, &q, &out), E_INVALIDARG);
  EXPECT_TRUE(Spy().record.Names().empty());
  // Null pointers leave the quality untouched.
  InSample image(Bytes(8, 1), VL_SAMPLE_TYPE_IMAGE);
  InSample empty(Bytes{}, VL_SAMPLE_TYPE_IMAGE);
  EXPECT_EQ(extractor_->Extract(nullptr, 2, &q, &out), E_INVALIDARG);
  EXPECT_EQ(extractor_->Extract(&empty, 2, &q, &out), E_INVALIDARG);
  EXPECT_EQ(extractor_->Extract(&image, 2, nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(extractor_->Extract(&image, 2, &q, nullptr), E_INVALIDARG);
  EXPECT_EQ(q.ImageQuality, 7u);
  EXPECT_TRUE(Spy().record.Names().empty());
  EXPECT_EQ(out.Data.pbData, nullptr);
}

TEST_F(ExtractorSpyTest, EngineInfoAndCreateArguments) {
  VLEngineInfo a{}, b{};
  ASSERT_EQ(engine_->GetEngineInfo(&a), S_OK);
  ASSERT_EQ(engine_->GetEngineInfo(&b), S_OK);
  EXPECT_EQ(a.BioType, 2u);
  EXPECT_TRUE(vl::GuidEquals(a.VendorID, VL_BIO_FORMAT_OWNER));
  EXPECT_EQ(a.Reserved, 0u);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(engine_->GetEngineInfo(nullptr), E_INVALIDARG);
  EXPECT_EQ(engine_->CreateExtractor(nullptr), E_INVALIDARG);
  EXPECT_EQ(engine_->CreateMatcher(nullptr), E_INVALIDARG);
  EXPECT_EQ(engine_->CreateEnroller(nullptr), E_INVALIDARG);
  EXPECT_EQ(engine_->CreateIdentificatore(nullptr), E_INVALIDARG);
  // Each call makes a new object.
  auto x = Extractor(), y = Extractor();
  EXPECT_NE(x.Get(), y.Get());
}

}  // namespace
