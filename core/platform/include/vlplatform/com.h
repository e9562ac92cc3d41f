// The mini-COM: in-process COM with the Windows semantics the callers rely on.
//
// Headers: com.h (interfaces, activation, class table), comptr.h (vl::ComPtr),
// comobj.h (implementations, factories, object map, module lock), comenum.h
// (vl::CreateEnumGUID/String/Unknown), bstr.h (BSTR, vl::Bstr).
//
// Declaring an interface: an abstract class deriving from IUnknown (or another
// interface), HRESULT results, and its IID attached with VL_INTERFACE_ID:
//
//   struct IVLFoo : IUnknown {
//     VL_INTERFACE_ID("6F9D3A41-2C7B-4E55-9E0A-3D1B2C4F5A60");
//     virtual HRESULT Bar(DWORD x) = 0;
//   };
//   struct IVLFoo2 : IVLFoo { VL_INTERFACE_ID("..."); VL_INTERFACE_BASE(IVLFoo); ... };
//   vl::IidOf<IVLFoo>()   // the IID, constexpr; IID_PPV_ARGS(&p) for IVLFoo* or ComPtr
//   inline constexpr CLSID CLSID_Foo = vl::GuidLiteral("...");   // class identifiers
//
// Implementing a class (vlplatform/comobj.h): derive from vl::ComClass<Self, Itf...>; the
// interface list is the QueryInterface order (the first one is the identity). Create with
// vl::CreateComInstance<Self>(outer, iid, ppv), or expose it from a COM module through
// its object map:
//
//   class CFoo : public vl::ComClass<CFoo, IVLFoo> {
//    public:
//     HRESULT Bar(DWORD) override;
//     static HRESULT UpdateRegistry(bool reg);   // optional: the class's registration
//     // optional: using ClassFactoryType = vl::SingletonClassFactory<CFoo>;
//     // optional: static constexpr bool kAggregatable = false;
//     // optional: HRESULT FinalConstruct(); void FinalRelease();
//     // optional: HRESULT QueryInterfaceFallback(REFIID, void**) for interfaces
//     //           answered after the listed ones (blind aggregation of inner objects)
//   };
//   VL_OBJECT_ENTRY_AUTO(CLSID_Foo, CFoo)
//
// Aggregating: the outer creates the inner with itself as controlling unknown and
// IID_IUnknown (factory->CreateInstance(GetUnknown(), IID_IUnknown, &inner)), keeps that
// inner unknown, and forwards unknown IIDs to it from QueryInterfaceFallback. Interfaces
// the inner hands out delegate to the outer (identity and reference count are the outer's).
//
// Building a COM module: in CMake `vl_add_com_module(name SOURCES a.cpp ... [EXPORTS
// MyExport ...])`; in one source define the module object and the four exports (vlcommon
// /commodule.h):
//
//   CVLComModule _Module(GUID_NULL, nullptr);
//   VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
//
// The shared object then exports exactly DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer and the listed EXPORTS.
//
// Process-wide (this library, one per process): the class-object table
// (CoRegisterClassObject/CoRevokeClassObject) and activation (CoGetClassObject,
// CoCreateInstance), which asks the table first and then HKCR\CLSID\{...}\InprocServer32
// of our registry. An in-process server is loaded only by an absolute path (dlopen, no
// search path), bound with dlsym("DllGetClassObject") and kept loaded until
// CoFreeUnusedLibraries finds DllCanUnloadNow answering S_OK. Per module (comobj.h,
// hidden symbols): the object map, the class factories and the lock count.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "vlplatform/guid.h"
#include "vlplatform/hex.h"
#include "vlplatform/types.h"

using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// Class contexts; only in-process servers exist here.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// CoRegisterClassObject flags.
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD REGCLS_MULTI_SEPARATE = 2;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

namespace vl {

namespace detail {
constexpr uint64_t HexField(const char* s, int n) {
  uint64_t v = 0;
  const size_t digits = static_cast<size_t>(n);
  if (!ParseHex(std::string_view(s, digits), digits, v))
    throw "bad hex digit in GUID literal";  // compile error in constant evaluation
  return v;
}
}  // namespace detail

// Compile-time GUID from "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces allowed).
template <size_t N>
constexpr GUID GuidLiteral(const char (&text)[N]) {
  const char* s = text;
  size_t len = N - 1;
  if (len == 38) {
    if (s[0] != '{' || s[37] != '}') throw "bad GUID literal";
    ++s;
    len = 36;
  }
  if (len != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "bad GUID literal";
  GUID g{};
  g.Data1 = static_cast<uint32_t>(detail::HexField(s, 8));
  g.Data2 = static_cast<uint16_t>(detail::HexField(s + 9, 4));
  g.Data3 = static_cast<uint16_t>(detail::HexField(s + 14, 4));
  g.Data4[0] = static_cast<uint8_t>(detail::HexField(s + 19, 2));
  g.Data4[1] = static_cast<uint8_t>(detail::HexField(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(detail::HexField(s + 24 + 2 * i, 2));
  return g;
}

constexpr bool GuidEquals(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// The IID of an interface declared with VL_INTERFACE_ID.
template <class T>
constexpr const IID& IidOf() {
  return std::remove_cv_t<T>::kVlIid;
}

}  // namespace vl

// Inside an interface declaration: attaches its IID.
#define VL_INTERFACE_ID(text) static constexpr IID kVlIid = ::vl::GuidLiteral(text)

namespace vl::detail {
template <class T>
constexpr const IID& PpvIid(T**) {
  return IidOf<T>();
}
template <class T>
void** PpvPtr(T** pp) {
  return reinterpret_cast<void**>(pp);
}
}  // namespace vl::detail

// For QueryInterface-style out parameters: IID_PPV_ARGS(&p) with IVLFoo* p or
// vl::ComPtr<IVLFoo> p (whose reference is released first).
#define IID_PPV_ARGS(pp) ::vl::detail::PpvIid(pp), ::vl::detail::PpvPtr(pp)

struct IUnknown {
  VL_INTERFACE_ID("00000000-0000-0000-C000-000000000046");
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  // Typed form: p->QueryInterface(&pFoo).
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(vl::IidOf<Q>(), reinterpret_cast<void**>(pp));
  }

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  VL_INTERFACE_ID("00000001-0000-0000-C000-000000000046");
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Enumerators: Next returns S_OK when celt items were fetched, S_FALSE when fewer.
// A caller may pass a null pceltFetched only when asking for one item.
struct IEnumGUID : IUnknown {
  VL_INTERFACE_ID("0002E000-0000-0000-C000-000000000046");
  virtual HRESULT Next(ULONG celt, GUID* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumGUID** ppenum) = 0;

 protected:
  ~IEnumGUID() = default;
};

// Strings handed out are CoTaskMem copies the caller frees.
struct IEnumString : IUnknown {
  VL_INTERFACE_ID("00000101-0000-0000-C000-000000000046");
  virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumString** ppenum) = 0;

 protected:
  ~IEnumString() = default;
};

// Objects handed out carry a reference the caller releases.
struct IEnumUnknown : IUnknown {
  VL_INTERFACE_ID("00000100-0000-0000-C000-000000000046");
  virtual HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumUnknown** ppenum) = 0;

 protected:
  ~IEnumUnknown() = default;
};

inline constexpr IID IID_IUnknown = vl::IidOf<IUnknown>();
inline constexpr IID IID_IClassFactory = vl::IidOf<IClassFactory>();
inline constexpr IID IID_IEnumGUID = vl::IidOf<IEnumGUID>();
inline constexpr IID IID_IEnumString = vl::IidOf<IEnumString>();
inline constexpr IID IID_IEnumUnknown = vl::IidOf<IEnumUnknown>();

// The four exports of every COM module.
extern "C" {
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();
}

// Apartment bookkeeping: S_OK the first time on a thread, S_FALSE after; nothing else
// depends on it (every object here is free-threaded).
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// The class-object table. The table holds a reference to pUnk until revoked. A class
// registered twice is answered by the later registration until it is revoked.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD clsctx, DWORD flags, DWORD* lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);

// The class object: the table first, then the registered in-process server. Errors:
// REGDB_E_CLASSNOTREG (no entry, or no InprocServer32), CO_E_DLLNOTFOUND (path not
// absolute or not loadable), CO_E_ERRORINDLL (no DllGetClassObject), or the server's own.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD clsctx, void* reserved, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD clsctx, REFIID riid, void** ppv);
// Unloads the in-process servers loaded by CoGetClassObject whose DllCanUnloadNow says S_OK.
void CoFreeUnusedLibraries();

// GUID text in registry form (CoTaskMem, freed by the caller).
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT StringFromIID(REFIID riid, LPOLESTR* lplpsz);
// Characters written including the terminator, or 0 when cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The braced registry form only; CO_E_CLASSSTRING otherwise.
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid);

namespace vl {

// Writes HKCR\CLSID\{clsid} (default value: description) and its InprocServer32 subkey
// (default value: the module's absolute path, ThreadingModel "Both"). Win32 errors as
// HRESULTs; E_INVALIDARG for a path that is not absolute.
HRESULT RegisterInprocServer(REFCLSID rclsid, std::u16string_view modulePath, std::u16string_view description);
// Removes HKCR\CLSID\{clsid} and everything below it; S_OK when it was not there.
HRESULT UnregisterInprocServer(REFCLSID rclsid);

}  // namespace vl

VL_PLATFORM_API_END
