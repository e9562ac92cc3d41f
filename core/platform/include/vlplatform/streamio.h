// Whole-buffer reads and writes on a stream socket (recv and send): continued after
// short counts and EINTR.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstddef>

namespace vl::io {

// Reads exactly n bytes. 1: read; 0: end of stream before the first byte; -1: error,
// time-out or end of stream inside.
int ReadFull(int fd, void* p, size_t n);
// Writes the whole buffer without raising SIGPIPE; false on an error.
bool SendFull(int fd, const void* p, size_t n);

}  // namespace vl::io

VL_PLATFORM_API_END
