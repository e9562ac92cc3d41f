// The card engine object (class VLCEngine): one per process, made by its singleton class
// factory. It aggregates the reader manager (whose interfaces it answers blindly) and the
// card manager (reached only through IVLCEngineInternal), loads the smart-card RPC host
// component and signals the session's start event.
#pragma once
#include <memory>

#include "managers.h"
#include "vlplatform/namedobj.h"

namespace vlcardsvc {

class CVLCEngine : public vl::ComClass<CVLCEngine, IVLCEngine, IVLCData, IVLCEngineInternal> {
 public:
  using ClassFactoryType = vl::SingletonClassFactory<CVLCEngine>;
  static constexpr bool kAggregatable = false;
  static HRESULT UpdateRegistry(bool bRegister);

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv);

  HRESULT get_Version(ULONG* ms, ULONG* ls) override;
  HRESULT GetCardInfo(BSTR reader, BSTR* cardName, VL_CARDINFO* info) override;
  HRESULT GetReaderInfo(BSTR reader, VL_READERINFO* info) override;
  HRESULT InitEngine() override;
  HRESULT GetCardManager(REFIID iid, void** ppv) override;
  // IVLCData (data.cpp)
  HRESULT GetData(BSTR reader, BSTR name, ULONG options, ULONG algorithm, ULONG authSize, BYTE* auth,
                  ULONG* outSize, BYTE** out) override;
  HRESULT PutData(BSTR reader, BSTR name, ULONG options, ULONG algorithm, ULONG authSize, BYTE* auth, ULONG size,
                  BYTE* data) override;
  HRESULT ProcessData(BSTR reader, BSTR command, ULONG options, ULONG algorithm, ULONG authSize, BYTE* auth,
                      ULONG inSize, BYTE* in, ULONG* outSize, BYTE** out) override;

  // The start event's name for this process.
  static std::u16string StartEventName();

 private:
  IVLCEngineInternal* Internal();
  HRESULT LoadRpcHost();
  HRESULT CallRpcServer(bool start);
  void FireStartEvent();

  vl::ComPtr<IUnknown> m_pReaderMgr;
  vl::ComPtr<IUnknown> m_pCardMgr;
  std::unique_ptr<CComponentItem> m_pRPCHostComp;
  std::unique_ptr<vl::NamedEvent> m_startEvent;
};

}  // namespace vlcardsvc
