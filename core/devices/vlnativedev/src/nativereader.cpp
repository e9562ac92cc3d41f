/*
 * Wraps one device of the native driver as a reader object. Init records the manager, and Connect
 * opens the driver device with DeviceEventCallback as its notification target, then fetches the
 * device record that GetInfo, GetInfoEx and event headers are built from. Client calls go through
 * m_critsec, and driver parameters pass only for the ids and sizes that
 * VlNativeDriverParameterSize lists. Driver events reach _handleDeviceEvent, which builds an event
 * header and parameters and hands them to the manager through Send until Orphan clears it.
 * Streaming is a client flag pushed to the driver by SetStreamingMode, and Suspend and WakeUp
 * close and reopen the device around it.
 */
#include <algorithm>
#include <cstring>

#include "nativedev.h"
#include "vlcommon/trace.h"
#include "vldevfw/managerparts.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"

namespace {

// Turns a pointer into an integer wide enough for the %llx trace format.
unsigned long long P(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

// The reader GUID of a record (GUID_NULL when the text is not one).
GUID ReaderGuid(const VL_DEVICE_INFO& info) { return vldevfw::ReaderGuidOf(info).value_or(GUID_NULL); }

// One row of kQualities: a driver quality event type, the quality code sent to clients for it, and
// the name written to the trace when it arrives.
struct QualityName {
  ULONG type, code;
  const char* name;
};
constexpr QualityName kQualities[] = {
    {27, 16, "QUALITY_TOOSHORT"}, {28, 14, "QUALITY_TOOFAST"},  {29, 17, "QUALITY_TOOSLOW"},
    {30, 15, "QUALITY_TOOSKEWED"}, {31, 11, "QUALITY_TOOLEFT"}, {32, 12, "QUALITY_TOORIGHT"},
    {33, 4, "QUALITY_TOONOISY"}};

// The driver's streaming record.
struct StreamingRecord {
  // Mirrors the driver's own record byte for byte; the pad fields exist only to put the later
  // fields at the offsets checked below.
  uint32_t cbSize;
  uint32_t dwId;
  uint32_t dwWord8;
  uint32_t pad0;
  const uint8_t* pValue;
  uint32_t cbValue;
  uint32_t pad1;
  uint8_t bValue;
  uint8_t pad2[4];
};
// These offsets (16, 24, 32) are what the driver reads, so a change to any field above must keep
// them.
static_assert(offsetof(StreamingRecord, pValue) == 16);
static_assert(offsetof(StreamingRecord, cbValue) == 24);
static_assert(offsetof(StreamingRecord, bValue) == 32);

}  // namespace

// Linear lookup in kQualities; a type that is not listed maps to 1 rather than failing.
ULONG VlNativeMapQuality(ULONG type) {
  for (const QualityName& q : kQualities)
    if (q.type == type) return q.code;
  return 1;
}

// Returns the exact value size for an accepted id, or 0, which SetParameter and GetParameter treat
// as a refusal.
uint32_t VlNativeDriverParameterSize(uint32_t id) {
  // The driver's parameters a client may use, with their exact value sizes. The driver's
  // streaming parameter is not one: its record carries a pointer.
  static constexpr struct {
    uint32_t id, size;
  } kDriverParameters[] = {{FD_PARAM_GAIN, 4}, {FD_PARAM_LED, 4}, {FD_PARAM_SERIAL, 32}};
  for (const auto& p : kDriverParameters)
    if (p.id == id) return p.size;
  return 0;
}

// Only traces the instance address; the device is opened later by Init.
HRESULT CVLFPDevice2::FinalConstruct() {
  VL_TRACE_SCOPE("CVLFPDevice2::FinalConstruct");
  _vlScope.Trace(0, "Inst=<%llx>", P(this));
  return S_OK;
}

// Closes a device that is still open at destruction, so a client that never called Disconnect does
// not leak the driver handle.
void CVLFPDevice2::FinalRelease() {
  VL_TRACE_SCOPE("CVLFPDevice2::FinalRelease");
  if (m_hDevice) {
    FDDriver().CloseDevice(m_hDevice);
    m_hDevice = 0;
    _vlScope.Trace(0, "Closed Device");
  }
  _vlScope.Trace(0, "Inst=<%llx>", P(this));
}

// ---- life ----

HRESULT CVLFPDevice2::Init(CVLFPDeviceManager2* manager, uint64_t deviceId) {
  VL_TRACE_SCOPE("CVLFPDevice2::Init");
  // Holding the lock only for the IsOpen check and the manager pointer, then releasing it, lets
  // Connect take the lock itself.
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    {
      std::lock_guard<std::recursive_mutex> g(m_critsec);
      if (IsOpen()) return S_FALSE;
      _vlScope.Trace(0, "Proceeding");
      m_pManager = manager;
    }
    HRESULT r = Connect(deviceId);
    // Folds S_FALSE from Connect (another thread opened the device in between) into S_OK.
    return FAILED(r) ? r : S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDevice2::Connect(uint64_t deviceId) {
  VL_TRACE_SCOPE("CVLFPDevice2::Connect");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::unique_lock<std::recursive_mutex> g(m_critsec);
    if (IsOpen()) return S_FALSE;
    _vlScope.Trace(0, "Proceeding");
    // The id is stored before opening so that GetDeviceInfo below reads the same id, and it is
    // cleared again if the open fails.
    m_uDeviceId = deviceId;
    uint64_t handle = 0;
    if (FD_RESULT r = FDDriver().OpenDevice(deviceId, &DeviceEventCallback, this, &handle); r != FD_OK) {
      _vlScope.Trace(0, "FD_OpenDevice failed, ret=%d", r);
      m_uDeviceId = 0;
      return E_FAIL;
    }
    m_hDevice = handle;
    if (FD_RESULT r = FDDriver().GetDeviceInfo(m_uDeviceId, &m_DeviceInfo); r != FD_OK) {
      _vlScope.Trace(0, "FD_GetDeviceInfo failed, ret=%d", r);
      // The lock must be released before Disconnect, because Disconnect closes the handle, and
      // closing waits for a running callback that may itself be waiting for m_critsec in
      // _handleDeviceEvent.
      g.unlock();
      Disconnect(FALSE);
      return E_FAIL;
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDevice2::Disconnect(BOOL removed) {
  VL_TRACE_SCOPE("CVLFPDevice2::Disconnect");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    uint64_t handle;
    {
      std::lock_guard<std::recursive_mutex> g(m_critsec);
      // A second Disconnect, or one on a never-opened reader, returns S_FALSE and leaves
      // m_bRemoved unchanged.
      if (!IsOpen()) return S_FALSE;
      _vlScope.Trace(0, "Proceeding");
      handle = m_hDevice;
      m_hDevice = 0;
      m_uDeviceId = 0;
      // The only place m_bRemoved is set or cleared; GetStatus reports it as the top bit.
      m_bRemoved = removed ? 1 : 0;
    }
    // Outside the lock: the driver waits here for a running callback of this reader.
    if (handle) FDDriver().CloseDevice(handle);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// Detaches the manager so Send stops forwarding events; the device itself stays open.
void CVLFPDevice2::Orphan() {
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  m_pManager = nullptr;
}

// ---- IADDevice2 ----

HRESULT CVLFPDevice2::GetInfo(VL_DEVICE_INFO* info) {
  VL_TRACE_SCOPE("CVLFPDevice2::GetInfo");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!info) return E_INVALIDARG;
    // The caller's record is zeroed before the lock is taken, then fully overwritten from the
    // cached device record.
    std::memset(info, 0, sizeof *info);
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    std::memcpy(info, &m_DeviceInfo, sizeof *info);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDevice2::GetInfoEx(VL_DEVICE_INFO_EX* info) {
  VL_TRACE_SCOPE("CVLFPDevice2::GetInfoEx");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!info) return E_INVALIDARG;
    std::memset(info, 0, sizeof *info);
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    info->DevUID = ReaderGuid(m_DeviceInfo);
    // Bits 16 to 31 of ullIdentity are taken as the product id; the two ids below give sensor kind
    // 1 and every other id gives 2.
    const uint16_t pid = static_cast<uint16_t>(m_DeviceInfo.ullIdentity >> 16);
    info->dwSensorKind = pid == 0x0010 || pid == 0x2600 ? 1 : 2;
    info->dwBuild = 1;
    info->dwReserved1 = m_DeviceInfo.dwReserved1[3];
    auto copy = [](char16_t (&to)[128], const char16_t (&from)[64]) {
      // Copies at most 64 characters; the destination was zeroed above, so the copied text always
      // ends in a zero within the 128 slots.
      size_t n = 0;
      while (n < 64 && n < 127 && from[n]) ++n;
      std::copy_n(from, n, to);
    };
    copy(info->szVendor, m_DeviceInfo.szVendor);
    copy(info->szProduct, m_DeviceInfo.szProduct);
    copy(info->szDevUID, m_DeviceInfo.szDevUID);
    std::memcpy(info->reserved2, m_DeviceInfo.reserved2, sizeof info->reserved2);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDevice2::GetStatus(ULONG* status) {
  VL_TRACE_SCOPE("CVLFPDevice2::GetStatus");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!status) return E_POINTER;
    *status = 0;
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    ULONG s = 0;
    // Status bits: 0x80000000 for a removed device, 1 for an open handle and 2 for a loaded
    // driver, so an open reader on a loaded driver reports 3.
    if (m_bRemoved) s |= 0x80000000u;
    if (IsOpen()) s |= 1;
    if (FDDriver().IsLoaded()) s |= 2;
    *status = s;
    _vlScope.Trace(0, "*pStatus=0x%X", static_cast<unsigned>(s));
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDevice2::Test(ULONG testId) {
  VL_TRACE_SCOPE("CVLFPDevice2::Test");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    if (!IsOpen()) return E_FAIL;
    _vlScope.Trace(0, "Proceeding");
    // Test id 0xFFFFFFFF only checks that the device is open and never reaches the driver.
    if (testId == 0xFFFFFFFF) return S_OK;
    return static_cast<HRESULT>(FDDriver().TestDevice(m_hDevice, testId));
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- IFPDeviceControl3 ----

HRESULT CVLFPDevice2::GetDataFormat(VL_DATA_FORMAT* format) {
  VL_TRACE_SCOPE("CVLFPDevice2::GetDataFormat");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    if (!IsOpen()) return E_FAIL;
    if (!format) return E_POINTER;
    _vlScope.Trace(0, "Proceeding");
    uint8_t buffer[FD_DATA_FORMAT_SIZE] = {};
    uint32_t size = 0;
    // The driver's reply starts with 4 bytes that are skipped; the rest is VL_DATA_FORMAT exactly,
    // as the static_assert pins.
    FD_RESULT r = FDDriver().GetDataFormat(m_uDeviceId, buffer, sizeof buffer, &size);
    static_assert(sizeof(VL_DATA_FORMAT) == FD_DATA_FORMAT_SIZE - 4);
    // Copied whether or not the driver succeeded; the zeroed buffer gives an all-zero format when
    // it wrote nothing.
    std::memcpy(format, buffer + 4, sizeof *format);
    return static_cast<HRESULT>(r);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDevice2::SetParameters(ULONG uOffset, ULONG uCount, ULONG* values) {
  VL_TRACE_SCOPE("CVLFPDevice2::SetParameters");
  _vlScope.Trace(0, "uOffset=0x%X, uCount=%d, *pParams=0x%X", static_cast<unsigned>(uOffset), static_cast<int>(uCount),
                 values ? static_cast<unsigned>(*reinterpret_cast<const BYTE*>(values)) : 0u);
  return E_NOTIMPL;
}

HRESULT CVLFPDevice2::GetParameters(ULONG uOffset, ULONG uCount, ULONG*) {
  VL_TRACE_SCOPE("CVLFPDevice2::SetParameters");
  _vlScope.Trace(0, "uOffset=0x%X, uCount=%d", static_cast<unsigned>(uOffset), static_cast<int>(uCount));
  return E_NOTIMPL;
}

HRESULT CVLFPDevice2::SetParameter(VL_DEVICE_PARAMETER* param) {
  VL_TRACE_SCOPE("CVLFPDevice2::SetParameter");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!param) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    const uint32_t id = param->dwId;
    if (id == VL_DEVPARAM_START_OPERATION) {
      if (param->cbSize != 0) {
        // A record with no value bytes, or with a zero first value byte, turns streaming off; a
        // cbSize of 0 leaves the flag as it was.
        m_bStreaming = param->cbSize > VL_DEVICE_PARAMETER_HEAD && VlParameterValue(param)[0] != 0;
        _vlScope.Trace(0, "streaming: %d", static_cast<int>(m_bStreaming));
      }
      return S_OK;
    }
    if (id == VL_DEVPARAM_NEXT_IMAGE) {
      // Each next-image request turns driver streaming back on, because a transferred sample turns
      // it off in _handleDeviceEvent.
      if (m_bStreaming) SetStreamingMode(TRUE);
      return S_OK;
    }
    // Ids with the top bit set are accepted as no-ops and never reach the driver.
    if (id >= 0x80000000u) return S_OK;
    // A driver parameter: only listed ids, with a record of exactly their size, in a
    // buffer of our own.
    const uint32_t size = VlNativeDriverParameterSize(id);
    // For FD_PARAM_GAIN (4 bytes) only cbSize == VL_DEVICE_PARAMETER_HEAD + 4 passes; 3 or 5 value
    // bytes are refused without a driver call.
    if (!size || param->cbSize != VL_DEVICE_PARAMETER_HEAD + size) {
      _vlScope.Trace(0, "refused parameter 0x%X of %u bytes", id, static_cast<unsigned>(param->cbSize));
      return E_INVALIDARG;
    }
    // The driver reads from a copy of exactly the checked size instead of from the caller's
    // memory.
    std::vector<uint8_t> record(param->cbSize);
    std::memcpy(record.data(), param, record.size());
    return static_cast<HRESULT>(FDDriver().SetParameter(m_hDevice, record.data()));
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFPDevice2::GetParameter(VL_DEVICE_PARAMETER* param) {
  VL_TRACE_SCOPE("CVLFPDevice2::GetParameter");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!param) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    const uint32_t id = param->dwId, stated = param->cbSize;
    const uint32_t size = VlNativeDriverParameterSize(id);
    // Ids with the top bit set are refused here, unlike in SetParameter, and the stated size must
    // match exactly as there.
    if (id >= 0x80000000u || !size || stated != VL_DEVICE_PARAMETER_HEAD + size) {
      _vlScope.Trace(0, "refused parameter 0x%X of %u bytes", id, static_cast<unsigned>(stated));
      return E_INVALIDARG;
    }
    // Only the caller's head goes to the driver; the value part of the record starts zeroed.
    std::vector<uint8_t> record(VL_DEVICE_PARAMETER_HEAD + size);
    std::memcpy(record.data(), param, VL_DEVICE_PARAMETER_HEAD);
    FD_RESULT r = FDDriver().GetParameter(m_hDevice, record.data());
    // Back within the caller's stated size, the head as the caller wrote it.
    std::memcpy(VlParameterValue(param), record.data() + VL_DEVICE_PARAMETER_HEAD,
                std::min<size_t>(size, stated - VL_DEVICE_PARAMETER_HEAD));
    return static_cast<HRESULT>(r);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// Takes no lock of its own and does nothing without an open handle; callers decide when streaming
// changes.
void CVLFPDevice2::SetStreamingMode(BOOL on) {
  VL_TRACE_SCOPE("CVLFPDevice2::SetStreamingMode");
  if (!m_hDevice) return;
  StreamingRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.cbSize = FD_STREAMING_RECORD_SIZE;
  rec.dwId = FD_PARAM_STREAMING;
  rec.dwWord8 = 8;
  rec.cbValue = 1;
  rec.bValue = on ? 1 : 0;
  // The value pointer points into the record itself, so the record must stay alive for the whole
  // SetParameter call.
  rec.pValue = &rec.bValue;
  FD_RESULT r = FDDriver().SetParameter(m_hDevice, &rec);
  // FD_E_NOT_AVAILABLE is passed over like success and reaches the success trace.
  if (r != FD_OK && r != FD_E_NOT_AVAILABLE) {
    _vlScope.Trace(0, "Error setting streaming mode");
    return;
  }
  _vlScope.Trace(0, "streaming mode: %d", on ? 1 : 0);
}

// ---- IADDevicePowerControl ----

HRESULT CVLFPDevice2::Suspend() {
  VL_TRACE_SCOPE("CVLFPDevice2::Suspend (power)");
  vl::Guard([&] {
    // Only a streaming reader is taken down; otherwise suspend leaves the device open.
    if (!m_bStreaming) return;
    SetStreamingMode(FALSE);
    m_bStreamActive = 0;
    // Remembered because Disconnect clears m_uDeviceId, and WakeUp needs the id to reopen the same
    // device.
    m_uSuspendedDeviceId = m_uDeviceId;
    Disconnect(FALSE);
  });
  return S_OK;
}

HRESULT CVLFPDevice2::WakeUp() {
  VL_TRACE_SCOPE("CVLFPDevice2::WakeUp (power)");
  vl::Guard([&] {
    if (!m_bStreaming || m_bStreamActive) return;
    // Only S_OK counts; S_FALSE from an already open device leaves m_bStreamActive at 0 and
    // streaming off.
    if (Connect(m_uSuspendedDeviceId) == S_OK) {
      SetStreamingMode(TRUE);
      m_bStreamActive = 1;
    }
  });
  return S_OK;
}

HRESULT CVLFPDevice2::GetCapabilities(ULONG caps[2]) {
  // Reports no capabilities; a null array is accepted.
  if (caps) caps[0] = caps[1] = 0;
  return S_OK;
}

// ---- driver notifications ----

int32_t CVLFPDevice2::DeviceEventCallback(void* context, uint64_t, uint32_t type, const uint8_t* data, uint32_t size) {
  // context is the this pointer that Connect gave to OpenDevice.
  if (!context) return E_UNEXPECTED;
  return vl::Guard([&] { return static_cast<CVLFPDevice2*>(context)->_handleDeviceEvent(type, data, size); });
}

HRESULT CVLFPDevice2::Send(VL_OPER_EVENT& header, ULONG code, const std::vector<VL_EVPARAM>& params) {
  VL_TRACE_SCOPE("CVLFPDevice2::_handleDeviceEvent");
  header.uType = code;
  _vlScope.Trace(0, "Notifying Client, uType=%d", static_cast<int>(code));
  // After Orphan, events are still built but dropped here, and the result is S_OK either way.
  if (m_pManager)
    m_pManager->NotifyMultiplexor(&header, static_cast<ULONG>(params.size()), params.empty() ? nullptr : params.data());
  _vlScope.Trace(0, "Notified.");
  return S_OK;
}

HRESULT CVLFPDevice2::_handleDeviceEvent(ULONG type, const BYTE* data, ULONG size) {
  VL_TRACE_SCOPE("CVLFPDevice2::_handleDeviceEvent");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    _vlScope.Trace(0, "ev=%d, dsize=%d", static_cast<int>(type), static_cast<int>(size));
    VL_OPER_EVENT header;
    std::memset(&header, 0, sizeof header);
    header.VendorUID = CLSID_VLFPDeviceManager2;
    GetSystemTimeAsFileTime(&header.TimeStamp);
    header.uGroup = EVGROUP_DEVICE;
    header.SessionID = -1;
    // Every event carries the reader GUID derived from the cached device record, or GUID_NULL when
    // that text is not a GUID.
    header.DevUID = ReaderGuid(m_DeviceInfo);
    VL_DEVICE_INFO_EX infoEx;
    auto withReaderRecord = [&](std::vector<VL_EVPARAM>& params) {
      // GetInfoEx takes m_critsec again, which works only because the mutex is recursive; if it
      // fails, the event goes out without the device record.
      if (FAILED(GetInfoEx(&infoEx))) return;
      params.emplace_back();
      params.back().EvParamID = PRMID_DEVICE_INFO;
      params.back().EvValue.SetBlob(sizeof infoEx, &infoEx);
    };
    switch (type) {
      case 0: case 10: case 11: case 12: case 13: case 15: case 16: case 17: case 19: {
        if (size == 0 || !data) {
          _vlScope.Trace(0, "*****leave handleEvent - Wrong Data");
          return S_OK;
        }
        std::vector<VL_EVPARAM> params;
        params.reserve(2);
        // The image is lent, not copied: the sink copies the event before OnEvent returns,
        // and the parameter lets go of the driver's bytes whatever happens.
        struct Lent {
          std::vector<VL_EVPARAM>& params;
          ~Lent() {
            if (!params.empty()) std::memset(static_cast<void*>(&params[0].EvValue), 0, sizeof(CVLVariant));
          }
        } lent{params};
        // Of the listed data types, only this one carries the sample; the others are sent with no
        // parameters.
        if (type == FD_EVENT_DATA_TRANSFERRED) {
          _vlScope.Trace(0, "FD_EVENT_DATA_TRANSFERRED");
          params.emplace_back();
          params.back().EvParamID = PRMID_SAMPLE;
          params.back().EvValue.VarType = VLVAR_BLOB;
          params.back().EvValue.blob.cbData = size;
          params.back().EvValue.blob.pbData = const_cast<BYTE*>(data);
          withReaderRecord(params);
          // Streaming stops after each sample until the client sends VL_DEVPARAM_NEXT_IMAGE.
          if (m_bStreaming) SetStreamingMode(FALSE);
        }
        return Send(header, VlNativeMapEventType(type), params);
      }
      // A quality event produces two notifications: first a transferred fingerprint with an empty
      // sample, then the mapped quality code.
      case 27: case 28: case 29: case 30: case 31: case 32: case 33: {
        for (const QualityName& q : kQualities)
          if (q.type == type) _vlScope.Trace(0, "%s", q.name);
        std::vector<VL_EVPARAM> params(1);
        params[0].EvParamID = PRMID_SAMPLE;
        params[0].EvValue.SetBlob(0, nullptr);
        withReaderRecord(params);
        Send(header, AD_FPEVENT_FINGERPRINT_TRANSFERRED, params);
        std::vector<VL_EVPARAM> quality(1);
        quality[0].EvParamID = PRMID_QUALITY;
        quality[0].EvValue.SetULong(VlNativeMapQuality(type), VLVAR_DWORD);
        return Send(header, AD_FPEVENT_SAMPLE_QUALITY, quality);
      }
      default:
        _vlScope.Trace(0, "*****leave handleEvent - TIMEOUT or UNKNOWN event");
        return S_OK;
    }
  });
  _vlScope.TraceResult("", hr);
  return hr;
}
