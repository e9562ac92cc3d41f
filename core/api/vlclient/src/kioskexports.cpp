// The client exports of the kiosk account, kiosk membership, endpoints and the Firefox
// certificate.
#include "rpcclient.h"
#include "vlclient/kiosk.h"
#include "vlclient/rpcvlclient.h"

#define VLCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vlclient;

VLCLIENT_EXPORT HRESULT VLFPGetKioskGenericAccount(WCHAR** user, WCHAR** password) {
  if (!user || !password) return E_INVALIDARG;
  *user = nullptr;
  *password = nullptr;
  return CallExport("VLFPGetKioskGenericAccount", true, [&](handle_t h) -> HRESULT {
    WCHAR* u = nullptr;
    WCHAR* p = nullptr;
    HRESULT hr = rpc::HResultFromWire(rpc::GetKioskGenericAccount(h, &u, &p));
    if (FAILED(hr)) {
      _vlfp_allocator::Free(u, true);
      _vlfp_allocator::Free(p, true);
      return hr;
    }
    *user = u;
    *password = p;
    return hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPVerifyKioskMembership(const WCHAR* user, ULONG nameType) {
  return CallExport("VLFPVerifyKioskMembership", true, [&](handle_t h) {
    return rpc::HResultFromWire(rpc::VerifyKioskMembership(h, user ? user : u"", nameType));
  });
}

VLCLIENT_EXPORT HRESULT VLFPRegisterEndpoint(const WCHAR* endpoint) {
  return CallExport("VLFPRegisterEndpoint", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) {
      return rpc::HResultFromWire(rpc::RegisterEndpoint(h, endpoint ? endpoint : u""));
    });
  });
}

VLCLIENT_EXPORT HRESULT VLFPUnRegisterEndpoint() {
  return CallExport("VLFPUnRegisterEndpoint", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) { return rpc::HResultFromWire(rpc::UnRegisterEndpoint(h)); });
  });
}

VLCLIENT_EXPORT HRESULT VLFPInstallFirefoxCert(const char* profile) {
  return CallExport("VLFPInstallFirefoxCert", false, [&](handle_t h) {
    return rpc::HResultFromWire(rpc::InstallFirefoxCert(h, profile ? profile : ""));
  });
}
