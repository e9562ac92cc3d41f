// The extractor on outside images: any header and pixels either give a feature set within
// the announced length or a code, without reading outside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vlfeatx/vlfeatx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FX_CONTEXT ctx = [] {
    FX_CONTEXT c = nullptr;
    if (FX_init() != FX_OK || FX_createContext(&c) != FX_OK) std::abort();
    return c;
  }();
  if (size > (1u << 20)) return 0;
  uint32_t len = 0, minLen = 0;
  if (FX_getFeaturesLen(4, &len, &minLen) != FX_OK) std::abort();
  // The image in a buffer of its own size, so that any over-read is caught; the first
  // byte picks the mode.
  const int32_t modes[4] = {0, 2, 3, 4};
  const int32_t mode = size ? modes[data[0] & 3] : 2;
  std::vector<uint8_t> image(data + (size ? 1 : 0), data + size);
  std::vector<uint8_t> out(len + 8, 0xA5);
  int32_t iq = 0, fq = 0, ok = 0;
  FX_extractFeatures(ctx, uint32_t(image.size()), image.data(), mode, len, out.data(), &iq, &fq, &ok);
  for (size_t i = len; i < out.size(); ++i)
    if (out[i] != 0xA5) std::abort();
  if (ok != 0 && ok != 1) std::abort();
  return 0;
}
