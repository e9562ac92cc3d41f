// Local RPC ("ncalrpc") over Unix stream sockets.
//
// Public API of libvlplatform.so: everything in this header is exported.
//
// Endpoints are sockets at <run>/rpc/<endpoint>, in a folder only the system account
// writes; the socket itself is open to every local user. A live server holds
// <run>/rpc/<endpoint>.lock; a second server gets RPC_S_DUPLICATE_ENDPOINT, and the socket
// of a dead one is replaced.
//
// An interface is one table (Interface): identity, endpoint, the user allocator of each
// half, and its procedures with their signatures (kind, direction, sizing parameter).
// Client stubs and the server dispatch both run from that table: the caller hands an
// array of slots, each pointing at one argument of the procedure's typed form:
//
//   kind         in                     out            in,out
//   U32          ULONG                  ULONG*         -
//   Guid         GUID                   -              -
//   WString      const WCHAR*           WCHAR**        -
//   String8      const char*            char**         -
//   Bytes        const BYTE*            BYTE**         BYTE*
//   GuidArray    const GUID*            GUID**         -
//   WStringArray const WCHAR* const*    -              -
//
// A procedure may take descriptors (ProcDescriptors in its flags): they travel with the
// request frame as SCM_RIGHTS, their number in the header, and its manager takes them
// with TakeCallDescriptor; what it leaves is closed when the call ends.
//
// Arrays are sized by an earlier 32-bit parameter (its 1-based index in Param::size).
// In pointers must not be null (RPC_X_NULL_REF_POINTER). Out strings and arrays are
// unique pointers: null when the server returns nothing, and then their count is 0;
// the client half allocates them with the interface's client allocator.
//
// Threads: the server reads requests on one thread as their bytes arrive; a whole request
// runs its manager and writes its reply on a worker of the server's own; a client's
// calling thread writes and reads its own call, with a connection of its own (idle
// connections of a binding are reused). An account's connections, the request bytes it
// has in flight and the time a request may take to arrive are limited (ServerOptions).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "vlplatform/api.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"
VL_PLATFORM_API_BEGIN

using RPC_STATUS = int32_t;
using error_status_t = uint32_t;
using RPC_BINDING_HANDLE = void*;
using handle_t = RPC_BINDING_HANDLE;

constexpr ULONG RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr ULONG RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr ULONG RPC_C_AUTHN_WINNT = 10;
constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;

namespace vl::rpc {

// ---------------------------------------------------------------------------------------
// Wire format. Every integer is little-endian. A frame is a header and body_length bytes.
//   request     body: the in parameters in order
//   reply       body: the 32-bit returned status, then the out parameters in order
//   fault       body: the 32-bit RPC status of the failed call
//   management  opnum 0 asks whether the server listens; the reply body is its status
// Parameter encodings: 32-bit value; GUID as 16 bytes (Data1..3 little-endian, then
// Data4); string: 32-bit count of units including the terminating NUL, then the units;
// array: 32-bit count, then the elements; out string or array: 32-bit referent (0 null,
// 1 present), then the value when present.
// Descriptors: a request's are attached to its bytes (SCM_RIGHTS) and counted in
// descriptors; a frame whose count is not what arrived with it, or over what its
// procedure takes, is refused (RPC_X_BAD_STUB_DATA) and every descriptor closed. Other
// frames carry none.
namespace wire {

constexpr uint32_t kMagic = 0x43505256;  // "VRPC"
constexpr uint16_t kProtocolVersion = 2;
constexpr uint32_t kDefaultMaxBody = 64u << 20;
constexpr unsigned kMaxDescriptors = 4;  // with one request

enum class Kind : uint8_t { Request = 1, Reply = 2, Fault = 3, Management = 4 };
constexpr uint8_t kFlagAsync = 0x01;  // the procedure is asynchronous

struct FrameHeader {
  uint32_t magic;
  uint16_t version;
  uint8_t kind;
  uint8_t flags;
  uint8_t iface[16];  // interface UUID in GUID wire order
  uint16_t ifMajor;
  uint16_t ifMinor;
  uint32_t opnum;
  uint32_t callId;
  uint32_t bodyLength;
  uint16_t descriptors;  // attached to the frame
  uint16_t reserved;     // 0
};
static_assert(sizeof(FrameHeader) == 44);
static_assert(offsetof(FrameHeader, magic) == 0);
static_assert(offsetof(FrameHeader, version) == 4);
static_assert(offsetof(FrameHeader, kind) == 6);
static_assert(offsetof(FrameHeader, flags) == 7);
static_assert(offsetof(FrameHeader, iface) == 8);
static_assert(offsetof(FrameHeader, ifMajor) == 24);
static_assert(offsetof(FrameHeader, ifMinor) == 26);
static_assert(offsetof(FrameHeader, opnum) == 28);
static_assert(offsetof(FrameHeader, callId) == 32);
static_assert(offsetof(FrameHeader, bodyLength) == 36);
static_assert(offsetof(FrameHeader, descriptors) == 40);
static_assert(offsetof(FrameHeader, reserved) == 42);
constexpr size_t kHeaderSize = sizeof(FrameHeader);

}  // namespace wire

// An RPC failure raised by a client stub (or thrown by a manager to fault its call).
class RpcException : public std::exception {
 public:
  explicit RpcException(DWORD code) noexcept : code_(code) {}
  DWORD Code() const noexcept { return code_; }
  const char* what() const noexcept override { return "RPC exception"; }

 private:
  DWORD code_;
};

// ---------------------------------------------------------------------------------------
// Interface tables.
enum class ParamKind : uint8_t { U32, Guid, WString, String8, Bytes, GuidArray, WStringArray };
enum class Dir : uint8_t { In = 1, Out = 2, InOut = 3 };

struct Param {
  ParamKind kind;
  Dir dir;
  uint8_t size;  // 1-based index of the sizing parameter of an array, 0 for none
};

constexpr uint32_t kProcAsync = 0x1;       // asynchronous procedure
constexpr uint32_t kProcCommStatus = 0x2;  // RPC failures come back as the returned status
// The descriptors a procedure takes with its request (at most wire::kMaxDescriptors).
constexpr uint32_t ProcDescriptors(uint32_t n) { return (n & 0xF) << 8; }
constexpr unsigned DescriptorsOf(uint32_t flags) { return (flags >> 8) & 0xF; }

struct Procedure {
  uint32_t opnum;
  const char* name;
  const Param* params;
  uint32_t paramCount;
  uint32_t flags;
};

struct UserAllocator {
  void* (*alloc)(size_t);
  void (*free)(void*);  // wipes the block
};

struct Interface {
  GUID uuid;
  uint16_t major;
  uint16_t minor;
  const char* endpoint;
  UserAllocator clientAlloc;
  UserAllocator serverAlloc;
  const Procedure* procs;  // in opnum order
  uint32_t procCount;
};

// Runs the manager of one procedure: h is the call's server binding, slots as above.
using Invoker = error_status_t (*)(handle_t h, void** slots);
struct DispatchTable {
  const Interface* iface;
  const Invoker* invokers;  // procCount entries
};

// ERROR_SUCCESS when every array's sizing parameter is an earlier 32-bit parameter with
// the same direction (an in,out array: an in one) and the opnums run 0..n-1.
DWORD ValidateInterface(const Interface& iface);

// The row of one procedure in table notation, e.g.
// "p1 in wide string; p2 in 32-bit; p3 out 32-bit; p4 out bytes[p3]", or "none".
std::string DescribeParams(const Procedure& proc);

// ---------------------------------------------------------------------------------------
// Codec over the signatures (used by the client and the server, and by the fuzzers).
// Encoding the in parameters (client): throws RpcException(RPC_X_NULL_REF_POINTER).
void EncodeRequest(const Procedure& proc, void* const* slots, std::vector<uint8_t>& out);
// Decoding a reply body (client): writes the status and the out arguments; on
// RPC_X_BAD_STUB_DATA every out argument is reset (nothing allocated is left behind).
DWORD DecodeReply(const Interface& iface, const Procedure& proc, const uint8_t* body, size_t size,
                  void* const* slots, error_status_t& status);

// The server's view of one decoded request: storage for every argument and the slots.
class RequestFrame {
 public:
  RequestFrame();
  ~RequestFrame();
  RequestFrame(const RequestFrame&) = delete;
  RequestFrame& operator=(const RequestFrame&) = delete;
  // RPC_X_BAD_STUB_DATA for a body that does not match the signature.
  DWORD Decode(const Interface& iface, const Procedure& proc, const uint8_t* body, size_t size);
  void** Slots();
  // Reply body: status, then the out arguments; frees what the manager allocated.
  void EncodeReply(error_status_t status, std::vector<uint8_t>& out);
  // Frees what the manager allocated without encoding.
  void Release();

 private:
  struct Impl;
  Impl* impl_;
};

// ---------------------------------------------------------------------------------------
// Server.
struct ServerOptions {
  unsigned minThreads = 1;
  unsigned maxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;  // concurrent calls; more get RPC_S_SERVER_TOO_BUSY
  uint32_t maxBody = wire::kDefaultMaxBody;  // a request frame's body; the procedure's own bound is lower
  unsigned ioTimeoutMs = 10000;      // a reply not written within this closes its connection
  unsigned frameTimeoutMs = 5000;    // a request not whole this long after its first byte: closed
  unsigned maxConnectionsPerUid = 256;  // open connections of one uid (the system account: no limit)
  size_t maxBufferedPerUid = size_t{256} << 20;  // request bytes held for one uid's unfinished frames
  unsigned workerIdleMs = 10000;     // a worker idle this long ends (minThreads stay)
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stops listening, waits for the calls, closes the endpoint
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the endpoint's socket. RPC_S_DUPLICATE_ENDPOINT when a live server holds it,
  // ERROR_ACCESS_DENIED when the folder is not the system account's alone.
  DWORD UseEndpoint(const std::string& endpoint);
  DWORD RegisterInterface(const DispatchTable& table);
  DWORD UnregisterInterface(const Interface& iface);
  // Starts the threads; returns at once. RPC_S_ALREADY_LISTENING, RPC_S_NO_PROTSEQS_REGISTERED.
  DWORD Listen();
  // New calls are refused from now on; running ones finish.
  DWORD StopListening();
  // Waits until listening stopped and every running call has ended. RPC_S_NOT_LISTENING
  // when the server never listened.
  DWORD WaitListen();
  bool IsListening() const;
  // Calls in progress (for tests and the management query).
  unsigned ActiveCalls() const;

  struct Impl;

 private:
  Impl* impl_;
};

// The Windows call forms of the caller's identity: impersonate the caller of the call in
// progress on this thread, and revert.
RPC_STATUS ImpersonateClient(handle_t h);
RPC_STATUS RevertToSelf(handle_t h);

// Descriptor i of the request of the call in progress on this thread, now the caller's
// to close; -1 when the request brought no such descriptor or it was taken.
int TakeCallDescriptor(unsigned i);

// ---------------------------------------------------------------------------------------
// Client.
// Calls procedure opnum over binding h. Returns the procedure's status; an RPC failure is
// raised as RpcException, or returned as the status for kProcCommStatus procedures.
error_status_t ClientCall(handle_t h, const Interface& iface, uint32_t opnum, void** slots);

// The requests this thread makes while the scope lives carry copies of fds (at most
// wire::kMaxDescriptors; the caller keeps its own).
class CallDescriptorsScope {
 public:
  CallDescriptorsScope(const int* fds, unsigned count) noexcept;
  ~CallDescriptorsScope();
  CallDescriptorsScope(const CallDescriptorsScope&) = delete;
  CallDescriptorsScope& operator=(const CallDescriptorsScope&) = delete;

 private:
  const int* prevFds_;
  unsigned prevCount_;
};

// The binding only talks to a server running as uid (checked at each connect with the
// server socket's credentials); ERROR_ACCESS_DENIED otherwise.
RPC_STATUS BindingRequireServerUid(handle_t h, uid_t uid);
// Upper bound of a reply body that this binding accepts (default wire::kDefaultMaxBody).
RPC_STATUS BindingSetMaxReply(handle_t h, uint32_t maxBody);
// The socket path an endpoint name maps to.
std::string EndpointPath(const std::string& endpoint);
// A user's own endpoint folder, <run>/rpc/u<uid>/ (mode 0755, owner uid), made by the
// system account (ERROR_ACCESS_DENIED for any other caller, and for a folder that another
// account owns). Win32 error codes; *dir gets the path.
DWORD MakeUserEndpointFolder(uid_t uid, std::string* dir = nullptr);

}  // namespace vl::rpc

// The Windows forms of the client functions. String bindings are
// "[uuid@]ncalrpc:[[endpoint[,options]]]"; only "ncalrpc" is supported.
RPC_STATUS RpcStringBindingComposeW(const WCHAR* objUuid, const WCHAR* protseq, const WCHAR* networkAddr,
                                    const WCHAR* endpoint, const WCHAR* options, WCHAR** stringBinding);
RPC_STATUS RpcStringFreeW(WCHAR** s);
RPC_STATUS RpcBindingFromStringBindingW(const WCHAR* stringBinding, RPC_BINDING_HANDLE* binding);
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);
// Authentication levels 0 to 6 are accepted (every local call is private).
RPC_STATUS RpcBindingSetAuthInfoW(RPC_BINDING_HANDLE binding, const WCHAR* principal, ULONG level, ULONG service,
                                  void* identity, ULONG authz);
// Fills in the interface's endpoint when the binding names none.
RPC_STATUS RpcEpResolveBinding(RPC_BINDING_HANDLE binding, const vl::rpc::Interface& iface);
// RPC_S_OK when the binding's server listens, else RPC_S_NOT_LISTENING.
RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding);
RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding);
RPC_STATUS RpcRevertToSelf();
VL_PLATFORM_API_END
