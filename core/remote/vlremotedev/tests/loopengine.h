// A channel engine over a loopback transport: each session's client owns one end of a
// socketpair(AF_UNIX, SOCK_SEQPACKET) and reads chunks from it on a thread of its own;
// the test holds the other end (PeerEnd) and plays the remote-session client.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "remote/vlremotedev/src/engine.h"

class CVLLoopClient : public CVLVCClientBase {
 public:
  CVLLoopClient(CVLServerVCEngineBase& engine, ULONG session, int fd) : CVLVCClientBase(engine, session), m_fd(fd) {
    m_reader = std::thread([this] {
      for (;;) {
        ssize_t n = recv(m_fd, ReadBuffer(), kReadBytes, 0);
        if (n <= 0) return;
        ReadVirtualChannel(static_cast<ULONG>(n));
      }
    });
  }
  ~CVLLoopClient() override {
    shutdown(m_fd, SHUT_RDWR);
    m_reader.join();
    close(m_fd);
  }
  void Initialize() override {}
  HRESULT WriteChannelData(const BYTE* data, ULONG length) override {
    return send(m_fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) ? S_OK : E_FAIL;
  }
  VLCHNL_PEER_CRED PeerCredentials() override {
    ucred c{};
    socklen_t len = sizeof c;
    VLCHNL_PEER_CRED out;
    if (getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &c, &len) == 0) out = {true, c.pid, c.uid, c.gid};
    return out;
  }

 private:
  int m_fd;
  std::thread m_reader;
};

class CVLLoopEngine : public CVLServerVCEngineBase {
 public:
  using CVLServerVCEngineBase::CVLServerVCEngineBase;
  ~CVLLoopEngine() override {
    for (auto& [s, fd] : m_peers) close(fd);
  }
  HRESULT AddSession(ULONG session) override {
    return AddSessionWith(session, [&](CVLVCClientBase*& client) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return E_FAIL;
      client = new CVLLoopClient(*this, session, sv[0]);
      std::lock_guard<std::mutex> g(m_peerLock);
      if (m_peers.count(session)) close(m_peers[session]);
      m_peers[session] = sv[1];
      return S_OK;
    });
  }
  bool DeleteSession(ULONG session) override { return RemoveSession(session, true); }
  // The remote end of a session's channel.
  int PeerEnd(ULONG session) {
    std::lock_guard<std::mutex> g(m_peerLock);
    return m_peers.count(session) ? m_peers[session] : -1;
  }

 private:
  std::mutex m_peerLock;
  std::map<ULONG, int> m_peers;
};
