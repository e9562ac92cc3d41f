// The simulated native reader driver, data library (libvlDevDatx64.so): FD_GetData turns
// the driver's image data (vlnativedrv/fd.h) into a raw image. The output's first word
// holds its size on entry; a buffer too small for the image is refused with
// FD_E_MORE_DATA and nothing but the needed size written.
#include <cstdint>
#include <cstring>

#include "vlnativedrv/fd.h"

#define FD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// 255 - v, as fast as a copy (vectorised).
__attribute__((optimize("O3"))) void Invert(uint8_t* __restrict to, const uint8_t* __restrict from, size_t n) {
  for (size_t p = 0; p < n; ++p) to[p] = static_cast<uint8_t>(~from[p]);
}

}  // namespace

FD_EXPORT FD_RESULT FD_GetData(void* out, const void* in, uint32_t flags) {
  if (!out || !in || flags != 0) return FD_E_INVALIDARG;
  auto* o = static_cast<uint8_t*>(out);
  const auto* i = static_cast<const uint8_t*>(in);
  auto word = [&](const uint8_t* p, size_t w) {
    uint32_t v;
    std::memcpy(&v, p + 4 * w, 4);
    return v;
  };
  uint32_t capacity;
  std::memcpy(&capacity, o, 4);
  const uint32_t offset = word(i, 10), width = word(i, 16), height = word(i, 17), extra = word(i, 27);
  if (offset < FD_IMAGE_HEADER_SIZE) return FD_E_INVALIDARG;
  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t need = FD_IMAGE_HEADER_SIZE + pixels;
  if (need > capacity) {
    const uint32_t n = need > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(need);
    std::memcpy(o, &n, 4);
    return FD_E_MORE_DATA;
  }
  std::memcpy(o + 4, i + 4, FD_IMAGE_HEADER_SIZE - 4);
  const uint32_t zero = 0, headerSize = FD_IMAGE_HEADER_SIZE;
  std::memcpy(o + 4 * 10, &headerSize, 4);
  std::memcpy(o + 4 * 27, &zero, 4);
  // 255 - v is v ^ 0xFF: eight pixels at a time.
  Invert(o + FD_IMAGE_HEADER_SIZE, i + offset, static_cast<size_t>(pixels));
  const uint64_t reported = need + extra;
  const uint32_t size = reported > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(reported);
  std::memcpy(o, &size, 4);
  return FD_OK;
}

#ifdef VLNATIVEDRV_NO_DATA
FD_EXPORT int vlnativedrv_nodata(void) { return 0; }
#endif
