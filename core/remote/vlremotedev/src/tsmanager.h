// CVLTSDeviceManager: the device controller of the remote-session channel. It owns the
// server channel engines, starts and stops their sessions as session changes arrive,
// lists the readers remote clients announce (CVLTSDevice, per session and GUID) and
// passes the clients' reader events on to the multiplexor's sink.
//
// Only the events of the rewrite table leave the manager: a reader connect (group 1,
// code 204 with its record, becomes 101), a reader disconnect (205, becomes 102), a
// sample (group 3, becomes group 2 code 9 with the reader's description) and the reader
// events of group 2 codes 4, 7 and 14. Everything else a client sends, a client-made
// code 9 included, is traced and dropped.
//
// The engines come from per-slot factories (SetEngineFactory); a slot without one has
// no engine. The remote-desktop engine over the relay socket (rdpengine.h) is set there
// by whoever links it.
//
// Locks: the manager lock is taken before an engine's (the engine's AddSession and
// DeleteSession run under it). The engines' delivery threads call NotifyDeviceManger
// without any engine lock, and the manager calls the sink without its own lock there.
#pragma once
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "engine.h"
#include "tsdevice.h"
#include "vlcommon/commodule.h"
#include "vlcommon/wtsnotify.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/guid.h"

// Reader GUIDs compared byte by byte.
struct VlChnlGuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

inline constexpr CLSID CLSID_VLTSDeviceManager = vl::GuidLiteral("A27772FA-0B68-4195-85BF-6E90655A66C3");

enum class VlChnlEngineSlot { RemoteDesktop = 0, Citrix = 1, Blast = 2 };
using VlChnlEngineFactory = std::function<std::unique_ptr<CVLServerVCEngineBase>(IVLChnlEventSink* sink)>;

class CVLTSDeviceManager : public vl::ComClass<CVLTSDeviceManager, IADDeviceManager2>,
                           public CVLWTSCallback,
                           public IVLChnlEventSink {
 public:
  VL_REGISTER_DRVEN_COMPONENT(CLSID_VLTSDeviceManager, u"{A27772FA-0B68-4195-85BF-6E90655A66C3}")

  // Sets the factory managers created later use for slot (empty: no engine there).
  static void SetEngineFactory(VlChnlEngineSlot slot, VlChnlEngineFactory factory);

  CVLTSDeviceManager();
  ~CVLTSDeviceManager() override;
  HRESULT FinalConstruct();
  void FinalRelease();

  // IADDeviceManager2
  HRESULT Init(IUnknown* sink) override;
  HRESULT GetInfo(VL_DEVICE_MANAGER_INFO* info) override;
  HRESULT GetDeviceCount(ULONG session, ULONG* count) override;
  HRESULT EnumerateDevices(ULONG session, IUnknown** devices) override;
  HRESULT GetDevice(ULONG session, const GUID* devUID, IUnknown** device) override;

  // CVLWTSCallback
  HRESULT WTSessionChange(ULONG session, ULONG code) override;
  // IVLChnlEventSink
  HRESULT NotifyDeviceManger(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override;
  // Every reader of the session is reported gone (102) and dropped.
  void ChannelLost(ULONG session) override;

  HRESULT AddDevice(ULONG session, const GUID* devUID, const CRYPTOAPI_BLOB* record);
  HRESULT RemoveDevice(ULONG session, const GUID* devUID);
  HRESULT NotifyMultiplexor(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);

  CVLServerVCEngineBase* Engine(VlChnlEngineSlot slot) { return m_engines[static_cast<int>(slot)].get(); }

 private:
  using ReaderPtr = vl::ComPtr<vl::ComObject<CVLTSDevice>>;
  using ReaderMap = std::map<GUID, ReaderPtr, VlChnlGuidLess>;

  // Under the manager lock. Start: a session the engine already has is reset first
  // (deleted, its readers dropped without telling the sink). Stop: the session is
  // deleted and, when the engine had it, each of its readers is reported gone (102).
  void StartEngine(VlChnlEngineSlot slot, ULONG session);
  void StopEngine(VlChnlEngineSlot slot, ULONG session);
  // Under the manager lock: reports every reader of session gone and empties its list.
  void ReportReadersGone(ULONG session);
  void ClearKioskAccount(ULONG session);
  ReaderMap& Readers(ULONG session) { return m_readers[session]; }
  void ReleaseAll();

  CSimpleLockObject m_lock;
  std::mutex m_muxLock;
  vl::ComPtr<IUnknown> m_pMux;
  std::map<ULONG, ReaderMap> m_readers;
  std::unique_ptr<CVLServerVCEngineBase> m_engines[3];
  std::atomic<bool> m_stopping{false};
};
