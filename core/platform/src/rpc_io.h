// Frame input and output of the local RPC transport (shared by its client and server).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vlplatform/alloc.h"
#include "vlplatform/rpc.h"

namespace vl::rpc {

// Memory of frame buffers and decoded arguments is wiped when it is given back.
template <class T>
struct WipeAlloc {
  using value_type = T;
  WipeAlloc() = default;
  template <class U>
  WipeAlloc(const WipeAlloc<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) {
    SecureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  friend bool operator==(const WipeAlloc&, const WipeAlloc&) { return true; }
};
using Bytes = std::vector<uint8_t, WipeAlloc<uint8_t>>;

// Sets every out argument of a call to 0 or null, freeing client blocks already in them
// when free is set.
void ResetOutArgs(const Interface& iface, const Procedure& proc, void* const* slots, bool free);

// Wipes a buffer and empties it, keeping its capacity for the next frame.
void ResetBuffer(Bytes& b);
void ResetBuffer(std::vector<uint8_t>& b);

// Writes the whole buffer: one send per frame, continued after short counts and EINTR;
// the first send carries fds (SCM_RIGHTS).
bool WriteAll(int fd, const void* p, size_t n, const int* fds = nullptr, unsigned fdCount = 0);
// Reads exactly n bytes. 1: read; 0: end of stream before the first byte; -1: error,
// time-out or end of stream inside.
int ReadAll(int fd, void* p, size_t n);

// One frame into out: header followed by body.
void BuildFrame(Bytes& out, wire::Kind kind, const Interface* iface, uint32_t opnum, uint32_t callId, uint8_t flags,
                const uint8_t* body, size_t bodySize, uint16_t descriptors = 0);
// Reads one frame. ERROR_SUCCESS; ERROR_HANDLE_EOF when the stream ended cleanly before
// a header; RPC_S_PROTOCOL_ERROR for a header that breaks the framing (magic, version,
// kind, descriptors, body over maxBody: the body is then not read); RPC_S_CALL_FAILED when the
// stream fails or ends inside a frame.
DWORD ReadFrame(int fd, wire::FrameHeader& h, Bytes& body, uint32_t maxBody);

// <run>/rpc; created with mode 0755 by the system account. ERROR_ACCESS_DENIED when it
// exists with another owner or writable by others.
DWORD EnsureEndpointDir(bool create, std::string& dir);
// Whether an endpoint name is a user's, "u<uid>/<name>" (uid gets the number).
bool UserEndpointForm(const std::string& endpoint, uid_t* uid = nullptr);
// For a server's user endpoint: dir, the endpoint folder (<run>/rpc), becomes the user's
// folder. That folder must be the one the system account made (MakeUserEndpointFolder):
// a real folder owned by uid, writable by its owner alone, and uid must be this
// process's. RPC_S_INVALID_ENDPOINT_FORMAT for another form, ERROR_ACCESS_DENIED otherwise.
DWORD UserEndpointFolder(const std::string& endpoint, std::string& dir);

}  // namespace vl::rpc
