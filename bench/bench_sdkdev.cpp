// A touch of a 400 x 500 image on a vlsdkdev reader to its event 9 at the event sink,
// against the bare limit in the same run: two copies of the image bytes (the raw capture
// and the controller sample each need one).
//
//   Touch: the simulated driver holds a touch for every capture, so the reader's
//   operation thread captures without pause; a touch is one capture, from the driver's
//   copy into the capture buffer to event 9 at the sink (conversion, header, sample
//   encoding and events 4 and 7 included). One iteration is a batch of kBatch touches:
//   the sink wakes the bench thread once a batch, so the wake, which belongs to the
//   bench and not to the path, is not paid per touch. Counters: touch, the real time of
//   one touch; op_cpu, the operation thread's CPU time for one (steadier than real time
//   on a loaded machine).
//   TwoCopies: two memcpy of the 200000 pixel bytes.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "benchroot.h"
#include "touchsink.h"
#include "vlplatform/paths.h"

namespace {

using vlbench::kHeight;
using vlbench::kWidth;

struct Environment {
  vlbench::BenchRoot root{"vlsdkbench"};
  Environment() {
    std::string lib = VL_SIMDRIVER_5000;
    setenv("VL_MODULE_DIR", lib.substr(0, lib.rfind('/')).c_str(), 1);
  }
} g_environment;

void BM_Touch(benchmark::State& state) { vlbench::SdkTouch(state, g_environment.root.Path()); }

void BM_TwoCopies(benchmark::State& state) { vlbench::TwoCopies(state); }

}  // namespace

BENCHMARK(BM_TwoCopies)->UseRealTime();
BENCHMARK(BM_Touch)->UseRealTime();
BENCHMARK_MAIN();
