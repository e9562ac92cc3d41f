// The enroller set of a registration: one engine enroller per finger, built from the
// host's real engine, fed extracted feature sets.
#include "fingeropstest.h"
#include "vlfingerops/src/registration.h"

namespace fotest {
namespace {

using vlfingerops::CVLRegistration;

class RegistrationTest : public FingerOpsTest {
 protected:
  // Enrolment features of one impression of a generated finger.
  void Features(uint64_t finger, uint64_t impression, CVLBioSample& out) {
    vl::ComPtr<IVLFPEngine> engine;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&engine)), S_OK);
    vl::ComPtr<IVLFPExtractor> extractor;
    ASSERT_EQ(engine->CreateExtractor(extractor.ReleaseAndGetAddressOf()), S_OK);
    const Bytes image = Capture(finger, 256, 360, impression);
    CVLBioSample in(CRYPTOAPI_BLOB{static_cast<DWORD>(image.size()), const_cast<uint8_t*>(image.data())},
                    VL_SAMPLE_TYPE_IMAGE);
    VLExtractQuality q{};
    ASSERT_EQ(extractor->Extract(&in, VL_EXTRACT_PURPOSE_ENROLL, &q, &out), S_OK);
    ASSERT_EQ(q.FeaturesCreated, 1u);
  }
};

TEST_F(RegistrationTest, EachFingerCollectsIntoItsOwnEnroller) {
  CVLRegistration reg;
  for (ULONG f = 0; f < CVLRegistration::kFingers; ++f) ASSERT_NE(reg.GetEnroller(f), nullptr) << f;
  EXPECT_NE(reg.GetEnroller(3), reg.GetEnroller(4));
  reg.StartEnrollment();

  HRESULT last = S_FALSE;
  int sets = 0;
  for (uint64_t i = 1; i <= 8 && last == S_FALSE; ++i, ++sets) {
    CVLBioSample features;
    Features(21, i, features);
    if (HasFatalFailure()) return;
    last = reg.AddToRegister(3, &features);
  }
  ASSERT_EQ(last, S_OK) << "after " << sets << " feature sets";
  ASSERT_GT(sets, 1);

  // Finger 4 collected nothing.
  CVLBioSample none;
  EXPECT_EQ(reg.GetEncodedRegTemplate(4, &none), S_FALSE);
  EXPECT_EQ(none.Data.cbData, 0u);

  CVLBioSample tmpl;
  ASSERT_EQ(reg.GetEncodedRegTemplate(3, &tmpl), S_OK);
  EXPECT_EQ(tmpl.SampleType, VL_SAMPLE_TYPE_REG);
  EXPECT_GT(tmpl.Data.cbData, 0u);
  // Finished: the template stays, and the finger collects a new full set of features
  // (an unfinished enroller refuses every set once it holds enough).
  CVLBioSample again;
  EXPECT_EQ(reg.GetEncodedRegTemplate(3, &again), S_OK);
  last = S_FALSE;
  for (int i = 0; i < sets; ++i) {
    CVLBioSample features;
    Features(21, 20 + i, features);
    if (HasFatalFailure()) return;
    last = reg.AddToRegister(3, &features);
    EXPECT_EQ(last, i + 1 < sets ? S_FALSE : S_OK) << i;
  }
}

TEST_F(RegistrationTest, FingerOutOfRangeAndMissingEnrollers) {
  {
    CVLRegistration reg;
    CVLBioSample s;
    EXPECT_EQ(reg.AddToRegister(10, &s), E_INVALIDARG);
    EXPECT_EQ(reg.GetEncodedRegTemplate(10, &s), E_INVALIDARG);
    EXPECT_EQ(reg.AddToRegister(0xFFFFFFFF, &s), E_INVALIDARG);
  }
  // A host without an engine: every finger is without an enroller.
  StopHost();
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlhost::kSysComponentsKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  ASSERT_EQ(k.DeleteValue(u"Cvlmatcher"), ERROR_SUCCESS);
  StartHost();
  CVLRegistration reg;
  CVLBioSample s;
  for (ULONG f : {0u, 9u}) {
    EXPECT_EQ(reg.GetEnroller(f), nullptr);
    EXPECT_EQ(reg.AddToRegister(f, &s), E_UNEXPECTED) << f;
    EXPECT_EQ(reg.GetEncodedRegTemplate(f, &s), E_UNEXPECTED) << f;
  }
  EXPECT_EQ(reg.AddToRegister(10, &s), E_INVALIDARG);
}

}  // namespace
}  // namespace fotest
