// Plug and play, power and sessions: the PnP thread with its hidden window (a
// message-queue thread), the device scans, power broadcasts, session changes and the
// terminal-services wait.
//
// Linux: device changes come from the platform's device watcher (udev and the device
// table), power broadcasts from its power watcher (logind, or the test script), session
// changes from the session layer's monitor posting to this thread. Messages posted to
// the thread rather than the window are handled by the window procedure all the same.
// Nothing on Linux posts DBT_QUERYCHANGECONFIG or DBT_CONFIGCHANGED; they are handled
// when posted. Vendor walks run over counted references copied under the object lock,
// so LoadDriver or UnloadDriver growing the vendor list cannot invalidate them.
#include "pnp.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "vlcommon/hostinterfaces.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/trace.h"
#include "vlcommon/wtsnotify.h"
#include "vlinterfaces/multiplexor.h"
#include "vlplatform/clock.h"
#include "vlplatform/desktop.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace {

// Defined here so PnPThreadProc can hand its own start-up to OnWindowMessage; the WM_CREATE case
// only posts the first scan.
constexpr UINT WM_CREATE = 0x0001;
// A private message that asks the PnP thread for a device scan. OnWindowMessage scans only when
// wParam equals kScanParam, so the same message id with any other wParam does nothing.
constexpr UINT WM_VL_PNP_SCAN = WM_USER + 273;
constexpr WPARAM kScanParam = 7;
// Both the instance id and the hardware id are cut to this many characters before they become scan
// keys or are offered to vendors.
constexpr size_t kMaxIdChars = 259;
// FILETIME counts 100 ns ticks, so one millisecond is 10000 ticks. For example, a wakeWindowMs of
// 5000 becomes 50,000,000 ticks.
constexpr uint64_t kFileTimePerMs = 10000;

// Keeps the first kMaxIdChars characters; shorter strings come back unchanged. Two ids that differ
// only after that point get the same key.
std::u16string Clip(std::u16string s) {
  if (s.size() > kMaxIdChars) s.resize(kMaxIdChars);
  return s;
}

// The sink's cookie is the low 32 bits of its pointer. Unregistering with the same pointer finds
// the same key.
ULONG CookieOf(IUnknown* p) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

namespace vldev {

namespace {

// The window folder comes first, and a failure there is only traced. A session with no user, or
// one run by the system account, gets no hive. The hive key is opened read-only under HKEY_USERS
// by the user's SID string and is closed when hive goes out of scope.
void PrepareSession(const vl::session::SessionInfo& s, VLTraceNS::CTraceScope& scope) {
  DWORD err = vl::desktop::PrepareSession(s.id);
  if (err != ERROR_SUCCESS) scope.Trace(0, "Cannot prepare the window folder of session %u. Error %u", static_cast<unsigned>(s.id), static_cast<unsigned>(err));
  if (!s.HasUser() || vl::paths::IsSystemAccount(s.uid)) return;
  vl::RegKey hive;
  err = vl::RegKey::Create(vl::HKEY_USERS, vl::W(vl::UserSidString(s.uid)), vl::KEY_READ, hive);
  if (err != ERROR_SUCCESS) scope.Trace(0, "Cannot make the hive of uid %d. Error %d", static_cast<int>(s.uid), static_cast<int>(err));
}

}  // namespace

// Does nothing unless this process runs as the system account. A session the session layer cannot
// query is skipped without a trace.
void PrepareSession(ULONG session) {
  VL_TRACE_SCOPE("CVLMultiplexor::PrepareSession");
  if (!vl::paths::IsSystemAccount()) return;
  vl::session::SessionInfo s;
  if (vl::session::QuerySession(session, s)) PrepareSession(s, _vlScope);
}

// Each session the session layer lists is prepared in turn; a failure in one does not stop the
// rest.
void PrepareSessions() {
  VL_TRACE_SCOPE("CVLMultiplexor::PrepareSessions");
  if (!vl::paths::IsSystemAccount()) return;
  for (const vl::session::SessionInfo& s : vl::session::EnumerateSessions()) PrepareSession(s, _vlScope);
}

// Stops and joins a thread that is still joinable, so the thread never outlives the object whose
// members it uses.
CVLPlugAndPlay::~CVLPlugAndPlay() {
  if (m_pnpThread.joinable()) StopPnPThread();
}

// ---- registration lists ----

HRESULT CVLPlugAndPlay::AddSink(SinkMap& sinks, IUnknown* sink) {
  // A null sink is rejected before the lock is taken.
  if (!sink) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_lock);
  // try_emplace leaves an existing entry alone. Registering the same sink twice keeps the first
  // reference and answers S_FALSE.
  auto [it, added] = sinks.try_emplace(CookieOf(sink), sink);
  return added ? S_OK : S_FALSE;
}

HRESULT CVLPlugAndPlay::RemoveSink(SinkMap& sinks, IUnknown* cookie) {
  // Declared before the lock_guard, so it is destroyed after the lock is released. The sink's last
  // release therefore runs outside m_lock.
  vl::ComPtr<IUnknown> gone;  // released after the lock
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = sinks.find(CookieOf(cookie));
  // An unknown or repeated cookie answers S_FALSE and changes nothing.
  if (it == sinks.end()) return S_FALSE;
  gone = std::move(it->second);
  sinks.erase(it);
  return S_OK;
}

// Returns a copy of the map, holding its own references, so callers can call the sinks with no
// lock held.
CVLPlugAndPlay::SinkMap CVLPlugAndPlay::Copy(const SinkMap& sinks) {
  std::lock_guard<std::mutex> lock(m_lock);
  return sinks;
}

// The lists are swapped into locals under the lock. The locals drop their references when the
// function returns, after the lock is released.
void CVLPlugAndPlay::ReleaseSinks() {
  SinkMap sessionSinks, powerSinks;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    sessionSinks.swap(m_sessionSinks);
    powerSinks.swap(m_powerSinks);
  }
}

HRESULT CVLPlugAndPlay::RegisterNotification(IUnknown* sink) {
  VL_TRACE_SCOPE("CVLMultiplexor::RegisterNotification");
  // Guard turns a throw from AddSink into a failing HRESULT, which is traced and returned like any
  // other result.
  HRESULT hr = vl::Guard([&] { return AddSink(m_sessionSinks, sink); });
  _vlScope.TraceResult("", hr);
  return hr;
}
HRESULT CVLPlugAndPlay::UnregisterNotification(IUnknown* cookie) {
  VL_TRACE_SCOPE("CVLMultiplexor::UnregisterNotification");
  HRESULT hr = vl::Guard([&] { return RemoveSink(m_sessionSinks, cookie); });
  _vlScope.TraceResult("", hr);
  return hr;
}
HRESULT CVLPlugAndPlay::RegisterPowerNotification(IUnknown* sink) {
  VL_TRACE_SCOPE("CVLMultiplexor::RegisterPowerNotification");
  HRESULT hr = vl::Guard([&] { return AddSink(m_powerSinks, sink); });
  _vlScope.TraceResult("", hr);
  return hr;
}
HRESULT CVLPlugAndPlay::UnregisterPowerNotification(IUnknown* cookie) {
  VL_TRACE_SCOPE("CVLMultiplexor::UnregisterPowerNotification");
  HRESULT hr = vl::Guard([&] { return RemoveSink(m_powerSinks, cookie); });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- vendor walks ----

bool CVLPlugAndPlay::OfferToVendors(const std::function<HRESULT(IUnknown*)>& fn) {
  // Each vendor is tried in order. S_FALSE, a failure or a throw moves on to the next vendor; only
  // an exact S_OK stops the walk.
  for (auto& manager : m_readers.VendorManagers())
    if (vl::Guard([&] { return fn(manager.Get()); }) == S_OK) return true;
  return false;
}

// Asks for PnP4, then PnP2, then PnP. The first interface a vendor exports decides the call, and
// its result is returned even when it fails, with no retry through a lower interface. PnP3 is
// never used for additions.
bool CVLPlugAndPlay::PnPOfferConnectedDevice(const CPnPDeviceRecord& device) {
  VL_TRACE_SCOPE("CVLMultiplexor::PnPProcessConnectedDevices");
  _vlScope.TraceW(0, "device connected, %ls", device.DeviceInstanceId.c_str());
  // These pointers point into device, which outlives the whole walk.
  const char16_t* hw = device.HardwareId.c_str();
  const char16_t* inst = device.DeviceInstanceId.c_str();
  return OfferToVendors([&](IUnknown* manager) -> HRESULT {
    vl::ComPtr<IADDeviceManagerPnP4> pnp4;
    if (SUCCEEDED(manager->QueryInterface(IID_PPV_ARGS(&pnp4))) && pnp4)
      return pnp4->DeviceAddedEx4(hw, inst, device.Description.c_str(), &device.SetupClass);
    vl::ComPtr<IADDeviceManagerPnP2> pnp2;
    if (SUCCEEDED(manager->QueryInterface(IID_PPV_ARGS(&pnp2))) && pnp2)
      return pnp2->DeviceAddedEx(hw, inst, device.Description.c_str());
    vl::ComPtr<IADDeviceManagerPnP> pnp;
    if (SUCCEEDED(manager->QueryInterface(IID_PPV_ARGS(&pnp))) && pnp) return pnp->DeviceAdded(hw, inst);
    return E_NOINTERFACE;
  });
}

// Removal knows only PnP4 and PnP; a vendor that exports only PnP2 gets E_NOINTERFACE and the
// trace below.
bool CVLPlugAndPlay::PnPOfferRemovedDevice(const CPnPDeviceRecord& device) {
  VL_TRACE_SCOPE("CVLMultiplexor::PnPProcessRemovedDevices");
  _vlScope.TraceW(0, "device removed, %ls", device.DeviceInstanceId.c_str());
  const char16_t* hw = device.HardwareId.c_str();
  const char16_t* inst = device.DeviceInstanceId.c_str();
  return OfferToVendors([&](IUnknown* manager) -> HRESULT {
    vl::ComPtr<IADDeviceManagerPnP4> pnp4;
    if (SUCCEEDED(manager->QueryInterface(IID_PPV_ARGS(&pnp4))) && pnp4)
      return pnp4->DeviceRemovedEx4(hw, inst, &device.SetupClass);
    vl::ComPtr<IADDeviceManagerPnP> pnp;
    if (SUCCEEDED(manager->QueryInterface(IID_PPV_ARGS(&pnp))) && pnp) return pnp->DeviceRemoved(hw, inst);
    _vlScope.Trace(0, "!!! none of IADDeviceManagerPnPx interfaces are exported - something wrong with device component !!!");
    return E_NOINTERFACE;
  });
}

// The lambda always answers S_FALSE, so every vendor is visited, and the results of ToSleep and
// WakeUp are ignored.
void CVLPlugAndPlay::PnPSleepWakeupVendors(bool sleep) {
  VL_TRACE_SCOPE("CVLMultiplexor::PnPSleepWakeup");
  OfferToVendors([&](IUnknown* manager) -> HRESULT {
    vl::ComPtr<IADDeviceManagerPnP> pnp;
    if (SUCCEEDED(manager->QueryInterface(IID_PPV_ARGS(&pnp))) && pnp) sleep ? pnp->ToSleep() : pnp->WakeUp();
    return S_FALSE;  // every vendor
  });
}

// A system sleep or wake reaches the power sinks first and then the vendors. A monitor change
// (system false) reaches only the vendors.
void CVLPlugAndPlay::PnPSleepWakeup(bool sleep, bool system) {
  VL_TRACE_SCOPE("CVLMultiplexor::PnPSleepWakeup");
  if (system) {
    // The walk runs over a copy. A callback may then register or unregister sinks without
    // deadlocking on the non-recursive m_lock.
    SinkMap sinks = Copy(m_powerSinks);
    for (auto& [cookie, sink] : sinks) {
      vl::ComPtr<IVLPowerNotificationCallback> cb;
      if (FAILED(sink->QueryInterface(IID_PPV_ARGS(&cb))) || !cb) {
        _vlScope.Trace(0, "Power sink 0x%X has no power callback, skipped", cookie);
        continue;
      }
      // A failed or throwing callback is only traced; the remaining sinks are still called.
      if (FAILED(vl::Guard([&] { return sleep ? cb->OnSleep() : cb->OnWakeUp(); })))
        _vlScope.Trace(0, "Power sink 0x%X failed", cookie);
    }
  }
  PnPSleepWakeupVendors(sleep);
}

void CVLPlugAndPlay::WTSessionChange(ULONG session, ULONG code) {
  VL_TRACE_SCOPE("CVLMultiplexor::WTSessionChange");
  // Same copy-then-call scheme as the power walk. Each sink's result is ignored.
  SinkMap sinks = Copy(m_sessionSinks);
  for (auto& [cookie, sink] : sinks) {
    vl::ComPtr<IVLWTSNotificationCallback> cb;
    if (FAILED(sink->QueryInterface(IID_PPV_ARGS(&cb))) || !cb) {
      _vlScope.Trace(0, "Session sink 0x%X has no session callback, skipped", cookie);
      continue;
    }
    vl::Guard([&] { return cb->OnSessionNotification(session, code); });
  }
}

// ---- the PnP thread ----

HRESULT CVLPlugAndPlay::StartPnPThread() {
  // A thread that has ended but has not been joined still counts as running, so a restart needs
  // StopPnPThread first.
  if (m_pnpThread.joinable()) return S_FALSE;
  // The event is reset before the thread exists, so StopPnPThread waits for this run and not a
  // previous one.
  m_pnpEnded.Reset();
  try {
    m_pnpThread = std::thread([this] {
      // The Guard keeps a throw inside PnPThreadProc from leaving the thread. m_pnpRunning is then
      // cleared and m_pnpEnded set in every case.
      vl::Guard([&] {
        PnPThreadProc();
        return S_OK;
      });
      m_pnpRunning = false;
      m_pnpEnded.Set();
    });
  } catch (const std::system_error&) {
    // std::thread throws system_error when no thread can be started. The event is set so that
    // later waits on it do not block.
    m_pnpEnded.Set();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CVLPlugAndPlay::StopPnPThread() {
  VL_TRACE_SCOPE("CVLMultiplexor::StopPnPThread");
  m_termSrvWait.Stop();  // a running WaitCallback is waited for
  if (!m_pnpThread.joinable()) return;
  const CVLMultiplexorTimings& t = m_timings;
  // Up to quitTries attempts. Posting fails while the thread has not yet published its id (0) or
  // its queue, and each such try then waits quitRetryMs for the thread to end by itself. A
  // successful post ends the loop.
  for (int i = 0; i < t.quitTries && !m_pnpEnded.IsSignalled(); ++i) {
    DWORD tid = m_pnpThreadId.load();
    if (tid && PostThreadMessageW(tid, WM_QUIT, 0, 0)) break;
    if (vl::WaitForSingleObject(&m_pnpEnded, t.quitRetryMs) == WAIT_OBJECT_0) break;
  }
  // This wait only decides whether to trace; the join below waits without a limit.
  if (vl::WaitForSingleObject(&m_pnpEnded, t.pnpStopMs) != WAIT_OBJECT_0)
    _vlScope.Trace(0, "PnP thread did not stop in time, waiting for it.");
  m_pnpThread.join();  // never left running over a freed object
  // Released only after the wait has stopped and the thread has joined, so no WaitCallback can
  // still be using the event.
  m_termSrvReady.reset();
}

void CVLPlugAndPlay::RegisterSessionNotifications() {
  VL_TRACE_SCOPE("CVLMultiplexor::RegisterSessionNotifications");
  // The session monitor posts session changes to the PnP thread's id. A registration that already
  // exists counts as success, and the card engine starts either way.
  DWORD err = m_sessions.StartPosting(m_pnpThreadId.load());
  if (err == ERROR_SUCCESS || err == ERROR_ALREADY_EXISTS) {
    m_cardEngine.Start();
    return;
  }
  _vlScope.Trace(0, "Error %d", static_cast<int>(err));
  // Only RPC_S_INVALID_BINDING leads to waiting for terminal services; any other error gives up
  // with just the trace.
  if (err != RPC_S_INVALID_BINDING) return;
  _vlScope.Trace(0, "Terminal service is not started yet....");
  // The event is opened first. If that fails it is created with restricted access, and if that
  // fails too it is created with default access.
  std::unique_ptr<vl::NamedEvent> ev = vl::NamedEvent::Open(vl::session::kTermSrvReadyEvent, vl::NamedAccess::Wait);
  if (!ev) {
    _vlScope.Trace(0, "Cannot open event. Error is %d", static_cast<int>(GetLastError()));
    // Everyone may wait, only the system account may set it.
    ev = vl::NamedEvent::Create(vl::session::kTermSrvReadyEvent, true, false, vl::ObjectAccess::OthersMayWait);
    if (!ev) {
      _vlScope.Trace(0, "Cannot create event. Error is %d", static_cast<int>(GetLastError()));
      ev = vl::NamedEvent::Create(vl::session::kTermSrvReadyEvent, true, false);
      if (!ev) _vlScope.Trace(0, "Cannot create event. Error is %d", static_cast<int>(GetLastError()));
    }
  }
  if (!ev) return;
  // The event is used only when the system account owns it. Otherwise nothing waits, and session
  // notifications stay unregistered for this run.
  if (ev->OwnerUid() != vl::paths::SystemUid()) {
    // Another user made it first: whoever may set it is not to be trusted.
    _vlScope.Trace(0, "The event belongs to uid %d, not used", static_cast<int>(ev->OwnerUid()));
    return;
  }
  // Kept in a member so the event outlives the wait that uses it; StopPnPThread releases it.
  m_termSrvReady = std::move(ev);
  HRESULT hr = m_termSrvWait.Start(m_termSrvReady.get(), this);
  if (FAILED(hr)) _vlScope.TraceResult("Cannot wait for the event", hr);
}

// Runs when terminal services signals the event. Here only ERROR_SUCCESS counts: unlike at
// start-up, ERROR_ALREADY_EXISTS is traced as a failure and the card engine is not started.
void CVLPlugAndPlay::WaitCallback(BOOLEAN timedOut) {
  VL_TRACE_SCOPE("CVLMultiplexor::WaitCallback");
  if (timedOut) return;
  DWORD err = m_sessions.StartPosting(m_pnpThreadId.load());
  if (err == ERROR_SUCCESS) {
    _vlScope.Trace(0, "Register to TS notification events successfully!!!");
    m_cardEngine.Start();
  } else {
    _vlScope.Trace(0, "Cannot register to TS notification events. Error is %d", static_cast<int>(err));
  }
}

void CVLPlugAndPlay::PnPThreadProc() {
  VL_TRACE_SCOPE("CVLMultiplexor::PnPThreadProc");
  _vlScope.Trace(0, "PnP thread started");
  MSG msg;
  // PeekMessageW creates the thread's queue before the id is published. Posts to m_pnpThreadId
  // therefore never reach a thread that has no queue.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue, before anyone is told the id
  m_pnpThreadId = GetCurrentThreadId();
  // The window carries this as its context, which is how the static PnPWindowProc finds the
  // object.
  HWND hwnd = vl::CreateMessageWindow(&CVLPlugAndPlay::PnPWindowProc, this);
  if (!hwnd) {
    _vlScope.Trace(0, "Cannot create PnP window. Error %d", static_cast<int>(GetLastError()));
    return;
  }
  m_pnpWindow = hwnd;
  // There is no real WM_CREATE, so it is fed to the handler directly. The scan it posts runs once
  // the loop starts.
  OnWindowMessage(hwnd, WM_CREATE, 0, 0);
  _vlScope.Trace(0, "PnP window created");

  // The registrations come after the window exists, because the power watcher and the monitor
  // notification target hwnd.
  RegisterSessionNotifications();
  DWORD err = m_deviceWatcher.StartPosting(m_pnpThreadId.load());
  if (err != ERROR_SUCCESS) _vlScope.Trace(0, "Cannot watch device nodes. Error %d", static_cast<int>(err));
  err = m_powerWatcher.Start(hwnd);
  if (err != ERROR_SUCCESS) _vlScope.Trace(0, "Cannot follow system power. Error %d", static_cast<int>(err));
  m_monitorPower = RegisterPowerSettingNotification(hwnd, &GUID_MONITOR_POWER_ON, DEVICE_NOTIFY_WINDOW_HANDLE);
  _vlScope.Trace(0, "Registered for power notification 0x%X",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_monitorPower)));

  _vlScope.Trace(0, "start message loop");
  m_pnpRunning = true;
  // GetMessageW returns 0 on WM_QUIT and -1 on error; either one ends the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // DispatchMessageW needs a window. Messages posted to the thread have none, so they are routed
    // to the same handler by hand.
    if (msg.hwnd)
      DispatchMessageW(&msg);
    else
      OnWindowMessage(hwnd, msg.message, msg.wParam, msg.lParam);  // posted to the thread
  }
  m_pnpRunning = false;
  _vlScope.Trace(0, "message loop finished");

  // Registrations are undone before the window is destroyed. std::exchange clears the handle as it
  // is passed on.
  if (m_monitorPower) UnregisterPowerSettingNotification(std::exchange(m_monitorPower, nullptr));
  m_powerWatcher.Stop();
  m_deviceWatcher.Stop();
  m_sessions.Stop();
  DestroyWindow(hwnd);
  m_pnpWindow = nullptr;
  _vlScope.Trace(0, "PnP thread finished");
}

LRESULT CVLPlugAndPlay::PnPWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A message that arrives before the window has its context gets 0.
  auto* self = static_cast<CVLPlugAndPlay*>(vl::WindowContext(hwnd));
  return self ? self->OnWindowMessage(hwnd, msg, wParam, lParam) : 0;
}

LRESULT CVLPlugAndPlay::OnWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  VL_TRACE_SCOPE("CVLMultiplexor::PnPWindowProc");
  LRESULT result = 0;
  // The Guard keeps any throw inside the window procedure. A caught throw makes the message answer
  // 0.
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    switch (msg) {
      case WM_CREATE:
        PostMessageW(hwnd, WM_VL_PNP_SCAN, kScanParam, 0);
        break;
      case WM_DEVICECHANGE:
        // The scan is posted rather than run inline. Each extra scan compares against the stored
        // snapshot, so a repeated scan offers nothing new.
        if (wParam == DBT_DEVNODES_CHANGED) {
          PostMessageW(hwnd, WM_VL_PNP_SCAN, kScanParam, 0);
        } else if (wParam == DBT_QUERYCHANGECONFIG || wParam == DBT_CONFIGCHANGED) {
          // Both configuration messages reach every vendor that exports PnP3, and the message
          // answers TRUE.
          const bool query = wParam == DBT_QUERYCHANGECONFIG;
          _vlScope.Trace(0, query ? "DBT_QUERYCHANGECONFIG received" : "DBT_CONFIGCHANGED received");
          OfferToVendors([&](IUnknown* manager) -> HRESULT {
            vl::ComPtr<IADDeviceManagerPnP3> pnp3;
            if (SUCCEEDED(manager->QueryInterface(IID_PPV_ARGS(&pnp3))) && pnp3)
              query ? pnp3->QueryChangeConfig() : pnp3->ConfigChanged();
            return S_FALSE;
          });
          result = TRUE;
        }
        break;
      case WM_POWERBROADCAST:
        OnPowerBroadcast(wParam, lParam);
        break;
      case WM_WTSSESSION_CHANGE: {
        _vlScope.Trace(0, "session changed. Event %d", static_cast<int>(wParam));
        const ULONG session = static_cast<ULONG>(lParam);
        // Connect and logon first prepare the session's folders and hive. Connect then starts the
        // card engine as system and logon starts it as user, and only after that do the session
        // sinks hear the change.
        if (wParam == WTS_CONSOLE_CONNECT || wParam == WTS_REMOTE_CONNECT || wParam == WTS_SESSION_LOGON)
          PrepareSession(session);
        if (wParam == WTS_CONSOLE_CONNECT || wParam == WTS_REMOTE_CONNECT) m_cardEngine.StartAsSystem(session);
        else if (wParam == WTS_SESSION_LOGON) m_cardEngine.StartAsUser(session);
        vl::Guard([&] {
          WTSessionChange(session, static_cast<ULONG>(wParam));
          return S_OK;
        });
        break;
      }
      case WM_VL_PNP_SCAN:
        if (wParam == kScanParam) PnPScan();
        break;
      default:
        break;
    }
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("exception in the window procedure", hr);
  return FAILED(hr) ? 0 : result;
}

// ---- scans ----

void CVLPlugAndPlay::PnPScan() {
  VL_TRACE_SCOPE("CVLMultiplexor::PnPScan");
  // Keyed by the clipped instance id. Nodes that are not started, not enabled, or lack either id
  // are left out. When two nodes share a key, the first one is kept.
  std::map<std::u16string, CPnPDeviceRecord> now;
  for (vl::devices::DeviceNode& n : vl::devices::Snapshot()) {
    if (!n.started || !n.enabled || n.instanceId.empty() || n.hardwareId.empty()) continue;
    CPnPDeviceRecord r;
    r.DeviceInstanceId = Clip(std::move(n.instanceId));
    // The hardware id is lower-cased before it is clipped, so vendors always see it in lower case.
    r.HardwareId = Clip(vl::ToLower(n.hardwareId));
    r.Description = std::move(n.description);
    r.SetupClass = n.setupClass;
    now.emplace(r.DeviceInstanceId, std::move(r));
  }
  HRESULT hr = vl::Guard([&] {
    // Removals run first. Every stored device missing from now is offered as removed and erased
    // whether or not a vendor claimed it. If the loop throws, the devices not yet erased stay
    // stored and are found again by the next scan.
    for (auto it = m_pnpDevices.begin(); it != m_pnpDevices.end();) {
      if (now.count(it->first)) {
        ++it;
        continue;
      }
      PnPOfferRemovedDevice(it->second);
      it = m_pnpDevices.erase(it);
    }
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("exception processing removed devices", hr);
  // Additions run second. For example, stored {A, C} and now {A, B} offers C as removed, then B as
  // connected. A new device is stored even when no vendor claims it, so it is not offered again
  // while it stays present.
  hr = vl::Guard([&] {
    for (auto& [id, record] : now) {
      if (m_pnpDevices.count(id)) continue;
      PnPOfferConnectedDevice(record);
      m_pnpDevices.emplace(id, record);  // claimed or not
    }
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("exception processing connected devices", hr);
}

// ---- power ----

void CVLPlugAndPlay::OnPowerBroadcast(WPARAM wParam, LPARAM lParam) {
  VL_TRACE_SCOPE("CVLMultiplexor::OnPowerBroadcast");
  if (wParam != PBT_POWERSETTINGCHANGE) {
    const int event = static_cast<int>(wParam);
    // PBT_APMRESUMECRITICAL matches both this test and the one below, so it puts everything to
    // sleep and then wakes it at once.
    if (wParam == PBT_APMSUSPEND || wParam == PBT_APMSTANDBY || wParam == PBT_APMRESUMECRITICAL) {
      _vlScope.Trace(0, "event %d received, going to sleep", event);
      m_asleep = true;
      m_lastPowerChange = vl::CurrentClock().FileTimeNow();
      PnPSleepWakeup(true, true);
    }
    if (wParam == PBT_APMRESUMECRITICAL || wParam == PBT_APMRESUMESUSPEND || wParam == PBT_APMRESUMEAUTOMATIC) {
      const uint64_t now = vl::CurrentClock().FileTimeNow();
      // Unsigned tick difference against wakeWindowMs. A resume is processed when it is critical,
      // when a sleep came before it, or when the last sleep or wake was within the window. Only a
      // resume that arrives while awake and later than that window is ignored.
      const bool recent = now - m_lastPowerChange < uint64_t{m_timings.wakeWindowMs} * kFileTimePerMs;
      if (wParam == PBT_APMRESUMECRITICAL || m_asleep || recent) {
        _vlScope.Trace(0, "event %d received, waking up", event);
        m_asleep = false;
        m_lastPowerChange = now;
        PnPSleepWakeup(false, true);
      } else {
        _vlScope.Trace(0, "event %d received, ignoring, wake up event was already processed", event);
      }
    }
  } else if (auto* s = reinterpret_cast<const POWERBROADCAST_SETTING*>(lParam);
             s && s->PowerSetting == GUID_MONITOR_POWER_ON) {
    _vlScope.Trace(0, "Monitor status changed");
    // Only a four-byte payload is read, as a DWORD: nonzero means the monitor is on.
    if (s->DataLength == 4) {
      DWORD state = 0;
      // Data is a byte array, so memcpy reads the DWORD without assuming alignment.
      std::memcpy(&state, s->Data, 4);
      _vlScope.Trace(0, "Monitor state %d", static_cast<int>(state));
      if (state) {
        _vlScope.Trace(0, "Monitor is on, wake the reader");
        PnPSleepWakeup(false, false);
      } else {
        _vlScope.Trace(0, "Monitor is off, put reader to sleep.");
        PnPSleepWakeup(true, false);
      }
    } else {
      _vlScope.Trace(0, "Unknown data length %d", static_cast<int>(s->DataLength));
    }
  }
  // Every broadcast is forwarded to the host, whichever branch handled it and including events
  // nothing here acts on.
  ForwardPowerBroadcast(wParam, lParam);
}

void CVLPlugAndPlay::ForwardPowerBroadcast(WPARAM wParam, LPARAM lParam) {
  VL_TRACE_SCOPE("CVLMultiplexor::ForwardPowerBroadcast");
  vl::ComPtr<IUnknown> host;
  // A host object is created for each broadcast. If it cannot be created, the failure is traced; a
  // host without the broadcast interface is skipped silently.
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(host.GetAddressOf()));
  if (FAILED(hr) || !host) {
    _vlScope.TraceResult("Cannot create the host object", hr);
    return;
  }
  vl::ComPtr<IVLHostPowerBroadcast> broadcast;
  if (FAILED(host->QueryInterface(IID_PPV_ARGS(&broadcast))) || !broadcast) return;
  vl::Guard([&] { return broadcast->OnPowerBroadcast(WM_POWERBROADCAST, wParam, lParam); });
}

}  // namespace vldev
