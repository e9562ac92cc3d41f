// Credentials: life on the platform clock, owner checks, handles, the sweep, threads.
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "storagetest.h"

using namespace vltest;
using vl::sec::Sid;
using vl::sec::TokenPtr;

namespace {

class CredentialTest : public StorageTest {};

TEST_F(CredentialTest, LifeOfSixtyOneSeconds) {
  TokenPtr owner = UserToken(kNobody, 1);
  Sid sid = vl::sec::UserSid(kNobody);
  DWORD a = Add(&sid, "alpha");
  DWORD b = Add(&sid, "beta");

  clock_.SetFileTime(kStartFileTime + 60 * kSecond);
  std::string got;
  EXPECT_EQ(Get(owner, a, &got), S_OK);
  EXPECT_EQ(got, "alpha");

  clock_.SetFileTime(kStartFileTime + 62 * kSecond);
  EXPECT_EQ(Get(owner, a), SEC_E_CONTEXT_EXPIRED);
  EXPECT_EQ(Get(owner, a), SEC_E_NO_CREDENTIALS);
  CRYPTOAPI_BLOB nb = Blob("new");
  EXPECT_EQ(As(owner, [&] { return creds_->ReplaceCredential(b, &nb); }), SEC_E_CONTEXT_EXPIRED);
  EXPECT_EQ(As(owner, [&] { return creds_->ReplaceCredential(b, &nb); }), SEC_E_NO_CREDENTIALS);

  // A replace does not renew the life: at 50 s it leaves 11 s.
  clock_.SetFileTime(kStartFileTime);
  DWORD c = Add(&sid, "gamma");
  clock_.SetFileTime(kStartFileTime + 50 * kSecond);
  CRYPTOAPI_BLOB delta = Blob("delta");
  EXPECT_EQ(As(owner, [&] { return creds_->ReplaceCredential(c, &delta); }), S_OK);
  clock_.SetFileTime(kStartFileTime + 61 * kSecond);
  EXPECT_EQ(Get(owner, c, &got), S_OK);
  EXPECT_EQ(got, "delta");
  clock_.SetFileTime(kStartFileTime + 61 * kSecond + 1);
  EXPECT_EQ(Get(owner, c), SEC_E_CONTEXT_EXPIRED);
}

TEST_F(CredentialTest, OwnerOtherUserAndSystem) {
  Sid sid = vl::sec::UserSid(kNobody);
  struct Case {
    const char* who;
    TokenPtr caller;
    HRESULT want;
  } cases[] = {
      {"owner", UserToken(kNobody, 1), S_OK},
      {"owner in another session", UserToken(kNobody, 7), S_OK},
      {"another user", UserToken(kDaemon, 1), E_ACCESSDENIED},
      {"system account", SystemToken(), S_OK},
      {"no caller", nullptr, E_ACCESSDENIED},
  };
  TokenPtr owner = UserToken(kNobody, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    // Get
    DWORD h = Add(&sid, "secret");
    std::string got;
    EXPECT_EQ(Get(c.caller, h, &got), c.want);
    EXPECT_EQ(got, c.want == S_OK ? "secret" : "");
    // Replace
    CRYPTOAPI_BLOB nb = Blob("replaced");
    EXPECT_EQ(As(c.caller, [&] { return creds_->ReplaceCredential(h, &nb); }), c.want);
    EXPECT_EQ(Get(owner, h, &got), S_OK) << "a refusal or a get leaves the entry";
    EXPECT_EQ(got, c.want == S_OK ? "replaced" : "secret");
    // Delete
    EXPECT_EQ(As(c.caller, [&] { return creds_->DeleteCredential(h); }), c.want);
    EXPECT_EQ(Get(owner, h), c.want == S_OK ? SEC_E_NO_CREDENTIALS : S_OK);
    As(owner, [&] { return creds_->DeleteCredential(h); });
  }
}

TEST_F(CredentialTest, DeleteTwiceEmptyAndInvalidOwners) {
  TokenPtr owner = UserToken(kNobody, 1);
  Sid sid = vl::sec::UserSid(kNobody);
  DWORD h = Add(&sid, "x");
  EXPECT_EQ(As(owner, [&] { return creds_->DeleteCredential(h); }), S_OK);
  EXPECT_EQ(As(owner, [&] { return creds_->DeleteCredential(h); }), S_FALSE);

  // Empty and absent credentials store an empty entry.
  CRYPTOAPI_BLOB empty{0, nullptr};
  DWORD e1 = 0, e2 = 0;
  ASSERT_EQ(creds_->AddCredential(&sid, &empty, &e1), S_OK);
  ASSERT_EQ(creds_->AddCredential(&sid, nullptr, &e2), S_OK);
  for (DWORD e : {e1, e2}) {
    CRYPTOAPI_BLOB out{1, reinterpret_cast<BYTE*>(&e)};
    EXPECT_EQ(As(owner, [&] { return creds_->GetCredential(e, &out); }), S_OK);
    EXPECT_EQ(out.cbData, 0u);
    EXPECT_EQ(out.pbData, nullptr);
  }

  // Invalid owners are refused; without an owner only the system account passes.
  Sid invalid;
  std::vector<uint32_t> subs(16, 7);
  Sid tooLong(5, subs);
  DWORD bad = 0;
  CRYPTOAPI_BLOB x = Blob("x");
  EXPECT_EQ(creds_->AddCredential(&invalid, &x, &bad), E_INVALIDARG);
  EXPECT_EQ(creds_->AddCredential(&tooLong, &x, &bad), E_INVALIDARG);
  EXPECT_EQ(creds_->AddCredential(&sid, &x, nullptr), E_POINTER);
  DWORD none = Add(nullptr, "unowned");
  EXPECT_EQ(Get(owner, none), E_ACCESSDENIED);
  EXPECT_EQ(Get(SystemToken(), none), S_OK);
  EXPECT_EQ(Get(owner, 0), SEC_E_NO_CREDENTIALS);
}

TEST_F(CredentialTest, HandlesAreRandomDistinctAndNonzero) {
  // Enough live entries that 32-bit random draws collide.
  constexpr DWORD kCount = 100000;
  Sid sid = vl::sec::UserSid(kNobody);
  std::vector<DWORD> handles(kCount);
  for (DWORD i = 0; i < kCount; ++i) {
    CRYPTOAPI_BLOB b{sizeof(i), reinterpret_cast<BYTE*>(&i)};
    ASSERT_EQ(creds_->AddCredential(&sid, &b, &handles[i]), S_OK);
  }
  std::set<DWORD> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), kCount);
  EXPECT_EQ(distinct.count(0u), 0u);
  // Neither sequential nor in address order.
  size_t ascending = 0;
  for (DWORD i = 1; i < kCount; ++i) ascending += handles[i] > handles[i - 1];
  EXPECT_GT(ascending, kCount / 3);
  EXPECT_LT(ascending, kCount * 2 / 3);

  vl::sec::CallerTokenScope call(UserToken(kNobody, 1), vl::sec::CallKind::Rpc);
  for (DWORD i = 0; i < kCount; ++i) {
    CRYPTOAPI_BLOB out{0, nullptr};
    ASSERT_EQ(creds_->GetCredential(handles[i], &out), S_OK);
    ASSERT_EQ(out.cbData, sizeof(DWORD));
    DWORD v = 0;
    std::memcpy(&v, out.pbData, sizeof(v));
    CoTaskMemFree(out.pbData);
    ASSERT_EQ(v, i);
  }
}

TEST_F(CredentialTest, SweepRemovesExpiredEntriesAndStops) {
  ASSERT_EQ(sweep_->SetSweepPeriod(5), S_OK);
  auto state = [&](DWORD& sweeps) {
    BOOL armed = FALSE;
    EXPECT_EQ(sweep_->GetSweepState(&sweeps, &armed), S_OK);
    return armed != FALSE;
  };
  DWORD sweeps = 0;
  EXPECT_FALSE(state(sweeps));
  Sid sid = vl::sec::UserSid(kNobody);
  DWORD live = Add(&sid, "live");
  ASSERT_TRUE(state(sweeps));

  // Sweeps over a live entry keep it and keep the timer.
  ASSERT_TRUE(WaitFor([&] { return state(sweeps) && sweeps >= 2; }));
  std::string got;
  EXPECT_EQ(Get(UserToken(kNobody, 1), live, &got), S_OK);

  // Once it has expired, the next sweep removes it unfetched and stops the timer.
  clock_.SetFileTime(kStartFileTime + 62 * kSecond);
  ASSERT_TRUE(WaitFor([&] { return !state(sweeps); }));
  EXPECT_EQ(Get(UserToken(kNobody, 1), live), SEC_E_NO_CREDENTIALS);

  // The next add arms it again.
  Add(&sid, "again");
  EXPECT_TRUE(state(sweeps));
}

TEST_F(CredentialTest, ThreadsAddGetAndDeleteWhileTheSweepRuns) {
  ASSERT_EQ(sweep_->SetSweepPeriod(1), S_OK);
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uid_t uid = t % 2 ? kNobody : kDaemon;
      Sid sid = vl::sec::UserSid(uid);
      TokenPtr me = UserToken(uid, static_cast<uint32_t>(t));
      vl::sec::CallerTokenScope call(me, vl::sec::CallKind::Rpc);
      for (int i = 0; i < kRounds; ++i) {
        std::string bytes = std::to_string(t) + ":" + std::to_string(i);
        CRYPTOAPI_BLOB b = Blob(bytes);
        DWORD h = 0;
        CRYPTOAPI_BLOB out{0, nullptr};
        if (creds_->AddCredential(&sid, &b, &h) != S_OK || creds_->GetCredential(h, &out) != S_OK ||
            Take(out) != bytes)
          ++failures;
        if (i % 3 != 0 && creds_->DeleteCredential(h) != S_OK) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  DWORD sweeps = 0;
  BOOL armed = FALSE;
  ASSERT_EQ(sweep_->GetSweepState(&sweeps, &armed), S_OK);
  EXPECT_TRUE(armed) << "entries are left, so the sweep goes on";
}

// A clock whose reads from other threads block once the gate is armed and until it is
// opened: it holds a sweep inside the object's lock.
class GateClock : public vl::Clock {
 public:
  explicit GateClock(uint64_t ft) : ft_(ft), main_(std::this_thread::get_id()) {}
  uint64_t FileTimeNow() override {
    if (std::this_thread::get_id() != main_) {
      std::unique_lock<std::mutex> l(m_);
      if (!armed_) return ft_;
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    }
    return ft_;
  }
  uint64_t TickCount64() override { return kStartTicks; }
  void Arm() {
    std::lock_guard<std::mutex> l(m_);
    armed_ = true;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> l(m_);
    return open_;
  }

 private:
  const uint64_t ft_;
  const std::thread::id main_;
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(CredentialTest, DestructionWaitsForARunningSweep) {
  GateClock gate(kStartFileTime);
  vl::SetClock(&gate);
  ASSERT_EQ(sweep_->SetSweepPeriod(1), S_OK);
  Sid sid = vl::sec::UserSid(kNobody);
  for (int i = 0; i < 1000; ++i) Add(&sid, "held " + std::to_string(i));
  gate.Arm();
  ASSERT_TRUE(gate.WaitEntered()) << "no sweep ran";

  // The sweep is now inside the object's lock; the object goes away meanwhile.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Open();
  });
  DropHost();
  EXPECT_TRUE(gate.IsOpen()) << "destruction finished while its sweep was still held";
  opener.join();
  vl::SetClock(&clock_);
}

TEST_F(CredentialTest, RegistrationWritesOnlyTheComponentValue) {
  void* mod = dlopen(kStorageModule.c_str(), RTLD_NOW);
  ASSERT_NE(mod, nullptr);
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(mod, "DllRegisterServer"));
  auto unreg = reinterpret_cast<HRESULT (*)()>(dlsym(mod, "DllUnregisterServer"));
  ASSERT_TRUE(reg && unreg);
  vl::RegKey list;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlhost::kSysComponentsKey, vl::KEY_ALL_ACCESS, list), ERROR_SUCCESS);
  ASSERT_EQ(list.DeleteValue(u"CVLStorage"), ERROR_SUCCESS);  // the fixture's entry

  ASSERT_EQ(reg(), S_OK);
  std::u16string value;
  ASSERT_EQ(list.QueryString(u"CVLStorage", value), ERROR_SUCCESS);
  std::string path = std::filesystem::canonical(kStorageModule).string();
  EXPECT_EQ(value, vl::GuidToWString(CLSID_VLStorage) + u":" + vl::W(path));
  vl::RegKey classes;
  EXPECT_NE(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\" + vl::GuidToWString(CLSID_VLStorage),
                             vl::KEY_READ, classes),
            ERROR_SUCCESS);

  ASSERT_EQ(unreg(), S_OK);
  vl::RegKey gone;
  EXPECT_NE(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlhost::kSysComponentsKey, vl::KEY_READ, gone), ERROR_SUCCESS)
      << "the list key goes with its last value";
  dlclose(mod);
}

}  // namespace
