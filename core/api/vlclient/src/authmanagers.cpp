// The managers of authentication contexts (held by the host's operation list), the
// credential of the last authentication, and identification of stored credentials.
#include "authcontextinfo.h"
#include "callerchecks.h"
#include "managerframe.h"
#include "rpchost.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/records.h"
#include "vlinterfaces/fpops.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/storage.h"

namespace vlclient {

namespace {

// The context's IVLAuthOperation; FindContext's failure is raised unchanged.
vl::ComPtr<IVLAuthOperation> FindOperation(ULONG handle) { return ContextInterface<IVLAuthOperation>(handle); }

// A user who is the kiosk shared account gets kKioskSharedAccount, which is a failure code, so
// ThrowIfFailed aborts before any context is opened.
error_status_t CreateAuthentication(handle_t, const WCHAR* user, ULONG nameType, ULONG* handle) {
  *handle = 0;
  return ManagerFrame("Rpc::CreateAuthentication", [&] {
    vl::ThrowIfFailed(IsKioskSharedAccount(user, nameType));
    ULONG opened = 0;
    vl::ThrowIfFailed(HostInterface<IVLOperationList>()->OpenContext(user, nameType, &opened));
    *handle = opened;
    return S_OK;
  });
}

error_status_t DestroyAuthentication(handle_t, ULONG handle) {
  return ManagerFrame("Rpc::DestroyAuthentication",
                      [&] { return HostInterface<IVLOperationList>()->CloseContext(handle); });
}

// FindOperation runs before the level checks, so an unknown handle fails ahead of E_NOTIMPL for
// level 0.
error_status_t GetAuthenticationInfo(handle_t, ULONG handle, ULONG level, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::GetAuthenticationInfo", [&]() -> HRESULT {
    auto op = FindOperation(handle);
    if (level == 0) return E_NOTIMPL;
    if (level == 1) {
      ComString user;
      uint64_t* policies = nullptr;
      AuthInfo1 info;
      HRESULT hr = op->GetInfo(&user.p, &info.nameType, &info.verified, &info.policyApplies, &info.guid, &info.count,
                               &policies);
      // The policy array is freed when this scope exits, on every path, including a failed GetInfo
      // and exceptions from the encoder.
      struct Free {
        uint64_t* p;
        ~Free() { _com_allocator::Free(p); }
      } freePolicies{policies};
      vl::ThrowIfFailed(hr);
      // A null array forces a count of 0, so the encoder never reads policies through a null
      // pointer.
      if (!policies) info.count = 0;
      info.user = user.p;
      info.policies = policies;
      CHeapBlob encoded;
      EncodeAuthInfo1(info, encoded);
      CopyOut(encoded, size, bytes);
      return S_OK;
    }
    // Levels other than 0 and 1 pass the operation's own blob through unchanged.
    ComBlob blob;
    vl::ThrowIfFailed(op->GetLevelInfo(level, &blob));
    CopyOut(blob, size, bytes);
    return S_OK;
  });
}

// Success codes such as S_FALSE are returned as they are; only failures raise.
error_status_t AuthenticateOSL(handle_t, ULONG handle, ULONG value) {
  return ManagerFrame("Rpc::AuthenticateOSL", [&] {
    HRESULT hr = FindOperation(handle)->AuthenticateOSL(value);
    vl::ThrowIfFailed(hr);
    return hr;
  });
}

// When the host answers a success other than S_OK, only *value is set and no credential is stored.
error_status_t GetOSLInfo(handle_t, WCHAR** user, ULONG* value, ULONG* credential) {
  *user = nullptr;
  *value = 0;
  *credential = 0;
  return ManagerFrame("Rpc::GetOSLInfo", [&] {
    ComString name;
    ULONG v = 0;
    ComBlob secret;
    HRESULT hr = HostInterface<IVLAuthDomains>()->GetLastAuthentication(&name.p, &v, &secret);
    vl::ThrowIfFailed(hr);
    *value = v;
    if (hr != S_OK) return hr;
    // The result of that authentication as a credential the system account may present.
    CVLCredential osl(name.p, VL_USER_NAME_SAM, v, secret);
    CHeapBlob encoded;
    osl.Encode(encoded);
    DWORD stored = 0;
    const vl::sec::Sid owner = vl::sec::wk::LocalSystem();
    // The credential is stored under the LocalSystem owner. The encoding is wiped before the
    // failure check so the secret does not outlive the call on either path.
    HRESULT added = HostInterface<IVLCredentialStorage>()->AddCredential(&owner, &encoded, &stored);
    encoded.Free(true);
    vl::ThrowIfFailed(added);
    *user = RpcString(name.p);
    *credential = stored;
    return hr;
  });
}

// The kiosk shared account is refused before the host identifies the user.
error_status_t IdentifyUser(handle_t, ULONG credential, const WCHAR* user, ULONG nameType) {
  return ManagerFrame("Rpc::IdentifyUser", [&] {
    vl::ThrowIfFailed(IsKioskSharedAccount(user, nameType));
    HRESULT hr = HostInterface<IVLAuthenticateOp>()->IdentifyUser(credential, user, nameType);
    vl::ThrowIfFailed(hr);
    return hr;
  });
}

// The kiosk test applies only when the host answers S_OK. Other success codes return whatever name
// and type came back.
error_status_t Identify(handle_t, ULONG credential, WCHAR** user, ULONG* nameType) {
  *user = nullptr;
  *nameType = 0;
  return ManagerFrame("Rpc::Identify", [&] {
    ComString name;
    int type = 0;
    HRESULT hr = HostInterface<IVLAuthenticateOp>()->Identify(credential, &name.p, &type);
    vl::ThrowIfFailed(hr);
    if (hr == S_OK) vl::ThrowIfFailed(IsKioskSharedAccount(name.p, static_cast<ULONG>(type)));
    *user = RpcString(name.p);
    *nameType = static_cast<ULONG>(type);
    return hr;
  });
}

}  // namespace

// Fills in one slot of the manager table for each authentication procedure.
void InstallAuthenticationManagers(rpc::Managers& m) {
  m.CreateAuthentication = &CreateAuthentication;
  m.DestroyAuthentication = &DestroyAuthentication;
  m.GetAuthenticationInfo = &GetAuthenticationInfo;
  m.AuthenticateOSL = &AuthenticateOSL;
  m.GetOSLInfo = &GetOSLInfo;
  m.IdentifyUser = &IdentifyUser;
  m.Identify = &Identify;
}

}  // namespace vlclient
