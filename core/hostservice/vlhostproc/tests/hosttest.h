// Shared fixture of the host tests: a fresh VL_ROOT per test, component lists written in
// its registry, the host's class object in the class-object table, the journal of the
// test components (modules/testitf.h).
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vlcommon/trace.h"
#include "vlhostproc/src/host.h"
#include "vlhostproc/src/hostkeys.h"
#include "vlhostproc/tests/modules/testitf.h"
#include "vlplatform/com.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace vltest {

namespace fs = std::filesystem;

inline const std::string kModDir = VL_HOST_TEST_MODULE_DIR;
inline const std::string kCompA = kModDir + "/libvltesthostcompa.so";
inline const std::string kCompB = kModDir + "/libvltesthostcompb.so";
inline const std::string kListener = kModDir + "/libvltesthostlistener.so";

class HostTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    journal_ = root_ + "/journal.txt";
    setenv("VL_TEST_JOURNAL", journal_.c_str(), 1);
  }
  void TearDown() override {
    RevokeHost();
    std::error_code ec;
    for (auto& r : roots_) fs::remove_all(r, ec);
    RootTest::TearDown();
  }

  // Switches this process to another private root.
  void UseRoot(const std::string& root) {
    setenv("VL_ROOT", root.c_str(), 1);
    vltest::ResetProcessCaches();
    if (root != root_) roots_.push_back(root);
  }
  std::string NewRoot() {
    char tmpl[] = "/tmp/vlhosttest.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    return tmpl;
  }

  static void AddComponent(std::u16string_view list, std::u16string_view name, REFCLSID clsid,
                           const std::string& path) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, list, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(name, vl::GuidToWString(clsid) + u":" + vl::W(path)), ERROR_SUCCESS);
  }
  static void AddSystem(std::u16string_view name, REFCLSID clsid, const std::string& path) {
    AddComponent(vlhost::kSysComponentsKey, name, clsid, path);
  }
  static void AddRegular(std::u16string_view name, REFCLSID clsid, const std::string& path) {
    AddComponent(vlhost::kRegComponentsKey, name, clsid, path);
  }

  // A new class object of the host in the class-object table.
  void RegisterHost() {
    RevokeHost();
    IUnknown* factory = nullptr;
    ASSERT_EQ(vl::CreateClassFactoryFor<vlhost::CFPHost>(&factory), S_OK);
    factory_.Attach(factory);
    ASSERT_EQ(CoRegisterClassObject(CLSID_FPHost, factory_.Get(), CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
  }
  // Revokes and drops the class object, which destroys the host object.
  void RevokeHost() {
    if (cookie_) CoRevokeClassObject(std::exchange(cookie_, 0));
    factory_.Reset();
  }
  static HRESULT CreateHost(vl::ComPtr<IUnknown>& host) {
    return CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(host.ReleaseAndGetAddressOf()));
  }

  std::vector<std::string> JournalLines() const {
    std::vector<std::string> out;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string journal_;
  std::vector<std::string> roots_;
  vl::ComPtr<IUnknown> factory_;
  DWORD cookie_ = 0;
};

}  // namespace vltest
