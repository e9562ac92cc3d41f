// Fixture of the fingerprint operation tests: the host object in this process in a fresh
// VL_ROOT with the real policy provider and the real engine (libvlmatcher.so over the
// stand-ins) as system components, a capture operation object built from the module's
// classes, generated captures, and sample helpers.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "opsamples.h"
#include "vlhostproc/src/hostkeys.h"
#include "vlinterfaces/devicecontract.h"
#include "vlinterfaces/fpengine.h"
#include "vlplatform/paths.h"
#include "vlserverinfo/tests/support/policytest.h"

namespace fotest {

inline const std::string kEngine = VL_MATCHER_MODULE;

// What the host makes at its first start in a root is most of a case's set-up: three RSA
// keys (its own, and those of the root and loopback certificates). The first case of a
// program keeps the host id with the key and certificate folders; every later case's
// root starts with a copy, and its host opens them as a host started before would.
class HostKeys {
 public:
  static HostKeys& Kept() {
    static HostKeys kept;
    return kept;
  }
  ~HostKeys() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Into the current root, before its host starts; nothing before the first Keep.
  void Restore() const {
    if (hostId_.empty()) return;
    namespace fs = std::filesystem;
    const std::string state = vl::paths::StateDir();
    for (const char* sub : {"keys", "certs"}) {
      std::error_code ec;
      fs::copy(dir_ + "/" + sub, state + "/" + sub, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      ASSERT_FALSE(ec) << sub << ": " << ec.message();
    }
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlhost::kHostKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetBinary(vlhost::kHostIdValue, hostId_.data(), hostId_.size()), ERROR_SUCCESS);
  }
  // From the current root, once its host has started.
  void Keep() {
    if (!hostId_.empty()) return;
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/vltest-hostkeys.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string state = vl::paths::StateDir();
    for (const char* sub : {"keys", "certs"}) {
      std::error_code ec;
      fs::copy(state + "/" + sub, dir_ + "/" + sub, fs::copy_options::recursive, ec);
      ASSERT_FALSE(ec) << sub << ": " << ec.message();
    }
    const auto id = vl::GuidToNetworkBytes(vlhost::ReadHostId());
    hostId_.assign(id.begin(), id.end());
  }

 private:
  std::string dir_;
  std::vector<uint8_t> hostId_;
};

class FingerOpsTest : public vltest::PolicyTest {
 protected:
  void AddComponents() override {
    PolicyTest::AddComponents();
    HostKeys::Kept().Restore();
    AddSystem(u"Cvlmatcher", CLSID_vlmatcher, kEngine);
  }
  void SetUp() override {
    PolicyTest::SetUp();
    if (HasFatalFailure()) return;
    HostKeys::Kept().Keep();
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
