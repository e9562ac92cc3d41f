// The exit status of vlnsscert, the helper that adds a certificate authority to a
// Firefox profile's NSS database as the caller, and the HRESULT each one stands for.
#pragma once
#include "vlplatform/types.h"

namespace vlnsscert {

enum Exit : int {
  kInstalled = 0,     // S_OK
  kPresent = 1,       // S_FALSE: the database already holds the certificate
  kFailed = 2,        // E_FAIL: NSS could not be opened, the import failed, bad DER
  kBadInput = 3,      // E_INVALIDARG: not one absolute path, no certificate on stdin
  kAccessDenied = 4,  // E_ACCESSDENIED: the caller may not use the profile folder
  kNoProfile = 5,     // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND): no such folder
};

inline HRESULT HResultOfExit(int code) {
  switch (code) {
    case kInstalled: return S_OK;
    case kPresent: return S_FALSE;
    case kBadInput: return E_INVALIDARG;
    case kAccessDenied: return E_ACCESSDENIED;
    case kNoProfile: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    default: return E_FAIL;
  }
}

}  // namespace vlnsscert
