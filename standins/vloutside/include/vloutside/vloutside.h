// The outside-services stand-in (libvloutside.so): a system component of the host,
// registered by its DllRegisterServer under SysComponents and aggregated by the host
// object. It answers the outside interfaces of vlinterfaces/outside.h: the user database
// (IVLUsers and its user objects), IVLUserCache, IVLUserCacheReset, IVLIdentification,
// IVLServerData, IVLOperationList, IvlhostprocConnections2 and the server objects, and
// the client API's outside interfaces. Users, templates, data items, payloads and the
// server's users persist in kOutsideStoreFile under the state root (store.h describes
// the file), with the users' attribute values, secrets and one-time-password keys. A
// folder of that file that is a link, another account's or writable by others is neither
// read nor written; every change is then refused. The test build (libvloutsidefake.so,
// vloutside/fake.h) adds scripting, and the one-time-password application and
// full-volume-encryption components.
//
// A standalone machine: IVLAuthDomains knows one domain, the host name in upper case,
// whose state is a DWORD named after it under HKLM
// "SOFTWARE\Veltrane\Core\AuthenticationDomains" (missing: enabled; SetDomainStatus
// writes it); any other domain is HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN). Its users
// (IVLAuthDomainUsers::EnumUsers) are those of the database; adding and removing them is
// not offered (E_NOTIMPL). IVLOTPRegistration answers S_OK. IVLEndpointRegistry keeps
// one endpoint per session in memory. The operation object of a context answers
// IVLOTPOperation: a time-based one-time password (RFC 6238, HMAC-SHA1, 30 seconds, 6 digits) per request text, its key kept with the context's user and used
// only for that user's own account and the system account (E_ACCESSDENIED).
//
// The token manager (IVLAuthTokenManager, IVLAuthTokenManagerEx; src/tokens.h): the token
// types registered under HKLM "SOFTWARE\Veltrane\VLWK\Plugins\System\AuthenticationTokens";
// a type whose registration names a module is hosted (the token created from that module,
// as the token host creates it), the others keep each user's enrolment record and the
// type's settings in the store.
//
// Who may act for whom. The account a call acts for is the thread's impersonation token,
// else the RPC caller, else the process. It acts for itself; the system account and the
// administrators (the Administrators group of its token, or the policy provider's
// IsAdmin) act for anyone. Anyone else is refused with E_ACCESSDENIED:
// - GetAttribute, GetAttributeEx, PutAttribute and SecretExists of a user object of
//   another user (a new attribute included);
// - ReadSecrets, WriteSecret and DeleteSecret of a context opened for another user;
// - ExportUser of another user; ExportAllUsers for anyone not privileged;
// - CreateUser of another account or of a name without an account;
// - GetLastAuthentication whose user is another account;
// - Delete on the server without user credentials, for another user;
// - Enroll, Delete, Export and Import of another user's enrolment of a store-kept token
//   type (Export and Import are the acting account's own); SetSetting of such a type for
//   anyone not privileged.
// Authentication contexts answer only the account that opened them and the system account.
#pragma once
#include "vlplatform/com.h"
#include "vlplatform/types.h"

inline constexpr CLSID CLSID_VLOutside = vl::GuidLiteral("55E24B4C-E1F3-49B1-8D83-9F0D7704C27C");
// Below vl::paths::StateDir().
inline constexpr char kOutsideStoreFile[] = "outside/users.db";
// The store file did not read back whole: it is kept, and every change is refused
// (HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)).
constexpr HRESULT VL_OUTSIDE_E_DAMAGED = MakeHResult(0x80070570);
