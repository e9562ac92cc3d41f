// A second module with its own copy of the trace client, for tests of per-module state.
#include <cstring>
#include <string>

#include "vlcommon/trace.h"

#define VL_PEER_EXPORT extern "C" __attribute__((visibility("default")))

VL_PEER_EXPORT void VlTracePeerReset() { VLTraceNS::ResetForTests(); }

VL_PEER_EXPORT void VlTracePeerRun(const char* text) {
  VL_TRACE_SCOPE("Peer::Run");
  _vlScope.Trace(0, "%s", text);
  _vlScope.Log(0, "peer %s", text);
}

// The peer's trace file name into buf; false when none.
VL_PEER_EXPORT bool VlTracePeerFileName(char* buf, size_t size) {
  std::string name;
  if (!VLTraceNS::GetTraceFileName(name) || name.size() + 1 > size) return false;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  return true;
}

VL_PEER_EXPORT void VlTracePeerRelease() { VLTraceNS::ReleaseOutputs(); }
