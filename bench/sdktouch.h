// The touch of a vlsdkdev reader, from the driver's copy to event 9 at the event sink,
// shared by the benchmarks that compare against it (see bench_sdkdev.cpp).
#pragma once
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "benchroot.h"
#include "vlplatform/paths.h"
#include "vlsdkdev/src/sdkmanager.h"

namespace vlbench::sdktouch {


// The touch image: 400×500 8-bit pixels, 200000 bytes.
constexpr uint32_t kWidth = 400, kHeight = 500;

// One iteration spans kBatch images, so the semaphore wake is paid once per 64 images rather than
// per image.
constexpr unsigned kBatch = 64;

// CPU time of the calling thread; called inside OnEvent it measures the thread delivering the
// events.
inline int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Counts images; at the end of every batch notes the count with the operation thread's
// CPU time and wakes the bench thread.
class CBenchSink : public vl::ComClass<CBenchSink, IVLDataCallback> {
 public:
  struct Mark {
    uint64_t images = 0;
    int64_t cpuNs = 0;
  };
  // Released once per finished batch and acquired once per benchmark iteration; up to 1<<20
  // finished batches can wait.
  std::counting_semaphore<1 << 20> batches{0};

  HRESULT OnEvent(const VL_OPER_EVENT* h, ULONG, const VL_EVPARAM*) override {
    if (h->uGroup != EVGROUP_DEVICE || h->uType != AD_FPEVENT_FINGERPRINT_TRANSFERRED) return S_OK;
    // Returns for every image except each 64th: at the 64th, 64 % 64 is 0, so a mark is taken.
    if (++m_images % kBatch) return S_OK;
    {
      std::lock_guard<std::mutex> g(m_lock);
      // Written under the lock because the bench thread reads it through LastMark.
      m_mark = Mark{m_images, ThreadCpuNs()};
    }
    batches.release();
    return S_OK;
  }
  Mark LastMark() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_mark;
  }

 private:
  uint64_t m_images = 0;  // operation thread only
  std::mutex m_lock;
  Mark m_mark;
};

// Looks for the simulated driver beside the VL_SIMDRIVER_5000 library; RTLD_NOLOAD succeeds only
// if it is already loaded here, otherwise the reply is "<not loaded>". dlclose drops the reference
// this dlopen added, and the reply stays empty if the entry is missing.
inline std::string Sim(const std::string& command) {
  std::string lib = VL_SIMDRIVER_5000;
  std::string path = lib.substr(0, lib.rfind('/')) + "/libvlreaderdrv5000.so";
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return "<not loaded>";
  auto fn = reinterpret_cast<PFN_vlsimdrv_control>(dlsym(h, "vlsimdrv_control"));
  char reply[512] = "";
  if (fn) fn(command.c_str(), reply, sizeof reply);
  dlclose(h);
  return reply;
}

// The touch benchmark in a root whose folder is root (the library folder must hold the
// simulated reader driver).
inline void Touch(benchmark::State& state, const std::string& root) {
  const std::string serial = "{BE4C5D00-0001-4000-8000-000000000001}";
  vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700);
  std::ofstream(vl::paths::StateDir() + "/simreader/vlreaderdrv5000.script") << "attach pid=000e serial=" << serial << "\n";
  std::string pgm = root + "/touch.pgm";
  {
    std::ofstream f(pgm, std::ios::binary);
    f << "P5\n" << kWidth << " " << kHeight << "\n255\n";
    std::vector<char> pixels(kWidth * kHeight);
    // Pixel i is the low byte of i×7.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7);
    f.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  }
  vl::ComObject<CVlreaderdrvFPDeviceManager>* m = nullptr;
  vl::ComObject<CBenchSink>* s = nullptr;
  if (FAILED(vl::ComObject<CVlreaderdrvFPDeviceManager>::CreateInstance(&m)) ||
      FAILED(vl::ComObject<CBenchSink>::CreateInstance(&s))) {
    state.SkipWithError("set-up failed");
    return;
  }
  vl::ComPtr<vl::ComObject<CVlreaderdrvFPDeviceManager>> manager(m);
  vl::ComPtr<vl::ComObject<CBenchSink>> sink(s);
  manager->Init(static_cast<IVLDataCallback*>(sink.Get()));
  manager->DeviceAddedEx4(u"usb\\vid_2f70&pid_000e&rev_0001", u"USB\\VID_2F70&PID_000E\\{BE4C5D00-0001-4000-8000-000000000001}",
                          u"", &GUID_NULL);
  ULONG readers = 0;
  // Polls up to 5000 times with 1 ms sleeps, about 5 s, until a reader is counted.
  for (int i = 0; i < 5000 && readers == 0; ++i) {
    manager->GetDeviceCount(0xFFFFFFFF, &readers);
    if (!readers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!readers || Sim("wait-capture") != "OK" || Sim("touch file=" + pgm + " count=1000000") != "OK") {
    state.SkipWithError("no reader");
    return;
  }
  sink->batches.acquire();  // the first batch: buffers are made
  // Both marks come after the first batch, so buffer set-up stays out of op_cpu.
  const CBenchSink::Mark first = sink->LastMark();
  for (auto _ : state) sink->batches.acquire();
  const CBenchSink::Mark last = sink->LastMark();
  Sim("lift");
  manager.Reset();
  // iterations × 64 images as a rate, inverted to seconds per touch: 100 iterations in 0.64 s are
  // 6400 touches, 100 µs each.
  state.counters["touch"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // op_cpu is the delivering thread's CPU seconds per image between the two marks; the guard
  // avoids dividing by zero when no batch ended after the first.
  if (last.images > first.images)
    state.counters["op_cpu"] = static_cast<double>(last.cpuNs - first.cpuNs) * 1e-9 /
                               static_cast<double>(last.images - first.images);
}

}  // namespace vlbench::sdktouch
