// Reply decoding of the client over every procedure's signature: the first byte picks
// the procedure, the rest is the body. A failed decoding leaves every out argument empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vlclient/rpcvlclient.h"

namespace {

// One argument of any kind: in values 4 (sizes the in arrays), in pointers at a buffer.
struct Arg {
  ULONG u = 4;
  GUID g{};
  const void* in = nullptr;
  void* out = nullptr;
  void* ref = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const vl::rpc::Interface& ifc = vlclient::rpc::Interface();
  const vl::rpc::Procedure& proc = ifc.procs[data[0] % ifc.procCount];
  static BYTE buffer[16];
  Arg args[8];
  void* slots[9] = {};
  for (uint32_t k = 0; k < proc.paramCount; ++k) {
    const vl::rpc::Param& p = proc.params[k];
    Arg& a = args[k];
    if (p.dir == vl::rpc::Dir::Out) {
      a.ref = p.kind == vl::rpc::ParamKind::U32 ? static_cast<void*>(&a.u) : static_cast<void*>(&a.out);
      slots[k] = &a.ref;
    } else if (p.kind == vl::rpc::ParamKind::U32) {
      slots[k] = &a.u;
    } else if (p.kind == vl::rpc::ParamKind::Guid) {
      slots[k] = &a.g;
    } else {
      a.in = buffer;
      slots[k] = &a.in;
    }
  }
  error_status_t status = 0;
  DWORD err = vl::rpc::DecodeReply(ifc, proc, data + 1, size - 1, slots, status);
  for (uint32_t k = 0; k < proc.paramCount; ++k) {
    const vl::rpc::Param& p = proc.params[k];
    if (p.dir != vl::rpc::Dir::Out || p.kind == vl::rpc::ParamKind::U32) continue;
    if (err != ERROR_SUCCESS && args[k].out) std::abort();
    ifc.clientAlloc.free(args[k].out);
  }
  return 0;
}
