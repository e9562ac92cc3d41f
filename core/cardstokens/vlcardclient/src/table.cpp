// The procedure table of RpcvlcardclientImpl, its status word and endpoint names.
#include "vlcardclient/rpcvlcardclient.h"

#include "vlcommon/cryptblob.h"

namespace vlcardclient::rpc {

namespace {

using vl::rpc::Procedure;

// Each row comes from the procedure list macro and pairs an opnum with a name and its parameter
// table. The static_asserts below check the row count and that opnums are in order.
constexpr Procedure kProcedures[] = {
#define VLCARD_ROW(op, name, types, sizes) \
  {op, "Rpc::" #name, detail::k##name##Params.data(), static_cast<uint32_t>(detail::k##name##Params.size()), 0},
    VLCARD_RPC_PROCEDURES(VLCARD_ROW)
#undef VLCARD_ROW
};
static_assert(std::size(kProcedures) == kProcedureCount);

static_assert(vl::rpc::OpnumsInOrder(kProcedures));

// The same allocator pair serves both marshalling directions of kInterface.
void* Alloc(size_t n) { return _rpc_allocator::Alloc(n); }
void Free(void* p) { _rpc_allocator::Free(p, true); }

// The endpoint is per engine: bindings always name it.
const vl::rpc::Interface kInterface = {
    kInterfaceId, kVersionMajor, kVersionMinor, "", {&Alloc, &Free}, {&Alloc, &Free}, kProcedures, kProcedureCount,
};

}  // namespace

const vl::rpc::Interface& Interface() { return kInterface; }

// The 13-bit facility 0 is replaced by 0xFE. For example, 0x80004005 becomes 0x80FE4005, and
// HResultFromStatus turns 0xFE back into 0x80004005.
uint32_t StatusFromHResult(HRESULT hr) {
  const uint32_t h = static_cast<uint32_t>(hr);
  uint32_t facility = (h >> 16) & 0x1FFFu;
  if (facility == 0) facility = 0xFE;
  return (h & 0x80000000u) | (facility << 16) | (h & 0xFFFFu);
}

HRESULT HResultFromStatus(uint32_t s) {
  const uint32_t facility = (s >> 16) & 0x1FFFu;
  if (facility == 0xFE) return static_cast<HRESULT>((s & 0x80000000u) | (s & 0xFFFFu));
  if (facility != 0) return static_cast<HRESULT>(s);
  // StatusFromHResult never emits facility 0. Such a value, if positive, is read as a Win32 error,
  // so 5 becomes HRESULT_FROM_WIN32(5), while 0 stays S_OK.
  return static_cast<int32_t>(s) > 0 ? HRESULT_FROM_WIN32(s) : static_cast<HRESULT>(s);
}

std::string EndpointName(bool system, DWORD session, uid_t uid) {
  // For session 3 the name is "vlcardsvcSystem3", or "u1000/vlcardsvcUser3" for uid 1000; the
  // session is printed as a signed number.
  const std::string n = std::to_string(static_cast<int32_t>(session));
  return system ? "vlcardsvcSystem" + n : "u" + std::to_string(uid) + "/vlcardsvcUser" + n;
}

}  // namespace vlcardclient::rpc
