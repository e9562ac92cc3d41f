// User-name types, the name translator's result block and its owner.
//
// VL_NAME_RESULT is one CoTaskMem block: a count and one {type, status, name} entry per
// wanted type; each name is its own CoTaskMem string. The receiver frees every name and
// then the block (CVLNameResult does).
#pragma once
#include <cstddef>

#include "vlplatform/types.h"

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

// Statuses of a translation entry.
constexpr HRESULT VL_NAME_E_NO_MAPPING = MakeHResult(0x80072118);     // no mapping
constexpr HRESULT VL_NAME_E_NO_DC = MakeHResult(0x8007054B);          // no domain controller, or back-off
constexpr HRESULT VL_NAME_E_EXPIRED = MakeHResult(0x80070102);        // expired cache value
constexpr HRESULT VL_NAME_E_NOT_CACHED = MakeHResult(0x80070002);     // nothing cached
constexpr HRESULT VL_NAME_E_LOCAL_TYPE = MakeHResult(0x80070032);     // local name not given in that type
constexpr HRESULT VL_NAME_E_NO_SERVER = MakeHResult(0x8007051F);      // no server for the domain

struct VL_NAME_ENTRY {
  DWORD type;
  HRESULT status;
  WCHAR* name;
};
struct VL_NAME_RESULT {
  DWORD count;
  VL_NAME_ENTRY entries[];
};
static_assert(sizeof(VL_NAME_ENTRY) == 16);
static_assert(offsetof(VL_NAME_RESULT, entries) == 8);

class CVLNameResult {
 public:
  CVLNameResult() = default;
  // A zero-filled block for count entries; raises E_OUTOFMEMORY.
  explicit CVLNameResult(DWORD count);
  virtual ~CVLNameResult();
  CVLNameResult(const CVLNameResult&) = delete;
  CVLNameResult& operator=(const CVLNameResult&) = delete;

  // Frees every name and the block.
  void Free();
  // Where a translator writes a block: frees the one held and hands out the slot.
  VL_NAME_RESULT** Receive() {
    Free();
    return &m_p;
  }
  // Ownership passes to the caller.
  VL_NAME_RESULT* Detach() {
    VL_NAME_RESULT* p = m_p;
    m_p = nullptr;
    return p;
  }
  VL_NAME_RESULT* Get() const { return m_p; }

  // The first entry of that type; null when there is none, its name is null or empty, or
  // its status is a failure.
  const VL_NAME_ENTRY* GetName(DWORD type, DWORD* index = nullptr) const;

  VL_NAME_RESULT* m_p = nullptr;
};
