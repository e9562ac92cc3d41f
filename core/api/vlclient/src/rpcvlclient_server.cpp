// Server half of RpcvlclientImpl: the dispatch table over the manager routines.
#include "vlclient/rpcvlclient.h"

namespace vlclient::rpc {

Managers& ServerManagers() {
  static Managers managers;
  return managers;
}

namespace {

template <uint32_t Flags>
constexpr bool kAsync = (Flags & kProcAsync) != 0;

// Asynchronous procedures are answered E_NOTIMPL until asynchronous calls exist.
#define VLCLIENT_INVOKER(op, name, flags, types, sizes)                                  \
  error_status_t Invoke##name(handle_t h, void** slots) {                                \
    if constexpr (kAsync<flags>) {                                                       \
      return WireFromHResult(E_NOTIMPL);                                                 \
    } else {                                                                             \
      return VLCLIENT_PROTO(types)::Invoke(ServerManagers().name, h, slots);             \
    }                                                                                    \
  }
VLCLIENT_RPC_PROCEDURES(VLCLIENT_INVOKER)
#undef VLCLIENT_INVOKER

constexpr vl::rpc::Invoker kInvokers[] = {
#define VLCLIENT_INVOKER_ENTRY(op, name, flags, types, sizes) &Invoke##name,
    VLCLIENT_RPC_PROCEDURES(VLCLIENT_INVOKER_ENTRY)
#undef VLCLIENT_INVOKER_ENTRY
};
static_assert(std::size(kInvokers) == kProcedureCount);

}  // namespace

const vl::rpc::DispatchTable& Dispatch() {
  static const vl::rpc::DispatchTable table{&Interface(), kInvokers};
  return table;
}

}  // namespace vlclient::rpc
