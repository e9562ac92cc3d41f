// Library loading, delayed imports and the small system helpers, on a fresh VL_ROOT.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vlcommon/libhelper.h"
#include "vlcommon/sysutil.h"
#include "vlplatform/alloc.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace fs = std::filesystem;

namespace {

const std::string kModDir = VL_TEST_MODULE_DIR;

class HelperTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    install_ = root_ + "/opt/veltrane";
    fs::create_directories(install_);
    CVLMozillaFirefox::SetCallerSidProvider(nullptr);
  }
  void SetInstallFolder() {
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vlcore::kVeltraneKey, u"VeltranePath", vl::W(install_)), ERROR_SUCCESS);
  }
  std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string Utf16File(std::u16string_view text) {
    std::string s = "\xFF\xFE";
    s.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    return s;
  }
  static void SetString(vl::RegHive hive, std::u16string_view key, std::u16string_view name, std::u16string_view v) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(hive, key, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(name, v), ERROR_SUCCESS);
  }

  std::string install_;
};

TEST(LibraryLoading, LoadModuleTakesAbsolutePathsOnly) {
  LibHelper::CDLLLoader lib;
  EXPECT_EQ(LibHelper::LoadModule("libvltestcompa.so", lib), E_INVALIDARG);
  EXPECT_EQ(LibHelper::LoadModule("./libvltestcompa.so", lib), E_INVALIDARG);
  EXPECT_EQ(LibHelper::LoadModule(kModDir + "/nothere.so", lib), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LibHelper::LoadModule(kModDir + "/../../CMakeCache.txt", lib), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  EXPECT_FALSE(lib);
  const std::string path = kModDir + "/libvltestcompa.so";
  {
    LibHelper::CDLLLoader held;
    ASSERT_EQ(LibHelper::LoadModule(path, held), S_OK);
    EXPECT_NE(held.GetProc("DllGetClassObject"), nullptr);
    EXPECT_EQ(held.GetProc("NoSuchExport"), nullptr);
  }
  // The holder freed the library.
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(LibraryLoading, DelayedImportFailuresBecomeHResults) {
  LibHelper::CDelayLoadedLibrary missing("vlnothere.so", kModDir + "/vlnothere.so");
  EXPECT_EQ(LibHelper::SafeCall([&] { missing.Get<HRESULT (*)()>("DllCanUnloadNow")(); }), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), static_cast<HRESULT>(0x8007007E));

  LibHelper::CDelayLoadedLibrary present("libvltestcompa.so", kModDir + "/libvltestcompa.so");
  EXPECT_EQ(LibHelper::SafeCall([&] { return present.Get<HRESULT (*)()>("NoSuchProc")(); }), static_cast<HRESULT>(0x8007007F));
  EXPECT_EQ(LibHelper::SafeCall([&] { return present.Get<HRESULT (*)()>("DllCanUnloadNow")(); }), S_OK);

  EXPECT_EQ(LibHelper::SafeCall([]() -> HRESULT { throw std::runtime_error("x"); }), E_UNEXPECTED);
  EXPECT_EQ(LibHelper::SafeCall([]() -> HRESULT { throw std::bad_alloc(); }), E_UNEXPECTED);
  EXPECT_EQ(LibHelper::SafeCall([]() -> HRESULT { vl::ThrowHr(E_ACCESSDENIED); }), E_ACCESSDENIED);
  HRESULT hr = S_OK;
  EXPECT_EQ(LibHelper::SafeCallExceptionFilter({0xC0000005, nullptr}, &hr), LibHelper::EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(hr, E_UNEXPECTED);
  LibHelper::DelayLoadInfo byOrdinal{"vlx.so", "", 7, ERROR_PROC_NOT_FOUND};
  EXPECT_EQ(LibHelper::SafeCallExceptionFilter({LibHelper::kDelayLoadProcNotFound, &byOrdinal}, &hr),
            LibHelper::EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x8007007F));
}

TEST_F(HelperTest, InstallFolderLengthAndBuffer) {
  DWORD len = 0;
  EXPECT_EQ(GetInstallFolder(nullptr, &len, vl::KEY_WOW64_64KEY), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  SetInstallFolder();
  ASSERT_EQ(GetInstallFolder(nullptr, &len, vl::KEY_WOW64_64KEY), S_OK);
  EXPECT_EQ(len, install_.size() + 1);
  char16_t buf[260];
  len = 260;
  ASSERT_EQ(GetInstallFolder(buf, &len, vl::KEY_WOW64_64KEY), S_OK);
  EXPECT_EQ(len, install_.size() + 1);
  EXPECT_EQ(std::u16string(buf), vl::W(install_));
  len = 3;
  EXPECT_EQ(GetInstallFolder(buf, &len, 0), HRESULT_FROM_WIN32(ERROR_MORE_DATA));
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kVeltraneKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword(u"VeltranePath", 1), ERROR_SUCCESS);
  len = 260;
  EXPECT_EQ(GetInstallFolder(buf, &len, 0), static_cast<HRESULT>(0x8007000D));
}

TEST_F(HelperTest, CleanupLinesAreAppendedAndEarlierEntriesKept) {
  EXPECT_EQ(AddCleanupLine(u"HKLM", u"SOFTWARE\\X", 8, nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  SetInstallFolder();
  EXPECT_EQ(AddCleanupLine(nullptr, u"v", 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(AddCleanupLine(u"HKLM", u"", 0, nullptr), E_INVALIDARG);
  const std::string file = install_ + "/Cleanup.txt";

  // A file left without byte-order mark (written as UTF-8 text) is converted, not emptied.
  { std::ofstream(file, std::ios::binary) << "FILE\t/old/entry\r\n"; }
  ASSERT_EQ(AddCleanupLine(u"HKLM", u"SYSTEM\\Biometric\\Db", 8, nullptr), S_OK);
  ASSERT_EQ(AddCleanupLine(u"HKLM", u"SYSTEM\\Cfg", 0, u""), S_OK);
  ASSERT_EQ(AddCleanupLine(u"FILE", u"/var/x", 0, nullptr), S_OK);
  ASSERT_EQ(AddCleanupLine(u"FILE", u"/var/y", 0, u"note"), S_OK);
  EXPECT_EQ(ReadFile(file), Utf16File(u"FILE\t/old/entry\r\n"
                                      u"HKLM\tSYSTEM\\Biometric\\Db\t8\r\n"
                                      u"HKLM\tSYSTEM\\Cfg\t0\t \r\n"
                                      u"FILE\t/var/x\r\n"
                                      u"FILE\t/var/y\t0\tnote\r\n"));

  // Held by another writer: the sharing violation, and the file is untouched.
  std::string before = ReadFile(file);
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(AddCleanupLine(u"HKLM", u"K", 1, nullptr), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  close(fd);
  EXPECT_EQ(ReadFile(file), before);

  // A file of UTF-16 lines that lost its mark keeps them too.
  { std::ofstream(file, std::ios::binary) << Utf16File(u"A\tb\r\n").substr(2); }
  ASSERT_EQ(AddCleanupLine(u"C", u"d", 0, nullptr), S_OK);
  EXPECT_EQ(ReadFile(file), Utf16File(u"A\tb\r\nC\td\r\n"));
}

TEST_F(HelperTest, SystemPathIsInTheLibraryFolder) {
  EXPECT_EQ(MakeSystemPath(u"vlfeatlib.so"), vl::W(vl::paths::ModuleDir()) + u"/vlfeatlib.so");
  EXPECT_FALSE(IsWow64());
  EXPECT_FALSE(StartHeapDetection(nullptr));
}

TEST_F(HelperTest, CitrixListMatchesWholeItems) {
  {
    citrixlogoffmodulecheck_t absent;
    EXPECT_FALSE(absent.IsOpen());
    absent.addUniqueValue(u"/usr/bin/vltray");
  }
  vl::RegKey twi;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kCitrixTwiKey, vl::KEY_ALL_ACCESS, twi), ERROR_SUCCESS);
  auto list = [&] {
    std::u16string v;
    twi.QueryString(vlcore::kCitrixLogoffValue, v);
    return v;
  };
  citrixlogoffmodulecheck_t c;
  ASSERT_TRUE(c.IsOpen());
  c.addUniqueValue(u"/usr/bin/vltray");
  EXPECT_EQ(list(), u"vltray,");
  c.addUniqueValue(u"/opt/other/vltray");
  EXPECT_EQ(list(), u"vltray,");
  c.addUniqueValue(u"/usr/bin/tray");  // a substring of an item is not the item
  EXPECT_EQ(list(), u"vltray,tray,");
  c.addUniqueValue(u"/usr/bin/");
  EXPECT_EQ(list(), u"vltray,tray,");
  ASSERT_EQ(twi.SetString(vlcore::kCitrixLogoffValue, u"a.exe,,VLTray,tray,b"), ERROR_SUCCESS);
  c.removeValue(u"/usr/bin/vltray");  // any case, only the exact item, empty items dropped
  EXPECT_EQ(list(), u"a.exe,tray,b");
  c.removeValue(u"/x/ray");
  EXPECT_EQ(list(), u"a.exe,tray,b");
  c.addUniqueValue(u"C:\\Program Files\\x\\vltray.exe");
  EXPECT_EQ(list(), u"a.exe,tray,b,vltray.exe,");
}

TEST_F(HelperTest, FirefoxFolderFromMachineUserAndCallerHive) {
  std::u16string path;
  EXPECT_FALSE(SUCCEEDED(CVLMozillaFirefox::GetInstallationPath(path)));

  // The caller's hive under HKEY_USERS when neither HKLM nor HKCU has Firefox.
  const std::string caller = vl::MachineDomainSid() + "-4242";
  CVLMozillaFirefox::SetCallerSidProvider([caller] { return caller; });
  const std::u16string userKey = vl::W(caller) + u"\\" + vlcore::kFirefoxKey;
  SetString(vl::HKEY_USERS, userKey + u"\\115.0\\Main", u"Install Directory", u"/home/u/firefox");
  ASSERT_EQ(CVLMozillaFirefox::GetInstallationPath(path), S_OK);
  EXPECT_EQ(path, u"/home/u/firefox");

  // HKLM first: a version without Main or with an empty folder is passed over.
  const std::u16string machine = vlcore::kFirefoxKey;
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, machine + u"\\100.0", vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  SetString(vl::HKEY_LOCAL_MACHINE, machine + u"\\110.0\\Main", u"Install Directory", u"");
  SetString(vl::HKEY_LOCAL_MACHINE, machine + u"\\120.0\\Main", u"Install Directory", u"/usr/lib/firefox");
  ASSERT_EQ(CVLMozillaFirefox::GetInstallationPath(path), S_OK);
  EXPECT_EQ(path, u"/usr/lib/firefox");

  vl::RegKey ff;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, machine, vl::KEY_ALL_ACCESS, ff), ERROR_SUCCESS);
  ASSERT_EQ(ff.DeleteTree(u"120.0"), ERROR_SUCCESS);
  EXPECT_EQ(CVLMozillaFirefox::GetInstallationPath(path), HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
}

TEST_F(HelperTest, BrandingStringsProductAndEditions) {
  EXPECT_EQ(CBranding::LoadResourceDLL(), nullptr);
  SetInstallFolder();
  { std::ofstream(install_ + "/branding.txt") << "# product strings\n1102=Veltrane Test\r\n1103=Other=with equals\nbad line\n"; }
  SetString(vl::HKEY_LOCAL_MACHINE, vlcore::kBrandingKey, u"DLLPath", u"branding.txt");
  const CBranding::Resources* r = CBranding::LoadResourceDLL();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->String(1102), u"Veltrane Test");
  EXPECT_EQ(CBranding::LoadString(1103), u"Other=with equals");
  EXPECT_EQ(CBranding::LoadString(9), u"");

  vlcore::VLTriState cache = vlcore::VLTriState::Unknown;
  EXPECT_TRUE(LibHelper::IsBrandedProduct(u"SOFTWARE\\Veltrane\\Products\\veltrane test", cache));
  EXPECT_EQ(cache, vlcore::VLTriState::Yes);
  cache = vlcore::VLTriState::Unknown;
  EXPECT_FALSE(LibHelper::IsBrandedProduct(u"SOFTWARE\\Veltrane\\Products\\Something", cache));
  EXPECT_EQ(cache, vlcore::VLTriState::No);

  EXPECT_FALSE(IsEditionInstalled());
  vlcore::ResetSystemHelperCaches();
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Products\\Mk Enterprise Addon", vl::KEY_ALL_ACCESS, k),
            ERROR_SUCCESS);
  EXPECT_TRUE(IsEditionInstalled());
}

TEST_F(HelperTest, ProductInstalledNeedsTerminatedVersion) {
  const std::u16string base = u"SOFTWARE\\Veltrane\\Products\\";
  struct Row {
    const char16_t* name;
    DWORD type;
    std::vector<uint8_t> data;  // null: no Version value
    bool installed;
  } rows[] = {
      {u"Sz", vl::REG_SZ, {'1', 0, '.', 0, '0', 0, 0, 0}, true},
      {u"Expand", vl::REG_EXPAND_SZ, {'2', 0, 0, 0}, true},
      {u"Empty", vl::REG_SZ, {0, 0}, false},
      {u"Unterminated", vl::REG_SZ, {'1', 0}, false},
      {u"Dword", vl::REG_DWORD, {1, 0, 0, 0}, false},
      {u"NoVersion", vl::REG_NONE, {}, false},
  };
  for (const Row& r : rows) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, base + r.name, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    if (r.type != vl::REG_NONE) {
      ASSERT_EQ(k.SetValue(u"Version", r.type, r.data.data(), r.data.size()), ERROR_SUCCESS);
    }
    vlcore::VLTriState cache = vlcore::VLTriState::Unknown;
    EXPECT_EQ(LibHelper::IsProductInstalled(base + r.name, cache), r.installed) << vl::U8(r.name);
    EXPECT_EQ(cache, r.installed ? vlcore::VLTriState::Yes : vlcore::VLTriState::No);
    // The answer stays in the cache cell.
    ASSERT_EQ(k.DeleteValue(u"Version"), r.type == vl::REG_NONE ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
    EXPECT_EQ(LibHelper::IsProductInstalled(base + r.name, cache), r.installed);
  }
  vlcore::VLTriState missing = vlcore::VLTriState::Unknown;
  EXPECT_FALSE(LibHelper::IsProductInstalled(base + u"Missing", missing));
}

TEST(StringHelpers, OwnedStringsAndComparisons) {
  char16_t* s = nullptr;
  AppendWideString(s, u"ab");
  AppendWideString(s, nullptr);
  AppendWideString(s, u"cd");
  EXPECT_EQ(std::u16string(s), u"abcd");
  EXPECT_EQ(vl::TaggedTagOf(s), vl::AllocTag::Heap);
  ReplaceWideString(s, s + 2);  // from its own text
  EXPECT_EQ(std::u16string(s), u"cd");
  ReplaceWideString(s, nullptr);
  EXPECT_EQ(s, nullptr);
  {
    OwnedWideString copy(u"x");
    OwnedWideString adopted(DuplicateWideString(u"y"), OwnedWideString::Adopt{});
    EXPECT_EQ(std::u16string(copy.Get()), u"x");
    EXPECT_EQ(std::u16string(adopted.Get()), u"y");
  }

  char16_t buf[6] = u"ab";
  AppendBackslash(buf, 6);
  EXPECT_EQ(std::u16string(buf), u"ab\\");
  AppendBackslash(buf, 6);
  EXPECT_EQ(std::u16string(buf), u"ab\\");
  char16_t full[4] = u"abc";
  AppendBackslash(full, 4);  // no room
  EXPECT_EQ(std::u16string(full), u"abc");
  char16_t empty[4] = u"";
  AppendBackslash(empty, 4);
  EXPECT_EQ(std::u16string(empty), u"");

  char16_t dst[4] = u"zzz";
  CopyTruncatedString(dst, 4, u"abcdef");
  EXPECT_EQ(std::u16string(dst), u"abc");
  CopyTruncatedString(dst, 4, u"x");
  EXPECT_EQ(std::u16string(dst), u"x");
  CopyTruncatedString(dst, 1, u"y");
  EXPECT_EQ(std::u16string(dst), u"");
  dst[0] = u'q';
  CopyTruncatedString(dst, 0, u"y");
  CopyTruncatedString(dst, 4, nullptr);
  CopyTruncatedString(nullptr, 4, u"y");
  EXPECT_EQ(dst[0], u'q');

  const struct {
    const char16_t *a, *b;
    int want;
  } cases[] = {{u"Abc", u"aBC", 0}, {u"abc", u"abd", -1}, {u"b", u"A", 1}, {nullptr, u"a", -1},
               {nullptr, nullptr, 0}, {u"a", nullptr, 1},   {u"", nullptr, 1}};
  for (const auto& c : cases) EXPECT_EQ(CompareUnicodeNoCase(c.a, c.b), c.want);
}

TEST(ObjectLock, LeavesAsOftenAsEntered) {
  struct Owner {
    int depth = 0;
    void Lock() { ++depth; }
    void Unlock() { --depth; }
  } owner;
  {
    CVLObjectLock lock(owner);
    lock.Lock();
    EXPECT_EQ(owner.depth, 2);
    lock.Unlock();
    lock.Lock();
    lock.Lock();
    EXPECT_EQ(owner.depth, 3);
  }
  EXPECT_EQ(owner.depth, 0);
  {
    CVLObjectLock lock(owner, false);
    lock.Unlock();  // nothing entered: nothing left
  }
  EXPECT_EQ(owner.depth, 0);
  CVLCriticalSection cs;
  { CVLObjectLock lock(cs); }
}

}  // namespace
