// Interfaces and class identifiers shared by the test COM servers and the tests.
#pragma once
#include "vlplatform/bstr.h"
#include "vlplatform/com.h"

struct IVLTestComp : IUnknown {
  VL_INTERFACE_ID("5B0C2E11-7A4D-4C3B-9F21-0A6E7D8C9B10");
  virtual HRESULT GetClassId(CLSID* pclsid) = 0;
  // Absolute path of the module that implements the object.
  virtual HRESULT GetModulePath(BSTR* path) = 0;
};

inline constexpr CLSID CLSID_TestCompA = vl::GuidLiteral("A1A1A1A1-0001-4000-8000-00000000000A");
inline constexpr CLSID CLSID_TestSingletonA = vl::GuidLiteral("A1A1A1A1-0002-4000-8000-00000000000A");
inline constexpr CLSID CLSID_TestTableA = vl::GuidLiteral("A1A1A1A1-0003-4000-8000-00000000000A");
inline constexpr CLSID CLSID_TestPluginB1 = vl::GuidLiteral("B2B2B2B2-0001-4000-8000-00000000000B");
inline constexpr CLSID CLSID_TestPluginB2 = vl::GuidLiteral("B2B2B2B2-0002-4000-8000-00000000000B");
inline constexpr CLSID CLSID_TestNoDgco = vl::GuidLiteral("C3C3C3C3-0001-4000-8000-00000000000C");

inline constexpr char16_t kTestPluginB1Name[] = u"Test Plugin One";
inline constexpr char16_t kTestPluginB2Name[] = u"Test Plugin Two";
inline constexpr char16_t kTestAppIdName[] = u"vltestserver";

// Own exports of the test servers.
extern "C" {
// vltestcompa: registers / revokes a class object for CLSID_TestTableA in the process's table.
using PFN_VLTestRegisterInTable = HRESULT (*)(DWORD* cookie);
using PFN_VLTestRevokeFromTable = HRESULT (*)(DWORD cookie);
// vltestcompb: CoCreateInstance from inside that module.
using PFN_VLTestCreateFromTable = HRESULT (*)(REFCLSID clsid, IUnknown** ppUnk);
}
