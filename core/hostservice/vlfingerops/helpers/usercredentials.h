// The user credentials that a user's payload signs for the authentication server: a
// message credential in a VL_AUTHENTICATION_INFO of kind 6, under the name the policy
// asks for.
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlplatform/clock.h"
#include "vlplatform/types.h"

// The DER VL_AUTHENTICATION_INFO of kind 6 {name, name type, time, message credential}.
// The name is translated into the name type of the policy "WebProxyNameMap" when that
// value can be read and the translation gives a name of that type; otherwise the given
// name and type. NTE_BAD_DATA for an empty private key; the first failing step's result.
// A null time signs the current time.
HRESULT CreateUserCredentials(const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* message,
                              const CRYPTOAPI_BLOB* payload, const FILETIME* time, CHeapBlob& credentials);
