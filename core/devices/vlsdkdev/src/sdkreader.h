// The reader object of the reader-driver controllers (CVLFPDevice5 in vlsdkdev,
// CVLFPDeviceVorn in vlsdkdevx): one per reader the driver lists and the manager could
// open. It owns the reader's driver handle and runs an operation thread that captures
// without pause while the reader is open; every finger gives events 4 (touched), 9 (the
// controller sample) and 7 (gone) straight to the multiplexor's sink. A client can
// switch to streaming and ask for images one by one (0x80000101, 0x80000102), set the
// image processing mode (0x80000103), the LEDs (0x80000104, 0x80000105) and the
// fake-finger setting (0x80000107), and read the reader status (0x80000106).
//
// Locks: the reader lock (the object's critical section) guards the handle, the modes
// and the texts. It is never held while waiting for the operation thread, which takes it
// to close and reopen the handle and to build a sample: SetParameter locks only for its
// own state around StartOperation's cancel-and-wait, and suspending or uninitialising
// stops the thread before taking the lock to close the handle. Buffers of a capture
// belong to the operation thread. Lock order: the operation thread's lock before the
// reader lock (StartOperation cancels under it), so Init and the reopen work item, which
// start the thread under the reader lock, take the thread lock first.
//
// Outside input is checked: a capture whose width x height exceeds the bytes the driver
// returned or the buffer it was given is dropped (traced, no event, the capture fails
// and the next one runs); a parameter record shorter than the value it names gives
// E_INVALIDARG.
//
// A reopen work item (ResumePendingOperation) stops trying once the reader is
// uninitialised or suspended again, so no driver call of it runs after
// SuspendPendingOperation has returned.
#pragma once
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdktraits.h"
#include "vlcommon/cryptblob.h"
#include "vlcommon/trace.h"
#include "vldevfw/devicemanager.h"
#include "vldevfw/devmanagernotify.h"
#include "vldevfw/operationthread.h"
#include "vldevfw/readerdrvwrapper.h"
#include "vlinterfaces/devicecontract.h"
#include "vlinterfaces/rawimage.h"
#include "vlplatform/comobj.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"
#include "vlplatform/threadpool.h"

// Waits and tries of the reader, shortened by tests.
struct VLSdkReaderLimits {
  static inline std::atomic<int> reopenRounds{10};     // capture error: waits before the reopen
  static inline std::atomic<DWORD> reopenRoundMs{50};
  static inline std::atomic<int> resumeTries{60};      // ResumePendingOperation: opens
  static inline std::atomic<DWORD> resumeTryMs{500};
  static inline std::atomic<DWORD> settleMs{10};       // after an operation start or a mode change
};

// CancelCapture of a reader that has no driver.
constexpr HRESULT VL_E_NO_READER_DRIVER = static_cast<HRESULT>(0x80074003);

// The quality value of event 14 for the driver's quality flags (1 for unknown ones and
// for several at once); traces the flag's name.
ULONG VlsdkMapQuality(ULONG flags);
// The reader GUID from a driver serial number: the GUID it spells, or GUID_NULL; with
// fromText, a serial that is no GUID gives its first 16 bytes (the rest zero).
GUID VlsdkSerialGuid(const std::string& serial, bool fromText);
// VID, PID or REV text read as hexadecimal (0 when unreadable).
ULONG VlsdkHexId(const std::u16string& text);

template <class Traits>
class CVLFPDeviceT : public vl::ComClass<CVLFPDeviceT<Traits>, IADDevice2, IFPDeviceControl3, IADDevicePowerControl,
                                         IADDeviceCapture>,
                     public CVLOperationThread<CVLFPDeviceT<Traits>>,
                     public CvldevmanagerNotify<CVLFPDeviceT<Traits>> {
  using Thread = CVLOperationThread<CVLFPDeviceT<Traits>>;
  using Notify = CvldevmanagerNotify<CVLFPDeviceT<Traits>>;
  using Held = std::lock_guard<std::recursive_mutex>;

 public:
  static constexpr bool kAggregatable = false;

  CVLFPDeviceT() : Thread(this, VL_OPERATION_CAPTURE), Notify(this) {}
  ~CVLFPDeviceT() override { Thread::Shutdown(); }

  static const CLSID& GetVendorClsid() { return Traits::kClsid; }
  const GUID& GetDevUID() const { return m_guid; }
  const std::string& DeviceName() const { return m_deviceName; }
  const std::u16string& InstanceId() const { return m_instanceId; }
  bool IsOpen() {
    Held l(this->m_critsec);
    return m_hDevice != nullptr;
  }

  HRESULT FinalConstruct() {
    VL_TRACE_SCOPE(Scope("FinalConstruct").c_str());
    _vlScope.Trace(0, "Inst=<%llx>", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    return S_OK;
  }
  void FinalRelease() {
    VL_TRACE_SCOPE(Scope("FinalRelease").c_str());
    _vlScope.Trace(0, "Inst=<%llx>", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    _vlScope.Trace(0, "handle:0x%llx, id: %s", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m_hDevice)),
                   m_deviceName.c_str());
    Uninit();
  }

  // Opens the reader the record names and starts capturing. instanceId is kept by the
  // builds that keep it. E_FAIL when the driver cannot open it; the notifier's failure
  // (the reader stays closed).
  HRESULT Init(const VLREADERDRV_DEV_INFO* info, LPCWSTR instanceId, ULONGLONG readerId,
               const CDeviceStrings* strings, CDeviceVlreaderdrvDLLWrapper* driver, IUnknown* sink) {
    VL_TRACE_SCOPE(Scope("Init").c_str());
    HRESULT hr = vl::Guard([&]() -> HRESULT {
      if (!info || !strings || !driver) return E_INVALIDARG;
      vl::ScopeLock t(Thread::ThreadLock());  // it starts the thread: the thread lock comes first
      Held l(this->m_critsec);
      m_bClosed = true;
      m_readerId = readerId;
      m_vid = VlsdkHexId(strings->m_szVID);
      m_pid = VlsdkHexId(strings->m_szPID);
      m_rev = VlsdkHexId(strings->m_szREV);
      m_pDriver = driver;
      m_deviceName = VlreaderdrvText(info->dev_name);
      if (Traits::kKeepsInstanceId && instanceId) m_instanceId = instanceId;
      _vlScope.Trace(0, "trying device: <%s>", m_deviceName.c_str());
      VLREADERDRV_HANDLE handle = nullptr;
      VLREADERDRV_RESULT r = m_pDriver->Open(m_deviceName.c_str(), &handle);
      HRESULT n = Notify::Init(sink);
      if (FAILED(n)) {
        if (r == VLREADERDRV_OK && handle) m_pDriver->Close(handle);
        return n;
      }
      if (r != VLREADERDRV_OK || !handle) {
        m_hDevice = nullptr;
        _vlScope.Trace(0, "vlreaderdrv_open() returned error: 0x%x", static_cast<unsigned>(r));
        return E_FAIL;
      }
      m_hDevice = handle;
      m_bClosed = false;
      m_guid = VlsdkSerialGuid(VlreaderdrvText(info->serial_number), Traits::kGuidFromSerialText);
      m_guidText = vl::GuidToWString(m_guid);
      if (const char16_t* name = Traits::ProductName(info->usb_pid))
        m_productName = name;
      else
        m_productName = vl::Utf8ToUtf16(VlreaderdrvText(info->product_name)).substr(0, 260);
      Traits::ImageSize(info->usb_pid, &m_width, &m_height);
      return Thread::Start();
    });
    _vlScope.TraceResult("", hr);
    return hr;
  }

  // Closed for good: the thread stopped, the handle closed, the driver forgotten; reopen
  // attempts end.
  HRESULT Uninit() {
    VL_TRACE_SCOPE(Scope("Uninit").c_str());
    {
      Held l(this->m_critsec);
      if (m_bClosed && !m_hDevice) return S_OK;
      m_bClosed = true;
      ++m_resumeGeneration;
    }
    Thread::Shutdown();
    Held l(this->m_critsec);
    CloseLocked();
    // The wrapper is the manager's: a reader that outlives its manager never calls it.
    m_pDriver = nullptr;
    return S_OK;
  }

  // ---- operation thread ----

  HRESULT ProcessOperation(IVLPendingOp* op) {
    ULONG type = 0;
    HRESULT hr = op->GetType(&type);
    if (FAILED(hr)) return hr;
    if (type == VL_OPERATION_CAPTURE) return CaptureImage(false);
    if (type == VL_OPERATION_STREAM) return DoStream(op);
    return E_NOTIMPL;
  }

  HRESULT CancelCapture() {
    VL_TRACE_SCOPE(Scope("CancelCapture").c_str());
    Held l(this->m_critsec);
    if (!m_pDriver) return VL_E_NO_READER_DRIVER;
    m_pDriver->Cancel(m_hDevice);
    m_hCancel.Set();
    return S_OK;
  }

  // ---- IADDevice2 ----

  HRESULT GetInfo(VL_DEVICE_INFO* info) override {
    VL_TRACE_SCOPE(Scope("GetInfo").c_str());
    return vl::Guard([&]() -> HRESULT {
      if (!info) return E_INVALIDARG;
      Held l(this->m_critsec);
      std::memset(info, 0, sizeof *info);
      info->cbSize = sizeof *info;
      info->ullReaderId = m_readerId;
      info->ullIdentity = VlPackReaderIdentity(static_cast<uint16_t>(m_vid), static_cast<uint16_t>(m_pid),
                                               static_cast<uint16_t>(m_rev));
      CopyText(ReaderVendor(), info->szVendor);
      CopyText(m_productName, info->szProduct);
      CopyText(m_guidText, info->szDevUID);
      info->dwDeviceKind = 1;
      return S_OK;
    });
  }
  HRESULT GetInfoEx(VL_DEVICE_INFO_EX* info) override {
    VL_TRACE_SCOPE(Scope("GetInfoEx").c_str());
    return vl::Guard([&]() -> HRESULT {
      if (!info) return E_INVALIDARG;
      Held l(this->m_critsec);
      std::memset(info, 0, sizeof *info);
      info->DevUID = m_guid;
      info->dwSensorKind = 2;
      info->dwBuild = Traits::kInfoExBuild;
      CopyText(ReaderVendor(), info->szVendor);
      CopyText(m_productName, info->szProduct);
      CopyText(m_guidText, info->szDevUID);
      return S_OK;
    });
  }
  HRESULT GetStatus(ULONG*) override { return E_NOTIMPL; }
  HRESULT Test(ULONG) override { return E_NOTIMPL; }

  // ---- IFPDeviceControl2 / 3 ----

  HRESULT GetDataFormat(VL_DATA_FORMAT* format) override {
    VL_TRACE_SCOPE(Scope("GetDataFormat").c_str());
    if (!format) return E_INVALIDARG;
    Held l(this->m_critsec);
    std::memset(format, 0, sizeof *format);
    *format = VL_DATA_FORMAT{2, m_width, m_height, 500, 500, 8, {2, 8, 2, 0, 1}};
    return S_OK;
  }
  HRESULT SetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }

  HRESULT SetParameter(VL_DEVICE_PARAMETER* param) override {
    VL_TRACE_SCOPE(Scope("SetParameter").c_str());
    HRESULT hr = vl::Guard([&]() -> HRESULT {
      if (!param) return E_INVALIDARG;
      const uint32_t size = VlParameterValueSize(param);
      const uint8_t* value = VlParameterValue(param);
      switch (param->dwId) {
        case VL_DEVPARAM_START_OPERATION: {
          if (param->cbSize == 0) return S_OK;
          if (size < 1) return E_INVALIDARG;
          // Not under the reader lock: the running capture may need it to finish.
          if (value[0]) {
            _vlScope.Trace(0, "start streaming ...");
            if (SUCCEEDED(Thread::StartOperation(VL_OPERATION_STREAM, nullptr, 0, nullptr, nullptr, nullptr)))
              m_hCancel.Reset();
          } else {
            _vlScope.Trace(0, "start capture ...");
            Thread::StartOperation(VL_OPERATION_CAPTURE, nullptr, 0, nullptr, nullptr, nullptr);
          }
          Settle();
          return S_OK;
        }
        case VL_DEVPARAM_NEXT_IMAGE:
          m_hRequestImage.Set();
          return S_OK;
        case VL_DEVPARAM_PROCESSING_MODE: {
          if (size < 4) return E_INVALIDARG;
          ULONG mode = ReadULong(value, 0);
          {
            Held l(this->m_critsec);
            if (mode == m_uImageProcessing) {
              _vlScope.Trace(0, "image processing: %d, no change", static_cast<int>(mode));
              return S_OK;
            }
            _vlScope.Trace(0, "new image processing: %d", static_cast<int>(mode));
            m_uImageProcessing = mode;
            if (m_pDriver) m_pDriver->Cancel(m_hDevice);
          }
          Settle();
          return S_OK;
        }
        case VL_DEVPARAM_LED_SWITCH:
        case VL_DEVPARAM_LED_CONFIGURE: {
          if (!Traits::kDriverParameters) return S_OK;
          if (size < 8) return E_INVALIDARG;
          ULONG id = ReadULong(value, 0), mode = ReadULong(value, 4);
          _vlScope.Trace(0, "led id: 0x%x, mode: %d", static_cast<unsigned>(id), static_cast<int>(mode));
          Held l(this->m_critsec);
          if (!m_pDriver) return S_OK;
          if (param->dwId == VL_DEVPARAM_LED_SWITCH)
            m_pDriver->LedCtrl(m_hDevice, id, mode);
          else
            m_pDriver->LedConfig(m_hDevice, id, mode);
          return S_OK;
        }
        case VL_DEVPARAM_FAKE_FINGER: {
          if (!Traits::kDriverParameters) return S_OK;
          if (size < 4) return E_INVALIDARG;
          uint32_t v = ReadULong(value, 0);
          _vlScope.Trace(0, "fake finger detection: %d", static_cast<int>(v));
          Held l(this->m_critsec);
          if (m_pDriver) m_pDriver->SetParameter(m_hDevice, VLREADERDRV_PARAM_FAKE_FINGER, 4, &v);
          return S_OK;
        }
        default:
          return S_OK;
      }
    });
    _vlScope.TraceResult("", hr);
    return hr;
  }

  HRESULT GetParameter(VL_DEVICE_PARAMETER* param) override {
    VL_TRACE_SCOPE(Scope("GetParameter").c_str());
    HRESULT hr = vl::Guard([&]() -> HRESULT {
      if (!param) return E_INVALIDARG;
      const uint32_t size = VlParameterValueSize(param);
      uint8_t* value = VlParameterValue(param);
      Held l(this->m_critsec);
      if (param->dwId == VL_DEVPARAM_READER_STATUS) {
        if (size < sizeof(VLREADERDRV_DEV_STATUS)) return E_INVALIDARG;
        VLREADERDRV_DEV_STATUS status{};
        status.size = sizeof status;
        if (m_pDriver) m_pDriver->GetStatus(m_hDevice, &status);
        status.size = sizeof status;
        std::memcpy(value, &status, sizeof status);
      } else if (param->dwId == VL_DEVPARAM_FAKE_FINGER && size >= 4) {
        uint32_t v = 0;
        if (m_pDriver) m_pDriver->GetParameter(m_hDevice, VLREADERDRV_PARAM_FAKE_FINGER, 4, &v);
        _vlScope.Trace(0, "fake finger detection: %d", static_cast<int>(v));
        std::memcpy(value, &v, 4);
      }
      return S_OK;
    });
    _vlScope.TraceResult("", hr);
    return hr;
  }

  // ---- IADDevicePowerControl ----

  HRESULT WakeUp() override {
    VL_TRACE_SCOPE(Scope("WakeUp").c_str());
    return S_OK;
  }
  HRESULT Suspend() override {
    VL_TRACE_SCOPE(Scope("Suspend").c_str());
    return S_OK;
  }
  HRESULT GetCapabilities(ULONG caps[2]) override {
    if (!caps) return E_POINTER;
    caps[0] = caps[1] = 0;
    return S_OK;
  }

  // ---- IADDeviceCapture ----

  // S_FALSE when the reader is open or a reopen is under way.
  HRESULT ResumePendingOperation() override {
    VL_TRACE_SCOPE(Scope("ResumePendingOperation").c_str());
    HRESULT hr = vl::Guard([&]() -> HRESULT {
      Held l(this->m_critsec);
      if (m_bResuming || m_hDevice) return S_FALSE;
      m_bResuming = true;
      const unsigned generation = m_resumeGeneration;
      this->GetUnknown()->AddRef();
      auto* self = this;
      if (!vl::QueueWorkItem([self, generation] { self->ResumePendingOperationProc(generation); })) {
        DWORD err = GetLastError();
        this->GetUnknown()->Release();
        return HRESULT_FROM_WIN32(err ? err : ERROR_NOT_ENOUGH_MEMORY);
      }
      return S_OK;
    });
    _vlScope.TraceResult("", hr);
    return hr;
  }

  // The thread stopped and the handle closed; S_FALSE when it was not open.
  HRESULT SuspendPendingOperation() override {
    VL_TRACE_SCOPE(Scope("SuspendPendingOperation").c_str());
    {
      Held l(this->m_critsec);
      ++m_resumeGeneration;  // a reopen under way gives up
      m_bResuming = false;
    }
    Thread::Shutdown();
    Held l(this->m_critsec);
    if (!m_hDevice) return S_FALSE;
    CloseLocked();
    return S_OK;
  }

 private:
  static std::string Scope(const char* method) { return std::string(Traits::kReaderClass) + "::" + method; }

  static std::u16string ReaderVendor() {
    // Both builds report the company of row 17.
    const VL_HARDWARE_VENDOR* row = FindHardwareVendor(VL_HWVENDOR_SDKDEV);
    return row && row->company ? std::u16string(row->company) : std::u16string();
  }
  template <size_t N>
  static void CopyText(const std::u16string& text, char16_t (&field)[N]) {
    size_t n = text.copy(field, N - 1);
    field[n] = 0;
  }
  static uint32_t ReadULong(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
  }
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(VLSdkReaderLimits::settleMs.load())); }

  void CloseLocked() {
    if (m_hDevice && m_pDriver) m_pDriver->Close(m_hDevice);
    m_hDevice = nullptr;
  }

  // One capture (single: waits for a finger; streaming: the next image).
  HRESULT CaptureImage(bool streaming) {
    VL_TRACE_SCOPE(Scope("CaptureImage").c_str());
    CDeviceVlreaderdrvDLLWrapper* driver;
    VLREADERDRV_HANDLE handle;
    VLREADERDRV_CAPTURE_PARAM param{sizeof(VLREADERDRV_CAPTURE_PARAM), 0, 0, 500};
    {
      Held l(this->m_critsec);
      driver = m_pDriver;
      handle = m_hDevice;
      param.image_processing = m_uImageProcessing;
    }
    if (!driver) return VL_E_DEVICE_NOT_FUNCTIONING;
    VLREADERDRV_CAPTURE_RESULT result{};
    result.size = sizeof result;
    VLREADERDRV_RESULT r = VLREADERDRV_OK;
    if (!m_pImageBuffer) {
      uint32_t needed = 0;
      r = driver->Capture(handle, &param, 0, &result, &needed, nullptr);
      if ((r == VLREADERDRV_E_MORE_DATA || r == VLREADERDRV_OK) && needed) {
        m_pImageBuffer.reset(new uint8_t[needed]);
        m_uBufferSize = needed;
        r = VLREADERDRV_OK;
      } else if (r == VLREADERDRV_OK || r == VLREADERDRV_E_MORE_DATA) {
        r = VLREADERDRV_E_FAIL;  // a driver that needs no buffer
      }
      std::memset(&result, 0, sizeof result);
      result.size = sizeof result;
    }
    uint32_t imageSize = m_uBufferSize;
    if (r == VLREADERDRV_OK) {
      r = streaming ? driver->GetStreamImage(handle, &param, &result, &imageSize, m_pImageBuffer.get())
                    : driver->Capture(handle, &param, VLREADERDRV_WAIT_FOREVER, &result, &imageSize,
                                      m_pImageBuffer.get());
    }
    if (r == VLREADERDRV_OK && result.success == 1) {
      if ((!streaming && result.quality) || (streaming && result.quality && result.quality != VLREADERDRV_QUALITY_NOFINGER))
        return S_OK;
      const ULONG width = result.image_width, height = result.image_height;
      const uint64_t pixels = static_cast<uint64_t>(width) * height;
      if (pixels == 0 || pixels > imageSize || pixels > m_uBufferSize) {
        _vlScope.Trace(0, "image of %u x %u does not fit the %u bytes returned, dropped", static_cast<unsigned>(width),
                       static_cast<unsigned>(height), static_cast<unsigned>(imageSize));
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
      }
      DATA_BLOB blob{};
      HRESULT hr = ConvertToSample(width, height, m_pImageBuffer.get(), &blob);
      if (FAILED(hr)) return hr;
      if (!streaming) Notify::NotifyMultiplexor(AD_FPEVENT_FINGER_TOUCHED, 0, nullptr);
      Notify::NotifyMultiplexor(AD_FPEVENT_FINGERPRINT_TRANSFERRED, 0, &blob);
      if (!streaming) Notify::NotifyMultiplexor(AD_FPEVENT_FINGER_GONE, 0, nullptr);
      _vlScope.Trace(0, "width: %d, height: %d", static_cast<int>(width), static_cast<int>(height));
      return S_OK;
    }
    if (r == VLREADERDRV_OK) {
      if (result.quality == VLREADERDRV_QUALITY_CANCELLED) {
        _vlScope.Trace(0, "capture canceled");
      } else if (result.quality > VLREADERDRV_QUALITY_CANCELLED) {
        _vlScope.Trace(0, "capture failure, quality: 0x%x", static_cast<unsigned>(result.quality));
        Notify::NotifyQuality(VlsdkMapQuality(result.quality));
      }
      return S_OK;
    }
    if (r == VLREADERDRV_E_MORE_DATA) {
      m_pImageBuffer.reset();
      m_uBufferSize = 0;
      return S_OK;
    }
    _vlScope.Trace(0, "Some problem accured, trying to reopen ... 0x%X", static_cast<unsigned>(r));
    if (!Thread::IsStopRequested()) {
      Held l(this->m_critsec);
      CloseLocked();
    }
    for (int i = 0; i < VLSdkReaderLimits::reopenRounds.load() && !Thread::IsStopRequested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(VLSdkReaderLimits::reopenRoundMs.load()));
    Held l(this->m_critsec);
    if (!Thread::IsStopRequested() && !m_hDevice && !m_bClosed) {
      VLREADERDRV_HANDLE h = nullptr;
      if (m_pDriver->Open(m_deviceName.c_str(), &h) == VLREADERDRV_OK && h) {
        m_hDevice = h;
        _vlScope.Trace(0, "reopened");
      }
    }
    return m_hDevice ? S_OK : VL_E_DEVICE_NOT_FUNCTIONING;
  }

  // The controller sample of width x height pixels, built in the reader's sample buffer:
  // the sample's prefix, then the raw image (header and pixels) in place, so the pixels
  // are copied once. The buffer is lent to the sink for the events of this capture and
  // reused by the next one.
  HRESULT ConvertToSample(ULONG width, ULONG height, const uint8_t* pixels, DATA_BLOB* sample) {
    VL_TRACE_SCOPE(Scope("ConvertToSample").c_str());
    HRESULT hr = vl::Guard([&]() -> HRESULT {
      Held l(this->m_critsec);
      const uint64_t total = vlimage::RawImageSize(width, height);
      if (total > 0xFFFFFFFFu) return E_OUTOFMEMORY;
      BYTE prefix[CThirdPartyFPDeviceManager::kSamplePrefixMax];
      const size_t n = CThirdPartyFPDeviceManager::SamplePrefix(static_cast<DWORD>(total), prefix);
      if (!n) return E_OUTOFMEMORY;
      if (m_sample.size() < n + total) m_sample.resize(static_cast<size_t>(n + total));
      BYTE* image = m_sample.data() + n;
      std::memset(image, 0, vlimage::kHeaderSize);
      std::memcpy(image + vlimage::kHeaderSize, pixels, static_cast<size_t>(width) * height);
      CRYPTOAPI_BLOB raw{static_cast<DWORD>(total), image};
      HRESULT r = CThirdPartyFPDeviceManager::FillImageParams(this->GetUnknown(), &raw, width, height);
      if (FAILED(r)) return r;
      std::memcpy(m_sample.data(), prefix, n);
      *sample = DATA_BLOB{static_cast<DWORD>(n + total), m_sample.data()};
      return S_OK;
    });
    _vlScope.TraceResult("", hr);
    return hr;
  }

  HRESULT DoStream(IVLPendingOp* op) {
    VL_TRACE_SCOPE(Scope("DoStream").c_str());
    CDeviceVlreaderdrvDLLWrapper* driver;
    VLREADERDRV_HANDLE handle;
    {
      Held l(this->m_critsec);
      driver = m_pDriver;
      handle = m_hDevice;
    }
    if (!driver) return VL_E_DEVICE_NOT_FUNCTIONING;
    // A cancel meant for the operation before this one is no longer pending; a cancel of
    // this one also sets its flag, tested before every wait.
    m_hCancel.Reset();
    driver->StartStream(handle);
    HRESULT result = S_OK;
    vl::Waitable* events[2] = {&m_hRequestImage, &m_hCancel};
    while (op->IsCancelled() == S_FALSE) {
      DWORD w = vl::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) {
        _vlScope.Trace(0, "request for image");
        HRESULT hr = CaptureImage(true);
        if (hr == VL_E_DEVICE_NOT_FUNCTIONING) {
          result = hr;
          break;
        }
        Held l(this->m_critsec);
        handle = m_hDevice;
      } else if (w == WAIT_OBJECT_0 + 1) {
        _vlScope.Trace(0, "stop streaming");
        break;
      } else {
        _vlScope.Trace(0, "Some problem...");
        break;
      }
    }
    driver->StopStream(handle);
    return result;
  }

  void ResumePendingOperationProc(unsigned generation) {
    VL_TRACE_SCOPE(Scope("ResumePendingOperationProc").c_str());
    auto stale = [&] { return m_bClosed || m_hDevice || generation != m_resumeGeneration; };
    for (int i = 0; i < VLSdkReaderLimits::resumeTries.load(); ++i) {
      {
        Held l(this->m_critsec);
        if (stale()) break;
      }
      // A thread that ended by itself is joined first, without the lock it may need.
      Thread::Stop();
      {
        vl::ScopeLock t(Thread::ThreadLock());  // it starts the thread: the thread lock comes first
        Held l(this->m_critsec);
        if (stale()) break;
        VLREADERDRV_HANDLE h = nullptr;
        VLREADERDRV_RESULT r = m_pDriver ? m_pDriver->Open(m_deviceName.c_str(), &h) : VLREADERDRV_E_NOT_AVAILABLE;
        _vlScope.Trace(0, "opened: 0x%x, 0x%llx", static_cast<unsigned>(r),
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
        if (r == VLREADERDRV_OK && h) {
          m_hDevice = h;
          Thread::Start();
          m_bResuming = false;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(VLSdkReaderLimits::resumeTryMs.load()));
    }
    this->GetUnknown()->Release();
  }

  VLREADERDRV_HANDLE m_hDevice = nullptr;
  ULONG m_uImageProcessing = 0;
  GUID m_guid = GUID_NULL;
  std::u16string m_guidText = vl::GuidToWString(GUID_NULL);  // m_guid in registry form
  std::string m_deviceName;
  std::u16string m_instanceId;
  ULONGLONG m_readerId = 0;
  std::u16string m_productName;
  uint32_t m_uBufferSize = 0;  // m_uImageSize: bytes of the capture buffer
  ULONG m_width = 0, m_height = 0;
  std::unique_ptr<uint8_t[]> m_pImageBuffer;
  std::vector<uint8_t> m_sample;  // the encoded sample of the last capture (operation thread)
  vl::Event m_hRequestImage{false, false};
  vl::Event m_hCancel{false, false};
  bool m_bResuming = false;
  bool m_bClosed = true;
  unsigned m_resumeGeneration = 0;
  CDeviceVlreaderdrvDLLWrapper* m_pDriver = nullptr;
  ULONG m_vid = 0, m_pid = 0, m_rev = 0;
};

using CVLFPDevice5 = CVLFPDeviceT<CVlsdkdevTraits>;
using CVLFPDeviceVorn = CVLFPDeviceT<CVlsdkdevxTraits>;
