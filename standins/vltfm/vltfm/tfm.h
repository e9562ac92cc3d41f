// The C interface of the TouchChip sensor library (libtfm.so): the 21 entry points the
// controller binds, their status codes and the blocks they return. Every block a call
// returns is freed with PTFree.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t PT_STATUS;
typedef uint32_t PT_CONNECTION;

#define PT_STATUS_OK 0
#define PT_STATUS_NOT_INITIALIZED (-1001)
#define PT_STATUS_INVALID_PARAMETER (-1002)
#define PT_STATUS_INVALID_HANDLE (-1007)
#define PT_STATUS_DEVICE_NOT_FOUND (-1013)
#define PT_STATUS_COMM_ERROR (-1030)
#define PT_STATUS_AUTHENTICATION_FAILED (-1040)
#define PT_STATUS_TIMEOUT (-1050)
#define PT_STATUS_GO_TO_SLEEP (-1052)
#define PT_STATUS_BIO_OPERATION_FAILED (-1062)
#define PT_STATUS_NVM_CANNOT_READ (-1118)

// {length, bytes}: grabbed pixels, authentication data.
typedef struct PT_DATA {
  uint32_t Length;
  uint8_t Data[1];
} PT_DATA;

// PTEnumerateDevices: a count, then entries of this size; an entry's connection string
// (NUL-terminated when it fits) starts at this offset within the entry.
#define PT_DEVICE_ENTRY_SIZE 516
#define PT_DEVICE_ENTRY_DSN_OFFSET 128
#define PT_DEVICE_LIST_HEADER 4

// PTInfo block (44 bytes): firmware version at 0, sensor-type flags at 12, key
// identifier at 24, status flags at 32 (bit 29: calibrated), image width and height
// (16 bits each) at 36 and 38.
#define PT_INFO_SIZE 44
#define PT_INFO_STATUS_CALIBRATED 0x20000000u
// PTExtendedInfo block (20 bytes): the sensor GUID at 4.
#define PT_EXTENDED_INFO_SIZE 20
// PTGlobalInfo block (12 bytes): bit 0 of byte 8, strong cryptography available.
#define PT_GLOBAL_INFO_SIZE 12
// PTFirmwareGetCfg block (8 bytes): bit 0 of byte 4, strong cryptography enabled.
#define PT_FIRMWARE_CFG_SIZE 8

// Called on the grabbing thread: state bit 0 tells that message is valid. The answer
// written to *response: 1 go on, 0 cancel the operation.
typedef PT_STATUS (*PT_GUI_STATE_CALLBACK)(void* context, uint32_t state, uint8_t* response, uint32_t message,
                                           uint8_t progress, void* sample, PT_DATA* data);
// Called by PTSleepThenGrab while the sensor waits: *response 1 go on sleeping, 0 cancel.
typedef PT_STATUS (*PT_IDLE_CALLBACK)(void* context, uint8_t* response);
typedef PT_STATUS (*PT_GUI_STREAMING_CALLBACK)(void* context, void* sample);

#define PT_GUI_STATE_MESSAGE 1u

typedef void (*PFN_PTFree)(void* memblock);
typedef PT_STATUS (*PFN_PTInitializeEx)(void* memoryFuncs, uint32_t flags);
typedef PT_STATUS (*PFN_PTTerminate)(void);
typedef PT_STATUS (*PFN_PTOpen)(const char* dsn, PT_CONNECTION* connection);
typedef PT_STATUS (*PFN_PTClose)(PT_CONNECTION connection);
typedef PT_STATUS (*PFN_PTEnumerateDevices)(const char* dsn, void** list);
typedef PT_STATUS (*PFN_PTGrab)(PT_CONNECTION connection, uint8_t type, int32_t timeout, uint8_t assessQuality,
                                PT_DATA** grabbed, void* signData, void* signDataLength);
typedef PT_STATUS (*PFN_PTSleepThenGrab)(PT_CONNECTION connection, PT_IDLE_CALLBACK callback, void* context,
                                         uint8_t type, int32_t timeout, uint8_t assessQuality, uint32_t* wakeupCause,
                                         uint32_t* gestureTime, PT_DATA** grabbed, void* signData,
                                         void* signDataLength);
typedef PT_STATUS (*PFN_PTDetectFingerEx)(PT_CONNECTION connection, int32_t timeout, uint32_t flags);
typedef PT_STATUS (*PFN_PTGlobalInfo)(void** info);
typedef PT_STATUS (*PFN_PTInfo)(PT_CONNECTION connection, void** info);
typedef PT_STATUS (*PFN_PTExtendedInfo)(PT_CONNECTION connection, void** info);
typedef PT_STATUS (*PFN_PTCalibrate)(PT_CONNECTION connection, uint32_t type);
typedef PT_STATUS (*PFN_PTSetGUICallbacks)(PT_CONNECTION connection, PT_GUI_STREAMING_CALLBACK streaming,
                                           void* streamingContext, PT_GUI_STATE_CALLBACK state, void* stateContext);
typedef PT_STATUS (*PFN_PTAuthentifyAdv)(PT_CONNECTION connection, uint32_t accountId, void* wrappedKey,
                                         PT_DATA* key, void* reserved, uint32_t algorithm, uint32_t keyBits,
                                         uint32_t flags, uint32_t version);
typedef PT_STATUS (*PFN_PTAuthentifyEx)(PT_CONNECTION connection, uint32_t accountId, PT_DATA* key);
typedef PT_STATUS (*PFN_PTAuthentify)(PT_CONNECTION connection, uint32_t keyId, PT_DATA* key);
typedef PT_STATUS (*PFN_PTSecureChannel)(PT_CONNECTION connection, uint32_t algorithm, uint32_t keyBits,
                                         uint32_t flags);
typedef PT_STATUS (*PFN_PTFormatInternalNVM)(PT_CONNECTION connection, uint32_t a, uint32_t b, uint32_t c);
typedef PT_STATUS (*PFN_PTFirmwareRequestReboot)(PT_CONNECTION connection);
typedef PT_STATUS (*PFN_PTFirmwareGetCfg)(PT_CONNECTION connection, uint32_t id, void** cfg);

// The stand-in's own control entry (the command language of its source), in-process.
typedef int (*PFN_vltfm_control)(const char* command, char* reply, uint32_t replySize);

#ifdef __cplusplus
}
#endif
