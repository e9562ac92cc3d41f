// CVLCardRpcHost: the server half's component inside the card engine. The engine creates
// it aggregated and starts and stops the listener through IVLRpcCardServer; the listener
// is the module's one (an instance made to stop finds the one an earlier one started).
// Its registration is the RDP record the engine reads, never a class key.
#pragma once
#include "vlcommon/commodule.h"
#include "vlinterfaces/cards.h"
#include "vlplatform/comobj.h"

namespace vlcardclient {

class CVLCardRpcHost : public vl::ComClass<CVLCardRpcHost, IVLRpcCardServer> {
 public:
  // Set: Register; clear: Unregister.
  static HRESULT UpdateRegistry(bool bRegister);
  static HRESULT Register();
  static HRESULT Unregister();

  // Serves RpcvlcardclientImpl on this process's engine endpoint: "SCE LRPC Endpoint",
  // 1234 calls, 3 threads. HRESULT_FROM_WIN32 of a failing step's status.
  HRESULT StartListening() override;
  // Refuses new calls, waits for the running ones, unregisters; always S_OK.
  HRESULT StopListening() override;
};

}  // namespace vlcardclient
