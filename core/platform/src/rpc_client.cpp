// RPC client: bindings, string bindings, and the call path of the stubs.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "rpc_io.h"
#include "vlplatform/rpc.h"
#include "vlplatform/text.h"

namespace vl::rpc {

namespace {

constexpr uint32_t kBindingMagic = 0x444E4942;  // "BIND"

// The descriptors of this thread's requests (CallDescriptorsScope).
thread_local const int* t_sendFds = nullptr;
thread_local unsigned t_sendCount = 0;

struct Binding {
  uint32_t magic = kBindingMagic;
  std::string objUuid;
  std::string endpoint;
  std::string options;
  ULONG authLevel = RPC_C_AUTHN_LEVEL_DEFAULT;
  uid_t serverUid = static_cast<uid_t>(-1);
  uint32_t maxReply = wire::kDefaultMaxBody;
  std::atomic<uint32_t> callId{1};
  std::mutex m;
  std::vector<int> idle;

  ~Binding() {
    for (int fd : idle) ::close(fd);
    magic = 0;
  }
};

Binding* FromHandle(handle_t h) {
  auto* b = static_cast<Binding*>(h);
  return b && b->magic == kBindingMagic ? b : nullptr;
}

// A connection for one call: an idle one that is still open, or a new one.
DWORD Acquire(Binding& b, int& out) {
  {
    std::lock_guard<std::mutex> g(b.m);
    while (!b.idle.empty()) {
      int fd = b.idle.back();
      b.idle.pop_back();
      pollfd p{fd, POLLIN, 0};
      // An idle connection has nothing to read: readable means closed by the server.
      if (poll(&p, 1, 0) == 0) {
        out = fd;
        return ERROR_SUCCESS;
      }
      ::close(fd);
    }
  }
  if (b.endpoint.empty()) return RPC_S_NO_ENDPOINT_FOUND;
  std::string path = EndpointPath(b.endpoint);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_OUTOFMEMORY;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return RPC_S_SERVER_UNAVAILABLE;
  }
  if (b.serverUid != static_cast<uid_t>(-1)) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != b.serverUid) {
      ::close(fd);
      return ERROR_ACCESS_DENIED;
    }
  }
  out = fd;
  return ERROR_SUCCESS;
}

void Release(Binding& b, int fd) {
  std::lock_guard<std::mutex> g(b.m);
  b.idle.push_back(fd);
}

// Sends one frame and reads its answer. On success reply holds the answer's header and
// body and the connection is kept; any transport failure closes it.
DWORD Transact(Binding& b, wire::Kind kind, const Interface* iface, uint32_t opnum, uint8_t flags,
               const std::vector<uint8_t>& body, wire::FrameHeader& h, Bytes& reply, const int* fds = nullptr,
               unsigned fdCount = 0) {
  if (fdCount > wire::kMaxDescriptors) return ERROR_INVALID_PARAMETER;
  int fd = -1;
  DWORD err = Acquire(b, fd);
  if (err != ERROR_SUCCESS) return err;
  uint32_t id = b.callId.fetch_add(1);
  Bytes frame;
  BuildFrame(frame, kind, iface, opnum, id, flags, body.data(), body.size(), static_cast<uint16_t>(fdCount));
  if (!WriteAll(fd, frame.data(), frame.size(), fds, fdCount)) {
    ::close(fd);
    return RPC_S_CALL_FAILED_DNE;
  }
  ResetBuffer(frame);
  err = ReadFrame(fd, h, reply, b.maxReply);
  if (err == ERROR_SUCCESS && (h.callId != id || h.opnum != opnum ||
                               (h.kind != static_cast<uint8_t>(wire::Kind::Reply) &&
                                h.kind != static_cast<uint8_t>(wire::Kind::Fault))))
    err = RPC_S_PROTOCOL_ERROR;
  if (err == ERROR_SUCCESS && h.kind == static_cast<uint8_t>(wire::Kind::Fault) && reply.size() != 4)
    err = RPC_S_PROTOCOL_ERROR;
  if (err != ERROR_SUCCESS) {
    ::close(fd);
    return err == ERROR_HANDLE_EOF ? RPC_S_CALL_FAILED : err;
  }
  Release(b, fd);
  return ERROR_SUCCESS;
}

DWORD CallOnce(Binding& b, const Interface& iface, const Procedure& proc, void** slots, error_status_t& status) {
  std::vector<uint8_t> body;
  EncodeRequest(proc, slots, body);
  wire::FrameHeader h{};
  Bytes reply;
  uint8_t flags = (proc.flags & kProcAsync) ? wire::kFlagAsync : 0;
  DWORD err = Transact(b, wire::Kind::Request, &iface, proc.opnum, flags, body, h, reply, t_sendFds, t_sendCount);
  ResetBuffer(body);
  if (err != ERROR_SUCCESS) return err;
  if (h.kind == static_cast<uint8_t>(wire::Kind::Fault)) {
    DWORD code;
    std::memcpy(&code, reply.data(), 4);
    return code ? code : RPC_S_CALL_FAILED;
  }
  return DecodeReply(iface, proc, reply.data(), reply.size(), slots, status);
}

}  // namespace

error_status_t ClientCall(handle_t h, const Interface& iface, uint32_t opnum, void** slots) {
  if (opnum >= iface.procCount) throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
  const Procedure& proc = iface.procs[opnum];
  ResetOutArgs(iface, proc, slots, false);
  Binding* b = FromHandle(h);
  DWORD err = RPC_S_INVALID_BINDING;
  error_status_t status = 0;
  if (b) {
    try {
      err = CallOnce(*b, iface, proc, slots, status);
    } catch (const RpcException& e) {
      if (e.Code() == RPC_X_NULL_REF_POINTER) throw;
      err = e.Code();
    } catch (const std::bad_alloc&) {
      err = ERROR_OUTOFMEMORY;
    }
  }
  if (err == ERROR_SUCCESS) return status;
  ResetOutArgs(iface, proc, slots, false);
  if (proc.flags & kProcCommStatus) return err;
  throw RpcException(err);
}

CallDescriptorsScope::CallDescriptorsScope(const int* fds, unsigned count) noexcept
    : prevFds_(t_sendFds), prevCount_(t_sendCount) {
  t_sendFds = count ? fds : nullptr;
  t_sendCount = fds ? count : 0;
}

CallDescriptorsScope::~CallDescriptorsScope() {
  t_sendFds = prevFds_;
  t_sendCount = prevCount_;
}

RPC_STATUS BindingRequireServerUid(handle_t h, uid_t uid) {
  Binding* b = FromHandle(h);
  if (!b) return static_cast<RPC_STATUS>(RPC_S_INVALID_BINDING);
  b->serverUid = uid;
  return RPC_S_OK;
}

RPC_STATUS BindingSetMaxReply(handle_t h, uint32_t maxBody) {
  Binding* b = FromHandle(h);
  if (!b) return static_cast<RPC_STATUS>(RPC_S_INVALID_BINDING);
  b->maxReply = maxBody;
  return RPC_S_OK;
}

}  // namespace vl::rpc

using vl::rpc::Binding;
using vl::rpc::FromHandle;

namespace {

std::string Narrow(const WCHAR* s) { return s ? vl::Utf16ToUtf8(std::u16string_view(s)) : std::string(); }

WCHAR* CopyOut(const std::string& s) {
  std::u16string w = vl::Utf8ToUtf16(s);
  auto* p = static_cast<WCHAR*>(vl::TaggedAlloc(vl::AllocTag::Rpc, (w.size() + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return p;
}

}  // namespace

RPC_STATUS RpcStringBindingComposeW(const WCHAR* objUuid, const WCHAR* protseq, const WCHAR* networkAddr,
                                    const WCHAR* endpoint, const WCHAR* options, WCHAR** stringBinding) {
  if (!stringBinding) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  *stringBinding = nullptr;
  std::string s;
  std::string uuid = Narrow(objUuid);
  if (!uuid.empty()) s += uuid + "@";
  s += Narrow(protseq) + ":" + Narrow(networkAddr);
  std::string ep = Narrow(endpoint), op = Narrow(options);
  if (!ep.empty() || !op.empty()) s += "[" + ep + (op.empty() ? "" : "," + op) + "]";
  *stringBinding = CopyOut(s);
  return *stringBinding ? RPC_S_OK : static_cast<RPC_STATUS>(ERROR_OUTOFMEMORY);
}

RPC_STATUS RpcStringFreeW(WCHAR** s) {
  if (!s) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  vl::TaggedFree(vl::AllocTag::Rpc, *s);
  *s = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFromStringBindingW(const WCHAR* stringBinding, RPC_BINDING_HANDLE* binding) {
  if (!binding) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  *binding = nullptr;
  if (!stringBinding) return static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_BINDING);
  std::string s = Narrow(stringBinding);
  std::string uuid;
  size_t at = s.find('@');
  if (at != std::string::npos) {
    uuid = s.substr(0, at);
    if (!vl::GuidFromString(uuid, true)) return static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_BINDING);
    s.erase(0, at + 1);
  }
  size_t colon = s.find(':');
  if (colon == std::string::npos) return static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_BINDING);
  if (s.substr(0, colon) != "ncalrpc") return static_cast<RPC_STATUS>(RPC_S_PROTSEQ_NOT_SUPPORTED);
  std::string rest = s.substr(colon + 1);
  std::string ep, opts;
  size_t lb = rest.find('[');
  if (lb != std::string::npos) {
    if (rest.back() != ']') return static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_BINDING);
    std::string in = rest.substr(lb + 1, rest.size() - lb - 2);
    size_t comma = in.find(',');
    ep = in.substr(0, comma);
    if (comma != std::string::npos) opts = in.substr(comma + 1);
    if (ep.rfind("endpoint=", 0) == 0) ep.erase(0, 9);
  }
  if ((ep.find('/') != std::string::npos && !vl::rpc::UserEndpointForm(ep)) || ep == "." || ep == "..")
    return static_cast<RPC_STATUS>(RPC_S_INVALID_ENDPOINT_FORMAT);
  auto* b = new (std::nothrow) Binding;
  if (!b) return static_cast<RPC_STATUS>(ERROR_OUTOFMEMORY);
  b->objUuid = uuid;
  b->endpoint = ep;
  b->options = opts;
  *binding = b;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (!binding) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  Binding* b = FromHandle(*binding);
  if (!b) return static_cast<RPC_STATUS>(RPC_S_INVALID_BINDING);
  delete b;
  *binding = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingSetAuthInfoW(RPC_BINDING_HANDLE binding, const WCHAR*, ULONG level, ULONG, void*, ULONG) {
  Binding* b = FromHandle(binding);
  if (!b) return static_cast<RPC_STATUS>(RPC_S_INVALID_BINDING);
  if (level > RPC_C_AUTHN_LEVEL_PKT_PRIVACY) return static_cast<RPC_STATUS>(RPC_S_UNKNOWN_AUTHN_LEVEL);
  b->authLevel = level;
  return RPC_S_OK;
}

RPC_STATUS RpcEpResolveBinding(RPC_BINDING_HANDLE binding, const vl::rpc::Interface& iface) {
  Binding* b = FromHandle(binding);
  if (!b) return static_cast<RPC_STATUS>(RPC_S_INVALID_BINDING);
  std::lock_guard<std::mutex> g(b->m);
  if (b->endpoint.empty()) {
    if (!iface.endpoint || !*iface.endpoint) return static_cast<RPC_STATUS>(EPT_S_NOT_REGISTERED);
    b->endpoint = iface.endpoint;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding) {
  Binding* b = FromHandle(binding);
  if (!b) return static_cast<RPC_STATUS>(RPC_S_INVALID_BINDING);
  vl::rpc::wire::FrameHeader h{};
  vl::rpc::Bytes reply;
  DWORD err = vl::rpc::Transact(*b, vl::rpc::wire::Kind::Management, nullptr, 0, 0, {}, h, reply);
  if (err != ERROR_SUCCESS || h.kind != static_cast<uint8_t>(vl::rpc::wire::Kind::Reply) || reply.size() != 4)
    return static_cast<RPC_STATUS>(RPC_S_NOT_LISTENING);
  DWORD st;
  std::memcpy(&st, reply.data(), 4);
  return st == RPC_S_OK ? RPC_S_OK : static_cast<RPC_STATUS>(RPC_S_NOT_LISTENING);
}
