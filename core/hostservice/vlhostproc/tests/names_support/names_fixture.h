// A fresh VL_ROOT, a test clock, a scriptable directory and a fake server-connection
// component registered as the host object.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "vlhostproc/src/names_directory.h"
#include "vlhostproc/src/names_local.h"
#include "vlinterfaces/outside.h"
#include "vlcommon/nametranslator.h"
#include "vlplatform/alloc.h"
#include "vlplatform/clock.h"
#include "vlplatform/comobj.h"
#include "vlplatform/registry.h"
#include "vlplatform/identity.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace namestest {

using vlhost::names::DsNameItem;

inline WCHAR* Dup(const std::u16string& s) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return p;
}

// Answers the cracks it was given; everything else is "not found".
class FakeDirectory : public vlhost::names::IVLDirectory {
 public:
  explicit FakeDirectory(vl::ManualClock* clock) : clock_(clock) {}
  DWORD Bind(const WCHAR* domain, void** h) override {
    ++binds;
    *h = nullptr;
    if (bindError) return bindError;
    std::u16string d = domain ? domain : u"";
    if (!d.empty() && !domains.count(vl::ToUpper(d))) return ERROR_NO_SUCH_DOMAIN;
    *h = new std::u16string(d);
    return ERROR_SUCCESS;
  }
  void Unbind(void* h) override { delete static_cast<std::u16string*>(h); }
  DWORD CrackName(void* h, DWORD o, DWORD w, const WCHAR* name, DsNameItem& item) override {
    ++cracks;
    if (crackDelayMs) clock_->AdvanceMs(crackDelayMs);
    if (crackError) return crackError;
    auto* dom = static_cast<std::u16string*>(h);
    auto it = answers.find({vl::ToUpper(*dom), o, w, vl::ToUpper(name)});
    if (it != answers.end()) {
      item = it->second;
      return ERROR_SUCCESS;
    }
    item = DsNameItem{};
    return ERROR_SUCCESS;
  }
  void Add(DWORD o, DWORD w, const std::u16string& name, const std::u16string& answer, const std::u16string& domain = u"") {
    answers[{vl::ToUpper(domain), o, w, vl::ToUpper(name)}] = DsNameItem{0, u"", answer};
  }
  void AddDomainOnly(DWORD o, DWORD w, const std::u16string& name, const std::u16string& domain) {
    answers[{u"", o, w, vl::ToUpper(name)}] = DsNameItem{5, domain, u""};
    domains[vl::ToUpper(domain)] = true;
  }

  std::atomic<int> binds{0}, cracks{0};
  DWORD bindError = 0, crackError = 0;
  uint64_t crackDelayMs = 0;

 private:
  vl::ManualClock* clock_;
  std::map<std::tuple<std::u16string, DWORD, DWORD, std::u16string>, DsNameItem> answers;
  std::map<std::u16string, bool> domains;
};

// The authentication server: knows a table of names per wanted type.
struct ServerState {
  std::mutex lock;
  std::map<std::pair<std::u16string, DWORD>, std::u16string> names;  // (name, wanted) -> answer
  bool serveDomain = true;
  bool serveUser = true;
  int translations = 0;
};
inline ServerState& Server() {
  static ServerState s;
  return s;
}

class CFakeServer : public vl::ComClass<CFakeServer, IVLNameTranslator> {
 public:
  HRESULT TranslateNames(const WCHAR* name, DWORD, DWORD count, const DWORD* wanted, VL_NAME_RESULT** result) override {
    std::lock_guard<std::mutex> g(Server().lock);
    ++Server().translations;
    CVLNameResult r(count);
    for (DWORD i = 0; i < count; ++i) {
      VL_NAME_ENTRY& e = r.Get()->entries[i];
      e.type = wanted[i];
      e.status = VL_NAME_E_NO_MAPPING;
      auto it = Server().names.find({vl::ToUpper(name), wanted[i]});
      if (it != Server().names.end()) {
        e.status = S_OK;
        e.name = Dup(it->second);
      }
    }
    *result = r.Detach();
    return S_OK;
  }
};

class CFakeConnections : public vl::ComClass<CFakeConnections, IvlhostprocConnections2> {
 public:
  HRESULT GetServerByDomainName(const WCHAR*, IUnknown** server, DWORD*) override {
    *server = nullptr;
    if (!Server().serveDomain) return S_FALSE;
    return vl::CreateComInstance<CFakeServer>(nullptr, IID_IUnknown, reinterpret_cast<void**>(server));
  }
  HRESULT GetServerByUserName(const WCHAR*, DWORD, IUnknown** server, FILETIME*) override {
    *server = nullptr;
    if (!Server().serveUser) return S_FALSE;
    return vl::CreateComInstance<CFakeServer>(nullptr, IID_IUnknown, reinterpret_cast<void**>(server));
  }
};

class NamesTest : public vltest::RootTest {
 protected:
  // 2026-01-01 00:00:00 UTC, on a whole second.
  static constexpr uint64_t kStart = 116444736000000000ull + 1767225600ull * 10000000ull;

  void SetUp() override {
    RootTest::SetUp();
    vl::SetClock(&clock_);
    dir_ = std::make_shared<FakeDirectory>(&clock_);
    vlhost::names::SetDirectory(dir_);
    {
      std::lock_guard<std::mutex> g(Server().lock);
      Server().names.clear();
      Server().serveDomain = Server().serveUser = true;
      Server().translations = 0;
    }
    netbios_ = vl::W(vl::sec::AccountDomainName());
  }
  void TearDown() override {
    if (cookie_) CoRevokeClassObject(cookie_);
    vlhost::names::SetDirectory(nullptr);
    vlhost::names::SetDomainInfo(nullptr);
    vlhost::names::SetStandaloneModeProbe(nullptr);
    vl::SetClock(nullptr);
    RootTest::TearDown();
  }
  void RegisterServer() {
    vl::ComPtr<IClassFactory> f;
    ASSERT_EQ((vl::CreateComInstance<vl::ClassFactory<CFakeConnections>>(f.GetAddressOf())), S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_FPHost, f.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
  }
  void ServerKnows(const std::u16string& name, DWORD wanted, const std::u16string& answer) {
    std::lock_guard<std::mutex> g(Server().lock);
    Server().names[{vl::ToUpper(name), wanted}] = answer;
  }

  vl::ManualClock clock_{kStart, 1000000};
  std::shared_ptr<FakeDirectory> dir_;
  std::u16string netbios_;
  DWORD cookie_ = 0;
};

}  // namespace namestest
