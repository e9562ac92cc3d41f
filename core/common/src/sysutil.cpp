/*
 * System helpers for the service: cached registry answers about products and editions, and
 * branding strings loaded from an id=text file named in the registry. It also reads the install
 * folder, appends lines to a UTF-16 Cleanup.txt under a file lock, finds a browser's install
 * folder, maintains a comma-separated module list value and provides small UTF-16 string routines.
 * The edition cache and the branding key and resources are process-wide; the branding state and
 * the caller-SID provider each have their own mutex. ResetSystemHelperCaches clears the edition
 * and branding caches so that the next use reads them again.
 */
#include "vlcommon/sysutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace {

// ERROR_SUCCESS maps to S_OK; any other status is wrapped as a Win32 HRESULT.
HRESULT HrFromStatus(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(st)); }

// Cached answers, computed at first use; a race computes the same answer twice.
std::atomic<vlcore::VLTriState> g_edition[3] = {vlcore::VLTriState::Unknown, vlcore::VLTriState::Unknown,
                                                 vlcore::VLTriState::Unknown};

std::mutex g_brandingLock;
std::u16string g_brandingKey;
std::shared_ptr<CBranding::Resources> g_branding;

std::mutex g_callerLock;
std::function<std::string()> g_callerSid;

}  // namespace

namespace vlcore {

// Clears the cached answers and the branding key but leaves the caller-SID provider in place.
void ResetSystemHelperCaches() {
  for (auto& e : g_edition) e = VLTriState::Unknown;
  std::lock_guard<std::mutex> g(g_brandingLock);
  g_branding.reset();
  g_brandingKey.clear();
}

}  // namespace vlcore

// ---- Branding ------------------------------------------------------------------------------

bool VlLoadStringsFile(const std::u16string& path, std::map<UINT, std::u16string>& out, UINT maxId) {
  // Only absolute paths are read. Each line has the form id=text: CR is stripped, blank and '#'
  // lines are skipped, the id must be the decimal number running right up to '=', and ids above
  // maxId are dropped. For example, 12=Hello stores u"Hello" at 12, while 12 =x is skipped because
  // strtoul stops at the space; a later line with the same id overwrites the earlier one. The
  // result is true even when no line was usable.
  out.clear();
  if (path.empty() || path[0] != u'/') return false;
  std::ifstream in(vl::U8(path), std::ios::binary);
  if (!in.good()) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    char* end = nullptr;
    unsigned long id = std::strtoul(line.c_str(), &end, 10);
    if (end != line.c_str() + eq || id > maxId) continue;
    out[static_cast<UINT>(id)] = vl::W(std::string_view(line).substr(eq + 1));
  }
  return true;
}

// An unknown id gives an empty string.
std::u16string CBranding::Resources::String(UINT id) const {
  auto it = strings.find(id);
  return it == strings.end() ? std::u16string() : it->second;
}

void CBranding::SetBrandingKey(std::u16string key) {
  std::lock_guard<std::mutex> g(g_brandingLock);
  g_brandingKey = std::move(key);
}

const CBranding::Resources* CBranding::LoadResourceDLL() {
  VL_TRACE_SCOPE("CBranding::LoadResourceDLL");
  std::u16string keyPath;
  {
    std::lock_guard<std::mutex> g(g_brandingLock);
    keyPath = g_brandingKey.empty() ? std::u16string(vlcore::kBrandingKey) : g_brandingKey;
  }
  vl::RegKey key;
  // When the configured key cannot be opened, the default key is tried; if both fail, the cached
  // resources are returned unchanged and may be null.
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, keyPath, vl::KEY_QUERY_VALUE, key) != ERROR_SUCCESS &&
      vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kBrandingKey, vl::KEY_QUERY_VALUE, key) != ERROR_SUCCESS) {
    _vlScope.TraceW(0, "Unable to open registry key %ls", vlcore::kBrandingKey);
    std::lock_guard<std::mutex> g(g_brandingLock);
    return g_branding.get();
  }
  std::u16string file;
  if (key.QueryString(u"DLLPath", file) != ERROR_SUCCESS || file.empty()) {
    _vlScope.TraceW(0, "Unable to find registry value %ls under registry key %ls", u"DLLPath", keyPath.c_str());
    std::lock_guard<std::mutex> g(g_brandingLock);
    return g_branding.get();
  }
  // A relative name is joined to the install folder; if that folder cannot be read the name stays
  // relative, and VlLoadStringsFile then rejects it.
  if (file[0] != u'/') {  // a relative name lives in the install folder
    std::u16string folder;
    if (SUCCEEDED(GetInstallFolder(folder))) file = folder + (folder.empty() || folder.back() == u'/' ? u"" : u"/") + file;
  }
  // Data only: the strings are read, nothing of the file runs.
  auto res = std::make_shared<Resources>();
  // The file is read without holding the lock; the cache is swapped only under it.
  bool ok = VlLoadStringsFile(file, res->strings, 0xFFFF);
  std::lock_guard<std::mutex> g(g_brandingLock);
  // A failed load empties the cache, so LoadString returns empty strings and tries the load again
  // on its next call.
  if (!ok) {
    _vlScope.Trace(0, "Unable to load resource dll, GetLastError returned %u", ERROR_FILE_NOT_FOUND);
    g_branding.reset();
    return nullptr;
  }
  g_branding = std::move(res);
  return g_branding.get();
}

// Uses the cache when it is filled; otherwise it loads and reads the fresh cache under the lock,
// and a reset between the two steps yields an empty string.
std::u16string CBranding::LoadString(UINT id) {
  {
    std::lock_guard<std::mutex> g(g_brandingLock);
    if (g_branding) return g_branding->String(id);
  }
  const Resources* r = LoadResourceDLL();
  std::lock_guard<std::mutex> g(g_brandingLock);
  return r && g_branding ? g_branding->String(id) : std::u16string();
}

// Always reports that detection did not start.
bool StartHeapDetection(const void*) {
  VL_TRACE_SCOPE("StartHeapDetection");
  _vlScope.Trace(0, "Heap detection is not available");
  return false;
}

// ---- Products and editions -------------------------------------------------------------------

bool LibHelper::IsBrandedProduct(std::u16string_view productsKeyPath, vlcore::VLTriState& cache) {
  // The answer is cached in the caller's own variable: Yes when the branded product name is
  // non-empty and kProductsKey followed by that name equals productsKeyPath, ignoring case.
  if (cache == vlcore::VLTriState::Unknown) {
    std::u16string name = CBranding::LoadString(vlcore::kProductNameString);
    std::u16string key = std::u16string(vlcore::kProductsKey) + name;
    cache = !name.empty() && vl::EqualsNoCase(key, productsKeyPath) ? vlcore::VLTriState::Yes : vlcore::VLTriState::No;
  }
  return cache == vlcore::VLTriState::Yes;
}

bool LibHelper::IsProductInstalled(std::u16string_view productsKeyPath, vlcore::VLTriState& cache) {
  if (cache == vlcore::VLTriState::Unknown) {
    bool installed = false;
    vl::RegKey key;
    DWORD type = vl::REG_NONE;
    std::vector<uint8_t> data;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, productsKeyPath, vl::KEY_READ | vl::KEY_WOW64_64KEY, key) ==
            ERROR_SUCCESS &&
        key.QueryValue(u"Version", &type, &data) == ERROR_SUCCESS && (type == vl::REG_SZ || type == vl::REG_EXPAND_SZ)) {
      size_t n = data.size();
      // Installed only when Version is a string of whole UTF-16 characters, 4 to 520 bytes long,
      // ending in a NUL character and not starting with one. For example, "1.0" with its
      // terminator is 8 bytes and passes, while an empty string, 2 bytes, fails.
      installed = n >= 4 && n <= 260 * 2 && n % 2 == 0 && data[n - 1] == 0 && data[n - 2] == 0 &&
                  (data[0] != 0 || data[1] != 0);
    }
    cache = installed ? vlcore::VLTriState::Yes : vlcore::VLTriState::No;
  }
  return cache == vlcore::VLTriState::Yes;
}

bool IsEditionInstalled() {
  static const char16_t* const kEditions[3] = {u"SOFTWARE\\Veltrane\\Products\\Mk for AD Workstation",
                                               u"SOFTWARE\\Veltrane\\Products\\Mk Enterprise Addon",
                                               u"SOFTWARE\\Veltrane\\Products\\Keystead Manager for Mk Enterprise"};
  // The first edition key that opens ends the loop, so later entries may stay Unknown; the key
  // only has to exist.
  for (int i = 0; i < 3; ++i) {
    if (g_edition[i] == vlcore::VLTriState::Unknown) {
      vl::RegKey k;
      g_edition[i] = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kEditions[i], vl::KEY_READ, k) == ERROR_SUCCESS
                         ? vlcore::VLTriState::Yes
                         : vlcore::VLTriState::No;
    }
    if (g_edition[i] == vlcore::VLTriState::Yes) return true;
  }
  return false;
}

// ---- Install folder and Cleanup.txt -------------------------------------------------------------

HRESULT GetInstallFolder(char16_t* buffer, DWORD* length, vl::REGSAM extraAccess) {
  // length counts characters: on input it is the buffer size, and on output it is the count needed
  // or written.
  if (!length) return E_POINTER;
  vl::RegKey key;
  LSTATUS st = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kVeltraneKey, vl::KEY_READ | extraAccess, key);
  if (st != ERROR_SUCCESS) return HrFromStatus(st);
  // *length is zeroed before the value is read, so every failure after this point reports 0.
  const DWORD given = *length;
  *length = 0;
  DWORD type = vl::REG_NONE;
  std::vector<uint8_t> data;
  st = key.QueryValue(u"VeltranePath", &type, &data);
  if (st != ERROR_SUCCESS) return HrFromStatus(st);
  if (type != vl::REG_SZ && type != vl::REG_EXPAND_SZ) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // The size query rounds the bytes up to characters and adds one when the data does not end in a
  // NUL character. For example, 10 bytes ending in a NUL character give 5, 8 unterminated bytes
  // give 5, and 0 bytes give 1.
  if (!buffer) {
    // Needed characters with the terminator, also when the stored data lacks one.
    size_t chars = (data.size() + 1) / 2;
    if (chars == 0 || data.size() < 2 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0) ++chars;
    *length = static_cast<DWORD>(chars);
    return S_OK;
  }
  // The buffer must hold every stored byte, and the stored value must be whole characters ending
  // in a NUL character; anything else is rejected before copying.
  if (data.size() > static_cast<size_t>(given) * 2) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  if (!data.empty() && (data.size() % 2 != 0 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0))
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (data.empty()) {
    if (given == 0) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    buffer[0] = 0;
    *length = 1;
    return S_OK;
  }
  std::memcpy(buffer, data.data(), data.size());
  *length = static_cast<DWORD>(data.size() / 2);
  return S_OK;
}

// First asks for the size, then fills a buffer of that size; the resize drops the terminator and
// anything after the first NUL.
HRESULT GetInstallFolder(std::u16string& folder) {
  folder.clear();
  DWORD len = 0;
  HRESULT hr = GetInstallFolder(nullptr, &len, vl::KEY_WOW64_64KEY);
  if (FAILED(hr)) return hr;
  std::u16string buf(len, u'\0');
  hr = GetInstallFolder(buf.data(), &len, vl::KEY_WOW64_64KEY);
  if (FAILED(hr)) return hr;
  buf.resize(vl::WcsLen(buf.c_str()));
  folder = std::move(buf);
  return S_OK;
}

namespace {

// The contents of a Cleanup.txt without byte-order mark, as UTF-16: UTF-8 (or ASCII) text
// when it is valid UTF-8 without NULs, else UTF-16LE.
std::u16string ConvertUnmarked(const std::string& bytes) {
  // Text that is free of NULs and valid UTF-8 is decoded as UTF-8. Otherwise the bytes are taken
  // as UTF-16LE when their count is even, and an odd count falls back to lenient UTF-8 decoding.
  std::u16string w;
  if (bytes.find('\0') == std::string::npos && vl::Utf8ToUtf16Strict(bytes, w)) return w;
  if (bytes.size() % 2 == 0) {
    w.resize(bytes.size() / 2);
    std::memcpy(w.data(), bytes.data(), bytes.size());
    return w;
  }
  return vl::Utf8ToUtf16(bytes);
}

// Writes at an explicit offset, retries after EINTR and keeps going after short writes; on failure
// errno is left for the caller.
bool WriteAll(int fd, const void* p, size_t n, off_t at) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = pwrite(fd, c, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

}  // namespace

// Needs a non-empty kind and value. The line is kind TAB value, then TAB number when number is
// nonzero or text is given, then TAB text, with an empty text written as one space, and finally
// CRLF. For example, kind F, value a, number 0 and no text give F\ta\r\n.
HRESULT AddCleanupLine(const char16_t* kind, const char16_t* value, DWORD number, const char16_t* text) {
  VL_TRACE_SCOPE("AddCleanupLine");
  if (!kind || !*kind || !value || !*value) return E_INVALIDARG;
  return vl::Guard([&]() -> HRESULT {
    std::u16string folder;
    HRESULT hr = GetInstallFolder(folder);
    if (FAILED(hr)) return hr;
    std::u16string path = folder + (folder.empty() || folder.back() == u'/' ? u"" : u"/") + u"Cleanup.txt";
    _vlScope.TraceW(0, "FilePath = %ls", path.c_str());

    vl::fs::FileLock file;  // not shared
    // A zero timeout means a file that is already locked fails at once with a sharing violation
    // instead of waiting.
    if (int e = file.Lock(vl::U8(path), {.timeoutMs = 0, .createMode = 0644}))
      return HRESULT_FROM_WIN32(e == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : vl::Win32FromErrno(e));
    const int fd = file.Fd();

    // The whole file is read to decide between appending and rewriting.
    std::string old;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return vl::HResultFromErrno(errno);
      }
      if (n == 0) break;
      old.append(buf, static_cast<size_t>(n));
    }

    std::u16string line = std::u16string(kind) + u"\t" + value;
    if (number != 0 || text) {
      line += u'\t';
      line += vl::W(std::to_string(number));
    }
    if (text) {
      line += u'\t';
      line += *text ? text : u" ";
    }
    line += u"\r\n";
    _vlScope.TraceW(0, "accum = %ls", line.c_str());

    std::string out;
    off_t at = 0;
    // A file starting with the FF FE mark is already UTF-16LE and only gets the new line appended
    // at its end. Any other file is rewritten from offset 0 as the mark, its old text converted by
    // ConvertUnmarked, and the new line.
    const bool marked = old.size() >= 2 && static_cast<uint8_t>(old[0]) == 0xFF && static_cast<uint8_t>(old[1]) == 0xFE;
    std::u16string content;
    if (marked) {
      at = static_cast<off_t>(old.size());  // append
    } else {
      out = "\xFF\xFE";  // rewrite from the start: the mark, the earlier lines converted, the new line
      content = ConvertUnmarked(old);
    }
    content += line;
    out.append(reinterpret_cast<const char*>(content.data()), content.size() * sizeof(char16_t));
    // The rewrite is never shorter than the old contents, so nothing is lost to truncation.
    if (!WriteAll(fd, out.data(), out.size(), at)) return vl::HResultFromErrno(errno);
    return S_OK;
  });
}

// The module folder with exactly one '/' before the file name.
std::u16string MakeSystemPath(std::u16string_view fileName) {
  std::u16string dir = vl::W(vl::paths::ModuleDir());
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  return dir + std::u16string(fileName);
}

// ---- Firefox ----------------------------------------------------------------------------------------

void CVLMozillaFirefox::SetCallerSidProvider(std::function<std::string()> provider) {
  // The provider is used only by GetInstallationPath's last fallback, in place of the effective
  // user's SID.
  std::lock_guard<std::mutex> g(g_callerLock);
  g_callerSid = std::move(provider);
}

// The machine key is tried first, then the current user's, then the caller's hive. The first key
// that opens decides the result: if its versions hold no folder, the error that ended the
// enumeration is returned without trying the others.
HRESULT CVLMozillaFirefox::GetInstallationPath(std::u16string& path) {
  VL_TRACE_SCOPE("CVLMozillaFirefox::GetInstallationPath");
  path.clear();
  // Read folders from a Firefox key: the first version whose Main has a non-empty
  // "Install Directory" wins; the end of the enumeration gives its error.
  auto readFolder = [&](const vl::RegKey& firefox) -> HRESULT {
    _vlScope.Trace(0, "Opened the registry key.");
    // Versions without a Main subkey, or with an empty Install Directory, are skipped.
    for (DWORD i = 0;; ++i) {
      std::u16string version;
      LSTATUS st = firefox.EnumKey(i, version);
      if (st != ERROR_SUCCESS) return HrFromStatus(st);
      _vlScope.TraceW(0, "Found Firefox version %ls", version.c_str());
      vl::RegKey main;
      if (firefox.OpenSubKey(version + u"\\Main", vl::KEY_READ, main) != ERROR_SUCCESS) continue;
      std::u16string dir;
      if (main.QueryString(u"Install Directory", dir) == ERROR_SUCCESS && !dir.empty()) {
        _vlScope.TraceW(0, "Path is <%ls>", dir.c_str());
        path = dir;
        return S_OK;
      }
    }
  };

  vl::RegKey key;
  _vlScope.Trace(0, "Try local machine first...");
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kFirefoxKey, vl::KEY_READ, key) == ERROR_SUCCESS) {
    HRESULT hr = readFolder(key);
    _vlScope.TraceW(0, "Got path from local machine with error 0x%X, path <%ls>.", static_cast<unsigned>(hr), path.c_str());
    return hr;
  }
  _vlScope.Trace(0, "Try current user...");
  if (vl::RegKey::Open(vl::HKEY_CURRENT_USER, vlcore::kFirefoxKey, vl::KEY_READ, key) == ERROR_SUCCESS) {
    HRESULT hr = readFolder(key);
    _vlScope.TraceW(0, "Got path from current user with error 0x%X, path <%ls>.", static_cast<unsigned>(hr), path.c_str());
    return hr;
  }
  _vlScope.Trace(0, "Try specific user...");
  std::string sid;
  {
    std::lock_guard<std::mutex> g(g_callerLock);
    // The provider is called while g_callerLock is held; an empty SID string ends the search with
    // E_ACCESSDENIED.
    sid = g_callerSid ? g_callerSid() : vl::UserSidString(geteuid());
  }
  if (sid.empty()) return E_ACCESSDENIED;
  _vlScope.Trace(0, "Caller is %s", sid.c_str());
  vl::RegKey user;
  LSTATUS st = vl::RegKey::Open(vl::HKEY_USERS, vl::W(sid), vl::KEY_READ, user);
  if (st != ERROR_SUCCESS) return HrFromStatus(st);
  _vlScope.Trace(0, "Opened registry as specific user...");
  st = user.OpenSubKey(vlcore::kFirefoxKey, vl::KEY_READ, key);
  if (st != ERROR_SUCCESS) return HrFromStatus(st);
  HRESULT hr = readFolder(key);
  _vlScope.TraceW(0, "Got path from specific user with error 0x%X, path <%ls>.", static_cast<unsigned>(hr), path.c_str());
  return hr;
}

// ---- Citrix log-off module list -------------------------------------------------------------------

namespace {

// The text after the last '/' or '\'; a path that ends in a separator gives an empty name, which
// both callers reject.
std::u16string FileNameOf(std::u16string_view path) {
  size_t cut = path.find_last_of(u"/\\");
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

citrixlogoffmodulecheck_t::citrixlogoffmodulecheck_t() {
  // The key is opened with write rights; when this fails m_bOpened is false and both list methods
  // only trace and return.
  m_bOpened = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kCitrixTwiKey,
                               vl::KEY_READ | vl::KEY_CREATE_SUB_KEY | vl::KEY_SET_VALUE, m_key) == ERROR_SUCCESS;
}

std::u16string citrixlogoffmodulecheck_t::ReadList() const {
  std::u16string v;
  // A missing or unreadable value counts as an empty list.
  if (m_key.QueryString(vlcore::kCitrixLogoffValue, v) != ERROR_SUCCESS) v.clear();
  return v;
}

void citrixlogoffmodulecheck_t::addUniqueValue(std::u16string_view modulePath) {
  VL_TRACE_SCOPE("citrixlogoffmodulecheck_t::addUniqueValue");
  if (!m_bOpened) {
    _vlScope.Trace(0, "Failed at Step 1.");
    return;
  }
  // Names are compared here as they are, with case, whereas removeValue ignores case. For example,
  // adding C:\m\b.dll to a.dll gives a.dll,b.dll, with a trailing comma.
  std::u16string name = FileNameOf(modulePath);
  if (name.empty()) {
    std::u16string p(modulePath);
    _vlScope.TraceW(0, "Invalid value to add: %ls", p.c_str());
    return;
  }
  std::u16string current = ReadList();
  for (const std::u16string& item : vl::Split(current, u','))
    if (item == name) {
      _vlScope.TraceW(0, "Value already exist: %ls", name.c_str());
      return;
    }
  if (!current.empty() && current.back() != u',') current += u',';
  current += name + u",";
  _vlScope.TraceW(0, "New value   = %ls", current.c_str());
  m_key.SetString(vlcore::kCitrixLogoffValue, current, vl::REG_SZ);
}

void citrixlogoffmodulecheck_t::removeValue(std::u16string_view modulePath) {
  VL_TRACE_SCOPE("citrixlogoffmodulecheck_t::removeValue");
  if (!m_bOpened) {
    _vlScope.Trace(0, "Failed at Step 1.");
    return;
  }
  // Matching ignores case, and empty items are dropped on the way. For example, removing b.dll
  // from a.dll,B.dll, leaves a.dll with no trailing comma.
  std::u16string name = vl::ToLower(FileNameOf(modulePath));
  if (name.empty()) {
    std::u16string p(modulePath);
    _vlScope.TraceW(0, "Value to remove is empty: %ls", p.c_str());
    return;
  }
  std::u16string current = ReadList();
  if (current.empty()) {
    _vlScope.Trace(0, "Current keyvalue is empty.");
    return;
  }
  std::u16string kept;
  for (const std::u16string& item : vl::Split(current, u',')) {
    if (item.empty() || vl::ToLower(item) == name) continue;
    if (!kept.empty()) kept += u',';
    kept += item;
  }
  _vlScope.TraceW(0, "New value   = %ls", kept.c_str());
  m_key.SetString(vlcore::kCitrixLogoffValue, kept, vl::REG_SZ);
}

bool IsWow64() { return false; }

// ---- String helpers ---------------------------------------------------------------------------------

char16_t* DuplicateWideString(const char16_t* text) {
  // A null input gives null; the copy is freed with FreeWideString.
  if (!text) return nullptr;
  size_t n = vl::WcsLen(text);
  auto* p = static_cast<char16_t*>(vl::TaggedAlloc(vl::AllocTag::Heap, (n + 1) * sizeof(char16_t)));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  std::memcpy(p, text, (n + 1) * sizeof(char16_t));
  return p;
}

void FreeWideString(char16_t* p) { vl::TaggedFree(vl::AllocTag::Heap, p); }

// owned may be null. A new buffer holds both strings and the terminator, and the old one is freed
// only after the copy; a null text leaves owned unchanged.
void AppendWideString(char16_t*& owned, const char16_t* text) {
  if (!text) return;
  size_t a = owned ? vl::WcsLen(owned) : 0, b = vl::WcsLen(text);
  auto* p = static_cast<char16_t*>(vl::TaggedAlloc(vl::AllocTag::Heap, (a + b + 1) * sizeof(char16_t)));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  if (a) std::memcpy(p, owned, a * sizeof(char16_t));
  std::memcpy(p + a, text, (b + 1) * sizeof(char16_t));
  FreeWideString(owned);
  owned = p;
}

void ReplaceWideString(char16_t*& owned, const char16_t* text) {
  char16_t* p = DuplicateWideString(text);  // copy first: text may be owned itself
  FreeWideString(owned);
  owned = p;
}

// cch counts characters. An unterminated buffer is cut to cch-1 characters; a backslash is added
// only to a non-empty string that does not already end in one and has room for it and the
// terminator. For example, ab gains one in a buffer of 4 but not in a buffer of 3.
void AppendBackslash(char16_t* buffer, size_t cch) {
  if (!buffer || cch == 0) return;
  size_t n = 0;
  while (n < cch && buffer[n]) ++n;
  if (n == cch) {  // not terminated within the buffer: cut
    buffer[cch - 1] = 0;
    n = cch - 1;
  }
  if (n == 0 || buffer[n - 1] == u'\\' || n + 1 >= cch) return;
  buffer[n] = u'\\';
  buffer[n + 1] = 0;
}

// Copies at most capacity-1 characters and always terminates. For example, abcd with capacity 3
// becomes ab.
void CopyTruncatedString(char16_t* destination, size_t capacity, const char16_t* source) {
  if (!destination || !source || capacity == 0) return;
  size_t n = 0;
  for (; n + 1 < capacity && source[n]; ++n) destination[n] = source[n];
  destination[n] = 0;
}

// Two null strings compare equal, and a null first string sorts below any non-null second string;
// the comparison result is reduced to -1, 0 or 1.
int CompareUnicodeNoCase(const char16_t* a, const char16_t* b) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;  // a null second string is below any first string
  int c = vl::CompareNoCase(std::u16string_view(a), std::u16string_view(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
