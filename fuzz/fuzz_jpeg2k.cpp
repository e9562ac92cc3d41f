// The JPEG-2000 library's decoder on outside data: a raw image whose header matches its
// size, or a negative status.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vljpeg2k/vljpeg2k.h"
#include "vlplatform/alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned char* out = nullptr;
  unsigned n = 0;
  int rc = vljpeg2kDecompress(data, unsigned(size), &out, &n);
  if (rc == VLJPEG2K_OK) {
    uint32_t total, w, h;
    std::memcpy(&total, out, 4);
    std::memcpy(&w, out + 64, 4);
    std::memcpy(&h, out + 68, 4);
    if (total != n || n != 112 + uint64_t(w) * h) std::abort();
    LocalFree(out);
  } else if (rc >= 0 || out) {
    std::abort();
  }
  return 0;
}
