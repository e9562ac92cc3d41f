/*
 * Implements one sensor's reader on top of the library wrapper. OpenLocked opens the sensor and
 * reads its information block to choose the sensor kind, grab type, image size and resolution. It
 * then authenticates the sensor, takes its GUID, calibrates it when needed and, if asked, starts
 * CaptureThread. The capture thread and the library callbacks push messages, images and device
 * errors onto the manager's queue until m_stop is set. StopAndClose sets m_stop, joins the thread
 * and only then closes the connection. Init runs a probe open and closes again;
 * ResumePendingOperation reopens with capture.
 */
#include "upekdevice.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "vlcommon/nametranslator.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/makervids.h"
#include "vlinterfaces/rawimage.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/com.h"
#include "vlplatform/clock.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace {

// Namespace of the reader GUIDs made from connection strings.
constexpr uint8_t kNameSpace[16] = {0x6b, 0x2e, 0x41, 0x0c, 0x93, 0x57, 0x4d, 0x1a,
                                    0xb8, 0x0e, 0x5f, 0x27, 0xc4, 0x61, 0x9a, 0x03};

// Bits of the flags word (offset 12 of the information block). kInfoCalibrate counts only when
// both of its bits are set, as the masked comparison in OpenLocked requires.
constexpr uint32_t kInfoSensorS = 0x00000008u;
constexpr uint32_t kInfoSensorTop = 0xC0000000u;
constexpr uint32_t kInfoCalibrate = 0x80000008u;

// A block the library returned, freed with PTFree.
struct LibraryBlock {
  // Owns one pointer the library returned. Reset frees it and nulls it, so a block freed early (as
  // fail does) is not freed again by the destructor.
  explicit LibraryBlock(CDeviceUpekPtDLLWrapper* w) : wrapper(w) {}
  ~LibraryBlock() { Reset(); }
  void Reset() {
    if (p && wrapper) wrapper->Free(p);
    p = nullptr;
  }
  const uint8_t* Bytes() const { return static_cast<const uint8_t*>(p); }
  // Reads in host byte order through memcpy, so the offset need not be aligned. No length is
  // checked, so callers must read only offsets the block holds.
  uint32_t U32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, Bytes() + at, 4);
    return v;
  }
  uint16_t U16(size_t at) const {
    uint16_t v;
    std::memcpy(&v, Bytes() + at, 2);
    return v;
  }
  CDeviceUpekPtDLLWrapper* wrapper;
  void* p = nullptr;
};

// Empty when the vendor table has no row for this vendor or the row has no company text.
std::u16string VendorCompany() {
  const VL_HARDWARE_VENDOR* row = FindHardwareVendor(VL_HWVENDOR_UPEK);
  return row && row->company ? std::u16string(row->company) : std::u16string();
}

// Truncates to N-1 characters and always terminates. For example, N = 4 and "abcdef" give "abc"
// followed by a zero.
template <size_t N>
void CopyText(const std::u16string& text, char16_t (&field)[N]) {
  size_t n = text.copy(field, N - 1);
  field[n] = 0;
}

// Pointer as an integer, for the %llx trace formats.
unsigned long long P(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Lower-cases only ASCII A to Z, so "USB#X" and "usb#x" give the same GUID. The 16-byte namespace
// is put before the name and the whole input is hashed with SHA-1. The result is GUID_NULL when
// the digest call fails or yields fewer than 16 bytes.
GUID UpekNameGuid(const std::string& connectionString) {
  std::string name(connectionString);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string input(reinterpret_cast<const char*>(kNameSpace), sizeof kNameSpace);
  input += name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha1(), nullptr) || n < 16) return GUID_NULL;
  // Sets the version nibble to 5 and the top two variant bits to 10 in the first 16 digest bytes,
  // the layout of name-based SHA-1 GUIDs.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  // The 16 bytes are read in network order into the GUID fields.
  return vl::GuidFromNetworkBytes(digest);
}

// Leaves the reader with no wrapper and no connection, so OpenLocked reports not ready until Init
// supplies a wrapper.
HRESULT CUpekDevice::FinalConstruct() {
  VL_TRACE_SCOPE("CUpekDevice::FinalConstruct");
  _vlScope.Trace(0, "Inst=<%llx>", P(this));
  m_wrapper = nullptr;
  m_connection = 0;
  return S_OK;
}

// Stopping here joins the capture thread before the object's memory goes, because the thread uses
// this.
void CUpekDevice::FinalRelease() {
  VL_TRACE_SCOPE("CUpekDevice::FinalRelease");
  _vlScope.Trace(0, "Inst=<%llx>", P(this));
  StopAndClose();
}

// Stores the identity, queue and wrapper under the lock, then probes with a non-capturing open. A
// ready sensor is closed again at once, so after Init only the sensor values (GUID, size, kind)
// remain and the connection is closed.
int CUpekDevice::Init(const std::string& connectionString, ULONGLONG readerId, const CDeviceStrings& strings,
                      CUpekEventQueue* queue, CDeviceUpekPtDLLWrapper* wrapper) {
  VL_TRACE_SCOPE("CUpekDevice::Init");
  Held l(m_critsec);
  m_connection = 0;
  m_readerId = readerId;
  m_productName = strings.m_szThird;
  m_instanceId = strings.m_szFirst;
  m_connectionString = connectionString;
  m_queue = queue;
  m_wrapper = wrapper;
  // StopAndClose takes m_critsec again; the mutex is recursive, so this does not deadlock.
  int r = OpenLocked(false);
  if (r == VL_UPEK_READY) StopAndClose();
  _vlScope.Trace(0, "result %d", r);
  return r;
}

int CUpekDevice::OpenAndStart(bool startCapture) {
  Held l(m_critsec);
  return OpenLocked(startCapture);
}

// The caller must hold m_critsec. Returns VL_UPEK_NOT_READY without a wrapper or when PTOpen
// fails, and VL_UPEK_FAILED for any later failure, after closing the connection.
int CUpekDevice::OpenLocked(bool startCapture) {
  VL_TRACE_SCOPE("CUpekDevice::OpenAndStart");
  _vlScope.Trace(0, "trying device: <%s>", m_connectionString.c_str());
  CDeviceUpekPtDLLWrapper* w = m_wrapper;
  if (!w) return VL_UPEK_NOT_READY;
  if (m_connection) {
    // Open already: a running capture goes on; one that ended by itself is closed first.
    if (startCapture && m_thread.joinable() && !m_stop) return VL_UPEK_READY;
    // Closing also joins a thread that ended by itself, so the sensor information is read afresh
    // on the reopen below.
    StopAndClose();
  }
  // On failure the handle is zeroed so that CloseLocked never closes a connection that did not
  // open.
  PT_STATUS s = w->Open(m_connectionString.c_str(), &m_connection);
  if (s != PT_STATUS_OK) {
    m_connection = 0;
    _vlScope.Trace(0, "PTOpen() returned error: %d", s);
    return VL_UPEK_NOT_READY;
  }
  // Both blocks are freed on every return path. fail frees them before it closes the connection.
  LibraryBlock info(w), ext(w);
  auto fail = [&](const std::string& what) {
    _vlScope.Trace(0, "%s", what.c_str());
    info.Reset();
    ext.Reset();
    if (m_connection) w->Close(m_connection);
    m_connection = 0;
    _vlScope.Trace(0, "result %d", VL_UPEK_FAILED);
    return VL_UPEK_FAILED;
  };
  s = w->Info(m_connection, &info.p);
  // An unreadable memory area is formatted, then the sensor is closed, waited on for 100 ms,
  // reopened and its information read again. m_connection is zeroed right after the Close, so fail
  // does not close it a second time.
  if (s == PT_STATUS_NVM_CANNOT_READ) {
    _vlScope.Trace(0, "PTInfo() returned %d, formatting the sensor memory", s);
    if ((s = w->FormatInternalNVM(m_connection)) != PT_STATUS_OK) return fail(vl::Format("PTFormatInternalNVM() failed (%d)", s));
    s = w->Close(m_connection);
    m_connection = 0;
    if (s != PT_STATUS_OK) return fail(vl::Format("PTClose() failed (%d)", s));
    Sleep(100);
    if ((s = w->Open(m_connectionString.c_str(), &m_connection)) != PT_STATUS_OK) {
      m_connection = 0;
      return fail(vl::Format("PTOpen() returned error: %d", s));
    }
    s = w->Info(m_connection, &info.p);
  }
  // Checks the result of the first Info call or, after formatting, of the second.
  if (s != PT_STATUS_OK || !info.p) return fail(vl::Format("PTInfo() returned error: %d", s));

  // Firmware is at offset 0, flags at 12, status at 32; the u16 width and height are at 36 and 38.
  const uint32_t fw = info.U32(0), flags = info.U32(12), status = info.U32(32);
  const uint32_t w0 = info.U16(36), h0 = info.U16(38);
  const bool top = (flags & kInfoSensorTop) != 0, sensorS = (flags & kInfoSensorS) != 0;
  bool calibrationCheck = true;
  m_smartSuspend = true;
  // The first matching case decides. For a sensor-S flag with w0 = 192 and h0 = 256, the image is
  // 144 x 192 at resolution 381 with grab type 2.
  if (sensorS) {
    m_sensorKind = 1, m_grabType = 2, m_width = 3 * w0 / 4, m_height = 3 * h0 / 4, m_resolution = 381;
  } else if (fw >= 0x03000000u || top) {
    m_sensorKind = 2, m_grabType = 34, m_width = w0, m_height = h0, m_resolution = 508;
  } else {
    m_sensorKind = 2, m_grabType = 2, m_width = 3 * w0 / 4, m_height = 3 * h0 / 4, m_resolution = 381;
    // Older sensors get no smart suspend (GrabMode then gives 0) and no calibration check.
    m_smartSuspend = false;
    calibrationCheck = false;
  }
  // This also turns the check off below firmware 0x04020000 unless a top flag is set. For example,
  // firmware 0x03050000 without a top flag takes the full-size case but is not checked.
  if (fw < 0x04020000u && !top) calibrationCheck = false;
  _vlScope.Trace(0, "firmware 0x%x, flags 0x%x, kind %u, grab type %u, %u x %u", fw, flags,
                 static_cast<unsigned>(m_sensorKind), static_cast<unsigned>(m_grabType),
                 static_cast<unsigned>(m_width), static_cast<unsigned>(m_height));

  bool strong = false;
  // Strong security needs both bit 0 of byte 8 of the global information and bit 0 of byte 4 of
  // firmware configuration 10. Any failing call leaves it false. Both blocks are freed at the end
  // of the scope.
  if (!top && fw >= 0x04020000u) {
    LibraryBlock global(w), cfg(w);
    if (w->GlobalInfo(&global.p) == PT_STATUS_OK && global.p && (global.Bytes()[8] & 1) &&
        w->FirmwareGetCfg(m_connection, 10, &cfg.p) == PT_STATUS_OK && cfg.p && (cfg.Bytes()[4] & 1))
      strong = true;
  }
  _vlScope.Trace(0, strong ? "strong security supported" : "strong security not supported");

  // The raw information block is passed on as read.
  if ((s = w->AuthenticateSensor(m_connection, info.Bytes(), strong)) != PT_STATUS_OK)
    return fail(vl::Format("sensor authentication failed (%d)", s));

  if (w->ExtendedInfo(m_connection, &ext.p) == PT_STATUS_OK && ext.p) {
    // The block holds the GUID in memory order.
    std::memcpy(&m_guid, ext.Bytes() + 4, sizeof m_guid);
  } else {
    // The name-based GUID is the same at every open, so the reader keeps its map key.
    m_guid = UpekNameGuid(m_connectionString);
    _vlScope.Trace(0, "no extended information, GUID from the connection string");
  }
  // Text form for the szDevUID fields of GetInfo and GetInfoEx.
  m_guidText = vl::GuidToWString(m_guid);

  // When the check is on and the status lacks the calibrated bit, the sensor is calibrated if both
  // kInfoCalibrate bits are set; otherwise the open fails.
  if (calibrationCheck && !(status & PT_INFO_STATUS_CALIBRATED)) {
    if ((flags & kInfoCalibrate) == kInfoCalibrate) {
      if ((s = w->Calibrate(m_connection, 2)) != PT_STATUS_OK) return fail(vl::Format("PTCalibrate() failed (%d)", s));
    } else {
      return fail("Device is not calibrated");
    }
  }
  // The probe path returns here with the connection open. Init closes it.
  if (!startCapture) return VL_UPEK_READY;

  // The callbacks get this as their context and reach PostLibraryMessage, which tells them whether
  // to cancel.
  if ((s = w->SetGUICallbacks(m_connection, &CUpekDevice::GuiStateCallback, this)) != PT_STATUS_OK)
    return fail(vl::Format("PTSetGUICallbacks() failed (%d)", s));
  // Assigning a new std::thread over a joinable one would call std::terminate, so a thread that
  // ended after a device error is joined first.
  if (m_thread.joinable()) m_thread.join();  // one that ended by itself
  // Reset before the thread starts. Every field the thread reads without the lock is written above
  // this point.
  m_stop = false;
  m_threadEnded.Reset();
  try {
    m_thread = std::thread([this] { CaptureThread(); });
  } catch (const std::system_error&) {
    // With no thread, the event is left set, as after a thread that ended.
    m_threadEnded.Set();
    return fail("cannot start capture thread!!!");
  }
  return VL_UPEK_READY;
}

// Also called from OpenLocked and Init with the lock already held.
HRESULT CUpekDevice::StopAndClose() {
  VL_TRACE_SCOPE("CUpekDevice::StopAndClose");
  Held l(m_critsec);
  if (m_thread.joinable()) {
    // The callbacks see m_stop through PostLibraryMessage and answer 0 to cancel the running grab.
    // After the wait times out the join below still waits.
    m_stop = true;
    if (vl::WaitForSingleObject(&m_threadEnded, VL_UPEK_STOP_WAIT_MS) != WAIT_OBJECT_0)
      _vlScope.Trace(0, "cannot stop capture thread!!!");
    // The thread takes no reader lock: it ends once its library call returns.
    m_thread.join();
  }
  // Closes only after the join, so the thread never uses a closed connection.
  CloseLocked();
  return S_OK;
}

void CUpekDevice::CloseLocked() {
  if (m_wrapper && m_connection) m_wrapper->Close(m_connection);
  m_connection = 0;
}

// After this, OpenLocked returns not ready and the capture paths push nothing, since the wrapper
// and queue are null.
void CUpekDevice::Detach() {
  StopAndClose();
  Held l(m_critsec);
  m_wrapper = nullptr;
  m_queue = nullptr;
}

// A thread that ended after a device error has m_stop set, so it does not count as capturing.
bool CUpekDevice::IsCapturing() {
  Held l(m_critsec);
  return m_thread.joinable() && !m_stop;
}

// ---- capture ----

bool CUpekDevice::PostLibraryMessage(ULONG message) {
  // The queue may drop the message when full. The return value is the stop flag, which the
  // callbacks turn into their response.
  if (m_queue) m_queue->Push(UPEK_EVENT{VL_UPEK_EVENT_MESSAGE, m_guid, message, {}});
  return m_stop;
}

PT_STATUS CUpekDevice::GuiStateCallback(void* context, uint32_t state, uint8_t* response, uint32_t message, uint8_t,
                                        void*, PT_DATA*) {
  auto* self = static_cast<CUpekDevice*>(context);
  if (!self) return PT_STATUS_OK;
  // Passes the library message only when the state carries one, else VL_UPEK_NO_MESSAGE. The
  // response is 1 to go on and 0 to cancel.
  const bool stop = self->PostLibraryMessage((state & PT_GUI_STATE_MESSAGE) ? message : VL_UPEK_NO_MESSAGE);
  if (response) *response = stop ? 0 : 1;
  return PT_STATUS_OK;
}

PT_STATUS CUpekDevice::SleepIdleCallback(void* context, uint8_t* response) {
  auto* self = static_cast<CUpekDevice*>(context);
  if (!self) return PT_STATUS_OK;
  const bool stop = self->PostLibraryMessage(VL_UPEK_IDLE_MESSAGE);
  if (response) *response = stop ? 0 : 1;
  // Sleeps 100 ms between idle calls while capture goes on; on stop it returns at once.
  if (!stop) Sleep(100);
  return PT_STATUS_OK;
}

LONG CUpekDevice::GrabMode() {
  // The policy value is 1 when the host object, its server information or the item is missing. A
  // value other than 0, 1 or 2 makes the capture pass fail.
  if (!m_smartSuspend) return 0;
  vl::ComPtr<IUnknown> host;
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(host.ReleaseAndGetAddressOf()));
  vl::ComPtr<IVLServerInfo> info;
  if (SUCCEEDED(hr) && host) hr = host->QueryInterface(IID_PPV_ARGS(&info));
  LONG value = 1;
  if (FAILED(hr) || !info || FAILED(info->GetItemLong(u"EnableSmartSelectiveSuspend", &value))) return 1;
  return value;
}

void CUpekDevice::CaptureThread() {
  VL_TRACE_SCOPE("CUpekDevice::_CaptureThread");
  // Read once. Detach nulls m_wrapper only after the thread has been joined.
  CDeviceUpekPtDLLWrapper* w = m_wrapper;
  HRESULT result = vl::Guard([&]() -> HRESULT {
    while (!m_stop) {
      const LONG mode = GrabMode();
      _vlScope.Trace(0, "Calling Grab() ...");
      LibraryBlock data(w);
      PT_DATA** out = reinterpret_cast<PT_DATA**>(&data.p);
      PT_STATUS s;
      // Mode 0 grabs with a 0x7FFFFFFF time-out. Mode 1 grabs for 180000; a time-out with no data
      // and no stop falls into SleepThenGrab. In modes 1 and 2, SleepThenGrab's status is ignored
      // and only the returned data counts. Any other mode yields no data, which ends capture as a
      // device error.
      if (mode == 0) {
        s = w->Grab(m_connection, m_grabType, 0x7FFFFFFF, out);
      } else if (mode == 1) {
        s = w->Grab(m_connection, m_grabType, 180000, out);
        if (s == PT_STATUS_TIMEOUT && !data.p && !m_stop) {
          w->SleepThenGrab(m_connection, &CUpekDevice::SleepIdleCallback, this, m_grabType, out);
          s = PT_STATUS_OK;
        }
      } else if (mode == 2) {
        w->SleepThenGrab(m_connection, &CUpekDevice::SleepIdleCallback, this, m_grabType, out);
        s = PT_STATUS_OK;
      } else {
        s = PT_STATUS_NOT_INITIALIZED;
      }
      _vlScope.Trace(0, "Grab() returned %d", s);
      const auto* grabbed = static_cast<const PT_DATA*>(data.p);
      // With no data, GO_TO_SLEEP, OK, TIMEOUT and BIO_OPERATION_FAILED go round again. Any other
      // status pushes a device error and sets m_stop, so the manager removes the readers and
      // rescans.
      if (!grabbed) {
        if (s == PT_STATUS_GO_TO_SLEEP) {
          _vlScope.Trace(0, "Grab canceled");
          continue;
        }
        _vlScope.Trace(0, "Grab() returned error: %d (general or internal error), signal retry", s);
        if (s == PT_STATUS_OK || s == PT_STATUS_TIMEOUT || s == PT_STATUS_BIO_OPERATION_FAILED) continue;
        if (m_queue) m_queue->Push(UPEK_EVENT{VL_UPEK_EVENT_DEVICE_ERROR, m_guid, 0, {}});
        m_stop = true;
        break;
      }
      _vlScope.Trace(0, "Grab() returned OK, pImage: 0x%llx", P(grabbed));
      // Computed in 64 bits. For 144 x 192, 27648 pixel bytes are needed; a smaller Length drops
      // the image, as does a zero size.
      const uint64_t pixels = uint64_t{m_width} * m_height;
      if (pixels == 0 || pixels > grabbed->Length) {
        _vlScope.Trace(0, "image of %u x %u does not fit the %u bytes returned, dropped", static_cast<unsigned>(m_width),
                       static_cast<unsigned>(m_height), grabbed->Length);
      } else if (m_queue && m_queue->WaitForImageRoom(m_stop)) {
        std::vector<uint8_t> image = m_queue->TakeBuffer();
        // E_OUTOFMEMORY leaves the loop and ends the thread.
        if (!MakeUpekImage(m_width, m_height, grabbed->Data, &image)) return E_OUTOFMEMORY;
        m_queue->Push(UPEK_EVENT{VL_UPEK_EVENT_IMAGE, m_guid, 0, std::move(image)});
      }
      // Readers of kind 1 skip the lift wait. Its result is not checked.
      if (m_sensorKind != 1) {
        _vlScope.Trace(0, "Let's wait for finger lift...");
        w->DetectFingerEx(m_connection, 5000, 3);
        _vlScope.Trace(0, "Lifted...");
      }
    }
    return S_OK;
  });
  _vlScope.Trace(0, "capture thread finished");
  _vlScope.TraceResult("", result);
  // Set after the loop, whatever ended it. StopAndClose waits on this event.
  m_threadEnded.Set();
}

// ---- interfaces ----

HRESULT CUpekDevice::GetInfo(VL_DEVICE_INFO* info) {
  VL_TRACE_SCOPE("CUpekDevice::GetInfo");
  if (!info) return E_INVALIDARG;
  Held l(m_critsec);
  // Fields not set below stay zero. Texts are truncated to the field sizes by CopyText.
  std::memset(info, 0, sizeof *info);
  info->cbSize = sizeof *info;
  info->ullReaderId = m_readerId;
  info->ullIdentity = VlPackReaderIdentity(VL_MAKER_VID_FIRST, 0, 0);
  CopyText(VendorCompany(), info->szVendor);
  CopyText(m_productName, info->szProduct);
  CopyText(m_guidText, info->szDevUID);
  info->dwDeviceKind = 1;
  return S_OK;
}

HRESULT CUpekDevice::GetInfoEx(VL_DEVICE_INFO_EX* info) {
  VL_TRACE_SCOPE("CUpekDevice::GetInfoEx");
  if (!info) return E_INVALIDARG;
  Held l(m_critsec);
  std::memset(info, 0, sizeof *info);
  info->DevUID = m_guid;
  info->dwSensorKind = m_sensorKind;
  info->dwBuild = 2;
  CopyText(VendorCompany(), info->szVendor);
  CopyText(m_productName, info->szProduct);
  CopyText(m_guidText, info->szDevUID);
  return S_OK;
}

HRESULT CUpekDevice::GetDataFormat(VL_DATA_FORMAT* format) {
  // Reads the sensor values without the lock. They change only while OpenLocked runs.
  if (!format) return E_INVALIDARG;
  *format = VL_DATA_FORMAT{2, m_width, m_height, m_resolution, m_resolution, 8, {2, 8, 2, 0, 1}};
  return S_OK;
}

HRESULT CUpekDevice::WakeUp() {
  VL_TRACE_SCOPE("CUpekDevice::WakeUp");
  // Nothing is done; the state is left as it is.
  return S_OK;
}

HRESULT CUpekDevice::Suspend() {
  VL_TRACE_SCOPE("CUpekDevice::Suspend");
  return S_OK;
}

HRESULT CUpekDevice::GetCapabilities(ULONG caps[2]) {
  if (!caps) return E_POINTER;
  // Both capability words are set to 1.
  caps[0] = caps[1] = 1;
  return S_OK;
}

HRESULT CUpekDevice::ResumePendingOperation() {
  VL_TRACE_SCOPE("CUpekDevice::ResumePendingOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    Held l(m_critsec);
    // Any result but ready becomes E_UNEXPECTED, which the manager takes as a reader that is gone.
    return OpenLocked(true) == VL_UPEK_READY ? S_OK : E_UNEXPECTED;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CUpekDevice::SuspendPendingOperation() {
  VL_TRACE_SCOPE("CUpekDevice::SuspendPendingOperation");
  // Always S_OK: StopAndClose reports nothing else.
  return StopAndClose();
}
