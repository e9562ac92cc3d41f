// The test vendors: small device controllers built from one source (testvendor.cpp) as
// libvltestvendor1.so, libvltestvendor2.so and libvltestvendor3.so, registered under
// DevVendorComponents by the tests and loaded by the multiplexor by path. A test reaches
// a vendor's script through dlopen of the same absolute path.
//
// Readers answer IADDevicePowerControl ("WakeUp <reader>"), IADDeviceLEDControl
// ("LED <reader> <status>") and IFPDeviceControl3 ("SetParameter <reader> <record hex>",
// "GetParameter <reader> <record hex>" as received; GetParameter fills every value byte i
// with 'a' + i % 26); the secure reader also answers IADDeviceSecureControl2
// ("GetEnrolledFingers <reader> <user> <type>"); the manager answers IADDeviceCaptureControl
// ("StartCapture <session>", "StopCapture <session>").
//
// Record: every call appends "V<n> <call>[ <argument>]" to the file named by
// VL_TEST_JOURNAL (nothing when unset); "V<n> Released" when a manager object is
// destroyed, "V<n> Unloaded" when the module is unloaded.
#pragma once
#include "vlinterfaces/devicecontract.h"

inline constexpr CLSID CLSID_TestVendor1 = vl::GuidLiteral("A1D0E0B1-5E6F-4C11-9A01-00000000B001");
inline constexpr CLSID CLSID_TestVendor2 = vl::GuidLiteral("A1D0E0B1-5E6F-4C11-9A01-00000000B002");
inline constexpr CLSID CLSID_TestVendor3 = vl::GuidLiteral("A1D0E0B1-5E6F-4C11-9A01-00000000B003");

// What a vendor answers; the defaults are set at load and by VLTestVendorReset.
struct VLTestVendorScript {
  HRESULT initResult;       // IADDeviceManager2::Init
  HRESULT countResult;      // GetDeviceCount
  HRESULT enumResult;       // EnumerateDevices
  HRESULT getDeviceResult;  // GetDevice of a known reader
  HRESULT loadResult;       // IADDeviceManagerControl::LoadDriver
  HRESULT unloadResult;     // IADDeviceManagerControl::UnloadDriver
  HRESULT convertResult;    // IBISampleProcessor2::ConvertImage (the output is given anyway)
  HRESULT pnpResult;        // every PnP call
  BOOL noSampleProcessor;   // no IBISampleProcessor2
  BOOL noControl;           // no IADDeviceManagerControl
  ULONG pnpLevel;           // the highest IADDeviceManagerPnPx answered, 0 for none
  BOOL raiseEvents;         // Init starts a thread that raises events on the sink until release
  BOOL noCaptureControl;    // no IADDeviceCaptureControl
  GUID secureReader;        // this reader answers IADDeviceSecureControl and IADDeviceSecureControl2
  // Reader answers beyond these defaults (all zero at load):
  ULONG powerCaps[2];       // IADDevicePowerControl::GetCapabilities (S_OK)
  HRESULT ledProbeResult;   // IADDeviceLEDControl slot 3
  ULONG enrolledFingers;    // GetEnrolledFingers of the secure reader (S_OK)
  ULONG secureCaps[8];      // IADDeviceSecureControl::GetCapabilities (S_OK)
  BOOL templateUpdate;      // IsTemplateUpdateNeeded (S_OK)
  BOOL noSecureControl2;    // the secure reader lacks IADDeviceSecureControl2
  BOOL noDeviceControl;     // no reader answers IFPDeviceControl2 / IFPDeviceControl3
  VL_DATA_FORMAT dataFormat;  // GetDataFormat (S_OK)
  uint64_t identity;        // VL_DEVICE_INFO::ullIdentity
  uint32_t infoValue;       // the word at byte 456 of VL_DEVICE_INFO
  uint32_t textSizeField;   // GetParameter 201: the value-size field written (0: left as received)
  char claimHardware[64];   // PnP arrivals and removals whose hardware id contains this
                            // (non-empty) text answer S_OK, the others pnpResult
};

extern "C" {
using PFN_VLTestVendorScriptOf = VLTestVendorScript* (*)();
using PFN_VLTestVendorReset = void (*)();
// Readers reported for a session (replacing earlier ones).
using PFN_VLTestVendorSetReaders = void (*)(ULONG session, const GUID* readers, ULONG count);
// ConvertImage's output bytes.
using PFN_VLTestVendorSetOutput = void (*)(const BYTE* data, ULONG cb);
// One event (group 2, type) on the caller's thread through the sink of the newest live
// manager; E_FAIL when there is none.
using PFN_VLTestVendorRaise = HRESULT (*)(ULONG type);
}
