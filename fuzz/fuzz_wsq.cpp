// The WSQ decoder on outside streams: any input either decodes to an image of the frame's
// size or is refused, without reading outside the buffer.
#include <cstdint>
#include <cstdlib>

#include "vlfeatlib/src/wsq_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlwsq::Image img;
  if (vlwsq::Decode(data, size, img) == vlwsq::Status::Ok &&
      img.pixels.size() != size_t(img.width) * size_t(img.height))
    std::abort();
  return 0;
}
