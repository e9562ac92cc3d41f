// Base types and result codes with their documented numeric values.
#pragma once
#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;
using LSTATUS = int32_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using INT = int32_t;
using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using WCHAR = char16_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT MakeHResult(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr uint32_t FACILITY_WIN32 = 7;
constexpr uint32_t FACILITY_SECURITY = 9;
constexpr uint32_t FACILITY_ITF = 4;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD x) {
  return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                      : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
constexpr uint32_t HRESULT_FACILITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu; }
constexpr uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }

// Generic results.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
constexpr HRESULT E_PENDING = MakeHResult(0x8000000A);
constexpr HRESULT E_BOUNDS = MakeHResult(0x8000000B);
constexpr HRESULT E_NOT_VALID_STATE = MakeHResult(0x8007139F);

// COM.
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0);
constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9);
constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHResult(0x800401FD);
constexpr HRESULT CO_E_SERVER_STOPPING = MakeHResult(0x80080008);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
constexpr HRESULT REGDB_E_READREGDB = MakeHResult(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = MakeHResult(0x80040151);
constexpr HRESULT SELFREG_E_CLASS = MakeHResult(0x80040201);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000A);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHResult(0x8002802B);

// Crypto (NTE_*), CryptoAPI encoding (CRYPT_E_*).
constexpr HRESULT NTE_BAD_UID = MakeHResult(0x80090001);
constexpr HRESULT NTE_BAD_HASH = MakeHResult(0x80090002);
constexpr HRESULT NTE_BAD_KEY = MakeHResult(0x80090003);
constexpr HRESULT NTE_BAD_LEN = MakeHResult(0x80090004);
constexpr HRESULT NTE_BAD_DATA = MakeHResult(0x80090005);
constexpr HRESULT NTE_BAD_SIGNATURE = MakeHResult(0x80090006);
constexpr HRESULT NTE_BAD_VER = MakeHResult(0x80090007);
constexpr HRESULT NTE_BAD_ALGID = MakeHResult(0x80090008);
constexpr HRESULT NTE_BAD_FLAGS = MakeHResult(0x80090009);
constexpr HRESULT NTE_BAD_TYPE = MakeHResult(0x8009000A);
constexpr HRESULT NTE_BAD_KEY_STATE = MakeHResult(0x8009000B);
constexpr HRESULT NTE_NO_KEY = MakeHResult(0x8009000D);
constexpr HRESULT NTE_NO_MEMORY = MakeHResult(0x8009000E);
constexpr HRESULT NTE_EXISTS = MakeHResult(0x8009000F);
constexpr HRESULT NTE_PERM = MakeHResult(0x80090010);
constexpr HRESULT NTE_NOT_FOUND = MakeHResult(0x80090011);
constexpr HRESULT NTE_BAD_PROVIDER = MakeHResult(0x80090013);
constexpr HRESULT NTE_BAD_KEYSET = MakeHResult(0x80090016);
constexpr HRESULT NTE_KEYSET_NOT_DEF = MakeHResult(0x80090019);
constexpr HRESULT NTE_FAIL = MakeHResult(0x80090020);
constexpr HRESULT NTE_INVALID_HANDLE = MakeHResult(0x80090026);
constexpr HRESULT NTE_INVALID_PARAMETER = MakeHResult(0x80090027);
constexpr HRESULT NTE_BUFFER_TOO_SMALL = MakeHResult(0x80090028);
constexpr HRESULT NTE_NOT_SUPPORTED = MakeHResult(0x80090029);
constexpr HRESULT NTE_NO_MORE_ITEMS = MakeHResult(0x8009002A);
constexpr HRESULT CRYPT_E_ASN1_ERROR = MakeHResult(0x80093100);
constexpr HRESULT CRYPT_E_ASN1_BADTAG = MakeHResult(0x8009310B);
constexpr HRESULT CRYPT_E_ASN1_EOD = MakeHResult(0x80093102);
constexpr HRESULT CRYPT_E_ASN1_CORRUPT = MakeHResult(0x80093103);
constexpr HRESULT CRYPT_E_NOT_FOUND = MakeHResult(0x80092004);

// Win32 error codes.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_KEY_HAS_CHILDREN = 1020;
constexpr DWORD ERROR_CHILD_MUST_BE_VOLATILE = 1021;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_DLL_NOT_FOUND = 1157;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_NO_SUCH_USER = 1317;
constexpr DWORD ERROR_LOGON_FAILURE = 1326;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD ERROR_NO_SUCH_DOMAIN = 1355;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_INVALID_STATE = 5023;

// RPC status codes.
constexpr DWORD RPC_S_OK = 0;
constexpr DWORD RPC_S_INVALID_BINDING = 1702;
constexpr DWORD RPC_S_ALREADY_LISTENING = 1713;
constexpr DWORD RPC_S_NOT_LISTENING = 1715;
constexpr DWORD RPC_S_UNKNOWN_IF = 1717;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD RPC_S_SERVER_TOO_BUSY = 1723;
constexpr DWORD RPC_S_CALL_FAILED = 1726;
constexpr DWORD RPC_S_PROTOCOL_ERROR = 1728;
constexpr DWORD RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr DWORD EPT_S_NOT_REGISTERED = 1753;
constexpr DWORD RPC_X_NULL_REF_POINTER = 1780;
constexpr DWORD RPC_X_BAD_STUB_DATA = 1783;
constexpr DWORD RPC_S_CALL_CANCELLED = 1818;

// Wait results.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD INFINITE = 0xFFFFFFFF;
