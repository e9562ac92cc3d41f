// Process-wide COM: the class-object table, in-process activation through the registry,
// apartment bookkeeping and the GUID text functions.
#include "vlplatform/com.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlplatform/alloc.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/module.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

using vl::ComPtr;

namespace {

// An entry of the class-object table: the CLSID it answers, the object handed out for it and the
// activation contexts it was registered for, never zero since CoRegisterClassObject turns 0 into
// CLSCTX_INPROC_SERVER.
struct ClassRegistration {
  CLSID clsid;
  IUnknown* object;  // one reference held by the table
  DWORD clsctx;
};

// A loaded in-process server kept for reuse; the library stays loaded while any copy of module
// exists. canUnloadNow is null when the library exports no DllCanUnloadNow, and
// CoFreeUnusedLibraries then never drops it.
struct LoadedServer {
  std::shared_ptr<vl::Module> module;
  PFN_DllGetClassObject getClassObject;
  PFN_DllCanUnloadNow canUnloadNow;
};

// lock guards both maps and the cookie counter, which any thread may touch; Release, module
// loading and module unloading all run after it is let go.
struct ComState {
  std::mutex lock;
  std::map<DWORD, ClassRegistration> table;  // by cookie; later registrations win
  // Cookies start at 1 and only grow, so 0 is not handed out before the counter wraps, and the
  // table's key order is registration order.
  DWORD nextCookie = 1;
  std::map<std::string, LoadedServer> servers;  // by absolute path
};

ComState& State() {
  static ComState* s = new ComState();  // never destroyed: modules may call in during exit
  return *s;
}

// Per-thread nesting count of CoInitialize and CoInitializeEx calls; nothing in this file's
// activation path reads it.
thread_local int t_comInit = 0;

ComPtr<IUnknown> FindRegistered(REFCLSID rclsid, DWORD clsctx) {
  ComState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  // Walks newest cookie first, so the latest registration for a CLSID wins. One shared context bit
  // is enough: an entry for CLSCTX_INPROC_SERVER answers a request for CLSCTX_INPROC_SERVER |
  // CLSCTX_LOCAL_SERVER but not one for CLSCTX_LOCAL_SERVER alone.
  for (auto it = s.table.rbegin(); it != s.table.rend(); ++it)
    if (it->second.clsid == rclsid && (it->second.clsctx & clsctx) != 0) return ComPtr<IUnknown>(it->second.object);
  return {};
}

// Returns the cached server for path or loads it: looked up under the lock, loaded without it,
// inserted under it again. emplace keeps an entry that is already there, so when two threads race,
// both callers get the same stored LoadedServer.
HRESULT LoadServer(const std::string& path, LoadedServer& out) {
  ComState& s = State();
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.servers.find(path);
    if (it != s.servers.end()) {
      out = it->second;
      return S_OK;
    }
  }
  // Loading runs the module's constructors, which may register class objects: not under the lock.
  auto m = std::make_shared<vl::Module>();
  // Any load failure is reported as CO_E_DLLNOTFOUND. A library without DllGetClassObject gives
  // CO_E_ERRORINDLL and is not cached, so its module is released along with m.
  if (FAILED(vl::LoadModule(path, *m))) return CO_E_DLLNOTFOUND;
  auto get = reinterpret_cast<PFN_DllGetClassObject>(m->Proc("DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(m->Proc("DllCanUnloadNow"));
  std::lock_guard<std::mutex> g(s.lock);
  // When another thread loaded it meanwhile, this reference goes; the count stays with its entry.
  auto it = s.servers.emplace(path, LoadedServer{std::move(m), get, canUnload}).first;
  out = it->second;
  return S_OK;
}

// The registry form of a GUID, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case (GuidToWString's
// text), written without a format pass.
constexpr size_t kGuidChars = 38;

// Writes exactly 38 UTF-16 units and no terminator: two braces, four dashes and 32 hex digits.
// Callers must provide room and add a NUL themselves when they need one.
void GuidText(REFGUID g, char16_t* out) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  size_t n = 0;
  // Emits the low digits nibbles of v, most significant first; Data2 = 0x1A2B with digits 4 gives
  // "1A2B", and smaller values are zero-padded.
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out[n++] = kHex[(v >> (4 * i)) & 0xF];
  };
  out[n++] = u'{';
  put(g.Data1, 8);
  out[n++] = u'-';
  put(g.Data2, 4);
  out[n++] = u'-';
  put(g.Data3, 4);
  out[n++] = u'-';
  // The first two Data4 bytes make the fourth group; the other six make the last twelve digits.
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out[n++] = u'-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  out[n++] = u'}';
}

std::u16string GuidString(REFGUID g) {
  std::u16string s(kGuidChars, u'\0');
  GuidText(g, s.data());
  return s;
}

std::u16string ClsidKeyPath(REFCLSID rclsid) {
  // "CLSID\\" is 6 units, so the key path is 44 units long, braces included.
  std::u16string s(6 + kGuidChars, u'\0');
  std::char_traits<char16_t>::copy(s.data(), u"CLSID\\", 6);
  GuidText(rclsid, s.data() + 6);
  return s;
}

}  // namespace

// The first call on a thread returns S_OK and each nested call S_FALSE; the apartment flags are
// ignored.
HRESULT CoInitializeEx(void*, DWORD) { return t_comInit++ == 0 ? S_OK : S_FALSE; }
HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
void CoUninitialize() {
  // Unbalanced calls stop at zero rather than going negative.
  if (t_comInit > 0) --t_comInit;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD clsctx, DWORD, DWORD* lpdwRegister) {
  if (!lpdwRegister) return E_POINTER;
  *lpdwRegister = 0;
  if (!pUnk) return E_INVALIDARG;
  return vl::Guard([&] {
    ComState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    DWORD cookie = s.nextCookie++;
    // AddRef comes after emplace: if the insertion throws, no reference is taken that the table
    // would never release.
    s.table.emplace(cookie, ClassRegistration{rclsid, pUnk, clsctx ? clsctx : CLSCTX_INPROC_SERVER});
    pUnk->AddRef();
    *lpdwRegister = cookie;
  });
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* obj = nullptr;
  {
    ComState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.table.find(dwRegister);
    // Unknown or already revoked cookies give E_INVALIDARG; the entry is removed under the lock
    // and the table's reference is dropped after it.
    if (it == s.table.end()) return E_INVALIDARG;
    obj = it->second.object;
    s.table.erase(it);
  }
  obj->Release();  // outside the lock: the object may call back in
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD clsctx, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return vl::Guard([&]() -> HRESULT {
    // A registered class object takes precedence over a registry entry for the same CLSID; its
    // QueryInterface result is returned as is.
    if (ComPtr<IUnknown> reg = FindRegistered(rclsid, clsctx)) return reg->QueryInterface(riid, ppv);
    // Only the in-process registry form is supported, so requests without CLSCTX_INPROC_SERVER
    // stop here.
    if ((clsctx & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;

    vl::RegKey key;
    std::u16string keyPath = ClsidKeyPath(rclsid);
    // The unnamed default value of HKCR\CLSID\{guid}\InprocServer32 holds the module path that
    // RegisterInprocServer writes.
    keyPath += u"\\InprocServer32";
    if (vl::RegKey::Open(vl::HKEY_CLASSES_ROOT, keyPath, vl::KEY_QUERY_VALUE, key) !=
        ERROR_SUCCESS)
      return REGDB_E_CLASSNOTREG;
    std::u16string path;
    if (key.QueryString(u"", path) != ERROR_SUCCESS || path.empty()) return REGDB_E_CLASSNOTREG;
    if (path[0] != u'/') return CO_E_DLLNOTFOUND;  // never a search path
    LoadedServer server{};
    HRESULT hr = LoadServer(vl::U8(path), server);
    if (FAILED(hr)) return hr;
    return server.getClassObject(rclsid, riid, ppv);
  });
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD clsctx, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Aggregation is allowed only when asking for IUnknown, the one interface an aggregated object
  // may be created for.
  if (pUnkOuter && !vl::GuidEquals(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  ComPtr<IClassFactory> factory;
  // The class object is asked for IClassFactory; one that does not give it fails here with its
  // QueryInterface error.
  HRESULT hr = CoGetClassObject(rclsid, clsctx, nullptr, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()));
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(pUnkOuter, riid, ppv);
}

void CoFreeUnusedLibraries() {
  std::vector<std::shared_ptr<vl::Module>> unload;
  {
    ComState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto it = s.servers.begin(); it != s.servers.end();) {
      // Only servers whose DllCanUnloadNow answers S_OK are dropped. The module is moved out so
      // release happens after the lock; copies held by a running CoGetClassObject keep the library
      // loaded until they go.
      if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
        unload.push_back(std::move(it->second.module));
        it = s.servers.erase(it);
      } else {
        ++it;
      }
    }
  }
  unload.clear();  // outside the lock: unloading runs the module's destructors
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
  if (!lplpsz) return E_POINTER;
  *lplpsz = nullptr;
  // 38 digits plus a NUL, 39 units from CoTaskMemAlloc, which the caller frees with CoTaskMemFree.
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
  if (!p) return E_OUTOFMEMORY;
  GuidText(rclsid, p);
  p[kGuidChars] = 0;
  *lplpsz = p;
  return S_OK;
}

HRESULT StringFromIID(REFIID riid, LPOLESTR* lplpsz) { return StringFromCLSID(riid, lplpsz); }

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // Needs room for 39 units with the NUL and returns that count; a shorter buffer gives 0 and is
  // left untouched.
  if (!lpsz || cchMax < static_cast<int>(kGuidChars) + 1) return 0;
  GuidText(rguid, lpsz);
  lpsz[kGuidChars] = 0;
  return static_cast<int>(kGuidChars) + 1;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
  if (!pclsid) return E_POINTER;
  *pclsid = GUID_NULL;
  if (!lpsz) return CO_E_CLASSSTRING;
  auto g = vl::GuidFromWString(lpsz, false);
  if (!g) return CO_E_CLASSSTRING;
  *pclsid = *g;
  return S_OK;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid) {
  HRESULT hr = CLSIDFromString(lpsz, piid);
  // Only the string error is remapped; E_POINTER for a null piid passes through.
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

namespace vl {

HRESULT RegisterInprocServer(REFCLSID rclsid, std::u16string_view modulePath, std::u16string_view description) {
  // Only absolute paths are written, the same rule CoGetClassObject checks before loading.
  if (modulePath.empty() || modulePath[0] != u'/') return E_INVALIDARG;
  return Guard([&] {
    RegKey cls, inproc;
    ThrowIfWin32(RegKey::Create(HKEY_CLASSES_ROOT, ClsidKeyPath(rclsid), KEY_WRITE, cls));
    ThrowIfWin32(cls.SetString(u"", description));
    ThrowIfWin32(cls.CreateSubKey(u"InprocServer32", KEY_WRITE, inproc));
    ThrowIfWin32(inproc.SetString(u"", modulePath));
    ThrowIfWin32(inproc.SetString(u"ThreadingModel", u"Both"));
  });
}

HRESULT UnregisterInprocServer(REFCLSID rclsid) {
  return Guard([&] {
    RegKey classes;
    LSTATUS st = RegKey::Open(HKEY_CLASSES_ROOT, u"CLSID", KEY_ALL_ACCESS, classes);
    // A missing CLSID key and a missing class subtree both count as success, so unregistering
    // twice is not an error.
    if (st == ERROR_FILE_NOT_FOUND) return;
    ThrowIfWin32(st);
    st = classes.DeleteTree(GuidString(rclsid));
    if (st != ERROR_FILE_NOT_FOUND) ThrowIfWin32(st);
  });
}

}  // namespace vl
