// The managers of the export of users.
#include "managerframe.h"
#include "rpchost.h"
#include "vlinterfaces/outside.h"

namespace vlclient {

namespace {

error_status_t ExportVLUser(handle_t, const WCHAR* user, ULONG nameType, ULONG value, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::ExportVLUser", [&] {
    auto exporter = HostInterface<IVLUserExport>();
    ComBlob blob;
    HRESULT hr = exporter->ExportUser(user, nameType, value, &blob);
    if (SUCCEEDED(hr)) CopyOut(blob, size, bytes);
    return hr;
  });
}

error_status_t ExportAllVLUsers(handle_t, ULONG value, ULONG* result, ULONG* size, BYTE** bytes) {
  *result = 0;
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::ExportAllVLUsers", [&] {
    auto exporter = HostInterface<IVLUserExport>();
    ComBlob blob;
    HRESULT hr = exporter->ExportAllUsers(value, result, &blob);
    if (SUCCEEDED(hr)) CopyOut(blob, size, bytes);
    return hr;
  });
}

}  // namespace

void InstallManagers() {
  rpc::Managers& m = rpc::ServerManagers();
  m.ExportVLUser = &ExportVLUser;
  m.ExportAllVLUsers = &ExportAllVLUsers;
  InstallOperationManagers(m);
  InstallDeviceManagers(m);
  InstallAuthenticationManagers(m);
  InstallUserManagers(m);
  InstallDesktopManagers(m);
  InstallAttributeManagers(m);
  InstallDataManagers(m);
  InstallSettingsManagers(m);
  InstallDomainManagers(m);
  InstallKioskManagers(m);
  InstallFirefoxManagers(m);
  InstallTokenManagers(m);
}

}  // namespace vlclient
