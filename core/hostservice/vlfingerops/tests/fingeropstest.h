// Fixture of the fingerprint operation tests: the host object in this process in a fresh
// VL_ROOT with the real policy provider and the real engine (libvlmatcher.so over the
// stand-ins) as system components, a capture operation object built from the module's
// classes, generated captures, and sample helpers.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opsamples.h"
#include "vlinterfaces/devicecontract.h"
#include "vlinterfaces/fpengine.h"
#include "vlserverinfo/tests/support/policytest.h"

namespace fotest {

inline const std::string kEngine = VL_MATCHER_MODULE;

class FingerOpsTest : public vltest::PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    if (HasFatalFailure()) return;
    StopHost();
    AddSystem(u"Cvlmatcher", CLSID_vlmatcher, kEngine);
    StartHost();
  }

  static void SetPolicy(std::u16string_view name, DWORD value) { SetDword(vltest::Source::Of(vltest::Source::Local), name, value); }

  // An operation prepared by the system account for the requested type.
  vl::ComPtr<IVLGetTemplateOp> Prepared(LONG requested, CTestCaptureOp** raw, IUnknown* client = nullptr,
                                        ULONG priority = 2) {
    auto op = NewOp(raw);
    auto scope = As(SystemCaller());
    OP_PARAMS_SUBSCRIBE params{priority, static_cast<ULONG>(getpid()), GUID{}};
    EXPECT_EQ(op->CreateOperation(client, &params, nullptr, 0, 0, requested), S_OK) << "type " << requested;
    return op;
  }

  // Features of a raw image straight from the engine's extractor.
  Bytes EngineFeatures(const Bytes& image, LONG purpose) {
    vl::ComPtr<IVLFPEngine> engine;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&engine)), S_OK);
    vl::ComPtr<IVLFPExtractor> extractor;
    EXPECT_EQ(engine->CreateExtractor(extractor.ReleaseAndGetAddressOf()), S_OK);
    CVLBioSample in(CRYPTOAPI_BLOB{static_cast<DWORD>(image.size()), const_cast<uint8_t*>(image.data())},
                    VL_SAMPLE_TYPE_IMAGE);
    CVLBioSample out;
    VLExtractQuality q{};
    EXPECT_EQ(extractor->Extract(&in, purpose, &q, &out), S_OK);
    EXPECT_EQ(q.FeaturesCreated, 1u);
    return out.Data.pbData ? Bytes(out.Data.pbData, out.Data.pbData + out.Data.cbData) : Bytes();
  }
};

}  // namespace fotest
