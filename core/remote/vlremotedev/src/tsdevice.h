// CVLTSDevice: one fingerprint reader of a remote-session client. It captures nothing
// itself (its events come over the channel); it keeps the description of the reader that
// arrived in the device-connected record and hands it out through the reader interfaces.
#pragma once
#include <mutex>

#include "vlcommon/cryptblob.h"
#include "vlinterfaces/devicecontract.h"
#include "vlinterfaces/rawimage.h"
#include "vlplatform/comobj.h"

class CVLTSDevice : public vl::ComClass<CVLTSDevice, IADDevice2, IFPDeviceControl2> {
 public:
  CVLTSDevice();
  ~CVLTSDevice();
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  // Takes a VLCHNL_DEVICE_CONNECT record of exactly 852 bytes; E_INVALIDARG otherwise.
  HRESULT Init(const CRYPTOAPI_BLOB* record);

  // IADDevice2
  HRESULT GetInfo(VL_DEVICE_INFO* info) override;
  HRESULT GetInfoEx(VL_DEVICE_INFO_EX* info) override;
  HRESULT GetStatus(ULONG* status) override;
  HRESULT Test(ULONG testId) override;
  // IFPDeviceControl2
  HRESULT GetDataFormat(VL_DATA_FORMAT* format) override;
  HRESULT SetParameters(ULONG uOffset, ULONG uCount, ULONG* values) override;
  HRESULT GetParameters(ULONG uOffset, ULONG uCount, ULONG* values) override;

 private:
  std::mutex m_lock;
  VL_DEVICE_INFO m_info{};
  VL_DEVICE_INFO_EX m_infoEx{};
  VL_DATA_FORMAT m_format{};
};
