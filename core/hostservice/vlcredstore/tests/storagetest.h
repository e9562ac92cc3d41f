// Fixture of the storage tests: the host object in this process with vlcredstore loaded
// by path from SysComponents, a manual clock, and callers as the RPC server sets them.
#pragma once
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vlcredstore/src/sweepcontrol.h"
#include "vlhostproc/tests/hosttest.h"
#include "vltest/wait.h"
#include "vlcommon/hostinterfaces.h"
#include "vlinterfaces/storage.h"
#include "vlplatform/alloc.h"
#include "vlplatform/clock.h"
#include "vlplatform/identity.h"
#include "vlplatform/token.h"

namespace vltest {

inline const std::string kStorageModule = VL_CREDSTORE_MODULE;
constexpr uid_t kDaemon = 1;
constexpr uid_t kNobody = 65534;
constexpr uint64_t kSecond = 10000000;             // FILETIME units
constexpr uint64_t kStartFileTime = 134000000000000000ull;
constexpr uint64_t kStartTicks = 0xFFFFFFFFull - 30000;  // the 32-bit tick count wraps within a minute

// Tokens of real accounts with a chosen session.
inline vl::sec::TokenPtr UserToken(uid_t uid, uint32_t session) {
  auto t = std::make_shared<vl::sec::Token>(*vl::sec::TokenForUnixIdentity(uid, uid, 0));
  t->sessionId = session;
  return t;
}
// The system account: the owner of the private root, this process's identity.
inline vl::sec::TokenPtr SystemToken(uint32_t session = 0) {
  auto t = std::make_shared<vl::sec::Token>(*vl::sec::ProcessToken());
  t->sessionId = session;
  return t;
}

// Runs f with caller as the current RPC caller.
template <class F>
auto As(const vl::sec::TokenPtr& caller, F&& f) {
  vl::sec::CallerTokenScope call(caller, vl::sec::CallKind::Rpc);
  return f();
}

// A view of bytes that outlive it (no temporaries).
inline CRYPTOAPI_BLOB Blob(const std::string& s) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}
CRYPTOAPI_BLOB Blob(std::string&&) = delete;
inline CRYPTOAPI_BLOB Blob(const char* literal) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(std::strlen(literal)), reinterpret_cast<BYTE*>(const_cast<char*>(literal))};
}
// Takes a CoTaskMem blob's bytes and frees it.
inline std::string Take(CRYPTOAPI_BLOB& b) {
  std::string s(reinterpret_cast<const char*>(b.pbData), b.cbData);
  CoTaskMemFree(b.pbData);
  b = CRYPTOAPI_BLOB{0, nullptr};
  return s;
}

// Polls pred until it holds or 30 s pass; the wait only bounds a failure.

class StorageTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vl::SetClock(&clock_);
    AddSystem(u"CVLStorage", CLSID_VLStorage, kStorageModule);
    RegisterHost();
    ASSERT_EQ(CreateHost(host_), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&init_)), S_OK);
    ASSERT_EQ(init_->Init(), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&creds_)), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&data_)), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&payloads_)), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&sweep_)), S_OK);
  }
  void TearDown() override {
    DropHost();
    vl::SetClock(nullptr);
    HostTest::TearDown();
  }
  // Releases everything, which destroys the storage object.
  void DropHost() {
    creds_.Reset();
    data_.Reset();
    payloads_.Reset();
    sweep_.Reset();
    if (init_) init_->Term();
    init_.Reset();
    host_.Reset();
    RevokeHost();
  }

  DWORD Add(const vl::sec::Sid* owner, const std::string& bytes) {
    CRYPTOAPI_BLOB b = Blob(bytes);
    DWORD h = 0;
    EXPECT_EQ(creds_->AddCredential(owner, &b, &h), S_OK);
    return h;
  }
  // S_OK and the bytes, or the failure.
  HRESULT Get(const vl::sec::TokenPtr& caller, DWORD h, std::string* out = nullptr) {
    CRYPTOAPI_BLOB b{0, nullptr};
    HRESULT hr = As(caller, [&] { return creds_->GetCredential(h, &b); });
    std::string s = Take(b);
    if (out) *out = s;
    return hr;
  }

  vl::ManualClock clock_{kStartFileTime, kStartTicks};
  vl::ComPtr<IUnknown> host_;
  vl::ComPtr<IVLComponentInit> init_;
  vl::ComPtr<IVLCredentialStorage> creds_;
  vl::ComPtr<IVLDataStorage> data_;
  vl::ComPtr<IVLPayloadStorage> payloads_;
  vl::ComPtr<IVLStorageSweepControl> sweep_;
};

}  // namespace vltest
