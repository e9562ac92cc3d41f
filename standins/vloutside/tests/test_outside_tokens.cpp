// The token manager of the shipped stand-in (libvloutside.so), as a standalone
// installation runs it: registered token types, a hosted token created from its module's
// registration, enrolments and settings of the store-kept types with their caller rules,
// kept across a host restart.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vlfingerops/helpers/authtokenskey.h"
#include "vlhostproc/tests/hosttest.h"
#include "vlinterfaces/authtoken.h"
#include "vlinterfaces/outside.h"
#include "vloutside/vloutside.h"
#include "vlplatform/comenum.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace {

constexpr GUID kCard = vl::GuidLiteral("CB566B91-9D0E-44A1-9323-ECBE3FF55C9D");
constexpr GUID kUnregistered = vl::GuidLiteral("611D9C74-592C-4C9D-AE8F-DBC01083BFB3");
constexpr uid_t kAlice = 1000, kBob = 1001;
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

HRESULT RegisterModule(const std::string& path) {
  void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!m) return E_FAIL;
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m, "DllRegisterServer"));
  return reg ? reg() : E_FAIL;
}

std::string Take(CRYPTOAPI_BLOB& b) {
  std::string s = b.pbData ? std::string(reinterpret_cast<char*>(b.pbData), b.cbData) : std::string();
  CoTaskMemFree(b.pbData);
  b = CRYPTOAPI_BLOB{};
  return s;
}

// A blob over bytes that outlive it (a named string or a literal).
CRYPTOAPI_BLOB In(const std::string& s) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}
CRYPTOAPI_BLOB In(std::string&&) = delete;
template <size_t N>
CRYPTOAPI_BLOB In(const char (&s)[N]) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(N - 1), reinterpret_cast<BYTE*>(const_cast<char*>(s))};
}

class ShippedTokensTest : public vltest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(RegisterModule(VL_OUTSIDE_SHIPPED), S_OK);
    Register(kCard, u"Card token", 4, 1, "");
    Register(VL_FPTOKEN_TYPE, kFpTokenName, kFpTokenFlag, kFpTokenCapability, VL_FINGEROPS_MODULE);
    StartHost();
  }
  void TearDown() override {
    StopHost();
    HostTest::TearDown();
  }
  static void Register(const GUID& type, const std::u16string& name, DWORD flag, DWORD capability,
                       const std::string& module) {
    vl::RegKey key, cls;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE,
                                 std::u16string(kAuthTokensKey) + u"\\" + vl::W(vl::GuidToString(type)),
                                 vl::KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(u"TokenName", name), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(u"TokenFlag", flag), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(u"TokenCapability", capability), ERROR_SUCCESS);
    if (module.empty()) return;
    ASSERT_EQ(key.CreateSubKey(vl::W(vl::GuidToString(CLSID_VLFpToken)), vl::KEY_ALL_ACCESS, cls), ERROR_SUCCESS);
    ASSERT_EQ(cls.SetString(u"", vl::W(module)), ERROR_SUCCESS);
  }
  void StartHost() {
    RegisterHost();
    ASSERT_EQ(CreateHost(host_), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&init_)), S_OK);
    ASSERT_EQ(init_->Init(), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&tokens_)), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&contexts_)), S_OK);
  }
  void StopHost() {
    tokens_.Reset();
    contexts_.Reset();
    if (init_) init_->Term();
    init_.Reset();
    host_.Reset();
    RevokeHost();
  }
  static std::unique_ptr<vl::sec::CallerTokenScope> As(uid_t uid) {
    return std::make_unique<vl::sec::CallerTokenScope>(vl::sec::TokenForUnixIdentity(uid, uid, getpid()),
                                                       vl::sec::CallKind::Rpc);
  }
  static std::u16string Sid(uid_t uid) { return vl::W(vl::sec::TokenForUnixIdentity(uid, uid, 1)->user.ToString()); }
  // A context opened by uid for user.
  ULONG Context(uid_t uid, const std::u16string& user) {
    auto scope = As(uid);
    ULONG h = 0;
    EXPECT_EQ(contexts_->OpenContext(user.c_str(), VL_USER_NAME_SID, &h), S_OK);
    return h;
  }
  HRESULT Enroll(uid_t uid, ULONG handle, const std::string& record) {
    auto scope = As(uid);
    CRYPTOAPI_BLOB in = In(record), out{};
    HRESULT hr = tokens_->Enroll(&kCard, handle, &in, &out);
    Take(out);
    return hr;
  }

  vl::ComPtr<IUnknown> host_;
  vl::ComPtr<IVLComponentInit> init_;
  vl::ComPtr<IVLAuthTokenManagerEx> tokens_;
  vl::ComPtr<IVLOperationList> contexts_;
};

TEST_F(ShippedTokensTest, RegisteredTypesAndTheHostedToken) {
  vl::ComPtr<IUnknown> list;
  ASSERT_EQ(tokens_->EnumTokens(list.GetAddressOf()), S_OK);
  vl::ComPtr<IEnumGUID> e;
  ASSERT_EQ(list.As(&e), S_OK);
  GUID got[3]{};
  ULONG n = 0;
  EXPECT_EQ(e->Next(3, got, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  EXPECT_TRUE(vl::GuidEquals(got[0], kCard) || vl::GuidEquals(got[1], kCard));

  VLAuthTokenInfo info{};
  ASSERT_EQ(tokens_->GetTokenInfo(&kCard, &info), S_OK);
  EXPECT_EQ(std::u16string(info.tokenName), u"Card token");
  EXPECT_EQ(info.tokenFlag, 4u);
  EXPECT_EQ(info.tokenCapability, 1u);
  VlFreeAuthTokenInfo(info);
  // The fingerprint token's own description, from the token its module creates.
  ASSERT_EQ(tokens_->GetTokenInfo(&VL_FPTOKEN_TYPE, &info), S_OK);
  EXPECT_EQ(std::u16string(info.preBootName), kFpTokenPreBootName);
  VlFreeAuthTokenInfo(info);
  VLAuthTokenName name{};
  ASSERT_EQ(tokens_->GetTokenName(&VL_FPTOKEN_TYPE, &name), S_OK);
  EXPECT_EQ(std::u16string(name.name), kFpTokenName);
  CoTaskMemFree(name.name);
  CRYPTOAPI_BLOB in{}, out{};
  EXPECT_EQ(tokens_->Passthrough(&VL_FPTOKEN_TYPE, 20, &in, &out), E_NOTIMPL);
  EXPECT_EQ(tokens_->GetTokenInfo(&kUnregistered, &info), kNotFound);
  EXPECT_EQ(tokens_->IsEnrolled(&kUnregistered, Sid(kAlice).c_str(), VL_USER_NAME_SID), kNotFound);
}

TEST_F(ShippedTokensTest, EnrolmentsAndSettingsAreTheirOwnersAndOutliveARestart) {
  const std::u16string alice = Sid(kAlice), bob = Sid(kBob);
  EXPECT_EQ(Enroll(kAlice, Context(kAlice, alice), "alice's card"), S_OK);
  // A context opened for another user does not write that user's records.
  EXPECT_EQ(Enroll(kBob, Context(kBob, alice), "bob's card"), E_ACCESSDENIED);
  {
    auto scope = As(kBob);
    EXPECT_EQ(tokens_->IsEnrolled(&kCard, alice.c_str(), VL_USER_NAME_SID), S_OK);
    EXPECT_EQ(tokens_->IsEnrolled(&kCard, bob.c_str(), VL_USER_NAME_SID), S_FALSE);
    EXPECT_EQ(tokens_->Delete(&kCard, 0, alice.c_str(), VL_USER_NAME_SID), E_ACCESSDENIED);
    CRYPTOAPI_BLOB v = In("bob's value");
    EXPECT_EQ(tokens_->SetSetting(&kCard, 3, &v), E_ACCESSDENIED);
  }
  {
    CRYPTOAPI_BLOB v = In("machine value");
    EXPECT_EQ(tokens_->SetSetting(&kCard, 3, &v), S_OK);  // the system account
  }
  StopHost();
  StartHost();
  auto scope = As(kAlice);
  EXPECT_EQ(tokens_->IsEnrolled(&kCard, alice.c_str(), VL_USER_NAME_SID), S_OK);
  CRYPTOAPI_BLOB out{};
  EXPECT_EQ(tokens_->GetSetting(&kCard, 3, &out), S_OK);
  EXPECT_EQ(Take(out), "machine value");
  EXPECT_EQ(tokens_->GetSetting(&kCard, 4, &out), kNotFound);
  EXPECT_EQ(tokens_->Export(&kCard, 0, &out), S_OK);
  EXPECT_EQ(Take(out), "alice's card");
  EXPECT_EQ(tokens_->Delete(&kCard, 0, alice.c_str(), VL_USER_NAME_SID), S_OK);
  EXPECT_EQ(tokens_->IsEnrolled(&kCard, alice.c_str(), VL_USER_NAME_SID), S_FALSE);
  EXPECT_EQ(tokens_->Delete(&kCard, 0, alice.c_str(), VL_USER_NAME_SID), S_FALSE);
}

}  // namespace
