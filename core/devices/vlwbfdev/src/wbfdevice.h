// The reader objects of the WBF controller: the base (CWbfDevice: the reader records, the
// unit's WinBio session and instance id, the reject-detail to quality table) and the
// capture-only reader (CWbfUnsecureDevice), which captures raw images one asynchronous
// capture after the other and posts every result to the manager's sensor-event queue.
//
// Capture results (VL_WBF_SENSOR_EVENT) carry a capture record: mirror flag (1 byte),
// 3 zero bytes, quality code, width, height (32-bit little-endian each), the 8-bit
// pixels and 4 zero bytes; a result without an image carries the 20 bytes without pixels.
//
// The ANSI-381 sample of a capture is read only within the bytes the callback was given:
// the standard data block must lie inside the sample and hold the header and one record;
// scale units 1 (pixels per inch) or 2 (per centimetre); pixel depth 8; width and height
// 1 to 4096; a non-zero BlockLength at least the record and its depth x width x height / 8
// pixel bytes (computed in 64 bits) and inside the block. Anything else is refused
// (traced): the capture counts as bad (type 1, quality 13) and the next capture starts.
//
// The WinBio callback runs on the biometric library's thread; it takes the queue's lock,
// and the object lock only to continue or end the chain. The object lock is taken after
// the manager's lock and before the session's.
#pragma once
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "vlinterfaces/devicecontract.h"
#include "vlplatform/comobj.h"
#include "vlplatform/sync.h"
#include "vlwinbio/src/winbiosession.h"

// Result types of a capture.
constexpr ULONG VL_WBF_CAPTURE_COMPLETED = 0;
constexpr ULONG VL_WBF_CAPTURE_FAILED = 1;
constexpr ULONG VL_WBF_UNIT_LOST = 2;
constexpr ULONG VL_WBF_UNIT_UNUSABLE = 3;

// Device modes.
constexpr ULONG VL_WBF_MODE_SECURE = 0;
constexpr ULONG VL_WBF_MODE_UNSECURE = 1;

constexpr size_t VL_WBF_RECORD_HEAD = 16;
constexpr size_t VL_WBF_RECORD_EMPTY = 20;
constexpr ULONG VL_WBF_MAX_SIDE = 4096;

// Session flags of the capture-only reader: raw access, basic sensor mode.
constexpr WINBIO_SESSION_FLAGS VL_WBF_RAW_SESSION_FLAGS = WINBIO_FLAG_RAW | WINBIO_FLAG_BASIC;
constexpr WINBIO_BIR_PURPOSE VL_WBF_PURPOSE_IDENTIFY = 2;
// HRESULT_FROM_WIN32(ERROR_INVALID_IMAGE_HASH): the sensor adapter cannot be loaded.
constexpr HRESULT VL_WBF_E_INVALID_IMAGE_HASH = static_cast<HRESULT>(0x80070241u);

// The capture-only databases: the system sensor adapter's, the maker's and the Broadcom one.
inline constexpr GUID VL_WBF_DB_SYSTEM = vl::GuidLiteral("C8E2DCD4-883E-4791-A8EB-CC9C4D0D1727");
inline constexpr GUID VL_WBF_DB_MAKER = vl::GuidLiteral("104EAC40-7559-486C-A1F6-A43353D1EDCF");
inline constexpr GUID VL_WBF_DB_BROADCOM = vl::GuidLiteral("4FA2BF01-8BDE-4479-884B-AA7EDDA8D25A");

struct VL_WBF_SENSOR_EVENT {
  ULONG type = 0;
  GUID device = GUID_NULL;
  std::vector<uint8_t> record;
  ULONG mode = 0;
};

// The manager's sensor-event queue: FIFO under its lock, with an auto-reset event set at
// every push.
class CVLWbfSensorQueue {
 public:
  void Push(VL_WBF_SENSOR_EVENT&& e);
  bool Pop(VL_WBF_SENSOR_EVENT& out);
  void Clear();
  size_t Size();
  vl::Event& Signal() { return m_event; }

 private:
  std::mutex m_lock;
  std::deque<VL_WBF_SENSOR_EVENT> m_events;
  vl::Event m_event{false, false};
};

// A capture record's fields, read back.
struct VLWbfCaptureRecord {
  bool mirror = false;
  ULONG quality = 0;
  ULONG width = 0;
  ULONG height = 0;
  const uint8_t* pixels = nullptr;  // width x height bytes, or null
};
std::vector<uint8_t> BuildCaptureRecord(bool mirror, ULONG quality, ULONG width, ULONG height, const uint8_t* pixels,
                                        size_t count);
// False unless the bytes are exactly a record without image or one of width x height pixels.
bool ReadCaptureRecord(const std::vector<uint8_t>& bytes, VLWbfCaptureRecord& out);

// The image of an ANSI-381 sample.
struct VLAnsi381Image {
  ULONG width = 0;
  ULONG height = 0;
  ULONG depth = 0;
  ULONG xResolution = 0;  // pixels per inch
  ULONG yResolution = 0;
  const uint8_t* pixels = nullptr;  // null when BlockLength is 0
  size_t count = 0;
};
// S_OK with the image (pixels null when the record has none), or E_INVALIDARG with
// *why naming the refusal.
HRESULT ParseAnsi381Sample(const WINBIO_BIR* sample, size_t size, VLAnsi381Image& out, const char** why);

// Quality code of a reject detail.
ULONG WbfMapQuality(WINBIO_REJECT_DETAIL reject);

// The records and the session of a WBF reader; the object lock is the COM root's.
class CWbfDeviceCore {
 public:
  CWbfDeviceCore();
  virtual ~CWbfDeviceCore() = default;

  const GUID& DevUID() const { return m_devUID; }
  const std::u16string& InstanceId() const { return m_instanceId; }
  ULONG DeviceMode() const { return m_mode; }
  CVLWinBioSession& Session() { return m_session; }
  ULONG MapQuality(WINBIO_REJECT_DETAIL reject) { return WbfMapQuality(reject); }

 protected:
  void InitRecords(const WINBIO_UNIT_SCHEMA& unit, ULONGLONG hardwareId);

  VL_DATA_FORMAT m_format;
  VL_DEVICE_INFO_EX m_infoEx;
  VL_DEVICE_INFO m_info;
  std::u16string m_instanceId;
  CVLWinBioSession m_session;
  ULONG m_mode = VL_WBF_MODE_SECURE;
  GUID m_devUID = GUID_NULL;
};

// The COM face of a WBF reader: IADDevice2 and IFPDeviceControl3 over the records.
template <class Derived, class... Extra>
class CWbfDevice : public vl::ComClass<Derived, IADDevice2, IFPDeviceControl3, Extra...>, public CWbfDeviceCore {
  using Held = std::lock_guard<std::recursive_mutex>;

 public:
  static constexpr bool kAggregatable = false;

  HRESULT GetInfo(VL_DEVICE_INFO* info) override {
    if (!info) return E_INVALIDARG;
    Held l(this->m_critsec);
    *info = m_info;
    return S_OK;
  }
  HRESULT GetInfoEx(VL_DEVICE_INFO_EX* info) override {
    if (!info) return E_INVALIDARG;
    Held l(this->m_critsec);
    *info = m_infoEx;
    return S_OK;
  }
  HRESULT GetStatus(ULONG*) override { return E_NOTIMPL; }
  HRESULT Test(ULONG) override { return E_NOTIMPL; }
  HRESULT GetDataFormat(VL_DATA_FORMAT* format) override {
    if (!format) return E_INVALIDARG;
    Held l(this->m_critsec);
    *format = m_format;
    return S_OK;
  }
  HRESULT SetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT SetParameter(VL_DEVICE_PARAMETER*) override { return E_NOTIMPL; }
  HRESULT GetParameter(VL_DEVICE_PARAMETER*) override { return E_NOTIMPL; }

  // Fills the records under the object lock.
  HRESULT Init(const WINBIO_UNIT_SCHEMA& unit, ULONGLONG hardwareId) {
    Held l(this->m_critsec);
    InitRecords(unit, hardwareId);
    return S_OK;
  }
  // The WinBio unit id of the reader's session, under the object lock.
  WINBIO_UNIT_ID UnitId() {
    Held l(this->m_critsec);
    return m_session.GetUnitId();
  }
};

class CWbfUnsecureDevice : public CWbfDevice<CWbfUnsecureDevice, IADDeviceCapture> {
  using Held = std::lock_guard<std::recursive_mutex>;

 public:
  CWbfUnsecureDevice();
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT Init(const WINBIO_UNIT_SCHEMA& unit, const GUID& database, ULONGLONG hardwareId, CVLWbfSensorQueue* queue);
  HRESULT OpenSession(const GUID& database);
  HRESULT StartCapture();
  HRESULT ContinueCapture(BOOL good);

  // IADDeviceCapture
  HRESULT ResumePendingOperation() override;
  HRESULT SuspendPendingOperation() override;

  // The WinBio capture callback (context: the reader).
  static void _CaptureSampleCallback(void* context, HRESULT status, WINBIO_UNIT_ID unit, WINBIO_BIR* sample,
                                     size_t size, WINBIO_REJECT_DETAIL reject);

  bool Mirrored() const { return m_mirror != 0; }
  const GUID& Database() const { return m_database; }
  bool Capturing();

 private:
  void OnCapture(HRESULT status, WINBIO_UNIT_ID unit, WINBIO_BIR* sample, size_t size, WINBIO_REJECT_DETAIL reject);
  void Post(ULONG type, std::vector<uint8_t>&& record);

  BYTE m_mirror = 0;
  ULONG m_capturing = 0;
  GUID m_database;
  std::u16string m_databaseText;
  CVLWbfSensorQueue* m_queue = nullptr;
};
