// Base of the framework's driver wrappers: the library and version texts, the product
// version, the wrapper lock, the module and the loaded flag. A derived wrapper loads,
// binds and unloads its driver library.
//
// Linux has no version resource: GetFileVersionString takes the four numbers from the
// versioned file that the library name links to ("libvlreaderdrv5000.so" ->
// "libvlreaderdrv5000.so.5.0.2.1" gives "5.0.2.1"; the path itself may be that file).
// Without such a file both texts stay as they were.
//
// LoadModuleByName is the load sequence every wrapper shares: the library is loaded
// only by absolute path, first from the configured library folder (MakeSystemPath), then
// from the folder of the running program; never through the loader's search path.
#pragma once
#include <mutex>
#include <string>
#include <type_traits>

#include "vlplatform/module.h"
#include "vlplatform/types.h"

constexpr size_t VL_DRIVER_TEXT_CHARS = 260;

class C3rdPartyDeviceDLLWrapper {
 public:
  C3rdPartyDeviceDLLWrapper() = default;
  C3rdPartyDeviceDLLWrapper(const C3rdPartyDeviceDLLWrapper&) = delete;
  C3rdPartyDeviceDLLWrapper& operator=(const C3rdPartyDeviceDLLWrapper&) = delete;

  // Loads the library: S_OK, or the failure (an already loaded library is replaced).
  virtual HRESULT Load() = 0;
  virtual HRESULT Unload() = 0;
  virtual BOOL IsLoaded() = 0;
  // "<file name> (a.b.c.d)" once a versioned library was loaded, else empty.
  virtual const WCHAR* LibraryText() { return m_szLibrary; }
  // "a.b.c.d", else empty.
  virtual const WCHAR* VersionText() { return m_szVersion; }
  virtual ~C3rdPartyDeviceDLLWrapper() = default;

  // TRUE when the texts and the product version were taken from the file.
  BOOL GetFileVersionString(const std::string& path);

  ULONG ProductVersionMS() const { return m_dwProductVersionMS; }
  ULONG ProductVersionLS() const { return m_dwProductVersionLS; }

 protected:
  // Loads fileName into m_module (replacing none: m_module must be empty) and reads the
  // version texts: S_OK with the path in *loadedPath, or 0x8007007E. Under the wrapper lock.
  HRESULT LoadModuleByName(const std::u16string& fileName, std::string* loadedPath);
  // The entry point symbol of m_module into pfn; a missing one is traced and thrown as
  // 0x8007007F.
  template <class Fn>
  void BindEntryPoint(Fn& pfn, const char* symbol) {
    static_assert(std::is_pointer_v<Fn>);
    pfn = reinterpret_cast<Fn>(m_module.Proc(symbol));
    if (!pfn) MissingEntryPoint(symbol);
  }

  WCHAR m_szLibrary[VL_DRIVER_TEXT_CHARS] = {};
  WCHAR m_szVersion[VL_DRIVER_TEXT_CHARS] = {};
  ULONG m_dwProductVersionMS = 0;
  ULONG m_dwProductVersionLS = 0;
  std::recursive_mutex m_lock;  // the wrapper lock
  vl::Module m_module;
  BYTE m_bLoaded = 0;

 private:
  [[noreturn]] static void MissingEntryPoint(const char* symbol);
};
