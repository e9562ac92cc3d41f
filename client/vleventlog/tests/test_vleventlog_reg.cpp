// Registration of the module: what DllRegisterServer writes (vlreg snapshots), removal and
// pruning, DllInstall's per-user switch, and the refusal of a module others may write.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "eventlogtest.h"
#include "vlplatform/paths.h"

namespace {

using evtest::Key;

// Runs the vlreg tool from VL_BIN_DIR (else ./bin) and returns everything it prints, stderr
// included, so an error message shows up in a failed snapshot comparison.
std::string Vlreg(const std::string& args) {
  const char* bin = std::getenv("VL_BIN_DIR");
  std::string cmd = std::string(bin ? bin : "bin") + "/vlreg " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    // fread returns 0 at end of output, which ends the loop; a popen failure leaves out empty.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  // Long hex values come wrapped; the snapshots compare them on one line.
  for (size_t at; (at = out.find("\\\n  ")) != std::string::npos;) out.erase(at, 4);
  return out;
}

// Builds the export form of a REG_EXPAND_SZ value: each UTF-16 unit of s, then a terminating NUL,
// as two little-endian hex bytes; for example, "a" becomes 61,00,00,00.
std::string Hex2(const std::string& s) {
  std::string out;
  for (char16_t c : vl::W(s) + u'\0') {
    char b[16];
    std::snprintf(b, sizeof b, "%s%02x,%02x", out.empty() ? "" : ",", c & 0xFF, c >> 8);
    out += b;
  }
  return out;
}

// Opens read-only, so unlike Key it never creates the key it checks.
bool Exists(std::u16string_view path, vl::RegHive hive = vl::HKEY_LOCAL_MACHINE) {
  vl::RegKey k;
  return vl::RegKey::Open(hive, path, vl::KEY_READ, k) == ERROR_SUCCESS;
}

constexpr char16_t kClsidKey[] = u"CLSID\\{337779A6-4848-428E-BE47-5C1C951794A7}";
constexpr char16_t kStatus[] = u"SOFTWARE\\Veltrane\\Client\\Configuration\\Reporter\\StatusEvents";

class Registration : public evtest::ServiceTest {};

TEST_F(Registration, SnapshotAfterRegister) {
  std::string module = evtest::kModule;
  EXPECT_EQ(Vlreg("export 'HKCR\\CLSID\\{337779A6-4848-428E-BE47-5C1C951794A7}'"),
            "VLREG 2\n\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{337779A6-4848-428e-BE47-5C1C951794A7}]\n"
            "@=\"vleventlog Class\"\n\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{337779A6-4848-428e-BE47-5C1C951794A7}\\InprocServer32]\n"
            "@=\"" + module + "\"\n\"ThreadingModel\"=\"Both\"\n\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{337779A6-4848-428e-BE47-5C1C951794A7}\\ProgID]\n"
            "@=\"vleventlog.vleventlog.1\"\n\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{337779A6-4848-428e-BE47-5C1C951794A7}\\Programmable]\n\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{337779A6-4848-428e-BE47-5C1C951794A7}\\TypeLib]\n"
            "@=\"{52E4354D-7EFC-450E-A528-8FDFA799A266}\"\n\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{337779A6-4848-428e-BE47-5C1C951794A7}\\"
            "VersionIndependentProgID]\n@=\"vleventlog.vleventlog\"\n\nVLREG END\n");
  EXPECT_EQ(Vlreg("export 'HKCR\\vleventlog.vleventlog'"),
            "VLREG 2\n\n[HKEY_CLASSES_ROOT\\vleventlog.vleventlog]\n@=\"vleventlog Class\"\n\n"
            "[HKEY_CLASSES_ROOT\\vleventlog.vleventlog\\CLSID]\n"
            "@=\"{337779A6-4848-428e-BE47-5C1C951794A7}\"\n\n"
            "[HKEY_CLASSES_ROOT\\vleventlog.vleventlog\\CurVer]\n@=\"vleventlog.vleventlog.1\"\n\n"
            "VLREG END\n");
  // The status-event entry stores the module path as an expandable string, which Hex2 renders the
  // way vlreg exports it.
  EXPECT_EQ(Vlreg("export 'HKLM\\SOFTWARE\\Veltrane\\Client'"),
            "VLREG 2\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Client]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Client\\Configuration]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Client\\Configuration\\Reporter]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Client\\Configuration\\Reporter\\StatusEvents]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Client\\Configuration\\Reporter\\StatusEvents\\"
            "{B0083210-FBF0-4FA5-86DA-E6CB5A52A95D}]\n@=hex(2):" + Hex2(module) + "\n\nVLREG END\n");
  EXPECT_FALSE(Exists(u"CLSID\\{B0083210-FBF0-4FA5-86DA-E6CB5A52A95D}", vl::HKEY_CLASSES_ROOT));
  // The status-event class is served by this module (it has no HKCR entries of its own).
  auto getClass = evtest::Export<HRESULT (*)(REFCLSID, REFIID, void**)>("DllGetClassObject");
  void* factory = nullptr;
  EXPECT_EQ(getClass(vl::GuidLiteral("B0083210-FBF0-4FA5-86DA-E6CB5A52A95D"), IID_IClassFactory, &factory), S_OK);
  ASSERT_NE(factory, nullptr);
  static_cast<IUnknown*>(factory)->Release();
  EXPECT_TRUE(Exists(u"vleventlog.vleventlog.1\\CLSID", vl::HKEY_CLASSES_ROOT));
}

TEST_F(Registration, UnregisterTwiceAndPrune) {
  // A sibling key under Configuration, so pruning after unregistration must stop below it.
  Key(u"SOFTWARE\\Veltrane\\Client\\Configuration\\Other");
  EXPECT_EQ(evtest::Unregister(), S_OK);
  // A second unregistration finds nothing to remove and still returns S_OK.
  EXPECT_EQ(evtest::Unregister(), S_OK);
  EXPECT_FALSE(Exists(kClsidKey, vl::HKEY_CLASSES_ROOT));
  EXPECT_FALSE(Exists(u"vleventlog.vleventlog", vl::HKEY_CLASSES_ROOT));
  EXPECT_FALSE(Exists(u"vleventlog.vleventlog.1", vl::HKEY_CLASSES_ROOT));
  // Pruning removes this class's keys but keeps the shared CLSID parent.
  EXPECT_TRUE(Exists(u"CLSID", vl::HKEY_CLASSES_ROOT));
  EXPECT_FALSE(Exists(u"SOFTWARE\\Veltrane\\Client\\Configuration\\Reporter"));
  EXPECT_TRUE(Exists(u"SOFTWARE\\Veltrane\\Client\\Configuration\\Other"));

  // A value stops the pruning too; with nothing else, all up to SOFTWARE\Veltrane goes.
  ASSERT_EQ(evtest::Register(), S_OK);
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Client\\Configuration", vl::KEY_ALL_ACCESS,
                             k), ERROR_SUCCESS);
  ASSERT_EQ(k.DeleteSubKey(u"Other"), ERROR_SUCCESS);
  // A value on Configuration holds that key in place even after its last subkey is gone.
  ASSERT_EQ(k.SetDword(u"Kept", 1), ERROR_SUCCESS);
  EXPECT_EQ(evtest::Unregister(), S_OK);
  EXPECT_FALSE(Exists(kStatus));
  EXPECT_TRUE(Exists(u"SOFTWARE\\Veltrane\\Client\\Configuration"));
  ASSERT_EQ(k.DeleteValue(u"Kept"), ERROR_SUCCESS);
  ASSERT_EQ(evtest::Register(), S_OK);
  EXPECT_EQ(evtest::Unregister(), S_OK);
  // With neither a subkey nor a value left, pruning climbs through Client but leaves
  // SOFTWARE\Veltrane.
  EXPECT_FALSE(Exists(u"SOFTWARE\\Veltrane\\Client"));
  EXPECT_TRUE(Exists(u"SOFTWARE\\Veltrane"));
}

TEST_F(Registration, WritableModuleIsRefused) {
  // Unregistering first means the later checks see only what the copy might have written.
  ASSERT_EQ(evtest::Unregister(), S_OK);
  // A copy of the module, group-writable, registers nothing.
  std::string dir = root_ + "/mod";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string copy = dir + "/libvleventlog.so";
  {
    std::ifstream in(evtest::kModule, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  // Group-writable module file: both DllRegisterServer and DllInstall return E_ACCESSDENIED.
  ASSERT_EQ(chmod(copy.c_str(), 0775), 0);
  // The copy has its own path, so dlopen loads a second instance rather than returning the handle
  // of ModuleHandle.
  void* h = dlopen(copy.c_str(), RTLD_NOW);
  ASSERT_NE(h, nullptr) << dlerror();
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
  auto install = reinterpret_cast<HRESULT (*)(BOOL, const WCHAR*)>(dlsym(h, "DllInstall"));
  EXPECT_EQ(reg(), E_ACCESSDENIED);
  EXPECT_EQ(install(TRUE, nullptr), E_ACCESSDENIED);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  // The file is 0755 again, but a directory writable by others is refused too.
  ASSERT_EQ(chmod(dir.c_str(), 0757), 0);
  EXPECT_EQ(reg(), E_ACCESSDENIED);
  EXPECT_FALSE(Exists(kClsidKey, vl::HKEY_CLASSES_ROOT));
  EXPECT_FALSE(Exists(kStatus));
  dlclose(h);
}

// Last in this program: "USER" switches the process to per-user registration for good.
TEST_F(Registration, InstallPerUserAndMachine) {
  auto install = evtest::Export<HRESULT (*)(BOOL, const WCHAR*)>("DllInstall");
  ASSERT_EQ(evtest::Unregister(), S_OK);
  // "users" is not the per-user switch: it registers machine-wide in HKCR like DllRegisterServer.
  EXPECT_EQ(install(TRUE, u"users"), S_OK);
  EXPECT_TRUE(Exists(kClsidKey, vl::HKEY_CLASSES_ROOT));
  EXPECT_EQ(install(FALSE, u"users"), S_OK);
  EXPECT_FALSE(Exists(kClsidKey, vl::HKEY_CLASSES_ROOT));

  // "USER" writes the class under HKCU Software\Classes instead, while StatusEvents still lands in
  // HKLM.
  EXPECT_EQ(install(TRUE, u"USER"), S_OK);
  std::u16string user = std::u16string(u"Software\\Classes\\") + kClsidKey;
  EXPECT_TRUE(Exists(user + u"\\InprocServer32", vl::HKEY_CURRENT_USER));
  EXPECT_FALSE(Exists(kClsidKey, vl::HKEY_CLASSES_ROOT));
  EXPECT_TRUE(Exists(kStatus));
  // A per-user class never decides what loads: without the machine class nothing is loaded.
  Key(user + u"\\InprocServer32", vl::HKEY_CURRENT_USER).SetString(u"", u"/nonexistent/libother.so");
  // With the machine class gone, CVLLog fails with file-not-found and sends nothing, even though
  // the per-user class names a library.
  EXPECT_EQ(Log(0, 4, 0x40000001), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(Nothing());
  // Lower-case "user" removes the per-user class as well.
  EXPECT_EQ(install(FALSE, u"user"), S_OK);
  EXPECT_FALSE(Exists(user, vl::HKEY_CURRENT_USER));
}

}  // namespace
