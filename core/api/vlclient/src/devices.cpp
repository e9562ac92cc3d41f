// The client exports of the readers: each sends one procedure under the API lock.
#include <algorithm>
#include <cstring>

#include "rpcclient.h"
#include "vlclient/devices.h"
#include "vlclient/rpcvlclient.h"
#include "vlcommon/cryptblob.h"

// C linkage and default visibility give each export an unmangled name in the library's dynamic
// symbol table.
#define VLCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlclient {

namespace {

template <class T>
using ReplyMem = _mem_alloc_t<T, _vlfp_allocator>;

// Level 101 or 102 into the caller's fixed-size record: zeroed first, then as much of the
// reply as it holds; the reply is wiped and freed.
HRESULT FixedInfo(const char* name, const GUID* device, ULONG level, void* record, size_t cbRecord) {
  if (!device || !record) return E_INVALIDARG;
  // The record is zeroed before the call, so a failed call or a short reply leaves zeros in every
  // byte it did not fill.
  std::memset(record, 0, cbRecord);
  return CallExport(name, true, [&](handle_t h) -> HRESULT {
    ULONG size = 0;
    ReplyMem<BYTE> reply;
    // No user is named: an empty string and name type 0 are sent along with the level.
    HRESULT hr = rpc::HResultFromWire(rpc::GetDeviceInfo(h, *device, u"", 0, level, &size, reply.Out()));
    // The copy is capped at the record. A 40-byte reply into a 32-byte record copies 32 bytes; a
    // 20-byte reply leaves the last 12 bytes zero.
    if (SUCCEEDED(hr) && reply) std::memcpy(record, reply, std::min<size_t>(size, cbRecord));
    if (reply) std::memset(reply, 0, size);
    return hr;
  });
}

}  // namespace

}  // namespace vlclient

using namespace vlclient;

VLCLIENT_EXPORT HRESULT VLFPEnumerateDevices(ULONG* count, GUID** devices) {
  if (!count) return E_INVALIDARG;
  *count = 0;
  if (devices) *devices = nullptr;
  return CallExport("VLFPEnumerateDevices", true, [&](handle_t h) -> HRESULT {
    ULONG n = 0;
    ReplyMem<GUID> array;
    // n is the count of GUIDs the manager actually fetched, which can be fewer than the readers it
    // first counted.
    HRESULT hr = rpc::HResultFromWire(rpc::EnumerateDevices(h, &n, array.Out()));
    if (FAILED(hr)) return hr;
    *count = n;
    // devices is optional. When it is null, only the count is returned and the array is not handed
    // out.
    if (devices) *devices = array.Release();
    return hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPGetDeviceInfo(const GUID* device, VL_DEVICE_INFO_EX* info) {
  return FixedInfo("VLFPGetDeviceInfo", device, VL_DEVINFO_INFO_EX, info, sizeof(VL_DEVICE_INFO_EX));
}

VLCLIENT_EXPORT HRESULT VLFPGetDeviceImageInfo(const GUID* device, VL_DEVICE_IMAGE_INFO* info) {
  return FixedInfo("VLFPGetDeviceImageInfo", device, VL_DEVINFO_IMAGE, info, sizeof(VL_DEVICE_IMAGE_INFO));
}

VLCLIENT_EXPORT HRESULT VLFPGetDeviceInfoEx(const GUID* device, const WCHAR* user, ULONG nameType, ULONG level,
                                            BYTE** reply) {
  if (!device || !reply) return E_INVALIDARG;
  *reply = nullptr;
  return CallExport("VLFPGetDeviceInfoEx", true, [&](handle_t h) -> HRESULT {
    ULONG size = 0;
    ReplyMem<BYTE> bytes;
    // A null user is sent as an empty string. The reply block becomes the caller's only on
    // success, and its size is not passed back.
    HRESULT hr = rpc::HResultFromWire(rpc::GetDeviceInfo(h, *device, user ? user : u"", nameType, level, &size,
                                                         bytes.Out()));
    if (SUCCEEDED(hr)) *reply = bytes.Release();
    return hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPGetDeviceParameter(const GUID* device, ULONG id, CRYPTOAPI_BLOB* value) {
  if (!device || !value || (value->cbData && !value->pbData)) return E_INVALIDARG;
  // The wire array may not be null, so a zero-length request passes this one-byte buffer with
  // length 0.
  BYTE none[1] = {0};
  BYTE* bytes = value->cbData ? value->pbData : none;
  // The buffer is zeroed first, so a failed call leaves zeros in the caller's buffer.
  if (value->cbData) std::memset(bytes, 0, value->cbData);
  return CallExport("VLFPGetDeviceParameter", true, [&](handle_t h) {
    return rpc::HResultFromWire(rpc::GetDeviceParameter(h, *device, id, value->cbData, bytes));
  });
}

VLCLIENT_EXPORT HRESULT VLFPSetDeviceParameter(const GUID* device, ULONG id, const CRYPTOAPI_BLOB* value) {
  if (!device || (value && value->cbData && !value->pbData)) return E_INVALIDARG;
  static const BYTE kNone[1] = {0};
  // A null value and a cbData of 0 both send length 0 with the placeholder byte.
  const ULONG length = value ? value->cbData : 0;
  const BYTE* bytes = length ? value->pbData : kNone;
  return CallExport("VLFPSetDeviceParameter", true, [&](handle_t h) {
    return rpc::HResultFromWire(rpc::SetDeviceParameter(h, *device, id, length, bytes));
  });
}

VLCLIENT_EXPORT HRESULT VLFPSetDeviceLED(ULONG handle, LONG status) {
  return CallExport("VLFPSetDeviceLED", true, [&](handle_t h) {
    // status travels as a ULONG and the manager casts it back to LONG, so a negative status keeps
    // its value.
    return rpc::HResultFromWire(rpc::SetDeviceLED(h, handle, static_cast<ULONG>(status)));
  });
}
