/*
 * Each call creates a fresh host object through HostInterface and asks its IVLServerInfo for the
 * named long, buffering it in v.
 */
#include "hostobject.h"

#include "vlinterfaces/serverinfo.h"

namespace vlfphelpers {

HRESULT ReadPolicy(const char16_t* name, LONG& value) {
  vl::ComPtr<IVLServerInfo> info;
  HRESULT hr = HostInterface(info);
  if (FAILED(hr)) return hr;
  LONG v = 0;
  hr = info->GetItemLong(name, &v);
  if (SUCCEEDED(hr)) value = v;
  return hr;
}

}  // namespace vlfphelpers
