// The channel's server path for one 200,000-byte event message: split into chunks, put
// together again and read, against one memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "remote/vlremotedev/src/vlchnl.h"
#include "vlcommon/operevent.h"

namespace {

constexpr size_t kImage = 200000;

std::vector<BYTE> EventMessage() {
  std::vector<BYTE> image(kImage);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i * 31);
  VL_OPER_EVENT h{};
  h.uGroup = 3;
  VL_EVPARAM p{};
  p.EvParamID = 1;
  p.EvValue.SetBlob(static_cast<DWORD>(image.size()), image.data());
  CVLOperEvent ev(&h, 1, &p);
  CHeapBlob enc, msg;
  ev.Encode(&enc);
  VlChnlBuildMessage(VLCHNL_MSG_EVENT, &enc, msg);
  return std::vector<BYTE>(msg.pbData, msg.pbData + msg.cbData);
}

void BM_SplitAssembleDecode(benchmark::State& state) {
  const std::vector<BYTE> msg = EventMessage();
  for (auto _ : state) {
    CVLChnlAssembler assembler;
    ULONG type = 0;
    CHeapBlob payload;
    VlChnlSplit(msg.data(), static_cast<ULONG>(msg.size()), [&](const BYTE* chunk, ULONG n) {
      assembler.Feed(chunk, n, [&](std::vector<BYTE>&& m) {
        VlChnlReadMessage(m.data(), static_cast<ULONG>(m.size()), type, payload);
      });
      return true;
    });
    benchmark::DoNotOptimize(payload.cbData);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_SplitAssembleDecode);

// The bare limit: one copy of the message.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<BYTE> msg = EventMessage();
  std::vector<BYTE> out(msg.size());
  for (auto _ : state) {
    std::memcpy(out.data(), msg.data(), msg.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
