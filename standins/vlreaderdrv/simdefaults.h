// Defaults of a simulated reader by driver library, shared by the driver and vlsimreader.
#pragma once
#include <cstdint>
#include <cstring>

#include "vlinterfaces/makervids.h"

struct VLSimReaderDefaults {
  uint16_t vid, pid, rev;
  const char* product;
};

// libvlreaderdrv7k: the second maker VID; every other library: the first.
inline VLSimReaderDefaults SimReaderDefaults(const char* library) {
  if (std::strcmp(library, "vlreaderdrv7k") == 0)
    return {VL_MAKER_VID_SECOND, 0x010B, 1, "Veltrane Reader 7000 \xc2\xb7 simulated"};
  return {VL_MAKER_VID_FIRST, 0x000C, 1, "Veltrane Reader 5000 \xc2\xb7 simulated"};
}
