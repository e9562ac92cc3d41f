// The library's C calls over the codec; the state of a compression run is per thread.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "vlplatform/threadslot.h"

#include "vlfeatlib/vlfeatlib.h"
#include "wsq_codec.h"

#define VL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Per-thread compression state; result holds the output of the last compress or expand call.
struct Run {
  // 75 becomes 0.75 bits per pixel through the division by 100 in vlfeatlib_compress_raw.
  int rate = 75;  // hundredths of a bit per pixel until set
  std::vector<uint8_t> result;
};
// Runs are owned here and found through the calling thread's slot, so that nothing of this
// module stays in a thread's TLS after unload. A slot is trusted only when its run is one
// of ours and was made by this thread: a slot left over from an earlier load of the module
// can point anywhere.
struct Owned {
  std::unique_ptr<Run> run;
  std::thread::id owner;
};
std::mutex g_runsLock;
std::unordered_map<Run*, Owned> g_runs;
// Only the address of this variable serves as the slot key.
const char kRunKey = 0;

// The slot value is used only after it is found in g_runs with this thread as owner; any other
// value is cleared from the slot and never dereferenced.
Run* CurrentRun() {
  void* p = vl::ThreadSlot(&kRunKey);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> l(g_runsLock);
  auto it = g_runs.find(static_cast<Run*>(p));
  if (it == g_runs.end() || it->second.owner != std::this_thread::get_id()) {
    vl::ThreadSlot(&kRunKey) = nullptr;
    return nullptr;
  }
  return it->second.run.get();
}

// The slot is cleared first; erasing the map entry then destroys the Run through its unique_ptr.
void EndRun() {
  Run* run = CurrentRun();
  vl::ThreadSlot(&kRunKey) = nullptr;
  if (!run) return;
  std::lock_guard<std::mutex> l(g_runsLock);
  g_runs.erase(run);
}

// Row bytes rounded up to a multiple of 4: width 33 at depth 8 gives (264+31)/32*4 = 36.
size_t PaddedRow(int width, int depth) { return ((size_t(width) * size_t(depth) + 31) / 32) * 4; }

int FromStatus(vlwsq::Status s) {
  switch (s) {
    case vlwsq::Status::Ok: return VLFEATLIB_OK;
    case vlwsq::Status::BadArgument: return VLFEATLIB_E_ARGUMENT;
    default: return VLFEATLIB_E_STREAM;
  }
}

// Turns exceptions into return codes so none crosses the C boundary; allocation failure has its
// own code.
template <class F>
int Guard(F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return VLFEATLIB_E_NO_MEMORY;
  } catch (...) {
    return VLFEATLIB_E_ARGUMENT;
  }
}

}  // namespace

VL_EXPORT int vlfeatlib_start_compression(void) {
  return Guard([] {
    // Starting again drops this thread's earlier run and its result.
    EndRun();
    auto run = std::make_unique<Run>();
    Run* p = run.get();
    {
      std::lock_guard<std::mutex> l(g_runsLock);
      g_runs.emplace(p, Owned{std::move(run), std::this_thread::get_id()});
    }
    vl::ThreadSlot(&kRunKey) = p;
    return VLFEATLIB_OK;
  });
}

VL_EXPORT int vlfeatlib_set_wsq_bitrate(int rate, int reserved) {
  Run* run = CurrentRun();
  // 1..800 hundredths, that is 0.01 to 8 bits per pixel, the upper end matching the encoder's
  // limit.
  if (!run || rate <= 0 || rate > 800 || reserved != 0) return VLFEATLIB_E_ARGUMENT;
  run->rate = rate;
  return VLFEATLIB_OK;
}

VL_EXPORT int vlfeatlib_compress_raw(const unsigned char* pixels, unsigned int pixelBytes, int width, int height,
                                     int ppi, int depth, int paddedRows) {
  return Guard([&] {
    Run* run = CurrentRun();
    if (!run) return VLFEATLIB_E_ARGUMENT;
    // Cleared before the argument checks, so a failed call leaves no earlier output for
    // vlfeatlib_get_processed_data.
    run->result.clear();
    if (!pixels || depth != 8 || (paddedRows != 0 && paddedRows != 1) || width <= 0 || height <= 0)
      return VLFEATLIB_E_ARGUMENT;
    size_t stride = paddedRows ? PaddedRow(width, depth) : size_t(width);
    // Width 100 with padded rows needs a stride of 100 (already a multiple of 4); height 50 then
    // needs at least 5000 bytes.
    if (pixelBytes < stride * size_t(height)) return VLFEATLIB_E_ARGUMENT;
    vlwsq::EncodeOptions opt;
    opt.bitrate = run->rate / 100.0;
    opt.ppi = ppi;
    return FromStatus(vlwsq::Encode(pixels, width, height, stride, opt, run->result));
  });
}

VL_EXPORT int vlfeatlib_expand_raw(const unsigned char* stream, unsigned int streamBytes, int unpaddedRows,
                                   int* width, int* height, int* depth, int* ppi) {
  return Guard([&] {
    Run* run = CurrentRun();
    if (!run) return VLFEATLIB_E_ARGUMENT;
    run->result.clear();
    if (!stream || (unpaddedRows != 0 && unpaddedRows != 1)) return VLFEATLIB_E_ARGUMENT;
    vlwsq::Image img;
    int rc = FromStatus(vlwsq::Decode(stream, streamBytes, img));
    if (rc != VLFEATLIB_OK) return rc;
    // 1 returns rows of width bytes; 0 pads each row to a multiple of 4 with zero bytes.
    if (unpaddedRows) {
      run->result = std::move(img.pixels);
    } else {
      size_t stride = PaddedRow(img.width, 8);
      run->result.assign(stride * size_t(img.height), 0);
      for (int y = 0; y < img.height; ++y)
        std::memcpy(&run->result[stride * size_t(y)], &img.pixels[size_t(img.width) * size_t(y)], size_t(img.width));
    }
    // Each output pointer is optional.
    if (width) *width = img.width;
    if (height) *height = img.height;
    if (depth) *depth = 8;
    if (ppi) *ppi = img.ppi;
    return VLFEATLIB_OK;
  });
}

// Called twice: with a null buffer it reports the size (0 without a run); then it copies. A buffer
// that is too small gives VLFEATLIB_E_BUFFER with *length unchanged.
VL_EXPORT int vlfeatlib_get_processed_data(unsigned char* buffer, unsigned int* length) {
  if (!length) return VLFEATLIB_E_ARGUMENT;
  Run* run = CurrentRun();
  size_t n = run ? run->result.size() : 0;
  if (!buffer) {
    *length = unsigned(n);
    return VLFEATLIB_OK;
  }
  // A buffer with no output to copy is an argument error.
  if (n == 0) return VLFEATLIB_E_ARGUMENT;
  if (*length < n) return VLFEATLIB_E_BUFFER;
  std::memcpy(buffer, run->result.data(), n);
  *length = unsigned(n);
  return VLFEATLIB_OK;
}

VL_EXPORT int vlfeatlib_finish_compression(void) {
  // Succeeds even when the thread has no run.
  EndRun();
  return VLFEATLIB_OK;
}
