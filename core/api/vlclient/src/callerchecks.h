// The identity tests of the server half that several managers share: the kiosk shared
// account of the caller's session, and whether the RPC caller is a named user.
#pragma once
#include "vlplatform/rpc.h"
#include "vlplatform/types.h"

namespace vlclient {

constexpr DWORD ERROR_SPECIAL_USER = 1373;
// The refusal of the kiosk shared account: 0x8007055D.
constexpr HRESULT kKioskSharedAccount = HRESULT_FROM_WIN32(ERROR_SPECIAL_USER);

// kKioskSharedAccount when, in kiosk logon mode and unless "AllowGenAcctCredents" is 1,
// the user is the kiosk shared account of the caller's session (their SIDs are equal);
// otherwise a success code: S_FALSE whenever the test cannot be completed.
HRESULT IsKioskSharedAccount(const WCHAR* user, ULONG nameType);

// Whether the RPC caller in progress is the kiosk account named sharedUser (translated
// with the name-form rule of IsKioskSharedAccount). Raises when the translator is missing.
bool IsKioskAccountCaller(const WCHAR* sharedUser);

// Whether the caller of the call on binding is the named user (its token's user SID
// against the user's SID from the name translator). Every failure answers false.
bool IsSelf(handle_t binding, const WCHAR* user, ULONG nameType);

}  // namespace vlclient
