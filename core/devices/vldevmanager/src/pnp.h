// Plug and play, power and sessions of the multiplexor.
//
// CPnPDeviceRecord is a device node as the scan sees it.
//
// CVLPlugAndPlay runs the PnP thread with its hidden window (a message-queue thread):
// device scans offered to the vendors, power broadcasts, session changes with the card
// engine starts, and the terminal-services wait. It keeps the registered session and
// power sinks (IVLWTSNotification, IVLPowerNotification: the cookie is the low 32 bits
// of the sink pointer) and calls them from the PnP thread, in cookie order.
//
// Lock: its own lock guards the two sink lists only; the walks run over copies taken
// under it, with no lock held. The rest is the PnP thread's own but for Start and Stop,
// which the multiplexor calls one after the other (the start-up work item, then its
// release). Vendor walks run over the managers the readers hand out, counted references
// copied under the multiplexor's object lock and called outside it.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cardengine.h"
#include "eventqueue.h"
#include "muxreaders.h"
#include "muxtimings.h"
#include "vlplatform/devices.h"
#include "vlplatform/guid.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/power.h"
#include "vlplatform/session.h"

struct CPnPDeviceRecord {
  std::u16string DeviceInstanceId;  // as the system spells it
  std::u16string HardwareId;        // the first hardware id, lower case
  std::u16string Description;       // empty when the node has none
  BOOLEAN Started = TRUE;
  BOOLEAN Enabled = TRUE;
  GUID SetupClass = GUID_NULL;
};

namespace vldev {

// What a session's processes need of the system account before they call the host: the
// session's window folders (vlplatform/desktop.h) and the hive folder of its user, whose
// own HKCU writes fail until the system account has made it (vlplatform/registry.h).
// Nothing when this process is not the system account. PrepareSessions does it for every
// session of the session layer; the multiplexor runs it while it is constructed (so
// before the host serves) and for each session that connects or logs on.
void PrepareSession(ULONG session);
void PrepareSessions();

class CVLPlugAndPlay {
 public:
  CVLPlugAndPlay(IMuxReaders& readers, CVLCardEngine& cardEngine, const CVLMultiplexorTimings& timings)
      : m_readers(readers), m_cardEngine(cardEngine), m_timings(timings) {}
  ~CVLPlugAndPlay();
  CVLPlugAndPlay(const CVLPlugAndPlay&) = delete;
  CVLPlugAndPlay& operator=(const CVLPlugAndPlay&) = delete;

  // The PnP thread: S_FALSE when it runs already. Stop ends the terminal-services wait
  // and the thread, and joins it.
  HRESULT StartPnPThread();
  void StopPnPThread();
  // The PnP thread's id once its queue exists (0 before, and without the thread).
  DWORD PnPThreadId() const { return m_pnpThreadId.load(); }
  // The PnP thread has run its start-up (window, registrations) and reached its loop.
  bool PnPThreadRunning() const { return m_pnpRunning.load(); }

  // IVLWTSNotification and IVLPowerNotification.
  HRESULT RegisterNotification(IUnknown* sink);
  HRESULT UnregisterNotification(IUnknown* cookie);
  HRESULT RegisterPowerNotification(IUnknown* sink);
  HRESULT UnregisterPowerNotification(IUnknown* cookie);
  // Empties both sink lists (the references are released outside the lock).
  void ReleaseSinks();

  // Vendor side: a device that appeared or vanished is offered to the vendors in vendor
  // order (the highest PnP interface each answers) until one answers exactly S_OK (true:
  // claimed); sleep and wake go to every vendor.
  bool PnPOfferConnectedDevice(const CPnPDeviceRecord& device);
  bool PnPOfferRemovedDevice(const CPnPDeviceRecord& device);
  void PnPSleepWakeupVendors(bool sleep);
  // Sleep or wake of the system (power sinks first) or of the monitor (vendors only).
  void PnPSleepWakeup(bool sleep, bool system);
  // Session change to every registered session sink, in cookie order.
  void WTSessionChange(ULONG session, ULONG code);
  // The terminal-services wait fired (a time-out does nothing).
  void WaitCallback(BOOLEAN timedOut);

 private:
  using SinkMap = std::map<ULONG, vl::ComPtr<IUnknown>>;

  HRESULT AddSink(SinkMap& sinks, IUnknown* sink);
  HRESULT RemoveSink(SinkMap& sinks, IUnknown* cookie);
  SinkMap Copy(const SinkMap& sinks);
  // Calls fn with each vendor's manager in vendor order, outside the object lock, until
  // one answers exactly S_OK (true); a throwing call counts as a failure.
  bool OfferToVendors(const std::function<HRESULT(IUnknown*)>& fn);
  void PnPThreadProc();
  static LRESULT PnPWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT OnWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void RegisterSessionNotifications();
  void PnPScan();
  void OnPowerBroadcast(WPARAM wParam, LPARAM lParam);
  void ForwardPowerBroadcast(WPARAM wParam, LPARAM lParam);

  IMuxReaders& m_readers;
  CVLCardEngine& m_cardEngine;
  const CVLMultiplexorTimings& m_timings;
  std::mutex m_lock;  // the sink lists
  SinkMap m_sessionSinks;
  SinkMap m_powerSinks;
  std::thread m_pnpThread;
  vl::Event m_pnpEnded{true, false};
  std::atomic<DWORD> m_pnpThreadId{0};
  std::atomic<bool> m_pnpRunning{false};
  HWND m_pnpWindow = nullptr;
  std::map<std::u16string, CPnPDeviceRecord> m_pnpDevices;  // the stored snapshot
  bool m_asleep = false;
  uint64_t m_lastPowerChange = 0;  // FILETIME of the last sleep or wake
  vl::session::SessionMonitor m_sessions;
  vl::devices::DeviceWatcher m_deviceWatcher;
  vl::power::PowerWatcher m_powerWatcher;
  HPOWERNOTIFY m_monitorPower = nullptr;
  // The terminal-services wait.
  std::unique_ptr<vl::NamedEvent> m_termSrvReady;
  CVLRegisterForEventQueue<CVLPlugAndPlay> m_termSrvWait;
};

}  // namespace vldev
