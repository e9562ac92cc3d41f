#include "vldevfw/readerdrvwrapper.h"

#include <cstdint>

#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace {

unsigned long long P(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

void TraceImageSize(VLTraceNS::CTraceScope& scope, const uint32_t* size, const uint8_t* image) {
  if (size)
    scope.Trace(0, "image_size: %d, image_data: 0x%llx", static_cast<int>(*size), P(image));
  else
    scope.Trace(0, "image_size is NULL, image_data: 0x%llx", P(image));
}

void TraceCaptureResult(VLTraceNS::CTraceScope& scope, uint32_t r, const VLREADERDRV_CAPTURE_RESULT* result) {
  if (r == VLREADERDRV_OK && result)
    scope.Trace(0, "success: %d, quality: %d, score: %d, width: %d, height: %d", static_cast<int>(result->success),
                static_cast<int>(result->quality), static_cast<int>(result->score),
                static_cast<int>(result->image_width), static_cast<int>(result->image_height));
  // More data is the size query's answer, not a failure.
  scope.TraceResult("", r == VLREADERDRV_E_MORE_DATA ? S_OK : static_cast<HRESULT>(r));
}

}  // namespace

CDeviceVlreaderdrvDLLWrapper::CDeviceVlreaderdrvDLLWrapper(const char16_t* fileName) : m_fileName(fileName) {
  Unload();
}

CDeviceVlreaderdrvDLLWrapper::~CDeviceVlreaderdrvDLLWrapper() { Unload(); }

void CDeviceVlreaderdrvDLLWrapper::ClearEntryPoints() {
  m_pfnVersion = nullptr;
  m_pfnInit = nullptr;
  m_pfnExit = nullptr;
  m_pfnQueryDevices = nullptr;
  m_pfnOpen = nullptr;
  m_pfnClose = nullptr;
  m_pfnGetDeviceStatus = nullptr;
  m_pfnGetDeviceCapabilities = nullptr;
  m_pfnCapture = nullptr;
  m_pfnCancel = nullptr;
  m_pfnStartStream = nullptr;
  m_pfnStopStream = nullptr;
  m_pfnGetStreamImage = nullptr;
  m_pfnReset = nullptr;
  m_pfnCalibrate = nullptr;
  m_pfnLedConfig = nullptr;
  m_pfnLedCtrl = nullptr;
  m_pfnSetParameter = nullptr;
  m_pfnGetParameter = nullptr;
}

HRESULT CDeviceVlreaderdrvDLLWrapper::Load() {
  VL_TRACE_SCOPE("CDeviceVlreaderdrvDLLWrapper::Load");
  HRESULT hr = vl::Guard([&] {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return LoadLocked();
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CDeviceVlreaderdrvDLLWrapper::LoadLocked() {
  VL_TRACE_SCOPE("CDeviceVlreaderdrvDLLWrapper::LoadLocked");
  Unload();
  if (HRESULT hr = LoadModuleByName(m_fileName, &m_loadedPath); FAILED(hr)) return hr;

  BindEntryPoint(m_pfnVersion, "vlreaderdrv_version");
  VLREADERDRV_VER_INFO ver{};
  ver.size = sizeof ver;
  if (m_pfnVersion(&ver) != VLREADERDRV_OK) {
    _vlScope.Trace(0, "!!! cannot get library version");
    vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  }
  _vlScope.Trace(0, "library version: %d.%d, api version: %d.%d", static_cast<int>(ver.lib_major),
                 static_cast<int>(ver.lib_minor), static_cast<int>(ver.api_major), static_cast<int>(ver.api_minor));
  if (ver.api_major < VL_READERDRV_API_MAJOR ||
      (ver.api_major == VL_READERDRV_API_MAJOR && ver.api_minor < VL_READERDRV_API_MINOR)) {
    _vlScope.Trace(0, "!!! api version is not compatible, required api version: %d.%d",
                   static_cast<int>(VL_READERDRV_API_MAJOR), static_cast<int>(VL_READERDRV_API_MINOR));
    vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  }
  BindEntryPoint(m_pfnInit, "vlreaderdrv_init");
  BindEntryPoint(m_pfnExit, "vlreaderdrv_exit");
  BindEntryPoint(m_pfnQueryDevices, "vlreaderdrv_query_devices");
  BindEntryPoint(m_pfnOpen, "vlreaderdrv_open");
  BindEntryPoint(m_pfnClose, "vlreaderdrv_close");
  BindEntryPoint(m_pfnGetDeviceStatus, "vlreaderdrv_get_device_status");
  BindEntryPoint(m_pfnGetDeviceCapabilities, "vlreaderdrv_get_device_capabilities");
  BindEntryPoint(m_pfnCapture, "vlreaderdrv_capture");
  BindEntryPoint(m_pfnCancel, "vlreaderdrv_cancel");
  BindEntryPoint(m_pfnStartStream, "vlreaderdrv_start_stream");
  BindEntryPoint(m_pfnStopStream, "vlreaderdrv_stop_stream");
  BindEntryPoint(m_pfnGetStreamImage, "vlreaderdrv_get_stream_image");
  BindEntryPoint(m_pfnReset, "vlreaderdrv_reset");
  BindEntryPoint(m_pfnCalibrate, "vlreaderdrv_calibrate");
  BindEntryPoint(m_pfnLedConfig, "vlreaderdrv_led_config");
  BindEntryPoint(m_pfnLedCtrl, "vlreaderdrv_led_ctrl");
  BindEntryPoint(m_pfnSetParameter, "vlreaderdrv_set_parameter");
  BindEntryPoint(m_pfnGetParameter, "vlreaderdrv_get_parameter");
  if (uint32_t r = m_pfnInit(); r != VLREADERDRV_OK) {
    _vlScope.Trace(0, "vlreaderfdrv_init() returned error 0x%x", r);
    vl::ThrowHr(E_FAIL);
  }
  m_bLoaded = 1;
  return S_OK;
}

HRESULT CDeviceVlreaderdrvDLLWrapper::Unload() {
  VL_TRACE_SCOPE("CDeviceVlreaderdrvDLLWrapper::Unload");
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_bLoaded && m_pfnExit) m_pfnExit();
  ClearEntryPoints();
  m_bLoaded = 0;
  m_module.Reset();
  m_loadedPath.clear();
  return S_OK;
}

BOOL CDeviceVlreaderdrvDLLWrapper::IsLoaded() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_bLoaded ? TRUE : FALSE;
}

std::string CDeviceVlreaderdrvDLLWrapper::LoadedPath() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_loadedPath;
}

// ---- calls ----

#define VL_DRV_CALL_START(method, pfn)                 \
  VL_TRACE_SCOPE("CDeviceVlreaderdrvDLLWrapper::" method); \
  auto fn = pfn;                                      \
  if (!fn) {                                          \
    _vlScope.Trace(0, "not loaded");                  \
    return VLREADERDRV_E_NOT_AVAILABLE;               \
  }

VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::QueryDevices(uint32_t* count, VLREADERDRV_DEV_INFO* infos) {
  VL_DRV_CALL_START("QueryDevices", m_pfnQueryDevices);
  if (count)
    _vlScope.Trace(0, "dev_cnt: %d, dev_infos: 0x%llx", static_cast<int>(*count), P(infos));
  else
    _vlScope.Trace(0, "dev_cnt is NULL, dev_infos: 0x%llx", P(infos));
  uint32_t r = fn(count, infos);
  if (count) _vlScope.Trace(0, "readers found: %d", static_cast<int>(*count));
  _vlScope.TraceResult("", r == VLREADERDRV_E_MORE_DATA ? S_OK : static_cast<HRESULT>(r));
  return r;
}

VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::Open(const char* name, VLREADERDRV_HANDLE* handle) {
  VL_DRV_CALL_START("Open", m_pfnOpen);
  if (name)
    _vlScope.Trace(0, "dev_name: %s, pdev: 0x%llx", name, P(handle));
  else
    _vlScope.Trace(0, "dev_name is NULL, pdev: 0x%llx", P(handle));
  uint32_t r = fn(name, handle);
  if (r == VLREADERDRV_OK && handle) _vlScope.Trace(0, "opened dev: 0x%llx", P(*handle));
  _vlScope.TraceResult("", static_cast<HRESULT>(r));
  return r;
}

#define VL_DRV_HANDLE_CALL(method, pfn, ...)                \
  VL_DRV_CALL_START(method, pfn);                           \
  _vlScope.Trace(0, "dev: 0x%llx", P(handle));              \
  uint32_t r = fn(__VA_ARGS__);                             \
  _vlScope.TraceResult("", static_cast<HRESULT>(r));        \
  return r

VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::Close(VLREADERDRV_HANDLE handle) {
  VL_DRV_HANDLE_CALL("Close", m_pfnClose, handle);
}
VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::Cancel(VLREADERDRV_HANDLE handle) {
  VL_DRV_HANDLE_CALL("Cancel", m_pfnCancel, handle);
}
VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::StartStream(VLREADERDRV_HANDLE handle) {
  VL_DRV_HANDLE_CALL("StartStream", m_pfnStartStream, handle);
}
VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::StopStream(VLREADERDRV_HANDLE handle) {
  VL_DRV_HANDLE_CALL("StopStream", m_pfnStopStream, handle);
}
VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::LedConfig(VLREADERDRV_HANDLE handle, uint32_t ledId, uint32_t mode) {
  VL_DRV_HANDLE_CALL("LedConfig", m_pfnLedConfig, handle, ledId, mode, nullptr);
}
VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::LedCtrl(VLREADERDRV_HANDLE handle, uint32_t ledId, uint32_t mode) {
  VL_DRV_HANDLE_CALL("LedCtrl", m_pfnLedCtrl, handle, ledId, mode);
}

VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::GetStatus(VLREADERDRV_HANDLE handle, VLREADERDRV_DEV_STATUS* status) {
  VL_DRV_CALL_START("GetStatus", m_pfnGetDeviceStatus);
  _vlScope.Trace(0, "dev: 0x%llx, dev_status: 0x%llx", P(handle), P(status));
  uint32_t r = fn(handle, status);
  if (r == VLREADERDRV_OK && status)
    _vlScope.Trace(0, "status: %d, finger detected: %d", static_cast<int>(status->status),
                   static_cast<int>(status->finger_detected));
  _vlScope.TraceResult("", static_cast<HRESULT>(r));
  return r;
}

VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::Capture(VLREADERDRV_HANDLE handle,
                                                         const VLREADERDRV_CAPTURE_PARAM* param, uint32_t timeoutMs,
                                                         VLREADERDRV_CAPTURE_RESULT* result, uint32_t* imageSize,
                                                         uint8_t* image) {
  VL_DRV_CALL_START("Capture", m_pfnCapture);
  _vlScope.Trace(0, "dev: 0x%llx, capture_parm: 0x%llx, timeout: %d, capture_result: 0x%llx", P(handle), P(param),
                 static_cast<int>(timeoutMs), P(result));
  TraceImageSize(_vlScope, imageSize, image);
  uint32_t r = fn(handle, param, timeoutMs, result, imageSize, image);
  TraceCaptureResult(_vlScope, r, result);
  return r;
}

VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::GetStreamImage(VLREADERDRV_HANDLE handle,
                                                                const VLREADERDRV_CAPTURE_PARAM* param,
                                                                VLREADERDRV_CAPTURE_RESULT* result,
                                                                uint32_t* imageSize, uint8_t* image) {
  VL_DRV_CALL_START("GetStreamImage", m_pfnGetStreamImage);
  _vlScope.Trace(0, "dev: 0x%llx, capture_parm: 0x%llx, capture_result: 0x%llx", P(handle), P(param), P(result));
  TraceImageSize(_vlScope, imageSize, image);
  uint32_t r = fn(handle, param, result, imageSize, image);
  TraceCaptureResult(_vlScope, r, result);
  return r;
}

VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::SetParameter(VLREADERDRV_HANDLE handle, uint32_t id, uint32_t size,
                                                              void* buffer) {
  VL_DRV_CALL_START("SetParameter", m_pfnSetParameter);
  _vlScope.Trace(0, "dev: 0x%llx, parm_id: 0x%x, size: %d, buffer: 0x%llx", P(handle), id, static_cast<int>(size),
                 P(buffer));
  uint32_t r = fn(handle, id, size, buffer);
  _vlScope.TraceResult("", static_cast<HRESULT>(r));
  return r;
}

VLREADERDRV_RESULT CDeviceVlreaderdrvDLLWrapper::GetParameter(VLREADERDRV_HANDLE handle, uint32_t id, uint32_t size,
                                                              void* buffer) {
  VL_DRV_CALL_START("GetParameter", m_pfnGetParameter);
  _vlScope.Trace(0, "dev: 0x%llx, parm_id: 0x%x, size: %d, buffer: 0x%llx", P(handle), id, static_cast<int>(size),
                 P(buffer));
  uint32_t r = fn(handle, id, size, buffer);
  _vlScope.TraceResult("", static_cast<HRESULT>(r));
  return r;
}
