// CVLTSDevice; see tsdevice.h.
#include "tsdevice.h"

#include <cstring>

#include "vlchnl.h"
#include "vlcommon/trace.h"

CVLTSDevice::CVLTSDevice() {
  VL_TRACE_SCOPE("CVLTSDevice::CVLTSDevice");
  _vlScope.Trace(0, "Inst=<%p>", static_cast<void*>(this));
}

CVLTSDevice::~CVLTSDevice() {
  VL_TRACE_SCOPE("CVLTSDevice::~CVLTSDevice");
  _vlScope.Trace(0, "Inst=<%p>", static_cast<void*>(this));
}

// The record is copied into a local struct, so the blob's bytes need no alignment. Each call
// replaces all three descriptions under the lock. m_info is zeroed except reserved3, which takes
// dwImageInfo6's bytes.
HRESULT CVLTSDevice::Init(const CRYPTOAPI_BLOB* record) {
  VL_TRACE_SCOPE("CVLTSDevice::Init");
  if (!record || (record->cbData && !record->pbData)) {
    _vlScope.Trace(0, "Info is not valid...");
    return E_INVALIDARG;
  }
  if (record->cbData != sizeof(VLCHNL_DEVICE_CONNECT)) {
    _vlScope.Trace(0, "Size is not valid...");
    return E_INVALIDARG;
  }
  VLCHNL_DEVICE_CONNECT dc;
  std::memcpy(&dc, record->pbData, sizeof dc);
  std::lock_guard<std::mutex> g(m_lock);
  m_infoEx = dc.DeviceInfo;
  m_format = VL_DATA_FORMAT{};
  m_format.Format = dc.dwFormat;
  m_format.Width = dc.dwImageWidth;
  m_format.Height = dc.dwImageHeight;
  m_format.XResolution = dc.dwXResolution;
  m_format.YResolution = dc.dwYResolution;
  m_format.BitsPerPixel = dc.dwBitsPerPixel;
  m_info = VL_DEVICE_INFO{};
  std::memcpy(m_info.reserved3, &dc.dwImageInfo6, sizeof dc.dwImageInfo6);
  _vlScope.Trace(0, "Init done...");
  return S_OK;
}

HRESULT CVLTSDevice::GetInfo(VL_DEVICE_INFO* info) {
  if (!info) return E_INVALIDARG;
  std::memset(info, 0, sizeof *info);
  // The copy is taken under the lock, so a concurrent Init is never seen half-written.
  std::lock_guard<std::mutex> g(m_lock);
  *info = m_info;
  return S_OK;
}

HRESULT CVLTSDevice::GetInfoEx(VL_DEVICE_INFO_EX* info) {
  if (!info) return E_INVALIDARG;
  std::memset(info, 0, sizeof(VL_DEVICE_INFO));
  std::lock_guard<std::mutex> g(m_lock);
  *info = m_infoEx;
  return S_OK;
}

HRESULT CVLTSDevice::GetStatus(ULONG* status) {
  if (!status) return E_POINTER;
  *status = 1;
  return S_OK;
}

// Accepts every test id and does nothing.
HRESULT CVLTSDevice::Test(ULONG) { return S_OK; }

HRESULT CVLTSDevice::GetDataFormat(VL_DATA_FORMAT* format) {
  if (!format) return E_INVALIDARG;
  std::memset(format, 0, sizeof *format);
  std::lock_guard<std::mutex> g(m_lock);
  *format = m_format;
  return S_OK;
}

HRESULT CVLTSDevice::SetParameters(ULONG uOffset, ULONG uCount, ULONG* values) {
  VL_TRACE_SCOPE("CVLTSDevice::SetParameters");
  unsigned first = 0;
  // Only the first byte of values is traced. Parameters are neither stored nor sent on, and the
  // call always ends in E_NOTIMPL.
  if (values && uCount) std::memcpy(&first, values, 1);
  _vlScope.Trace(0, "uOffset=0x%X, uCount=%d, *pParams=0x%X", uOffset, static_cast<int>(uCount), first & 0xFF);
  return E_NOTIMPL;
}

// values is left untouched.
HRESULT CVLTSDevice::GetParameters(ULONG uOffset, ULONG uCount, ULONG*) {
  VL_TRACE_SCOPE("CVLTSDevice::GetParameters");
  _vlScope.Trace(0, "uOffset=0x%X, uCount=%d", uOffset, static_cast<int>(uCount));
  return E_NOTIMPL;
}
