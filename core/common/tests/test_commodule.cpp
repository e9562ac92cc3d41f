// COM server modules and the component registry with real shared objects: the test
// servers in tests/modules are loaded by absolute path from a fresh VL_ROOT registry.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/tests/modules/testitf.h"
#include "trace_fixture.h"
#include "vlcommon/commodule.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace fs = std::filesystem;
using vl::ComPtr;

constexpr GUID kTestAppId = vl::GuidLiteral("D4D4D4D4-0001-4000-8000-00000000000D");
CVLComModule _Module(kTestAppId, kTestAppIdName);

namespace {

const std::string kModDir = VL_TEST_MODULE_DIR;
const std::string kPathA = kModDir + "/libvltestcompa.so";
const std::string kPathB = kModDir + "/libvltestcompb.so";
const std::string kPathNoDgco = kModDir + "/libvltestnodgco.so";

class ComModuleTest : public vltest::RootTest {
 protected:
  void TearDown() override {
    for (void* h : handles_) dlclose(h);
    RootTest::TearDown();
  }

  void* Load(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    if (h) handles_.push_back(h);
    return h;
  }
  template <class F>
  F Sym(void* h, const char* name) {
    return reinterpret_cast<F>(dlsym(h, name));
  }

  static vl::RegKey ListKey(std::u16string_view path) {
    vl::RegKey k;
    EXPECT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    return k;
  }
  static bool KeyExists(std::u16string_view path) {
    vl::RegKey k;
    return vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, k) == ERROR_SUCCESS;
  }
  static std::u16string Entry(REFCLSID clsid, const std::string& path) {
    return vl::GuidToWString(clsid) + u":" + vl::W(path);
  }
  static std::u16string ModulePathOf(IUnknown* unk) {
    ComPtr<IVLTestComp> comp;
    if (FAILED(unk->QueryInterface(IID_PPV_ARGS(&comp)))) return u"<no IVLTestComp>";
    vl::Bstr path;
    comp->GetModulePath(&path);
    return std::u16string(path.View());
  }
  static CLSID ClassIdOf(IUnknown* unk) {
    ComPtr<IVLTestComp> comp;
    CLSID clsid = GUID_NULL;
    if (SUCCEEDED(unk->QueryInterface(IID_PPV_ARGS(&comp)))) comp->GetClassId(&clsid);
    return clsid;
  }

  std::vector<void*> handles_;
};

TEST_F(ComModuleTest, GetComponentsSkipsEveryBadValueAndLoadsTheRest) {
  // B is loaded from a folder whose name holds a colon: only the first colon splits.
  fs::create_directories(root_ + "/dir:with:colons");
  const std::string colonB = root_ + "/dir:with:colons/libvltestcompb.so";
  fs::copy_file(kPathB, colonB);
  const CLSID missing = vl::GuidLiteral("E5E5E5E5-0001-4000-8000-00000000000E");

  vl::RegKey list = ListKey(vlcore::kRegComponentsKey);
  struct Value {
    const char16_t* name;
    DWORD type;
    std::u16string data;
  };
  const Value values[] = {
      {u"NoColon", vl::REG_SZ, vl::GuidToWString(CLSID_TestCompA) + vl::W(kPathA)},
      {u"BadClsid", vl::REG_SZ, u"{A1A1A1A1-0001-4000-8000-0000000000ZZ}:" + vl::W(kPathA)},
      {u"BareClsid", vl::REG_SZ, u"A1A1A1A1-0001-4000-8000-00000000000A:" + vl::W(kPathA)},
      {u"EmptyPath", vl::REG_SZ, vl::GuidToWString(CLSID_TestCompA) + u":"},
      {u"WrongType", vl::REG_DWORD, u""},
      {u"MultiSz", vl::REG_MULTI_SZ, Entry(CLSID_TestCompA, kPathA)},
      {u"Relative", vl::REG_SZ, Entry(CLSID_TestCompA, "./libvltestcompa.so")},
      {u"Missing", vl::REG_SZ, Entry(missing, root_ + "/nothere/libx.so")},
      {u"CTestCompA", vl::REG_SZ, Entry(CLSID_TestCompA, kPathA)},
      {u"Duplicate", vl::REG_SZ, Entry(CLSID_TestCompA, kPathB)},
      {u"NotAModule", vl::REG_SZ, Entry(missing, kModDir + "/../../CMakeCache.txt")},
      {u"CTestPluginB1", vl::REG_EXPAND_SZ, Entry(CLSID_TestPluginB1, colonB)},
      {u"CTestNoDgco", vl::REG_SZ, Entry(CLSID_TestNoDgco, kPathNoDgco)},
  };
  for (const Value& v : values) {
    if (v.type == vl::REG_DWORD) {
      ASSERT_EQ(list.SetDword(v.name, 7), ERROR_SUCCESS);
    } else if (v.type == vl::REG_MULTI_SZ) {
      ASSERT_EQ(list.SetMultiString(v.name, {v.data}), ERROR_SUCCESS);
    } else {
      ASSERT_EQ(list.SetString(v.name, v.data, v.type), ERROR_SUCCESS);
    }
  }

  // A relative path would load from here if it were followed.
  std::string cwd = fs::current_path();
  ASSERT_EQ(chdir(kModDir.c_str()), 0);
  CComponentList items;
  HRESULT hr = CComponentRegistrar::GetComponents(vlcore::kRegComponentsKey, items);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_EQ(hr, S_OK);

  ASSERT_EQ(items.size(), 3u);
  auto it = items.begin();
  const struct {
    const char16_t* name;
    CLSID clsid;
    std::string path;
  } expected[] = {{u"CTestCompA", CLSID_TestCompA, kPathA},
                  {u"CTestPluginB1", CLSID_TestPluginB1, colonB},
                  {u"CTestNoDgco", CLSID_TestNoDgco, kPathNoDgco}};
  for (const auto& e : expected) {
    CComponentItem* item = *it++;
    EXPECT_EQ(item->Name(), e.name);
    EXPECT_EQ(item->Path(), vl::W(e.path));
    EXPECT_EQ(item->Clsid(), e.clsid);
    EXPECT_EQ(item->Result(), S_OK);
    ASSERT_NE(item->ClassFactory(), nullptr);
    ComPtr<IUnknown> obj;
    ASSERT_EQ(item->ClassFactory()->CreateInstance(nullptr, IID_PPV_ARGS(&obj)), S_OK);
    EXPECT_EQ(ClassIdOf(obj.Get()), e.clsid);
    EXPECT_EQ(ModulePathOf(obj.Get()), vl::W(e.path));
  }

  // A second read into the same list adds nothing: every class is already there.
  EXPECT_EQ(CComponentRegistrar::GetComponents(vlcore::kRegComponentsKey, items), S_OK);
  EXPECT_EQ(items.size(), 3u);

  // Deleting the items unloads their modules: the class-table module revokes its class.
  ClearComponentList(items);
  void* p = nullptr;
  EXPECT_EQ(CoGetClassObject(CLSID_TestNoDgco, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &p), REGDB_E_CLASSNOTREG);
}

TEST_F(ComModuleTest, GetComponentsOfAMissingOrEmptyList) {
  CComponentList items;
  EXPECT_EQ(CComponentRegistrar::GetComponents(vlcore::kSysComponentsKey, items), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(items.empty());
  ListKey(vlcore::kSysComponentsKey);
  EXPECT_EQ(CComponentRegistrar::GetComponents(vlcore::kSysComponentsKey, items), S_OK);
  EXPECT_TRUE(items.empty());
}

TEST_F(ComModuleTest, ComponentRegistrationThroughTheModuleExports) {
  void* a = Load(kPathA);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(Sym<PFN_DllRegisterServer>(a, "DllRegisterServer")(), S_OK);

  std::u16string data;
  ASSERT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, vlcore::kRegComponentsKey, u"CTestCompA", data), ERROR_SUCCESS);
  EXPECT_EQ(data, Entry(CLSID_TestCompA, kPathA));
  EXPECT_FALSE(KeyExists(vlcore::kAppIdKey));  // an in-process server writes no AppID key
  EXPECT_FALSE(KeyExists(std::u16string(u"SOFTWARE\\Classes\\CLSID\\") + vl::GuidToWString(CLSID_TestCompA)));

  // One of several: the list key stays.
  ASSERT_EQ(CComponentRegistrar::RegisterComponent(vlcore::kRegComponentsKey, u"Other", CLSID_TestPluginB2), S_OK);
  ASSERT_EQ(Sym<PFN_DllUnregisterServer>(a, "DllUnregisterServer")(), S_OK);
  EXPECT_TRUE(KeyExists(vlcore::kRegComponentsKey));
  EXPECT_NE(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, vlcore::kRegComponentsKey, u"CTestCompA", data), ERROR_SUCCESS);
  // The last one, and again when it is already gone: the list key goes, the parent stays.
  EXPECT_EQ(CComponentRegistrar::UnregisterComponent(vlcore::kRegComponentsKey, u"Other"), S_OK);
  EXPECT_FALSE(KeyExists(vlcore::kRegComponentsKey));
  EXPECT_TRUE(KeyExists(u"SOFTWARE\\Veltrane\\Core"));
  ListKey(vlcore::kRegComponentsKey);
  EXPECT_EQ(CComponentRegistrar::UnregisterComponent(vlcore::kRegComponentsKey, u"Absent"), S_OK);
  EXPECT_FALSE(KeyExists(vlcore::kRegComponentsKey));
  EXPECT_EQ(CComponentRegistrar::UnregisterComponent(vlcore::kRegComponentsKey, u"Absent"),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(ComModuleTest, ExecutableServerWritesAndRemovesItsAppId) {
  ASSERT_EQ(_Module.EnsureInit(), S_OK);
  EXPECT_TRUE(_Module.IsExecutable());
  EXPECT_EQ(_Module.ModulePath(), vl::W(fs::canonical("/proc/self/exe").string()));
  ASSERT_EQ(_Module.RegisterServer(false, nullptr), S_OK);
  const std::u16string appKey = std::u16string(vlcore::kAppIdKey) + u"\\" + vl::GuidToWString(kTestAppId);
  std::u16string name;
  ASSERT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, appKey, u"", name), ERROR_SUCCESS);
  EXPECT_EQ(name, kTestAppIdName);
  // Naming a single class leaves the AppID alone.
  EXPECT_EQ(_Module.UnRegisterServer(&CLSID_TestCompA), S_OK);
  EXPECT_TRUE(KeyExists(appKey));
  EXPECT_EQ(_Module.UnRegisterServer(nullptr), S_OK);
  EXPECT_FALSE(KeyExists(appKey));
  EXPECT_TRUE(KeyExists(vlcore::kAppIdKey));
}

TEST(ComModuleName, EmptyNameBecomesTheHostName) {
  CVLComModule* saved = CVLComModule::Instance();
  {
    CVLComModule m(GUID_NULL, nullptr);
    EXPECT_EQ(CVLComModule::Instance(), &m);
    ASSERT_EQ(m.Init(vl::ObjectMap(), nullptr), S_OK);
    EXPECT_EQ(m.Name(), u"vlhostproc");
  }
  EXPECT_EQ(CVLComModule::Instance(), nullptr);
  (void)saved;
}

TEST_F(ComModuleTest, PluginKeysAndTheirRemovalUpToTheCategory) {
  void* b = Load(kPathB);
  ASSERT_NE(b, nullptr);
  const std::u16string web = std::u16string(vlcore::kPluginsKey) + u"\\WebSdk";
  const std::u16string key1 = web + u"\\" + kTestPluginB1Name + u"\\" + vl::GuidToWString(CLSID_TestPluginB1);
  const std::u16string key2 = web + u"\\" + kTestPluginB2Name + u"\\" + vl::GuidToWString(CLSID_TestPluginB2);

  ASSERT_EQ(Sym<PFN_DllRegisterServer>(b, "DllRegisterServer")(), S_OK);
  for (const auto& k : {key1, key2}) {
    vl::RegKey key;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, k, vl::KEY_READ, key), ERROR_SUCCESS) << vl::U8(k);
    DWORD type = 0;
    std::vector<uint8_t> raw;
    ASSERT_EQ(key.QueryValue(u"", &type, &raw), ERROR_SUCCESS);
    EXPECT_EQ(type, vl::REG_EXPAND_SZ);
    std::u16string path;
    ASSERT_EQ(key.QueryString(u"", path), ERROR_SUCCESS);
    EXPECT_EQ(path, vl::W(kPathB));
  }

  // Another plug-in in the category keeps it.
  const CLSID foreign = vl::GuidLiteral("F6F6F6F6-0001-4000-8000-00000000000F");
  {
    VLWK_SDK::CRegisterComponents reg;
    ASSERT_EQ(reg.RegisterPlugin(u"WebSdk", foreign, u"/opt/x/libforeign.so", u"Foreign Plugin"), S_OK);
  }
  ASSERT_EQ(Sym<PFN_DllUnregisterServer>(b, "DllUnregisterServer")(), S_OK);
  EXPECT_FALSE(KeyExists(web + u"\\" + kTestPluginB1Name));
  EXPECT_FALSE(KeyExists(web + u"\\" + kTestPluginB2Name));
  EXPECT_TRUE(KeyExists(web));

  {
    VLWK_SDK::CUnregisterComponents unreg;
    ASSERT_EQ(unreg.Status(), S_OK);
    EXPECT_EQ(unreg.ProcessPlugin(u"WebSdk", u"Foreign Plugin", foreign), S_OK);
    EXPECT_EQ(unreg.ProcessPlugin(u"WebSdk", u"Foreign Plugin", foreign), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
  EXPECT_FALSE(KeyExists(web));
  EXPECT_TRUE(KeyExists(vlcore::kPluginsKey));

  // A class registered directly under its category goes with ProcessClass.
  {
    VLWK_SDK::CRegisterComponents reg;
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, std::u16string(vlcore::kPluginsKey) + u"\\Tray\\" + vl::GuidToWString(foreign),
                                 vl::KEY_WRITE, k),
              ERROR_SUCCESS);
    VLWK_SDK::CUnregisterComponents unreg;
    EXPECT_EQ(unreg.ProcessClass(u"Tray", foreign), S_OK);
  }
  EXPECT_FALSE(KeyExists(std::u16string(vlcore::kPluginsKey) + u"\\Tray"));
}

TEST_F(ComModuleTest, RegistrarWithoutRootKeyReportsItsStatus) {
  VLWK_SDK::CUnregisterComponents unreg;  // the plug-in key does not exist
  EXPECT_EQ(unreg.Status(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(unreg.ProcessPlugin(u"WebSdk", u"x", CLSID_TestPluginB1), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  VLWK_SDK::CRegisterComponents reg(vl::RegKey(), E_ACCESSDENIED);
  EXPECT_EQ(reg.RegisterPlugin(u"WebSdk", CLSID_TestPluginB1, u"/x.so", u"x"), E_ACCESSDENIED);
}

TEST_F(ComModuleTest, TwoModulesShareTheClassObjectTable) {
  void* a = Load(kPathA);
  void* b = Load(kPathB);
  ASSERT_TRUE(a && b);
  auto create = Sym<PFN_VLTestCreateFromTable>(b, "VLTestCreateFromTable");
  ComPtr<IUnknown> obj;
  EXPECT_EQ(create(CLSID_TestTableA, obj.GetAddressOf()), REGDB_E_CLASSNOTREG);

  DWORD cookie = 0;
  ASSERT_EQ(Sym<PFN_VLTestRegisterInTable>(a, "VLTestRegisterInTable")(&cookie), S_OK);
  ASSERT_EQ(create(CLSID_TestTableA, obj.GetAddressOf()), S_OK);  // registered by A, created inside B
  EXPECT_EQ(ClassIdOf(obj.Get()), CLSID_TestTableA);
  EXPECT_EQ(ModulePathOf(obj.Get()), vl::W(kPathA));
  // A's lock count sees the object made through B.
  auto canUnloadA = Sym<PFN_DllCanUnloadNow>(a, "DllCanUnloadNow");
  EXPECT_EQ(canUnloadA(), S_FALSE);
  obj.Reset();
  ASSERT_EQ(Sym<PFN_VLTestRevokeFromTable>(a, "VLTestRevokeFromTable")(cookie), S_OK);
  EXPECT_EQ(canUnloadA(), S_OK);
  EXPECT_EQ(create(CLSID_TestTableA, obj.GetAddressOf()), REGDB_E_CLASSNOTREG);
}

// A host object that aggregates components blindly: unknown interfaces go to each
// inner in order.
struct IVLHostOwn : IUnknown {
  VL_INTERFACE_ID("D4D4D4D4-0002-4000-8000-00000000000D");
  virtual HRESULT Nothing() = 0;
};
class CHost : public vl::ComClass<CHost, IVLHostOwn> {
 public:
  HRESULT Nothing() override { return S_OK; }
  HRESULT Aggregate(IClassFactory* f) {
    ComPtr<IUnknown> inner;
    HRESULT hr = f->CreateInstance(GetUnknown(), IID_PPV_ARGS(&inner));
    if (SUCCEEDED(hr)) m_inners.push_back(inner);
    return hr;
  }
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) {
    for (auto& inner : m_inners)
      if (SUCCEEDED(inner->QueryInterface(iid, ppv))) return S_OK;
    return E_NOINTERFACE;
  }
  void FinalRelease() { m_inners.clear(); }
  std::vector<ComPtr<IUnknown>> m_inners;
};

TEST_F(ComModuleTest, CoCreateInstanceThroughInprocServer32AndBlindAggregation) {
  const CLSID unknown = vl::GuidLiteral("E5E5E5E5-0002-4000-8000-00000000000E");
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(vl::RegisterInprocServer(unknown, u"libvltestcompa.so", u"relative"), E_INVALIDARG);
  {
    vl::RegKey k;  // written by hand: a relative path is refused at activation too
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_CLASSES_ROOT, u"CLSID\\" + vl::GuidToWString(unknown) + u"\\InprocServer32",
                                 vl::KEY_WRITE, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"", u"./libvltestcompa.so"), ERROR_SUCCESS);
  }
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_DLLNOTFOUND);
  ASSERT_EQ(vl::RegisterInprocServer(unknown, vl::W(kPathNoDgco), u"no DllGetClassObject"), S_OK);
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_ERRORINDLL);

  ASSERT_EQ(vl::RegisterInprocServer(CLSID_TestCompA, vl::W(kPathA), u"Test component A"), S_OK);
  ComPtr<IVLTestComp> comp;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCompA, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&comp)), S_OK);
  EXPECT_EQ(ModulePathOf(comp.Get()), vl::W(kPathA));
  // The singleton class of the same module: one object for every request.
  ComPtr<IClassFactory> single;
  ASSERT_EQ(vl::RegisterInprocServer(CLSID_TestSingletonA, vl::W(kPathA), u"Test singleton"), S_OK);
  ASSERT_EQ(CoGetClassObject(CLSID_TestSingletonA, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&single)), S_OK);
  ComPtr<IUnknown> s1, s2;
  ASSERT_EQ(single->CreateInstance(nullptr, IID_PPV_ARGS(&s1)), S_OK);
  ASSERT_EQ(single->CreateInstance(nullptr, IID_PPV_ARGS(&s2)), S_OK);
  EXPECT_EQ(s1.Get(), s2.Get());
  s1.Reset();
  s2.Reset();
  single.Reset();

  // The host aggregates the component it knows nothing about.
  ComPtr<IVLHostOwn> host;
  ASSERT_EQ(vl::CreateComInstance<CHost>(host.GetAddressOf()), S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCompA, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)), S_OK);
  ASSERT_EQ(static_cast<vl::ComObject<CHost>*>(host.Get())->Aggregate(factory.Get()), S_OK);
  ComPtr<IVLTestComp> viaHost;
  ASSERT_EQ(host.As(&viaHost), S_OK);
  ComPtr<IUnknown> idHost, idComp;
  ASSERT_EQ(host.As(&idHost), S_OK);
  ASSERT_EQ(viaHost.As(&idComp), S_OK);
  EXPECT_EQ(idHost.Get(), idComp.Get());
  ComPtr<IVLHostOwn> back;
  ASSERT_EQ(viaHost.As(&back), S_OK);
  EXPECT_EQ(back.Get(), host.Get());
  back.Reset();
  idHost.Reset();
  idComp.Reset();
  factory.Reset();

  // The module stays while its objects live; CoFreeUnusedLibraries unloads it after.
  comp.Reset();
  void* a = dlopen(kPathA.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(a, nullptr);
  auto canUnload = Sym<PFN_DllCanUnloadNow>(a, "DllCanUnloadNow");
  EXPECT_EQ(canUnload(), S_FALSE);
  viaHost.Reset();
  host.Reset();
  EXPECT_EQ(canUnload(), S_OK);
  dlclose(a);
  CoFreeUnusedLibraries();
  EXPECT_EQ(dlopen(kPathA.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

class ComModuleTraceTest : public TraceFixture {};

TEST_F(ComModuleTraceTest, LoadingIsTraced) {
  TraceOn();
  vl::RegKey list;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kDevVendorComponentsKey, vl::KEY_ALL_ACCESS, list), ERROR_SUCCESS);
  const CLSID missing = vl::GuidLiteral("E5E5E5E5-0003-4000-8000-00000000000E");
  auto entry = [](REFCLSID c, const std::string& p) { return vl::GuidToWString(c) + u":" + vl::W(p); };
  ASSERT_EQ(list.SetString(u"Missing", entry(missing, root_ + "/none.so")), ERROR_SUCCESS);
  ASSERT_EQ(list.SetString(u"NoDgco", entry(CLSID_TestNoDgco, kPathNoDgco)), ERROR_SUCCESS);
  ASSERT_EQ(list.SetString(u"Again", entry(CLSID_TestNoDgco, kPathNoDgco)), ERROR_SUCCESS);
  CComponentList items;
  ASSERT_EQ(CComponentRegistrar::GetComponents(vlcore::kDevVendorComponentsKey, items), S_OK);
  EXPECT_EQ(items.size(), 1u);
  ClearComponentList(items);

  std::string all;
  for (const std::string& t : Texts(ReadTrace())) all += t + "\n";
  for (const char* want : {"Adding item: {E5E5E5E5-0003-4000-8000-00000000000E}", "Can't load",
                           "DllGetClassObject is not found. It is probably .NET component.", "Loaded Error is 0x0",
                           "Component already loaded - skip now", "Unloaded DLL=0x"})
    EXPECT_NE(all.find(want), std::string::npos) << want;
  // The failed load names the component, its path and the Win32 error.
  EXPECT_NE(all.find("Comp=Missing, Path=" + root_ + "/none.so, DLL=0x0, err=0x7E"), std::string::npos) << all;
}

}  // namespace
