// The biometric-framework client library libvlwinbio.so: the WinBio C interface the WBF
// controller calls, over libfprint 2. Types and codes are this system's own definitions of
// the shapes the controller uses; all structures are little-endian with natural alignment.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// Byte-sized types. BOOLEAN carries the flag that WinBioEnrollCommit reports.
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
// Handles, unit ids and codes are ULONG. The size assertions below hold only with a 4-byte ULONG.
typedef ULONG WINBIO_UNIT_ID;
typedef ULONG WINBIO_SESSION_HANDLE;
typedef ULONG WINBIO_BIOMETRIC_TYPE;
typedef ULONG WINBIO_POOL_TYPE;
typedef ULONG WINBIO_SESSION_FLAGS;
typedef ULONG WINBIO_REJECT_DETAIL;
typedef ULONG WINBIO_COMPONENT;
// Subtypes, purposes and data flags are single bytes.
typedef UCHAR WINBIO_BIOMETRIC_SUBTYPE;
typedef UCHAR WINBIO_BIR_PURPOSE;
typedef UCHAR WINBIO_BIR_DATA_FLAGS;

// The factor the test helper Unit gives every scripted unit.
constexpr WINBIO_BIOMETRIC_TYPE WINBIO_TYPE_FINGERPRINT = 8;
constexpr WINBIO_POOL_TYPE WINBIO_POOL_SYSTEM = 1;
// The test helper Unit puts scripted units in this pool.
constexpr WINBIO_POOL_TYPE WINBIO_POOL_PRIVATE = 2;
constexpr WINBIO_BIOMETRIC_SUBTYPE WINBIO_SUBTYPE_NO_INFORMATION = 0;
constexpr WINBIO_BIOMETRIC_SUBTYPE WINBIO_SUBTYPE_ANY = 0xFF;
// A capture data flag. The test shim records it in its history as "/32".
constexpr WINBIO_BIR_DATA_FLAGS WINBIO_DATA_FLAG_RAW = 0x20;
// Session flags: raw sample access, and the basic sensor mode.
constexpr WINBIO_SESSION_FLAGS WINBIO_FLAG_RAW = 0x00000001;
constexpr WINBIO_SESSION_FLAGS WINBIO_FLAG_BASIC = 0x00010000;
// The components addressed by WinBioControlUnit.
constexpr WINBIO_COMPONENT WINBIO_COMPONENT_SENSOR = 1;
constexpr WINBIO_COMPONENT WINBIO_COMPONENT_ENGINE = 2;
constexpr WINBIO_COMPONENT WINBIO_COMPONENT_STORAGE = 3;

// Unit capabilities.
constexpr ULONG WINBIO_CAPABILITY_SENSOR = 0x1;
// Capability bits can be combined. The test units set only the sensor bit.
constexpr ULONG WINBIO_CAPABILITY_MATCHING = 0x2;
constexpr ULONG WINBIO_CAPABILITY_DATABASE = 0x4;
constexpr ULONG WINBIO_CAPABILITY_PROCESSING = 0x8;

// Identity types.
constexpr ULONG WINBIO_ID_TYPE_NULL = 0;
// Type selects which member of WINBIO_IDENTITY's union holds the value. SameIdentity compares GUID
// and SID identities by their member and any other type by the whole union.
constexpr ULONG WINBIO_ID_TYPE_WILDCARD = 1;
constexpr ULONG WINBIO_ID_TYPE_GUID = 2;
constexpr ULONG WINBIO_ID_TYPE_SID = 3;

// Reject details of fingerprint captures.
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_HIGH = 1;
// Passed to the capture callback as RejectDetail. The test shim passes on whatever the test gives
// VlWbfShimComplete.
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_LOW = 2;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_LEFT = 3;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_RIGHT = 4;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_FAST = 5;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_SLOW = 6;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_POOR_QUALITY = 7;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_SKEWED = 8;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_SHORT = 9;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_MERGE_FAILURE = 10;

// Result codes.
constexpr HRESULT WINBIO_I_MORE_DATA = 0x00090001;
constexpr HRESULT WINBIO_E_UNSUPPORTED_FACTOR = static_cast<HRESULT>(0x80098001u);
// The test shim's WinBioOpenSession returns this when no usable unit is given.
constexpr HRESULT WINBIO_E_INVALID_UNIT = static_cast<HRESULT>(0x80098002u);
constexpr HRESULT WINBIO_E_UNKNOWN_ID = static_cast<HRESULT>(0x80098003u);
// The test shim completes waiting captures with this code on cancel or close.
constexpr HRESULT WINBIO_E_CANCELED = static_cast<HRESULT>(0x80098004u);
constexpr HRESULT WINBIO_E_NO_MATCH = static_cast<HRESULT>(0x80098005u);
constexpr HRESULT WINBIO_E_CAPTURE_ABORTED = static_cast<HRESULT>(0x80098006u);
constexpr HRESULT WINBIO_E_ENROLLMENT_IN_PROGRESS = static_cast<HRESULT>(0x80098007u);
constexpr HRESULT WINBIO_E_BAD_CAPTURE = static_cast<HRESULT>(0x80098008u);
constexpr HRESULT WINBIO_E_INVALID_CONTROL_CODE = static_cast<HRESULT>(0x80098009u);
constexpr HRESULT WINBIO_E_INVALID_DEVICE_STATE = static_cast<HRESULT>(0x8009800Fu);
constexpr HRESULT WINBIO_E_DEVICE_BUSY = static_cast<HRESULT>(0x80098010u);
constexpr HRESULT WINBIO_E_DATABASE_CANT_FIND = static_cast<HRESULT>(0x80098015u);
// LoadPoolDb returns this for an unreadable or malformed file.
constexpr HRESULT WINBIO_E_DATABASE_READ_ERROR = static_cast<HRESULT>(0x8009801Au);
// SavePoolDb returns this when the directory or the file cannot be written.
constexpr HRESULT WINBIO_E_DATABASE_WRITE_ERROR = static_cast<HRESULT>(0x8009801Bu);
constexpr HRESULT WINBIO_E_DUPLICATE_ENROLLMENT = static_cast<HRESULT>(0x8009801Cu);
constexpr HRESULT WINBIO_E_DATABASE_NO_RESULTS = static_cast<HRESULT>(0x8009801Du);
constexpr HRESULT WINBIO_E_DATABASE_NO_MORE_RECORDS = static_cast<HRESULT>(0x8009801Eu);
constexpr HRESULT WINBIO_E_INVALID_OPERATION = static_cast<HRESULT>(0x8009802Cu);
constexpr HRESULT WINBIO_E_DUPLICATE_TEMPLATE = static_cast<HRESULT>(0x8009802Bu);
constexpr HRESULT WINBIO_E_LOCK_VIOLATION = static_cast<HRESULT>(0x8009802Du);
constexpr HRESULT WINBIO_E_INVALID_BUFFER_ID = static_cast<HRESULT>(0x80098032u);
constexpr HRESULT WINBIO_E_CONFIGURATION_FAILURE = static_cast<HRESULT>(0x80098033u);
constexpr HRESULT WINBIO_E_INVALID_BUFFER = static_cast<HRESULT>(0x8009802Eu);

// Private control codes of the pool's storage component.
constexpr ULONG VL_WBF_CTL_WRITE_PAYLOAD = 0x4421A8;
constexpr ULONG VL_WBF_CTL_READ_PAYLOAD = 0x4421AC;

// The upper bound on an account SID's bytes. SameIdentity never matches a larger Size.
constexpr size_t WINBIO_SID_MAX = 68;
// The length in WCHARs of every fixed text field in the schemas.
constexpr size_t WINBIO_TEXT_CHARS = 256;

// A tagged union. The pool database stores its raw bytes, so changing its layout changes the file
// format.
struct WINBIO_IDENTITY {
  ULONG Type;
  union {
    ULONG Null;
    ULONG Wildcard;
    GUID TemplateGuid;
    struct {
      ULONG Size;
      UCHAR Data[WINBIO_SID_MAX];
    } AccountSid;
    UCHAR SecureId[32];
  } Value;
};
// 4 bytes of Type plus the largest member, AccountSid at 4 + 68 = 72, give 76.
static_assert(sizeof(WINBIO_IDENTITY) == 76);

struct WINBIO_VERSION {
  ULONG MajorVersion;
  ULONG MinorVersion;
};

// The tests fill DeviceInstanceId, Description and Manufacturer with terminated text and leave the
// other fields zero.
struct WINBIO_UNIT_SCHEMA {
  WINBIO_UNIT_ID UnitId;
  WINBIO_POOL_TYPE PoolType;
  WINBIO_BIOMETRIC_TYPE BiometricFactor;
  ULONG SensorSubType;
  ULONG Capabilities;
  WCHAR DeviceInstanceId[WINBIO_TEXT_CHARS];
  WCHAR Description[WINBIO_TEXT_CHARS];
  WCHAR Manufacturer[WINBIO_TEXT_CHARS];
  WCHAR Model[WINBIO_TEXT_CHARS];
  WCHAR SerialNumber[WINBIO_TEXT_CHARS];
  WINBIO_VERSION FirmwareVersion;
};

struct WINBIO_STORAGE_SCHEMA {
  WINBIO_BIOMETRIC_TYPE BiometricFactor;
  GUID DatabaseId;
  GUID DataFormat;
  ULONG Attributes;
  WCHAR FilePath[WINBIO_TEXT_CHARS];
  WCHAR ConnectionString[WINBIO_TEXT_CHARS];
};

// A biometric information record: the header and data blocks, each at an offset from the
// start of the record.
struct WINBIO_BIR_DATA {
  // A size in bytes and an offset from the record's start. In the test samples the header block is
  // 48 bytes at offset 32.
  ULONG Size;
  ULONG Offset;
};
// Four blocks make up the 32-byte table at the front of every sample.
struct WINBIO_BIR {
  WINBIO_BIR_DATA HeaderBlock;
  WINBIO_BIR_DATA StandardDataBlock;
  WINBIO_BIR_DATA VendorDataBlock;
  WINBIO_BIR_DATA SignatureBlock;
};
struct WINBIO_REGISTERED_FORMAT {
  USHORT Owner;
  USHORT Type;
};
// With natural alignment this is 48 bytes: padding follows DataFlags and DataQuality so that Type
// and CreationDate are aligned.
struct WINBIO_BIR_HEADER {
  USHORT ValidFields;
  UCHAR HeaderVersion;
  UCHAR PatronHeaderVersion;
  UCHAR DataFlags;
  ULONG Type;
  UCHAR Subtype;
  UCHAR Purpose;
  signed char DataQuality;
  int64_t CreationDate;
  struct {
    int64_t BeginDate;
    int64_t EndDate;
  } ValidityPeriod;
  WINBIO_REGISTERED_FORMAT BiometricDataFormat;
  WINBIO_REGISTERED_FORMAT ProductId;
};
// The ANSI INCITS 381 finger image record: one header, then per view a record and its
// pixels.
struct WINBIO_BDB_ANSI_381_HEADER {
  // The length of the whole standard data block, this header included. The test samples set it to
  // the block's full size.
  uint64_t RecordLength;
  ULONG FormatIdentifier;  // "FIR\0"
  ULONG VersionNumber;     // "010\0"
  WINBIO_REGISTERED_FORMAT ProductId;
  USHORT CaptureDeviceId;
  USHORT ImageAcquisitionLevel;
  USHORT HorizontalScanResolution;
  USHORT VerticalScanResolution;
  USHORT HorizontalImageResolution;
  USHORT VerticalImageResolution;
  UCHAR ElementCount;
  UCHAR ScaleUnits;  // 1 pixels per inch, 2 pixels per centimetre
  // Bits per pixel; the tests use 8.
  UCHAR PixelDepth;
  UCHAR ImageCompressionAlg;  // 0 uncompressed
  USHORT Reserved;
};
// A 4 by 3 image gives BlockLength 16 + 12 = 28.
struct WINBIO_BDB_ANSI_381_RECORD {
  ULONG BlockLength;  // this record and its pixels
  USHORT HorizontalLineLength;
  USHORT VerticalLineLength;
  UCHAR Position;
  UCHAR CountOfViews;
  UCHAR ViewNumber;
  UCHAR ImageQuality;
  UCHAR ImpressionType;
  UCHAR Reserved;
};
// 40 is 38 bytes of fields padded to the 8-byte alignment that RecordLength needs. 16 is 14 bytes
// padded to 4.
static_assert(sizeof(WINBIO_BDB_ANSI_381_HEADER) == 40);
static_assert(sizeof(WINBIO_BDB_ANSI_381_RECORD) == 16);

// The test shim calls it with its lock released and passes a malloc'd copy of the sample, or null.
typedef void (*PWINBIO_CAPTURE_CALLBACK)(void* CaptureCallbackContext, HRESULT OperationStatus,
                                         WINBIO_UNIT_ID UnitId, WINBIO_BIR* Sample, size_t SampleSize,
                                         WINBIO_REJECT_DETAIL RejectDetail);

// C linkage and default visibility keep the names unmangled and exported, so dlsym can find them.
#define VL_WINBIO_API extern "C" __attribute__((visibility("default")))

// In the test shim the array is malloc'd and must be released with WinBioFree.
VL_WINBIO_API HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                               size_t* UnitCount);
VL_WINBIO_API HRESULT WinBioEnumDatabases(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_STORAGE_SCHEMA** StorageSchemaArray,
                                          size_t* StorageCount);
VL_WINBIO_API HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                        WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray, size_t UnitCount,
                                        GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle);
VL_WINBIO_API HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle);
// In the test shim the call returns at once, and the callback runs later when the test completes
// the capture or it is cancelled.
VL_WINBIO_API HRESULT WinBioCaptureSampleWithCallback(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIR_PURPOSE Purpose,
                                                      WINBIO_BIR_DATA_FLAGS Flags,
                                                      PWINBIO_CAPTURE_CALLBACK CaptureCallback,
                                                      void* CaptureCallbackContext);
VL_WINBIO_API HRESULT WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle);
VL_WINBIO_API HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                                     WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                     WINBIO_REJECT_DETAIL* RejectDetail);
VL_WINBIO_API HRESULT WinBioEnrollBegin(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                        WINBIO_UNIT_ID UnitId);
VL_WINBIO_API HRESULT WinBioEnrollCapture(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_REJECT_DETAIL* RejectDetail);
VL_WINBIO_API HRESULT WinBioEnrollCommit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_IDENTITY* Identity,
                                         BOOLEAN* IsNewTemplate);
VL_WINBIO_API HRESULT WinBioEnrollDiscard(WINBIO_SESSION_HANDLE SessionHandle);
VL_WINBIO_API HRESULT WinBioDeleteTemplate(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                           WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor);
VL_WINBIO_API HRESULT WinBioLockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId);
VL_WINBIO_API HRESULT WinBioUnlockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId);
VL_WINBIO_API HRESULT WinBioControlUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                        WINBIO_COMPONENT Component, ULONG ControlCode, UCHAR* SendBuffer,
                                        size_t SendBufferSize, UCHAR* ReceiveBuffer, size_t ReceiveBufferSize,
                                        size_t* ReceiveDataSize, ULONG* OperationStatus);
VL_WINBIO_API HRESULT WinBioFree(void* Address);
