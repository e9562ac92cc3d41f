// A client process of the multiplexor tests: a real callback object on this process's
// mailslot, and requests to the test bridge (testbridge.h). Commands on stdin, one per
// line; answers and deliveries on stdout, one per line.
//
//   vltestbridgeclient [staged]   staged: the transport library lies beside the program
//
// Prints "ready <pid>" once the callback object is registered and subscribed, then
//   create <level>              -> "created <hr> <handle>" (a capture for any reader)
//   start|stop|delete|get <h>   -> "<command> <hr>"
//   led <h> <status>            -> "led <hr>"
//   quit
// Every delivery prints "event <group> <type>"; a question prints "asked <thread>
// pids=<a,b,...>", is answered through the bridge with result 1 and this process's id,
// and prints "answered <hr>". HRESULTs are 8 upper-case hex digits. With
// VL_TEST_BRIDGE_BLOBS set to a folder, every blob parameter of a delivery is first
// written there as <group>.<type>.<parameter id> (the last one of that name wins).
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testbridge.h"
#include "vlinterfaces/fpops.h"
#include "vlinterfaces/multiplexor.h"
#include "vltest/peerline.h"

namespace {

using vltest::peer::Hr;
using vltest::peer::Say;

class CClientCallback : public CVLDataCallback {
 public:
  HRESULT InternalOnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* params) override {
    if (!h) return S_OK;
    if (h->uGroup == EVGROUP_OPSTATUS && h->uType == AD_OPEVENT_TEST_DESKTOP && count > 0 && params) {
      const ULONG thread = params[0].EvValue.ulVal;
      std::string pids;
      if (count > 1 && params[1].EvValue.VarType == VLVAR_BLOB) {
        const BYTE* b = params[1].EvValue.blob.pbData;
        for (ULONG i = 0; i + 4 <= params[1].EvValue.blob.cbData; i += 4)
          pids += (pids.empty() ? "" : ",") +
                  std::to_string(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | static_cast<ULONG>(b[i + 3]) << 24);
      }
      Say("asked " + std::to_string(thread) + " pids=" + pids);
      VLTestBridgeRequest rq = TestBridgeRequest(VLTB_TEST_DESKTOP, 0, 1);
      rq.threadId = thread;
      rq.processId = static_cast<uint32_t>(getpid());
      Say("answered " + Hr(CallTestBridge(rq).hr));
      return S_OK;
    }
    if (const char* folder = getenv("VL_TEST_BRIDGE_BLOBS"))
      for (ULONG i = 0; params && i < count; ++i) {
        if (params[i].EvValue.VarType != VLVAR_BLOB) continue;
        std::ofstream f(std::string(folder) + "/" + std::to_string(h->uGroup) + "." + std::to_string(h->uType) + "." +
                            std::to_string(params[i].EvParamID),
                        std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(params[i].EvValue.blob.pbData), params[i].EvValue.blob.cbData);
      }
    Say("event " + std::to_string(h->uGroup) + " " + std::to_string(h->uType));
    return S_OK;
  }
  HRESULT StartListening() override { return vlcallback::SubscribeToOutprocEvents(this); }
  HRESULT StopListening() override { return vlcallback::UnsubscribeFromOutprocEvents(this); }
  ~CClientCallback() override { vlcallback::UnregisterCallback(this); }
};

void UseModulesBesideProgram() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  std::string dir(exe, static_cast<size_t>(n));
  setenv("VL_MODULE_DIR", dir.substr(0, dir.rfind('/')).c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "staged") UseModulesBesideProgram();
  HRESULT hr = vlcallback::InitOutprocCallback();
  if (FAILED(hr)) {
    Say("error init " + Hr(hr));
    return 1;
  }
  vl::ComPtr<IVLDataCallback> cb;
  vl::CreateComInstance<CClientCallback>(cb.ReleaseAndGetAddressOf());
  auto* raw = static_cast<CClientCallback*>(cb.Get());
  CHeapBlob packet;
  if (FAILED(hr = vlcallback::RegisterCallback(raw)) ||
      FAILED(hr = raw->MarshalInterface(packet, IID_IVLDataCallback, MSHCTX_LOCAL)) ||
      FAILED(hr = raw->StartListening())) {
    Say("error callback " + Hr(hr));
    return 1;
  }
  const std::vector<BYTE> bytes(packet.pbData, packet.pbData + packet.cbData);
  Say("ready " + std::to_string(getpid()));

  vltest::peer::Serve([&](const std::string& cmd, std::istringstream& in) {
    if (cmd == "create") {
      ULONG level = 0;
      in >> level;
      VLTestBridgeRequest rq = TestBridgeRequest(VLTB_CREATE);
      rq.operationClass = VLTYPE_GetTemplateOp;
      rq.params = OP_PARAMS_SUBSCRIBE{level, static_cast<ULONG>(getpid()), GUID{}};
      VLTestBridgeAnswer a = CallTestBridge(rq, bytes);
      Say("created " + Hr(a.hr) + " " + std::to_string(a.handle));
    } else if (cmd == "start" || cmd == "stop" || cmd == "delete" || cmd == "get" || cmd == "led") {
      uint32_t handle = 0;
      int32_t value = 0;
      in >> handle >> value;
      const uint32_t op = cmd == "start"  ? VLTB_START
                          : cmd == "stop" ? VLTB_STOP
                          : cmd == "delete" ? VLTB_DELETE
                          : cmd == "get"    ? VLTB_GET
                                            : VLTB_SET_LED;
      Say(cmd + " " + Hr(CallTestBridge(TestBridgeRequest(op, handle, value)).hr));
    }
  });
  raw->StopListening();
  cb.Reset();
  vlcallback::TermOutprocCallback();
  return 0;
}
