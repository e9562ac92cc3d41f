// The base of the server channel engines: the sessions of one engine, each with its
// client object that reads chunks and puts messages together; one delivery thread per
// engine that reads each finished message and dispatches it by type; and writes to a
// session's client.
//
// Lock order: the device manager's lock, then an engine's lock, then a client's lock.
// VlChnlLockOrder tracks the levels a thread holds and, in a debug build, asserts that
// no lock of a lower level is taken while a higher one is held. The delivery thread
// holds no engine lock when it calls into the device manager.
//
// The kiosk-account message never sets an account by itself: the engine hands the
// session and the channel peer's credentials to an IVLChnlKioskGate, which decides.
// Without a gate the account is refused (E_ACCESSDENIED).
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vlchnl.h"
#include "vlcommon/ivlevent.h"
#include "vlcommon/lock.h"
#include "vlcommon/operevent.h"
#include "vlcommon/threads.h"
#include "vlplatform/comobj.h"

// ---- Lock order ----
enum class VlChnlLockLevel { Manager = 1, Engine = 2, Client = 3 };
struct VlChnlLockOrder {
  // Records that this thread takes a lock of level; false (and an assertion in a debug
  // build) when it already holds a higher level.
  static bool Enter(VlChnlLockLevel level);
  static void Leave(VlChnlLockLevel level);
};
// Takes obj's lock at level, checking the order.
class CVLChnlLockScope {
 public:
  CVLChnlLockScope(CSimpleLockObject& obj, VlChnlLockLevel level);
  ~CVLChnlLockScope();
  CVLChnlLockScope(const CVLChnlLockScope&) = delete;
  CVLChnlLockScope& operator=(const CVLChnlLockScope&) = delete;

 private:
  CSimpleLockObject& m_obj;
  VlChnlLockLevel m_level;
};

// ---- Outside parties ----

// Receives the events taken out of the channel (the remote-session device manager).
struct IVLChnlEventSink {
  virtual HRESULT NotifyDeviceManger(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) = 0;
  // The transport of a session's channel went away: the session's readers are gone.
  virtual void ChannelLost(ULONG /*session*/) {}

 protected:
  ~IVLChnlEventSink() = default;
};

// Who holds the channel's other end, from the kernel (SO_PEERCRED), never from the peer.
struct VLCHNL_PEER_CRED {
  bool valid = false;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Decides a kiosk account sent over a session's channel and passes it on to the kiosk
// account control when it is allowed.
struct IVLChnlKioskGate {
  virtual HRESULT SetKioskAccount(ULONG session, const VLCHNL_PEER_CRED& peer, const WCHAR* user,
                                  const WCHAR* password) = 0;

 protected:
  ~IVLChnlKioskGate() = default;
};

// ---- The message travelling to the delivery thread ----

struct IVLMessage : IUnknown {
  VL_INTERFACE_ID("D7FA610F-6DCB-46F7-9EC0-300EFA74E57A");
  virtual HRESULT CreateMessage(ULONG size, ULONG capacity, const BYTE* data) = 0;
  virtual HRESULT AppendData(ULONG size, const BYTE* data) = 0;
};

using VlChnlMessageCallback = void (*)(ULONG session, void* context, const BYTE* bytes, ULONG length);

class CVLTSEvent : public vl::ComClass<CVLTSEvent, IVLEvent, IVLMessage> {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  // Drops any old message and stores callback, context and session.
  void Initialize(VlChnlMessageCallback callback, void* context, ULONG session);
  // Takes the bytes of a finished message.
  void Adopt(std::vector<BYTE>&& message);

  // IVLMessage. A capacity of 0 means the size. The buffer grows geometrically.
  HRESULT CreateMessage(ULONG size, ULONG capacity, const BYTE* data) override;
  HRESULT AppendData(ULONG size, const BYTE* data) override;
  // IVLEvent: calls the callback with the message; runs on the delivery thread.
  HRESULT OnEvent() override;

  ULONG Length();

 private:
  std::mutex m_lock;
  VlChnlMessageCallback m_callback = nullptr;
  void* m_context = nullptr;
  std::vector<BYTE> m_message;
  ULONG m_session = 0;
};

class CVLServerVCEngineBase;

// ---- One session's client ----

class CVLVCClientBase : public CSimpleLockObject {
 public:
  CVLVCClientBase(CVLServerVCEngineBase& engine, ULONG session);
  ~CVLVCClientBase() override;

  // Arms the next read.
  virtual void Initialize() = 0;
  virtual HRESULT InitWait(ULONG) { return S_OK; }
  virtual HRESULT TermWait(ULONG) { return S_OK; }
  virtual HRESULT WriteChannelData(const BYTE* data, ULONG length) = 0;
  // The kernel's word on the channel's other end; invalid when the transport has none.
  virtual VLCHNL_PEER_CRED PeerCredentials() { return {}; }

  // Takes the chunk of length bytes just read into ReadBuffer(): puts messages together
  // (a finished one is posted to the delivery thread), then arms the next read.
  void ReadVirtualChannel(ULONG length);
  BYTE* ReadBuffer() { return m_buffer; }
  static constexpr ULONG kReadBytes = kChunkBytes;

  // Clears the peer record and reads payload into it.
  void SetClientInfo(const CRYPTOAPI_BLOB* payload);
  // Drops the message being put together (its transport lost it).
  void DropPartialMessage();
  VLCHNL_CLIENT_INFO ClientInfo();
  ULONG Session() const { return m_session; }

 private:
  BYTE m_buffer[kChunkBytes];
  ULONG m_session;
  CVLChnlAssembler m_assembler;  // the message being put together
  CVLThreadPool& m_pool;
  VlChnlMessageCallback m_callback;
  void* m_context;
  VLCHNL_CLIENT_INFO m_peer{};
};

// ---- The engine ----

// How long AddSession waits for a session's channel to be ready.
constexpr ULONG kInitWaitMs = 10000;
void VlChnlTraceInitWait(HRESULT hr);

class CVLServerVCEngineBase : public CSimpleLockObject {
 public:
  explicit CVLServerVCEngineBase(IVLChnlEventSink* manager);
  ~CVLServerVCEngineBase() override;

  virtual HRESULT AddSession(ULONG session) = 0;
  virtual bool DeleteSession(ULONG session) = 0;

  void SetKioskGate(IVLChnlKioskGate* gate);
  // Reads a finished message and dispatches it; the result is traced.
  void MessageCallback(ULONG session, const BYTE* bytes, ULONG length);
  HRESULT CallbackStub(ULONG session, ULONG type, const CRYPTOAPI_BLOB* payload);
  HRESULT Send(ULONG session, ULONG type, const CRYPTOAPI_BLOB* payload);
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the session has no client.
  HRESULT WriteChannelData(ULONG session, const BYTE* bytes, ULONG length);
  // The callback every CVLTSEvent of this engine carries (context: the engine).
  static void StaticMessageCallback(ULONG session, void* engine, const BYTE* bytes, ULONG length);

  bool HasSession(ULONG session);
  // The peer record of a session's client; false when the session has none.
  bool PeerInfo(ULONG session, VLCHNL_CLIENT_INFO& out);
  CVLThreadPool& Pool() { return *m_pool; }
  const CHeapBlob& ServerInfo() const { return m_serverInfo; }

 protected:
  // The session skeleton the engines share: AddSessionWith creates the client with
  // create (under the engine lock), stores it, sends the server record and deletes the
  // session again when that fails. RemoveSession takes the client out and deletes it;
  // false when the session was not there.
  template <class Create>
  HRESULT AddSessionWith(ULONG session, Create&& create) {
    CVLVCClientBase* armed = nullptr;
    {
      CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
      auto it = m_sessions.find(session);
      if (it != m_sessions.end()) {
        delete it->second;
        m_sessions.erase(it);
      }
      CVLVCClientBase* client = nullptr;
      HRESULT hr = create(client);
      if (FAILED(hr) || !client) return FAILED(hr) ? hr : E_FAIL;
      m_sessions[session] = client;
      client->Initialize();
      armed = client;
    }
    // Outside the engine lock; the caller (the device manager) serialises the sessions.
    HRESULT wait = armed->InitWait(kInitWaitMs);
    if (FAILED(wait)) VlChnlTraceInitWait(wait);
    HRESULT hr = Send(session, VLCHNL_MSG_CONNECT, &m_serverInfo);
    if (FAILED(hr)) DeleteSession(session);
    return hr;
  }
  // before runs after the disconnect message, with the engine lock held.
  bool RemoveSession(ULONG session, bool sendDisconnect,
                     const std::function<void(CVLVCClientBase*)>& before = {});
  std::vector<ULONG> Sessions();
  // Deletes every client (the engine lock is taken).
  void DeleteAllSessions();
  IVLChnlEventSink* Manager() const { return m_manager; }

 private:
  std::unique_ptr<CVLThreadPool> m_pool;
  std::map<ULONG, CVLVCClientBase*> m_sessions;
  IVLChnlEventSink* m_manager;
  IVLChnlKioskGate* m_gate = nullptr;
  CHeapBlob m_serverInfo;
};
