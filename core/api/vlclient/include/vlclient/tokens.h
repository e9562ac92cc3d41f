// Authentication tokens of the client API: token types and their descriptions, settings,
// enrolment, authentication into an authentication context, pass-through commands,
// export, import and deletion. Every call but VLFPIsFIDO2Supported returns an HRESULT;
// buffers handed out are freed with VLFPBufferFree.
//
// Output buffers (a size and a data pointer): the answer is handed over only when both
// are given; with one of them missing it is wiped and freed. On a failure both are 0.
// The certificate token authenticates in this process, and the FIDO2 token enrols and
// authenticates in this process; every other call goes to the host's token manager.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vlplatform/com.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// Token types.
inline constexpr GUID guidCertificateToken = vl::GuidLiteral("1D999DE1-21BA-4DC2-8310-379B67861AF8");
inline constexpr GUID guidFIDO2Token = vl::GuidLiteral("B55778ED-C62A-48FE-908F-77778D04332D");
inline constexpr GUID guidFingerprintToken = vl::GuidLiteral("13646B11-6C11-42AD-990F-5737E38F41D8");
inline constexpr GUID guidBehaviorCheckToken = vl::GuidLiteral("CED194C4-B1D4-4C51-8998-2368122E0A26");
inline constexpr GUID guidSmartCardToken = vl::GuidLiteral("CB566B91-9D0E-44A1-9323-ECBE3FF55C9D");
inline constexpr GUID guidContactlessToken = vl::GuidLiteral("611D9C74-592C-4C9D-AE8F-DBC01083BFB3");
inline constexpr GUID guidProximityToken = vl::GuidLiteral("88C9B624-BA20-44CD-9E00-53660D6865AB");
inline constexpr GUID guidVirtualSmartCardToken = vl::GuidLiteral("5D4862E6-E8EB-4B18-B22A-DB1F5ED82C71");

// Names are NUL-terminated and cut to 127 characters.
constexpr size_t VL_TOKEN_NAME_CHARS = 128;

// Level 0 of VLFPTokenGetInfo: the name and the token manager's value beside it.
struct VL_AUTHENTICATION_TOKEN_INFO_0 {
  WCHAR tokenName[VL_TOKEN_NAME_CHARS];
  ULONG tokenValue;
};
static_assert(sizeof(VL_AUTHENTICATION_TOKEN_INFO_0) == 260);
static_assert(offsetof(VL_AUTHENTICATION_TOKEN_INFO_0, tokenValue) == 256);

// Level 1: the name, the flag that identifies the token and its capability.
struct VL_AUTHENTICATION_TOKEN_INFO_1 {
  WCHAR tokenName[VL_TOKEN_NAME_CHARS];
  uint64_t tokenFlag;
  ULONG tokenCapability;
  ULONG reserved;
};
static_assert(sizeof(VL_AUTHENTICATION_TOKEN_INFO_1) == 272);
static_assert(offsetof(VL_AUTHENTICATION_TOKEN_INFO_1, tokenFlag) == 256);
static_assert(offsetof(VL_AUTHENTICATION_TOKEN_INFO_1, tokenCapability) == 264);
static_assert(offsetof(VL_AUTHENTICATION_TOKEN_INFO_1, reserved) == 268);

extern "C" {
// The token types in the token manager's order; without an array pointer only the count.
// No token types: 0 and a null array.
HRESULT VLFPTokenEnum(ULONG* count, GUID** tokens);
// Level 0 or 1 (E_INVALIDARG for others): one record, null on failure.
HRESULT VLFPTokenGetInfo(const GUID* token, ULONG level, void** info);
HRESULT VLFPTokenSetSetting(const GUID* token, ULONG id, ULONG size, const BYTE* data);
HRESULT VLFPTokenGetSetting(const GUID* token, ULONG id, ULONG* size, BYTE** data);
// S_OK enrolled, another success code not enrolled.
HRESULT VLFPTokenIsEnrolled(const GUID* token, const WCHAR* user, ULONG nameType);
// The user is the authentication context's.
HRESULT VLFPTokenEnroll(const GUID* token, ULONG auth, ULONG size, const BYTE* input, ULONG* outSize, BYTE** out);
HRESULT VLFPTokenAuthenticate(const GUID* token, ULONG auth, ULONG size, const BYTE* input, ULONG* outSize,
                              BYTE** out);
HRESULT VLFPTokenExport(const GUID* token, ULONG value, ULONG* size, BYTE** data);
HRESULT VLFPTokenImport(const GUID* token, ULONG value, ULONG size, const BYTE* data);
// A token-specific command; a null input or a size of 0 sends an empty input.
HRESULT VLFPTokenPassthrough(const GUID* token, ULONG command, ULONG size, const BYTE* input, ULONG* outSize,
                             BYTE** out);
// The token data of the context's user.
HRESULT VLFPTokenDelete(const GUID* token, ULONG auth);
// The token data of every user of the database: for the system account and
// administrators only (E_ACCESSDENIED, nothing deleted). Every user is tried; the first
// failure is the result.
HRESULT VLFPTokenClear(const GUID* token);
BOOL VLFPIsFIDO2Supported();
}
