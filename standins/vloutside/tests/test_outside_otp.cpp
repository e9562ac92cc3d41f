// The stand-in's one-time passwords and its standalone domain: a user's keys survive a
// host restart and serve only that user's account and the system account; the one local
// domain's state is the machine's local configuration.
#include <unistd.h>

#include "outsidetest.h"
#include "vloutside/src/store.h"
#include "vlplatform/clock.h"
#include "vlplatform/comptr.h"
#include "vlplatform/identity.h"
#include "vlplatform/registry.h"
#include "vlplatform/token.h"
#include "vltest/peer.h"

namespace vloutsidetest {
namespace {

class OutsideOtpTest : public OutsideTest {
 protected:
  // A context of user opened as the system account, its one-time-password interface.
  vl::ComPtr<IVLOTPOperation> Context(const char16_t* user, ULONG& handle) {
    vl::ComPtr<IVLOperationList> list;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&list)), S_OK);
    EXPECT_EQ(list->OpenContext(user, VL_USER_NAME_SID, &handle), S_OK);
    vl::ComPtr<IUnknown> op;
    EXPECT_EQ(list->FindContext(handle, op.GetAddressOf()), S_OK);
    return As<IVLOTPOperation>(op);
  }
  // The password at a fixed time, as the thread's caller when one is given.
  static std::string PasswordAt(IVLOTPOperation* otp, uint64_t fileTime, HRESULT expected = S_OK) {
    vl::ManualClock clock(fileTime, vl::CurrentClock().TickCount64());
    vl::SetClock(&clock);
    WCHAR* p = nullptr;
    HRESULT hr = otp->GetOTP(u"mail", &p);
    vl::SetClock(nullptr);
    EXPECT_EQ(hr, expected);
    std::string out = p ? vl::U8(p) : "null";
    CoTaskMemFree(p);
    return out;
  }
};

TEST_F(OutsideOtpTest, KeysSurviveARestartAndServeOnlyTheirUser) {
  const std::u16string sid = vl::W(vl::UserSidString(vltest::kNobody));
  const uint64_t at = vl::CurrentClock().FileTimeNow();
  std::string first;
  {
    ULONG h = 0;
    auto otp = Context(sid.c_str(), h);
    WCHAR* enrolled = nullptr;
    ASSERT_EQ(otp->EnrollOTP(u"mail", &enrolled), S_OK);
    ASSERT_NE(enrolled, nullptr);
    EXPECT_EQ(vl::U8(enrolled).find("secret="), vl::U8(enrolled).find('?') + 1);
    CoTaskMemFree(enrolled);
    first = PasswordAt(otp.Get(), at);
    EXPECT_EQ(first.size(), 6u);
  }
  StopHost();
  StartHost();
  ASSERT_FALSE(HasFatalFailure());
  ULONG h = 0;
  auto otp = Context(sid.c_str(), h);
  EXPECT_EQ(PasswordAt(otp.Get(), at), first);
  // The user's own account may; an administrator acting for the user may not.
  {
    vl::sec::ImpersonateToken(vl::sec::TokenForUnixIdentity(vltest::kNobody, vltest::kNobody, getpid()));
    ULONG own = 0;
    auto mine = Context(sid.c_str(), own);
    EXPECT_EQ(PasswordAt(mine.Get(), at), first);
    vl::sec::RevertToSelf();
  }
  {
    vl::sec::TokenPtr admin = vl::sec::TokenForUnixIdentity(0, 0, getpid());
    if (admin && !admin->IsSystem() && admin->IsAdministrator()) {
      vl::sec::ImpersonateToken(std::move(admin));
      ULONG theirs = 0;
      auto opened = Context(sid.c_str(), theirs);
      EXPECT_EQ(PasswordAt(opened.Get(), at, E_ACCESSDENIED), "null");
      vl::sec::RevertToSelf();
    }
  }
  EXPECT_EQ(otp->DeleteOTP(u"mail"), S_OK);
  EXPECT_EQ(PasswordAt(otp.Get(), at, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), "null");
}

TEST_F(OutsideOtpTest, TheLocalDomainsStateIsTheLocalConfiguration) {
  vl::ComPtr<IVLAuthDomains> domains;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&domains)), S_OK);
  vl::ComPtr<IUnknown> e;
  ASSERT_EQ(domains->EnumDomains(e.GetAddressOf()), S_OK);
  auto names = As<IEnumString>(e);
  LPOLESTR name = nullptr;
  ASSERT_EQ(names->Next(1, &name, nullptr), S_OK);
  const std::u16string local = name;
  CoTaskMemFree(name);
  EXPECT_EQ(names->Next(1, &name, nullptr), S_FALSE);
  DWORD state = 7;
  EXPECT_EQ(domains->GetDomainStatus(local.c_str(), &state), S_OK);
  EXPECT_EQ(state, 1u);
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Core\\AuthenticationDomains", local, 0),
            ERROR_SUCCESS);
  std::u16string lower = local;
  for (char16_t& ch : lower) ch = vl::ToLower(ch);
  EXPECT_EQ(domains->GetDomainStatus(lower.c_str(), &state), S_OK);
  EXPECT_EQ(state, 0u);
  WCHAR* message = nullptr;
  const DWORD on = 1;
  EXPECT_EQ(domains->SetDomainStatus(local.c_str(), &on, &message), S_OK);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(domains->GetDomainStatus(local.c_str(), &state), S_OK);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(domains->GetDomainStatus(u"ELSEWHERE", &state), HRESULT_FROM_WIN32(1355));
  EXPECT_EQ(domains->SetDomainStatus(u"ELSEWHERE", &on, &message), HRESULT_FROM_WIN32(1355));
}

}  // namespace
}  // namespace vloutsidetest

namespace vloutsidetest {
namespace {

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// The keys are part of the file; a file of the form before them still reads.
TEST(OutsideStoreFormat, KeysRoundTripAndTheEarlierFormReads) {
  using vloutside::Store;
  std::map<std::string, vloutside::UserRecord> users, back;
  std::map<std::string, vloutside::ServerUser> server, serverBack;
  users["S:S-1-5-21-1-2-3-1000"].name = u"alice";
  users["S:S-1-5-21-1-2-3-1000"].otp["mail"] = std::string("\x01\x02\x00\x03", 4);
  ASSERT_TRUE(Store::Parse(Store::Serialize(users, server), back, serverBack));
  EXPECT_EQ(back, users);

  // The earlier form: the same file without the user's (empty) list of keys, which is
  // the 32-bit count just before the server's count.
  users["S:S-1-5-21-1-2-3-1000"].otp.clear();
  const std::string file = Store::Serialize(users, server);
  ASSERT_EQ(file.substr(0, 8), "VLOUTDB3");
  std::string body = file.substr(20);
  ASSERT_EQ(body.substr(body.size() - 8), std::string(8, '\0'));
  body.erase(body.size() - 8, 4);
  std::string head = "VLOUTDB2";
  const uint32_t len = static_cast<uint32_t>(body.size());
  const uint64_t sum = Fnv1a(body);
  head.append(reinterpret_cast<const char*>(&len), 4).append(reinterpret_cast<const char*>(&sum), 8);
  ASSERT_TRUE(Store::Parse(head + body, back, serverBack));
  EXPECT_EQ(back, users);
  EXPECT_FALSE(Store::Parse(file.substr(0, file.size() - 1), back, serverBack));
}

}  // namespace
}  // namespace vloutsidetest
