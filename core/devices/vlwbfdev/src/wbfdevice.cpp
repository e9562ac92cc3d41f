/*
 * Turns biometric capture callbacks into queued sensor events for a capture-only reader. Init
 * fills the reader's info records, chooses a database and probes that a session opens.
 * ResumePendingOperation sets m_capturing, opens the session and starts a capture. Each callback
 * goes through OnCapture, which parses the ANSI 381 sample, packs it into a little-endian capture
 * record and posts it to the shared CVLWbfSensorQueue with an event type. Depending on the status
 * it then starts the next capture or ends the chain. SuspendPendingOperation and FinalRelease
 * clear m_capturing before cancelling, so the chain stops.
 */
#include "wbfdevice.h"

#include <algorithm>
#include <cstring>

#include "vlcommon/trace.h"
#include "vlinterfaces/makervids.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/text.h"

// ---- queue ----

void CVLWbfSensorQueue::Push(VL_WBF_SENSOR_EVENT&& e) {
  {
    // The event is set only after the lock is released and the event is in the deque. Pop never
    // touches it; only Clear resets it.
    std::lock_guard<std::mutex> l(m_lock);
    m_events.push_back(std::move(e));
  }
  m_event.Set();
}

bool CVLWbfSensorQueue::Pop(VL_WBF_SENSOR_EVENT& out) {
  std::lock_guard<std::mutex> l(m_lock);
  if (m_events.empty()) return false;
  out = std::move(m_events.front());
  m_events.pop_front();
  return true;
}

void CVLWbfSensorQueue::Clear() {
  std::lock_guard<std::mutex> l(m_lock);
  m_events.clear();
  m_event.Reset();
}

size_t CVLWbfSensorQueue::Size() {
  std::lock_guard<std::mutex> l(m_lock);
  return m_events.size();
}

// ---- records ----

namespace {

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  // Little-endian: 0x01020304 at offset 4 writes bytes 04 03 02 01 into r[4..7]. The caller must
  // have sized the vector to hold offset + 4.
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

template <size_t N>
void CopyText(char16_t (&dst)[N], std::u16string_view src) {
  // Truncates to N - 1 characters and always terminates, so a long vendor name is cut rather than
  // overflowing the fixed field.
  const size_t n = std::min(N - 1, src.size());
  std::memcpy(dst, src.data(), n * sizeof(char16_t));
  dst[n] = 0;
}

std::u16string_view Text(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return {s, n};
}

}  // namespace

std::vector<uint8_t> BuildCaptureRecord(bool mirror, ULONG quality, ULONG width, ULONG height, const uint8_t* pixels,
                                        size_t count) {
  // Byte 0 holds the mirror flag, bytes 1 to 3 stay zero, and bytes 4, 8 and 12 hold quality,
  // width and height. Without pixels the record is header-only. count is not checked against width
  // times height.
  std::vector<uint8_t> r(VL_WBF_RECORD_EMPTY + (pixels ? count : 0), 0);
  r[0] = mirror ? 1 : 0;
  Put32(r, 4, quality);
  Put32(r, 8, width);
  Put32(r, 12, height);
  if (pixels && count) std::memcpy(r.data() + VL_WBF_RECORD_HEAD, pixels, count);
  return r;
}

bool ReadCaptureRecord(const std::vector<uint8_t>& bytes, VLWbfCaptureRecord& out) {
  out = {};
  if (bytes.size() < VL_WBF_RECORD_EMPTY) return false;
  out.mirror = bytes[0] != 0;
  out.quality = Get32(&bytes[4]);
  out.width = Get32(&bytes[8]);
  out.height = Get32(&bytes[12]);
  // Computed in 64 bits so that two large 32-bit sides cannot wrap. A header-only record is
  // accepted whatever its dimensions.
  const uint64_t pixels = uint64_t{out.width} * out.height;
  if (bytes.size() == VL_WBF_RECORD_EMPTY) return true;
  // Otherwise the bytes after the header must equal width times height exactly: 300 by 400 needs
  // exactly 120000 of them. out.pixels points into bytes and is valid only while that vector is
  // unchanged.
  if (pixels == 0 || bytes.size() - VL_WBF_RECORD_EMPTY != pixels) return false;
  out.pixels = bytes.data() + VL_WBF_RECORD_HEAD;
  return true;
}

HRESULT ParseAnsi381Sample(const WINBIO_BIR* sample, size_t size, VLAnsi381Image& out, const char** why) {
  out = {};
  auto refuse = [&](const char* text) {
    if (why) *why = text;
    return E_INVALIDARG;
  };
  if (!sample || size < sizeof(WINBIO_BIR)) return refuse("sample shorter than its block table");
  const uint64_t offset = sample->StandardDataBlock.Offset, length = sample->StandardDataBlock.Size;
  // Summed in 64 bits, so a huge offset plus size cannot wrap past the check.
  if (offset + length > size) return refuse("standard data block beyond the sample");
  if (length < sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD))
    return refuse("standard data block shorter than header and record");
  const auto* base = reinterpret_cast<const uint8_t*>(sample) + offset;
  WINBIO_BDB_ANSI_381_HEADER h;
  WINBIO_BDB_ANSI_381_RECORD r;
  std::memcpy(&h, base, sizeof h);
  std::memcpy(&r, base + sizeof h, sizeof r);
  if (h.ScaleUnits != 1 && h.ScaleUnits != 2) return refuse("unknown scale units");
  if (h.PixelDepth != 8) return refuse("pixel depth other than 8");
  if (r.HorizontalLineLength == 0 || r.VerticalLineLength == 0 || r.HorizontalLineLength > VL_WBF_MAX_SIDE ||
      r.VerticalLineLength > VL_WBF_MAX_SIDE)
    return refuse("image width or height out of range");
  out.width = r.HorizontalLineLength;
  out.height = r.VerticalLineLength;
  out.depth = h.PixelDepth;
  out.xResolution = h.HorizontalImageResolution;
  out.yResolution = h.VerticalImageResolution;
  // Resolution is scaled by 2.54 with integer division: 197 becomes 197 * 254 / 100 = 500.
  if (h.ScaleUnits == 2) {
    out.xResolution = out.xResolution * 254 / 100;
    out.yResolution = out.yResolution * 254 / 100;
  }
  // A record with block length 0 is accepted with its dimensions but without pixels; OnCapture
  // then posts a header-only record.
  if (r.BlockLength == 0) return S_OK;
  // With the depth fixed at 8 this is width times height: 256 by 360 gives 92160 bytes. The record
  // must cover its own header plus that, and it must end inside the standard data block.
  const uint64_t image = uint64_t{h.PixelDepth} * out.width * out.height / 8;
  if (uint64_t{r.BlockLength} < sizeof r + image) return refuse("record shorter than its image");
  if (sizeof h + uint64_t{r.BlockLength} > length) return refuse("record beyond the standard data block");
  // The pixels point into the sample itself, so they are valid only until the callback frees the
  // sample.
  out.pixels = base + sizeof h + sizeof r;
  out.count = size_t(image);
  return S_OK;
}

ULONG WbfMapQuality(WINBIO_REJECT_DETAIL reject) {
  switch (reject) {
    // 0 means no reject detail. Unknown details fall to 1 with a trace, and OnCapture turns both 0
    // and 1 into 13 for a record without pixels.
    case 0: return 0;
    case WINBIO_FP_TOO_HIGH: return 9;
    case WINBIO_FP_TOO_LOW: return 10;
    case WINBIO_FP_TOO_LEFT: return 11;
    case WINBIO_FP_TOO_RIGHT: return 12;
    case WINBIO_FP_TOO_FAST: return 14;
    case WINBIO_FP_TOO_SLOW: return 17;
    case WINBIO_FP_POOR_QUALITY: return 13;
    case WINBIO_FP_TOO_SKEWED: return 15;
    case WINBIO_FP_TOO_SHORT: return 16;
    case WINBIO_FP_MERGE_FAILURE: return 13;
    default: {
      VL_TRACE_SCOPE("CWbfDevice::MapQuality");
      _vlScope.Trace(0, "%d - unknown reject detail", static_cast<int>(reject));
      return 1;
    }
  }
}

CWbfDeviceCore::CWbfDeviceCore() {
  m_format = VL_DATA_FORMAT{2, 0, 0, 0, 0, 0, {2, 0, 2, 0, 1}};
  std::memset(&m_infoEx, 0, sizeof m_infoEx);
  std::memset(&m_info, 0, sizeof m_info);
  m_info.cbSize = sizeof m_info;
}

// Each call draws a fresh random GUID as the device UID. Its text goes into both info records, so
// they always agree.
void CWbfDeviceCore::InitRecords(const WINBIO_UNIT_SCHEMA& unit, ULONGLONG hardwareId) {
  VL_TRACE_SCOPE("CWbfDevice::Init");
  const std::u16string_view instance = Text(unit.DeviceInstanceId, WINBIO_TEXT_CHARS);
  const std::u16string_view description = Text(unit.Description, WINBIO_TEXT_CHARS);
  const std::u16string_view manufacturer = Text(unit.Manufacturer, WINBIO_TEXT_CHARS);
  _vlScope.Trace(0, "unit: %d, <%s> <%s>", static_cast<int>(unit.UnitId), vl::U8(instance).c_str(),
                 vl::U8(description).c_str());
  m_instanceId = std::u16string(instance);
  m_devUID = vl::NewGuid();
  const std::u16string text = vl::GuidToWString(m_devUID);
  _vlScope.Trace(0, "DeviceMap: device with S/N=%s", vl::U8(text).c_str());
  _vlScope.Trace(0, "Sensor type is %d", static_cast<int>(unit.SensorSubType));

  std::memset(&m_info, 0, sizeof m_info);
  m_info.cbSize = sizeof m_info;
  m_info.ullReaderId = hardwareId;
  // The identity carries the device tag from bit 48 up and the first maker VID in bits 32 to 47;
  // the low 32 bits are zero.
  m_info.ullIdentity = uint64_t{VL_DEVICE_IDENTITY_TAG} << 48 | uint64_t{VL_MAKER_VID_FIRST} << 32;
  CopyText(m_info.szVendor, manufacturer);
  CopyText(m_info.szProduct, description);
  CopyText(m_info.szDevUID, text);
  m_info.dwDeviceKind = 1;

  std::memset(&m_infoEx, 0, sizeof m_infoEx);
  m_infoEx.DevUID = m_devUID;
  m_infoEx.dwReserved0 = 1;
  // Only sensor subtypes 1 and 2 are passed through; every other value becomes 0.
  m_infoEx.dwSensorKind = unit.SensorSubType == 1 ? 1 : unit.SensorSubType == 2 ? 2 : 0;
  CopyText(m_infoEx.szVendor, manufacturer);
  CopyText(m_infoEx.szProduct, description);
  CopyText(m_infoEx.szDevUID, text);
}

// ---- capture-only reader ----

CWbfUnsecureDevice::CWbfUnsecureDevice() : m_database(vl::NewGuid()) {
  m_mode = VL_WBF_MODE_UNSECURE;
  m_databaseText = vl::GuidToWString(m_database);
}

HRESULT CWbfUnsecureDevice::FinalConstruct() {
  m_mode = VL_WBF_MODE_UNSECURE;
  VL_TRACE_SCOPE("CWbfDevice::FinalConstruct");
  _vlScope.Trace(0, "Inst=<%p>", static_cast<void*>(this));
  return S_OK;
}

void CWbfUnsecureDevice::FinalRelease() {
  {
    // Cleared before the cancel, so the canceled callback sees Capturing() false and does not
    // start a new capture.
    Held l(m_critsec);
    m_capturing = 0;
  }
  // Every open of the session ends here: no capture callback may reach a freed reader.
  if (WINBIO_SESSION_HANDLE h = m_session.Handle()) vlwbf::Cancel(h);
  while (m_session.Close() == S_OK) {
  }
}

bool CWbfUnsecureDevice::Capturing() {
  Held l(m_critsec);
  return m_capturing != 0;
}

HRESULT CWbfUnsecureDevice::Init(const WINBIO_UNIT_SCHEMA& unit, const GUID& database, ULONGLONG hardwareId,
                                 CVLWbfSensorQueue* queue) {
  VL_TRACE_SCOPE("CWbfUnsecureDevice::Init");
  Held l(m_critsec);
  _vlScope.Trace(0, "unit: %d, <%s> <%s>", static_cast<int>(unit.UnitId),
                 vl::U8(Text(unit.DeviceInstanceId, WINBIO_TEXT_CHARS)).c_str(),
                 vl::U8(Text(unit.Description, WINBIO_TEXT_CHARS)).c_str());
  InitRecords(unit, hardwareId);
  m_queue = queue;
  m_database = database;
  m_databaseText = vl::GuidToWString(database);
  // The top 16 bits of the hardware id are read as a vendor id. Three of them turn on mirroring,
  // which goes into every capture record as byte 0.
  const uint16_t vid = uint16_t(hardwareId >> 48);
  m_mirror = 0;
  if (vid == 0x138A) {
    _vlScope.Trace(0, "This is Validity device so image must be mirrored!!!");
    m_mirror = 1;
  } else if (vid == 0x1C7A) {
    _vlScope.Trace(0, "This is EgisTec device so image must be mirrored!!!");
    m_mirror = 1;
  } else if (vid == 0x2B41) {
    _vlScope.Trace(0, "This is IMD device so image must be mirrored!!!");
    m_mirror = 1;
  }
  // Lowercases ASCII letters only, so the substring test ignores their case.
  std::u16string lower = m_instanceId;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; });
  // One vendor id, or an instance id containing this substring, switches to a fixed database
  // constant in place of the one passed in.
  if (vid == 0x0A5C || lower.find(u"cvusbdrv") != std::u16string::npos) {
    _vlScope.Trace(0, "This is Broadcom device so we will use Broadcom configuration.");
    m_database = VL_WBF_DB_BROADCOM;
    m_databaseText = vl::GuidToWString(m_database);
  }
  HRESULT hr = m_session.Configure(VL_WBF_RAW_SESSION_FLAGS, m_instanceId, m_database);
  if (FAILED(hr)) return hr;
  hr = OpenSession(m_database);
  // Only an invalid image hash triggers the retry with the system database. m_database changes
  // only if that second open succeeds.
  if (hr == VL_WBF_E_INVALID_IMAGE_HASH) {
    _vlScope.Trace(0, "Windows cannot load Sensor adapter, let's try Microsoft one.");
    if (FAILED(hr = m_session.Configure(VL_WBF_RAW_SESSION_FLAGS, m_instanceId, VL_WBF_DB_SYSTEM))) return hr;
    if (SUCCEEDED(hr = OpenSession(VL_WBF_DB_SYSTEM))) {
      m_database = VL_WBF_DB_SYSTEM;
      m_databaseText = vl::GuidToWString(m_database);
    }
  }
  if (FAILED(hr)) return hr;
  // The open was only a probe; ResumePendingOperation opens the session again when capturing
  // starts.
  m_session.Close();
  return S_OK;
}

HRESULT CWbfUnsecureDevice::OpenSession(const GUID& database) {
  VL_TRACE_SCOPE("CWbfUnsecureDevice::OpenSession");
  _vlScope.Trace(0, "CWbfSecureReader::OpenSession() - idDatabase: %s", vl::U8(vl::GuidToWString(database)).c_str());
  HRESULT hr = m_session.Open();
  if (FAILED(hr)) {
    _vlScope.Trace(0, "WinBioOpenSession() returned: 0x%x, cannot access reader", static_cast<unsigned>(hr));
    return hr;
  }
  _vlScope.Trace(0, "WinBio session opened");
  return hr;
}

HRESULT CWbfUnsecureDevice::StartCapture() {
  VL_TRACE_SCOPE("CWbfUnsecureDevice::StartCapture");
  Held l(m_critsec);
  // Returns S_FALSE once capturing has been cleared, which is how the chain of ContinueCapture
  // calls ends after a suspend.
  if (!m_capturing) return S_FALSE;
  _vlScope.Trace(0, "Starting capture...");
  HRESULT hr = vlwbf::CaptureSampleWithCallback(m_session.Handle(), VL_WBF_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW,
                                                &CWbfUnsecureDevice::_CaptureSampleCallback, this);
  _vlScope.Trace(0, "Result 0x%X", static_cast<unsigned>(hr));
  if (FAILED(hr)) {
    _vlScope.Trace(0, "WinBioCaptureSampleWithCallback() returned: 0x%x, cannot start capture", static_cast<unsigned>(hr));
    return hr;
  }
  _vlScope.Trace(0, "capture started");
  return hr;
}

// The flag is ignored: every continuation starts the same capture.
HRESULT CWbfUnsecureDevice::ContinueCapture(BOOL) { return StartCapture(); }

HRESULT CWbfUnsecureDevice::ResumePendingOperation() {
  VL_TRACE_SCOPE("CWbfUnsecureDevice::ResumePendingOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    // Set before the session opens, so StartCapture below does not return S_FALSE.
    m_capturing = 1;
    HRESULT r = OpenSession(m_database);
    if (FAILED(r)) return r;
    return StartCapture();
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CWbfUnsecureDevice::SuspendPendingOperation() {
  VL_TRACE_SCOPE("CWbfUnsecureDevice::SuspendPendingOperation");
  return vl::Guard([&]() -> HRESULT {
    {
      Held l(m_critsec);
      // Cleared under the lock before the cancel so the canceled callback does not restart the
      // capture. The cancel and close run outside the lock.
      m_capturing = 0;
    }
    if (WINBIO_SESSION_HANDLE h = m_session.Handle()) vlwbf::Cancel(h);
    _vlScope.Trace(0, "capture stopped");
    HRESULT hr = m_session.Close();
    _vlScope.Trace(0, "Session is closed 0x%X", static_cast<unsigned>(hr));
    return hr;
  });
}

void CWbfUnsecureDevice::_CaptureSampleCallback(void* context, HRESULT status, WINBIO_UNIT_ID unit, WINBIO_BIR* sample,
                                                size_t size, WINBIO_REJECT_DETAIL reject) {
  auto* self = static_cast<CWbfUnsecureDevice*>(context);
  if (self) {
    vl::Guard([&] { self->OnCapture(status, unit, sample, size, reject); });
  }
  // Freed after OnCapture returns, even with no reader. Any pixels OnCapture keeps are copied into
  // the record first.
  if (sample) vlwbf::Free(sample);
}

void CWbfUnsecureDevice::Post(ULONG type, std::vector<uint8_t>&& record) {
  // With no queue the event is dropped, and so is its record.
  if (!m_queue) return;
  VL_WBF_SENSOR_EVENT e;
  e.type = type;
  e.device = m_devUID;
  e.record = std::move(record);
  e.mode = m_mode;
  m_queue->Push(std::move(e));
}

void CWbfUnsecureDevice::OnCapture(HRESULT status, WINBIO_UNIT_ID unit, WINBIO_BIR* sample, size_t size,
                                   WINBIO_REJECT_DETAIL reject) {
  VL_TRACE_SCOPE("CWbfUnsecureDevice::_CaptureSampleCallback");
  _vlScope.Trace(0, "unit: %d, status: 0x%x, quality: 0x%x, size: %d", static_cast<int>(unit),
                 static_cast<unsigned>(status), static_cast<unsigned>(reject), static_cast<int>(size));
  const ULONG quality = MapQuality(reject);
  std::vector<uint8_t> record;
  bool good = false;
  bool refused = false;
  if (size != 0) {
    VLAnsi381Image image;
    const char* why = "";
    if (FAILED(ParseAnsi381Sample(sample, size, image, &why))) {
      _vlScope.Trace(0, "sample refused: %s", why);
      refused = true;
    } else {
      {
        Held l(m_critsec);
        // Only the first sample that parses fills the format; later samples never change it.
        if (m_format.BitsPerPixel == 0) {
          m_format.BitsPerPixel = image.depth;
          m_format.Extra[1] = image.depth;
          m_format.XResolution = image.xResolution;
          m_format.YResolution = image.yResolution;
        }
      }
      if (image.pixels) {
        record = BuildCaptureRecord(m_mirror, quality, image.width, image.height, image.pixels, image.count);
        // Only a sample with pixels and no reject detail counts as good.
        good = quality == 0;
      }
    }
  }
  // The fallback record has no pixels. Its quality is 13 when the mapped value is 0 or 1, else the
  // mapped value: TOO_LOW gives 10.
  if (record.empty()) record = BuildCaptureRecord(m_mirror, (quality == 0 || quality == 1) ? 13 : quality, 0, 0, nullptr, 0);

  // The facility field, bits 16 to 28, is tested before all the other cases. A failed status whose
  // facility is 1 is reported as a lost unit, whatever its code.
  const ULONG facility = (static_cast<ULONG>(status) >> 16) & 0x1FFF;
  if (FAILED(status) && facility == 1) {
    _vlScope.Trace(0, "winbio service disappeared");
    Post(VL_WBF_UNIT_LOST, std::move(record));
  } else if (status == S_OK && refused) {
    // A sample that cannot be read is a bad capture: the chain goes on.
    Post(VL_WBF_CAPTURE_FAILED, BuildCaptureRecord(m_mirror, 13, 0, 0, nullptr, 0));
    // The fresh header-only record with quality 13 replaces the built one, and the capture chain
    // continues.
    ContinueCapture(FALSE);
  } else if (status == S_OK) {
    Post(VL_WBF_CAPTURE_COMPLETED, std::move(record));
    ContinueCapture(good);
  } else if (status == E_INVALIDARG || status == WINBIO_E_INVALID_DEVICE_STATE || status == WINBIO_E_DEVICE_BUSY) {
    // These statuses and the lost-unit ones below post an event but start no next capture, so the
    // chain ends there.
    Post(VL_WBF_UNIT_UNUSABLE, std::move(record));
  } else if (status == WINBIO_E_INVALID_UNIT) {
    Post(VL_WBF_UNIT_LOST, std::move(record));
  } else if (status == WINBIO_E_CANCELED) {
    _vlScope.Trace(0, "capture canceled");
    // A cancel from a suspend or release finds the flag cleared and stops. Any other cancel
    // restarts the capture while it is still set.
    if (Capturing()) {
      _vlScope.Trace(0, "Still capturing...");
      ContinueCapture(FALSE);
    }
  } else if (status == WINBIO_E_CAPTURE_ABORTED) {
    _vlScope.Trace(0, "capture aborted");
    Held l(m_critsec);
    // An abort posts nothing; it only ends the chain by clearing the flag.
    m_capturing = 0;
  } else {
    _vlScope.Trace(0, "unexpected error");
    Post(VL_WBF_CAPTURE_FAILED, std::move(record));
    ContinueCapture(FALSE);
  }
}
