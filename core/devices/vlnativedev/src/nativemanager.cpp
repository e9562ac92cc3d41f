/*
 * Implements the native reader manager: it loads the driver binding, opens the driver's device
 * manager with a callback and keeps the connected readers in a map keyed by reader GUID. Arrivals,
 * removals, session changes and unloads become manager events sent to the multiplexor sink.
 * m_mapDevices, m_hDeviceManager and m_bUnloading are shared under the manager lock, while load
 * and unload are serialised by m_loadLock. Init should supply the sink before LoadDriver, since
 * events sent without a sink reach no one. ConvertImage runs image data through the data library's
 * FD_GetData after checking its header.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "nativedev.h"
#include "vlcommon/trace.h"
#include "vldevfw/managerparts.h"
#include "vlplatform/clock.h"
#include "vlplatform/comenum.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/alloc.h"

namespace {

using vldevfw::kAnySession;

// The reader GUID of a record: E_INVALIDARG when the text is no GUID.
HRESULT ReaderGuid(const VL_DEVICE_INFO& info, GUID* out) {
  // A thin wrapper that turns the framework's optional into an HRESULT and leaves out untouched on
  // failure.
  std::optional<GUID> g = vldevfw::ReaderGuidOf(info);
  if (!g) return E_INVALIDARG;
  *out = *g;
  return S_OK;
}

std::u16string GuidText(const VL_DEVICE_INFO& info) {
  size_t n = 0;
  while (n < std::size(info.szDevUID) && info.szDevUID[n]) ++n;
  return std::u16string(info.szDevUID, n);
}

}  // namespace

// Types 1 and 5 count as connections and 2 and 4 as disconnections, matching how
// handleDeviceManagerEvent classifies arrivals and removals. Any unlisted type gives 100.
ULONG VlNativeMapEventType(ULONG type) {
  switch (type) {
    case 1: case 5: return AD_DMEVENT_DEVICE_CONNECTED;
    case 2: case 4: return AD_DMEVENT_DEVICE_DISCONNECTED;
    case 3: return AD_DMEVENT_DEVICE_NOT_OPERATIONAL;
    case 10: return 4;
    case 11: return 5;
    case 12: return 6;
    case 13: return 7;
    case 14: return 8;
    case 15: return 9;
    case 16: return 11;
    case 17: return 12;
    case 18: return 14;
    case 19: return 13;
    case 20: case 21: return 10;
    case 22: return 15;
    default: return 100;
  }
}

HRESULT CVLFPDeviceManager2::FinalConstruct() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::FinalConstruct");
  return S_OK;
}

void CVLFPDeviceManager2::FinalRelease() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::FinalRelease");
  // The session callback is unregistered and the sink dropped first, so the unload below runs with
  // no events delivered to a sink.
  Unregister();
  {
    std::lock_guard<std::mutex> g(m_muxLock);
    m_pMux.Reset();
  }
  OnUnloadDeviceDLLs();
}

// ---- IADDeviceManager2 ----

HRESULT CVLFPDeviceManager2::Init(IUnknown* sink) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::Init");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    {
      std::lock_guard<std::mutex> g(m_muxLock);
      // The sink is stored and Register is called even when it is null; a null sink only changes
      // the answer to E_FAIL.
      m_pMux = sink;
    }
    _vlScope.Trace(0, "m_pMux=0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(sink)));
    Register();
    return sink ? S_OK : E_FAIL;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::GetInfo(VL_DEVICE_MANAGER_INFO* info) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::GetInfo");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!info) return E_POINTER;
    std::memset(info, 0, sizeof *info);
    info->VendorUID = CLSID_VLFPDeviceManager2;
    // At most 63 characters go into the zeroed record, so a field of 64 or more characters keeps
    // its terminator.
    std::u16string(u"Veltrane, Inc.").copy(info->szCompany, 63);
    std::u16string(u"Trillo.").copy(info->szBrand, 63);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::GetDeviceCount(ULONG session, ULONG* count) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::GetDeviceCount");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!count) return E_INVALIDARG;
    *count = 0;
    // Outside the console session the answer is S_FALSE with a count of 0.
    if (!vldevfw::InConsoleSession(session, _vlScope)) return S_FALSE;
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    *count = static_cast<ULONG>(m_mapDevices.size());
    _vlScope.Trace(0, "Device count = %d", static_cast<int>(*count));
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::EnumerateDevices(ULONG session, IUnknown** devices) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::EnumerateDevices");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (!vldevfw::InConsoleSession(session, _vlScope)) return S_FALSE;
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    std::vector<GUID> ids;
    for (auto& [guid, reader] : m_mapDevices) {
      VL_DEVICE_INFO info;
      // Readers whose record cannot be read, or whose text is no GUID, are left out of the
      // enumeration.
      if (FAILED(reader->GetInfo(&info))) continue;
      if (std::optional<GUID> id = vldevfw::ReaderGuidOf(info)) ids.push_back(*id);
    }
    return vldevfw::AnswerDeviceEnum(std::move(ids), devices, _vlScope);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::GetDevice(ULONG, const GUID* devUID, IUnknown** device) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::GetDevice");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (!devUID) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    auto it = m_mapDevices.find(*devUID);
    // A GUID not in the map gives ERROR_FILE_NOT_FOUND; a found reader is returned as a new
    // IUnknown reference.
    HRESULT r = it == m_mapDevices.end() ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                                         : it->second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(device));
    _vlScope.Trace(0, "Done, hr=0x%X", static_cast<unsigned>(r));
    return r;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- IADDeviceManagerControl ----

HRESULT CVLFPDeviceManager2::LoadDriver() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::LoadDriver");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    HRESULT r = OnLoadDeviceDLLs();
    return FAILED(r) ? r : S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::UnloadDriver() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::UnloadDriver");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    HRESULT r = OnUnloadDeviceDLLs();
    return FAILED(r) ? r : S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::IsDriverLoaded(BOOL* loaded) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::IsDriverLoaded");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!loaded) return E_POINTER;
    *loaded = FDDriver().IsLoaded() && FDDriver().IsDataLoaded() ? TRUE : FALSE;
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::OnLoadDeviceDLLs() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::OnLoadDeviceDLLs");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> load(m_loadLock);
    HRESULT r = FDDriver().Load();
    // Load's 1 becomes S_FALSE here, and LoadDriver then turns it into S_OK.
    if (r == 1) {
      _vlScope.Trace(0, "Attempt to load Device DLLs twice - ignoring");
      return S_FALSE;
    }
    if (FAILED(r)) {
      _vlScope.Trace(0, "Loading Device DLLs resulted in hr=0x%X", static_cast<unsigned>(r));
      return r;
    }
    _vlScope.Trace(0, "Loaded Device DLLs");
    // The settle wait runs under m_loadLock only, so other COM calls that need just the manager
    // lock still proceed.
    std::this_thread::sleep_for(std::chrono::milliseconds(VLNativeLimits::settleMs));
    {
      std::lock_guard<std::recursive_mutex> g(m_critsec);
      // Cleared before the device manager opens, so arrivals the driver reports while opening are
      // accepted.
      m_bUnloading = false;
    }
    uint64_t handle = 0;
    FD_RESULT opened = FDDriver().OpenDeviceManager(&DeviceManagerCallback, this, &handle);
    // A negative driver result is passed on as the HRESULT; the libraries remain bound.
    if (opened < 0) return static_cast<HRESULT>(opened);
    _vlScope.Trace(0, "Opened Device Manager, handle=0x%llX", static_cast<unsigned long long>(handle));
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    m_hDeviceManager = handle;
    if (m_hDeviceManager) {
      HRESULT d = LoadDevices();
      if (FAILED(d)) return d;
    }
    ULONG count = 0;
    // Called only for its trace of the reader count.
    GetDeviceCount(kAnySession, &count);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// Enumerates in two calls: first with no buffer to learn the count, then into a vector of that
// size.
HRESULT CVLFPDeviceManager2::LoadDevices() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::LoadDevices");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    uint32_t capacity = 0, count = 0;
    FDDriver().EnumerateDevice(m_hDeviceManager, 1, nullptr, &capacity, &count);
    _vlScope.Trace(0, "Found connected %d devices", static_cast<int>(count));
    if (!count) return S_OK;
    // Bounded: a driver that claims more readers than it could have is not believed.
    if (count > 4096) return E_UNEXPECTED;
    std::vector<uint64_t> ids(count);
    capacity = count;
    FD_RESULT r = FDDriver().EnumerateDevice(m_hDeviceManager, 1, ids.data(), &capacity, &count);
    if (r < 0) return static_cast<HRESULT>(r);
    // Clamped to the buffer. For example, if the first call reported 3 and the second claims 5,
    // only the 3 stored ids are used.
    count = std::min<uint32_t>(count, static_cast<uint32_t>(ids.size()));
    _vlScope.Trace(0, "Enumerated %d devices", static_cast<int>(count));
    for (uint32_t i = 0; i < count; ++i) {
      VL_DEVICE_INFO info;
      std::memset(&info, 0, sizeof info);
      if (FDDriver().GetDeviceInfo(ids[i], &info) != FD_OK) continue;
      vl::ComObject<CVLFPDevice2>* p = nullptr;
      HRESULT c = vl::ComObject<CVLFPDevice2>::CreateInstance(&p);
      if (FAILED(c)) {
        _vlScope.Trace(0, "Cannot create device object for device N. %d, hr=0x%X", static_cast<int>(i),
                       static_cast<unsigned>(c));
        continue;
      }
      ReaderPtr reader(p);
      // A reader that fails Init is released here when the smart pointer goes out of scope.
      if (FAILED(reader->Init(this, ids[i]))) continue;
      GUID id;
      HRESULT gr = ReaderGuid(info, &id);
      if (FAILED(gr)) {
        _vlScope.TraceW(0, "not a reader GUID: %ls", GuidText(info).c_str());
        reader->Disconnect(FALSE);
        // A non-GUID text ends the enumeration with E_INVALIDARG. Readers already added stay in
        // the map, and OnLoadDeviceDLLs passes the failure on.
        return gr;
      }
      // On a duplicate GUID the first reader stays and the new one is disconnected; the connection
      // event below is sent in either case.
      if (!m_mapDevices.emplace(id, reader).second) reader->Disconnect(FALSE);
      _vlScope.TraceW(0, "Added Device with S/N=%ls", GuidText(info).c_str());
      NotifyManagerEvent(AD_DMEVENT_DEVICE_CONNECTED, id);
      _vlScope.Trace(0, "Event fired");
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::OnUnloadDeviceDLLs() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::OnUnloadDeviceDLLs");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> load(m_loadLock);
    // Nothing bound at all counts as already unloaded and answers S_FALSE.
    if (!FDDriver().IsLoaded() && !FDDriver().IsDataLoaded()) {
      _vlScope.Trace(0, "Attempt to unload Device DLLs twice - ignoring");
      return S_FALSE;
    }
    uint64_t handle;
    {
      std::lock_guard<std::recursive_mutex> g(m_critsec);
      m_bUnloading = true;  // arrivals from now on are refused
      // Existing readers are closed while the manager handle is still open. The handle is taken
      // out under the same lock, so no other path uses it afterwards.
      UnloadDevices();
      handle = std::exchange(m_hDeviceManager, 0);
    }
    // Outside the manager lock: the driver waits for its running callback, which may
    // be waiting for that lock.
    if (handle) {
      FDDriver().CloseDeviceManager(handle);
      _vlScope.Trace(0, "Closed Device Manager");
    }
    {
      // A reader an arrival added while the manager closed goes too.
      std::lock_guard<std::recursive_mutex> g(m_critsec);
      UnloadDevices();
    }
    // The libraries are freed only after the device manager is closed, so no driver callback runs
    // into freed code.
    FDDriver().Unload();
    _vlScope.Trace(0, "Unloaded Device DLLs");
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::UnloadDevices() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::UnloadDevices");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    while (!m_mapDevices.empty()) {
      // The first entry is erased before its reader disconnects, so the loop always makes progress
      // even if Disconnect fails.
      ReaderPtr reader = m_mapDevices.begin()->second;
      VL_DEVICE_INFO info;
      reader->GetInfo(&info);
      m_mapDevices.erase(m_mapDevices.begin());
      _vlScope.TraceW(0, "erased %ls", GuidText(info).c_str());
      GUID id = GUID_NULL;
      // When the text is no GUID, id stays GUID_NULL and the event carries that.
      ReaderGuid(info, &id);
      // A client may keep the object: its driver device is closed now, and it sends nothing.
      reader->Orphan();
      // Orphan comes first, so Disconnect sends nothing through this manager.
      reader->Disconnect(FALSE);
      NotifyManagerEvent(AD_DMEVENT_DEVICE_NOT_OPERATIONAL, id);
      _vlScope.Trace(0, "Event fired");
    }
    _vlScope.Trace(0, "Map cleared");
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- driver notifications ----

int32_t CVLFPDeviceManager2::DeviceManagerCallback(void* context, uint64_t recordSize, uint32_t eventType,
                                                   const FD_MANAGER_EVENT* event) {
  // With no context the call answers E_UNEXPECTED. Every failure is reported to the driver as
  // E_UNEXPECTED, while success codes pass through unchanged.
  if (!context) return E_UNEXPECTED;
  HRESULT hr = vl::Guard(
      [&] { return static_cast<CVLFPDeviceManager2*>(context)->handleDeviceManagerEvent(eventType, recordSize, event); });
  return FAILED(hr) ? E_UNEXPECTED : hr;
}

HRESULT CVLFPDeviceManager2::handleDeviceManagerEvent(ULONG eventType, uint64_t recordSize,
                                                      const FD_MANAGER_EVENT* event) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::handleDeviceManagerEvent");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    _vlScope.Trace(0, "uEventType=%d", static_cast<int>(eventType));
    // Types 1 and 5 are arrivals and 2 to 4 are removals; any other type is traced and answered
    // with S_OK.
    const bool arrival = eventType == 1 || eventType == 5, removal = eventType >= 2 && eventType <= 4;
    if (!arrival && !removal) {
      _vlScope.Trace(0, "ev=%d unexpected", static_cast<int>(eventType));
      return S_OK;
    }
    // kNeeded is deviceType's offset plus 4, the bytes this handler reads. A recordSize of 0 is
    // accepted; a nonzero size below kNeeded is refused.
    constexpr uint64_t kNeeded = offsetof(FD_MANAGER_EVENT, deviceType) + sizeof(uint32_t);
    if (!event || (recordSize != 0 && recordSize < kNeeded)) {
      _vlScope.Trace(0, "truncated device manager record (%llu bytes)", static_cast<unsigned long long>(recordSize));
      return E_UNEXPECTED;
    }
    const uint64_t deviceId = event->deviceId;
    if (arrival) {
      _vlScope.Trace(0, "DEVICE CONNECTED* DeviceId=%llx, DeviceType=%x", static_cast<unsigned long long>(deviceId),
                     event->deviceType);
      // The driver is read and the reader opened before the map is touched.
      VL_DEVICE_INFO info;
      std::memset(&info, 0, sizeof info);
      // Driver failures pass through, while a non-OK success code becomes E_FAIL.
      if (FD_RESULT r = FDDriver().GetDeviceInfo(deviceId, &info); r != FD_OK) return FAILED(r) ? r : E_FAIL;
      GUID id;
      HRESULT gr = ReaderGuid(info, &id);
      if (FAILED(gr)) {
        _vlScope.TraceW(0, "not a reader GUID: %ls", GuidText(info).c_str());
        return gr;
      }
      vl::ComObject<CVLFPDevice2>* p = nullptr;
      HRESULT c = vl::ComObject<CVLFPDevice2>::CreateInstance(&p);
      if (FAILED(c)) {
        _vlScope.Trace(0, "Cannot create device object. hr=0x%X", static_cast<unsigned>(c));
        return c;
      }
      ReaderPtr reader(p);
      HRESULT ir = reader->Init(this, deviceId);
      if (FAILED(ir)) return ir;
      ReaderPtr old;
      bool refused = false;
      {
        std::lock_guard<std::recursive_mutex> g(m_critsec);
        // The flag is read under the lock, which is then released; the map update retakes the
        // lock, as it does not hold it across Disconnect.
        refused = m_bUnloading;
      }
      if (refused) {
        _vlScope.Trace(0, "driver is being unloaded: arrival ignored");
        // The reader's driver device is already open, so it is closed again before the arrival is
        // dropped.
        reader->Disconnect(FALSE);
        return S_OK;
      }
      {
        std::lock_guard<std::recursive_mutex> g(m_critsec);
        auto it = m_mapDevices.find(id);
        // A second arrival with the same GUID replaces the mapped reader; the previous one is kept
        // in old and disconnected after the lock is released.
        if (it != m_mapDevices.end()) {
          _vlScope.TraceW(0, "Unusual situation. Device is with S/N=%ls is already connected.", GuidText(info).c_str());
          old = it->second;
          it->second = reader;
        } else {
          m_mapDevices.emplace(id, reader);
        }
        _vlScope.TraceW(0, "Device with S/N=%ls added to map", GuidText(info).c_str());
      }
      // Disconnect runs outside the manager lock because closing a driver device waits for that
      // reader's running callback.
      if (old) old->Disconnect(TRUE);
      old.Reset();
      NotifyManagerEvent(VlNativeMapEventType(eventType), id);
      _vlScope.Trace(0, "Event fired");
      return S_OK;
    }
    _vlScope.Trace(0, "DEVICE DISCONNECTED* DeviceId=%llx, DeviceType=%x", static_cast<unsigned long long>(deviceId),
                   event->deviceType);
    ReaderPtr gone;
    GUID id = GUID_NULL;
    {
      std::lock_guard<std::recursive_mutex> g(m_critsec);
      // A removal is matched by the driver's reader id, through a linear scan of the map; a reader
      // whose record cannot be read aborts the scan with its error.
      for (auto it = m_mapDevices.begin(); it != m_mapDevices.end(); ++it) {
        VL_DEVICE_INFO info;
        HRESULT r = it->second->GetInfo(&info);
        if (FAILED(r)) return r;
        if (info.ullReaderId != deviceId) continue;
        gone = it->second;
        id = it->first;
        m_mapDevices.erase(it);
        _vlScope.Trace(0, "Device erased from map");
        break;
      }
    }
    // A removal for no mapped reader answers E_UNEXPECTED, which the driver receives as
    // E_UNEXPECTED.
    if (!gone) {
      _vlScope.Trace(0, "Unusual situation. Device is not connected.");
      return E_UNEXPECTED;
    }
    gone->Disconnect(TRUE);
    gone.Reset();
    NotifyManagerEvent(VlNativeMapEventType(eventType), id);
    _vlScope.Trace(0, "Event fired");
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// A session of -1, the default, is passed through to the event header unchanged.
HRESULT CVLFPDeviceManager2::NotifyManagerEvent(ULONG code, const GUID& device, LONG session) {
  const VL_OPER_EVENT header =
      vldevfw::MakeOperEvent(CLSID_VLFPDeviceManager2, EVGROUP_DEVICEMGR, code, session, device);
  return NotifyMultiplexor(&header, 0, nullptr);
}

HRESULT CVLFPDeviceManager2::NotifyMultiplexor(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::NotifyMultiplexor");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IUnknown> mux;
    {
      std::lock_guard<std::mutex> g(m_muxLock);
      // The sink is copied under m_muxLock and called after the lock is released, so a slow sink
      // never blocks Init or FinalRelease.
      mux = m_pMux;
    }
    return vldevfw::NotifySink(mux.Get(), header, count, params, _vlScope);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- plug and play ----

HRESULT CVLFPDeviceManager2::DeviceAdded(LPCWSTR hardwareId, LPCWSTR instanceId) {
  // An empty device string stands in for the extended argument.
  return DeviceAddedEx(hardwareId, instanceId, u"");
}

HRESULT CVLFPDeviceManager2::DeviceAddedEx(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR deviceString) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::DeviceAddedEx");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // Missing identifiers answer S_FALSE, and every failure below is reported as S_FALSE as well.
    if (!hardwareId || !instanceId) return S_FALSE;
    CDeviceStrings record(instanceId, hardwareId, deviceString);
    const VL_HARDWARE_VENDOR* rows = nullptr;
    ULONG n = 0;
    GetHardwareVendorTable(&rows, &n);
    HRESULT result = S_FALSE;
    for (ULONG i = 0; i < n; ++i) {
      // Only rows of the native vendor whose test accepts the strings count. The driver is loaded
      // only when the map is empty, and an empty map after loading answers S_FALSE.
      if (rows[i].id != VL_HWVENDOR_NATIVE || !VendorSupportsDevice(&rows[i], &record)) continue;
      _vlScope.TraceW(0, "added supported device: %ls, %ls", hardwareId, instanceId);
      result = S_OK;
      ULONG count = 0;
      if (SUCCEEDED(GetDeviceCount(kAnySession, &count)) && count == 0) {
        if (FAILED(OnLoadDeviceDLLs())) return S_FALSE;
        _vlScope.Trace(0, "Loaded, let's verify if reader is connected...");
        GetDeviceCount(kAnySession, &count);
        if (count == 0) {
          _vlScope.Trace(0, "There is no reader connected. this is unusual situation and may be WBF driver is installed.");
          result = S_FALSE;
        }
      }
    }
    return result;
  });
  _vlScope.TraceResult("", hr);
  return FAILED(hr) ? S_FALSE : hr;
}

HRESULT CVLFPDeviceManager2::DeviceRemoved(LPCWSTR hardwareId, LPCWSTR instanceId) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::DeviceRemoved");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!hardwareId || !instanceId) return S_FALSE;
    // The map is not touched here; readers leave it only through the driver's removal callback.
    if (FindHardwareVendorForDevice(hardwareId) != VL_HWVENDOR_NATIVE || !IsSupportedDevice(hardwareId)) return S_FALSE;
    _vlScope.TraceW(0, "removed supported device: %ls, %ls", hardwareId, instanceId);
    ULONG count = 0;
    GetDeviceCount(kAnySession, &count);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDeviceManager2::ToSleep() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::ToSleep");
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  // Each reader is suspended while the manager lock is held, following the lock order of manager
  // lock before reader lock.
  for (auto& [id, reader] : m_mapDevices) reader->Suspend();
  return S_OK;
}

HRESULT CVLFPDeviceManager2::WakeUp() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::WakeUp");
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  for (auto& [id, reader] : m_mapDevices) reader->WakeUp();
  return S_OK;
}

HRESULT CVLFPDeviceManager2::QueryChangeConfig() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::QueryChangeConfig");
  vl::Guard([&] {
    BOOL loaded = FALSE;
    IsDriverLoaded(&loaded);
    // The loaded state is recorded before unloading, so ConfigChanged reloads only a driver that
    // was loaded before. The two calls must come in this order.
    m_bDriverWasLoaded = loaded;
    OnUnloadDeviceDLLs();
  });
  return S_OK;
}

HRESULT CVLFPDeviceManager2::ConfigChanged() {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::ConfigChanged");
  vl::Guard([&] {
    if (m_bDriverWasLoaded) OnLoadDeviceDLLs();
  });
  return S_OK;
}

HRESULT CVLFPDeviceManager2::WTSessionChange(ULONG session, ULONG message) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::WTSessionChange");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ULONG code;
    // Only console connect and disconnect messages send events; any other message answers S_OK.
    if (message == VL_WTS_CONSOLE_CONNECT) {
      _vlScope.Trace(0, "Console session is connected. Send connect to every device...");
      code = AD_DMEVENT_DEVICE_CONNECTED;
    } else if (message == VL_WTS_CONSOLE_DISCONNECT) {
      _vlScope.Trace(0, "Console session is disconnected. Send disconnect to every device...");
      code = AD_DMEVENT_DEVICE_DISCONNECTED;
    } else {
      return S_OK;
    }
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    for (auto& [guid, reader] : m_mapDevices) {
      VL_DEVICE_INFO info;
      if (FAILED(reader->GetInfo(&info))) continue;
      // Each reader with a readable GUID gets one event carrying the message's session.
      if (std::optional<GUID> id = vldevfw::ReaderGuidOf(info))
        NotifyManagerEvent(code, *id, static_cast<LONG>(session));
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- IBISampleProcessor2 ----

HRESULT CVLFPDeviceManager2::ConvertImage(ULONG cbImage, const BYTE* image, ULONG* cbOut, BYTE** out) {
  VL_TRACE_SCOPE("CVLFPDeviceManager2::ConvertImage");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!FDDriver().IsDataLoaded()) return static_cast<HRESULT>(0x8007048F);  // ERROR_DEVICE_NOT_CONNECTED
    // The data library is checked before the arguments, so on that failure the output arguments
    // are left untouched.
    if (cbImage == 0 || !image || !cbOut || !out) return E_POINTER;
    *cbOut = 0;
    *out = nullptr;
    if (cbImage < FD_IMAGE_HEADER_SIZE) {
      _vlScope.Trace(0, "image data of %u bytes has no header", static_cast<unsigned>(cbImage));
      return E_INVALIDARG;
    }
    // memcpy reads each 32-bit header word without relying on the alignment of image.
    auto word = [&](size_t w) {
      uint32_t v;
      std::memcpy(&v, image + 4 * w, 4);
      return v;
    };
    // Words 10, 16 and 17 of the header are read as offset, width and height. For example, offset
    // 100 with 300 by 400 gives n = 120100, so an image of 120000 bytes is refused.
    const uint32_t offset = word(10), width = word(16), height = word(17);
    // The sum is computed in 64 bits, so a large width times height cannot wrap past the check.
    const uint64_t n = uint64_t{offset} + uint64_t{width} * height;
    // The header must describe data that is there.
    if (offset < FD_IMAGE_HEADER_SIZE || n > cbImage) {
      _vlScope.Trace(0, "image header claims %llu bytes (offset %u, %ux%u) of %u", static_cast<unsigned long long>(n),
                     offset, width, height, static_cast<unsigned>(cbImage));
      return E_INVALIDARG;
    }
    // The buffer is n bytes, allocated with CoTaskMemAlloc. On success the caller owns it and
    // frees it with CoTaskMemFree; every failure path frees it here.
    auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(static_cast<size_t>(n)));
    if (!buffer) return E_OUTOFMEMORY;
    // The size word and the header zeroed (the driver fills the rest).
    std::memset(buffer, 0, FD_IMAGE_HEADER_SIZE);
    const uint32_t capacity = static_cast<uint32_t>(n);
    // The first word tells FD_GetData the buffer size, and the driver writes the byte count of its
    // output back into the same word.
    std::memcpy(buffer, &capacity, 4);
    FD_RESULT r = FDDriver().GetData(buffer, image, 0);
    if (r != FD_OK) {
      _vlScope.Trace(0, "FD_GetData error is %d", r);
      CoTaskMemFree(buffer);
      return E_FAIL;
    }
    uint32_t written;
    std::memcpy(&written, buffer, 4);
    // A written size above the buffer is refused, so *cbOut never exceeds the allocation.
    if (written > capacity) {
      _vlScope.Trace(0, "FD_GetData claims %u bytes of a %u-byte buffer", written, capacity);
      CoTaskMemFree(buffer);
      return E_FAIL;
    }
    *out = buffer;
    *cbOut = written;
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}
