// A composite-image reply of a 400 x 500 reader: built on the reader's side and parsed on
// the controller's, against the floor of one memcpy of the packet's bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vlv100/command.h"

namespace {

using namespace vl::v100;

constexpr size_t kImage = 400 * 500;

void BM_CompositeImageBuildParse(benchmark::State& state) {
  Atomic_Get_Composite_Image reader;
  std::vector<uint8_t> image(kImage);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 31);
  reader.SetU32(true, 0, 0);
  reader.SetPiece(true, 1, image.data(), image.size());
  Atomic_Get_Composite_Image controller;
  for (auto _ : state) {
    const uint8_t* p;
    uint32_t n;
    reader.BuildResponse(&p, &n);
    if (!controller.ParseResponse(p, n)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(controller.Piece(true, 1).data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage + 22));
}
BENCHMARK(BM_CompositeImageBuildParse);

void BM_MemcpyFloor(benchmark::State& state) {
  std::vector<uint8_t> src(kImage + 22, 0x5A), dst(kImage + 22);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyFloor);

}  // namespace

BENCHMARK_MAIN();
