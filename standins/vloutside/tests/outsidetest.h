// Fixture of the stand-in's tests: the host object in this process with the test build
// of the stand-in and the fingerprint engine aggregated, started and stopped (a host
// restart) on demand, and helpers for templates and feature sets of generated fingers.
#pragma once
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fpsynth/fpsynth.h"
#include "vlhostproc/tests/hosttest.h"
#include "vlinterfaces/fpengine.h"
#include "vlinterfaces/outside.h"
#include "vloutside/fake.h"

namespace vloutsidetest {

using Bytes = std::vector<uint8_t>;

inline HRESULT RegisterModule(const std::string& path) {
  void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!m) return E_FAIL;
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m, "DllRegisterServer"));
  return reg ? reg() : E_FAIL;
}

// CoTaskMem bytes of an out blob, freed.
inline std::string Take(CRYPTOAPI_BLOB& b) {
  std::string s = b.pbData ? std::string(reinterpret_cast<char*>(b.pbData), b.cbData) : std::string();
  CoTaskMemFree(b.pbData);
  b = CRYPTOAPI_BLOB{};
  return s;
}

// A blob over bytes that outlive it (a literal or a named string).
inline CRYPTOAPI_BLOB In(const std::string& s) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}
inline CRYPTOAPI_BLOB In(std::string&&) = delete;
template <size_t N>
CRYPTOAPI_BLOB In(const char (&s)[N]) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(N - 1), reinterpret_cast<BYTE*>(const_cast<char*>(s))};
}

class OutsideTest : public vltest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(RegisterModule(VL_OUTSIDE_FAKE), S_OK);
    AddSystem(u"vlmatcher", CLSID_vlmatcher, VL_MATCHER_MODULE);
    StartHost();
  }
  void TearDown() override {
    StopHost();
    HostTest::TearDown();
  }
  void StartHost() {
    RegisterHost();
    ASSERT_EQ(CreateHost(host_), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&init_)), S_OK);
    ASSERT_EQ(init_->Init(), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&fake_)), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&users_)), S_OK);
  }
  void StopHost() {
    fake_.Reset();
    users_.Reset();
    if (init_) init_->Term();
    init_.Reset();
    host_.Reset();
    RevokeHost();
  }
  std::string StoreFile() {
    std::string path;
    EXPECT_EQ(fake_->StorePath(path), S_OK);
    return path;
  }
  vl::ComPtr<IUnknown> User(const char16_t* name, ULONG type = VL_USER_NAME_SAM) {
    vl::ComPtr<IUnknown> u;
    EXPECT_EQ(users_->GetUser(name, type, u.GetAddressOf()), S_OK);
    return u;
  }
  template <class I>
  vl::ComPtr<I> As(const vl::ComPtr<IUnknown>& u) {
    vl::ComPtr<I> p;
    EXPECT_EQ(u->QueryInterface(IID_PPV_ARGS(&p)), S_OK);
    return p;
  }

  // ---- generated fingers through the host's engine ----
  vl::ComPtr<IVLFPEngine> Engine() {
    vl::ComPtr<IVLFPEngine> e;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&e)), S_OK);
    return e;
  }
  // Features of one impression as an engine sample (CoTaskMem data the caller frees).
  void Extract(uint64_t finger, uint64_t impression, LONG purpose, VL_BIO_SAMPLE& out) {
    vl::ComPtr<IVLFPExtractor> x;
    ASSERT_EQ(Engine()->CreateExtractor(x.GetAddressOf()), S_OK);
    fpsynth::ReaderWords words;
    std::vector<uint8_t> raw = fpsynth::MakeRawImage(finger, impression, fpsynth::Preset::Standard, 256, 360, words);
    CVLBioSample image(CRYPTOAPI_BLOB{static_cast<DWORD>(raw.size()), raw.data()}, VL_SAMPLE_TYPE_IMAGE);
    VLExtractQuality q{};
    out = VL_BIO_SAMPLE{};
    ASSERT_EQ(x->Extract(&image, purpose, &q, &out), S_OK);
    ASSERT_EQ(q.FeaturesCreated, 1u);
  }
  // An encoded, unprotected template of a finger from three impressions.
  std::string Template(uint64_t finger) {
    vl::ComPtr<IVLFPEnroller> en;
    EXPECT_EQ(Engine()->CreateEnroller(en.GetAddressOf()), S_OK);
    EXPECT_EQ(en->StartEnrollment(), S_OK);
    for (uint64_t i = 1; i <= 3; ++i) {
      CVLBioSample f;
      Extract(finger, i, VL_EXTRACT_PURPOSE_ENROLL, f);
      en->AddToEnrollment(&f);
    }
    CVLBioSample t;
    EXPECT_EQ(en->GetEnrollmentSample(&t), S_OK);
    en->FinishEnrollment();
    CHeapBlob enc;
    t.Encode(enc);
    return std::string(reinterpret_cast<char*>(enc.pbData), enc.cbData);
  }
  // A feature set as a capture stores it: encoded and protected.
  std::string Features(uint64_t finger, uint64_t impression) {
    CVLBioSample f;
    Extract(finger, impression, VL_EXTRACT_PURPOSE_VERIFY, f);
    f.Protect();
    CHeapBlob enc;
    f.Encode(enc);
    return std::string(reinterpret_cast<char*>(enc.pbData), enc.cbData);
  }

  vl::ComPtr<IUnknown> host_;
  vl::ComPtr<IVLComponentInit> init_;
  vl::ComPtr<IVLOutsideFake> fake_;
  vl::ComPtr<IVLUsers> users_;
};

}  // namespace vloutsidetest
