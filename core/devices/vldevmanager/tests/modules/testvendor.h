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
// Secure readers (VLTestVendorAddSecureReader, one or more per session) keep a finger
// store per user (keyed by SID; names are translated through the host's name
// translator): StartEnrollment checks its arguments as a device controller does
// (E_INVALIDARG for an empty payload, a mask other than one of bits 0..9, or a name
// without a SID), then fails with secureStartResult or begins an enrolment of that finger;
// VLTestVendorSecureReport raises the enrolment's reports on the vendor's sink (group 2,
// type 9, parameter 1 an encoded VL_FINGERPRINT_SAMPLE of sample type 9: more samples
// needed, 8: committed, which stores the finger, or 10: failed, 4 data bytes the HRESULT).
// Calls are recorded ("StartEnrollment <reader> <sid> <mask>", "StopEnrollment <reader>",
// "RemoveEnrolledFingers <reader> <sid> <mask>", "GetEnrolledFingers <reader> <user> <type>").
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
  // Secure readers of VLTestVendorAddSecureReader: a failure fails the call with it.
  HRESULT secureStartResult;   // StartEnrollment, after its argument checks
  HRESULT secureStopResult;    // StopEnrollment
  HRESULT secureRemoveResult;  // RemoveEnrolledFingers, after its argument checks
  HRESULT secureFingersResult; // GetEnrolledFingers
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
// A secure reader of a session, added to the session's readers.
using PFN_VLTestVendorAddSecureReader = void (*)(ULONG session, const GUID* reader);
// The enrolled fingers of a user (a SID string) on a secure reader.
using PFN_VLTestVendorSetEnrolledFingers = void (*)(const GUID* reader, LPCWSTR sid, ULONG mask);
using PFN_VLTestVendorEnrolledFingers = ULONG (*)(const GUID* reader, LPCWSTR sid);
// One report (sample type 8, 9 or 10; failure: the HRESULT of a 10) of the reader's
// pending enrolment, on the caller's thread; E_FAIL without a pending enrolment or a sink.
using PFN_VLTestVendorSecureReport = HRESULT (*)(const GUID* reader, ULONG sampleType, HRESULT failure);
// A fingerprint-transferred event of a reader in a session with one parameter, the
// sample (PRMID_SAMPLE, the bytes as given), on the caller's thread through the sink of
// the newest live manager; E_FAIL when there is none.
using PFN_VLTestVendorRaiseSample = HRESULT (*)(ULONG session, const GUID* reader, const BYTE* sample, ULONG cb);
}
