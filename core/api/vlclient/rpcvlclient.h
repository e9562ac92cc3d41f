// RpcvlclientImpl: the local RPC interface between the client API and its server half
// in the host service. One list below is the interface: each procedure's opnum, manager
// name, flags and typed parameters (with the sizing parameter of each array). The
// procedure table, the client stubs and the server dispatch are all made from it.
//
// Every procedure returns a status that carries an HRESULT in the wire encoding
// (WireFromHResult / HResultFromWire). Procedures 62, 72 and 73 return RPC failures as
// their status; every other stub raises them as vl::rpc::RpcException.
// Out blocks: the client half hands out _vlfp_allocator blocks (freed with
// VLFPBufferFree), the server half's managers allocate _rpc_allocator ones.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "vlplatform/guid.h"
#include "vlplatform/rpc.h"
#include "vlplatform/rpcproto.h"
#include "vlplatform/types.h"

namespace vlclient::rpc {

using vl::rpc::kProcAsync;
using vl::rpc::kProcCommStatus;
using vl::rpc::ProcDescriptors;

// X(opnum, name, flags, (parameter types), (sizing parameter of each, 0 for none))
#define VLCLIENT_RPC_PROCEDURES(X) \
  X(0, GetUserInfo, 0, (const WCHAR*, ULONG, ULONG, ULONG*, BYTE**), (0, 0, 0, 0, 4)) \
  X(1, GetUserAttribute, 0, (const WCHAR*, ULONG, const WCHAR*, ULONG*, BYTE**), (0, 0, 0, 0, 4)) \
  X(2, PutUserAttribute, 0, (const WCHAR*, ULONG, const WCHAR*, ULONG, ULONG, ULONG, const BYTE*), (0, 0, 0, 0, 0, 0, 6)) \
  X(3, GetUserAttributeEx, 0, (const WCHAR*, ULONG, const WCHAR*, ULONG, ULONG*, BYTE**), (0, 0, 0, 0, 0, 5)) \
  X(4, CreateUser, 0, (const WCHAR*, ULONG, const WCHAR*), (0, 0, 0)) \
  X(5, IsSecretExists, 0, (const WCHAR*, ULONG, const WCHAR*), (0, 0, 0)) \
  X(6, ReadSecret, 0, (ULONG, ULONG, const WCHAR* const*, ULONG*, BYTE**), (0, 0, 2, 0, 4)) \
  X(7, WriteSecret, 0, (ULONG, const WCHAR*, ULONG, const BYTE*), (0, 0, 0, 3)) \
  X(8, DeleteSecret, 0, (ULONG, const WCHAR*), (0, 0)) \
  X(9, CreateAuthentication, 0, (const WCHAR*, ULONG, ULONG*), (0, 0, 0)) \
  X(10, DestroyAuthentication, 0, (ULONG), (0)) \
  X(11, GetAuthenticationInfo, 0, (ULONG, ULONG, ULONG*, BYTE**), (0, 0, 0, 3)) \
  X(12, AuthenticateOSL, 0, (ULONG, ULONG), (0, 0)) \
  X(13, IdentifyUser, 0, (ULONG, const WCHAR*, ULONG), (0, 0, 0)) \
  X(14, Identify, 0, (ULONG, WCHAR**, ULONG*), (0, 0, 0)) \
  X(15, GetOSLInfo, 0, (WCHAR**, ULONG*, ULONG*), (0, 0, 0)) \
  X(16, CreateOperation, 0, (ULONG, const BYTE*, ULONG, ULONG, const BYTE*, ULONG*), (0, 1, 0, 0, 4, 0)) \
  X(17, DestroyOperation, 0, (ULONG), (0)) \
  X(18, StartOperation, 0, (ULONG, ULONG), (0, 0)) \
  X(19, StopOperation, 0, (ULONG), (0)) \
  X(20, CreateRegistration, 0, (ULONG, const BYTE*, ULONG, const BYTE*, const WCHAR*, ULONG, ULONG, ULONG*), (0, 1, 0, 3, 0, 0, 0, 0)) \
  X(21, DeleteFinger, 0, (ULONG, ULONG), (0, 0)) \
  X(22, SaveChanges, 0, (ULONG), (0)) \
  X(23, GetServerInfo, 0, (ULONG, const BYTE*, ULONG*, BYTE**), (0, 1, 0, 3)) \
  X(24, SetServerInfo, 0, (ULONG, const BYTE*), (0, 1)) \
  X(25, PokeServer, 0, (const WCHAR*, ULONG), (0, 0)) \
  X(26, EnumerateDevices, 0, (ULONG*, GUID**), (0, 1)) \
  X(27, GetDeviceInfo, 0, (GUID, const WCHAR*, ULONG, ULONG, ULONG*, BYTE**), (0, 0, 0, 0, 0, 5)) \
  X(28, ProtectData, 0, (const WCHAR*, ULONG, const BYTE*, ULONG, ULONG, const BYTE*), (0, 0, 2, 0, 0, 5)) \
  X(29, UnprotectData, 0, (const WCHAR*, ULONG, const BYTE*, ULONG, ULONG*, BYTE**), (0, 0, 2, 0, 0, 5)) \
  X(30, TestDesktop, 0, (ULONG, ULONG, ULONG), (0, 0, 0)) \
  X(31, SetDeviceParameter, 0, (GUID, ULONG, ULONG, const BYTE*), (0, 0, 0, 3)) \
  X(32, GetDeviceParameter, 0, (GUID, ULONG, ULONG, BYTE*), (0, 0, 0, 3)) \
  X(33, DomainsEnum, 0, (ULONG*, BYTE**), (0, 1)) \
  X(34, DomainGetInfo, 0, (const WCHAR*, ULONG, ULONG*, BYTE**), (0, 0, 0, 3)) \
  X(35, DomainSetInfo, 0, (const WCHAR*, ULONG, ULONG, const BYTE*, WCHAR**), (0, 0, 0, 3, 0)) \
  X(36, DomainSetUser, 0, (const WCHAR*, const WCHAR*, ULONG, ULONG), (0, 0, 0, 0)) \
  X(37, DomainEnumUsers, 0, (const WCHAR*, ULONG*, BYTE**), (0, 0, 2)) \
  X(38, TranslateUserName, 0, (const WCHAR*, ULONG, ULONG, WCHAR**), (0, 0, 0, 0)) \
  X(39, AuthTokenEnum, 0, (ULONG*, GUID**), (0, 1)) \
  X(40, AuthTokenGetInfo, 0, (GUID, ULONG, ULONG*, BYTE**), (0, 0, 0, 3)) \
  X(41, AuthTokenSetSetting, 0, (GUID, ULONG, ULONG, const BYTE*), (0, 0, 0, 3)) \
  X(42, AuthTokenGetSetting, 0, (GUID, ULONG, ULONG*, BYTE**), (0, 0, 0, 3)) \
  X(43, AuthTokenIsEnrolled, 0, (GUID, const WCHAR*, ULONG), (0, 0, 0)) \
  X(44, AuthTokenEnroll, 0, (GUID, ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 0, 3, 0, 5)) \
  X(45, AuthTokenAuthenticate, 0, (GUID, ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 0, 3, 0, 5)) \
  X(46, AuthTokenExport, 0, (GUID, ULONG, ULONG*, BYTE**), (0, 0, 0, 3)) \
  X(47, AuthTokenImport, 0, (GUID, ULONG, ULONG, const BYTE*), (0, 0, 0, 3)) \
  X(48, AuthTokenPassthrough, 0, (GUID, ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 0, 3, 0, 5)) \
  X(49, AuthTokenDelete, 0, (GUID, ULONG, ULONG), (0, 0, 0)) \
  X(50, AuthTokenAuthenticateAsync, kProcAsync, (GUID, ULONG, const BYTE*, ULONG, ULONG, const BYTE*), (0, 0, 2, 0, 0, 5)) \
  X(51, AuthTokenEnrollAsync, kProcAsync, (GUID, ULONG, const BYTE*, ULONG, ULONG, const BYTE*), (0, 0, 2, 0, 0, 5)) \
  X(52, AuthTokenIsEnrolledAsync, kProcAsync, (GUID, ULONG, const BYTE*, const WCHAR*, ULONG), (0, 0, 2, 0, 0)) \
  X(53, AuthTokenPassthroughAsync, kProcAsync, (GUID, ULONG, const BYTE*, ULONG, ULONG, const BYTE*), (0, 0, 2, 0, 0, 5)) \
  X(54, SetDeviceLED, 0, (ULONG, ULONG), (0, 0)) \
  X(55, SubscribeAppDataChanged, ProcDescriptors(1), (const WCHAR*, ULONG, ULONG, ULONG*), (0, 0, 0, 0)) \
  X(56, UnsubscribeAppDataChanged, 0, (ULONG), (0)) \
  X(57, AppPolicyChanged, 0, (ULONG, const WCHAR*), (0, 0)) \
  X(58, EnrollOTP, 0, (ULONG, const WCHAR*, WCHAR**), (0, 0, 0)) \
  X(59, DeleteOTP, 0, (ULONG, const WCHAR*), (0, 0)) \
  X(60, GetOTP, 0, (ULONG, const WCHAR*, WCHAR**), (0, 0, 0)) \
  X(61, IsOTPRegistered, 0, (), ()) \
  X(62, GetOTPApplicationName, kProcCommStatus, (WCHAR**), (0)) \
  X(63, GetKioskGenericAccount, 0, (WCHAR**, WCHAR**), (0, 0)) \
  X(64, VerifyKioskMembership, 0, (const WCHAR*, ULONG), (0, 0)) \
  X(65, FVEGet, 0, (ULONG, WCHAR**), (0, 0)) \
  X(66, FVESet, 0, (ULONG, const WCHAR*), (0, 0)) \
  X(67, FVEGetMasterKey, 0, (ULONG*, BYTE**), (0, 1)) \
  X(68, ExportVLUser, 0, (const WCHAR*, ULONG, ULONG, ULONG*, BYTE**), (0, 0, 0, 0, 4)) \
  X(69, ExportAllVLUsers, 0, (ULONG, ULONG*, ULONG*, BYTE**), (0, 0, 0, 3)) \
  X(70, RegisterEndpoint, 0, (const WCHAR*), (0)) \
  X(71, UnRegisterEndpoint, 0, (), ()) \
  X(72, WritePersistentData, kProcCommStatus, (const WCHAR*, ULONG, const WCHAR*, ULONG, const BYTE*, ULONG), (0, 0, 0, 0, 4, 0)) \
  X(73, ReadPersistentData, kProcCommStatus, (const WCHAR*, ULONG, const WCHAR*, ULONG*, BYTE**), (0, 0, 0, 0, 4)) \
  X(74, InstallFirefoxCert, 0, (const char*), (0)) \
  X(75, GetServerSettings, 0, (const WCHAR*, ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 0, 3, 0, 5)) \
  X(76, CreateContinuousAuth, 0, (ULONG, GUID, ULONG, const BYTE*), (0, 0, 0, 3)) \
  X(77, DestroyContinuousAuth, 0, (ULONG), (0)) \
  X(78, AuthenticateContinuously, 0, (ULONG, ULONG, const BYTE*, ULONG*, BYTE**), (0, 0, 2, 0, 4))

inline constexpr GUID kInterfaceId = {0x7DB05DF6, 0x4BD3, 0x44FF, {0x90, 0x7C, 0xCB, 0x1A, 0x8D, 0xEA, 0x91, 0x7F}};
inline constexpr uint16_t kVersionMajor = 1;
inline constexpr uint16_t kVersionMinor = 0;
inline constexpr const char* kEndpoint = "vlhostproc";
inline constexpr uint32_t kProcedureCount = 79;

// The interface table (both halves).
const vl::rpc::Interface& Interface();
// The server half's dispatch table: every opnum calls its entry of Managers().
const vl::rpc::DispatchTable& Dispatch();

// Wire encoding of a manager's HRESULT: facility 0 becomes 0xFF, bits 29 and 30 cleared.
uint32_t WireFromHResult(HRESULT hr);
// The client side's inverse: a facility-less positive status (an RPC or Win32 code)
// becomes HRESULT_FROM_WIN32 of it; facility 0xFF is cleared; others stand.
HRESULT HResultFromWire(uint32_t status);

// ---------------------------------------------------------------------------------------
namespace detail {

template <class F>
struct Proto;
template <class... A>
struct Proto<error_status_t(A...)> : vl::rpc::Proto<&::vlclient::rpc::Interface, error_status_t(A...)> {
  // The manager of a procedure no component owns yet.
  static error_status_t NotImplemented(handle_t, A...) { return WireFromHResult(E_NOTIMPL); }
};

#define VLCLIENT_UNPAREN(...) __VA_ARGS__
#define VLCLIENT_PROTO(types) ::vlclient::rpc::detail::Proto<error_status_t types>

#define VLCLIENT_PARAMS(op, name, flags, types, sizes) \
  inline constexpr auto k##name##Params = VLCLIENT_PROTO(types)::Params({VLCLIENT_UNPAREN sizes});
VLCLIENT_RPC_PROCEDURES(VLCLIENT_PARAMS)
#undef VLCLIENT_PARAMS

}  // namespace detail

// Client stubs: vlclient::rpc::GetUserInfo(binding, ...) and so on, typed as the list says.
#define VLCLIENT_STUB(op, name, flags, types, sizes) \
  inline constexpr auto* name = &VLCLIENT_PROTO(types)::Stub<op>;
VLCLIENT_RPC_PROCEDURES(VLCLIENT_STUB)
#undef VLCLIENT_STUB

// The manager routines of the server half, one per procedure; an entry that no component
// has set answers E_NOTIMPL. Set them before the listener starts.
struct Managers {
#define VLCLIENT_MANAGER(op, name, flags, types, sizes) \
  VLCLIENT_PROTO(types)::Manager* name = &VLCLIENT_PROTO(types)::NotImplemented;
  VLCLIENT_RPC_PROCEDURES(VLCLIENT_MANAGER)
#undef VLCLIENT_MANAGER
};
Managers& ServerManagers();

}  // namespace vlclient::rpc
