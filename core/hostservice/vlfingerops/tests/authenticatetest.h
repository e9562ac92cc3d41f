// Fixture of the verification tests of CVLAuthenticateOp: the credential fixture with a
// verification component, and one verification's outcome as the system account asks it.
#pragma once
#include "vlfingerops/src/authenticateop.h"
#include "credfixture.h"

namespace fotest {

inline constexpr HRESULT kLogonDenied = static_cast<HRESULT>(0x8009030Cu);
inline constexpr HRESULT kNoCredentials = static_cast<HRESULT>(0x8009030Eu);

struct Outcome {
  HRESULT hr = E_FAIL;
  int matched = -1;
  Bytes payload;
};

class AuthenticateTest : public AuthenticateOpTest {
 protected:
  Outcome Authenticate(DWORD handle, const char16_t* user, ULONG type = VL_USER_NAME_SAM) {
    auto scope = As(SystemCaller());
    Outcome o;
    CRYPTOAPI_BLOB payload{};
    o.hr = auth_->Authenticate(handle, user, type, &o.matched, &payload);
    if (payload.pbData) o.payload.assign(payload.pbData, payload.pbData + payload.cbData);
    CoTaskMemFree(payload.pbData);
    return o;
  }
};

}  // namespace fotest
