// Request decoding of the card engine's RPC server over every procedure's signature: the
// first byte picks the procedure, the rest is the body. A body that decodes must encode
// a reply.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vlcardclient/rpcvlcardclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const vl::rpc::Interface& ifc = vlcardclient::rpc::Interface();
  const vl::rpc::Procedure& proc = ifc.procs[data[0] % ifc.procCount];
  vl::rpc::RequestFrame frame;
  DWORD err = frame.Decode(ifc, proc, data + 1, size - 1);
  if (err == ERROR_SUCCESS) {
    std::vector<uint8_t> reply;
    frame.EncodeReply(vlcardclient::rpc::StatusFromHResult(0), reply);
  } else if (err != RPC_X_BAD_STUB_DATA) {
    std::abort();
  }
  return 0;
}
