/*
 * Turns WinBio fingerprint units into reader objects of the device multiplexor and relays their
 * capture results. Biometric arrivals are queued with the enhanced detection, whose retries call
 * DoDetection and WBFDeviceAdded; that enumerates the units and makes a capture-only reader for
 * each unit not yet held, keyed by its DevUID in m_mapReaders. Removals, sleep and enumeration
 * failures all end in DropReader, which sends the disconnect event before erasing. Readers push
 * capture records into m_queue, and _EventThread drains it so ProcessUnsecureDeviceEvents can send
 * capture events, run a removal pass or restart capture. Every change to m_mapReaders happens
 * under the recursive manager lock, so nested calls re-enter it.
 */
#include "wbfmanager.h"

#include <cstring>

#include "vlcommon/regkeys.h"
#include "vlcommon/trace.h"
#include "vlcommon/wtsnotify.h"
#include "vldevfw/hardwarevendors.h"
#include "vlinterfaces/rawimage.h"
#include "vlplatform/error.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vlwinbio/src/wbfconfig.h"

namespace {

// Process-wide running count for device numbers. Each Init attempt takes one, so the fallback
// database attempt gets a different number.
std::atomic<ULONG> g_deviceCount{0};

// A hex field of the device-id record; the value stays when the field does not parse.
void ReadHex(const std::u16string& field, uint32_t& value) {
  // An empty field, or one with any non-hex character, leaves value unchanged. Because of this,
  // WbfDeviceNumber passes one variable through all three reads, and a failed field repeats the
  // previous result.
  if (field.empty()) return;
  uint32_t v = 0;
  for (char16_t c : field) {
    int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (d < 0) return;
    // Only the last eight hex digits survive, because earlier digits shift out of the 32-bit
    // value.
    v = v << 4 | uint32_t(d);
  }
  value = v;
}

std::u16string_view UnitText(const WCHAR* s) {
  // The bound keeps the read inside the fixed-size WinBio text array even when the array has no
  // terminator.
  size_t n = 0;
  while (n < WINBIO_TEXT_CHARS && s[n]) ++n;
  return {s, n};
}

// Owns the enumeration array and frees it on every exit path of the enclosing lambda, including
// early error returns.
struct UnitArray {
  WINBIO_UNIT_SCHEMA* p = nullptr;
  size_t n = 0;
  ~UnitArray() {
    if (p) vlwbf::Free(p);
  }
};

}  // namespace

ULONGLONG WbfDeviceNumber(const std::u16string& instanceId, ULONG count) {
  // Splits the instance id into vendor, product and revision fields. The same instance string is
  // passed for both hardware and instance id.
  CDeviceStrings record(instanceId.c_str(), instanceId.c_str(), u"");
  uint32_t value = 0;
  ReadHex(record.m_szVID, value);
  const ULONGLONG vid = value;
  ReadHex(record.m_szPID, value);
  const ULONGLONG pid = value;
  ReadHex(record.m_szREV, value);
  const ULONGLONG rev = value;
  // Example: vid 0x1234, pid 0x0056, rev 0x0200 and count 0x10003 give 0x1234005602000003, because
  // the count is masked to its low 16 bits.
  return vid << 48 | pid << 32 | rev << 16 | (count & 0xFFFFu);
}

CWbfFPDeviceManager::CWbfFPDeviceManager(std::unique_ptr<CVLDetectionTimer> timer, const std::string& library)
    : CVLEnhancedDetection(std::move(timer)),
      m_wrapper(library.empty() ? vlwbf::DefaultWinBioLibrary() : library) {
  // Hands the wrapper and the static thread entry to the base manager, which loads the driver and
  // runs the event thread through them.
  m_pDriver = &m_wrapper;
  m_pEventThread = &EventThreadProc;
  // Clears the registry flag at construction, so it reads 1 only after a reader has been found in
  // this process.
  SetWbfDeviceFlag(0);
}

void CWbfFPDeviceManager::FinalRelease() {
  Stop();
  CThirdPartyFPDeviceManager::FinalRelease();
  // The queue is emptied last, after the base release, so events still queued at that point are
  // discarded.
  m_queue.Clear();
}

HRESULT CWbfFPDeviceManager::QueryInterfaceFallback(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (vl::GuidEquals(iid, IID_IADDeviceCaptureControl)) {
    // Casting through the interface picks this class's IADDeviceCaptureControl subobject, the
    // pointer COM callers expect for that IID.
    auto* p = static_cast<IADDeviceCaptureControl*>(this);
    p->AddRef();
    *ppv = p;
    return S_OK;
  }
  return CThirdPartyFPDeviceManager::QueryInterfaceFallback(iid, ppv);
}

void CWbfFPDeviceManager::SetWbfDeviceFlag(DWORD value) {
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kHostServiceKey, vl::KEY_READ | vl::KEY_WRITE, key) !=
      ERROR_SUCCESS)
    return;
  // A missing or unreadable value counts as 0xFFFFFFFF, so a first call with 0 or 1 always writes
  // it. The value is written only when it changes, and the call does nothing if the key cannot be
  // opened for writing.
  DWORD current = 0xFFFFFFFFu;
  if (key.QueryDword(kWbfDeviceValue, current) != ERROR_SUCCESS) current = 0xFFFFFFFFu;
  if (current != value) key.SetDword(kWbfDeviceValue, value);
}

size_t CWbfFPDeviceManager::ReaderCount() {
  Held l(m_critsec);
  return m_mapReaders.size();
}

ULONGLONG CWbfFPDeviceManager::NextDeviceNumber(const std::u16string& instanceId) {
  // fetch_add returns the count before the increment, so concurrent callers never share a count.
  return WbfDeviceNumber(instanceId, g_deviceCount.fetch_add(1));
}

void CWbfFPDeviceManager::SendPnp(const GUID& id, ULONG code) {
  VL_DEVICE_MANAGER_EVENT e{VL_DEVICE_EVENT_PNP, 0, code, 0, 0, nullptr};
  DeviceCallback(&id, &e);
}

void CWbfFPDeviceManager::SendCapture(const GUID& id, ULONG code, ULONG value, const CHeapBlob* sample) {
  VL_DEVICE_MANAGER_EVENT e{VL_DEVICE_EVENT_CAPTURE, 0, code, value, sample ? sample->cbData : 0,
                            sample ? sample->pbData : nullptr};
  DeviceCallback(&id, &e);
}

void CWbfFPDeviceManager::DropReader(const GUID& id) {
  auto it = m_mapReaders.find(id);
  if (it == m_mapReaders.end()) return;
  // The local reference keeps the reader alive after it is erased from the map, so
  // SuspendPendingOperation still runs on a live object. Callers hold the manager lock.
  vl::ComPtr<IUnknown> reader = it->second;
  // The disconnect event is sent while the reader is still in the map.
  SendPnp(id, AD_DMEVENT_DEVICE_DISCONNECTED);
  m_mapReaders.erase(it);
  vl::ComPtr<IADDeviceCapture> capture;
  if (SUCCEEDED(reader->QueryInterface(IID_IADDeviceCapture, reinterpret_cast<void**>(capture.GetAddressOf()))))
    capture->SuspendPendingOperation();
}

// ---- driver ----

HRESULT CWbfFPDeviceManager::LoadDriver() {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::LoadDriver");
  Held l(m_critsec);
  // The library stays bound: a second load neither reloads nor starts a second thread.
  if (m_wrapper.IsLoaded()) {
    _vlScope.Trace(0, "attempt to load device DLLs twice - ignoring");
    return S_FALSE;
  }
  return CThirdPartyFPDeviceManager::LoadDriver();
}

HRESULT CWbfFPDeviceManager::UnloadDriver() {
  Held l(m_critsec);
  // Readers are dropped only when the base unload succeeds; after a failed unload they stay
  // connected.
  HRESULT hr = CThirdPartyFPDeviceManager::UnloadDriver();
  if (SUCCEEDED(hr)) RemoveAllReaders();
  return hr;
}

// ---- plug and play ----

HRESULT CWbfFPDeviceManager::DeviceAdded(LPCWSTR hardwareId, LPCWSTR instanceId) {
  // No class GUID is passed, so DeviceAddedEx4 returns S_FALSE at its first check. The same
  // applies to DeviceAddedEx.
  return DeviceAddedEx4(hardwareId, instanceId, u"", nullptr);
}

HRESULT CWbfFPDeviceManager::DeviceAddedEx(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description) {
  return DeviceAddedEx4(hardwareId, instanceId, description, nullptr);
}

HRESULT CWbfFPDeviceManager::DeviceAddedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description,
                                            const GUID* classGuid) {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::DeviceAddedEx4");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // Only biometric-class arrivals with a non-empty instance id get past this check, and only
    // while the WinBio wrapper reports that the library is present.
    if (!m_wrapper.Present() || !classGuid || !vl::GuidEquals(*classGuid, GUID_DEVCLASS_BIOMETRIC) || !instanceId ||
        !*instanceId)
      return S_FALSE;
    _vlScope.TraceW(0, "biometric device added-szInstanceId: %ls", instanceId);
    if (!m_wrapper.IsLoaded()) LoadDriver();
    _vlScope.TraceW(0, "Hardware Id-szHardwareId: %ls", hardwareId ? hardwareId : u"");
    // The arrival is not matched against WinBio here. The detection retries it up to 40 times,
    // calling DoDetection each time, while the timer started below runs.
    AddDevice(hardwareId, instanceId, description, classGuid, VL_WBF_ARRIVAL_ATTEMPTS);
    StartTimer(0, kPeriodMs);
    return S_FALSE;
  });
  _vlScope.TraceResult("", hr);
  // S_FALSE is returned whatever the guarded body produced; the result only reaches the trace.
  return S_FALSE;
}

HRESULT CWbfFPDeviceManager::DeviceRemovedEx4(LPCWSTR, LPCWSTR instanceId, const GUID* classGuid) {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::DeviceRemovedEx4");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!m_wrapper.Present() || !classGuid || !vl::GuidEquals(*classGuid, GUID_DEVCLASS_BIOMETRIC)) return S_FALSE;
    _vlScope.TraceW(0, "biometric device removed-szInstanceId: %ls", instanceId ? instanceId : u"");
    Held l(m_critsec);
    // The removed instance id is used only for the trace. The pass re-enumerates all units and
    // drops every reader whose unit is no longer listed, so one notification reconciles every
    // reader.
    HRESULT r = WBFDeviceRemoved();
    return FAILED(r) ? r : S_FALSE;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CWbfFPDeviceManager::DoDetection(LPCWSTR, LPCWSTR instanceId, LPCWSTR, const GUID*) {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::DoDetection");
  return vl::Guard([&]() -> HRESULT {
    if (!instanceId) return S_FALSE;
    const bool found = WBFDeviceAdded(instanceId);
    // The flag follows the result for this one instance, so a failed match writes 0 even while
    // other readers are connected.
    SetWbfDeviceFlag(found ? 1 : 0);
    return found ? S_OK : S_FALSE;
  });
}

// ---- readers ----

bool CWbfFPDeviceManager::WBFDeviceAdded(const std::u16string& instanceId) {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::WBFDeviceAdded");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    UnitArray units;
    HRESULT r = vlwbf::EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units.p, &units.n);
    _vlScope.Trace(0, "hr = 0x%X, Count = %d", static_cast<unsigned>(r), static_cast<int>(units.n));
    // The enumeration runs before the manager lock is taken, so the WinBio call never waits while
    // holding that lock.
    if (FAILED(r)) return r;
    if (units.n == 0) {
      _vlScope.Trace(0, "We cannot find attached device yet...");
      // An empty unit list is taken to mean no reader is attached, so every existing reader is
      // disconnected.
      RemoveAllReaders();
      return WINBIO_E_INVALID_UNIT;
    }
    bool matched = false;
    for (size_t i = 0; i < units.n && !matched; ++i) {
      _vlScope.Trace(0, "Instance %s, Device %s", vl::U8(instanceId).c_str(),
                     vl::U8(UnitText(units.p[i].DeviceInstanceId)).c_str());
      // The instance id only gates the pass, using a case-insensitive match. Once it matches, the
      // loop below adds every enumerated unit that is not already held, not just the matched one.
      matched = vl::CompareNoCase(instanceId, UnitText(units.p[i].DeviceInstanceId)) == 0;
    }
    if (!matched) {
      _vlScope.Trace(0, "We cannot find attached device yet...");
      return WINBIO_E_INVALID_UNIT;
    }
    _vlScope.Trace(0, "Found...");
    Held l(m_critsec);
    for (size_t i = 0; i < units.n; ++i) {
      const WINBIO_UNIT_SCHEMA& unit = units.p[i];
      bool exists = false;
      for (auto& [id, unk] : m_mapReaders) {
        vl::ComPtr<IADDevice2> device;
        if (FAILED(unk->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(device.GetAddressOf())))) continue;
        // A unit counts as already held when any reader in the map reports the same WinBio unit
        // id.
        if (static_cast<CWbfUnsecureDevice*>(device.Get())->UnitId() == unit.UnitId) exists = true;
      }
      _vlScope.Trace(0, "Exists %d", exists ? 1 : 0);
      if (exists) continue;
      if (vlwbf::GetCredentialsRoaming() != 0) {
        r = UnsecureDeviceAdded(unit);
        if (FAILED(r))
          _vlScope.Trace(0, "Error! - Failed to add secure device as unsecure. %s", vl::U8(UnitText(unit.Description)).c_str());
      } else {
        r = SecureDeviceAdded(unit);
        if (FAILED(r))
          _vlScope.Trace(0, "Error! - Failed to add secure device.  %s", vl::U8(UnitText(unit.Description)).c_str());
      }
    }
    // Returns the result of the last add attempted. When every unit already exists, r still holds
    // the enumeration's result.
    return r;
  });
  _vlScope.TraceResult("", hr);
  return SUCCEEDED(hr);
}

HRESULT CWbfFPDeviceManager::SecureDeviceAdded(const WINBIO_UNIT_SCHEMA& unit) {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::SecureDeviceAdded");
  // No secure reader in this build: the unit is offered for capture.
  _vlScope.Trace(0, "secure reader not available, the unit is offered as capture-only");
  // Both branches of WBFDeviceAdded therefore end in a capture-only reader.
  return UnsecureDeviceAdded(unit);
}

HRESULT CWbfFPDeviceManager::UnsecureDeviceAdded(const WINBIO_UNIT_SCHEMA& unit) {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::UnsecureDeviceAdded");
  Held l(m_critsec);
  _vlScope.Trace(0, "this is generic WBF reader");
  vl::ComObject<CWbfUnsecureDevice>* reader = nullptr;
  HRESULT hr = vl::ComObject<CWbfUnsecureDevice>::CreateInstance(&reader);
  if (FAILED(hr)) return hr;
  // hold owns a reference from here on, so every early return below releases the new reader.
  vl::ComPtr<IUnknown> hold(static_cast<IADDevice2*>(reader));
  const std::u16string instance(UnitText(unit.DeviceInstanceId));
  // Tries the system adapter's database first and the maker's second. Each attempt draws a fresh
  // device number.
  hr = reader->Init(unit, VL_WBF_DB_SYSTEM, NextDeviceNumber(instance), &m_queue);
  if (FAILED(hr)) {
    _vlScope.Trace(0, "Open with MS database failed, lets try VL one...");
    hr = reader->Init(unit, VL_WBF_DB_MAKER, NextDeviceNumber(instance), &m_queue);
  }
  // After a configuration failure the devices are re-registered and the reader is discarded. The
  // unit stays unheld until a later detection pass succeeds.
  if (hr == WINBIO_E_CONFIGURATION_FAILURE) {
    _vlScope.Trace(0, "Init failed, let's try to register devices (reboot required...)");
    vlwbf::RegisterDevices();
    return WINBIO_E_CONFIGURATION_FAILURE;
  }
  if (FAILED(hr)) return hr;
  _vlScope.Trace(0, "Init successfully...");
  const GUID id = reader->DevUID();
  m_mapReaders[id] = hold;
  SendPnp(id, AD_DMEVENT_DEVICE_CONNECTED);
  _vlScope.Trace(0, "added device with S/N=%s", vl::U8(vl::GuidToWString(id)).c_str());
  // A reader added while capture is on starts its capture chain at once, matching the readers that
  // StartCapture resumed.
  if (m_bCapturing) reader->ResumePendingOperation();
  return S_OK;
}

HRESULT CWbfFPDeviceManager::WBFDeviceRemoved() {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::WBFDeviceRemoved");
  return vl::Guard([&]() -> HRESULT {
    UnitArray units;
    HRESULT hr = vlwbf::EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units.p, &units.n);
    if (FAILED(hr)) {
      _vlScope.Trace(0, "WinBioEnumBiometricUnits() returned: 0x%x, cannot enumerate readers, remove all",
                     static_cast<unsigned>(hr));
      // If WinBio cannot enumerate, every reader is disconnected rather than kept on stale state.
      RemoveAllReaders();
      return hr;
    }
    _vlScope.Trace(0, "Number of units %d", static_cast<int>(units.n));
    Held l(m_critsec);
    std::vector<GUID> gone;
    for (auto& [id, unk] : m_mapReaders) {
      _vlScope.Trace(0, "DeviceMpa: device with S/N=%s", vl::U8(vl::GuidToWString(id)).c_str());
      vl::ComPtr<IADDevice2> device;
      if (FAILED(unk->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(device.GetAddressOf())))) continue;
      const WINBIO_UNIT_ID unitId = static_cast<CWbfUnsecureDevice*>(device.Get())->UnitId();
      bool found = false;
      for (size_t i = 0; i < units.n && !found; ++i) {
        _vlScope.Trace(0, "Unit %s", vl::U8(UnitText(units.p[i].DeviceInstanceId)).c_str());
        // A reader whose unit id is 0 never matches a listed unit, so it is always dropped.
        found = unitId != 0 && units.p[i].UnitId == unitId;
      }
      if (found) {
        _vlScope.Trace(0, "Found...");
        continue;
      }
      // Ids are collected first because DropReader erases from the map being iterated.
      gone.push_back(id);
    }
    for (const GUID& id : gone) {
      _vlScope.Trace(0, "removed device with S/N=%s", vl::U8(vl::GuidToWString(id)).c_str());
      DropReader(id);
    }
    if (m_mapReaders.empty()) SetWbfDeviceFlag(0);
    return S_OK;
  });
}

void CWbfFPDeviceManager::RemoveAllReaders() {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::RemoveAllReaders");
  Held l(m_critsec);
  std::vector<GUID> ids;
  for (auto& [id, unk] : m_mapReaders) ids.push_back(id);
  for (const GUID& id : ids) DropReader(id);
  SetWbfDeviceFlag(0);
}

// ---- capture ----

HRESULT CWbfFPDeviceManager::StartCapture(ULONG session) {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::StartCapture");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    if (m_bCapturing) return S_FALSE;
    // A session of 0xFFFFFFFF skips the console check. Any other value must equal the active
    // console session, or the call returns S_FALSE with capture still off.
    if (session != 0xFFFFFFFFu && session != vlcore::GetActiveConsoleSessionId()) return S_FALSE;
    m_bCapturing = 1;
    // Stored as a LONG, so 0xFFFFFFFF becomes -1. StopCapture compares its own argument the same
    // way, so only the starting session's value can stop capture.
    m_captureSession = static_cast<LONG>(session);
    _vlScope.Trace(0, "Start capturing on console session %d.", static_cast<int>(session));
    std::vector<GUID> failed;
    for (auto& [id, unk] : m_mapReaders) {
      vl::ComPtr<IADDeviceCapture> capture;
      if (SUCCEEDED(unk->QueryInterface(IID_IADDeviceCapture, reinterpret_cast<void**>(capture.GetAddressOf()))) &&
          SUCCEEDED(capture->ResumePendingOperation()))
        continue;
      failed.push_back(id);
    }
    for (const GUID& id : failed) {
      vl::ComPtr<IADDevice2> device;
      // The instance id is read before DropReader erases the entry. Every id in failed came from
      // the map, so the lookup finds an existing reader.
      m_mapReaders[id]->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(device.GetAddressOf()));
      const std::u16string instance = device ? static_cast<CWbfUnsecureDevice*>(device.Get())->InstanceId() : u"";
      _vlScope.Trace(0, "Cannot restart device %s for some reason. Let's reload it...", vl::U8(instance).c_str());
      DropReader(id);
      if (!instance.empty()) {
        // A reader that cannot resume is dropped and queued again for detection by its instance
        // id. It comes back as a new reader through DoDetection.
        AddDevice(nullptr, instance.c_str(), nullptr, &GUID_NULL, VL_WBF_ARRIVAL_ATTEMPTS);
        StartTimer(0, kPeriodMs);
      }
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CWbfFPDeviceManager::StopCapture(ULONG session) {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::StopCapture");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    if (!m_bCapturing) return S_FALSE;
    _vlScope.Trace(0, "Attempt to stop capture from session %d, capturing session %d", static_cast<int>(session),
                   static_cast<int>(m_captureSession));
    // -1 is also the value after a stop, but this line is reached only while capture is on.
    if (static_cast<LONG>(session) != m_captureSession) return S_FALSE;
    m_bCapturing = 0;
    m_captureSession = -1;
    for (auto& reader : CaptureReaders()) reader->SuspendPendingOperation();
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- power ----

HRESULT CWbfFPDeviceManager::ToSleep() {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::ToSleep");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    if (m_bSleeping) return S_FALSE;
    m_bSleeping = 1;
    // Only instance ids are kept, because every reader object is dropped below and WakeUp rebuilds
    // the readers through detection.
    m_sleepingReaders.clear();
    std::vector<GUID> ids;
    for (auto& [id, unk] : m_mapReaders) {
      vl::ComPtr<IADDevice2> device;
      if (SUCCEEDED(unk->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(device.GetAddressOf()))))
        m_sleepingReaders.push_back(static_cast<CWbfUnsecureDevice*>(device.Get())->InstanceId());
      ids.push_back(id);
    }
    for (const GUID& id : ids) DropReader(id);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CWbfFPDeviceManager::WakeUp() {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::WakeUp");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    if (!m_bSleeping) return S_FALSE;
    m_bSleeping = 0;
    for (const std::u16string& instance : m_sleepingReaders) {
      // Wake-up allows 60 detection attempts per instance instead of the 40 allowed for an
      // arrival.
      AddDevice(nullptr, instance.c_str(), nullptr, &GUID_NULL, VL_WBF_WAKEUP_ATTEMPTS);
      StartTimer(0, kPeriodMs);
    }
    m_sleepingReaders.clear();
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

void CWbfFPDeviceManager::RestartCapture() {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::RestartCapture");
  _vlScope.Trace(0, "Let's fully restart capture here...");
  // Each step takes and releases the manager lock itself, so the lock is free during the pause.
  // Every reader is disconnected and later re-detected, not only the unusable one.
  ToSleep();
  Sleep(VL_WBF_RESTART_PAUSE_MS);
  WakeUp();
}

// ---- events ----

DWORD CWbfFPDeviceManager::EventThreadProc(CThirdPartyFPDeviceManager* manager) {
  // Static entry point that the base manager starts as the event thread.
  return static_cast<CWbfFPDeviceManager*>(manager)->_EventThread();
}

DWORD CWbfFPDeviceManager::_EventThread() {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::_EventThread");
  vl::Event* stop = StopEvent();
  if (!stop) return 0;
  vl::Waitable* objects[2] = {stop, &m_queue.Signal()};
  for (;;) {
    const DWORD w = vl::WaitForMultipleObjects(2, objects, FALSE, INFINITE);
    // Any wait result other than the queue's signal ends the thread. That includes the stop event
    // at index 0 and a failed wait.
    if (w != WAIT_OBJECT_0 + 1) break;
    VL_WBF_SENSOR_EVENT e;
    while (!stop->IsSignalled() && m_queue.Pop(e)) ProcessSensorEvent(e);
  }
  _vlScope.Trace(0, "stop event signaled");
  m_queue.Clear();
  _vlScope.Trace(0, "About to finish thread...");
  _vlScope.Trace(0, "event thread finished");
  return 0;
}

void CWbfFPDeviceManager::ProcessSensorEvent(const VL_WBF_SENSOR_EVENT& e) {
  // Only capture-only readers post events. Any other mode is traced and the event dropped.
  if (e.mode == VL_WBF_MODE_UNSECURE) {
    ProcessUnsecureDeviceEvents(e);
    return;
  }
  VL_TRACE_SCOPE("CWbfFPDeviceManager::ProcessSensorEvent");
  _vlScope.Trace(0, "ERROR: Unable to process event. Device mode is not set for device: %s",
                 vl::U8(vl::GuidToWString(e.device)).c_str());
}

void CWbfFPDeviceManager::ProcessUnsecureDeviceEvents(const VL_WBF_SENSOR_EVENT& e) {
  VL_TRACE_SCOPE_L("CWbfFPDeviceManager::ProcessUnsecureDeviceEvents", 10);
  VLWbfCaptureRecord record;
  const bool readable = ReadCaptureRecord(e.record, record);
  switch (e.type) {
    case VL_WBF_CAPTURE_COMPLETED: {
      // A completed capture whose record cannot be read, or whose quality is not 0, is dropped
      // without any event.
      if (!readable || record.quality != 0) return;
      SendCapture(e.device, AD_FPEVENT_FINGER_TOUCHED);
      SendCapture(e.device, AD_FPEVENT_FINGER_GONE);
      CHeapBlob sample;
      if (SUCCEEDED(ConvertToSample(e.device, e.record, &sample)))
        SendCapture(e.device, AD_FPEVENT_FINGERPRINT_TRANSFERRED, 0, &sample);
      else
        SendCapture(e.device, AD_FPEVENT_SAMPLE_QUALITY, 13);
      return;
    }
    case VL_WBF_CAPTURE_FAILED:
      SendCapture(e.device, AD_FPEVENT_SAMPLE_QUALITY, readable ? record.quality : 13);
      return;
    case VL_WBF_UNIT_LOST: {
      Held l(m_critsec);
      // Re-entering the recursive lock lets WBFDeviceRemoved, which takes the lock again, drop the
      // lost reader in the same pass.
      WBFDeviceRemoved();
      return;
    }
    case VL_WBF_UNIT_UNUSABLE:
      RestartCapture();
      return;
    default:
      return;
  }
}

HRESULT CWbfFPDeviceManager::ConvertToSample(const GUID& device, const std::vector<uint8_t>& bytes, CHeapBlob* sample) {
  VL_TRACE_SCOPE("CWbfFPDeviceManager::ConvertToSample");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!sample) return E_INVALIDARG;
    VLWbfCaptureRecord record;
    // A record without pixels, such as the 20-byte form without an image, cannot become a sample.
    if (!ReadCaptureRecord(bytes, record) || !record.pixels) {
      _vlScope.Trace(0, "capture record without a readable image: %u bytes", static_cast<unsigned>(bytes.size()));
      return E_INVALIDARG;
    }
    const size_t w = record.width, h = record.height;
    // The buffer is zero-filled, so the header bytes start at 0 before FillImageParams runs.
    std::vector<uint8_t> image(vlimage::kHeaderSize + w * h, 0);
    if (record.mirror) {
      for (size_t i = 0; i < h; ++i)
        std::memcpy(image.data() + vlimage::kHeaderSize + i * w, record.pixels + (h - 1 - i) * w, w);
    } else {
      std::memcpy(image.data() + vlimage::kHeaderSize, record.pixels, w * h);
    }
    // The lock is taken only after the pixel copy, and only for the reader lookup and the
    // conversion. A reader dropped in the meantime yields E_INVALIDARG.
    Held l(m_critsec);
    auto it = m_mapReaders.find(device);
    if (it == m_mapReaders.end()) return E_INVALIDARG;
    CRYPTOAPI_BLOB blob{static_cast<DWORD>(image.size()), image.data()};
    HRESULT r = FillImageParams(it->second.Get(), &blob, record.width, record.height);
    if (FAILED(r)) return r;
    return ImageToSample(&blob, sample);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}
