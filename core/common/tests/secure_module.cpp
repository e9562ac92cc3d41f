// A second module with its own copy of the core library: checks the caller that the
// test executable's server code recorded on this thread.
#include <cstdio>

#include "vlcommon/secure.h"

namespace {
class ModuleObject : public CVLSecureObject {
 public:
  ModuleObject() { InitSecurityDescriptor(); }
  HRESULT CreateDefaultSecurityDescriptor() override { return AddAllowedAce(vl::sec::wk::LocalSystem(), 0x3); }
};
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT VlTestModuleCheck(DWORD desired, char* sid, size_t n) {
  ModuleObject o;
  HRESULT hr = o.AccessCheck2(nullptr, desired, nullptr);
  std::snprintf(sid, n, "%s", o.GetCallerSid().ToString().c_str());
  return hr;
}
