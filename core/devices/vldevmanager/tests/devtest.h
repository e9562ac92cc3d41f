// Shared fixture of the multiplexor tests: a fresh VL_ROOT with tracing on, the test
// vendors' scripts (dlopen of the same absolute paths the multiplexor loads), their
// record, and vendor registration under DevVendorComponents.
#pragma once
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/trace_fixture.h"
#include "vldevmanager/src/multiplexorobject.h"
#include "vldevmanager/tests/modules/testvendor.h"
#include "vlplatform/comptr.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/wait.h"

namespace vltest {

inline const std::string kVendorDir = VL_DEVVENDOR_TEST_MODULE_DIR;
inline std::string VendorPath(int n) { return kVendorDir + "/libvltestvendor" + std::to_string(n) + ".so"; }
inline const CLSID& VendorClsid(int n) {
  static const CLSID ids[] = {GUID{}, CLSID_TestVendor1, CLSID_TestVendor2, CLSID_TestVendor3};
  return ids[n];
}
// Reader n of vendor v.
inline GUID Reader(int v, int n) {
  GUID g = vl::GuidLiteral("5EAD0000-0000-4000-8000-000000000000");
  g.Data2 = static_cast<uint16_t>(v);
  g.Data3 = static_cast<uint16_t>(0x4000 + n);
  return g;
}

struct Vendor {
  void* handle = nullptr;
  VLTestVendorScript* script = nullptr;
  PFN_VLTestVendorReset reset = nullptr;
  PFN_VLTestVendorSetReaders setReaders = nullptr;
  PFN_VLTestVendorSetOutput setOutput = nullptr;
  PFN_VLTestVendorRaise raise = nullptr;
};

class DevTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    TraceOn();
    journal_ = root_ + "/journal.txt";
    setenv("VL_TEST_JOURNAL", journal_.c_str(), 1);
    for (int n = 1; n <= 3; ++n) {
      Vendor& v = vendors_[n];
      v.handle = dlopen(VendorPath(n).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(v.handle, nullptr) << dlerror();
      v.script = reinterpret_cast<PFN_VLTestVendorScriptOf>(dlsym(v.handle, "VLTestVendorScriptOf"))();
      v.reset = reinterpret_cast<PFN_VLTestVendorReset>(dlsym(v.handle, "VLTestVendorReset"));
      v.setReaders = reinterpret_cast<PFN_VLTestVendorSetReaders>(dlsym(v.handle, "VLTestVendorSetReaders"));
      v.setOutput = reinterpret_cast<PFN_VLTestVendorSetOutput>(dlsym(v.handle, "VLTestVendorSetOutput"));
      v.raise = reinterpret_cast<PFN_VLTestVendorRaise>(dlsym(v.handle, "VLTestVendorRaise"));
      v.reset();
    }
  }
  void TearDown() override {
    itf_.Reset();
    control_.Reset();
    mux_.Reset();
    for (int n = 1; n <= 3; ++n)
      if (vendors_[n].handle) dlclose(std::exchange(vendors_[n].handle, nullptr));
    unsetenv("VL_TEST_JOURNAL");
    TraceFixture::TearDown();
  }

 public:
  Vendor& V(int n) { return vendors_[n]; }
  // Vendor v reports readers 1..count of its own in session.
  void GiveReaders(int v, ULONG session, std::vector<GUID> readers) {
    V(v).setReaders(session, readers.data(), static_cast<ULONG>(readers.size()));
  }

  static vl::RegKey ListKey() {
    vl::RegKey k;
    EXPECT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kDevVendorComponentsKey, vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    return k;
  }
  static void Register(const std::u16string& name, REFCLSID clsid, const std::string& path) {
    EXPECT_EQ(ListKey().SetString(name, vl::GuidToWString(clsid) + u":" + vl::W(path)), ERROR_SUCCESS);
  }
  static void RegisterVendor(int n) { Register(u"Vendor" + vl::W(std::to_string(n)), VendorClsid(n), VendorPath(n)); }

  // A new multiplexor whose start-up work item has loaded the vendors that record an
  // Init (expectedInits of them) before this returns.
  void CreateMux(size_t expectedInits) {
    size_t before = Count(" Init");
    ASSERT_EQ(vl::CreateComInstance<CVLMultiplexor>(nullptr, IID_IUnknown,
                                                    reinterpret_cast<void**>(mux_.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_TRUE(WaitFor([&] { return Count(" Init") >= before + expectedInits; }));
    // The work item holds the object lock for the whole load: this call waits for it.
    ULONG n = 0;
    Mux()->GetDeviceCount(0, &n);
  }
  IADMultiplexor* Mux() {
    mux_.As(&itf_);
    return itf_.Get();
  }
  IADMultiplexorControl* Control() {
    mux_.As(&control_);
    return control_.Get();
  }

  std::vector<std::string> Journal() const {
    std::vector<std::string> out;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t Count(const std::string& part) const {
    auto j = Journal();
    return static_cast<size_t>(std::count_if(j.begin(), j.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  // The trace as written so far. The sink stays open: other threads of the module may
  // still write, and a re-opened sink would start the file anew. A record being written
  // at the end is left out.
  std::string TraceText() {
    std::string name;
    VLTraceNS::TraceKey key;
    EXPECT_TRUE(VLTraceNS::GetTraceFileName(name));
    EXPECT_EQ(VLTraceNS::LoadTraceKey(key), S_OK);
    VLTraceNS::Trc3File f;
    HRESULT hr = VLTraceNS::ReadTrc3File(name, key, f);
    EXPECT_TRUE(hr == S_OK || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)) << name << " " << std::hex << hr;
    std::string all;
    for (const std::string& t : Texts(f)) all += t + "\n";
    return all;
  }
  static bool WaitFor(const std::function<bool()>& done) { return vltest::WaitFor(done); }

  std::string journal_;
  Vendor vendors_[4];
  vl::ComPtr<IUnknown> mux_;
  vl::ComPtr<IADMultiplexor> itf_;
  vl::ComPtr<IADMultiplexorControl> control_;
};

}  // namespace vltest
