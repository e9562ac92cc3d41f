// The two managers the engine object aggregates: the card manager (card providers, the
// card-name table, card objects) and the reader manager (reader providers, the reader
// table with its per-reader cache, provider events).
//
// Locks: each manager guards its provider table with a lock of its own; the reader table
// has m_csReaders. No provider and no card object is called while m_csReaders is held,
// so a provider that reports events from its own thread while the engine calls it cannot
// deadlock against the engine.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vlcommon/commodule.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/cards.h"
#include "notificator.h"
#include "vlplatform/comobj.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/threadpool.h"

namespace vlcardsvc {

// The most readers the table holds (EnumReaders hands out at most this many).
constexpr size_t kMaxReaders = 128;

using ComponentRef = std::shared_ptr<CComponentItem>;

// Opens a provider list key for reading, creating it when it is missing.
HRESULT OpenOrCreate(const char16_t* key, vl::RegKey& out);
// Loads a provider's class factory from its registry subkey (value "Path"); the HRESULT of
// the first failing step.
HRESULT LoadProviderItem(const vl::RegKey& parent, const std::u16string& subkey, ComponentRef& out,
                         VLTraceNS::CTraceScope& scope);

// Inside this module only: the engine's card manager for the reader manager's adoption.
struct IVLCEngineInternal : IUnknown {
  VL_INTERFACE_ID("1D0B7C52-6A1E-4F0D-9C5B-2E7A4A1B3C90");
  virtual HRESULT GetCardManager(REFIID iid, void** ppv) = 0;
};

class CVLCardManager : public vl::ComClass<CVLCardManager, IVLCardManager, IVLCardManagerPnP> {
 public:
  HRESULT get_Version(ULONG* ms, ULONG* ls) override;
  HRESULT get_Vendor(BSTR* vendor) override;
  HRESULT GetCard(BSTR reader, BSTR cardName, ULONG readerType, ULONG readerAttributes, IUnknown** card) override;
  HRESULT InitCardManager() override { return InitCardManagerEx(nullptr); }
  HRESULT InitCardManagerEx(void* engine) override;
  HRESULT FindPnPCardProvider(BSTR reader, BSTR cardName, BSTR* newCardName) override;
  void FinalRelease();

 private:
  HRESULT LoadCardProvider(const vl::RegKey& parent, const std::u16string& id);
  HRESULT FindProvider(std::u16string_view cardName, vl::ComPtr<IVLCardProvider>& out);
  vl::ComPtr<IVLCardCache> Cache();

  std::mutex m_csProviders;
  std::vector<ComponentRef> m_saProviders;
  std::vector<std::pair<std::u16string, size_t>> m_cardNames;  // (name, provider number 1..n)
  IVLCEngine* m_engine = nullptr;  // not counted: the engine owns this manager
};

class CVLReaderManager : public vl::ComClass<CVLReaderManager, IVLCInfo, IVLReaderManager, IVLCardEvent,
                                             IVLPnPDevices, IVLCardCache, IVLSessions, IVLCMux> {
 public:
  // IVLCInfo
  HRESULT EnumReaders(IEnumString** ppReaders) override;
  HRESULT Subscribe(IUnknown* callback, ULONG* cookie) override;
  HRESULT Unsubscribe(ULONG cookie) override;
  HRESULT SubscribeEx(IUnknown* callback, ULONG processId, ULONG group, ULONG* cookie) override;
  // IVLReaderManager
  HRESULT get_Version(ULONG* ms, ULONG* ls) override;
  HRESULT get_Vendor(BSTR* vendor) override;
  HRESULT GetCardReaderInfo(BSTR reader, ULONG options, BSTR* cardName, ULONG* readerTypes,
                            ULONG* readerAttributes) override;
  HRESULT InitReaderManager() override { return InitReaderManagerEx(nullptr); }
  HRESULT InitReaderManagerEx(void* engine) override;
  HRESULT AddReaderProvider(BSTR providerId) override;
  // IVLCardEvent
  HRESULT FireEvent(LONG event, ULONG regNumber, BSTR reader, BSTR cardName, ULONG options) override;
  // IVLPnPDevices
  HRESULT SubscribeForDeviceChanges(HWND window) override;
  HRESULT OnDeviceChanges(BOOL arrival, BSTR deviceName) override;
  HRESULT OnDeviceChangesEx(int code, void* broadcastHeader) override;
  // IVLCardCache
  HRESULT put_CardInfo(BSTR reader, ULONG size, BYTE* info) override;
  HRESULT get_CardInfo(BSTR reader, ULONG* size, BYTE** info) override;
  HRESULT PutToCache(BSTR reader, BSTR name, ULONG size, BYTE* data) override;
  HRESULT GetFromCache(BSTR reader, BSTR name, ULONG* size, BYTE** data) override;
  // IVLSessions
  HRESULT OnSessionChanges(ULONG code, ULONG session) override;
  // IVLCMux
  HRESULT SetWinner(ULONG processId) override;
  HRESULT SetWinnerReader(BSTR reader) override;

  HRESULT FinalConstruct();
  void FinalRelease();

  // How long the election waits before it pings silent subscribers (tests shorten it).
  static DWORD WinnerWaitMs();
  static void SetWinnerWaitMs(DWORD ms);

 private:
  using Cache = std::vector<std::pair<std::u16string, std::vector<BYTE>>>;
  struct ReaderEntry {
    std::u16string name;
    std::u16string card;  // empty: no card
    ULONG regNumber = 0;
    std::shared_ptr<Cache> cache;
  };
  struct ProviderEntry {
    ULONG regNumber;
    ComponentRef item;
  };

  HRESULT EnumReaderProviders();
  HRESULT LoadReaderProvider(const vl::RegKey& parent, const std::u16string& id);
  HRESULT GetProvider(ULONG regNumber, vl::ComPtr<IVLReaderProvider>& out);
  std::vector<ProviderEntry> ProvidersSnapshot();
  ReaderEntry* FindReader(std::u16string_view name);  // under m_csReaders
  void CheckCardPnP(BSTR reader, std::u16string& card);
  IUnknown* EngineUnknown();

  std::mutex m_csProviders;
  std::vector<ProviderEntry> m_saProviders;
  ULONG m_lastRegNumber = 0;
  std::vector<GUID> m_saDevClasses;
  std::vector<void*> m_devNotify;  // one per class once subscribed, on the window's thread
  void UnsubscribeAll();
  std::recursive_mutex m_csReaders;
  std::vector<ReaderEntry> m_saReaders;
  IVLCEngine* m_pvParent = nullptr;

  // Subscribers, sessions and activation (readerevents.cpp).
  void SendReadersSnapshot(ULONG cookie);
  HRESULT OnFirstLastReceiver(bool first);
  void PauseSession(ULONG session);   // under m_csReaders
  void ResumeSession(ULONG session);  // under m_csReaders
  HRESULT NotifyOnSessionChange(ULONG code, ULONG session);
  CNotificatorArray m_subscribers;

  // The election (election.cpp). Lock order: m_csReaders, then m_csWinner, then the
  // subscriber table's lock; m_csReaders is never held when m_csWinner is taken.
  void CreateWinnerEvent();
  void NotifyWinners(const std::u16string& reader);
  static void WinnerWaitProc(void* context, BOOLEAN timedOut);
  void RunElection();
  bool ReaderHoldsCard(const std::u16string& reader);
  std::unique_ptr<vl::NamedEvent> m_namedWinner;
  std::unique_ptr<vl::Event> m_localWinner;  // when the named one is not ours
  WAIT_HANDLE m_hWinnerWait = nullptr;
  std::mutex m_csWinner;
  std::vector<std::u16string> m_aExclusiveReaders;
  std::mutex m_csWinnerValues;  // the two values below
  ULONG m_ulWinnerProcess = 0;
  std::u16string m_bsWinnerReader;
};

}  // namespace vlcardsvc
