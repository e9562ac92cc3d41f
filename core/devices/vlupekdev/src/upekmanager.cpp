/*
 * Manages the sensor readers, kept in m_mapReaders by GUID under m_critsec. Plug-and-play arrivals
 * push a DEVICE_ADDED record, and the event thread (_EventThread) drains the queue. Messages
 * become quality events and images become finger and sample events. A device error removes every
 * reader; then the library list is enumerated and AddSensors probes new connection strings.
 * StartCapture, StopCapture, session disconnects, ToSleep and WakeUp start or suspend the readers'
 * capture threads through ResumeReaders and SuspendReaders.
 */
#include "upekmanager.h"

#include <cstring>

#include "upekauth.h"
#include "vlcommon/trace.h"
#include "vlcommon/wtsnotify.h"
#include "vlinterfaces/rawimage.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

// Reads a u32 count, then fixed-size entries after the list header, taking each entry's connection
// string. Empty or unterminated strings are skipped. A null list gives an empty result, and so
// does a count above VL_UPEK_MAX_SENSORS, with nothing read.
std::vector<std::string> UpekListedSensors(const void* list) {
  VL_TRACE_SCOPE("UpekListedSensors");
  std::vector<std::string> out;
  if (!list) return out;
  const auto* bytes = static_cast<const uint8_t*>(list);
  uint32_t count;
  std::memcpy(&count, bytes, 4);
  _vlScope.Trace(0, "devices in the list: %u", count);
  if (count > VL_UPEK_MAX_SENSORS) {
    _vlScope.Trace(0, "more than %d devices listed, the list is not read", static_cast<int>(VL_UPEK_MAX_SENSORS));
    return out;
  }
  // The string field runs to the end of the entry. strnlen returning the full field length means
  // there is no terminator.
  constexpr size_t field = PT_DEVICE_ENTRY_SIZE - PT_DEVICE_ENTRY_DSN_OFFSET;
  for (uint32_t i = 0; i < count; ++i) {
    const char* dsn = reinterpret_cast<const char*>(bytes + PT_DEVICE_LIST_HEADER + PT_DEVICE_ENTRY_SIZE * size_t{i} +
                                                    PT_DEVICE_ENTRY_DSN_OFFSET);
    const size_t n = strnlen(dsn, field);
    if (n == field || n == 0) {
      _vlScope.Trace(0, "entry %u: %s connection string, skipped", i, n ? "unterminated" : "empty");
      continue;
    }
    out.emplace_back(dsn, n);
  }
  return out;
}

CUpekPtFPDeviceManager::CUpekPtFPDeviceManager() {
  // The base class reaches the library through m_pDriver and starts its event thread through
  // m_pEventThread.
  m_pDriver = &m_wrapper;
  m_pEventThread = &EventThreadProc;
}

void CUpekPtFPDeviceManager::FinalRelease() {
  // No reader held elsewhere may use the queue or the library after this.
  std::vector<vl::ComPtr<IUnknown>> readers;
  {
    Held l(m_critsec);
    // References are copied under the lock and Detach runs outside it, because Detach joins
    // capture threads.
    for (auto& [guid, unk] : m_mapReaders) readers.push_back(unk);
  }
  for (auto& unk : readers)
    if (CUpekDevice* r = ReaderOf(unk.Get())) r->Detach();
  CThirdPartyFPDeviceManager::FinalRelease();
  m_queue.Clear();
}

HRESULT CUpekPtFPDeviceManager::UnloadDriver() {
  Held l(m_critsec);
  HRESULT hr = CThirdPartyFPDeviceManager::UnloadDriver();
  // A null list keeps nothing, so every reader is removed once the library is unloaded.
  if (SUCCEEDED(hr)) RemoveSensors(nullptr);
  return hr;
}

HRESULT CUpekPtFPDeviceManager::QueryInterfaceFallback(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (vl::GuidEquals(iid, IID_IADDeviceCaptureControl)) {
    auto* p = static_cast<IADDeviceCaptureControl*>(this);
    // AddRef before handing out the pointer, as QueryInterface requires.
    p->AddRef();
    *ppv = p;
    return S_OK;
  }
  return CThirdPartyFPDeviceManager::QueryInterfaceFallback(iid, ppv);
}

CUpekDevice* CUpekPtFPDeviceManager::ReaderOf(IUnknown* unk) {
  vl::ComPtr<IADDevice2> device;
  if (!unk || FAILED(unk->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(device.GetAddressOf()))))
    return nullptr;
  // The static_cast holds only because every map entry is a CUpekDevice. The pointer stays valid
  // while the map or the caller holds a reference.
  return static_cast<CUpekDevice*>(device.Get());
}

void CUpekPtFPDeviceManager::Disconnected(const GUID& id) {
  VL_DEVICE_MANAGER_EVENT e{VL_DEVICE_EVENT_PNP, 0, AD_DMEVENT_DEVICE_DISCONNECTED, 0, 0, nullptr};
  // Reported through the base class's DeviceCallback as a plug-and-play event.
  DeviceCallback(&id, &e);
}

void CUpekPtFPDeviceManager::Connected(const GUID& id) {
  VL_DEVICE_MANAGER_EVENT e{VL_DEVICE_EVENT_PNP, 0, AD_DMEVENT_DEVICE_CONNECTED, 0, 0, nullptr};
  DeviceCallback(&id, &e);
}

// ---- plug and play ----

HRESULT CUpekPtFPDeviceManager::DeviceAdded(LPCWSTR hardwareId, LPCWSTR instanceId) {
  // Routed to DeviceAddedEx4 with an empty description and no class GUID.
  return DeviceAddedEx4(hardwareId, instanceId, u"", nullptr);
}

HRESULT CUpekPtFPDeviceManager::DeviceAddedEx(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description) {
  return DeviceAddedEx4(hardwareId, instanceId, description, nullptr);
}

HRESULT CUpekPtFPDeviceManager::DeviceAddedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description,
                                               const GUID* classGuid) {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::DeviceAddedEx4");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    const size_t before = m_listDetected.size();
    HRESULT r = CThirdPartyFPDeviceManager::DeviceAddedEx4(hardwareId, instanceId, description, classGuid);
    // Growth of the detected list is the only sign of a new supported device. The record makes the
    // event thread rescan.
    if (m_listDetected.size() > before) m_queue.Push(UPEK_EVENT{VL_UPEK_EVENT_DEVICE_ADDED, GUID_NULL, 0, {}});
    return r;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CUpekPtFPDeviceManager::DeviceRemovedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, const GUID*) {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::DeviceRemovedEx4");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // Returns S_FALSE in every case. At most one reader, the one whose instance id matches, is
    // removed.
    if (!hardwareId || !instanceId) return S_FALSE;
    if (FindHardwareVendorForDevice(hardwareId) != VL_HWVENDOR_UPEK || !IsSupportedDevice(hardwareId)) return S_FALSE;
    _vlScope.TraceW(0, "removed supported device: %ls, %ls", hardwareId, instanceId);
    Held l(m_critsec);
    for (auto it = m_mapReaders.begin(); it != m_mapReaders.end(); ++it) {
      CUpekDevice* reader = ReaderOf(it->second.Get());
      if (!reader || reader->InstanceId() != std::u16string_view(instanceId)) continue;
      _vlScope.Trace(0, "removed device: <%s>", reader->ConnectionString().c_str());
      const GUID id = it->first;
      // Disconnected is reported before Detach stops and closes the reader.
      Disconnected(id);
      reader->Detach();
      m_mapReaders.erase(it);
      // The loop stops right after erase, so the erased iterator is not used again.
      break;
    }
    return S_FALSE;
  });
  _vlScope.Trace(0, "Returning 0x%X.", static_cast<unsigned>(hr));
  return hr;
}

// ---- readers ----

BOOL CUpekPtFPDeviceManager::AddSensors(const std::vector<std::string>& list) {
  // Returns FALSE when an Init or a start failed, so the event thread keeps rescanning. A reader
  // dropped for a duplicate GUID does not make it FALSE.
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::AddSensors");
  Held l(m_critsec);
  BOOL result = TRUE;
  vl::Guard([&]() -> HRESULT {
    for (const std::string& dsn : list) {
      bool present = false;
      for (auto& [guid, unk] : m_mapReaders)
        if (CUpekDevice* r = ReaderOf(unk.Get()); r && vl::EqualsNoCase(r->ConnectionString(), dsn)) present = true;
      if (present) {
        _vlScope.Trace(0, "device <%s> is already present", dsn.c_str());
        continue;
      }
      CDeviceStrings strings;
      // The text passed for the device lookup is cut to 260 characters.
      FindDeviceStrings(vl::W(dsn).substr(0, 260).c_str(), &strings);
      vl::ComObject<CUpekDevice>* reader = nullptr;
      HRESULT hr = vl::ComObject<CUpekDevice>::CreateInstance(&reader);
      if (FAILED(hr)) {
        _vlScope.Trace(0, "cannot create device object for device, hr=0x%x", static_cast<unsigned>(hr));
        continue;
      }
      // Holds the reference. A reader that is not stored is released at the end of the iteration.
      vl::ComPtr<IUnknown> hold(reader->GetUnknown());
      const int r = reader->Init(dsn, strings.ReaderId, strings, &m_queue, &m_wrapper);
      if (r != VL_UPEK_READY) {
        _vlScope.Trace(0, r == VL_UPEK_NOT_READY ? "cannot initialize reader - not ready"
                                                 : "cannot initialize reader - unexpected error");
        reader->Detach();
        result = FALSE;
        continue;
      }
      const GUID id = reader->ReaderGuid();
      if (m_mapReaders.count(id)) {
        // Two connection strings, one sensor GUID: the first reader keeps it.
        _vlScope.Trace(0, "device <%s> has the GUID of a present reader, not added", dsn.c_str());
        reader->Detach();
        continue;
      }
      m_mapReaders[id] = hold;
      Connected(id);
      _vlScope.Trace(0, "device <%s>", dsn.c_str());
      _vlScope.TraceW(0, "added with S/N=%ls", vl::GuidToWString(id).c_str());
      // When capture is on and the machine is not sleeping, a new reader starts capturing at once.
      // If it cannot start, it is undone as gone.
      if (m_bCapturing && !m_bSleeping && reader->ResumePendingOperation() != S_OK) {
        _vlScope.Trace(0, "Cannot restart device for some reason, assume it's gone");
        Disconnected(id);
        reader->Detach();
        m_mapReaders.erase(id);
        result = FALSE;
      }
    }
    return S_OK;
  });
  return result;
}

// Removes every reader whose connection string is not in the list; a null list removes all of
// them.
void CUpekPtFPDeviceManager::RemoveSensors(const std::vector<std::string>* list) {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::RemoveSensors");
  Held l(m_critsec);
  if (list) _vlScope.Trace(0, "Num devices in list %d", static_cast<int>(list->size()));
  for (auto it = m_mapReaders.begin(); it != m_mapReaders.end();) {
    CUpekDevice* reader = ReaderOf(it->second.Get());
    bool listed = false;
    if (list && reader)
      for (const std::string& dsn : *list)
        if (vl::EqualsNoCase(reader->ConnectionString(), dsn)) listed = true;
    if (listed) {
      ++it;
      continue;
    }
    if (reader) _vlScope.Trace(0, "removed device: <%s>", reader->ConnectionString().c_str());
    const GUID id = it->first;
    Disconnected(id);
    if (reader) reader->Detach();
    it = m_mapReaders.erase(it);
  }
}

void CUpekPtFPDeviceManager::ResumeReaders(bool announce) {
  // The caller holds m_critsec. A reader that cannot restart is reported disconnected, detached
  // and erased. announce reports Connected for each resumed reader.
  for (auto it = m_mapReaders.begin(); it != m_mapReaders.end();) {
    vl::ComPtr<IADDeviceCapture> capture;
    const GUID id = it->first;
    if (SUCCEEDED(it->second->QueryInterface(IID_IADDeviceCapture, reinterpret_cast<void**>(capture.GetAddressOf()))) &&
        capture->ResumePendingOperation() == S_OK) {
      if (announce) Connected(id);
      ++it;
      continue;
    }
    VL_TRACE_SCOPE("CUpekPtFPDeviceManager::ResumeReaders");
    _vlScope.Trace(0, "Cannot restart device for some reason, assume it's gone");
    Disconnected(id);
    if (CUpekDevice* r = ReaderOf(it->second.Get())) r->Detach();
    it = m_mapReaders.erase(it);
  }
}

void CUpekPtFPDeviceManager::SuspendReaders() {
  // Readers stay in the map. Each is stopped and reported disconnected.
  for (auto& [id, unk] : m_mapReaders) {
    vl::ComPtr<IADDeviceCapture> capture;
    if (SUCCEEDED(unk->QueryInterface(IID_IADDeviceCapture, reinterpret_cast<void**>(capture.GetAddressOf()))))
      capture->SuspendPendingOperation();
    Disconnected(id);
  }
}

// ---- capture, sessions, power ----

HRESULT CUpekPtFPDeviceManager::StartCapture(ULONG session) {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::StartCapture");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    // Starts only once. The session must be 0xFFFFFFFF or the active console session. While
    // sleeping, only the flag is set and WakeUp starts the readers.
    if (m_bCapturing) return S_FALSE;
    if (session != 0xFFFFFFFFu && session != vlcore::GetActiveConsoleSessionId()) return S_FALSE;
    m_bCapturing = 1;
    m_captureSession = static_cast<LONG>(session);
    _vlScope.Trace(0, "Start capturing on console session %d.", static_cast<int>(session));
    if (m_bSleeping) {
      _vlScope.Trace(0, "Computer is going to sleep...");
      return S_OK;
    }
    ResumeReaders(false);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CUpekPtFPDeviceManager::StopCapture(ULONG session) {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::StopCapture");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    return StopCaptureLocked(session);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CUpekPtFPDeviceManager::StopCaptureLocked(ULONG session) {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::StopCaptureLocked");
  if (!m_bCapturing) return S_FALSE;
  _vlScope.Trace(0, "Attempt to stop capture from session %d, capturing session %d", static_cast<int>(session),
                 static_cast<int>(m_captureSession));
  // Only the session that started capture may stop it; other sessions get S_FALSE.
  if (static_cast<LONG>(session) != m_captureSession) return S_FALSE;
  m_bCapturing = 0;
  m_captureSession = -1;
  SuspendReaders();
  return S_OK;
}

HRESULT CUpekPtFPDeviceManager::WTSessionChange(ULONG session, ULONG message) {
  HRESULT hr = CThirdPartyFPDeviceManager::WTSessionChange(session, message);
  // Only a console disconnect is handled further; the base class's result is returned in every
  // case.
  if (message != VL_WTS_CONSOLE_DISCONNECT) return hr;
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::WTSessionChange");
  vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    // The console that started capture is gone: its readers stop.
    if (m_bCapturing && m_captureSession == static_cast<LONG>(session)) {
      _vlScope.Trace(0, "console session %d disconnected, capture stops", static_cast<int>(session));
      StopCaptureLocked(session);
    }
    return S_OK;
  });
  return hr;
}

HRESULT CUpekPtFPDeviceManager::ToSleep() {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::ToSleep");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    if (m_bSleeping) return S_FALSE;
    m_bSleeping = 1;
    // The sleeping flag makes a later StartCapture wait for WakeUp.
    if (m_bCapturing) SuspendReaders();
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  // A failure inside the guard is reported as S_OK.
  return FAILED(hr) ? S_OK : hr;
}

HRESULT CUpekPtFPDeviceManager::WakeUp() {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::WakeUp");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    if (!m_bSleeping) return S_FALSE;
    m_bSleeping = 0;
    // Readers are restarted only if capture was on, and their return is announced.
    if (m_bCapturing) ResumeReaders(true);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return FAILED(hr) ? S_OK : hr;
}

// ---- events ----

BYTE CUpekPtFPDeviceManager::MapQuality(ULONG code) { return MapUpekQuality(code); }

// The group is the top nibble of the message. Messages outside the five groups, including
// VL_UPEK_NO_MESSAGE and the idle message, are ignored untraced. Only the quality group yields a
// sample quality event.
void CUpekPtFPDeviceManager::ProcessPtEvent(const UPEK_EVENT& record) {
  const ULONG message = record.uMessage;
  const char* text = nullptr;
  switch (message & 0xF0000000u) {
    case 0x10000000u: text = "message: 0x%x, process group"; break;
    case 0x20000000u: text = "message: 0x%x, prompt group"; break;
    case 0x30000000u: text = "message: 0x%x, quality group"; break;
    case 0x40000000u: text = "message: 0x%x, navigation group"; break;
    case 0x50000000u: text = "message: 0x%x, feedback dialog group"; break;
    default: return;
  }
  VL_TRACE_SCOPE_L("CUpekPtFPDeviceManager::ProcessPtEvent", 10);
  _vlScope.Trace(0, text, static_cast<unsigned>(message));
  if ((message & 0xF0000000u) != 0x30000000u) return;
  VL_DEVICE_MANAGER_EVENT e{VL_DEVICE_EVENT_CAPTURE, 0, AD_FPEVENT_SAMPLE_QUALITY, MapQuality(message), 0, nullptr};
  DeviceCallback(&record.DevUID, &e);
}

// Builds the sample in the image's own storage. The header occupies the last kHeaderSize bytes of
// the room, right before the pixels, and the prefix of n bytes sits right before the header. The
// returned blob points into image, so image must live until the callback has used it. On any
// failure *sample stays empty.
HRESULT CUpekPtFPDeviceManager::ConvertToSample(const GUID& readerId, std::vector<uint8_t>& image,
                                                CRYPTOAPI_BLOB* sample) {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::ConvertToSample");
  *sample = CRYPTOAPI_BLOB{};
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    uint32_t width = 0, height = 0;
    const uint8_t* pixels = nullptr;
    if (!ReadUpekImage(image, &width, &height, &pixels)) return E_INVALIDARG;
    const uint64_t total = vlimage::RawImageSize(width, height);
    if (total > 0x7FFFFFFFu) return E_OUTOFMEMORY;
    BYTE prefix[kSamplePrefixMax];
    const size_t n = SamplePrefix(static_cast<DWORD>(total), prefix);
    if (!n) return E_OUTOFMEMORY;
    Held l(m_critsec);
    vl::ComPtr<IUnknown> reader;
    // Fails when the reader has left the map, and the event thread then reports a quality event
    // instead.
    HRESULT r = GetDevice(0xFFFFFFFFu, &readerId, reader.GetAddressOf());
    if (FAILED(r)) return r;
    // In place: the header just before the pixels, the sample's prefix before the header.
    BYTE* raw = UpekImageRoom(image) + kSamplePrefixMax;
    std::memset(raw, 0, vlimage::kHeaderSize);
    CRYPTOAPI_BLOB blob{static_cast<DWORD>(total), raw};
    if (FAILED(r = FillImageParams(reader.Get(), &blob, width, height))) return r;
    std::memcpy(raw - n, prefix, n);
    *sample = CRYPTOAPI_BLOB{static_cast<DWORD>(n + total), raw - n};
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

bool CUpekPtFPDeviceManager::Enumerate(std::vector<std::string>* list) {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::Enumerate");
  // Cleared first, so a failed enumeration leaves an empty list.
  list->clear();
  void* block = nullptr;
  const PT_STATUS s = m_wrapper.EnumerateDevices(&block);
  if (s != PT_STATUS_OK) {
    _vlScope.Trace(0, "PTEnumerateDevices returned error: %d", s);
    return false;
  }
  *list = UpekListedSensors(block);
  // Freed only after UpekListedSensors has copied the strings out.
  m_wrapper.Free(block);
  return true;
}

DWORD CUpekPtFPDeviceManager::EventThreadProc(CThirdPartyFPDeviceManager* manager) {
  return static_cast<CUpekPtFPDeviceManager*>(manager)->_EventThread();
}

// Each pass first tries to add enumerated sensors when a rescan is pending. It then waits on the
// stop event or the queue signal, with a VL_UPEK_RESCAN_MS time-out while rescanning, so failed
// additions are retried. Afterwards it drops readers that the enumeration no longer lists.
DWORD CUpekPtFPDeviceManager::_EventThread() {
  VL_TRACE_SCOPE("CUpekPtFPDeviceManager::_EventThread");
  vl::Event* stop = StopEvent();
  if (!stop) return 0;
  bool rescan = false;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    for (;;) {
      std::vector<std::string> list;
      // rescan stays on after an empty list or when AddSensors returns FALSE.
      if (rescan && Enumerate(&list) && !list.empty()) rescan = !AddSensors(list);
      vl::Waitable* events[2] = {stop, m_queue.Signal()};
      const DWORD w = vl::WaitForMultipleObjects(2, events, FALSE, rescan ? VL_UPEK_RESCAN_MS : INFINITE);
      if (w == WAIT_OBJECT_0) {
        _vlScope.Trace(0, "stop event signaled");
        break;
      }
      if (w == WAIT_OBJECT_0 + 1) {
        // Drains every queued record before waiting again.
        for (UPEK_EVENT record; m_queue.Pop(&record);) {
          switch (record.uCode) {
            case VL_UPEK_EVENT_MESSAGE:
              ProcessPtEvent(record);
              break;
            case VL_UPEK_EVENT_IMAGE: {
              _vlScope.Trace(0, "image came");
              VL_DEVICE_MANAGER_EVENT touched{VL_DEVICE_EVENT_CAPTURE, 0, AD_FPEVENT_FINGER_TOUCHED, 0, 0, nullptr};
              VL_DEVICE_MANAGER_EVENT gone{VL_DEVICE_EVENT_CAPTURE, 0, AD_FPEVENT_FINGER_GONE, 0, 0, nullptr};
              DeviceCallback(&record.DevUID, &touched);
              DeviceCallback(&record.DevUID, &gone);
              CRYPTOAPI_BLOB sample{};
              // sample points into record.data, which is given back only after the callbacks
              // below.
              if (SUCCEEDED(ConvertToSample(record.DevUID, record.data, &sample))) {
                VL_DEVICE_MANAGER_EVENT e{VL_DEVICE_EVENT_CAPTURE, 0, AD_FPEVENT_FINGERPRINT_TRANSFERRED, 0,
                                          sample.cbData, sample.pbData};
                DeviceCallback(&record.DevUID, &e);
              } else {
                VL_DEVICE_MANAGER_EVENT e{VL_DEVICE_EVENT_CAPTURE, 0, AD_FPEVENT_SAMPLE_QUALITY, 13, 0, nullptr};
                DeviceCallback(&record.DevUID, &e);
              }
              m_queue.GiveBack(std::move(record.data));
              break;
            }
            case VL_UPEK_EVENT_DEVICE_ERROR:
              _vlScope.Trace(0, "device error, remove device, restart detection");
              // Every reader is removed, not only the one that failed, and detection starts again.
              RemoveSensors(nullptr);
              rescan = true;
              break;
            case VL_UPEK_EVENT_DEVICE_ADDED:
              _vlScope.Trace(0, "new device added");
              rescan = true;
              break;
            default:
              _vlScope.Trace(0, "unrecognized event %d", static_cast<int>(record.uCode));
              break;
          }
        }
      }
      bool haveReaders;
      {
        Held l(m_critsec);
        haveReaders = !m_mapReaders.empty();
      }
      // With readers left, those missing from a fresh enumeration are removed; if the enumeration
      // fails, all are removed.
      if (rescan && haveReaders) {
        if (Enumerate(&list))
          RemoveSensors(&list);
        else
          RemoveSensors(nullptr);
      }
    }
    return S_OK;
  });
  // Records still queued when the thread ends are dropped, buffers included.
  m_queue.Clear();
  _vlScope.Trace(0, "event thread finished");
  _vlScope.TraceResult("", hr);
  return 0;
}
