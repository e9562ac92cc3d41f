// The status-event class of the module as an outside reporter reaches it: the reporter
// reads the module path under HKLM SOFTWARE\Veltrane\Client\Configuration\Reporter\StatusEvents
// (subkey {CLSID}), takes the class factory from the module's DllGetClassObject and
// calls WriteStatusEvents.
#pragma once
#include "vlplatform/com.h"
#include "vlplatform/guid.h"

// {B0083210-FBF0-4FA5-86DA-E6CB5A52A95D}
inline constexpr CLSID CLSID_LogStatusEvents = vl::GuidLiteral("B0083210-FBF0-4FA5-86DA-E6CB5A52A95D");

struct IVLReportStatusEvent : IUnknown {
  VL_INTERFACE_ID("84366744-F55A-4E0E-A45E-819EF2582CEA");
  // Writes the policy, application-control and installed-product events; always S_OK
  // unless an exception escapes the event builders.
  virtual HRESULT WriteStatusEvents() = 0;

 protected:
  ~IVLReportStatusEvent() = default;
};
inline constexpr IID IID_IVLReportStatusEvent = vl::IidOf<IVLReportStatusEvent>();
