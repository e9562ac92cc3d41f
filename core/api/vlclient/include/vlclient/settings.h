// The client API's policy and server settings, server poke, application policy and
// application-data notifications (libvlclient.so). Strings, blobs and arrays a read hands
// out are separate VLFPBufferAlloc blocks: an array's element records are one block and
// each element's string, blob or nested array one more; free each with VLFPBufferFree.
#pragma once
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/types.h"

extern "C" {
// Reads count named values of the policy-settings component; each item gets its status
// and, for types 2, 3, 4, 9, 10 and 11, its value (any other type: E_UNEXPECTED, type 0).
HRESULT VLFPGetPolicySettingsEx(ULONG count, VL_SERVER_INFO_EX* items);
// Writes (status 0) or deletes (any other status) count values in the policy provider;
// the first refused item's HRESULT, after every item was tried.
HRESULT VLFPSetPolicySettingsEx(ULONG count, VL_SERVER_INFO_EX* items);
// Reads count named values from the server that serves user.
HRESULT VLFPGetServerSettings(const WCHAR* user, ULONG nameType, ULONG count, VL_SERVER_INFO_EX* items);
// S_OK when a server answered for user, else HRESULT_FROM_WIN32(ERROR_NO_LOGON_SERVERS).
HRESULT VLFPPokeServer(const WCHAR* user, ULONG nameType);
HRESULT VLFPAppPolicyChanged(ULONG value, const WCHAR* name);
// event: the descriptor of an eventfd (vl::SharedEvent) that the host signals while the
// item changes; the host keeps its own copy.
HRESULT VLFPSubscribeAppDataChanged(const WCHAR* path, int event, ULONG* cookie);
HRESULT VLFPUnsubscribeAppDataChanged(ULONG cookie);
}
