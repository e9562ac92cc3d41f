// Defaults of a simulated native reader and the driver parameters it answers, shared by
// the simulated driver, vlsimreader and the tests.
#pragma once
#include <cstdint>

#include "vlinterfaces/makervids.h"
#include "vlnativedrv/fd.h"

struct VLNativeReaderDefaults {
  uint16_t vid, pid, rev;
  const char* product;
};

// The maker's first VID with a product of the native driver's line.
inline VLNativeReaderDefaults NativeReaderDefaults() {
  return {VL_MAKER_VID_FIRST, 0x000A, 1, "Veltrane Touch 10 \xc2\xb7 simulated"};
}

// The value size of a driver parameter of the simulated driver, 0 for an unknown id.
inline uint32_t NativeParameterSize(uint32_t id) {
  switch (id) {
    case FD_PARAM_GAIN:
    case FD_PARAM_LED:
      return 4;
    case FD_PARAM_SERIAL:
      return 32;
    default:
      return 0;
  }
}
