// Fixture of the registration tests: the capture fixture with the credential store and
// the fake outside services, the engine building a template from two feature sets,
// registration operations with their pending list in reach, and the fake's database.
#pragma once
#include <cstdlib>

#include "capturetest.h"
#include "vlfingerops/src/registerop.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/storage.h"
#include "vlplatform/identity.h"
#include "vloutside/fake.h"

namespace fotest {

// Two feature sets per template (read by the matching library at its first start).
inline const bool kTwoFeatureSets = (setenv("VLMATCHX_FEATURE_SETS", "2", 1), true);

// The registration operation with its pending list in reach.
class CTestRegisterOp : public vlfingerops::CVLRegisterOp {
 public:
  std::vector<vlfingerops::CTemplateObject> Pending() const { return m_templates.Entries(); }
  bool Created() const { return m_created; }
  const std::u16string& User() const { return m_userName; }
  Bytes Payload() const { return Bytes(m_payload.Data(), m_payload.Data() + m_payload.Size()); }
};

// The template inside a pending entry, unscrambled.
inline Bytes OpenTemplate(const CRYPTOAPI_BLOB& encoded) {
  CVLBioSample s;
  EXPECT_EQ(s.Decode(&encoded), S_OK);
  s.Unprotect();
  return s.Data.pbData ? Bytes(s.Data.pbData, s.Data.pbData + s.Data.cbData) : Bytes();
}

class RegisterTest : public StoreTest {
 protected:
  // A registration operation; created by caller for user when client is given.
  vl::ComPtr<IVLRegisterOp> NewRegisterOp(CTestRegisterOp** raw) {
    vl::ComPtr<IVLRegisterOp> op;
    EXPECT_EQ(vl::CreateComInstance<CTestRegisterOp>(op.ReleaseAndGetAddressOf()), S_OK);
    *raw = static_cast<CTestRegisterOp*>(op.Get());
    return op;
  }
  static HRESULT Create(IVLRegisterOp* op, vl::sec::TokenPtr caller, IVLDataCallback* client, const std::u16string& user,
                        ULONG nameType = VL_USER_NAME_SID, ULONG authOperation = 0) {
    auto scope = As(std::move(caller));
    OP_PARAMS_SUBSCRIBE params{4, static_cast<ULONG>(getpid()), kReader};
    return op->CreateOperation(client, &params, user.c_str(), nameType, authOperation, 0);
  }
  static std::u16string SidOf(uid_t uid) { return vl::W(vl::UserSidString(uid)); }

  // The fake database's user object.
  vl::ComPtr<IUnknown> DbUser(const std::u16string& user, ULONG nameType = VL_USER_NAME_SID) {
    vl::ComPtr<IVLUsers> users;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&users)), S_OK);
    vl::ComPtr<IUnknown> u;
    EXPECT_EQ(users->GetUser(user.c_str(), nameType, u.ReleaseAndGetAddressOf()), S_OK);
    return u;
  }
  // The stored template of a finger (empty when none).
  Bytes StoredTemplate(const std::u16string& user, LONG finger) {
    return StoredTemplateFor(user, VL_USER_NAME_SID, finger);
  }
  Bytes StoredTemplateFor(const std::u16string& user, ULONG nameType, LONG finger) {
    vl::ComPtr<IVLUserFingerprints> fp;
    EXPECT_EQ(DbUser(user, nameType).As(&fp), S_OK);
    CRYPTOAPI_BLOB b{};
    Bytes out;
    if (SUCCEEDED(fp->GetFingerprint(finger, &b)) && b.pbData) out.assign(b.pbData, b.pbData + b.cbData);
    CoTaskMemFree(b.pbData);
    return out;
  }
  DWORD StoredMask(const std::u16string& user) {
    vl::ComPtr<IVLUserFingerprints> fp;
    EXPECT_EQ(DbUser(user).As(&fp), S_OK);
    DWORD mask = 0;
    EXPECT_EQ(fp->GetFingerMask(&mask), S_OK);
    return mask;
  }
  Bytes StoredPayload(const std::u16string& user) {
    vl::ComPtr<IVLUserPayload> p;
    EXPECT_EQ(DbUser(user).As(&p), S_OK);
    CRYPTOAPI_BLOB b{};
    Bytes out;
    if (SUCCEEDED(p->GetPayload(&b)) && b.pbData) out.assign(b.pbData, b.pbData + b.cbData);
    CoTaskMemFree(b.pbData);
    return out;
  }
  void StorePayload(const std::u16string& user, const Bytes& payload) {
    StorePayloadFor(user, VL_USER_NAME_SID, payload);
  }
  void StorePayloadFor(const std::u16string& user, ULONG nameType, const Bytes& payload) {
    vl::ComPtr<IVLUserPayload> p;
    ASSERT_EQ(DbUser(user, nameType).As(&p), S_OK);
    CRYPTOAPI_BLOB b{static_cast<DWORD>(payload.size()), const_cast<uint8_t*>(payload.data())};
    ASSERT_EQ(p->SetPayload(&b), S_OK);
  }
  std::vector<OutsideCall> Calls(const std::string& method) {
    std::vector<OutsideCall> all, out;
    fake_->History(all);
    for (auto& c : all)
      if (c.method == method) out.push_back(c);
    return out;
  }
  // Event-log identifiers written since SetUp, in order.
  std::vector<std::string> EventIds() const {
    std::vector<std::string> ids;
    for (auto& e : Events()) ids.push_back(e.size() > 5 ? e[5] : "");
    return ids;
  }

  // Captures of one finger: impression n of synthetic print seed.
  static ReaderEvent Impression(uint64_t seed, uint64_t n) { return Transferred(Capture(seed, 256, 360, n)); }
  // One capture through the operation: the forwarded event, then the results that follow,
  // up to the marker event.
  static std::vector<std::unique_ptr<CVLOperEvent>> Feed(Client& client, IVLRegisterOp* op, const ReaderEvent& ev,
                                                          HRESULT expect = S_OK) {
    vl::ComPtr<IVLDataCallback> events;
    EXPECT_EQ(op->QueryInterface(IID_PPV_ARGS(&events)), S_OK);
    EXPECT_EQ(ev.To(events.Get()), expect);
    const ReaderEvent marker(EVGROUP_DEVICE, AD_FPEVENT_FINGER_GONE);
    EXPECT_EQ(marker.To(events.Get()), S_OK);
    std::vector<std::unique_ptr<CVLOperEvent>> results;
    client.Next();  // the forwarded capture
    for (int i = 0; i < 8; ++i) {
      auto got = client.Next();
      if (got->Header().uGroup == EVGROUP_DEVICE && got->Header().uType == AD_FPEVENT_FINGER_GONE) break;
      results.push_back(std::move(got));
    }
    return results;
  }
  // The progress values among results (PRMID_TEMPLATE, VarType 1).
  static std::vector<LONG> Progress(const std::vector<std::unique_ptr<CVLOperEvent>>& results) {
    std::vector<LONG> out;
    for (auto& r : results)
      if (r->Count() == 1 && r->Params()[0].EvParamID == PRMID_TEMPLATE) {
        EXPECT_EQ(r->Params()[0].EvValue.VarType, static_cast<ULONG>(VLVAR_LONG));
        out.push_back(r->Params()[0].EvValue.lVal);
      }
    return out;
  }
  // The failure code reported among results, 0 when none.
  static ULONG Failure(const std::vector<std::unique_ptr<CVLOperEvent>>& results) {
    for (auto& r : results)
      if (r->Count() == 2 && r->Params()[1].EvParamID == vlfingerops::PRMID_FAILURE) return r->Params()[1].EvValue.ulVal;
    return 0;
  }
};

}  // namespace fotest
