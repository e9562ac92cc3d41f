// The remote-desktop channel engine. The channel's server end lives inside the RDP
// server process, so a relay there forwards every channel read and write, one
// SOCK_SEQPACKET packet each, over <run>/vlchnl/relay.sock. The engine listens on that
// socket, takes each relay's session from the kernel's word on its process (SO_PEERCRED
// pid through the session layer; the relay cannot name one) and admits it only for a
// remote session and for root or the session's user; a second relay for a session is
// refused.
//
// One worker thread per engine runs an epoll loop: the listening socket, every relay and
// an eventfd that wakes it for queued closures. Arming and terminating a client's reads
// are closures run on the worker, so every read and its cancellation stay on one thread.
// A packet longer than a chunk, or a relay that goes away, drops the message being put
// together; a relay that goes away also tells the device manager that the session's
// readers are gone. A read error other than the engine's own cancellation leaves the
// client silent until its session is deleted.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine.h"

// An auto-reset event.
class CVLChnlSignal {
 public:
  void Set();
  // True when set within ms (and resets it).
  bool Wait(ULONG ms);

 private:
  std::mutex m_m;
  std::condition_variable m_cv;
  bool m_set = false;
};

class CVLServerVCEngine;

class CVLVCClient : public CVLVCClientBase {
 public:
  CVLVCClient(CVLServerVCEngine& engine, ULONG session);
  ~CVLVCClient() override;

  // Queues the arming of reads on the worker.
  void Initialize() override;
  HRESULT InitWait(ULONG ms) override;
  HRESULT TermWait(ULONG ms) override;
  HRESULT WriteChannelData(const BYTE* data, ULONG length) override;
  VLCHNL_PEER_CRED PeerCredentials() override;
  // Queues the end of reads on the worker.
  void Terminate();

  // The chunk writer: one packet per chunk of the message.
  BOOL CitrixVirtualChannelWrite(const BYTE* data, ULONG length, ULONG* written);

 private:
  friend class CVLServerVCEngine;
  // On the worker: a relay for this session is attached, or reads end.
  void Attach(int fd, const VLCHNL_PEER_CRED& peer);
  void Detach(bool cancelled);
  bool SendPacket(const BYTE* data, ULONG length);

  CVLServerVCEngine& m_engine;
  std::mutex m_fdLock;  // below every other lock
  int m_fd = -1;        // the relay (owned by the engine)
  VLCHNL_PEER_CRED m_peer;
  bool m_silent = false;
  CVLChnlSignal m_init, m_term;
};

class CVLServerVCEngine : public CVLServerVCEngineBase {
 public:
  // socketPath empty: <run>/vlchnl/relay.sock.
  explicit CVLServerVCEngine(IVLChnlEventSink* manager, std::string socketPath = {});
  ~CVLServerVCEngine() override;

  HRESULT AddSession(ULONG session) override;
  bool DeleteSession(ULONG session) override;
  HRESULT StartMessageHandling();
  void StopMessageHandling();

  // Whether a relay for session is admitted.
  bool HasRelay(ULONG session);
  // S_OK when the relay socket listens.
  HRESULT ListenStatus() const { return m_listenStatus; }
  const std::string& SocketPath() const { return m_socketPath; }
  static std::string DefaultSocketPath();
  // Runs fn on the worker thread.
  void Queue(std::function<void()> fn);

 private:
  friend class CVLVCClient;
  struct Relay {
    int fd = -1;
    VLCHNL_PEER_CRED peer;
    CVLVCClient* client = nullptr;
  };

  void DisconnectClient(ULONG session, CVLVCClientBase* client);
  HRESULT Listen();
  void MessageHandling();
  void OnAccept();
  void OnRelay(int fd, uint32_t events);
  void DropRelay(std::map<ULONG, Relay>::iterator it);
  // On the worker: the client of session takes the session's relay, if one is there.
  void AttachClient(CVLVCClient* client);
  void DetachClient(CVLVCClient* client, bool cancelled);

  std::string m_socketPath;
  HRESULT m_listenStatus = E_FAIL;
  int m_listen = -1, m_epoll = -1, m_wake = -1;
  std::thread m_worker;
  bool m_running = false;
  std::mutex m_queueLock;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;
  std::mutex m_relayLock;  // after the engine lock, before a client's fd lock
  std::map<ULONG, Relay> m_relays;
  std::map<ULONG, CVLVCClient*> m_waiting;  // clients without a relay yet
  std::set<CVLVCClient*> m_live;            // clients not yet destroyed
};
