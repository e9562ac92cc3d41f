// The host's name translator as its callers see it: reached by creating the host object
// (CLSID_FPHost) and asking it for IVLNameTranslator.
#pragma once
#include "vlcommon/nameresult.h"
#include "vlplatform/com.h"
#include "vlplatform/comptr.h"

inline constexpr CLSID CLSID_FPHost = vl::GuidLiteral("D01AC23A-B04B-4BD2-B9D4-FBC9AD8A0A03");

struct IVLNameTranslator : IUnknown {
  VL_INTERFACE_ID("C5518800-F530-4C2E-AA2A-72340E2394D6");
  // The caller sets *result to null first and owns the block it receives.
  virtual HRESULT TranslateNames(const WCHAR* name, DWORD nameType, DWORD count, const DWORD* desiredTypes,
                                 VL_NAME_RESULT** result) = 0;

 protected:
  ~IVLNameTranslator() = default;
};

struct IVLNameTranslator2 : IVLNameTranslator {
  VL_INTERFACE_ID("1ABD7692-73BB-4706-9C38-1B96060A516B");
  using VlBaseInterface = IVLNameTranslator;
  virtual HRESULT IsLocal(const WCHAR* name, DWORD nameType) = 0;
  virtual HRESULT Cleanup() = 0;

 protected:
  ~IVLNameTranslator2() = default;
};

namespace vlcore {
// The host object's name translator: the creation error of the host, or E_POINTER when
// the host does not answer IVLNameTranslator.
HRESULT GetNameTranslator(vl::ComPtr<IVLNameTranslator>& out);
}  // namespace vlcore
