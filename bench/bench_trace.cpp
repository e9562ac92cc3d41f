// Trace scope cost: open and close with tracing off (a cached flag test) and on (two
// records appended to the .trc3 file), against the floor of a raw write of the same
// record bytes to a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "benchroot.h"
#include "vlcommon/trace.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace {

constexpr char16_t kTracing[] = u"SOFTWARE\\Veltrane\\Tracing";

vlbench::BenchRoot g_root("vlbench");

void UseFreshRoot() {
  g_root.Renew();
  vl::RegResetCache();
  VLTraceNS::ResetForTests();
}

void BM_ScopeTracingOff(benchmark::State& state) {
  UseFreshRoot();  // no Tracing key: everything off
  { VL_TRACE_SCOPE("Bench::Warm"); }
  for (auto _ : state) {
    VL_TRACE_SCOPE("Bench::Scope");
    benchmark::DoNotOptimize(&_vlScope);
  }
}
BENCHMARK(BM_ScopeTracingOff);

void BM_ScopeTracingOn(benchmark::State& state) {
  UseFreshRoot();
  vl::RegKey k;
  if (vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kTracing, vl::KEY_ALL_ACCESS, k) != ERROR_SUCCESS) {
    state.SkipWithError("registry not writable");
    return;
  }
  k.SetDword(u"DoTrace", 1);
  k.SetString(u"TracePath", vl::W(g_root.Path() + "/trace"));
  { VL_TRACE_SCOPE("Bench::Warm"); }
  for (auto _ : state) {
    VL_TRACE_SCOPE("Bench::Scope");
    benchmark::DoNotOptimize(&_vlScope);
  }
  VLTraceNS::ReleaseOutputs();
  k.SetDword(u"DoTrace", 0);
  VLTraceNS::ResetForTests();
}
BENCHMARK(BM_ScopeTracingOn);

// The floor: the same two records (enter with the name, leave) written raw.
void BM_RawWriteOfSameRecords(benchmark::State& state) {
  std::string path = (g_root.Ok() ? g_root.Path() : std::string("/tmp")) + "/raw.bin";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open file");
    return;
  }
  const char name[] = "Bench::Scope";
  uint8_t enter[7 + sizeof name - 1];
  VLTraceNS::TraceRecord head{GetCurrentThreadId(), '>', static_cast<uint16_t>(sizeof name - 1)};
  std::memcpy(enter, &head, 7);
  std::memcpy(enter + 7, name, sizeof name - 1);
  VLTraceNS::TraceRecord leave{GetCurrentThreadId(), '<', 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(fd, enter, sizeof enter));
    benchmark::DoNotOptimize(write(fd, &leave, 7));
  }
  close(fd);
  unlink(path.c_str());
}
BENCHMARK(BM_RawWriteOfSameRecords);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
