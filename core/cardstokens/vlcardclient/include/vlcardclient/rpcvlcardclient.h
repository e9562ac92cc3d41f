// RpcvlcardclientImpl: the local RPC interface between the smart-card client library and
// the card engine of its session. One list below is the interface: each procedure's
// opnum, manager name and typed parameters (with the sizing parameter of each array).
// The procedure table, the client stubs and the server dispatch are all made from it.
//
// Every procedure returns a status word (StatusFromHResult / HResultFromStatus): an
// HRESULT whose facility 0 travels as 0xFE. Out blocks are _rpc_allocator blocks in
// both halves.
//
// Endpoints: the engine of the system account listens on "vlcardsvcSystem<n>", a user's
// engine in that user's folder, "u<uid>/vlcardsvcUser<n>" (n the session).
#pragma once
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "vlplatform/com.h"
#include "vlplatform/guid.h"
#include "vlplatform/rpc.h"
#include "vlplatform/rpcproto.h"
#include "vlplatform/token.h"
#include "vlplatform/types.h"

namespace vlcardclient::rpc {

// X(opnum, name, (parameter types), (sizing parameter of each, 0 for none))
#define VLCARD_RPC_PROCEDURES(X) \
  X(0, SCE_ChangePIN, (const WCHAR*, const WCHAR*, const WCHAR*), (0, 0, 0)) \
  X(1, SCE_GetReadersList, (ULONG*, BYTE**), (0, 1)) \
  X(2, SCE_IsCardInserted, (const WCHAR*), (0)) \
  X(3, SCE_PutData, (const WCHAR*, const WCHAR*, ULONG, ULONG, const BYTE*, const WCHAR*), (0, 0, 0, 0, 4, 0)) \
  X(4, SCE_GetData, (const WCHAR*, const WCHAR*, ULONG, ULONG, ULONG*, BYTE**, const WCHAR*), (0, 0, 0, 0, 0, 5, 0)) \
  X(5, SCE_CheckData, (const WCHAR*, const WCHAR*, ULONG, ULONG, const BYTE*, const WCHAR*, ULONG*, BYTE**), (0, 0, 0, 0, 4, 0, 0, 7)) \
  X(6, SCE_EncryptData, (const WCHAR*, const WCHAR*, ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 0, 0, 4, 0, 6)) \
  X(7, SCE_DecryptData, (const WCHAR*, const WCHAR*, ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 0, 0, 4, 0, 6)) \
  X(8, SCE_SignData, (const WCHAR*, const WCHAR*, ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 0, 0, 4, 0, 6)) \
  X(9, SCE_VerifyData, (const WCHAR*, const WCHAR*, ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 0, 0, 4, 0, 6)) \
  X(10, SCE_InitializeCard, (const WCHAR*, const WCHAR*, ULONG), (0, 0, 0)) \
  X(11, SCE_ClearCard, (const WCHAR*, const WCHAR*, ULONG), (0, 0, 0)) \
  X(12, SCE_Subscribe, (const WCHAR*, ULONG, ULONG, ULONG, const BYTE*, ULONG*), (0, 0, 0, 0, 4, 0)) \
  X(13, SCE_Unsubscribe, (ULONG), (0)) \
  X(14, GetCardInfo, (const WCHAR*, ULONG, ULONG*, BYTE**), (0, 0, 0, 3)) \
  X(15, SCE_SetWinner, (ULONG, const WCHAR*), (0, 0)) \
  X(16, GetReaderInfo, (const WCHAR*, ULONG, ULONG*, BYTE**), (0, 0, 0, 3)) \
  X(17, SCE_AddReaderProvider, (const WCHAR*), (0)) \
  X(18, SCE_ProcessData, (const WCHAR*, const WCHAR*, ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 0, 0, 4, 0, 6))

inline constexpr GUID kInterfaceId = vl::GuidLiteral("9016138F-68F4-466B-AA41-ED478479E908");
inline constexpr uint16_t kVersionMajor = 1;
inline constexpr uint16_t kVersionMinor = 0;
inline constexpr uint32_t kProcedureCount = 19;

// The interface table (both halves).
const vl::rpc::Interface& Interface();
// The server half's dispatch table: every call's caller is checked, then its manager runs.
const vl::rpc::DispatchTable& Dispatch();

// The status word of an HRESULT: sign bit, the 13-bit facility (0 sent as 0xFE), low word.
uint32_t StatusFromHResult(HRESULT hr);
// Its inverse on the client: facility 0xFE back to 0; another facility as it is; no
// facility is an RPC run-time status, HRESULT_FROM_WIN32 of it when positive.
HRESULT HResultFromStatus(uint32_t status);

// Who an engine serves: the system account always; a user's engine also its own uid in
// its own session (the caller token's session). Every call is checked before its manager.
bool CallerAllowed(const vl::sec::Token* caller, bool systemEngine, uid_t engineUid, DWORD engineSession);

// The endpoint of an engine: "vlcardsvcSystem<n>" or "u<uid>/vlcardsvcUser<n>".
std::string EndpointName(bool system, DWORD session, uid_t uid);

// ---------------------------------------------------------------------------------------
namespace detail {

template <class F>
using Proto = vl::rpc::Proto<&::vlcardclient::rpc::Interface, F>;

#define VLCARD_UNPAREN(...) __VA_ARGS__
#define VLCARD_PROTO(types) ::vlcardclient::rpc::detail::Proto<error_status_t types>

#define VLCARD_PARAMS(op, name, types, sizes) \
  inline constexpr auto k##name##Params = VLCARD_PROTO(types)::Params({VLCARD_UNPAREN sizes});
VLCARD_RPC_PROCEDURES(VLCARD_PARAMS)
#undef VLCARD_PARAMS

}  // namespace detail

// Client stubs: SCE_GetData(h, ...) and so on; RPC failures are raised as
// vl::rpc::RpcException.
#define VLCARD_STUB(op, name, types, sizes) inline constexpr auto* name = &VLCARD_PROTO(types)::Stub<op>;
VLCARD_RPC_PROCEDURES(VLCARD_STUB)
#undef VLCARD_STUB

// The managers, one per procedure (server half).
#define VLCARD_MANAGER(op, name, types, sizes) VLCARD_PROTO(types)::Manager Manager_##name;
VLCARD_RPC_PROCEDURES(VLCARD_MANAGER)
#undef VLCARD_MANAGER

}  // namespace vlcardclient::rpc
