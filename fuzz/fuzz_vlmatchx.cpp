// The matching library on outside records: any two byte strings, each a feature set or a
// template or neither, compare to a FAP in [0, 1] or give a code, without reading past
// either buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vlmatchx/vlmatchx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MC_CONTEXT ctx = [] {
    MC_CONTEXT c = nullptr;
    if (MC_init() != MC_OK || MC_createContext(&c) != MC_OK) std::abort();
    return c;
  }();
  if (size < 2 || size > (1u << 16)) return 0;
  // The first two bytes split the rest into the two sides, each in a buffer of its own size.
  const size_t rest = size - 2, split = (size_t(data[0]) | size_t(data[1]) << 8) % (rest + 1);
  const std::vector<uint8_t> a(data + 2, data + 2 + split), b(data + 2 + split, data + size);
  double fap = -1;
  int32_t matched = -1, index = -2;
  const FT_RETCODE rc = MC_verifyFeaturesEx(ctx, uint32_t(a.size()), a.data(), uint32_t(b.size()), b.data(), 0, 0, 0, 0,
                                            &fap, &matched);
  if (rc == MC_OK && (!(fap >= 0 && fap <= 1) || (matched != 0 && matched != 1))) std::abort();
  if (rc != MC_OK && rc != MC_E_BAD_DATA && rc != MC_E_ARGUMENT) std::abort();
  // The second side as the one candidate of an identification.
  const uint32_t sizes[1] = {uint32_t(b.size())};
  const uint8_t* ptrs[1] = {b.data()};
  const FT_RETCODE rc2 = MC_identifyFeatures(ctx, 1, 1, 1, sizes, ptrs, uint32_t(a.size()), a.data(), &fap, &index, &matched);
  if (rc2 == MC_OK && (!(fap >= 0 && fap <= 1) || (matched == 1) != (index == 0))) std::abort();
  return 0;
}
