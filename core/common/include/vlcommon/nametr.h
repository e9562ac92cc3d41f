// The host's name translator as its callers see it: IVLNameTranslator, answered by the
// host object (CLSID_FPHost) through aggregation, and the result block it hands out.
#pragma once
#include <cstddef>

#include "vlplatform/com.h"
#include "vlplatform/types.h"

// {D01AC23A-B04B-4BD2-B9D4-FBC9AD8A0A03}
inline constexpr CLSID CLSID_FPHost = vl::GuidLiteral("D01AC23A-B04B-4BD2-B9D4-FBC9AD8A0A03");

enum VL_USER_NAME_TYPE : DWORD {
  VL_USER_NAME_UNKNOWN = 0,
  VL_USER_NAME_NETBIOS_DOMAIN = 1,
  VL_USER_NAME_DNS_DOMAIN = 2,
  VL_USER_NAME_SAM = 3,
  VL_USER_NAME_ACCOUNT = 4,
  VL_USER_NAME_GUID = 5,
  VL_USER_NAME_UPN = 6,
  VL_USER_NAME_DISPLAY = 7,
  VL_USER_NAME_SID = 8,
  VL_USER_NAME_VL = 9,
  VL_USER_NAME_GUID_EX = 13,
};

struct VL_NAME_ENTRY {
  DWORD dwType;
  HRESULT hrStatus;
  WCHAR* pwszName;  // CoTaskMem; null when none
};
static_assert(sizeof(VL_NAME_ENTRY) == 16);

// One CoTaskMem block: count, then count entries.
struct VL_NAME_RESULT {
  DWORD dwCount;
  VL_NAME_ENTRY Entries[1];
};
static_assert(offsetof(VL_NAME_RESULT, Entries) == 8);

// "No such user" from a translation.
constexpr HRESULT VL_E_NO_SUCH_USER = static_cast<HRESULT>(0x80070525u);

struct IVLNameTranslator : IUnknown {
  VL_INTERFACE_ID("C5518800-F530-4C2E-AA2A-72340E2394D6");
  virtual HRESULT TranslateNames(const WCHAR* name, DWORD nameType, DWORD wantedCount, const DWORD* wanted,
                                 VL_NAME_RESULT** result) = 0;

 protected:
  ~IVLNameTranslator() = default;
};

// Frees every name and the block.
void VlFreeNameResult(VL_NAME_RESULT* r) noexcept;
