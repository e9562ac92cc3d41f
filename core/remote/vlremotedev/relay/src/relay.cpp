// The channel relay; see vlchnlrelay.h. One thread per relay waits on the channel's event
// (a descriptor under WinPR), the host socket and its own stop descriptor.
#include "vlchnlrelay/vlchnlrelay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <winpr/error.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>
#include <winpr/wtsapi.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vlplatform/paths.h"
#include "vlplatform/seqpacket.h"

// The WLog tag for every message of the relay.
#define TAG "com.veltrane.vlchnl.relay"

namespace {
constexpr char kChannelName[] = "VLCHNL";
// The host's largest message (a whole message toward a peer that takes no chunks).
constexpr size_t kMaxRecord = (4u << 20) + 65536;
// Reconnecting waits 500 ms, doubled after each connection that failed or that the host
// closed before it said anything (a refused relay), up to 30 s.
constexpr int kReconnectMs = 500;
constexpr int kReconnectMaxMs = 30000;
// How long SendToHost waits for a full socket to become writable before it gives up with
// ETIMEDOUT.
constexpr int kSendWaitMs = 5000;
}  // namespace

// One relay per attached channel. After Attach, only the relay's thread touches the socket, the
// buffers and the retry state; detach touches them only after joining it.
struct vlchnl_relay {
  HANDLE channel = nullptr;
  int channelFd = -1;  // the channel's event: readable while reads are queued
  // An eventfd that vlchnl_relay_detach writes to. Run and SendToHost both poll it to stop.
  int stopFd = -1;
  int sock = -1;
  bool heard = false;  // the host has sent something on this connection
  // The back-off between connection attempts, 500 ms up to 30000 ms. It resets to 500 as soon as
  // the host sends a record.
  int retryMs = kReconnectMs;
  bool echo = false;  // answer the peer from here
  std::string path;
  std::thread thread;
  std::vector<char> fromPeer, fromHost;

  void Run();
  bool Connect();
  void Disconnect(const char* why);
  void PeerToHost();
  void HostToPeer();
  bool SendToHost(const char* data, size_t size);
};

// Returns true at once when already connected. Each failure doubles retryMs up to the cap: 500,
// 1000, 2000, … 16000, then 30000.
bool vlchnl_relay::Connect() {
  if (sock >= 0) return true;
  int fd = -1;
  if (vl::ConnectRecordSocket(path, fd) != 0) {
    retryMs = retryMs * 2 > kReconnectMaxMs ? kReconnectMaxMs : retryMs * 2;
    return false;
  }
  sock = fd;
  // Cleared for each new connection. If the host closes it before sending anything, Disconnect
  // treats that as a refusal and backs off further.
  heard = false;
  WLog_INFO(TAG, "connected to %s", path.c_str());
  return true;
}

void vlchnl_relay::Disconnect(const char* why) {
  if (sock < 0) return;
  WLog_WARN(TAG, "host connection closed: %s", why);
  if (!heard) retryMs = retryMs * 2 > kReconnectMaxMs ? kReconnectMaxMs : retryMs * 2;
  close(sock);
  sock = -1;
}

// Retries a record that was refused with EAGAIN only while the socket becomes writable within 5 s
// and no stop is signalled. A stop or a timeout is reported as ETIMEDOUT and returns false.
bool vlchnl_relay::SendToHost(const char* data, size_t size) {
  for (;;) {
    int err = vl::SendRecord(sock, data, size);
    if (err == 0) return true;
    if (err == EAGAIN) {
      pollfd p[2] = {{sock, POLLOUT, 0}, {stopFd, POLLIN, 0}};
      if (poll(p, 2, kSendWaitMs) > 0 && !(p[1].revents & POLLIN) && (p[0].revents & POLLOUT)) continue;
      err = ETIMEDOUT;
    }
    WLog_ERR(TAG, "forwarding %zu bytes to the host failed: %d", size, err);
    return false;
  }
}

// Drains every queued channel read, first asking for the size and then reading the message. It
// returns when a read fails or reports size 0, meaning nothing is queued.
void vlchnl_relay::PeerToHost() {
  for (;;) {
    ULONG size = 0;
    // A null buffer asks for the size of the next message.
    if (!WTSVirtualChannelRead(channel, 0, nullptr, 0, &size) || size == 0) return;
    fromPeer.resize(size);
    ULONG got = 0;
    if (!WTSVirtualChannelRead(channel, 0, fromPeer.data(), size, &got)) return;
    if (echo) {
      ULONG written = 0;
      if (!WTSVirtualChannelWrite(channel, fromPeer.data(), got, &written)) WLog_ERR(TAG, "echo failed");
      continue;
    }
    // Each peer message that arrives while disconnected makes one connection attempt, whatever the
    // current back-off. A failed attempt doubles retryMs.
    if (!Connect()) {
      WLog_WARN(TAG, "no host: %lu bytes from the peer dropped", static_cast<unsigned long>(got));
      continue;
    }
    // A failed send closes the socket. The next peer message or the next loop in Run reconnects.
    if (!SendToHost(fromPeer.data(), got)) Disconnect("send failed");
  }
}

// Reads host records until ReceiveRecord reports EAGAIN. An error, or a zero-length record, closes
// the connection.
void vlchnl_relay::HostToPeer() {
  for (;;) {
    size_t n = 0;
    int err = vl::ReceiveRecord(sock, fromHost.data(), fromHost.size(), n);
    if (err == EAGAIN) return;
    if (err != 0 || n == 0) {
      Disconnect(err ? "receive failed" : "the host went away");
      return;
    }
    heard = true;
    retryMs = kReconnectMs;
    // An n larger than the buffer means the record did not fit. It is dropped, and reading goes on
    // with the connection kept.
    if (n > fromHost.size()) {
      WLog_ERR(TAG, "a host record of %zu bytes dropped", n);
      continue;
    }
    ULONG written = 0;
    if (!WTSVirtualChannelWrite(channel, fromHost.data(), static_cast<ULONG>(n), &written))
      WLog_ERR(TAG, "channel write of %zu bytes failed", n);
  }
}

// While neither connected nor in echo mode, poll times out after retryMs so that Connect is tried
// again. Otherwise poll waits without a limit.
void vlchnl_relay::Run() {
  fromHost.resize(kMaxRecord);
  for (;;) {
    if (!echo) Connect();
    pollfd p[3] = {{stopFd, POLLIN, 0}, {channelFd, POLLIN, 0}, {sock, POLLIN, 0}};
    // The socket slot is left out while there is no socket, and the check at the bottom relies on
    // count to skip it.
    const nfds_t count = sock >= 0 ? 3 : 2;
    int r = poll(p, count, sock >= 0 || echo ? -1 : retryMs);
    if (r < 0 && errno != EINTR) {
      WLog_ERR(TAG, "poll failed: %d", errno);
      return;
    }
    // Stop is checked before the channel, so no further channel data is handled once detach has
    // signalled.
    if (p[0].revents & POLLIN) return;
    if (p[1].revents & POLLIN) PeerToHost();
    // POLLHUP and POLLERR also go to HostToPeer, whose failed or empty receive then closes the
    // connection.
    if (count == 3 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) HostToPeer();
  }
}

namespace {
// *out is null before any failure return that follows the null check on out. A partly built relay
// is freed through vlchnl_relay_detach.
HRESULT Attach(HANDLE vcm, const char* socketPath, bool echo, vlchnl_relay** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!vcm) return E_INVALIDARG;
  auto* relay = new (std::nothrow) vlchnl_relay;
  if (!relay) return E_OUTOFMEMORY;
  relay->echo = echo;
  // An empty socketPath also selects the default path.
  relay->path = socketPath && *socketPath ? socketPath : vl::paths::RunDir() + "/vlchnl/relay.sock";
  relay->channel = WTSVirtualChannelOpen(vcm, WTS_CURRENT_SESSION, const_cast<char*>(kChannelName));
  if (!relay->channel) {
    delete relay;
    WLog_WARN(TAG, "the peer has not joined %s", kChannelName);
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  void* buffer = nullptr;
  DWORD bytes = 0;
  // The query returns a buffer holding the channel's event handle. The relay waits on the
  // descriptor behind that handle, and the buffer is freed whether or not the query succeeded.
  if (WTSVirtualChannelQuery(relay->channel, WTSVirtualEventHandle, &buffer, &bytes) && buffer &&
      bytes >= sizeof(HANDLE)) {
    relay->channelFd = GetEventFileDescriptor(*static_cast<HANDLE*>(buffer));
  }
  if (buffer) WTSFreeMemory(buffer);
  relay->stopFd = eventfd(0, EFD_CLOEXEC);
  if (relay->channelFd < 0 || relay->stopFd < 0) {
    WLog_ERR(TAG, "no descriptor to wait on");
    vlchnl_relay_detach(relay);
    return E_FAIL;
  }
  try {
    // The thread holds the raw pointer. The relay stays alive until detach has joined that thread.
    relay->thread = std::thread([relay] { relay->Run(); });
  } catch (...) {
    // A thread that cannot start throws, and the error is reported as E_OUTOFMEMORY.
    vlchnl_relay_detach(relay);
    return E_OUTOFMEMORY;
  }
  WLog_INFO(TAG, "%s relayed to %s", kChannelName, echo ? "itself" : relay->path.c_str());
  *out = relay;
  return S_OK;
}
}  // namespace

extern "C" HRESULT vlchnl_relay_attach(HANDLE vcm, const char* socketPath, vlchnl_relay** out) {
  return Attach(vcm, socketPath, false, out);
}

extern "C" HRESULT vlchnl_relay_attach_echo(HANDLE vcm, vlchnl_relay** out) { return Attach(vcm, nullptr, true, out); }

// Writing 1 to the eventfd wakes the thread's poll. The join comes before any descriptor is
// closed, so the thread never uses a closed one.
extern "C" HRESULT vlchnl_relay_detach(vlchnl_relay* relay) {
  if (!relay) return S_OK;
  if (relay->thread.joinable()) {
    uint64_t one = 1;
    if (write(relay->stopFd, &one, sizeof one) != sizeof one) WLog_ERR(TAG, "cannot stop the relay thread");
    relay->thread.join();
  }
  if (relay->sock >= 0) close(relay->sock);
  if (relay->stopFd >= 0) close(relay->stopFd);
  if (relay->channel) WTSVirtualChannelClose(relay->channel);
  delete relay;
  return S_OK;
}
