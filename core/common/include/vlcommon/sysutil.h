// Small system helpers: branding strings, the heap-detection hook, product and edition
// tests, the uninstall list Cleanup.txt, the install folder, paths in the library folder,
// the Firefox installation folder, the Citrix log-off module list, the WOW64 test, string
// helpers and the object lock scope.
//
// Linux choices: the branding "resource library" is a strings file (UTF-8 lines
// "<id>=<text>", '#' starts a comment) named by DLLPath; a relative DLLPath is taken in
// the install folder. The system folder is the configured library folder
// (vl::paths::ModuleDir()); file paths join with '/'. The heap-detection hook is not
// available. A process is never a 32-bit process on a 64-bit system here.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vlplatform/registry.h"
#include "vlplatform/types.h"

namespace vlcore {

inline constexpr char16_t kVeltraneKey[] = u"SOFTWARE\\Veltrane";
inline constexpr char16_t kBrandingKey[] = u"SOFTWARE\\Veltrane\\Branding\\Common";
inline constexpr char16_t kProductsKey[] = u"SOFTWARE\\Veltrane\\Products\\";
inline constexpr char16_t kFirefoxKey[] = u"SOFTWARE\\Mozilla\\Mozilla Firefox";
inline constexpr char16_t kCitrixTwiKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Citrix\\wfshell\\TWI";
inline constexpr char16_t kCitrixLogoffValue[] = u"LogoffCheckSysModules";
inline constexpr UINT kProductNameString = 1102;

enum class VLTriState { Unknown, No, Yes };

// Forgets every cached answer (product, edition, WOW64) and the branding strings.
void ResetSystemHelperCaches();

}  // namespace vlcore

// Reads a strings file ("<id>=<text>" UTF-8 lines, '#' comments) by its absolute path;
// false when it cannot be read. Identifiers above maxId are skipped.
bool VlLoadStringsFile(const std::u16string& path, std::map<UINT, std::u16string>& out, UINT maxId = 0xFFFFFFFFu);

class CBranding {
 public:
  // A loaded strings file.
  class Resources {
   public:
    // The string or empty.
    std::u16string String(UINT id) const;
    std::map<UINT, std::u16string> strings;
  };
  // The branding key (HKLM subkey) to read first; empty for the default.
  static void SetBrandingKey(std::u16string key);
  // Loads the strings file named by DLLPath and keeps it, replacing the one loaded before;
  // returns the kept strings or null.
  static const Resources* LoadResourceDLL();
  // A string of the kept strings (loading them at first use); empty when there is none.
  static std::u16string LoadString(UINT id);
};

// Reports that heap detection is not available; runs nothing.
bool StartHeapDetection(const void* moduleAddress);

namespace LibHelper {
// True when productsKeyPath is SOFTWARE\Veltrane\Products\<branded product name>.
bool IsBrandedProduct(std::u16string_view productsKeyPath, vlcore::VLTriState& cache);
// True when the HKLM key productsKeyPath opens for reading and holds a REG_SZ or
// REG_EXPAND_SZ Version that is terminated, not empty and at most 259 characters.
bool IsProductInstalled(std::u16string_view productsKeyPath, vlcore::VLTriState& cache);
}  // namespace LibHelper

bool IsEditionInstalled();

// Appends "<kind>\t<value>[\t<number>[\t<text or blank>]]\r\n" to Cleanup.txt in the
// install folder (UTF-16LE with BOM). An existing file without BOM is converted, never
// emptied. A file held by another writer gives the sharing-violation HRESULT.
HRESULT AddCleanupLine(const char16_t* kind, const char16_t* value, DWORD number, const char16_t* text);

// The install folder (value VeltranePath of HKLM SOFTWARE\Veltrane): with no buffer the
// needed length in characters (terminator included); with one, the folder.
HRESULT GetInstallFolder(char16_t* buffer, DWORD* length, vl::REGSAM extraAccess);
// Same, as a string.
HRESULT GetInstallFolder(std::u16string& folder);

// The file's full path in the configured library folder.
std::u16string MakeSystemPath(std::u16string_view fileName);

class CVLMozillaFirefox {
 public:
  // The Firefox installation folder from HKLM, then HKCU, then the caller's hive under
  // HKEY_USERS. Keys are opened for reading only.
  static HRESULT GetInstallationPath(std::u16string& path);
  // The caller's SID text for the last step (default: the process's effective user).
  static void SetCallerSidProvider(std::function<std::string()> provider);
};

// The Citrix log-off module list: a comma-separated list of file names.
class citrixlogoffmodulecheck_t {
 public:
  citrixlogoffmodulecheck_t();
  bool IsOpen() const { return m_bOpened; }
  // Adds the module's file name unless the list already holds exactly that item.
  void addUniqueValue(std::u16string_view modulePath);
  // Removes the items equal to the module's file name in any case, and empty items.
  void removeValue(std::u16string_view modulePath);

 private:
  std::u16string ReadList() const;
  vl::RegKey m_key;
  bool m_bOpened = false;
};

// False: no process here is a 32-bit process on a 64-bit system.
bool IsWow64();

// String helpers over the process heap (vl::AllocTag::Heap); allocation failures raise
// vl::com_error(E_OUTOFMEMORY).
void AppendWideString(char16_t*& owned, const char16_t* text);
void ReplaceWideString(char16_t*& owned, const char16_t* text);
char16_t* DuplicateWideString(const char16_t* text);
void FreeWideString(char16_t* p);

class OwnedWideString {
 public:
  struct Adopt {};
  OwnedWideString() = default;
  OwnedWideString(char16_t* p, Adopt) : m_p(p) {}
  explicit OwnedWideString(const char16_t* text) : m_p(DuplicateWideString(text)) {}
  ~OwnedWideString() { FreeWideString(m_p); }
  OwnedWideString(const OwnedWideString&) = delete;
  OwnedWideString& operator=(const OwnedWideString&) = delete;
  const char16_t* Get() const { return m_p; }
  char16_t*& Ref() { return m_p; }

 private:
  char16_t* m_p = nullptr;
};

// Appends a backslash to a registry-style path unless it is empty or ends with one; cut
// to the buffer of cch characters (terminator included).
void AppendBackslash(char16_t* buffer, size_t cch);
// Copies at most capacity - 1 characters of source into destination and terminates it;
// nothing when a pointer is null or the capacity is 0.
void CopyTruncatedString(char16_t* destination, size_t capacity, const char16_t* source);
// Without regard to case; a null first string is below a non-null second and equal to a
// null one; a null second string is below any first string.
int CompareUnicodeNoCase(const char16_t* a, const char16_t* b);

// A recursive critical section with Lock/Unlock.
class CVLCriticalSection {
 public:
  void Lock() { m_cs.lock(); }
  void Unlock() { m_cs.unlock(); }

 private:
  std::recursive_mutex m_cs;
};

// Lock scope over any owner with Lock()/Unlock() (a CVLCriticalSection, a COM object):
// enters once at construction unless told not to; the destructor leaves as many times as
// the scope entered.
template <class Owner>
class CVLObjectLock {
 public:
  explicit CVLObjectLock(Owner& owner, bool lockNow = true) : m_owner(owner) {
    if (lockNow) Lock();
  }
  ~CVLObjectLock() {
    while (m_count > 0) Unlock();
  }
  CVLObjectLock(const CVLObjectLock&) = delete;
  CVLObjectLock& operator=(const CVLObjectLock&) = delete;
  void Lock() {
    m_owner.Lock();
    ++m_count;
  }
  void Unlock() {
    if (m_count == 0) return;
    --m_count;
    m_owner.Unlock();
  }
  int Count() const { return m_count; }

 private:
  Owner& m_owner;
  int m_count = 0;
};
