// Shared parts of the touch benchmarks (a touch on a reader to its event 9 at the event
// sink): the batch counter and sink, which count event 9 and, at the end of every batch
// of kBatch images, note the count with the delivering thread's CPU time and wake the
// bench thread (so the wake, which belongs to the bench, is paid once a batch); the
// measuring loop with its counters (touch: real time of one touch; op_cpu: the delivering
// thread's CPU time for one); the 400 x 500 touch image; the bare limit (two copies of
// its bytes); and the vlsdkdev touch, which other controllers' benchmarks run beside
// their own in the same run.
#pragma once
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "vlcommon/datacallback.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/comobj.h"
#include "vlplatform/paths.h"
#include "vlsdkdev/src/sdkmanager.h"

namespace vlbench {

constexpr unsigned kBatch = 64;
constexpr uint32_t kWidth = 400, kHeight = 500;

inline int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Counts images on the delivering thread; at the end of every batch notes the count with
// that thread's CPU time and wakes the bench thread.
class TouchBatches {
 public:
  struct Mark {
    uint64_t images = 0;
    int64_t cpuNs = 0;
  };
  std::counting_semaphore<1 << 20> batches{0};

  // One image more (the delivering thread only).
  void Count() {
    if (++m_images % kBatch) return;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_mark = Mark{m_images, ThreadCpuNs()};
    }
    batches.release();
  }
  Mark LastMark() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_mark;
  }

 private:
  uint64_t m_images = 0;  // the delivering thread only
  std::mutex m_lock;
  Mark m_mark;
};

// Counts event 9 in batches.
class CBenchSink : public vl::ComClass<CBenchSink, IVLDataCallback> {
 public:
  TouchBatches counter;

  HRESULT OnEvent(const VL_OPER_EVENT* h, ULONG, const VL_EVPARAM*) override {
    if (h->uGroup == EVGROUP_DEVICE && h->uType == AD_FPEVENT_FINGERPRINT_TRANSFERRED) counter.Count();
    return S_OK;
  }
};

// A binary PGM of the touch image at path.
inline void WriteTouchPgm(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << kWidth << " " << kHeight << "\n255\n";
  std::vector<char> pixels(kWidth * kHeight);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7);
  f.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
}

// The control call of a simulated library loaded in this process.
inline std::string Control(const std::string& path, const char* entry, const std::string& command) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return "<not loaded>";
  auto fn = reinterpret_cast<int (*)(const char*, char*, uint32_t)>(dlsym(h, entry));
  char reply[512] = "";
  if (fn) fn(command.c_str(), reply, sizeof reply);
  dlclose(h);
  return reply;
}

// Waits (up to 5 s) until the manager has a reader.
inline bool WaitReader(IADDeviceManager2* manager) {
  ULONG readers = 0;
  for (int i = 0; i < 5000 && readers == 0; ++i) {
    manager->GetDeviceCount(0xFFFFFFFF, &readers);
    if (!readers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return readers != 0;
}

// The measuring loop once touches flow: the first batch makes the buffers, then one
// iteration per batch.
inline void MeasureTouches(benchmark::State& state, TouchBatches& counter) {
  counter.batches.acquire();
  const TouchBatches::Mark first = counter.LastMark();
  for (auto _ : state) counter.batches.acquire();
  const TouchBatches::Mark last = counter.LastMark();
  state.counters["touch"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (last.images > first.images)
    state.counters["op_cpu"] = static_cast<double>(last.cpuNs - first.cpuNs) * 1e-9 /
                               static_cast<double>(last.images - first.images);
}

// The bare limit: two copies of the image bytes (the raw capture and the controller
// sample each need one).
inline void TwoCopies(benchmark::State& state) {
  std::vector<uint8_t> from(kWidth * kHeight, 7), raw(from.size()), sample(from.size());
  for (auto _ : state) {
    std::memcpy(raw.data(), from.data(), from.size());
    benchmark::ClobberMemory();
    std::memcpy(sample.data(), raw.data(), raw.size());
    benchmark::ClobberMemory();
  }
}

// The vlsdkdev touch: the simulated driver (VL_MODULE_DIR) holds a touch for every
// capture, so the reader's operation thread captures without pause.
inline void SdkTouch(benchmark::State& state, const std::string& rootPath) {
  const std::string serial = "{BE4C5D00-0001-4000-8000-000000000001}";
  vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700);
  std::ofstream(vl::paths::StateDir() + "/simreader/vlreaderdrv5000.script") << "attach pid=000e serial=" << serial << "\n";
  const std::string pgm = rootPath + "/touch.pgm";
  WriteTouchPgm(pgm);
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
  const char* dir = std::getenv("VL_MODULE_DIR");
  const std::string lib = std::string(dir ? dir : "") + "/libvlreaderdrv5000.so";
  auto sim = [&](const std::string& c) { return Control(lib, "vlsimdrv_control", c); };
  if (!WaitReader(manager.Get()) || sim("wait-capture") != "OK" || sim("touch file=" + pgm + " count=1000000") != "OK") {
    state.SkipWithError("no reader");
    return;
  }
  MeasureTouches(state, sink->counter);
  sim("lift");
  manager.Reset();
}

}  // namespace vlbench
