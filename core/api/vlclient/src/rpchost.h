// The server half of libvlclient.so in the host service: the system component
// CVLRpcHost, its listener CRpcServer and the kiosk logon mode.
#pragma once
#include <memory>
#include <mutex>

#include "vlclient/rpcvlclient.h"
#include "vlcommon/commodule.h"
#include "vlcommon/hostinterfaces.h"
#include "vlplatform/comobj.h"
#include "vlplatform/rpc.h"

namespace vlclient {

class CRpcServer {
 public:
  CRpcServer(unsigned maxCalls, unsigned minThreads, const vl::rpc::DispatchTable& table)
      : m_maxCalls(maxCalls), m_minThreads(minThreads), m_table(table) {}
  virtual ~CRpcServer() = default;  // does not stop the server

  // Registers the endpoint and the interface and starts listening without waiting.
  HRESULT ServiceStart(const char* protseq, const char* endpoint, const char* annotation);
  // Stop listening, wait for the calls, unregister.
  void ServiceStop();
  void StopListening();
  // Waits for the calls in progress, then unregisters the interface and the endpoint.
  void CompleteStop();

 private:
  std::mutex m_lock;
  std::unique_ptr<vl::rpc::Server> m_server;
  bool m_registered = false;
  unsigned m_maxCalls;
  unsigned m_minThreads;
  const vl::rpc::DispatchTable& m_table;
};

enum class KioskLogonMode { Unknown, Off, On };
// Read once, when the first CVLRpcHost is made.
KioskLogonMode GetKioskLogonMode();
// Reads the mode afresh (tests).
void ResetKioskLogonMode();

class CVLRpcHost : public vl::ComClass<CVLRpcHost, IVLRpcListener> {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLRpcHost, u"CVLRpcHost")

  CVLRpcHost();
  // IVLRpcListener
  HRESULT StartListening() override;
  HRESULT Stop() override;
  HRESULT StopListening() override;
  HRESULT WaitAndUnregister() override;

 private:
  CRpcServer m_server;
};

// Sets the manager routines of the procedures this library serves.
void InstallManagers();
// Those of the capture and enrolment operations.
void InstallOperationManagers(rpc::Managers& m);
// Those of the readers.
void InstallDeviceManagers(rpc::Managers& m);
// Those of authentication contexts and identification, and of user information.
void InstallAuthenticationManagers(rpc::Managers& m);
void InstallUserManagers(rpc::Managers& m);
// Those of the desktop answer.
void InstallDesktopManagers(rpc::Managers& m);
// Those of user attributes and secrets, and of protected and persistent data.
void InstallAttributeManagers(rpc::Managers& m);
void InstallDataManagers(rpc::Managers& m);
// Those of policy and server settings, the server poke, application policy and data.
void InstallSettingsManagers(rpc::Managers& m);
// Those of authentication domains, one-time passwords and full-volume encryption.
void InstallDomainManagers(rpc::Managers& m);
// Those of the kiosk account and membership and of endpoints.
void InstallKioskManagers(rpc::Managers& m);
// That of the Firefox certificate.
void InstallFirefoxManagers(rpc::Managers& m);
// Those of authentication tokens and continuous authentication.
void InstallTokenManagers(rpc::Managers& m);

}  // namespace vlclient
