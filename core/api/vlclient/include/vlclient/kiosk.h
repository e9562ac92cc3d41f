// The kiosk shared account, kiosk membership and the endpoints of programs in users'
// sessions, of the client API (libvlclient.so).
#pragma once
#include "vlplatform/types.h"

extern "C" {
// The kiosk shared account of the caller's session: two strings the caller frees with
// VLFPBufferFree (the password block is wiped). Only the system account, an
// administrator and the shared account itself get them (E_ACCESSDENIED).
HRESULT VLFPGetKioskGenericAccount(WCHAR** user, WCHAR** password);
// The identification service's answer, unchanged.
HRESULT VLFPVerifyKioskMembership(const WCHAR* user, ULONG nameType);
// The endpoint of the caller's session, kept by the host's endpoint registry; for the
// system account and the user logged on in that session (E_ACCESSDENIED).
HRESULT VLFPRegisterEndpoint(const WCHAR* endpoint);
HRESULT VLFPUnRegisterEndpoint();
}
