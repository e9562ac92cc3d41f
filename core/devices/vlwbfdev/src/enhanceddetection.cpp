/*
 * Keeps arrivals whose unit is not usable yet and retries them from one periodic timer.
 * CVLDeviceDetection is a reference-counted record under its own recursive mutex: it hands out
 * CoTaskMem copies of its strings and counts attempts against its limit. CVLEnhancedDetection keys
 * these records by instance id under m_listLock. Each DetectionPass charges every record one
 * attempt, drops the spent ones, and then calls the derived DoDetection on a snapshot taken
 * outside that lock.
 */
#include "enhanceddetection.h"

#include <cstring>
#include <vector>

#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"

HRESULT CVLDeviceDetection::Init(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR deviceString, const GUID* classGuid,
                                 ULONG limit) {
  // The instance id is the key of the pending list, so an empty one is refused before any field
  // changes. Null strings become empty and a null class becomes GUID_NULL.
  if (!instanceId || !*instanceId) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> l(m_critsec);
  m_hardwareId = hardwareId ? hardwareId : u"";
  m_instanceId = instanceId;
  m_deviceString = deviceString ? deviceString : u"";
  m_class = classGuid ? *classGuid : GUID_NULL;
  m_limit = limit;
  m_count = 0;
  return S_OK;
}

HRESULT CVLDeviceDetection::Copy(const std::u16string& s, char16_t** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // An empty string gives S_FALSE and a null *out instead of an allocation. The size counts the
  // terminator, so a 3-character id allocates and copies 8 bytes.
  if (s.empty()) return S_FALSE;
  auto* p = static_cast<char16_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  *out = p;
  return S_OK;
}

HRESULT CVLDeviceDetection::GetHardwareId(char16_t** out) {
  std::lock_guard<std::recursive_mutex> l(m_critsec);
  return Copy(m_hardwareId, out);
}
HRESULT CVLDeviceDetection::GetInstanceId(char16_t** out) {
  std::lock_guard<std::recursive_mutex> l(m_critsec);
  return Copy(m_instanceId, out);
}
HRESULT CVLDeviceDetection::GetDeviceString(char16_t** out) {
  std::lock_guard<std::recursive_mutex> l(m_critsec);
  return Copy(m_deviceString, out);
}
HRESULT CVLDeviceDetection::GetInterfaceClass(GUID* out) {
  if (!out) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> l(m_critsec);
  *out = m_class;
  return S_OK;
}
ULONG CVLDeviceDetection::NextAttempt() {
  std::lock_guard<std::recursive_mutex> l(m_critsec);
  // Counts first, then compares. With limit 3 the calls return 1, 1, 0, so the arrival reaches
  // DoDetection twice; with limit 0 or 1 the first call already returns 0.
  ++m_count;
  return m_count < m_limit ? 1 : 0;
}

CVLEnhancedDetection::CVLEnhancedDetection(std::unique_ptr<CVLDetectionTimer> timer)
    : m_timer(timer ? std::move(timer) : std::make_unique<CVLQueueDetectionTimer>()) {}

CVLEnhancedDetection::~CVLEnhancedDetection() { Stop(); }

HRESULT CVLEnhancedDetection::AddDevice(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR deviceString,
                                        const GUID* classGuid, ULONG limit) {
  VL_TRACE_SCOPE("CVLEnhancedDetection::AddDevice");
  if (!instanceId || !*instanceId) return E_INVALIDARG;
  std::lock_guard<std::mutex> l(m_listLock);
  // The map compares without letter case, so an id that differs only in case counts as pending,
  // and the existing record keeps its used attempts.
  if (m_pending.count(std::u16string_view(instanceId))) {
    _vlScope.TraceW(0, "%ls is pending already", instanceId);
    return S_FALSE;
  }
  vl::ComObject<CVLDeviceDetection>* device = nullptr;
  HRESULT hr = vl::ComObject<CVLDeviceDetection>::CreateInstance(&device);
  if (FAILED(hr)) return hr;
  // Held by a ComPtr before Init, so the early return on an Init failure drops the new object
  // instead of leaving it unowned.
  vl::ComPtr<IVLDeviceDetection> hold(device);
  if (FAILED(hr = device->Init(hardwareId, instanceId, deviceString, classGuid, limit))) return hr;
  m_pending.emplace(instanceId, hold);
  _vlScope.TraceW(0, "%ls added, limit %u", instanceId, static_cast<unsigned>(limit));
  return S_OK;
}

HRESULT CVLEnhancedDetection::RemoveDevice(LPCWSTR instanceId) {
  if (!instanceId || !*instanceId) return E_INVALIDARG;
  std::lock_guard<std::mutex> l(m_listLock);
  auto it = m_pending.find(std::u16string_view(instanceId));
  if (it == m_pending.end()) return S_FALSE;
  m_pending.erase(it);
  return S_OK;
}

HRESULT CVLEnhancedDetection::StartTimer(ULONG dueMs, ULONG periodMs) {
  std::lock_guard<std::mutex> l(m_timerLock);
  if (m_stopped) return E_FAIL;
  return m_timer->Start(dueMs, periodMs, &CVLEnhancedDetection::TimerCallback, this);
}

void CVLEnhancedDetection::Stop() {
  {
    std::lock_guard<std::mutex> l(m_listLock);
    // Emptied before the timer goes, so a pass that is still due finds nothing and only idles the
    // timer. A second Stop clears again and returns at m_stopped.
    m_pending.clear();
  }
  CVLDetectionTimer* timer;
  {
    std::lock_guard<std::mutex> l(m_timerLock);
    if (m_stopped) return;
    m_stopped = true;
    timer = m_timer.get();
  }
  // Outside the timer lock: a running pass may idle the timer on its way out. The
  // object itself goes with the detection.
  timer->Destroy();
}

void CVLEnhancedDetection::TimerCallback(void* self) { static_cast<CVLEnhancedDetection*>(self)->DetectionPass(); }

size_t CVLEnhancedDetection::PendingCount() {
  std::lock_guard<std::mutex> l(m_listLock);
  return m_pending.size();
}

bool CVLEnhancedDetection::IsPending(const std::u16string& instanceId) {
  std::lock_guard<std::mutex> l(m_listLock);
  return m_pending.count(instanceId) != 0;
}

void CVLEnhancedDetection::DetectionPass() {
  VL_TRACE_SCOPE_L("CVLEnhancedDetection::DetectionPass", 10);
  // The ComPtr copies keep each record alive through DoDetection even if RemoveDevice or Stop
  // erases it from the map meanwhile.
  std::vector<vl::ComPtr<IVLDeviceDetection>> snapshot;
  {
    std::lock_guard<std::mutex> l(m_listLock);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (!it->second->NextAttempt()) {
        _vlScope.TraceW(0, "%ls: no attempts left", it->first.c_str());
        it = m_pending.erase(it);
        continue;
      }
      snapshot.push_back(it->second);
      ++it;
    }
  }
  if (snapshot.empty()) {
    // Checked again under the list lock, so an add made since is not parked with it.
    std::lock_guard<std::mutex> l(m_listLock);
    if (!m_pending.empty()) return;
    std::lock_guard<std::mutex> t(m_timerLock);
    if (m_timer) m_timer->Idle();
    return;
  }
  // DoDetection runs without m_listLock, so it may call AddDevice or RemoveDevice itself. Empty
  // ids or strings reach it as null pointers, because Copy returns null for them.
  for (auto& device : snapshot) {
    char16_t *hardwareId = nullptr, *instanceId = nullptr, *deviceString = nullptr;
    GUID classGuid = GUID_NULL;
    device->GetHardwareId(&hardwareId);
    device->GetInstanceId(&instanceId);
    device->GetDeviceString(&deviceString);
    if (FAILED(device->GetInterfaceClass(&classGuid))) classGuid = GUID_NULL;
    HRESULT hr = DoDetection(hardwareId, instanceId, deviceString, &classGuid);
    // Only S_OK takes the arrival out; any other answer leaves it for the next pass until its
    // attempts run out.
    if (hr == S_OK && instanceId) RemoveDevice(instanceId);
    CoTaskMemFree(hardwareId);
    CoTaskMemFree(instanceId);
    CoTaskMemFree(deviceString);
  }
}
