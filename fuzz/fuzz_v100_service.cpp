// Replies of the reader maker's device service: a reader reply and a details reply. A
// reply that is taken gives an entry whose pipe name is one the client may use.
#include <cstdint>
#include <cstdlib>

#include "vlv100/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::v100;
  V100DeviceEntry e;
  if (DecodeReaderReply(data, size, &e) == 0 && (e.access_kind != 0 || !e.pipe_name.empty())) std::abort();
  if (DecodeDetailsReply(data, size, &e) == 0) {
    if (e.access_kind != 1 || !ValidPipeName(e.pipe_name) || e.description.size() > kTextField - 1) std::abort();
  }
  return 0;
}
