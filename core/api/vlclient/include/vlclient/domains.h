// Authentication domains, one-time passwords and full-volume-encryption settings of the
// client API (libvlclient.so). Everything handed out is freed with VLFPBufferFree, which
// wipes the block; one-time passwords, enrolment results and the master key are secrets.
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"

extern "C" {
// A list of names: one block holding count pointers and then the count strings they
// point at; null with a count of 0 when there are none. Free it with one VLFPBufferFree.
HRESULT VLFPAuthDomainEnum(ULONG* count, WCHAR*** names);
HRESULT VLFPAuthDomainEnumUsers(const WCHAR* domain, ULONG* count, WCHAR*** users);
// Level 0: *info receives a block holding the domain's 32-bit state (1 enabled, 0
// disabled); S_FALSE when no policy fixes the state. Other levels: S_OK and null.
HRESULT VLFPAuthDomainGetInfo(const WCHAR* domain, ULONG level, void** info);
// Level 0: info points at the requested 32-bit state. A state the policy fixes otherwise
// is refused with HRESULT_FROM_WIN32(ERROR_ACCESS_DISABLED_BY_POLICY). message (may be
// null) receives the component's message, if any. For the system account and
// administrators only (E_ACCESSDENIED), as are the two user changes.
HRESULT VLFPAuthDomainSetInfo(const WCHAR* domain, ULONG level, const void* info, WCHAR** message);
HRESULT VLFPAuthDomainAddUser(const WCHAR* domain, const WCHAR* user, ULONG nameType);
HRESULT VLFPAuthDomainDeleteUser(const WCHAR* domain, const WCHAR* user, ULONG nameType);

// One-time passwords of an authentication context's user (handle 0: E_INVALIDARG).
HRESULT VLFPEnrollOTP(ULONG handle, const WCHAR* request, WCHAR** result);
HRESULT VLFPDeleteOTP(ULONG handle, const WCHAR* request);
HRESULT VLFPGetOTP(ULONG handle, const WCHAR* request, WCHAR** password);
// S_OK when the one-time-password service is registered; its failure otherwise.
HRESULT VLFPIsOTPRegistered();
// E_NOINTERFACE without an application component; a failed call to the host its RPC
// status (0x800706BA when the host does not answer).
HRESULT VLFPGetOTPApplicationName(WCHAR** name);

// Settings 0 and 1 are read, 2 and 3 written; any other HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED).
HRESULT VLFPFVEGet(ULONG setting, WCHAR** value);
HRESULT VLFPFVESet(ULONG setting, const WCHAR* value);
// For the system account and administrators only (E_ACCESSDENIED). An empty key: S_OK
// with cbData 0 and pbData null.
HRESULT VLFPFVEGetMasterKey(CRYPTOAPI_BLOB* key);
}
