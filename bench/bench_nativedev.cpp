// A touch of a 400 x 500 image on a vlnativedev reader to its event 9 at the event sink
// with the image converted, against the vlsdkdev touch (touchsink.h) and the bare limit
// (two copies of the image bytes) in the same run.
//
//   NativeTouch: the simulated native driver delivers one image notification after the
//   other from its event thread; a touch is one delivery, from the driver's callback
//   through the reader's event 9 (parameters and reader record) to the sink, which
//   converts the image as the multiplexor does (ConvertImage, FD_GetData). Batches of
//   kBatch touches as in the vlsdkdev benchmark; counters: touch (real time of one),
//   op_cpu (the event thread's CPU time for one).
//   SdkTouch: the vlsdkdev touch of bench_sdkdev. TwoCopies: two memcpy of the pixels.
// Goal: NativeTouch within 1.5 times SdkTouch.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "benchroot.h"
#include "touchsink.h"
#include "vlnativedev/src/nativedev.h"

namespace {

using vlbench::kHeight;
using vlbench::kWidth;

struct Environment {
  vlbench::BenchRoot root{"vlnativebench"};
  Environment() {
    std::string lib = VL_SIMDRIVER_5000;
    setenv("VL_MODULE_DIR", lib.substr(0, lib.rfind('/')).c_str(), 1);
  }
} g_environment;

// Counts converted images in batches.
class CNativeSink : public vl::ComClass<CNativeSink, IVLDataCallback> {
 public:
  vlbench::TouchBatches counter;
  IBISampleProcessor2* processor = nullptr;

  HRESULT OnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* params) override {
    if (h->uGroup != EVGROUP_DEVICE || h->uType != AD_FPEVENT_FINGERPRINT_TRANSFERRED || !count) return S_OK;
    ULONG cb = 0;
    BYTE* image = nullptr;
    if (FAILED(processor->ConvertImage(params[0].EvValue.blob.cbData, params[0].EvValue.blob.pbData, &cb, &image)))
      return S_OK;
    CoTaskMemFree(image);
    counter.Count();
    return S_OK;
  }
};

std::string NativeSim(const std::string& command) {
  return vlbench::Control(FDDriver().ControlPath(), "vlnativedrv_control", command);
}

void BM_NativeTouch(benchmark::State& state) {
  VLNativeLimits::settleMs = 1;
  vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700);
  std::ofstream(vl::paths::StateDir() + "/simreader/vlnativedrv.script")
      << "attach guid={BE4C5D00-0002-4000-8000-000000000002} size=" << kWidth << "x" << kHeight << "\n";
  vl::ComObject<CVLFPDeviceManager2>* m = nullptr;
  vl::ComObject<CNativeSink>* s = nullptr;
  if (FAILED(vl::ComObject<CVLFPDeviceManager2>::CreateInstance(&m)) ||
      FAILED(vl::ComObject<CNativeSink>::CreateInstance(&s))) {
    state.SkipWithError("set-up failed");
    return;
  }
  vl::ComPtr<vl::ComObject<CVLFPDeviceManager2>> manager(m);
  vl::ComPtr<vl::ComObject<CNativeSink>> sink(s);
  sink->processor = manager.Get();
  manager->Init(static_cast<IVLDataCallback*>(sink.Get()));
  ULONG readers = 0;
  if (FAILED(manager->LoadDriver()) || FAILED(manager->GetDeviceCount(0xFFFFFFFF, &readers)) || readers != 1 ||
      NativeSim("touch gen=1,1 count=100000000") != "OK") {
    state.SkipWithError("no reader");
    return;
  }
  vlbench::MeasureTouches(state, sink->counter);
  manager->UnloadDriver();
  manager.Reset();
}

void BM_SdkTouch(benchmark::State& state) { vlbench::SdkTouch(state, g_environment.root.Path()); }

void BM_TwoCopies(benchmark::State& state) { vlbench::TwoCopies(state); }

}  // namespace

BENCHMARK(BM_TwoCopies)->UseRealTime();
BENCHMARK(BM_SdkTouch)->UseRealTime();
BENCHMARK(BM_NativeTouch)->UseRealTime();
BENCHMARK_MAIN();
