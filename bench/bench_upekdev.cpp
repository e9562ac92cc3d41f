// A touch of a 400 x 500 image on a vlupekdev reader to its event 9 at the event sink,
// against the vlsdkdev touch of the same image in the same run (the same framework
// sample path; goal: within 1.5 times its time) and the bare limit, two copies of the
// image bytes.
//
//   UpekTouch: the simulated sensor library holds a touch for every grab, so the
//   reader's capture thread grabs without pause; a touch is one grab, from the library's
//   copy into its data block through the event queue to the manager's event thread and
//   event 9 at the sink (events 4 and 7, conversion, header and sample included). The
//   sensor is one of the older kind that grabs three quarters of its 534 x 667 window,
//   which is 400 x 500, and whose grabs read no policy. Batches and counters as in
//   bench_sdkdev (op_cpu: the event thread's CPU; the capture thread runs beside it).
//   SdkTouch: bench_sdkdev's touch.
//   TwoCopies: two memcpy of the 200000 pixel bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "benchroot.h"
#include "touchsink.h"
#include "vlplatform/paths.h"
#include "vlupekdev/src/upekmanager.h"

namespace {

using vlbench::kHeight;
using vlbench::kWidth;

struct Environment {
  vlbench::BenchRoot root{"vlupekbench"};
  Environment() {
    std::string lib = VL_TFM_LIBRARY;
    setenv("VL_MODULE_DIR", lib.substr(0, lib.rfind('/')).c_str(), 1);
  }
} g_environment;

void BM_UpekTouch(benchmark::State& state) {
  vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700);
  std::ofstream(vl::paths::StateDir() + "/simreader/libtfm.script")
      << "attach fw=0x02000000 size=534x667" << "\n";
  const std::string pgm = g_environment.root.Path() + "/touch.pgm";
  vlbench::WriteTouchPgm(pgm);
  vl::ComObject<CUpekPtFPDeviceManager>* m = nullptr;
  vl::ComObject<vlbench::CBenchSink>* s = nullptr;
  if (FAILED(vl::ComObject<CUpekPtFPDeviceManager>::CreateInstance(&m)) ||
      FAILED(vl::ComObject<vlbench::CBenchSink>::CreateInstance(&s))) {
    state.SkipWithError("set-up failed");
    return;
  }
  vl::ComPtr<vl::ComObject<CUpekPtFPDeviceManager>> manager(m);
  vl::ComPtr<vl::ComObject<vlbench::CBenchSink>> sink(s);
  manager->Init(static_cast<IVLDataCallback*>(sink.Get()));
  manager->DeviceAddedEx4(u"usb\\vid_147e&pid_2016&rev_0001", u"USB\\VID_147E&PID_2016\\1", u"", &GUID_NULL);
  const std::string lib = std::string(getenv("VL_MODULE_DIR")) + "/libtfm.so";
  auto tfm = [&](const std::string& c) { return vlbench::Control(lib, "vltfm_control", c); };
  if (!vlbench::WaitReader(manager.Get()) || manager->StartCapture(0xFFFFFFFF) != S_OK ||
      tfm("wait-capture") != "OK" || tfm("touch file=" + pgm + " count=100000") != "OK") {
    state.SkipWithError("no reader");
    return;
  }
  vlbench::MeasureTouches(state, sink->counter);
  manager->StopCapture(0xFFFFFFFF);
  manager.Reset();
}

void BM_SdkTouch(benchmark::State& state) { vlbench::SdkTouch(state, g_environment.root.Path()); }

void BM_TwoCopies(benchmark::State& state) { vlbench::TwoCopies(state); }

}  // namespace

BENCHMARK(BM_TwoCopies)->UseRealTime();
BENCHMARK(BM_SdkTouch)->UseRealTime();
BENCHMARK(BM_UpekTouch)->UseRealTime();
BENCHMARK_MAIN();
