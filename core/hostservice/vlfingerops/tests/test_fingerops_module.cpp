// The vlfingerops module as its loaders see it: libvlfingerops.so loaded by path, its
// registration read back with vlreg, the class factories and DllCanUnloadNow.
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vlinterfaces/fpops.h"
#include "vlplatform/com.h"
#include "vlplatform/comptr.h"
#include "vlplatform/guid.h"
#include "vlplatform/module.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace {

const std::string kModule = VL_FINGEROPS_MODULE;
const std::string kBin = std::string(getenv("VL_BIN_DIR") ? getenv("VL_BIN_DIR") : ".");

constexpr char kRegList[] = "HKLM\\SOFTWARE\\Veltrane\\Core\\RegComponents";
constexpr char kSysList[] = "HKLM\\SOFTWARE\\Veltrane\\Core\\SysComponents";
constexpr char16_t kRegListKey[] = u"SOFTWARE\\Veltrane\\Core\\RegComponents";

struct Component {
  const char* list;
  const char* name;
  const char* clsid;
};
// The module's components in registration order.
const Component kComponents[] = {
    {kSysList, "CVLAuthenticateOp", "{70AA00A8-A98A-4E62-B021-A4319C6D0036}"},
    {kRegList, "CVLGetTemplateOp", "{E7094934-E219-11D2-8B65-00104BB056F7}"},
};

struct Value {
  std::string type, data;
};
struct Listing {
  int rc = -1;
  std::map<std::string, Value> values;
  std::vector<std::string> keys;  // subkey lines
};

// vlreg query KEY (the values of one key, or with /s the tree's key lines too).
Listing Query(const std::string& key, bool tree = false) {
  std::string cmd = "'" + kBin + "/vlreg' query '" + key + "'" + (tree ? " /s" : "") + " 2>/dev/null";
  Listing out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  int st = pclose(p);
  out.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("HKEY_", 0) == 0) {
      out.keys.push_back(line);
    } else if (line.rfind("    ", 0) == 0) {
      std::istringstream fields(line);
      std::string name, type;
      fields >> name >> type;
      std::string data;
      std::getline(fields, data);
      data.erase(0, data.find_first_not_of(' '));
      out.values[name] = {type, data};
    }
  }
  return out;
}

class ModuleTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_EQ(vl::LoadModule(kModule, module_), S_OK) << vl::ModuleLoadError();
    reg_ = Proc<HRESULT (*)()>("DllRegisterServer");
    unreg_ = Proc<HRESULT (*)()>("DllUnregisterServer");
    getClass_ = Proc<PFN_DllGetClassObject>("DllGetClassObject");
    canUnload_ = Proc<HRESULT (*)()>("DllCanUnloadNow");
    ASSERT_TRUE(reg_ && unreg_ && getClass_ && canUnload_);
  }
  template <class F>
  F Proc(const char* name) {
    return reinterpret_cast<F>(module_.Proc(name));
  }
  vl::ComPtr<IClassFactory> Factory(REFCLSID clsid) {
    vl::ComPtr<IClassFactory> f;
    EXPECT_EQ(getClass_(clsid, IID_IClassFactory, reinterpret_cast<void**>(f.ReleaseAndGetAddressOf())), S_OK);
    return f;
  }
  static std::string Expected(const Component& c) { return std::string(c.clsid) + ":" + kModule; }

  vl::Module module_;
  HRESULT (*reg_)() = nullptr;
  HRESULT (*unreg_)() = nullptr;
  PFN_DllGetClassObject getClass_ = nullptr;
  HRESULT (*canUnload_)() = nullptr;
};

TEST_F(ModuleTest, RegistersEveryComponentAndOverwritesOnASecondPass) {
  ASSERT_EQ(reg_(), S_OK);
  for (const Component& c : kComponents) {
    Listing l = Query(c.list);
    ASSERT_EQ(l.rc, 0) << c.list;
    EXPECT_EQ(l.values[c.name].type, "REG_SZ") << c.name;
    EXPECT_EQ(l.values[c.name].data, Expected(c)) << c.name;
  }
  // No class-registry entry for any class.
  EXPECT_NE(Query("HKLM\\SOFTWARE\\Classes\\CLSID").rc, 0);

  // A stale value is written over by the next registration.
  for (const Component& c : kComponents) {
    std::u16string list = vl::W(c.list + 5);
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, list, vl::W(c.name), u"{00000000-0000-0000-0000-000000000000}:/x"),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(reg_(), S_OK);
  for (const Component& c : kComponents) EXPECT_EQ(Query(c.list).values[c.name].data, Expected(c)) << c.name;
}

TEST_F(ModuleTest, UnregistrationRemovesTheComponentsAndEmptyLists) {
  // A foreign component in the regular list stays, and keeps its list.
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, kRegListKey, u"COther", u"{11111111-2222-3333-4444-555555555555}:/o.so"),
            ERROR_SUCCESS);
  ASSERT_EQ(reg_(), S_OK);
  ASSERT_EQ(unreg_(), S_OK);
  Listing regular = Query(kRegList);
  ASSERT_EQ(regular.rc, 0);
  EXPECT_EQ(regular.values.size(), 1u);
  EXPECT_EQ(regular.values.count("COther"), 1u);

  // With nothing else in them, the lists go too.
  {
    vl::RegKey list;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kRegListKey, vl::KEY_ALL_ACCESS, list), ERROR_SUCCESS);
    ASSERT_EQ(list.DeleteValue(u"COther"), ERROR_SUCCESS);
  }
  ASSERT_EQ(reg_(), S_OK);
  ASSERT_EQ(unreg_(), S_OK);
  EXPECT_NE(Query(kRegList).rc, 0);
  EXPECT_NE(Query(kSysList).rc, 0);
}

TEST_F(ModuleTest, UnregistrationWithoutTheRegularListFailsAtTheFirstClass) {
  ASSERT_EQ(reg_(), S_OK);
  vl::RegKey core;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Core", vl::KEY_ALL_ACCESS, core), ERROR_SUCCESS);
  ASSERT_EQ(core.DeleteTree(u"RegComponents"), ERROR_SUCCESS);
  EXPECT_EQ(unreg_(), HRESULT(0x80070002));
}

TEST_F(ModuleTest, ClassFactoriesAreKeptAndRefuseAggregationExceptForIUnknown) {
  vl::ComPtr<IClassFactory> first = Factory(VLTYPE_GetTemplateOp);
  ASSERT_TRUE(first);
  EXPECT_EQ(Factory(VLTYPE_GetTemplateOp).Get(), first.Get());
  vl::ComPtr<IClassFactory> none;
  EXPECT_EQ(getClass_(IID_IUnknown, IID_IClassFactory, reinterpret_cast<void**>(none.ReleaseAndGetAddressOf())),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_FALSE(none);

  for (const Component& c : kComponents) {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromString(vl::W(c.clsid).c_str(), &clsid), S_OK);
    vl::ComPtr<IClassFactory> f = Factory(clsid);
    ASSERT_TRUE(f) << c.name;
    // An outer object that asks for anything but IUnknown.
    vl::ComPtr<IUnknown> outer;
    ASSERT_EQ(f->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(outer.ReleaseAndGetAddressOf())), S_OK);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->CreateInstance(outer.Get(), IID_IClassFactory, &p), CLASS_E_NOAGGREGATION) << c.name;
    EXPECT_EQ(p, nullptr);
    vl::ComPtr<IUnknown> obj;
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(obj.ReleaseAndGetAddressOf())), S_OK)
        << c.name;
    EXPECT_TRUE(obj) << c.name;
  }
}

TEST_F(ModuleTest, CanUnloadOnlyWithoutObjectsAndLocks) {
  vl::ComPtr<IClassFactory> f = Factory(VLTYPE_GetTemplateOp);
  ASSERT_TRUE(f);
  EXPECT_EQ(canUnload_(), S_FALSE);  // a reference to a factory beyond the module's own
  vl::ComPtr<IUnknown> op;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(op.ReleaseAndGetAddressOf())), S_OK);
  ASSERT_EQ(f->LockServer(TRUE), S_OK);
  f.Reset();
  EXPECT_EQ(canUnload_(), S_FALSE);  // the operation and the lock
  op.Reset();
  EXPECT_EQ(canUnload_(), S_FALSE);  // the lock
  f = Factory(VLTYPE_GetTemplateOp);
  ASSERT_EQ(f->LockServer(FALSE), S_OK);
  f.Reset();
  EXPECT_EQ(canUnload_(), S_OK);
}

}  // namespace
