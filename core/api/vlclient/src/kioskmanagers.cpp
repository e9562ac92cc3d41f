// The managers of the kiosk account, kiosk membership and the endpoints of programs in
// users' sessions.
//
// The kiosk password goes only to the system account, an administrator and the kiosk
// account itself; an endpoint is registered or removed only by the system account or the
// user of the caller's session, so that no other account placed in a user's session can
// replace what that user's programs reach.
#include "callerchecks.h"
#include "managerframe.h"
#include "rpchost.h"
#include "vlinterfaces/kiosk.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/session.h"

namespace vlclient {

namespace {

error_status_t GetKioskGenericAccount(handle_t, WCHAR** user, WCHAR** password) {
  *user = nullptr;
  *password = nullptr;
  return ManagerFrame("Rpc::GetKioskGenericAccount", [&]() -> HRESULT {
    auto control = HostInterface<IVLKioskAccountControl>();
    ComSecret sharedUser, sharedPassword;
    HRESULT hr = control->GetKioskAccount(&sharedUser.p, &sharedPassword.p);
    if (FAILED(hr)) return hr;
    if (!IsPrivilegedCaller() && !IsKioskAccountCaller(sharedUser.p)) return E_ACCESSDENIED;
    _auto_rpc_mem<WCHAR> u(RpcString(sharedUser.p));
    WCHAR* p = RpcString(sharedPassword.p);
    *user = u.Release();
    *password = p;
    return S_OK;
  });
}

error_status_t VerifyKioskMembership(handle_t, const WCHAR* user, ULONG nameType) {
  return ManagerFrame("Rpc::GetKioskGenericAccount", [&] {
    ComBlob info;
    return HostInterface<IVLIdentification>()->IsMember(user, nameType, &info);
  });
}

// The caller's session, after the caller is found to be the system account or the user
// logged on in it (E_ACCESSDENIED otherwise).
template <uint32_t Opnum>
ULONG CallerSession() {
  CallerImpersonation<Opnum> as;
  vl::sec::TokenPtr token = vl::sec::ThreadToken();
  if (!token) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_NO_TOKEN));
  const ULONG session = token->sessionId;
  if (token->IsSystem()) return session;
  vl::session::SessionInfo info;
  if (!vl::session::QuerySession(session, info) || !info.HasUser() || info.uid != token->uid)
    vl::ThrowHr(E_ACCESSDENIED);
  return session;
}

error_status_t RegisterEndpoint(handle_t, const WCHAR* endpoint) {
  return ManagerFrame("Rpc::RegisterEndpoint", [&] {
    const ULONG session = CallerSession<70>();
    return HostInterface<IVLEndpointRegistry>()->RegisterEndpoint(session, endpoint);
  });
}

error_status_t UnRegisterEndpoint(handle_t) {
  return ManagerFrame("Rpc::UnRegisterEndpoint", [&] {
    const ULONG session = CallerSession<71>();
    return HostInterface<IVLEndpointRegistry>()->UnregisterEndpoint(session);
  });
}

}  // namespace

void InstallKioskManagers(rpc::Managers& m) {
  m.GetKioskGenericAccount = &GetKioskGenericAccount;
  m.VerifyKioskMembership = &VerifyKioskMembership;
  m.RegisterEndpoint = &RegisterEndpoint;
  m.UnRegisterEndpoint = &UnRegisterEndpoint;
}

}  // namespace vlclient
