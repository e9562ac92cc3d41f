// The vlfingerops module as its loaders see it: libvlfingerops.so loaded by path, its
// registration read back with vlreg, the class factories and DllCanUnloadNow.
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vlcommon/regkeys.h"
#include "vlfingerops/helpers/authtokenskey.h"
#include "vlinterfaces/authtoken.h"
#include "vlinterfaces/fpops.h"
#include "vlplatform/com.h"
#include "vlplatform/comptr.h"
#include "vlplatform/guid.h"
#include "vlplatform/module.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace {

// Tests libvlfingerops.so as its loaders see it. The fixture loads the module by path and resolves
// its four exports. The tests call registration and unregistration and read the registry back by
// running the vlreg tool, whose output Query parses into values and key lines. The expected layout
// is the four components in the regular and system component lists, plus the fingerprint token's
// type and class keys under the tokens key. Further tests drive the class factories,
// DllCanUnloadNow's count of objects and locks, a loader's path from the tokens key to a token,
// and the tokens-key helper used directly.
const std::string kModule = VL_FINGEROPS_MODULE;
// The tool directory comes from VL_BIN_DIR, or is the working directory when that variable is
// unset.
const std::string kBin = std::string(getenv("VL_BIN_DIR") ? getenv("VL_BIN_DIR") : ".");

constexpr char kRegList[] = "HKLM\\SOFTWARE\\Veltrane\\Core\\RegComponents";
constexpr char kSysList[] = "HKLM\\SOFTWARE\\Veltrane\\Core\\SysComponents";
constexpr char kTokens[] = "HKLM\\SOFTWARE\\Veltrane\\VLWK\\Plugins\\System\\AuthenticationTokens";
// The token's type key sits under the tokens key and its class key under the type; kTokenClassId
// below is the same class id.
const std::string kTokenType = std::string(kTokens) + "\\{13646B11-6C11-42AD-990F-5737E38F41D8}";
const std::string kTokenClass = kTokenType + "\\{5A77FD62-EE1D-4324-94F3-ACB34D14987F}";

// One registration: the list it goes in, its value name in that list and its class id. The value's
// data is "clsid:module path", as Expected builds it.
struct Component {
  const char* list;
  const char* name;
  const char* clsid;
};
// The module's components in registration order.
const Component kComponents[] = {
    {kRegList, "CVLRegisterOp", "{E7094931-E219-11D2-8B65-00104BB056F7}"},
    {kRegList, "CVLSecureRegisterOp", "{0F3EF0B3-CF42-4907-AC00-4A71122CE04D}"},
    {kSysList, "CVLAuthenticateOp", "{70AA00A8-A98A-4E62-B021-A4319C6D0036}"},
    {kRegList, "CVLGetTemplateOp", "{E7094934-E219-11D2-8B65-00104BB056F7}"},
};
const char* const kTokenClassId = "{5A77FD62-EE1D-4324-94F3-ACB34D14987F}";

struct Value {
  std::string type, data;
};
// The parsed vlreg output, where rc stays -1 unless the tool ran and exited normally.
struct Listing {
  int rc = -1;
  std::map<std::string, Value> values;
  std::vector<std::string> keys;  // subkey lines
};

// vlreg query KEY (the values of one key, or with /s the tree's key lines too).
Listing Query(const std::string& key, bool tree = false) {
  // Standard error is discarded, so a missing key shows only as a nonzero rc.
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
    // Key lines start with HKEY_ and value lines are indented by four spaces. For example, "
    // TokenFlag    REG_DWORD    0x2" gives name TokenFlag, type REG_DWORD and data 0x2. A /s
    // listing merges the values of every key into one map by name.
    if (line.rfind("HKEY_", 0) == 0) {
      out.keys.push_back(line);
    } else if (line.rfind("    ", 0) == 0) {
      std::istringstream fields(line);
      std::string name, type;
      fields >> name >> type;
      std::string data;
      std::getline(fields, data);
      // Only the leading spaces are dropped, so data with inner spaces, such as the token name,
      // stays whole.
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
  // The token type key must hold exactly these four values, and its class key's default value must
  // be the module path.
  static void ExpectTokenEntry() {
    Listing type = Query(kTokenType);
    ASSERT_EQ(type.rc, 0);
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (auto& [name, v] : type.values) got[name] = {v.type, v.data};
    EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, std::string>>{
                       {"TokenName", {"REG_SZ", "Veltrane Fingerprint Authentication Token"}},
                       {"TokenFlag", {"REG_DWORD", "0x2"}},
                       {"TokenCapability", {"REG_DWORD", "0x2"}},
                       {"PreBootName", {"REG_SZ", "Fingerprint"}}}));
    Listing cls = Query(kTokenClass);
    ASSERT_EQ(cls.rc, 0);
    EXPECT_EQ(cls.values["(Default)"].type, "REG_SZ");
    EXPECT_EQ(cls.values["(Default)"].data, kModule);
  }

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
  ExpectTokenEntry();
  // No class-registry entry for any class.
  EXPECT_NE(Query("HKLM\\SOFTWARE\\Classes\\CLSID").rc, 0);

  // A stale value is written over by the next registration.
  for (const Component& c : kComponents) {
    std::u16string list = vl::W(c.list + 5);
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, list, vl::W(c.name), u"{00000000-0000-0000-0000-000000000000}:/x"),
              ERROR_SUCCESS);
  }
  // A second registration must write every value again.
  ASSERT_EQ(reg_(), S_OK);
  for (const Component& c : kComponents) EXPECT_EQ(Query(c.list).values[c.name].data, Expected(c)) << c.name;
  ExpectTokenEntry();
}

TEST_F(ModuleTest, UnregistrationRemovesTheComponentsAndEmptyLists) {
  // A foreign component in the regular list stays, and keeps its list.
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vlcore::kRegComponentsKey, u"COther", u"{11111111-2222-3333-4444-555555555555}:/o.so"),
            ERROR_SUCCESS);
  ASSERT_EQ(reg_(), S_OK);
  ASSERT_EQ(unreg_(), S_OK);
  Listing regular = Query(kRegList);
  ASSERT_EQ(regular.rc, 0);
  // Only the module's own values were removed.
  EXPECT_EQ(regular.values.size(), 1u);
  EXPECT_EQ(regular.values.count("COther"), 1u);

  // With nothing else in them, the lists go too.
  {
    vl::RegKey list;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kRegComponentsKey, vl::KEY_ALL_ACCESS, list), ERROR_SUCCESS);
    ASSERT_EQ(list.DeleteValue(u"COther"), ERROR_SUCCESS);
  }
  ASSERT_EQ(reg_(), S_OK);
  ASSERT_EQ(unreg_(), S_OK);
  // Both lists and the token type key are gone, but the tokens key itself stays.
  EXPECT_NE(Query(kRegList).rc, 0);
  EXPECT_NE(Query(kSysList).rc, 0);
  EXPECT_NE(Query(kTokenType).rc, 0);
  Listing tokens = Query(kTokens, true);
  EXPECT_EQ(tokens.rc, 0);
  EXPECT_EQ(tokens.keys.size(), 1u);  // the tokens key alone

  // Without the token entry, and even without the tokens key, unregistration succeeds
  // (the key is made again).
  ASSERT_EQ(reg_(), S_OK);
  vl::RegKey plugins;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\VLWK\\Plugins\\System", vl::KEY_ALL_ACCESS, plugins),
            ERROR_SUCCESS);
  // Removes the tokens key with everything under it, and the check after unregistration finds the
  // key again.
  ASSERT_EQ(plugins.DeleteTree(u"AuthenticationTokens"), ERROR_SUCCESS);
  EXPECT_EQ(unreg_(), S_OK);
  EXPECT_NE(Query(kRegList).rc, 0);
  EXPECT_EQ(Query(kTokens).rc, 0);
}

TEST_F(ModuleTest, UnregistrationWithoutTheRegularListFailsAtTheFirstClass) {
  ASSERT_EQ(reg_(), S_OK);
  vl::RegKey core;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Core", vl::KEY_ALL_ACCESS, core), ERROR_SUCCESS);
  ASSERT_EQ(core.DeleteTree(u"RegComponents"), ERROR_SUCCESS);
  // Unregistration stops at the first class whose regular list is missing and returns that
  // failure.
  EXPECT_EQ(unreg_(), HRESULT(0x80070002));
  // Nothing after the first regular class was unregistered.
  Listing sys = Query(kSysList);
  // after turns true at the first regular-list component, and every system-list component after
  // it, here CVLAuthenticateOp, must still hold its value. The pointers are compared directly,
  // which works because each entry points at kRegList or kSysList itself.
  bool after = false;
  for (const Component& c : kComponents) {
    if (after && c.list == kSysList) {
      EXPECT_EQ(sys.values[c.name].data, Expected(c)) << c.name;
    }
    after = after || c.list == kRegList;
  }
  ExpectTokenEntry();
}

// What the token host does: find the token's module under the tokens key, load it by
// that path and create the token through its class factory.
TEST_F(ModuleTest, ATokenLoaderFindsCreatesAndAsksTheToken) {
  ASSERT_EQ(reg_(), S_OK);
  vl::RegKey tokens;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\VLWK\\Plugins\\System\\AuthenticationTokens",
                             vl::KEY_READ, tokens),
            ERROR_SUCCESS);
  std::u16string typeName, className, path, name, preBoot;
  // Takes the first subkey at each level, as the loader does.
  ASSERT_EQ(tokens.EnumKey(0, typeName), ERROR_SUCCESS);
  vl::RegKey type, cls;
  ASSERT_EQ(tokens.OpenSubKey(typeName, vl::KEY_READ, type), ERROR_SUCCESS);
  ASSERT_EQ(type.EnumKey(0, className), ERROR_SUCCESS);
  ASSERT_EQ(type.OpenSubKey(className, vl::KEY_READ, cls), ERROR_SUCCESS);
  // The class key's default value is the module path that the loader opens.
  ASSERT_EQ(cls.QueryString(u"", path), ERROR_SUCCESS);
  DWORD flag = 0, capability = 0;
  ASSERT_EQ(type.QueryString(u"TokenName", name), ERROR_SUCCESS);
  ASSERT_EQ(type.QueryDword(u"TokenFlag", flag), ERROR_SUCCESS);
  ASSERT_EQ(type.QueryDword(u"TokenCapability", capability), ERROR_SUCCESS);
  ASSERT_EQ(type.QueryString(u"PreBootName", preBoot), ERROR_SUCCESS);

  vl::Module loaded;
  ASSERT_EQ(vl::LoadModule(vl::U8(path), loaded), S_OK);
  auto get = reinterpret_cast<PFN_DllGetClassObject>(loaded.Proc("DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  CLSID clsid, tokenType;
  ASSERT_EQ(CLSIDFromString(className.c_str(), &clsid), S_OK);
  ASSERT_EQ(CLSIDFromString(typeName.c_str(), &tokenType), S_OK);
  vl::ComPtr<IClassFactory> f;
  ASSERT_EQ(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(f.ReleaseAndGetAddressOf())), S_OK);
  vl::ComPtr<IVLAuthTokenLocal> token;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IVLAuthTokenLocal, reinterpret_cast<void**>(token.ReleaseAndGetAddressOf())),
            S_OK);
  VLAuthTokenInfo info{};
  // The token's own info must match the registry values, with a null string compared as empty.
  ASSERT_EQ(token->GetTokenInfo(&info), S_OK);
  EXPECT_TRUE(vl::GuidEquals(info.tokenType, tokenType));
  EXPECT_EQ(std::u16string(info.tokenName ? info.tokenName : u""), name);
  EXPECT_EQ(info.tokenFlag, flag);
  EXPECT_EQ(info.tokenCapability, capability);
  EXPECT_EQ(std::u16string(info.preBootName ? info.preBootName : u""), preBoot);
  VlFreeAuthTokenInfo(info);
}

TEST_F(ModuleTest, ClassFactoriesAreKeptAndRefuseAggregationExceptForIUnknown) {
  vl::ComPtr<IClassFactory> first = Factory(VLTYPE_GetTemplateOp);
  ASSERT_TRUE(first);
  // The module hands out the same factory each time.
  EXPECT_EQ(Factory(VLTYPE_GetTemplateOp).Get(), first.Get());
  vl::ComPtr<IClassFactory> none;
  // IID_IUnknown is not a class of the module, and the out pointer stays null.
  EXPECT_EQ(getClass_(IID_IUnknown, IID_IClassFactory, reinterpret_cast<void**>(none.ReleaseAndGetAddressOf())),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_FALSE(none);

  std::vector<std::pair<std::string, std::string>> classes;
  for (const Component& c : kComponents) classes.emplace_back(c.name, c.clsid);
  classes.emplace_back("CVLFpToken", kTokenClassId);
  for (const auto& [cname, id] : classes) {
    const char* name = cname.c_str();
    CLSID clsid;
    ASSERT_EQ(CLSIDFromString(vl::W(id).c_str(), &clsid), S_OK);
    vl::ComPtr<IClassFactory> f = Factory(clsid);
    ASSERT_TRUE(f) << name;
    // An outer object that asks for anything but IUnknown.
    vl::ComPtr<IUnknown> outer;
    // The factory itself serves as the outer object.
    ASSERT_EQ(f->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(outer.ReleaseAndGetAddressOf())), S_OK);
    // Preset to non-null so the check below shows that the refusal clears it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->CreateInstance(outer.Get(), IID_IClassFactory, &p), CLASS_E_NOAGGREGATION) << name;
    EXPECT_EQ(p, nullptr);
    vl::ComPtr<IUnknown> obj;
    // Without an outer object, creating an instance for IUnknown succeeds for every class.
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(obj.ReleaseAndGetAddressOf())), S_OK)
        << name;
    EXPECT_TRUE(obj) << name;
  }
}

TEST_F(ModuleTest, CanUnloadOnlyWithoutObjectsAndLocks) {
  vl::ComPtr<IClassFactory> f = Factory(VLTYPE_GetTemplateOp);
  ASSERT_TRUE(f);
  EXPECT_EQ(canUnload_(), S_FALSE);  // a reference to a factory beyond the module's own
  vl::ComPtr<IUnknown> op;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(op.ReleaseAndGetAddressOf())), S_OK);
  // The lock is taken before the factory reference is dropped.
  ASSERT_EQ(f->LockServer(TRUE), S_OK);
  f.Reset();
  EXPECT_EQ(canUnload_(), S_FALSE);  // the operation and the lock
  op.Reset();
  EXPECT_EQ(canUnload_(), S_FALSE);  // the lock
  // A fresh factory reference releases the lock, which is counted for the module as a whole, and
  // is then dropped itself.
  f = Factory(VLTYPE_GetTemplateOp);
  ASSERT_EQ(f->LockServer(FALSE), S_OK);
  f.Reset();
  EXPECT_EQ(canUnload_(), S_OK);
}

// The tokens key as another token uses it: a description is written when given, and a
// token without a name is refused after its type key was made.
TEST_F(ModuleTest, TokensKeyWritesADescriptionAndRefusesANamelessToken) {
  // Ids of a second token, distinct from the fingerprint token's.
  constexpr GUID kType = vl::GuidLiteral("0B0E0000-1111-4222-8333-000000000001");
  constexpr CLSID kClass = vl::GuidLiteral("0B0E0000-1111-4222-8333-000000000002");
  const std::string key = std::string(kTokens) + "\\{0B0E0000-1111-4222-8333-000000000001}";
  {
    CVLAuthTokensKey tokens;
    // Registers with name Check, capability 4, no pre-boot name, a description and a module path.
    // The helper goes out of scope before the key is read.
    EXPECT_EQ(tokens.RegisterToken(kType, kClass, u"Check", 1, 4, nullptr, u"Behaviour check", u"/opt/check.so"), S_OK);
  }
  Listing l = Query(key);
  EXPECT_EQ(l.values["TokenDescription"].data, "Behaviour check");
  EXPECT_EQ(l.values["TokenCapability"].data, "0x4");
  // A null pre-boot name writes no value.
  EXPECT_EQ(l.values.count("PreBootName"), 0u);
  EXPECT_EQ(Query(key + "\\{0B0E0000-1111-4222-8333-000000000002}").values["(Default)"].data, "/opt/check.so");

  CVLAuthTokensKey tokens;
  EXPECT_EQ(tokens.UnregisterToken(kType), S_OK);
  // A missing name is refused only after the type key was made, so that key remains with no values
  // and no class subkey.
  EXPECT_EQ(tokens.RegisterToken(kType, kClass, nullptr, 1, 4, nullptr, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  Listing nameless = Query(key, true);
  EXPECT_EQ(nameless.rc, 0);
  EXPECT_TRUE(nameless.values.empty());
  EXPECT_EQ(nameless.keys.size(), 1u);  // the type key alone
  // Removes the empty type key left behind by the refusal.
  EXPECT_EQ(tokens.UnregisterToken(kType), S_OK);
  EXPECT_NE(tokens.UnregisterToken(kType), S_OK);  // absent: reported, the token registration ignores it
}

}  // namespace
