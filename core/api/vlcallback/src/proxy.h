// CVLCallbackProxy: a client's callback object inside a service process. Built from the
// client's marshal packet, it writes each event it receives through IVLDataCallback as
// one datagram to the client's mailslot: SEQUENCE OF ANY { callback number, OCTET STRING
// event }, the event enciphered with the packet's session key when there is one. Events
// of group 4 go out with code 0 (the client's reader delivers them at once), all others
// with code 0x87FF (its pool thread delivers them in order).
//
// The mailslot name comes from outside: only the braced GUID form the transport makes is
// accepted, so no other path is ever opened.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "mailslot.h"
#include "vlcommon/callbackinit.h"
#include "vlcommon/cipher.h"
#include "vlplatform/comobj.h"

class CVLCallbackProxy : public vl::ComClass<CVLCallbackProxy, IVLDataCallback, IVLCallbackInit> {
 public:
  ~CVLCallbackProxy();

  HRESULT FinalConstruct();
  void FinalRelease();

  // IVLCallbackInit
  HRESULT Init(const CRYPTOAPI_BLOB* packet) override;
  HRESULT IsClientAlive() override;
  // IVLDataCallback
  HRESULT OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override;

  // Marshalling: a proxy is never passed on.
  HRESULT GetUnmarshalClass(REFIID riid, DWORD destContext, CLSID* pCid);
  HRESULT GetMarshalSizeMax(REFIID, DWORD, DWORD*) { return E_ACCESSDENIED; }
  HRESULT MarshalInterface(CHeapBlob&, REFIID, DWORD, DWORD) { return E_ACCESSDENIED; }
  // Takes the packet bytes as Init does and hands out IVLDataCallback.
  HRESULT UnmarshalInterface(const CRYPTOAPI_BLOB* stream, REFIID riid, void** ppv);
  HRESULT ReleaseMarshalData(const CRYPTOAPI_BLOB*) { return S_OK; }
  HRESULT DisconnectObject(DWORD) { return S_OK; }

  // Registration under HKLM\Software\Classes\CLSID.
  static HRESULT UpdateRegistry(bool bRegister);

  ULONG CallbackNumber() const { return m_callbackNumber; }

 private:
  void ResetLocked();
  HRESULT TakePacket(const CRYPTOAPI_BLOB* packet);
  HRESULT ImportSessionKey(const CHeapBlob& wrapped);

  std::mutex m_objectLock;
  HCRYPTKEY m_sessionKey = nullptr;
  std::unique_ptr<CVLMailslotClient> m_client;
  std::u16string m_mailslotName;
  ULONG m_callbackNumber = 0;
};

// Largest packet the proxy reads: the name, the number and a key wrapped for an RSA key
// of up to 8192 bits.
constexpr DWORD kProxyPacketSizeMax = 2048;
