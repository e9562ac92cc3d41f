// The native reader driver: the control library libvlDevCtlx64.so (device manager,
// enumeration, device records, readers, parameters, test) and the data library
// libvlDevDatx64.so (FD_GetData, the conversion of a reader's image data into a raw
// image). This header is the one binding point of the controller and the simulated
// driver of this folder.
//
// Results: 0 success; FD_E_* failures (negative). Handles and device identifiers are
// 64-bit values owned by the driver.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

using FD_RESULT = int32_t;
constexpr FD_RESULT FD_OK = 0;
constexpr FD_RESULT FD_E_FAIL = static_cast<FD_RESULT>(0x80004005);
constexpr FD_RESULT FD_E_INVALIDARG = static_cast<FD_RESULT>(0x80070057);
constexpr FD_RESULT FD_E_HANDLE = static_cast<FD_RESULT>(0x80070006);
constexpr FD_RESULT FD_E_NOT_FOUND = static_cast<FD_RESULT>(0x80070002);
constexpr FD_RESULT FD_E_MORE_DATA = static_cast<FD_RESULT>(0x800700EA);
// The entry point is not available (E_UNEXPECTED): what the binding answers for an
// entry point it has not bound.
constexpr FD_RESULT FD_E_NOT_AVAILABLE = static_cast<FD_RESULT>(0x8000FFFF);

// Device-manager notification types.
constexpr uint32_t FD_DM_ARRIVAL = 1;
constexpr uint32_t FD_DM_REMOVAL = 2;
constexpr uint32_t FD_DM_NOT_OPERATIONAL = 3;
constexpr uint32_t FD_DM_REMOVAL_PENDING = 4;
constexpr uint32_t FD_DM_ARRIVAL_AGAIN = 5;

// Reader notification types the controller turns into events.
constexpr uint32_t FD_EVENT_FINGER_TOUCHED = 10;
constexpr uint32_t FD_EVENT_FINGER_REMOVED = 13;
constexpr uint32_t FD_EVENT_DATA_TRANSFERRED = 15;
constexpr uint32_t FD_EVENT_QUALITY_FIRST = 27;  // QUALITY_TOOSHORT
constexpr uint32_t FD_EVENT_QUALITY_LAST = 33;   // QUALITY_TOONOISY

// Given to the device-manager callback. The simulated driver passes the record's size in
// the callback's 64-bit value.
struct FD_MANAGER_EVENT {
  uint8_t reserved[16];
  uint64_t deviceId;    // 16
  uint32_t deviceType;  // 24: only traced
  uint32_t reserved2;   // 28
};
static_assert(sizeof(FD_MANAGER_EVENT) == 32);
static_assert(offsetof(FD_MANAGER_EVENT, deviceId) == 16);
static_assert(offsetof(FD_MANAGER_EVENT, deviceType) == 24);

// The data-format buffer of FD_GetDataFormat: a word, then the eleven words of
// VL_DATA_FORMAT.
constexpr uint32_t FD_DATA_FORMAT_SIZE = 48;
// The device record FD_GetDeviceInfo fills (VL_DEVICE_INFO).
constexpr uint32_t FD_DEVICE_INFO_SIZE = 464;

// The driver's streaming parameter: a 37-byte record {ULONG 37, ULONG id, ULONG 8, pad,
// pointer to the value byte, ULONG 1, pad, BYTE on/off, pad}.
constexpr uint32_t FD_PARAM_STREAMING = 0x40000004;
constexpr uint32_t FD_STREAMING_RECORD_SIZE = 37;

// The driver's image data (what FD_EVENT_DATA_TRANSFERRED carries): a 112-byte header
// laid out as the raw image header (pixel offset in word 10, width and height in words
// 16 and 17), then the pixels, stored inverted (255 - value). FD_GetData writes the raw
// image (header, then the pixels as they are) and its size into the first word of the
// output. Word 27 of the simulated driver's header is added to the size it reports.
constexpr uint32_t FD_IMAGE_HEADER_SIZE = 112;

using FD_DEVICE_MANAGER_CALLBACK = int32_t (*)(void* context, uint64_t value, uint32_t eventType,
                                              const FD_MANAGER_EVENT* event);
using FD_DEVICE_CALLBACK = int32_t (*)(void* context, uint64_t value, uint32_t eventType, const uint8_t* data,
                                      uint32_t size);

using PFN_FD_OpenDeviceManager = FD_RESULT (*)(FD_DEVICE_MANAGER_CALLBACK callback, void* context,
                                               uint64_t* manager);
using PFN_FD_CloseDeviceManager = FD_RESULT (*)(uint64_t manager);
using PFN_FD_EnumerateDevice = FD_RESULT (*)(uint64_t manager, uint32_t kind, uint64_t* ids, uint32_t* capacity,
                                             uint32_t* count);
using PFN_FD_GetDeviceInfo = FD_RESULT (*)(uint64_t deviceId, void* info);
using PFN_FD_GetDataFormat = FD_RESULT (*)(uint64_t deviceId, void* buffer, uint32_t bufferSize, uint32_t* size);
using PFN_FD_OpenDevice = FD_RESULT (*)(uint64_t deviceId, FD_DEVICE_CALLBACK callback, void* context,
                                        uint64_t* device);
using PFN_FD_CloseDevice = FD_RESULT (*)(uint64_t device);
using PFN_FD_GetParameter = FD_RESULT (*)(uint64_t device, void* record);
using PFN_FD_SetParameter = FD_RESULT (*)(uint64_t device, void* record);
using PFN_FD_TestDevice = FD_RESULT (*)(uint64_t device, uint32_t testId);
using PFN_FD_GetData = FD_RESULT (*)(void* out, const void* in, uint32_t flags);

// The simulated driver's command entry (in the control library): one command line, its
// reply; 0 for an OK reply.
using PFN_vlnativedrv_control = int (*)(const char* command, char* reply, uint32_t replySize);

}  // extern "C"

// Parameters of the simulated driver a client may set and read through the controller
// (id: exact value size in bytes).
constexpr uint32_t FD_PARAM_GAIN = 0x00000010;       // uint32
constexpr uint32_t FD_PARAM_LED = 0x00000011;        // uint32
constexpr uint32_t FD_PARAM_SERIAL = 0x00000020;     // 32 bytes of text
