// Authentication tokens as the token host and the client API's token calls see them: an
// in-process COM object that the token host creates from the module registered under
// the token type (HKLM SOFTWARE\Veltrane\VLWK\Plugins\System\AuthenticationTokens) through
// the module's DllGetClassObject.
//
// Users are named by SID strings. Out blobs are {32-bit size, CoTaskMem bytes} that the
// caller frees with CoTaskMemFree; every out is cleared at entry.
#pragma once
#include <cstdint>

#include "vlplatform/alloc.h"
#include "vlplatform/com.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// A token's description of itself; the strings are CoTaskMem copies the caller frees.
struct VLAuthTokenInfo {
  GUID tokenType;
  WCHAR* tokenName;
  uint64_t tokenFlag;
  DWORD tokenCapability;
  WCHAR* preBootName;
};

inline void VlFreeAuthTokenInfo(VLAuthTokenInfo& info) {
  CoTaskMemFree(info.tokenName);
  CoTaskMemFree(info.preBootName);
  info = VLAuthTokenInfo{};
}

struct IVLAuthTokenLocal : IUnknown {
  VL_INTERFACE_ID("3FFC1133-072A-432C-BBFA-0B8D28542B84");
  virtual HRESULT GetTokenInfo(VLAuthTokenInfo* info) = 0;  // 3
  // Entries without a caller in this system; tokens answer E_NOTIMPL.
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  // S_OK enrolled, S_FALSE not; with both outs the token's enrolment record.
  virtual HRESULT IsEnrolled(const WCHAR* userSid, ULONG* cbOut, BYTE** out) = 0;  // 7
  // Verifies the user with the token-specific input; two token-specific outputs.
  virtual HRESULT Match(const WCHAR* userSid, ULONG cbIn, const BYTE* in, ULONG* cbOut1, BYTE** out1, ULONG* cbOut2,
                        BYTE** out2) = 0;  // 8
  virtual HRESULT Export(const WCHAR* userSid, ULONG* cbOut, BYTE** out) = 0;      // 9
  virtual HRESULT Import(const WCHAR* userSid, ULONG cbIn, const BYTE* in) = 0;    // 10
  // Removes the user's enrolment.
  virtual HRESULT Delete(const WCHAR* userSid) = 0;  // 11
  // A token-specific command; E_NOTIMPL for a command the token does not know.
  virtual HRESULT PassthroughAction(ULONG command, ULONG cbIn, const BYTE* in, ULONG* cbOut, BYTE** out) = 0;  // 12

 protected:
  ~IVLAuthTokenLocal() = default;
};

struct IVLAuthTokenDeleter : IUnknown {
  VL_INTERFACE_ID("F9E61298-7A44-4C22-8B0E-37682732B121");
  // Removes the user's enrolment from the server (data: token-specific) and the local cache.
  virtual HRESULT DeleteEx(const WCHAR* userSid, ULONG cbData, const BYTE* data) = 0;  // 3
  virtual HRESULT ClearLocalCache(const WCHAR* userSid) = 0;                         // 4

 protected:
  ~IVLAuthTokenDeleter() = default;
};

inline constexpr IID IID_IVLAuthTokenLocal = vl::IidOf<IVLAuthTokenLocal>();
inline constexpr IID IID_IVLAuthTokenDeleter = vl::IidOf<IVLAuthTokenDeleter>();

// ---- The fingerprint token --------------------------------------------------------------
inline constexpr CLSID CLSID_VLFpToken = vl::GuidLiteral("5A77FD62-EE1D-4324-94F3-ACB34D14987F");
inline constexpr GUID VL_FPTOKEN_TYPE = vl::GuidLiteral("13646B11-6C11-42AD-990F-5737E38F41D8");
// Its registration values, which GetTokenInfo returns too.
inline constexpr char16_t kFpTokenName[] = u"Veltrane Fingerprint Authentication Token";
constexpr DWORD kFpTokenFlag = 2;
constexpr DWORD kFpTokenCapability = 2;
inline constexpr char16_t kFpTokenPreBootName[] = u"Fingerprint";

// Pass-through commands of the fingerprint token.
// Input SEQUENCE OF {BMPString user, UINT name type, [OCTET STRING data for the server]};
// S_OK when the user may enrol, S_FALSE for a user the server does not decide on,
// E_ACCESSDENIED when the server refuses. No output.
constexpr ULONG VL_FPTOKEN_ENROLLMENT_ALLOWED = 18;
// Input SEQUENCE {BMPString user, UINT name type}; output the finger-mask record
// SEQUENCE OF {UINT 2, UINT 1, OCTET STRING zero GUID, UINT finger mask} (IsEnrolled's too).
constexpr ULONG VL_FPTOKEN_FINGER_MASK = 19;
