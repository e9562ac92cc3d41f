// User attributes, secrets, protected data and persistent data of the client API.
// Buffers handed out are freed with VLFPBufferFree; secret and data buffers are wiped by
// VLFPBufferFree like every other buffer of the library.
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlinterfaces/secretrequest.h"
#include "vlplatform/types.h"
#include "vlplatform/variant.h"

extern "C" {
// Attributes of a user in the user database. The reading exports VariantInit the
// caller's VARIANT first (E_INVALIDARG for a null one, nothing sent) and return the
// database's result with the value it gave (empty on failure). Object values
// (VT_UNKNOWN, VT_DISPATCH) are not carried: DISP_E_BADVARTYPE.
HRESULT VLFPGetUserAttribute(const WCHAR* user, ULONG nameType, const WCHAR* attribute, VARIANT* value);
HRESULT VLFPGetUserAttributeEx(const WCHAR* user, ULONG nameType, const WCHAR* attribute, ULONG context,
                               VARIANT* value);
HRESULT VLFPWriteUserAttribute(const WCHAR* user, ULONG nameType, const WCHAR* attribute, ULONG flags,
                               ULONG context, const VARIANT* value);

// Secrets of a user: S_OK when it exists, 0x80070002 when it does not.
HRESULT VLFPDoesSecretExist(const WCHAR* user, ULONG nameType, const WCHAR* secret);
// Through an authentication context. An empty name: E_INVALIDARG, nothing sent; a
// refused secret: its status, content untouched.
HRESULT VLFPReadSecretContent(ULONG context, const WCHAR* secret, CRYPTOAPI_BLOB* content);
// Per-secret results only in the statuses; the call's result is the host's.
HRESULT VLFPReadSecretContentEx(ULONG context, ULONG count, VL_SECRET_REQUEST* requests);
// A null content: E_UNEXPECTED, nothing sent.
HRESULT VLFPWriteSecretContent(ULONG context, const WCHAR* secret, const CRYPTOAPI_BLOB* content);
HRESULT VLFPDeleteSecret(ULONG context, const WCHAR* secret);

// Short-lived items of the caller's session in the host (flag 2: of no session). Null
// key and data pointers are sent as empty blobs; a null out pointer reads and discards.
HRESULT VLFPWriteProtectedData(const WCHAR* name, const CRYPTOAPI_BLOB* key, ULONG flags,
                               const CRYPTOAPI_BLOB* data);
HRESULT VLFPReadProtectedData(const WCHAR* name, const CRYPTOAPI_BLOB* key, ULONG flags, CRYPTOAPI_BLOB* data);

// Named data of a user, each with its writer's access mask (0x01/0x02 system account
// read/write, 0x04/0x08 administrators, 0x10/0x20 the user, 0x40/0x80 everyone; 0:
// everyone). No VLFPInit needed; an empty blob deletes the item. With the host service
// not running: 0x800706BA.
HRESULT VLFPWritePersistentData(const WCHAR* user, ULONG nameType, const WCHAR* name, const CRYPTOAPI_BLOB* data,
                                ULONG mask);
HRESULT VLFPReadPersistentData(const WCHAR* user, ULONG nameType, const WCHAR* name, CRYPTOAPI_BLOB* data);
}
