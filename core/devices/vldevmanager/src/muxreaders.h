// IMuxReaders: the readers of every vendor as the multiplexor's parts ask for them (the
// operation store, the routing, plug and play). The multiplexor answers each call under
// its object lock, which guards the vendor list and is held across the calls into the
// vendors; an answer never calls back into the part that asked.
#pragma once
#include <vector>

#include "vlcommon/trace.h"
#include "vlplatform/com.h"
#include "vlplatform/comptr.h"

namespace vldev {

class IMuxReaders {
 public:
  // As IADMultiplexor answers them.
  virtual HRESULT GetDeviceCount(ULONG session, ULONG* count) = 0;
  virtual HRESULT EnumerateDevices(ULONG session, IEnumGUID** devices) = 0;
  virtual HRESULT GetDevice(ULONG session, const GUID* devUID, IUnknown** device) = 0;
  virtual HRESULT ConvertImage(const GUID* vendorUID, ULONG cbImage, const BYTE* image, ULONG* cbSample,
                               BYTE** sample) = 0;
  // The first vendor, in vendor order, that has the reader: its class identifier and
  // the device (either out pointer may be null).
  virtual bool FindVendorDevice(ULONG session, const GUID& reader, GUID* vendor, IUnknown** device) = 0;
  // Wakes the reader wanted (GUID_NULL: every reader of the session); *present tells
  // whether there is one, *vendor receives the vendor of a reader wanted.
  virtual void WakeReaders(ULONG session, const GUID& reader, GUID* vendor, bool* present) = 0;
  // StartCapture (start) or StopCapture of every vendor for the session, traced into
  // scope.
  virtual void ControlCapture(ULONG session, bool start, VLTraceNS::CTraceScope& scope) = 0;
  // The vendors' managers (one reference each), in vendor order.
  virtual std::vector<vl::ComPtr<IUnknown>> VendorManagers() = 0;

 protected:
  ~IMuxReaders() = default;
};

}  // namespace vldev
