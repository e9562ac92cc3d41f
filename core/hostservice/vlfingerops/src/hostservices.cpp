#include "hostservices.h"

#include "vlcommon/trace.h"
#include "vlinterfaces/serverinfo.h"

namespace vlfingerops {

LONG ReadPolicyLong(const char16_t* name) {
  VL_TRACE_SCOPE("ReadPolicyLong");
  LONG value = 0;
  vl::ComPtr<IVLServerInfo> info;
  HRESULT hr = HostInterface(info);
  if (FAILED(hr)) {
    _vlScope.TraceResult("IVLServerInfo", hr);
    return 0;
  }
  if (FAILED(info->GetItemLong(name, &value))) value = 0;
  return value;
}

}  // namespace vlfingerops
