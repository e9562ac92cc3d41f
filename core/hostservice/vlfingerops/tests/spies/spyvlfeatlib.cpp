// A spy build of the WSQ library: every call goes on to the real library (loaded by its
// absolute path) and the last compress_raw call is recorded, its pixel buffer included,
// for vlfeatlib_spy_last_compress.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "vlfeatlib/vlfeatlib.h"

#define SPY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
std::vector<unsigned char> g_pixels;
unsigned g_pixelBytes = 0;
int g_args[5] = {};  // width, height, ppi, depth, padded rows
int g_calls = 0;

void* Real(const char* name) {
  static void* lib = dlopen(VL_REAL_FEATLIB, RTLD_NOW | RTLD_LOCAL);
  if (!lib) std::abort();
  void* p = dlsym(lib, name);
  if (!p) std::abort();
  return p;
}

template <class Fn>
Fn RealFn(const char* name) {
  return reinterpret_cast<Fn>(Real(name));
}

}  // namespace

SPY_EXPORT int vlfeatlib_start_compression(void) {
  return RealFn<PFN_vlfeatlib_start_compression>("vlfeatlib_start_compression")();
}
SPY_EXPORT int vlfeatlib_set_wsq_bitrate(int rate, int reserved) {
  return RealFn<PFN_vlfeatlib_set_wsq_bitrate>("vlfeatlib_set_wsq_bitrate")(rate, reserved);
}
SPY_EXPORT int vlfeatlib_compress_raw(const unsigned char* pixels, unsigned int pixelBytes, int width, int height,
                                      int ppi, int depth, int paddedRows) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Reads exactly the bytes it was told of: a short buffer shows in the sanitizer build.
    g_pixels.assign(pixels, pixels + pixelBytes);
    g_pixelBytes = pixelBytes;
    const int args[5] = {width, height, ppi, depth, paddedRows};
    std::memcpy(g_args, args, sizeof args);
    ++g_calls;
  }
  return RealFn<PFN_vlfeatlib_compress_raw>("vlfeatlib_compress_raw")(pixels, pixelBytes, width, height, ppi, depth,
                                                                       paddedRows);
}
SPY_EXPORT int vlfeatlib_expand_raw(const unsigned char* stream, unsigned int streamBytes, int unpaddedRows, int* width,
                                    int* height, int* depth, int* ppi) {
  return RealFn<PFN_vlfeatlib_expand_raw>("vlfeatlib_expand_raw")(stream, streamBytes, unpaddedRows, width, height,
                                                                   depth, ppi);
}
SPY_EXPORT int vlfeatlib_get_processed_data(unsigned char* buffer, unsigned int* length) {
  return RealFn<PFN_vlfeatlib_get_processed_data>("vlfeatlib_get_processed_data")(buffer, length);
}
SPY_EXPORT int vlfeatlib_finish_compression(void) {
  return RealFn<PFN_vlfeatlib_finish_compression>("vlfeatlib_finish_compression")();
}

// The last compress_raw call: its pixel bytes (copied into pixels when it is large
// enough), args {width, height, ppi, depth, padded rows}; returns the number of calls.
SPY_EXPORT int vlfeatlib_spy_last_compress(unsigned char* pixels, unsigned int capacity, unsigned int* pixelBytes,
                                           int* args) {
  std::lock_guard<std::mutex> g(g_lock);
  *pixelBytes = g_pixelBytes;
  std::memcpy(args, g_args, sizeof g_args);
  if (pixels && capacity >= g_pixels.size()) std::memcpy(pixels, g_pixels.data(), g_pixels.size());
  return g_calls;
}
