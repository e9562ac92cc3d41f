// CVLFpToken: the fingerprint authentication token, the plug-in through which the token
// host and the client API's token calls verify a user by fingerprint, ask which fingers a
// user has enrolled and whether the user may enrol, and remove a user's fingerprints. It
// keeps no state: every call goes through the verification component, the user database
// and server interfaces, and the secure readers of the device multiplexor.
//
// Finger mask: bit n (0 to 9) set when finger n is enrolled. The encoded mask handed out
// is SEQUENCE OF {UINT 2, UINT 1, OCTET STRING zero GUID, UINT mask}.
//
// Access: Delete, DeleteEx and ClearLocalCache change a user's enrolment; they refuse with
// E_ACCESSDENIED unless the caller (the RPC caller of the call in progress, else the
// thread or process, which for the token host is the system account) is that user, an
// administrator or the system account.
//
// Server calls that act for the caller (the enrolment permission, the deletions) run
// impersonating the RPC caller when there is one.
//
// Concurrency: Match holds the object's lock for its whole run; the other methods take no
// lock and rely on the components they call.
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlinterfaces/authtoken.h"
#include "vlplatform/comobj.h"

namespace vlfingerops {

// The version of the finger-mask record handed out, the one server reply version read,
// and the mask of every finger.
constexpr DWORD kFpMaskRecordVersion = 2;
constexpr DWORD kFpMaskServerVersion = 1;
constexpr DWORD kAllFingers = 0x3FF;

class CVLFpToken : public vl::ComClass<CVLFpToken, IVLAuthTokenLocal, IVLAuthTokenDeleter> {
 public:
  HRESULT FinalConstruct();
  void FinalRelease();

  // IVLAuthTokenLocal
  HRESULT GetTokenInfo(VLAuthTokenInfo* info) override;
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT IsEnrolled(const WCHAR* userSid, ULONG* cbOut, BYTE** out) override;
  // Input SEQUENCE OF {UINT (not used), UINT credential handle, ...}; outputs the user's
  // payload and SEQUENCE {UINT 1, UINT matched index}.
  HRESULT Match(const WCHAR* userSid, ULONG cbIn, const BYTE* in, ULONG* cbOut1, BYTE** out1, ULONG* cbOut2,
                BYTE** out2) override;
  HRESULT Export(const WCHAR*, ULONG*, BYTE**) override { return E_NOTIMPL; }
  HRESULT Import(const WCHAR*, ULONG, const BYTE*) override { return E_NOTIMPL; }
  HRESULT Delete(const WCHAR* userSid) override;
  HRESULT PassthroughAction(ULONG command, ULONG cbIn, const BYTE* in, ULONG* cbOut, BYTE** out) override;

  // IVLAuthTokenDeleter
  HRESULT DeleteEx(const WCHAR* userSid, ULONG cbData, const BYTE* data) override;
  HRESULT ClearLocalCache(const WCHAR* userSid) override;

  // The local database's mask, else the first nonzero mask of a secure reader of the
  // caller's session; encoded into the outs when both are given. S_FALSE when no finger
  // is found; else CheckFPMask.
  static HRESULT IsUserEnrolled(const WCHAR* user, ULONG* cbOut, BYTE** out);
  // The server's mask for a domain user (GetFpmaskFromServer), else the local database's;
  // encoded into the outs.
  static HRESULT GetUserFPMask(const WCHAR* user, ULONG* cbOut, BYTE** out);
  // S_FALSE when the user has no server or the reply is not version 1.
  static HRESULT GetFpmaskFromServer(const WCHAR* user, ULONG* cbOut, BYTE** out);
  // S_FALSE when fewer of bits 0 to 9 are set than "MinNumberOfFingerprints", else S_OK.
  static HRESULT CheckFPMask(DWORD mask);
  // The encoded mask as a CoTaskMem copy (outs may be null: nothing is handed out);
  // S_FALSE for a mask of 0.
  static HRESULT EncodeFPMask(DWORD mask, ULONG* cbOut, BYTE** out);
  // Pass-through command 18.
  static HRESULT IsEnrollmentAllowed(ULONG cbIn, const BYTE* in);
  // Deletes the user's credential of that type on the server; data, when given, becomes
  // the signed user credential sent along. S_FALSE when nothing is deleted (local
  // installation, local user, no server).
  static HRESULT removeTokenFromServer(const GUID& credentialType, const WCHAR* user, const CRYPTOAPI_BLOB* data);

  // S_OK when the current caller may change userSid's enrolment, else E_ACCESSDENIED.
  static HRESULT CheckCallerMayChange(const WCHAR* userSid);
};

}  // namespace vlfingerops
