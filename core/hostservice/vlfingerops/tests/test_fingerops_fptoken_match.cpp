// The fingerprint token's Match against the host's verification component (from the
// module, as the host loads it): users enrolled into the outside services' database with
// the engine's enroller, credentials captured by the get-template operation.
#include "credfixture.h"
#include "fptokentest.h"
#include "vlcommon/asn.h"
#include "vlfingerops/src/authenticateop.h"

namespace fotest {
namespace {

// Tests the fingerprint token's Match against the host's authenticate operation, which is loaded
// from the module as a system component. SetUp creates the token from the module and records the
// name of user 1000. Match calls the token as that user, copies the two returned buffers into a
// Result and frees them. Each test enrols templates, takes captures with the get-template
// operation, matches them, and then reads the store to see whether the credential was consumed.
// kLogonDenied is the status expected when a capture matches no enrolled template.
constexpr HRESULT kLogonDenied = static_cast<HRESULT>(0x8009030Cu);

class FpTokenMatchTest : public CredentialTest {
 protected:
  void AddComponents() override {
    CredentialTest::AddComponents();
    AddSystem(u"CVLAuthenticateOp", vlfingerops::CLSID_VLAuthenticateOp,
              vl::paths::ModuleDir() + "/libvlfingerops.so");
  }
  void SetUp() override {
    CredentialTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(module_.Create(token_), S_OK);
    user_ = UserCaller(1000)->user.ToWString();
  }
  void TearDown() override {
    token_.Reset();
    CredentialTest::TearDown();
  }
  // Encodes the values as one ASN.1 sequence of unsigned longs, which is the form of the token's
  // input; Input({0, handle}) is two integers with the capture handle second.
  static Bytes Input(std::initializer_list<uint32_t> values) {
    CVLAsnSequence seq;
    for (uint32_t v : values) seq.AddULong(v);
    CHeapBlob enc;
    EXPECT_TRUE(seq.Encode(enc));
    return Bytes(enc.pbData, enc.pbData + enc.cbData);
  }
  struct Result {
    HRESULT hr = E_FAIL;
    Bytes payload, index;
  };
  // Match as the user, who also made the captures.
  Result Match(const Bytes& in) {
    auto scope = As(UserCaller(1000));
    Result r;
    // The counts start nonzero so that the check below shows a failing Match writes zero into both
    // rather than leaving them as they were.
    ULONG cb1 = 7, cb2 = 7;
    BYTE *p1 = nullptr, *p2 = nullptr;
    r.hr = token_->Match(user_.c_str(), static_cast<ULONG>(in.size()), in.data(), &cb1, &p1, &cb2, &p2);
    if (p1) r.payload.assign(p1, p1 + cb1);
    if (p2) r.index.assign(p2, p2 + cb2);
    // A failure must leave both counts zero and both pointers null.
    EXPECT_TRUE(SUCCEEDED(r.hr) || (cb1 == 0 && cb2 == 0 && !p1 && !p2)) << "outs of a failure";
    CoTaskMemFree(p1);
    CoTaskMemFree(p2);
    return r;
  }

  TokenModule module_;
  vl::ComPtr<IVLAuthTokenLocal> token_;
  std::u16string user_;
};

TEST_F(FpTokenMatchTest, GenuineCaptureGivesPayloadAndMatchedIndex) {
  const Bytes payload = Enrol(user_.c_str(), {{2, 8102}, {7, 8107}}, VL_USER_NAME_SID);
  ASSERT_FALSE(payload.empty());
  Capturer capture(*this, UserCaller(1000));
  const DWORD handle = capture.Take(8107);
  ASSERT_NE(handle, 0u);

  // One integer: refused before the credential is read.
  EXPECT_EQ(Match(Input({handle})).hr, E_INVALIDARG);
  EXPECT_EQ(StoreGet(handle), S_OK);

  Result r = Match(Input({0, handle}));
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.payload, payload);
  EXPECT_EQ(r.index, Input({1, 1}));  // finger 7 is the second template
  EXPECT_EQ(StoreGet(handle), SEC_E_NO_CREDENTIALS);  // consumed
  // Once the credential is consumed, the handle is reported missing even when the input carries a
  // third value.
  EXPECT_EQ(Match(Input({0, handle, 9})).hr, SEC_E_NO_CREDENTIALS);

  const DWORD first = capture.Take(8102);
  // A first value other than 0 is also accepted, and finger 2, which was enrolled first, gives
  // position 0 in the second value of the index.
  Result r2 = Match(Input({5, first}));
  EXPECT_EQ(r2.hr, S_OK);
  EXPECT_EQ(r2.index, Input({1, 0}));
}

TEST_F(FpTokenMatchTest, ImpostorAndBadInputLeaveTheCredential) {
  Enrol(user_.c_str(), {{2, 8102}}, VL_USER_NAME_SID);
  Capturer capture(*this, UserCaller(1000));
  const DWORD impostor = capture.Take(8999);
  ASSERT_NE(impostor, 0u);
  EXPECT_EQ(Match(Input({0, impostor})).hr, kLogonDenied);
  EXPECT_EQ(StoreGet(impostor), S_OK);

  // These bytes do not decode as the expected sequence.
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01};
  EXPECT_EQ(Match(garbage).hr, E_INVALIDARG);
  const Bytes in = Input({0, impostor});
  ULONG cb = 0;
  BYTE* p = nullptr;
  // A null user, a zero input size or a null second count is refused before the credential is
  // touched, as the store check afterwards shows.
  EXPECT_EQ(token_->Match(nullptr, static_cast<ULONG>(in.size()), in.data(), &cb, &p, &cb, &p), E_INVALIDARG);
  EXPECT_EQ(token_->Match(user_.c_str(), 0, in.data(), &cb, &p, &cb, &p), E_INVALIDARG);
  EXPECT_EQ(token_->Match(user_.c_str(), static_cast<ULONG>(in.size()), in.data(), &cb, &p, nullptr, &p),
            E_INVALIDARG);
  EXPECT_EQ(StoreGet(impostor), S_OK);
}

}  // namespace
}  // namespace fotest
