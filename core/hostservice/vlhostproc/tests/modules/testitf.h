// Interfaces and class identifiers of the host's test components.
//
// Every test component appends one line per call to the file named by VL_TEST_JOURNAL:
// "<name> <call> event=<0|1>", the state of the host-started event at that moment.
// VL_TEST_FAIL_INIT=<name> makes that component's Init fail with E_ACCESSDENIED;
// VL_TEST_FAIL_STOP=1 makes the listener's StopListening fail with E_ABORT.
#pragma once
#include "vlplatform/com.h"

inline constexpr CLSID CLSID_TestHostCompA = vl::GuidLiteral("6A1B0C11-5E2D-4F70-9A11-0000000000A1");
inline constexpr CLSID CLSID_TestHostCompB = vl::GuidLiteral("6A1B0C11-5E2D-4F70-9A11-0000000000B2");
inline constexpr CLSID CLSID_TestHostListener = vl::GuidLiteral("6A1B0C11-5E2D-4F70-9A11-0000000000C3");

// Answered by both components: the earlier one must win.
struct IVLTestHostComp : IUnknown {
  VL_INTERFACE_ID("6A1B0C11-5E2D-4F70-9A11-1000000000F0");
  virtual HRESULT WhoAmI(DWORD* id) = 0;  // 1 for A, 2 for B

 protected:
  ~IVLTestHostComp() = default;
};
// Answered by one component each.
struct IVLTestHostOnlyA : IUnknown {
  VL_INTERFACE_ID("6A1B0C11-5E2D-4F70-9A11-1000000000A1");
  virtual HRESULT Ping() = 0;

 protected:
  ~IVLTestHostOnlyA() = default;
};
struct IVLTestHostOnlyB : IUnknown {
  VL_INTERFACE_ID("6A1B0C11-5E2D-4F70-9A11-1000000000B2");
  virtual HRESULT Ping() = 0;

 protected:
  ~IVLTestHostOnlyB() = default;
};
