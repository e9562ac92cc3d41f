// Fixture of the behaviour-check token tests: the host in this process with the real
// policy provider and the outside services' test build (user store, server), the scoring
// service stand-in registered as its class, its script and history files, captures and
// records, and this program's trace.
#pragma once
#include <dirent.h>
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vlserverinfo/tests/support/policytest.h"
#include "vlbehavioservice/vlbehavioservice.h"
#include "vlcommon/behaviorjs.h"
#include "vlcommon/trc3reader.h"
#include "vlinterfaces/outside.h"
#include "vloutside/fake.h"
#include "vloutside/vloutside.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace bttest {

// A user of another domain: the host's translator answers for it, so it is a domain user.
inline constexpr char16_t kDomainSid[] = u"S-1-5-21-1111-2222-3333-1105";

inline HRESULT RegisterModule(const std::string& path) {
  void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!m) return E_FAIL;
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m, "DllRegisterServer"));
  return reg ? reg() : E_FAIL;
}

// One sample of a capture array; the capture record's "Data" is base64url of bytes.
struct SampleSpec {
  std::string bytes;
  int factor = 0x100;
  int type = 1;
  int version = 1;
  int encryption = 0;
};

inline std::string SampleJson(const SampleSpec& s) {
  CVLJsonBCFIR fir(reinterpret_cast<const BYTE*>(s.bytes.data()), static_cast<DWORD>(s.bytes.size()));
  fir.m_Version = Json::Value(s.version);
  std::string firText;
  fir.ToUtf8(firText);
  CVLJsonBioSample sample(firText.c_str(), 0, s.type, 0, s.encryption);
  sample.m_Header.m_Factor = Json::Value(s.factor);
  std::string text;
  sample.ToUtf8(text);
  return text;
}

// The text of a capture array, as a BSTR.
inline vl::Bstr Captures(const std::vector<SampleSpec>& samples) {
  std::string text = "[";
  for (size_t i = 0; i < samples.size(); ++i) text += (i ? "," : "") + SampleJson(samples[i]);
  text += "]";
  return vl::Bstr(vl::W(text));
}
inline vl::Bstr Timings(const std::vector<std::string>& timings) {
  std::vector<SampleSpec> s;
  for (auto& t : timings) s.push_back(SampleSpec{t});
  return Captures(s);
}

// A record blob with a user record, a score and a session count.
inline CComBlob Record(std::u16string_view user, int32_t score, int32_t sessions) {
  BSDataRecord r;
  r.Set(score, user, sessions);
  CComBlob b;
  r.ToRecordBlob(b);
  return b;
}

class BehaveTest : public vltest::PolicyTest {
 protected:
  void AddComponents() override {
    PolicyTest::AddComponents();
    AddSystem(u"VLOutside", CLSID_VLOutside, VL_OUTSIDE_FAKE);
    ASSERT_EQ(RegisterModule(VL_BEHAVIOSERVICE_MODULE), S_OK);
    std::filesystem::create_directories(ServiceDir());
  }
  void SetUp() override {
    PolicyTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&fake_)), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&users_)), S_OK);
  }
  void TearDown() override {
    users_ = nullptr;
    fake_ = nullptr;
    PolicyTest::TearDown();
  }

  static std::string ServiceDir() { return vl::paths::StateDir() + "/" + kBehavioServiceDir; }
  static void Script(const std::vector<std::string>& lines) {
    std::ofstream out(ServiceDir() + "/script", std::ios::trunc);
    for (auto& l : lines) out << l << "\n";
  }
  static std::vector<std::string> ServiceHistory(const std::string& prefix = "") {
    std::vector<std::string> out;
    std::ifstream in(ServiceDir() + "/history");
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  static void ClearServiceHistory() { std::filesystem::remove(ServiceDir() + "/history"); }
  static void Policy(std::u16string_view name, DWORD v) { SetDword(vltest::Source::Of(vltest::Source::Local), name, v); }

  // Tracing on for this program from now (the settings are read again).
  void TraceOn() {
    PolicyTest::TraceOn();
    VLTraceNS::ResetForTests();
  }
  // The records of this program's trace file.
  std::vector<std::string> OwnTrace() {
    VLTraceNS::ReleaseOutputs();
    std::vector<std::string> out;
    VLTraceNS::TraceKey key;
    EXPECT_EQ(VLTraceNS::LoadTraceKey(key), S_OK);
    std::string mine;
    EXPECT_TRUE(VLTraceNS::GetTraceFileName(mine));
    mine = std::filesystem::path(mine).filename().string();
    for (auto& e : std::filesystem::directory_iterator(traceDir_)) {
      if (e.path().filename().string() != mine) continue;
      VLTraceNS::Trc3File f;
      EXPECT_EQ(VLTraceNS::ReadTrc3File(e.path().string(), key, f), S_OK);
      for (const auto& r : f.records) out.push_back(r.text);
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::vector<OutsideCall> Calls(const std::string& method) {
    std::vector<OutsideCall> all, out;
    EXPECT_EQ(fake_->History(all), S_OK);
    for (auto& c : all)
      if (c.method == method) out.push_back(c);
    return out;
  }
  vl::ComPtr<IUnknown> UserObject(const std::u16string& sid) {
    vl::ComPtr<IUnknown> u;
    EXPECT_EQ(users_->GetUser(sid.c_str(), VL_USER_NAME_SID, u.ReleaseAndGetAddressOf()), S_OK);
    return u;
  }
  template <class I>
  vl::ComPtr<I> UserAs(const std::u16string& sid) {
    vl::ComPtr<I> p;
    auto u = UserObject(sid);
    if (u) {
      EXPECT_EQ(u->QueryInterface(IID_PPV_ARGS(&p)), S_OK);
    }
    return p;
  }

  vl::ComPtr<IVLOutsideFake> fake_;
  vl::ComPtr<IVLUsers> users_;
};

}  // namespace bttest
