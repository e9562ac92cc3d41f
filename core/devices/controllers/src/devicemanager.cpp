/*
 * Manages the readers of one hardware vendor. Plug-and-play arrivals that match the vendor table
 * are kept on m_listDetected and cause the driver to load, which starts an event thread.
 * FindDeviceStrings later takes those records back off the list by matching text. Readers live in
 * m_mapReaders, keyed by GUID and read under the recursive m_critsec. Driver events arrive through
 * DeviceCallback and session changes through WTSessionChange; both become VL_OPER_EVENT records
 * sent to the sink given to Init. Readers are suspended before the driver unloads and resumed
 * after it loads, and each public method runs its body inside vl::Guard and traces the result.
 */
#include "vldevfw/devicemanager.h"

#include <algorithm>
#include <mutex>
#include <cstring>
#include <system_error>

#include "vlcommon/asn.h"
#include "vlcommon/records.h"
#include "vlcommon/trace.h"
#include "vldevfw/managerparts.h"
#include "vlinterfaces/rawimage.h"
#include "vlplatform/clock.h"
#include "vlplatform/comenum.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/text.h"

namespace {

using vldevfw::kAnySession;

// The reader GUID of a GetInfo record (GUID_NULL when the text is not one).
GUID ReaderGuid(const VL_DEVICE_INFO& info) { return vldevfw::ReaderGuidOf(info).value_or(GUID_NULL); }

// Whether a reader counts: GetStatus S_OK or E_NOTIMPL. E_POINTER when it is no reader.
HRESULT Usable(IUnknown* reader, vl::ComPtr<IADDevice2>& device) {
  // A reader that does not answer IADDevice2 gives E_POINTER, which GetDeviceCount and
  // EnumerateDevices return at once, abandoning the rest of the walk.
  if (FAILED(reader->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(device.ReleaseAndGetAddressOf()))))
    return E_POINTER;
  ULONG status = 0;
  HRESULT hr = device->GetStatus(&status);
  // Any other status, including other success codes, gives S_FALSE, so that reader is skipped
  // rather than failing the caller.
  return hr == S_OK || hr == E_NOTIMPL ? S_OK : S_FALSE;
}

}  // namespace

// Orders GUIDs by their raw bytes, so two keys are equal only when every byte matches, which is
// all the map lookups in GetDevice need.
bool VLGuidByteLess::operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

// Each wait that times out signals the stop event again, so the thread is nudged until it sets
// m_evThreadEnded; only then is it joined.
CThirdPartyFPDeviceManager::~CThirdPartyFPDeviceManager() {
  // Only reached without FinalRelease when construction failed; never leave a thread.
  if (m_hEventThread.joinable()) {
    while (vl::WaitForSingleObject(&m_evThreadEnded, VL_EVENT_THREAD_STOP_MS) != WAIT_OBJECT_0) SignalEvent();
    m_hEventThread.join();
  }
}

// Clears the out pointer whenever one is given and refuses every interface.
HRESULT CThirdPartyFPDeviceManager::QueryInterfaceFallback(REFIID, void** ppv) {
  if (ppv) *ppv = nullptr;
  return E_NOINTERFACE;
}

// Only traces the instance address; nothing is acquired here, so FinalRelease has nothing of its
// to undo.
HRESULT CThirdPartyFPDeviceManager::FinalConstruct() {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::FinalConstruct");
  _vlScope.Trace(0, "Inst=<%llx>", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  return S_OK;
}

// Order matters: session notifications stop first, then readers and detected records go, then the
// sink, and only then the driver and its thread.
void CThirdPartyFPDeviceManager::FinalRelease() {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::FinalRelease");
  _vlScope.Trace(0, "Inst=<%llx>", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  Unregister();
  std::map<GUID, vl::ComPtr<IUnknown>, VLGuidByteLess> readers;
  {
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    readers.swap(m_mapReaders);
    m_listDetected.clear();
  }
  // The readers are released outside the lock, so whatever their release does runs without
  // m_critsec held. The map is already empty, so UnloadDriver below suspends no reader.
  readers.clear();
  {
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    // Dropping the sink after the readers means events raised while the readers go can still reach
    // it.
    m_pMux.Reset();
  }
  // E_FAIL here means the event thread did not end within VL_EVENT_THREAD_STOP_MS. The driver was
  // left loaded and the thread unjoined.
  if (UnloadDriver() == E_FAIL) {
    // The event thread would outlive the manager: wait for it, then unload.
    // Waited for without the lock, which the thread may need to finish.
    _vlScope.Trace(0, "waiting for the event thread");
    while (vl::WaitForSingleObject(&m_evThreadEnded, VL_EVENT_THREAD_STOP_MS) != WAIT_OBJECT_0) SignalEvent();
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    if (m_hEventThread.joinable()) m_hEventThread.join();
    // The thread has ended by now, so unloading cannot pull the library out from under it.
    if (m_pDriver) m_pDriver->Unload();
    m_hStopEvent.reset();
  }
}

// Exceptions are swallowed so the destructor and FinalRelease can call this in their wait loops
// without escaping.
void CThirdPartyFPDeviceManager::SignalEvent() {
  try {
    if (m_hStopEvent) m_hStopEvent->Set();
  } catch (...) {
  }
}

// ---- IADDeviceManager2 ----

HRESULT CThirdPartyFPDeviceManager::Init(IUnknown* sink) {
  // Stores the sink under the lock and answers S_OK only for a non-null sink. Register is called
  // either way and outside the lock; its failure is traced and does not change the result.
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::Init");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    HRESULT r;
    {
      std::lock_guard<std::recursive_mutex> lock(m_critsec);
      m_pMux = sink;
      _vlScope.Trace(0, "m_pMux=0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(sink)));
      r = m_pMux ? S_OK : E_FAIL;
    }
    // Losing the registration only loses console-session events.
    HRESULT reg = Register();
    if (FAILED(reg)) _vlScope.Trace(0, "session notifications not registered: 0x%X", static_cast<unsigned>(reg));
    return r;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CThirdPartyFPDeviceManager::GetInfo(VL_DEVICE_MANAGER_INFO* info) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::GetInfo");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!info) return E_POINTER;
    // The zero fill also gives szCompany its terminator: at most one character fewer than the
    // field holds is copied, so the last one stays zero.
    std::memset(info, 0, sizeof *info);
    info->VendorUID = GetVendorClsid();
    if (const VL_HARDWARE_VENDOR* row = FindHardwareVendor(GetVendorId()); row && row->company) {
      std::u16string company(row->company);
      company.copy(info->szCompany, std::size(info->szCompany) - 1);
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// A null count gives E_INVALIDARG, unlike the E_POINTER of EnumerateDevices. Outside the console
// session the answer is S_FALSE with a count of 0. For three readers whose statuses are S_OK,
// E_NOTIMPL and a failure, the count is 2.
HRESULT CThirdPartyFPDeviceManager::GetDeviceCount(ULONG session, ULONG* count) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::GetDeviceCount");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!count) return E_INVALIDARG;
    *count = 0;
    if (!vldevfw::InConsoleSession(session, _vlScope)) return S_FALSE;
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    ULONG n = 0;
    for (auto& [guid, reader] : m_mapReaders) {
      vl::ComPtr<IADDevice2> device;
      HRESULT u = Usable(reader.Get(), device);
      // The count is written only after the whole walk, so an early E_POINTER leaves it at 0.
      if (FAILED(u)) return u;
      if (u == S_OK) ++n;
    }
    _vlScope.Trace(0, "Device count = %d", static_cast<int>(n));
    *count = n;
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// Lists the GUIDs of usable readers and hands them to AnswerDeviceEnum, which builds the answer.
// The null and session checks match those of GetDeviceCount.
HRESULT CThirdPartyFPDeviceManager::EnumerateDevices(ULONG session, IUnknown** devices) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::EnumerateDevices");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (!vldevfw::InConsoleSession(session, _vlScope)) return S_FALSE;
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    std::vector<GUID> ids;
    ids.reserve(m_mapReaders.size());
    for (auto& [guid, reader] : m_mapReaders) {
      vl::ComPtr<IADDevice2> device;
      HRESULT u = Usable(reader.Get(), device);
      if (FAILED(u)) return u;
      if (u != S_OK) continue;
      VL_DEVICE_INFO info;
      std::memset(&info, 0, sizeof info);
      // A reader whose GetInfo fails is left out. One whose GUID text does not parse is listed as
      // GUID_NULL rather than dropped.
      if (FAILED(device->GetInfo(&info))) continue;
      ids.push_back(ReaderGuid(info));
    }
    return vldevfw::AnswerDeviceEnum(std::move(ids), devices, _vlScope);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// The session is ignored, so any session can fetch a reader by GUID.
HRESULT CThirdPartyFPDeviceManager::GetDevice(ULONG, const GUID* devUID, IUnknown** device) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::GetDevice");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (!devUID) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    auto it = m_mapReaders.find(*devUID);
    HRESULT r = S_OK;
    if (it != m_mapReaders.end()) {
      vl::ComPtr<IADDevice2> reader;
      // A listed entry that is not a reader fails with E_POINTER rather than not-found.
      if (FAILED(it->second->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(reader.GetAddressOf()))))
        return E_POINTER;
      r = reader->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(device));
    }
    // A missing GUID leaves *device null with r still S_OK, which turns into the Win32
    // file-not-found HRESULT here.
    if (SUCCEEDED(r) && !*device) {
      _vlScope.Trace(0, "Device not found.");
      r = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    _vlScope.Trace(0, "Done, hr=0x%X", static_cast<unsigned>(r));
    return r;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- IADDeviceManagerControl ----

std::vector<vl::ComPtr<IADDeviceCapture>> CThirdPartyFPDeviceManager::CaptureReaders() {
  // Takes a snapshot, under the lock, of every reader that answers IADDeviceCapture. The mutex is
  // recursive, so LoadDriver and UnloadDriver can call this while holding it.
  std::lock_guard<std::recursive_mutex> lock(m_critsec);
  std::vector<vl::ComPtr<IADDeviceCapture>> out;
  for (auto& [guid, reader] : m_mapReaders) {
    vl::ComPtr<IADDeviceCapture> c;
    if (SUCCEEDED(reader->QueryInterface(IID_IADDeviceCapture, reinterpret_cast<void**>(c.GetAddressOf())))) out.push_back(c);
  }
  return out;
}

HRESULT CThirdPartyFPDeviceManager::LoadDriver() {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::LoadDriver");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    // With no driver object there is nothing to load; every later step assumes m_pDriver is set.
    if (!m_pDriver) return E_FAIL;
    if (m_pDriver->IsLoaded()) {
      // A loaded driver that already has readers is left alone, and the answer is 1, the value of
      // S_FALSE.
      if (!m_mapReaders.empty()) {
        _vlScope.Trace(0, "attempt to load device DLLs twice - ignoring");
        return 1;
      }
      // Reloaded, as the wrapper does, but never under a running event thread.
      HRESULT u = UnloadDriver();
      // A loaded driver with no readers is unloaded first, which also stops its event thread, and
      // then loaded again below.
      if (FAILED(u)) return u;
    } else if (m_hEventThread.joinable()) {
      HRESULT u = StopEventThread();
      if (FAILED(u)) return u;
    }
    HRESULT r = m_pDriver->Load();
    // The wrapper's 1 is passed through unchanged; any other value but S_OK is returned as the
    // failure.
    if (r == 1) {
      _vlScope.Trace(0, "attempt to load device DLLs twice - ignoring");
      return 1;
    }
    if (r != S_OK) {
      _vlScope.Trace(0, "loading device DLLs resulted in hr: 0x%x", static_cast<unsigned>(r));
      return r;
    }
    _vlScope.TraceW(0, "device DLLs are loaded, %ls", m_pDriver->LibraryText());
    // Created before the thread starts, so its procedure finds the stop event. UnloadDriver resets
    // it once the thread has stopped.
    m_hStopEvent = std::make_unique<vl::Event>(false, false);
    if (!m_pEventThread) {
      _vlScope.Trace(0, "m_pEventThread is NULL!!!");
      return E_FAIL;
    }
    // Reset first, so a set state left by the previous thread is not read as this thread's end.
    m_evThreadEnded.Reset();
    try {
      EventThreadProc proc = m_pEventThread;
      // The procedure pointer is copied into the lambda, so the thread never reads m_pEventThread
      // again. Guard catches anything the procedure throws, so m_evThreadEnded is always set.
      m_hEventThread = std::thread([this, proc] {
        vl::Guard([&] { proc(this); });
        m_evThreadEnded.Set();
      });
    } catch (const std::system_error&) {
      // Set so that later waits on m_evThreadEnded return at once instead of timing out for a
      // thread that never ran.
      m_evThreadEnded.Set();
      _vlScope.Trace(0, "cannot start event thread");
      return E_FAIL;
    }
    _vlScope.Trace(0, "event thread started");
    // Readers are resumed only once the thread runs. Readers suspended by an earlier UnloadDriver
    // stay suspended if the load fails before this point.
    for (auto& reader : CaptureReaders()) reader->ResumePendingOperation();
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// Both callers hold m_critsec. With a stop event and a live thread, it signals once and waits up
// to VL_EVENT_THREAD_STOP_MS; a timeout returns E_FAIL with the thread running and unjoined.
HRESULT CThirdPartyFPDeviceManager::StopEventThread() {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::StopEventThread");
  if (m_hStopEvent && m_hEventThread.joinable()) {
    SignalEvent();
    if (vl::WaitForSingleObject(&m_evThreadEnded, VL_EVENT_THREAD_STOP_MS) != WAIT_OBJECT_0) {
      _vlScope.Trace(0, "cannot stop event thread!!!!");
      return E_FAIL;
    }
  }
  // Without a stop event the join waits with no time limit.
  if (m_hEventThread.joinable()) m_hEventThread.join();
  return S_OK;
}

// Answers S_FALSE when there is no driver or it is not loaded.
HRESULT CThirdPartyFPDeviceManager::UnloadDriver() {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::UnloadDriver");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    if (!m_pDriver || !m_pDriver->IsLoaded()) {
      _vlScope.Trace(0, "attempt to unload device DLLs twice - ignoring");
      return S_FALSE;
    }
    // No reader may be inside the driver when it goes.
    for (auto& reader : CaptureReaders()) reader->SuspendPendingOperation();
    HRESULT r = StopEventThread();
    // If the thread will not stop, the readers stay suspended and the driver stays loaded.
    // FinalRelease copes with this by waiting without the lock.
    if (FAILED(r)) return r;
    m_pDriver->Unload();
    _vlScope.Trace(0, "device DLLs are unloaded");
    // Dropped only after the thread is gone, since the thread may still be waiting on it until
    // then.
    m_hStopEvent.reset();
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// Reads the loaded state without taking m_critsec. With no driver object the answer is FALSE with
// S_OK.
HRESULT CThirdPartyFPDeviceManager::IsDriverLoaded(BOOL* loaded) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::IsDriverLoaded");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!loaded) return E_POINTER;
    *loaded = FALSE;
    *loaded = m_pDriver ? m_pDriver->IsLoaded() : FALSE;
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- plug and play ----

HRESULT CThirdPartyFPDeviceManager::DeviceAdded(LPCWSTR hardwareId, LPCWSTR instanceId) {
  // Forwards with an empty description and GUID_NULL as the class.
  return DeviceAddedEx4(hardwareId, instanceId, u"", &GUID_NULL);
}

HRESULT CThirdPartyFPDeviceManager::DeviceAddedEx(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description) {
  return DeviceAddedEx4(hardwareId, instanceId, description, &GUID_NULL);
}

// These notifications need no work here and always succeed.
HRESULT CThirdPartyFPDeviceManager::QueryChangeConfig() { return S_OK; }
HRESULT CThirdPartyFPDeviceManager::ConfigChanged() { return S_OK; }
HRESULT CThirdPartyFPDeviceManager::ToSleep() { return S_OK; }
HRESULT CThirdPartyFPDeviceManager::WakeUp() { return S_OK; }

HRESULT CThirdPartyFPDeviceManager::DeviceAddedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description,
                                                   const GUID* classGuid) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::DeviceAddedEx4");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // Missing ids are ignored with S_FALSE rather than reported as an error.
    if (!hardwareId || !instanceId) return S_FALSE;
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    CDeviceStrings record(instanceId, hardwareId, description, 1, 1, classGuid);
    const VL_HARDWARE_VENDOR* rows = nullptr;
    ULONG count = 0;
    GetHardwareVendorTable(&rows, &count);
    const ULONG vendor = GetVendorId();
    // Only the first vendor row with this vendor's id that supports the device is used. Adding the
    // same device twice puts two records on the list.
    for (ULONG i = 0; i < count; ++i) {
      if (rows[i].id != vendor || !VendorSupportsDevice(&rows[i], &record)) continue;
      _vlScope.TraceW(0, "added supported device: %ls, %ls", hardwareId, instanceId);
      m_listDetected.push_back(record);
      // ReaderId is computed from the local record and stored on the listed copy.
      m_listDetected.back().ReaderId = MakeReaderId(&record);
      BOOL loaded = FALSE;
      // LoadDriver's 1 does not count as a failure. If IsDriverLoaded fails, no load is tried.
      if (SUCCEEDED(IsDriverLoaded(&loaded)) && !loaded) {
        HRESULT r = LoadDriver();
        if (FAILED(r)) return r;
      }
      break;
    }
    // Answers S_FALSE whether or not a row matched. Only a failed LoadDriver makes the result a
    // failure, and then the record stays on the list.
    return S_FALSE;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CThirdPartyFPDeviceManager::DeviceRemoved(LPCWSTR hardwareId, LPCWSTR instanceId) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::DeviceRemoved");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!hardwareId || !instanceId) return S_FALSE;
    // Devices of other vendors, or ones the vendor does not support, are ignored before the lock
    // is taken.
    if (FindHardwareVendorForDevice(hardwareId) != GetVendorId() || !IsSupportedDevice(hardwareId)) return S_FALSE;
    _vlScope.TraceW(0, "removed supported device: %ls, %ls", hardwareId, instanceId);
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    // The stored hardware id is lower case: the given one is compared in the same form,
    // so that the arrival's own id removes its entry.
    const CDeviceStrings probe(nullptr, hardwareId, nullptr);
    // The instance id must match exactly; only the hardware id is normalised. Only the first
    // matching record goes, so a device added twice needs two removals.
    auto it = std::find_if(m_listDetected.begin(), m_listDetected.end(), [&](const CDeviceStrings& d) {
      return d.m_szFirst == instanceId && d.m_szSecond == probe.m_szSecond;
    });
    if (it != m_listDetected.end()) m_listDetected.erase(it);
    // Answers S_OK even when no record matched.
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CThirdPartyFPDeviceManager::DeviceRemovedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, const GUID*) {
  return DeviceRemoved(hardwareId, instanceId);
}

// ---- events ----

HRESULT CThirdPartyFPDeviceManager::NotifyMultiplexor(const VL_OPER_EVENT* header, ULONG count,
                                                      const VL_EVPARAM* params) {
  // Copies the sink pointer under the lock and calls it after the block ends. Callers that already
  // hold m_critsec, such as WTSessionChange, still hold it during the call.
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::NotifyMultiplexor");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IUnknown> mux;
    {
      std::lock_guard<std::recursive_mutex> lock(m_critsec);
      mux = m_pMux;
    }
    return vldevfw::NotifySink(mux.Get(), header, count, params, _vlScope);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// Session messages that ConsoleEventCode does not map are ignored with S_OK.
HRESULT CThirdPartyFPDeviceManager::WTSessionChange(ULONG session, ULONG message) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::WTSessionChange");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ULONG code;
    if (!vldevfw::ConsoleEventCode(message, &code)) return S_OK;
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    VL_OPER_EVENT header =
        vldevfw::MakeOperEvent(GetVendorClsid(), EVGROUP_DEVICEMGR, code, static_cast<LONG>(session), GUID_NULL);
    for (auto& [guid, reader] : m_mapReaders) {
      vl::ComPtr<IADDevice2> device;
      if (FAILED(reader->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(device.GetAddressOf()))))
        return E_POINTER;
      VL_DEVICE_INFO info;
      std::memset(&info, 0, sizeof info);
      if (FAILED(device->GetInfo(&info))) continue;
      // One event per reader, all sharing a header, with only DevUID changed each time.
      header.DevUID = ReaderGuid(info);
      NotifyMultiplexor(&header, 0, nullptr);
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CThirdPartyFPDeviceManager::DeviceCallback(const GUID* devUID, const VL_DEVICE_MANAGER_EVENT* event) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::DeviceCallback");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!devUID || !event) return E_INVALIDARG;
    // The header starts with group EVGROUP_DEVICE and session -1. The PnP branch changes the
    // group, and send rewrites uType for each event it sends.
    VL_OPER_EVENT header = vldevfw::MakeOperEvent(GetVendorClsid(), EVGROUP_DEVICE, event->dwCode, -1, *devUID);
    // Parameter 0: the reader's GetInfoEx record, when it answers.
    auto addReaderRecord = [&](std::vector<VL_EVPARAM>& params) {
      vl::ComPtr<IUnknown> unk;
      // GetDevice takes m_critsec again; this is allowed because the mutex is recursive. Any
      // failure just leaves the record out.
      if (FAILED(GetDevice(kAnySession, devUID, unk.GetAddressOf()))) return;
      vl::ComPtr<IADDevice2> reader;
      if (FAILED(unk->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(reader.GetAddressOf())))) return;
      VL_DEVICE_INFO_EX info;
      std::memset(&info, 0, sizeof info);
      if (FAILED(reader->GetInfoEx(&info))) return;
      params.emplace_back();
      params.back().EvParamID = PRMID_DEVICE_INFO;
      params.back().EvValue.SetBlob(sizeof info, &info);
    };
    auto send = [&](ULONG code, const std::vector<VL_EVPARAM>& params) {
      header.uType = code;
      _vlScope.Trace(0, "Notifying Client, uType=%d", static_cast<int>(code));
      NotifyMultiplexor(&header, static_cast<ULONG>(params.size()), params.empty() ? nullptr : params.data());
      _vlScope.Trace(0, "Notified.");
    };
    // Every branch answers S_OK; only missing arguments give E_INVALIDARG.
    switch (event->dwKind) {
      case VL_DEVICE_EVENT_PNP:
        header.uGroup = EVGROUP_DEVICEMGR;
        if (event->dwCode == AD_DMEVENT_DEVICE_CONNECTED) {
          _vlScope.Trace(0, "PnP event: connected");
        } else if (event->dwCode == AD_DMEVENT_DEVICE_DISCONNECTED) {
          _vlScope.Trace(0, "PnP event: disconnected");
        } else {
          _vlScope.Trace(0, "unexpected PnP event: %d, ignoring", static_cast<int>(event->dwCode));
          return S_OK;
        }
        // Connect and disconnect go out with no parameters and with uType still the driver's code.
        NotifyMultiplexor(&header, 0, nullptr);
        _vlScope.Trace(0, "Event fired");
        return S_OK;
      case VL_DEVICE_EVENT_CAPTURE_ERROR:
        _vlScope.Trace(0, "device capture error, api error code: 0x%x, sdk error code: 0x%x", event->dwCode,
                       event->dwValue);
        _vlScope.Trace(0, "ignoring here");
        return S_OK;
      case VL_DEVICE_EVENT_CAPTURE:
        break;
      default:
        _vlScope.Trace(0, "unknown event type: 0x%x, ignoring", event->dwKind);
        return S_OK;
    }
    _vlScope.Trace(0, "device capture event");
    switch (event->dwCode) {
      case AD_FPEVENT_FINGERPRINT_TRANSFERRED: {
        // A transfer with no sample bytes or no buffer is dropped rather than sent empty.
        if (!event->cbSample || !event->pbSample) {
          _vlScope.Trace(0, "fingerprint transferred, but no raw sample, ignoring event");
          return S_OK;
        }
        _vlScope.Trace(0, "fingerprint transferred");
        // The sample is parameter 0 and the reader record, when there is one, parameter 1.
        std::vector<VL_EVPARAM> params(1);
        params[0].EvParamID = PRMID_SAMPLE;
        params[0].EvValue.SetBlob(event->cbSample, event->pbSample);
        addReaderRecord(params);
        send(AD_FPEVENT_FINGERPRINT_TRANSFERRED, params);
        return S_OK;
      }
      case AD_FPEVENT_SAMPLE_QUALITY: {
        _vlScope.Trace(0, "bad quality.");
        std::vector<VL_EVPARAM> params(1);
        params[0].EvParamID = PRMID_SAMPLE;
        params[0].EvValue.SetBlob(0, nullptr);
        addReaderRecord(params);
        // A bad-quality sample is reported as two events. The first is a transfer with an empty
        // sample blob plus the reader record; the second carries only the quality value.
        send(AD_FPEVENT_FINGERPRINT_TRANSFERRED, params);
        std::vector<VL_EVPARAM> quality(1);
        quality[0].EvParamID = PRMID_QUALITY;
        quality[0].EvValue.SetULong(event->dwValue, VLVAR_DWORD);
        send(AD_FPEVENT_SAMPLE_QUALITY, quality);
        return S_OK;
      }
      case AD_FPEVENT_FINGER_TOUCHED:
      case AD_FPEVENT_FINGER_GONE:
        _vlScope.Trace(0, event->dwCode == AD_FPEVENT_FINGER_TOUCHED ? "finger touched" : "finger gone");
        // Touch and lift carry no parameters.
        send(event->dwCode, {});
        return S_OK;
      default:
        _vlScope.Trace(0, "unexpected event: %d, ignoring", static_cast<int>(event->dwCode));
        return S_OK;
    }
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- images ----

HRESULT CThirdPartyFPDeviceManager::FillImageParams(IUnknown* reader, CRYPTOAPI_BLOB* image, ULONG width,
                                                    ULONG height) {
  // Writes a raw-image header into the front of an image buffer the caller already holds. The
  // buffer is untouched on every failure, because the copy is the last step.
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::FillImageParams");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!reader || !image || !image->pbData) return E_INVALIDARG;
    // The buffer must be exactly RawImageSize(width, height) bytes, so the header cannot overrun
    // it.
    if (image->cbData != vlimage::RawImageSize(width, height)) {
      _vlScope.Trace(0, "wrong imageblob size: %u", static_cast<unsigned>(image->cbData));
      return E_INVALIDARG;
    }
    vl::ComPtr<IADDevice2> device;
    // The reader must answer both IADDevice2 and IFPDeviceControl2; the first failure is returned
    // as is.
    HRESULT r = reader->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(device.GetAddressOf()));
    if (FAILED(r)) return r;
    vl::ComPtr<IFPDeviceControl2> control;
    r = reader->QueryInterface(IID_IFPDeviceControl2, reinterpret_cast<void**>(control.GetAddressOf()));
    if (FAILED(r)) return r;
    VL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    r = device->GetInfo(&info);
    if (FAILED(r)) return r;
    VL_DATA_FORMAT format;
    std::memset(&format, 0, sizeof format);
    r = control->GetDataFormat(&format);
    if (FAILED(r)) return r;
    // Words 0 to 26 from the two records; word 27 and the pixels stay.
    format.Width = width;
    // The caller's dimensions replace those the device reports.
    format.Height = height;
    VL_IMAGE_HEADER h = vlimage::MakeImageHeader(
        format, vlimage::RawImageIdentity{info.dwDeviceKind, info.ullReaderId, info.ullIdentity});
    std::memcpy(image->pbData, &h, offsetof(VL_IMAGE_HEADER, Reserved26) + sizeof(uint32_t));
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CThirdPartyFPDeviceManager::ImageToSample(const CRYPTOAPI_BLOB* image, CHeapBlob* sample) {
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::ImageToSample");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!image || !sample) return E_INVALIDARG;
    // A null data pointer counts as an empty image, giving a sample that holds only the prefix.
    const DWORD cb = image->pbData ? image->cbData : 0;
    BYTE prefix[kSamplePrefixMax];
    const size_t n = SamplePrefix(cb, prefix);
    // A zero prefix length means the total size would not fit a DWORD.
    if (!n) return vl::kCryptBadEncode;
    auto* buf = static_cast<BYTE*>(_heap_allocator::Alloc(n + cb));
    if (!buf) return E_OUTOFMEMORY;
    std::memcpy(buf, prefix, n);
    if (cb) std::memcpy(buf + n, image->pbData, cb);
    // The old sample is freed only after the new buffer exists, so a failed allocation leaves it
    // as it was.
    sample->Free();
    sample->Attach(static_cast<DWORD>(n + cb), buf);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// The out buffer must hold kSamplePrefixMax bytes. Sizes are summed in 64 bits, so the check below
// cannot wrap.
size_t CThirdPartyFPDeviceManager::SamplePrefix(DWORD cbImage, BYTE* out) {
  // SEQUENCE { INTEGER type, OCTET STRING image }, byte for byte as CVLFPSample encodes it.
  static const BYTE kType[] = {vl::der::kInteger, 1, VL_SAMPLE_TYPE_RAW_IMAGE};
  // For a 100-byte image, the DER header for 100 bytes is a tag and one length byte, so 2 bytes.
  // The content is 3 + 2 + 100 = 105, its own header adds 2 more, and the returned prefix is 2 + 3
  // + 2 = 7 bytes.
  const uint64_t content = sizeof kType + vl::der::HeaderSize(cbImage) + uint64_t{cbImage};
  // The whole encoding must fit in 32 bits, because ImageToSample attaches it with a DWORD size.
  if (vl::der::HeaderSize(content) + content > 0xFFFFFFFFu) return 0;
  BYTE* p = vl::der::WriteHeader(out, vl::der::kSequence, content);
  std::memcpy(p, kType, sizeof kType);
  // The octet string header ends the prefix, so the image bytes can follow it directly.
  p = vl::der::WriteHeader(p + sizeof kType, vl::der::kOctetString, cbImage);
  return static_cast<size_t>(p - out);
}

// ---- device strings ----

BOOL CThirdPartyFPDeviceManager::FindDeviceStrings(LPCWSTR text, CDeviceStrings* out) {
  // Takes one detected record off the list by matching the given text. Returns TRUE whenever a
  // record is taken, including the fallback to the first one.
  VL_TRACE_SCOPE("CThirdPartyFPDeviceManager::FindDeviceStrings");
  std::lock_guard<std::recursive_mutex> lock(m_critsec);
  // The key is cut to 260 characters, and only A to Z are lowered, so all other characters must
  // match exactly. Null text gives an empty key, which skips both matching passes.
  std::u16string key = text ? std::u16string(text).substr(0, 260) : std::u16string();
  for (char16_t& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  // The chosen record is removed, so no later call can hand out the same record again.
  auto take = [&](std::list<CDeviceStrings>::iterator it, const char* trace) {
    *out = *it;
    m_listDetected.erase(it);
    _vlScope.Trace(0, "%s", trace);
    return TRUE;
  };
  if (!key.empty()) {
    for (auto it = m_listDetected.begin(); it != m_listDetected.end(); ++it)
      if (!it->m_szLastComponent.empty() && key.find(it->m_szLastComponent) != std::u16string::npos)
        return take(it, "matching instance string is found");
    // A VID and PID match is tried only after no record matched on its last component.
    for (auto it = m_listDetected.begin(); it != m_listDetected.end(); ++it)
      if (!it->m_szVID.empty() && !it->m_szPID.empty() && key.find(it->m_szVID) != std::u16string::npos &&
          key.find(it->m_szPID) != std::u16string::npos)
        return take(it, "matching VID and PID are found");
  }
  // With no text match, the oldest detected record is used.
  if (!m_listDetected.empty()) return take(m_listDetected.begin(), "strings from first recognized device used");
  _vlScope.Trace(0, "matching string is not found, defaults used");
  // An empty list falls back to a record built from the text itself and the vendor's short name.
  // It answers FALSE but still gets a ReaderId.
  const VL_HARDWARE_VENDOR* row = FindHardwareVendor(GetVendorId());
  *out = CDeviceStrings(text, text, row ? row->shortName : nullptr);
  out->ReaderId = MakeReaderId(out);
  return FALSE;
}
