// The procedure table of RpcvlclientImpl and the wire encoding of its results.
#include "vlclient/rpcvlclient.h"

#include "vlcommon/cryptblob.h"

namespace vlclient::rpc {

namespace {

using vl::rpc::Procedure;

constexpr Procedure kProcedures[] = {
#define VLCLIENT_ROW(op, name, flags, types, sizes) \
  {op, "Rpc::" #name, detail::k##name##Params.data(), static_cast<uint32_t>(detail::k##name##Params.size()), flags},
    VLCLIENT_RPC_PROCEDURES(VLCLIENT_ROW)
#undef VLCLIENT_ROW
};
static_assert(std::size(kProcedures) == kProcedureCount);

static_assert(vl::rpc::OpnumsInOrder(kProcedures));

void* ClientAlloc(size_t n) { return _vlfp_allocator::Alloc(n); }
void ClientFree(void* p) { _vlfp_allocator::Free(p, true); }
void* ServerAlloc(size_t n) { return _rpc_allocator::Alloc(n); }
void ServerFree(void* p) { _rpc_allocator::Free(p, true); }

const vl::rpc::Interface kInterface = {
    kInterfaceId, kVersionMajor, kVersionMinor, kEndpoint, {&ClientAlloc, &ClientFree},
    {&ServerAlloc, &ServerFree}, kProcedures, kProcedureCount,
};

}  // namespace

const vl::rpc::Interface& Interface() { return kInterface; }

uint32_t WireFromHResult(HRESULT hr) {
  uint32_t h = static_cast<uint32_t>(hr);
  uint32_t facility = (h >> 16) & 0x1FFFu;
  if (facility == 0) facility = 0xFF;
  return (h & 0x80000000u) | (facility << 16) | (h & 0xFFFFu);
}

HRESULT HResultFromWire(uint32_t s) {
  uint32_t facility = (s >> 16) & 0x1FFFu;
  if (facility == 0) return static_cast<int32_t>(s) > 0 ? HRESULT_FROM_WIN32(s) : static_cast<HRESULT>(s);
  if (facility == 0xFF) return static_cast<HRESULT>((s & 0x80000000u) | (s & 0xFFFFu));
  return static_cast<HRESULT>(s);
}

}  // namespace vlclient::rpc
