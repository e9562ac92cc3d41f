// Fixture of the verification tests: the host object in this process with the engine,
// the credential store, the policy provider and the test build of the outside services;
// generated users whose fingers are enrolled with the engine's enroller into the fake's
// user database, and captured credentials made by the real get-template operation (a
// client process receives the handles).
//
//   CredentialTest::Enrol(u"alice", {{1, 7101}, {6, 7106}}) stores templates of the
//     prints 7101 and 7106 as fingers 1 and 6 of alice, and a generated payload;
//   Capturer cap(*this); cap.Take(7106) is a credential handle of a genuine impression of
//     that print (impression 5 by default; any print never enrolled is an impostor).
#pragma once
#include <initializer_list>
#include <utility>

#include "capturetest.h"
#include "vlcommon/payload.h"
#include "vlfingerops/helpers/usercredentials.h"
#include "vlfingerops/src/authenticateop.h"
#include "vlfingerops/src/gettemplateop.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/storage.h"
#include "vloutside/fake.h"
#include "vloutside/vloutside.h"

namespace fotest {

// The impression a capture takes unless told: never one of the enrolled impressions.
inline constexpr uint64_t kCaptureImpression = 5;

class CredentialTest : public StoreTest {
 protected:
  // A user of the fake's database.
  vl::ComPtr<IUnknown> User(const char16_t* name, ULONG type = VL_USER_NAME_SAM) {
    vl::ComPtr<IVLUsers> users;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&users)), S_OK);
    vl::ComPtr<IUnknown> u;
    if (users) {
      EXPECT_EQ(users->GetUser(name, type, u.ReleaseAndGetAddressOf()), S_OK);
    }
    return u;
  }

  // An encoded template of a print from impressions 1 to 3, made by the engine's
  // enroller (not protected, as the database keeps templates).
  Bytes Template(uint64_t print) {
    vl::ComPtr<IVLFPEngine> engine;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&engine)), S_OK);
    vl::ComPtr<IVLFPExtractor> extractor;
    vl::ComPtr<IVLFPEnroller> enroller;
    EXPECT_EQ(engine->CreateExtractor(extractor.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(engine->CreateEnroller(enroller.ReleaseAndGetAddressOf()), S_OK);
    if (!extractor || !enroller) return {};
    EXPECT_EQ(enroller->StartEnrollment(), S_OK);
    for (uint64_t i = 1; i <= 3; ++i) {
      Bytes raw = Capture(print, 256, 360, i);
      CVLBioSample image(CRYPTOAPI_BLOB{static_cast<DWORD>(raw.size()), raw.data()}, VL_SAMPLE_TYPE_IMAGE);
      CVLBioSample features;
      VLExtractQuality q{};
      EXPECT_EQ(extractor->Extract(&image, VL_EXTRACT_PURPOSE_ENROLL, &q, &features), S_OK);
      enroller->AddToEnrollment(&features);
    }
    CVLBioSample t;
    EXPECT_EQ(enroller->GetEnrollmentSample(&t), S_OK);
    enroller->FinishEnrollment();
    CHeapBlob enc;
    t.Encode(enc);
    return enc.pbData ? Bytes(enc.pbData, enc.pbData + enc.cbData) : Bytes();
  }

  // Enrols fingers (finger, print) of a user and stores a new payload for the user,
  // which is returned.
  Bytes Enrol(const char16_t* user, std::initializer_list<std::pair<LONG, uint64_t>> fingers,
              ULONG type = VL_USER_NAME_SAM) {
    auto u = User(user, type);
    vl::ComPtr<IVLUserFingerprints> prints;
    vl::ComPtr<IVLUserPayload> payloads;
    EXPECT_EQ(u.As(&prints), S_OK);
    EXPECT_EQ(u.As(&payloads), S_OK);
    if (!prints || !payloads) return {};
    for (const auto& [finger, print] : fingers) {
      Bytes t = Template(print);
      CRYPTOAPI_BLOB b{static_cast<DWORD>(t.size()), t.data()};
      EXPECT_EQ(prints->SetFingerprint(finger, &b), S_OK) << "finger " << finger;
    }
    CHeapBlob payload, pub, sym;
    EXPECT_EQ(GeneratePayload(payload, pub, sym), S_OK);
    EXPECT_EQ(payloads->SetPayload(&payload), S_OK);
    return payload.pbData ? Bytes(payload.pbData, payload.pbData + payload.cbData) : Bytes();
  }

  // A verify-type get-template operation of a caller with its client, capturing
  // impressions into credentials of that caller.
  class Capturer {
   public:
    explicit Capturer(CredentialTest& test, vl::sec::TokenPtr caller = SystemCaller()) {
      EXPECT_EQ(vl::CreateComInstance<vlfingerops::CVLGetTemplateOp>(op_.ReleaseAndGetAddressOf()), S_OK);
      if (!op_) return;
      auto scope = As(std::move(caller));
      OP_PARAMS_SUBSCRIBE params{2, static_cast<ULONG>(getpid()), GUID{}};
      EXPECT_EQ(op_->CreateOperation(client_.Proxy(), &params, nullptr, 0, 0, VL_SAMPLE_TYPE_VERIFY), S_OK);
      op_.As(&events_);
    }
    // The handle of a credential of one impression of a print; 0 on failure.
    DWORD Take(uint64_t print, uint64_t impression = kCaptureImpression) {
      if (!events_) return 0;
      const ReaderEvent capture = Transferred(Capture(print, 256, 360, impression));
      EXPECT_EQ(capture.To(events_.Get()), S_OK);
      client_.Next();  // the forwarded capture
      client_.Next();  // the quality
      auto done = client_.Next();
      if (done->Count() != 2 || done->Params()[1].EvParamID != PRMID_TEMPLATE ||
          done->Params()[1].EvValue.VarType != VLVAR_ULONG) {
        ADD_FAILURE() << "no credential handle";
        return 0;
      }
      return done->Params()[1].EvValue.ulVal;
    }

   private:
    Client client_;
    vl::ComPtr<IVLGetTemplateOp> op_;
    vl::ComPtr<IVLDataCallback> events_;
  };

  // Credential store calls as the system account.
  HRESULT StoreGet(DWORD handle) {
    vl::ComPtr<IVLCredentialStorage> store;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&store)), S_OK);
    auto scope = As(SystemCaller());
    CRYPTOAPI_BLOB b{};
    HRESULT hr = store->GetCredential(handle, &b);
    CoTaskMemFree(b.pbData);
    return hr;
  }
  // The encoded credential under a handle (empty when the store refuses).
  Bytes StoreBytes(DWORD handle) {
    vl::ComPtr<IVLCredentialStorage> store;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&store)), S_OK);
    auto scope = As(SystemCaller());
    CRYPTOAPI_BLOB b{};
    EXPECT_EQ(store->GetCredential(handle, &b), S_OK);
    Bytes out = b.pbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes();
    CoTaskMemFree(b.pbData);
    return out;
  }
  // The secret of the credential under a handle (a capture's feature set).
  Bytes StoreSecret(DWORD handle) {
    const Bytes encoded = StoreBytes(handle);
    CRYPTOAPI_BLOB b{static_cast<DWORD>(encoded.size()), const_cast<uint8_t*>(encoded.data())};
    CVLCredential c;
    EXPECT_EQ(c.Decode(&b), S_OK);
    return c.Secret.pbData ? Bytes(c.Secret.pbData, c.Secret.pbData + c.Secret.cbData) : Bytes();
  }
  // A credential put in directly, without an owner: types the capture does not make, or
  // a captured one again with a fresh life (captures under a slow build can outlast the
  // store's 61 s before a test gets to use them all).
  DWORD StoreAdd(const Bytes& encoded) {
    vl::ComPtr<IVLCredentialStorage> store;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&store)), S_OK);
    auto scope = As(SystemCaller());
    CRYPTOAPI_BLOB b{static_cast<DWORD>(encoded.size()), const_cast<uint8_t*>(encoded.data())};
    DWORD handle = 0;
    EXPECT_EQ(store->AddCredential(nullptr, &b, &handle), S_OK);
    return handle;
  }
  DWORD StoreAdd(const CVLCredential& credential) {
    CHeapBlob enc;
    credential.Encode(enc);
    return StoreAdd(enc.pbData ? Bytes(enc.pbData, enc.pbData + enc.cbData) : Bytes());
  }

  // The calls the fake saw of a method.
  size_t Calls(const char* method) {
    std::vector<OutsideCall> calls;
    EXPECT_EQ(fake_->History(calls), S_OK);
    size_t n = 0;
    for (const auto& c : calls) n += c.method == method;
    return n;
  }
};

// The credential fixture with a verification component.
class AuthenticateOpTest : public CredentialTest {
 protected:
  void SetUp() override {
    CredentialTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(vl::CreateComInstance<vlfingerops::CVLAuthenticateOp>(auth_.ReleaseAndGetAddressOf()), S_OK);
  }
  void TearDown() override {
    auth_.Reset();
    CredentialTest::TearDown();
  }

  vl::ComPtr<IVLAuthenticateOp> auth_;
};

}  // namespace fotest
