/*
 * Carries data-callback events between processes. CVLMarshalPacket encodes the mailslot name,
 * callback number and optional session key that CVLDataCallback writes when it custom-marshals
 * IVLDataCallback for CLSID_VLCallbackProxy. The vlcallback functions look up each export by name
 * in one lazily loaded callback library and call it under vl::Guard. CVLDataCallback::OnEvent
 * wraps an event in a CVLEvent and queues it with SendCallbackMessage. CVLEvent::OnEvent later
 * hands that event to its owner's IVLInternalCallback, the same interface OnMessage uses for
 * events that arrive encoded, and CVLSubscribeParams encodes and decodes subscription parameters
 * in a fixed field order.
 */
#include "vlcommon/datacallback.h"


#include <string>

#include "vlcommon/asn.h"
#include "vlcommon/libhelper.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/text.h"

using vl::ThrowHr;

// ---- the marshal packet ----

void CVLMarshalPacket::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  seq.AddString(mailslotName).AddULong(callbackNumber);
  // An empty key is left out rather than encoded, which is why Decode accepts a sequence of two or
  // three items.
  if (!sessionKey.IsEmpty()) seq.AddBlob(sessionKey);
  if (!seq.Encode(out)) ThrowHr(vl::kCryptBadEncode);
}

HRESULT CVLMarshalPacket::Decode(const CRYPTOAPI_BLOB* packet, DWORD maxSize) {
  return vl::Guard([&]() -> HRESULT {
    // The size limit is checked before any parsing, so an oversized packet is rejected without
    // being decoded.
    if (!packet || packet->cbData > maxSize) return NTE_BAD_DATA;
    CVLAsnSequence seq;
    if (!seq.Decode(packet) || seq.Count() < 2 || seq.Count() > 3) return NTE_BAD_DATA;
    CVLWStrBlob name;
    CVLUIntBlob number;
    if (!name.DecodeFrom(seq.Item(0), X509_ANY_STRING)) return NTE_BAD_DATA;
    // The number must be one to four bytes so that it fits the ULONG callbackNumber; an empty
    // integer is rejected as well.
    if (!number.DecodeFrom(seq.Item(1), X509_MULTI_BYTE_UINT) || number.cbData == 0 || number.cbData > 4)
      return NTE_BAD_DATA;
    CHeapBlob key;
    if (seq.Count() == 3) {
      // Moves past the name and the number so that NextOctets reads the third item as the key.
      seq.Next();
      seq.Next();
      const BYTE* p = nullptr;
      DWORD cb = 0;
      if (!seq.NextOctets(p, cb)) return NTE_BAD_DATA;
      key.Set(cb, p);
    }
    // Members are written only after every item has been read, so a rejected packet leaves the
    // previous values in place.
    mailslotName = name.Value();
    callbackNumber = number.Value();
    sessionKey.Swap(key);
    return S_OK;
  });
}

// ---- binding the transport ----

namespace vlcallback {

void* CVLCallbackBinder::Proc(const char* name) {
  VL_TRACE_SCOPE("GetCallbackDllProc");
  if (!name) ThrowHr(E_INVALIDARG);
  // m_module caches the loaded handle and stays null until the first successful load.
  void* module = m_module.load();
  if (!module) {
    LibHelper::CDLLLoader loader;
    HRESULT hr = LibHelper::LoadModule(m_path, loader);
    if (FAILED(hr)) {
      _vlScope.TraceResult(m_path.c_str(), hr);
      ThrowHr(hr);
    }
    void* expected = nullptr;
    module = loader.Detach();
    // Two first calls at once: the loser's handle is only one more library reference.
    if (!m_module.compare_exchange_strong(expected, module)) {
      vl::UnloadModule(module);
      module = expected;
    }
  }
  void* p = vl::ModuleProc(module, name);
  // Falls back to the wide-character export, e.g. "GetMailslotName" and then "GetMailslotNameW".
  if (!p) p = vl::ModuleProc(module, (std::string(name) + "W").c_str());
  if (!p) {
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    _vlScope.TraceResult(name, hr);
    ThrowHr(hr);
  }
  return p;
}

CVLCallbackBinder& Binder() {
  // Ends with the module (a module can be unloaded); the library it loaded stays loaded
  // for the life of the process.
  static CVLCallbackBinder binder(vl::U8(MakeSystemPath(kLibraryFileName)));
  return binder;
}

void* GetCallbackDllProc(const char* name) { return Binder().Proc(name); }

namespace {
template <class Fn, class... Args>
HRESULT CallExport(const char* name, Args... args) {
  // A missing export throws inside the guarded call, so it comes back as the guard's HRESULT, just
  // as a failure of the export itself does.
  return vl::Guard([&]() -> HRESULT { return reinterpret_cast<Fn>(GetCallbackDllProc(name))(args...); });
}
template <class Fn>
void CallVoidExport(const char* name) {
  // The guard's result is discarded, so a failure here is silent to the caller.
  vl::Guard([&] { reinterpret_cast<Fn>(GetCallbackDllProc(name))(); });
}
}  // namespace

HRESULT InitInprocCallback() { return CallExport<PFN_InitInprocCallback>("InitInprocCallback"); }
void TermInprocCallback() { CallVoidExport<PFN_TermInprocCallback>("TermInprocCallback"); }
HRESULT SendCallbackMessage(IUnknown* item) {
  return CallExport<PFN_SendCallbackMessage>("SendCallbackMessage", item);
}
HRESULT InitOutprocCallback() { return CallExport<PFN_InitOutprocCallback>("InitOutprocCallback"); }
void TermOutprocCallback() { CallVoidExport<PFN_TermOutprocCallback>("TermOutprocCallback"); }
HRESULT RegisterCallback(IVLCallbackStub* object) {
  return CallExport<PFN_RegisterCallback>("RegisterCallback", object);
}
HRESULT UnregisterCallback(IVLCallbackStub* object) {
  return CallExport<PFN_UnregisterCallback>("UnregisterCallback", object);
}
HRESULT GetCallbackIdentifier(IVLCallbackStub* object, ULONG* number) {
  return CallExport<PFN_GetCallbackIdentifier>("GetCallbackIdentifier", object, number);
}
HRESULT GetMailslotName(std::u16string& name) {
  return vl::Guard([&]() -> HRESULT {
    auto fn = reinterpret_cast<PFN_GetMailslotName>(GetCallbackDllProc("GetMailslotName"));
    WCHAR* text = nullptr;
    HRESULT hr = fn(&text);
    // A null text on success gives an empty name, and the buffer is freed whatever the result.
    if (SUCCEEDED(hr)) name = text ? std::u16string(text) : std::u16string();
    CoTaskMemFree(text);
    return hr;
  });
}
HRESULT SubscribeToOutprocEvents(IVLCallbackStub* object) {
  return CallExport<PFN_SubscribeToOutprocEvents>("SubscribeToOutprocEvents", object);
}
HRESULT UnsubscribeFromOutprocEvents(IVLCallbackStub* object) {
  return CallExport<PFN_UnsubscribeFromOutprocEvents>("UnsubscribeFromOutprocEvents", object);
}

}  // namespace vlcallback

// ---- CVLDataCallback ----

namespace {
// Only a destination on another machine is refused; in-process and local contexts are accepted.
bool RefusedContext(DWORD destContext) { return (destContext & MSHCTX_DIFFERENTMACHINE) != 0; }
}  // namespace

HRESULT CVLDataCallback::OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLDataCallback::OnEvent");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComObject<CVLEvent>* item = nullptr;
    HRESULT hr = vl::ComObject<CVLEvent>::CreateInstance(&item);
    if (FAILED(hr)) return hr;
    // keep owns the new object's reference, so an early return below releases it.
    vl::ComPtr<IUnknown> keep(static_cast<IVLEvent*>(item));
    // Init gets this object's IUnknown as owner, and CVLEvent::OnEvent later asks that owner for
    // IVLInternalCallback.
    hr = item->Init(GetUnknown(), header, count, params);
    if (FAILED(hr)) return hr;
    vl::ComPtr<IUnknown> unk;
    hr = keep->QueryInterface(IID_PPV_ARGS(&unk));
    if (FAILED(hr)) return hr;
    return vlcallback::SendCallbackMessage(unk.Get());
  });
  if (FAILED(hr)) _vlScope.TraceResult("Event not queued", hr);
  return hr;
}

HRESULT CVLDataCallback::OnMessage(const CRYPTOAPI_BLOB* encodedEvent) {
  VL_TRACE_SCOPE("CVLDataCallback::OnMessage");
  return vl::Guard([&]() -> HRESULT {
    CVLOperEvent ev;
    HRESULT hr = ev.Decode(encodedEvent);  // decoded where it lies
    // Any result other than S_OK counts as a failed decode, including success codes such as
    // S_FALSE.
    if (hr != S_OK) {
      // Not an event: dropped, never delivered as an empty one.
      if (SUCCEEDED(hr)) hr = NTE_BAD_DATA;
      _vlScope.Trace(0, "Dropped %u bytes that are not an event, result: 0x%08X",
                     encodedEvent ? static_cast<unsigned>(encodedEvent->cbData) : 0u,
                     static_cast<unsigned>(hr));
      return hr;
    }
    vl::ComPtr<IVLInternalCallback> internal;
    // Decoded events go to this object's own IVLInternalCallback, the same interface that queued
    // CVLEvent objects use.
    if (FAILED(GetUnknown()->QueryInterface(IID_PPV_ARGS(&internal))) || !internal) return E_POINTER;
    return internal->InternalOnEvent(&ev.Header(), ev.Count(), ev.Params());
  });
}

// Both this and GetMarshalSizeMax answer only for IVLDataCallback and refuse cross-machine
// contexts, matching the checks in MarshalInterface.
HRESULT CVLDataCallback::GetUnmarshalClass(REFIID riid, DWORD destContext, CLSID* pCid) {
  if (!pCid) return E_POINTER;
  if (riid != IID_IVLDataCallback) return E_NOINTERFACE;
  if (RefusedContext(destContext)) return E_INVALIDARG;
  *pCid = CLSID_VLCallbackProxy;
  return S_OK;
}

HRESULT CVLDataCallback::GetMarshalSizeMax(REFIID riid, DWORD destContext, DWORD* pSize) {
  if (!pSize) return E_POINTER;
  if (riid != IID_IVLDataCallback) return E_NOINTERFACE;
  if (RefusedContext(destContext)) return E_INVALIDARG;
  *pSize = kMarshalPacketSizeMax;
  return S_OK;
}

HRESULT CVLDataCallback::MarshalInterface(CHeapBlob& stream, REFIID riid, DWORD destContext, DWORD) {
  VL_TRACE_SCOPE("CVLDataCallback::MarshalInterface");
  if (riid != IID_IVLDataCallback) return E_NOINTERFACE;
  if (RefusedContext(destContext)) return E_INVALIDARG;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLMarshalPacket packet;
    VLCHECK(vlcallback::GetMailslotName(packet.mailslotName));
    vl::ComPtr<IVLCallbackStub> stub;
    VLCHECK(GetUnknown()->QueryInterface(IID_PPV_ARGS(&stub)));
    VLCHECK(vlcallback::GetCallbackIdentifier(stub.Get(), &packet.callbackNumber));
    {
      CSimpleLockScope l(m_lock);
      packet.sessionKey = m_sessionKey;
    }
    CHeapBlob bytes;
    packet.Encode(bytes);
    // The packet's copy of the key is wiped once it is encoded, leaving the key only in the
    // encoded bytes.
    packet.sessionKey.FreeSecure();
    // stream is replaced only after encoding succeeds; on any failure it keeps its prior contents.
    stream.Swap(bytes);
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLDataCallback::UnmarshalInterface(const CRYPTOAPI_BLOB*, REFIID, void** ppv) {
  // Always fails with E_NOTIMPL, after clearing *ppv when one is given.
  if (ppv) *ppv = nullptr;
  return E_NOTIMPL;
}

// ---- CVLEvent ----

HRESULT CVLEvent::Init(IUnknown* owner, const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLEvent::Init");
  CSimpleLockScope l(m_lock);
  // A repeated Init replaces the earlier event and owner.
  delete m_pEvent;
  m_pEvent = nullptr;
  m_owner = owner;
  HRESULT hr = vl::Guard([&] { m_pEvent = new CVLOperEvent(header, count, params); });
  // A failure of the guarded allocation that surfaces as E_UNEXPECTED is reported as
  // E_OUTOFMEMORY.
  if (hr == E_UNEXPECTED) hr = E_OUTOFMEMORY;
  return hr;
}

HRESULT CVLEvent::OnEvent() {
  VL_TRACE_SCOPE("CVLEvent::OnEvent");
  return vl::Guard([&]() -> HRESULT {
    CSimpleLockScope l(m_lock);
    // Without an owner, because Init never ran or FinalRelease has run, there is nowhere to
    // deliver the event.
    if (!m_owner) return E_FAIL;
    vl::ComPtr<IVLInternalCallback> internal;
    if (FAILED(m_owner->QueryInterface(IID_PPV_ARGS(&internal))) || !internal) return E_POINTER;
    // A missing event, as after a failed allocation in Init, is delivered as an empty one.
    if (!m_pEvent) return internal->InternalOnEvent(nullptr, 0, nullptr);
    return internal->InternalOnEvent(&m_pEvent->Header(), m_pEvent->Count(), m_pEvent->Params());
  });
}

void CVLEvent::FinalRelease() {
  CSimpleLockScope l(m_lock);
  delete m_pEvent;
  m_pEvent = nullptr;
  // Drops the owner reference together with the event, under the same lock that OnEvent uses.
  m_owner.Reset();
}

// ---- CVLSubscribeParams ----

CVLSubscribeParams::CVLSubscribeParams(const CRYPTOAPI_BLOB* encoded) : OP_PARAMS_SUBSCRIBE{} {
  CVLAsnSequence seq;
  // Undecodable input leaves every field zero from the OP_PARAMS_SUBSCRIBE{} initialiser; fields
  // are read in the same order Encode writes them.
  if (!encoded || !seq.Decode(encoded)) return;
  seq.ReadULong(adClientLevel).ReadULong(ProcessID).ReadGUID(SubscribeUID);
}

void CVLSubscribeParams::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  seq.AddULong(adClientLevel).AddULong(ProcessID).AddGuid(SubscribeUID);
  if (!seq.Encode(out)) ThrowHr(vl::kCryptBadEncode);
}
