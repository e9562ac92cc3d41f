// The vleventlog module: its class table, its exports and its registration.
//
// Registration writes the class's HKCR entries (ProgIDs, CLSID key with InprocServer32
// "Both" and the TypeLib value; no type library is registered, none exists here) and the
// status-event key under HKLM. It is refused with E_ACCESSDENIED, nothing written, when the
// module file or its folder is writable by any account but the system account (or root):
// every process of the suite loads the registered module. DllInstall with the command line
// "user" writes the HKCR part to HKCU Software\Classes instead; the client and the
// mini-COM resolve machine classes only, so a per-user entry never decides what loads.
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "statusevents.h"
#include "vleventlog.h"
#include "vlcommon/commodule.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vleventlog {

// {A54BDF60-C2EB-4265-9EF3-3FF388401D15}
inline constexpr GUID kModuleAppId = vl::GuidLiteral("A54BDF60-C2EB-4265-9EF3-3FF388401D15");

}  // namespace vleventlog

// The single module object. Its ModulePath goes into InprocServer32 and the status-event key, and
// EnsureInit must have run before the path is used.
CVLComModule _Module(vleventlog::kModuleAppId, u"vleventlog");
VL_IMPLEMENT_COM_SERVER_CLASS_EXPORTS(_Module)

namespace vleventlog {

namespace {

constexpr char16_t kClassName[] = u"vleventlog Class";
constexpr char16_t kProgId[] = u"vleventlog.vleventlog.1";
constexpr char16_t kVersionIndependentProgId[] = u"vleventlog.vleventlog";
constexpr char16_t kClsidText[] = u"{337779A6-4848-428e-BE47-5C1C951794A7}";
constexpr char16_t kTypeLibText[] = u"{52E4354D-7EFC-450E-A528-8FDFA799A266}";
constexpr char16_t kVeltraneKey[] = u"SOFTWARE\\Veltrane";
constexpr char16_t kStatusEventsBelowVeltrane[] = u"Client\\Configuration\\Reporter\\StatusEvents";
// Must equal kVeltraneKey joined with kStatusEventsBelowVeltrane, because unregistration deletes
// through the full path and then walks the shorter one below SOFTWARE\Veltrane.
constexpr char16_t kStatusEventsKey[] = u"SOFTWARE\\Veltrane\\Client\\Configuration\\Reporter\\StatusEvents\\";
constexpr char16_t kStatusEventsClsid[] = u"{B0083210-FBF0-4FA5-86DA-E6CB5A52A95D}";

// Set by DllInstall with "user" and never cleared, so every later registration or removal in this
// process goes to HKCU.
std::atomic<bool> g_perUser{false};

// Turns a registry status into a thrown HRESULT. Callers run inside vl::Guard, which turns the
// throw back into a returned result.
void Check(LSTATUS st) {
  if (st != ERROR_SUCCESS) vl::ThrowHr(HRESULT_FROM_WIN32(st));
}

// The classes root of this process's registration mode.
struct ClassesRoot {
  vl::RegHive hive;
  std::u16string prefix;
  // prefix is empty for HKCR and ends in a backslash for HKCU, so Path(u"CLSID\\x") gives
  // "Software\\Classes\\CLSID\\x" there.
  std::u16string Path(std::u16string_view sub) const { return prefix + std::u16string(sub); }
};

ClassesRoot CurrentClassesRoot() {
  if (g_perUser) return {vl::HKEY_CURRENT_USER, u"Software\\Classes\\"};
  return {vl::HKEY_CLASSES_ROOT, u""};
}

void SetKey(const ClassesRoot& root, std::u16string_view sub, std::u16string_view value) {
  vl::RegKey key;
  Check(vl::RegKey::Create(root.hive, root.Path(sub), vl::KEY_ALL_ACCESS, key));
  Check(key.SetString(u"", value));
}

// Deletes sub's default value, then sub when nothing is left in it.
void RemoveKeyIfEmpty(const ClassesRoot& root, std::u16string_view sub) {
  vl::RegKey key;
  if (vl::RegKey::Open(root.hive, root.Path(sub), vl::KEY_ALL_ACCESS, key) != ERROR_SUCCESS) return;
  key.DeleteValue(u"");
  vl::RegKeyInfo info;
  // The key is kept when it still has subkeys or other values, or when its information cannot be
  // read.
  if (key.QueryInfo(info) != ERROR_SUCCESS || info.subKeys || info.values) return;
  key.Close();
  size_t slash = sub.rfind(u'\\');
  vl::RegKey parent;
  // For a top-level name such as kProgId, the parent is the classes root itself:
  // "Software\\Classes" once the trailing backslash is dropped, or the empty path under HKCR.
  std::u16string parentPath = slash == std::u16string_view::npos ? root.prefix : root.Path(sub.substr(0, slash));
  if (!parentPath.empty() && parentPath.back() == u'\\') parentPath.pop_back();
  std::u16string leaf(slash == std::u16string_view::npos ? sub : sub.substr(slash + 1));
  // An empty parent path opens the hive root itself.
  if (parentPath.empty()) {
    if (vl::RegKey::Open(root.hive, u"", vl::KEY_ALL_ACCESS, parent) != ERROR_SUCCESS) return;
  } else if (vl::RegKey::Open(root.hive, parentPath, vl::KEY_ALL_ACCESS, parent) != ERROR_SUCCESS) {
    return;
  }
  parent.DeleteSubKey(leaf);
}

// Deletes sub and everything below it through its parent; a missing parent or leaf is not an
// error. Callers pass paths with a backslash, so "CLSID\\{...}\\Programmable" splits into the
// parent "CLSID\\{...}" and the leaf "Programmable".
void DeleteTree(const ClassesRoot& root, std::u16string_view sub) {
  size_t slash = sub.rfind(u'\\');
  vl::RegKey parent;
  std::u16string parentPath = root.Path(sub.substr(0, slash));
  if (vl::RegKey::Open(root.hive, parentPath, vl::KEY_ALL_ACCESS, parent) != ERROR_SUCCESS) return;
  LSTATUS st = parent.DeleteTree(sub.substr(slash + 1));
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) Check(st);
}

// Script 101, registration.
void WriteClassEntries(const std::u16string& modulePath) {
  ClassesRoot root = CurrentClassesRoot();
  std::u16string clsidKey = std::u16string(u"CLSID\\") + kClsidText;
  SetKey(root, kProgId, kClassName);
  SetKey(root, std::u16string(kProgId) + u"\\CLSID", kClsidText);
  SetKey(root, kVersionIndependentProgId, kClassName);
  SetKey(root, std::u16string(kVersionIndependentProgId) + u"\\CLSID", kClsidText);
  SetKey(root, std::u16string(kVersionIndependentProgId) + u"\\CurVer", kProgId);
  // The CLSID key is deleted and rebuilt, so subkeys left by an earlier registration do not
  // survive.
  DeleteTree(root, clsidKey);
  SetKey(root, clsidKey, kClassName);
  SetKey(root, clsidKey + u"\\ProgID", kProgId);
  SetKey(root, clsidKey + u"\\VersionIndependentProgID", kVersionIndependentProgId);
  // Programmable is recreated as an empty key with no value.
  DeleteTree(root, clsidKey + u"\\Programmable");
  {
    vl::RegKey key;
    Check(vl::RegKey::Create(root.hive, root.Path(clsidKey + u"\\Programmable"), vl::KEY_ALL_ACCESS, key));
  }
  // SetKey writes only the default value, so ThreadingModel needs the separate open that follows.
  SetKey(root, clsidKey + u"\\InprocServer32", modulePath);
  {
    vl::RegKey key;
    Check(vl::RegKey::Open(root.hive, root.Path(clsidKey + u"\\InprocServer32"), vl::KEY_ALL_ACCESS, key));
    Check(key.SetString(u"ThreadingModel", u"Both"));
  }
  SetKey(root, clsidKey + u"\\TypeLib", kTypeLibText);
}

// Script 101, unregistration.
void RemoveClassEntries() {
  ClassesRoot root = CurrentClassesRoot();
  // The CLSID tree goes whole. Each ProgID child is removed before its parent, because
  // RemoveKeyIfEmpty deletes a key only once it has no subkeys left.
  DeleteTree(root, std::u16string(u"CLSID\\") + kClsidText);
  RemoveKeyIfEmpty(root, std::u16string(kProgId) + u"\\CLSID");
  RemoveKeyIfEmpty(root, kProgId);
  RemoveKeyIfEmpty(root, std::u16string(kVersionIndependentProgId) + u"\\CLSID");
  RemoveKeyIfEmpty(root, std::u16string(kVersionIndependentProgId) + u"\\CurVer");
  RemoveKeyIfEmpty(root, kVersionIndependentProgId);
}

// The module file and its folder: owned by root or the system account, writable by no one else.
HRESULT CheckModuleSafe(const std::u16string& modulePath) {
  std::string path = vl::U8(modulePath);
  // Only absolute paths are checked; an empty or relative path is refused outright.
  if (path.empty() || path[0] != '/') return E_ACCESSDENIED;
  size_t slash = path.rfind('/');
  // A module directly below the root, such as "/m.so", gives the folder "/".
  std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  uid_t system = vl::paths::SystemUid();
  // stat follows links, so the file and folder tested are the ones the path resolves to. A stat
  // failure returns its errno as an HRESULT.
  for (const std::string* p : {&path, &folder}) {
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) return vl::HResultFromErrno(errno);
    // The owner's own write bit is allowed; only group and other write bits refuse.
    if (st.st_uid != 0 && st.st_uid != system) return E_ACCESSDENIED;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return E_ACCESSDENIED;
  }
  return S_OK;
}

HRESULT RegisterStatusEvents() {
  VL_TRACE_SCOPE("CLogStatusEvents::RegisterServer");
  const std::u16string& path = _Module.ModulePath();
  // An empty path, or one of 260 characters or more, is refused before anything is written.
  if (path.empty() || path.size() >= 260) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  vl::RegKey base;
  LSTATUS st = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kStatusEventsKey, vl::KEY_ALL_ACCESS, base);
  if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(st);
  vl::RegKey sub;
  st = base.CreateSubKey(kStatusEventsClsid, vl::KEY_ALL_ACCESS, sub);
  // The path is stored as REG_EXPAND_SZ in the CLSID subkey's default value.
  if (st == ERROR_SUCCESS) st = sub.SetString(u"", path, vl::REG_EXPAND_SZ);
  return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st);
}

HRESULT UnregisterStatusEvents() {
  VL_TRACE_SCOPE("CLogStatusEvents::UnregisterServer");
  {
    vl::RegKey base;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kStatusEventsKey, vl::KEY_ALL_ACCESS, base) == ERROR_SUCCESS) {
      vl::RegKey sub;
      vl::RegKeyInfo info;
      // The CLSID key is kept if it has subkeys of its own. A missing or unreadable key counts as
      // having none, and its deletion result is ignored.
      bool hasSubkeys = base.OpenSubKey(kStatusEventsClsid, vl::KEY_READ, sub) == ERROR_SUCCESS &&
                        sub.QueryInfo(info) == ERROR_SUCCESS && info.subKeys > 0;
      sub.Close();
      if (!hasSubkeys) base.DeleteSubKey(kStatusEventsClsid);
    }
  }
  // Walks up from StatusEvents, deleting each level that is now empty: StatusEvents, then
  // Reporter, Configuration and Client. The first level that is not empty or fails ends the walk,
  // and SOFTWARE\Veltrane itself is never deleted.
  std::u16string rest = kStatusEventsBelowVeltrane;
  vl::RegKey veltrane;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kVeltraneKey, vl::KEY_ALL_ACCESS, veltrane) != ERROR_SUCCESS)
    return S_OK;
  while (!rest.empty()) {
    vl::RegKey key;
    vl::RegKeyInfo info;
    if (veltrane.OpenSubKey(rest, vl::KEY_READ, key) != ERROR_SUCCESS || key.QueryInfo(info) != ERROR_SUCCESS) break;
    key.Close();
    if (info.subKeys || info.values) break;
    if (veltrane.DeleteSubKey(rest) != ERROR_SUCCESS) break;
    size_t slash = rest.rfind(u'\\');
    // Drops the last component, so "Client\\Configuration" becomes "Client", and then "Client"
    // becomes empty, which ends the loop.
    rest.resize(slash == std::u16string::npos ? 0 : slash);
  }
  return S_OK;
}

HRESULT RegisterAll() {
  VL_TRACE_SCOPE("DllRegisterServer");
  // EnsureInit must succeed before ModulePath is read by the safety check and the writes.
  HRESULT hr = _Module.EnsureInit();
  if (FAILED(hr)) return hr;
  hr = CheckModuleSafe(_Module.ModulePath());
  if (FAILED(hr)) {
    _vlScope.TraceResult("module file or folder writable by others", hr);
    return hr;
  }
  // Class entries are written before the status-event key, so a throw while writing them returns
  // its HRESULT and skips the HKLM part.
  hr = vl::Guard([] {
    WriteClassEntries(_Module.ModulePath());
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  return RegisterStatusEvents();
}

HRESULT UnregisterAll() {
  VL_TRACE_SCOPE("DllUnregisterServer");
  (void)_Module.EnsureInit();
  (void)vl::Guard([] {
    RemoveClassEntries();
    return S_OK;
  });
  return vl::Guard([] { return UnregisterStatusEvents(); });
}

}  // namespace

// Writes or removes only the classes-root part, without the safety check or the status-event key.
HRESULT Cvleventlog::UpdateRegistry(bool bRegister) {
  return vl::Guard([&] {
    if (bRegister)
      WriteClassEntries(_Module.ModulePath());
    else
      RemoveClassEntries();
    return S_OK;
  });
}

}  // namespace vleventlog

VL_OBJECT_ENTRY_AUTO(CLSID_VLEventLogService, vleventlog::Cvleventlog)
VL_OBJECT_ENTRY_AUTO(CLSID_LogStatusEvents, vleventlog::CLogStatusEvents)

VL_COM_EXPORT HRESULT DllRegisterServer() { return vleventlog::RegisterAll(); }

VL_COM_EXPORT HRESULT DllUnregisterServer() { return vleventlog::UnregisterAll(); }

VL_COM_EXPORT HRESULT DllInstall(BOOL install, const WCHAR* cmdLine) {
  return vl::Guard([&]() -> HRESULT {
    // A case-insensitive "user" switches the whole process to per-user registration; a null or
    // other command line keeps the machine root.
    if (cmdLine && vl::EqualsNoCase(std::u16string_view(cmdLine), std::u16string_view(u"user")))
      vleventlog::g_perUser = true;
    if (!install) return vleventlog::UnregisterAll();
    HRESULT hr = vleventlog::RegisterAll();
    // A failed install is undone unless the result is E_ACCESSDENIED, which covers the
    // safety-check refusal where nothing was written.
    if (FAILED(hr) && hr != E_ACCESSDENIED) vleventlog::UnregisterAll();
    return hr;
  });
}
