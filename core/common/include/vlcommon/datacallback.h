// Data callbacks: the objects through which services hand events back to clients, the
// marshal packet that names such an object to another process, the item that carries
// one event to the callback transport's in-process thread, and the binding of the
// callback transport library (libvlcallback.so).
//
// In-process: a service calls IVLDataCallback::OnEvent; the object copies the event into
// a CVLEvent and queues it with the transport's SendCallbackMessage; the transport's
// thread calls IVLEvent::OnEvent, which reaches IVLInternalCallback::InternalOnEvent.
//
// Another process: nothing crosses as COM. The client marshals the object by value with
// CVLDataCallback::MarshalInterface into a packet (CVLMarshalPacket: mailslot name,
// callback number, optional session key), sends the packet's bytes with its request,
// and the service side builds its proxy from them. Each event comes back as a datagram
// that the transport's reader hands to IVLCallbackStub::OnMessage, which decodes it
// (CVLOperEvent::Decode) and calls InternalOnEvent. Bytes that do not decode are traced
// and dropped: they never reach InternalOnEvent.
//
// The transport is loaded at first use from the configured library folder by absolute
// path (MakeSystemPath("libvlcallback.so"), i.e. vl::paths::ModuleDir()) and never
// unloaded; each export is bound by name (the name, then the name with "W").
#pragma once
#include <atomic>
#include <string>

#include "vlcommon/cryptblob.h"
#include "vlcommon/ivlevent.h"
#include "vlcommon/lock.h"
#include "vlcommon/operevent.h"
#include "vlplatform/com.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"

struct IVLDataCallback : IUnknown {
  VL_INTERFACE_ID("46410E01-7092-11D3-8B82-0090270750C4");
  virtual HRESULT OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) = 0;
};

struct IVLInternalCallback : IUnknown {
  VL_INTERFACE_ID("6D6FA73B-5CD9-47C0-87A0-B15EB44A22B8");
  virtual HRESULT InternalOnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) = 0;
  virtual HRESULT StartListening() = 0;
  virtual HRESULT StopListening() = 0;
};

struct IVLCallbackStub : IUnknown {
  VL_INTERFACE_ID("68FABC13-FC4A-4F2A-8F12-8381A34DA40E");
  virtual HRESULT OnMessage(const CRYPTOAPI_BLOB* encodedEvent) = 0;
};

inline constexpr IID IID_IVLDataCallback = vl::IidOf<IVLDataCallback>();
inline constexpr IID IID_IVLInternalCallback = vl::IidOf<IVLInternalCallback>();
inline constexpr IID IID_IVLCallbackStub = vl::IidOf<IVLCallbackStub>();

// The class the receiver of a packet builds (the callback proxy of the transport).
inline constexpr CLSID CLSID_VLCallbackProxy = vl::GuidLiteral("D5088E18-0F7C-4A53-8666-A4F24D18626F");

// Marshalling destination contexts and flags.
constexpr DWORD MSHCTX_LOCAL = 0;
constexpr DWORD MSHCTX_NOSHAREDMEM = 1;
constexpr DWORD MSHCTX_DIFFERENTMACHINE = 2;
constexpr DWORD MSHCTX_INPROC = 3;
constexpr DWORD MSHLFLAGS_NORMAL = 0;

// The largest packet (what GetMarshalSizeMax announces).
constexpr DWORD kMarshalPacketSizeMax = 268;

// The marshal packet, a wire format: SEQUENCE OF ANY { mailslot name (BMPString),
// callback number (unsigned INTEGER of 4 bytes), [session key (OCTET STRING)] }.
struct CVLMarshalPacket {
  std::u16string mailslotName;  // "{GUID}" as the transport's GetMailslotName gives it
  ULONG callbackNumber = 0;
  CHeapBlob sessionKey;         // empty: no third item

  // The packet's bytes into out (replaced). Throws its COM error.
  void Encode(CHeapBlob& out) const;
  // S_OK; NTE_BAD_DATA for bytes that are not a packet of 2 or 3 items (a string, a
  // number of at most 4 bytes, an OCTET STRING) or longer than maxSize (a reader that
  // takes packets with a wrapped session key allows more).
  HRESULT Decode(const CRYPTOAPI_BLOB* packet, DWORD maxSize = kMarshalPacketSizeMax);
};

// The callback transport's exports (C linkage), as bound by name.
extern "C" {
using PFN_InitInprocCallback = HRESULT (*)();
using PFN_TermInprocCallback = void (*)();
using PFN_SendCallbackMessage = HRESULT (*)(IUnknown* item);
using PFN_InitOutprocCallback = HRESULT (*)();
using PFN_TermOutprocCallback = void (*)();
using PFN_RegisterCallback = HRESULT (*)(IVLCallbackStub* object);
using PFN_UnregisterCallback = HRESULT (*)(IVLCallbackStub* object);
using PFN_GetCallbackIdentifier = HRESULT (*)(IVLCallbackStub* object, ULONG* number);
using PFN_GetMailslotName = HRESULT (*)(WCHAR** name);  // CoTaskMem string
using PFN_SubscribeToOutprocEvents = HRESULT (*)(IVLCallbackStub* object);
using PFN_UnsubscribeFromOutprocEvents = HRESULT (*)(IVLCallbackStub* object);
}

namespace vlcallback {

constexpr char16_t kLibraryFileName[] = u"libvlcallback.so";

// One loaded copy of a library bound by export name; the handle, once loaded, is kept
// for the life of the process (never unloaded).
class CVLCallbackBinder {
 public:
  explicit CVLCallbackBinder(std::string absolutePath) : m_path(std::move(absolutePath)) {}
  // The export's address. Throws E_INVALIDARG for a null name, the loader's error
  // (HRESULT_FROM_WIN32 of ERROR_MOD_NOT_FOUND / ERROR_BAD_FORMAT) for the library,
  // HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) for the export.
  void* Proc(const char* name);
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  std::atomic<void*> m_module{nullptr};
};

// The module-wide binder of the transport (path fixed at first use).
CVLCallbackBinder& Binder();
// The export's address from the module-wide binder; throws as CVLCallbackBinder::Proc.
void* GetCallbackDllProc(const char* name);

// Wrappers: bind, call, and turn a raised error into its HRESULT.
HRESULT InitInprocCallback();
void TermInprocCallback();
HRESULT SendCallbackMessage(IUnknown* item);
HRESULT InitOutprocCallback();
void TermOutprocCallback();
HRESULT RegisterCallback(IVLCallbackStub* object);
HRESULT UnregisterCallback(IVLCallbackStub* object);
HRESULT GetCallbackIdentifier(IVLCallbackStub* object, ULONG* number);
// The process's mailslot name as a string.
HRESULT GetMailslotName(std::u16string& name);
HRESULT SubscribeToOutprocEvents(IVLCallbackStub* object);
HRESULT UnsubscribeFromOutprocEvents(IVLCallbackStub* object);

}  // namespace vlcallback

// The base of every callback object. Subclasses implement InternalOnEvent (delivery),
// StartListening and StopListening (subscription switches), and may answer further
// interfaces from QueryInterfaceFallback. Create with vl::CreateComInstance<Subclass>.
class CVLDataCallback
    : public vl::ComClass<CVLDataCallback, IVLDataCallback, IVLInternalCallback, IVLCallbackStub> {
 public:
  virtual ~CVLDataCallback() = default;

  // IVLDataCallback (a caller in this process): copies the event into a CVLEvent and
  // queues it for the transport's in-process thread; S_OK once queued.
  HRESULT OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override;
  // IVLCallbackStub (the transport's reader): decodes and calls InternalOnEvent on the
  // calling thread. Undecodable bytes are traced and dropped with their decoding error.
  HRESULT OnMessage(const CRYPTOAPI_BLOB* encodedEvent) override;

  // Marshalling by value, for IVLDataCallback only. A destination context with bit 1
  // set (another machine, in-process) gives E_INVALIDARG; any other interface
  // E_NOINTERFACE (there is no standard marshaler between processes here).
  HRESULT GetUnmarshalClass(REFIID riid, DWORD destContext, CLSID* pCid);
  HRESULT GetMarshalSizeMax(REFIID riid, DWORD destContext, DWORD* pSize);
  // Writes the packet to stream (replaced): the transport's mailslot name, this
  // object's callback number (it must be registered), the session key when one is held.
  HRESULT MarshalInterface(CHeapBlob& stream, REFIID riid, DWORD destContext, DWORD mshlflags = MSHLFLAGS_NORMAL);
  HRESULT UnmarshalInterface(const CRYPTOAPI_BLOB*, REFIID, void** ppv);
  HRESULT ReleaseMarshalData(const CRYPTOAPI_BLOB*) { return S_OK; }
  HRESULT DisconnectObject(DWORD) { return S_OK; }

  // Answers interfaces after the three listed ones (none here).
  virtual HRESULT QueryInterfaceFallback(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  CVLDataCallback() = default;
  CSimpleLockObject m_lock;
  CHeapBlob m_sessionKey;  // written into the packet when not empty
};

// One event on its way to the in-process thread: a deep copy and a counted reference
// to the callback object that must receive it.
class CVLEvent : public vl::ComClass<CVLEvent, IVLEvent> {
 public:
  // Drops what it held, references owner and copies the event. E_OUTOFMEMORY.
  HRESULT Init(IUnknown* owner, const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);
  // E_FAIL without an owner; E_POINTER when the owner has no IVLInternalCallback;
  // otherwise the result of InternalOnEvent.
  HRESULT OnEvent() override;
  void FinalRelease();

 private:
  CSimpleLockObject m_lock;
  CVLOperEvent* m_pEvent = nullptr;
  vl::ComPtr<IUnknown> m_owner;
};

// The subscription record a client sends with a request.
struct OP_PARAMS_SUBSCRIBE {
  ULONG adClientLevel;
  ULONG ProcessID;
  GUID SubscribeUID;
};
static_assert(sizeof(OP_PARAMS_SUBSCRIBE) == 24);

// Its decoded form: built from SEQUENCE OF ANY { unsigned INTEGER, unsigned INTEGER,
// GUID (16-byte OCTET STRING) }; a null or undecodable blob leaves all three zero.
class CVLSubscribeParams : public OP_PARAMS_SUBSCRIBE {
 public:
  explicit CVLSubscribeParams(const CRYPTOAPI_BLOB* encoded = nullptr);
  virtual ~CVLSubscribeParams() = default;
  // The record's DER form into out (replaced).
  void Encode(CHeapBlob& out) const;
};
