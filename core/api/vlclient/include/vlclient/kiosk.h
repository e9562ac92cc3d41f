// The kiosk shared account, kiosk membership, the endpoints of programs in users'
// sessions and the Firefox certificate, of the client API (libvlclient.so).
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
// Adds the host's local certificate authority, trusted for web sites, to the NSS
// certificate database of a Firefox profile folder (an absolute path), with the caller's
// own identity: S_OK, S_FALSE when it is already there, 0x80070003 when Firefox is not
// installed. Without the API lock; E_UNEXPECTED before VLFPInit.
HRESULT VLFPInstallFirefoxCert(const char* profile);
}
