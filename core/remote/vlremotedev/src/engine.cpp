// The server channel engine base; see engine.h.
#include "engine.h"

#include <cassert>
#include <cstring>
#include <string>

#include "vlcommon/asn.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"

// ---- Lock order ----

namespace {
// Per-thread counts of locks held, indexed by level 1 to 3; index 0 is unused. A level may be held
// several times.
thread_local int t_held[4] = {0, 0, 0, 0};  // locks held per level
}

// Fails when any level above l is held. For example, a thread holding a Client lock (3) that
// enters Engine (2) gets false. Entering the same level again is allowed. The count rises even on
// failure, so Leave stays balanced.
bool VlChnlLockOrder::Enter(VlChnlLockLevel level) {
  const int l = static_cast<int>(level);
  bool ok = true;
  for (int higher = l + 1; higher <= 3; ++higher)
    if (t_held[higher] > 0) ok = false;
  assert(ok && "remote-session channel locks taken out of order (manager, engine, client)");
  ++t_held[l];
  return ok;
}

void VlChnlLockOrder::Leave(VlChnlLockLevel level) {
  int& n = t_held[static_cast<int>(level)];
  // Never drops below zero, even on an unmatched Leave.
  if (n > 0) --n;
}

CVLChnlLockScope::CVLChnlLockScope(CSimpleLockObject& obj, VlChnlLockLevel level) : m_obj(obj), m_level(level) {
  // The order is recorded before locking, so a debug build asserts before a possible deadlock
  // rather than hanging in it.
  VlChnlLockOrder::Enter(level);
  m_obj.Lock();
}

CVLChnlLockScope::~CVLChnlLockScope() {
  m_obj.Unlock();
  VlChnlLockOrder::Leave(m_level);
}

// ---- CVLTSEvent ----

void CVLTSEvent::Initialize(VlChnlMessageCallback callback, void* context, ULONG session) {
  std::lock_guard<std::mutex> g(m_lock);
  // Swapping with an empty vector also releases the old buffer's capacity, which clear() would
  // keep.
  std::vector<BYTE>().swap(m_message);
  m_callback = callback;
  m_context = context;
  m_session = session;
}

void CVLTSEvent::Adopt(std::vector<BYTE>&& message) {
  std::lock_guard<std::mutex> g(m_lock);
  m_message = std::move(message);
}

HRESULT CVLTSEvent::CreateMessage(ULONG size, ULONG capacity, const BYTE* data) {
  VL_TRACE_SCOPE_L("CVLTSEvent::CreateMessage", 3);
  if (size && !data) return E_POINTER;
  std::lock_guard<std::mutex> g(m_lock);
  try {
    std::vector<BYTE> m;
    // Reserves the larger of capacity and size: size 10 with capacity 0 reserves 10, and with
    // capacity 100 reserves 100. Building into a local vector and swapping leaves the old message
    // intact on bad_alloc.
    m.reserve(capacity > size ? capacity : size);
    m.assign(data, data + size);
    m_message.swap(m);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  _vlScope.Trace(0, "Size %d, TSize %d, pMessage 0x%p", static_cast<int>(size), static_cast<int>(capacity),
                 static_cast<void*>(m_message.data()));
  return S_OK;
}

HRESULT CVLTSEvent::AppendData(ULONG size, const BYTE* data) {
  if (size && !data) return E_POINTER;
  std::lock_guard<std::mutex> g(m_lock);
  // Keeps the total within a ULONG, because Length casts the size to one. With 0xFFFFFFF0 bytes
  // stored, appending 0x20 bytes is refused.
  if (size > 0xFFFFFFFFu - m_message.size()) return E_OUTOFMEMORY;
  try {
    m_message.insert(m_message.end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

ULONG CVLTSEvent::Length() {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<ULONG>(m_message.size());
}

// Copies the callback state and takes the message out under the lock, then calls the callback
// without the lock. A second OnEvent therefore delivers an empty message.
HRESULT CVLTSEvent::OnEvent() {
  VlChnlMessageCallback cb;
  void* ctx;
  ULONG session;
  std::vector<BYTE> message;
  {
    std::lock_guard<std::mutex> g(m_lock);
    cb = m_callback;
    ctx = m_context;
    session = m_session;
    message.swap(m_message);
  }
  if (cb) cb(session, ctx, message.data(), static_cast<ULONG>(message.size()));
  return S_OK;
}

// ---- CVLVCClientBase ----

CVLVCClientBase::CVLVCClientBase(CVLServerVCEngineBase& engine, ULONG session)
    : m_buffer{}, m_session(session), m_pool(engine.Pool()), m_callback(&CVLServerVCEngineBase::StaticMessageCallback),
      m_context(&engine) {}

CVLVCClientBase::~CVLVCClientBase() = default;

void CVLVCClientBase::ReadVirtualChannel(ULONG length) {
  VL_TRACE_SCOPE_L("CVLVCClient::ReadVirtualChannel", 3);
  // Clamped to the size of m_buffer, so Feed never reads past it.
  if (length > kChunkBytes) length = kChunkBytes;
  {
    CVLChnlLockScope g(*this, VlChnlLockLevel::Client);
    // The assembler runs under the client lock. Each finished message becomes a new event carrying
    // this client's callback, the engine as context and the session, and is posted to the engine's
    // delivery pool.
    m_assembler.Feed(m_buffer, length, [&](std::vector<BYTE>&& message) {
      vl::ComObject<CVLTSEvent>* ev = nullptr;
      if (FAILED(vl::ComObject<CVLTSEvent>::CreateInstance(&ev))) {
        _vlScope.Trace(0, "Message lost: out of memory");
        return;
      }
      // hold owns the creation reference and releases it when the lambda ends.
      vl::ComPtr<IVLEvent> hold(static_cast<IVLEvent*>(ev));
      ev->Initialize(m_callback, m_context, m_session);
      ev->Adopt(std::move(message));
      // When Post refuses the event, the message is lost and only traced.
      if (!m_pool.Post(hold.Get())) _vlScope.Trace(0, "Message lost: the delivery thread did not take it");
    });
  }
  // The next read is armed after the client lock has been released.
  Initialize();
}

void CVLVCClientBase::SetClientInfo(const CRYPTOAPI_BLOB* payload) {
  VL_TRACE_SCOPE("CVLVCClientBase::SetClientInfo");
  CVLChnlLockScope g(*this, VlChnlLockLevel::Client);
  // A null payload is read as zero bytes. A failure is only traced, and the kind is traced either
  // way.
  HRESULT hr = VlChnlReadClientInfo(payload ? payload->pbData : nullptr, payload ? payload->cbData : 0, m_peer);
  if (FAILED(hr)) _vlScope.TraceResult("Peer record refused", hr);
  _vlScope.Trace(0, "Client type is %d", static_cast<int>(m_peer.dwKind));
}

VLCHNL_CLIENT_INFO CVLVCClientBase::ClientInfo() {
  CVLChnlLockScope g(*this, VlChnlLockLevel::Client);
  return m_peer;
}

// ---- CVLServerVCEngineBase ----

void VlChnlTraceInitWait(HRESULT hr) {
  // Uses the AddSession scope name because AddSessionWith calls it after a failed InitWait.
  VL_TRACE_SCOPE("CVLServerVCEngine::AddSession");
  _vlScope.Trace(0, "Some error waiting channel ready event. Output is 0x%X", static_cast<unsigned>(hr));
}

CVLServerVCEngineBase::CVLServerVCEngineBase(IVLChnlEventSink* manager)
    : m_pool(std::make_unique<CVLThreadPool>(1, u"{45C3F524-2BC1-430e-9E0E-F2D8D3FFE160}")), m_manager(manager) {
  // The server's own record is serialised once here. AddSessionWith sends it in every CONNECT.
  VLCHNL_CLIENT_INFO own = VlChnlServerInfo();
  VlChnlWriteClientInfo(own, m_serverInfo);
}

CVLServerVCEngineBase::~CVLServerVCEngineBase() {
  DeleteAllSessions();
  // Messages still queued find no client; the map outlives the pool.
  m_pool.reset();
}

void CVLServerVCEngineBase::SetKioskGate(IVLChnlKioskGate* gate) {
  CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
  m_gate = gate;
}

// The trampoline that every CVLTSEvent of this engine calls. It catches everything so that no
// exception escapes onto the delivery thread.
void CVLServerVCEngineBase::StaticMessageCallback(ULONG session, void* engine, const BYTE* bytes, ULONG length) {
  VL_TRACE_SCOPE("CVLServerVCEngine::__MessageCallback");
  _vlScope.Trace(0, "Message came. Size is %d, Session %d", static_cast<int>(length), static_cast<int>(session));
  try {
    static_cast<CVLServerVCEngineBase*>(engine)->MessageCallback(session, bytes, length);
  } catch (...) {
    _vlScope.Trace(0, "Message callback failed");
  }
}

void CVLServerVCEngineBase::MessageCallback(ULONG session, const BYTE* bytes, ULONG length) {
  VL_TRACE_SCOPE("CVLServerVCEngineBase::MessageCallback");
  ULONG type = 0;
  CHeapBlob payload;
  HRESULT hr = VlChnlReadMessage(bytes, length, type, payload);
  if (FAILED(hr)) {
    _vlScope.TraceResult("Message dropped", hr);
    // An E_INVALIDARG together with a type above VLCHNL_MSG_LAST is additionally traced as an
    // unknown message.
    if (hr == E_INVALIDARG && type > VLCHNL_MSG_LAST) _vlScope.Trace(0, "Unknown message...");
    return;
  }
  hr = CallbackStub(session, type, &payload);
  _vlScope.TraceResult("CallbackStub", hr);
}

HRESULT CVLServerVCEngineBase::CallbackStub(ULONG session, ULONG type, const CRYPTOAPI_BLOB* payload) {
  VL_TRACE_SCOPE("CVLServerVCEngineBase::CallbackStub");
  try {
    _vlScope.Trace(0, "Session is %d, Message is %d", static_cast<int>(session), static_cast<int>(type));
    if (payload) _vlScope.Trace(0, "Message size is %d", static_cast<int>(payload->cbData));
    switch (type) {
      case VLCHNL_MSG_EVENT: {
        CVLOperEvent ev;
        HRESULT hr = ev.Decode(payload);
        if (FAILED(hr)) _vlScope.TraceResult("Event payload", hr);
        // The session id is stamped from the channel's session, not from the payload. The sink is
        // called without the engine lock held.
        ev.Header().SessionID = static_cast<LONG>(session);
        if (m_manager) m_manager->NotifyDeviceManger(&ev.Header(), ev.Count(), ev.Params());
        return S_OK;
      }
      case VLCHNL_MSG_CONNECT: {
        _vlScope.Trace(0, "Connection request from the client. Size is %d",
                       static_cast<int>(payload ? payload->cbData : 0));
        // The engine lock is taken first; SetClientInfo then takes the client lock, keeping the
        // Engine-then-Client order. An unknown session gives ERROR_FILE_NOT_FOUND.
        CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
        auto it = m_sessions.find(session);
        if (it == m_sessions.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        it->second->SetClientInfo(payload);
        return S_OK;
      }
      case VLCHNL_MSG_KIOSK_ACCOUNT: {
        CVLAsnSequence seq;
        // The payload must decode as a sequence, from which two strings are read: the user and the
        // password.
        if (!payload || !seq.Decode(payload)) return CRYPT_E_ASN1_BADTAG;
        std::u16string user, password;
        seq.ReadString(user).ReadString(password);
        VLCHNL_PEER_CRED peer;
        IVLChnlKioskGate* gate;
        {
          // The peer credentials and the gate are copied under the engine lock. The gate itself is
          // called outside it.
          CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
          auto it = m_sessions.find(session);
          if (it == m_sessions.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
          peer = it->second->PeerCredentials();
          gate = m_gate;
        }
        HRESULT hr = gate ? gate->SetKioskAccount(session, peer, user.c_str(), password.c_str()) : E_ACCESSDENIED;
        SecureZeroMemory(password.data(), password.size() * sizeof(char16_t));
        _vlScope.TraceResult("SetKioskAccount", hr);
        // S_OK whatever the gate decided; the caller only traces the result.
        return S_OK;
      }
      default:
        // Unknown types are ignored with S_OK after a trace.
        _vlScope.Trace(0, "Unknown message...");
        return S_OK;
    }
  } catch (const vl::com_error& e) {
    _vlScope.TraceResult("CallbackStub", e.Error());
    return e.Error();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CVLServerVCEngineBase::Send(ULONG session, ULONG type, const CRYPTOAPI_BLOB* payload) {
  VL_TRACE_SCOPE("CVLServerVCEngineBase::Send");
  try {
    CHeapBlob msg;
    // Frames type and payload into one message, which is then written whole to the session's
    // client.
    VlChnlBuildMessage(type, payload, msg);
    return WriteChannelData(session, msg.pbData, msg.cbData);
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CVLServerVCEngineBase::WriteChannelData(ULONG session, const BYTE* bytes, ULONG length) {
  CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
  auto it = m_sessions.find(session);
  if (it == m_sessions.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // The client's write runs while the engine lock is held.
  return it->second->WriteChannelData(bytes, length);
}

bool CVLServerVCEngineBase::HasSession(ULONG session) {
  CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
  return m_sessions.count(session) != 0;
}

bool CVLServerVCEngineBase::PeerInfo(ULONG session, VLCHNL_CLIENT_INFO& out) {
  CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
  auto it = m_sessions.find(session);
  if (it == m_sessions.end()) return false;
  out = it->second->ClientInfo();
  return true;
}

void CVLServerVCEngineBase::DeleteAllSessions() {
  CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
  for (auto& [session, client] : m_sessions) delete client;
  m_sessions.clear();
}

// A copy of the session ids, which may already be stale when the caller uses it.
std::vector<ULONG> CVLServerVCEngineBase::Sessions() {
  CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
  std::vector<ULONG> out;
  for (auto& [session, client] : m_sessions) out.push_back(session);
  return out;
}

void CVLVCClientBase::DropPartialMessage() {
  CVLChnlLockScope g(*this, VlChnlLockLevel::Client);
  m_assembler.Reset();
}

// The disconnect is sent while the session is still in the map, so it reaches its client. A failed
// send is only traced, and the removal goes on.
bool CVLServerVCEngineBase::RemoveSession(ULONG session, bool sendDisconnect,
                                          const std::function<void(CVLVCClientBase*)>& before) {
  VL_TRACE_SCOPE("CVLServerVCEngineBase::DeleteSession");
  CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
  auto it = m_sessions.find(session);
  if (it == m_sessions.end()) return false;
  if (sendDisconnect) {
    HRESULT hr = Send(session, VLCHNL_MSG_DISCONNECT, nullptr);
    if (FAILED(hr)) _vlScope.TraceResult("Disconnect", hr);
  }
  // The hook sees the client after the disconnect message and before the client is deleted and
  // erased.
  if (before) before(it->second);
  delete it->second;
  m_sessions.erase(it);
  return true;
}
