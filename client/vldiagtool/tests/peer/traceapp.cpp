// A program with the trace client: traces its first argument once and ends.
#include "vlcommon/trace.h"

int main(int argc, char** argv) {
  {
    VL_TRACE_SCOPE("TraceApp::Main");
    _vlScope.Trace(0, "%s", argc > 1 ? argv[1] : "");
  }
  VLTraceNS::ReleaseOutputs();
  return 0;
}
