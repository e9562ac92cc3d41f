// GetCardID through the access classes against a bare transmit of the same APDU to
// pcsc-lite, both through one private pcscd and the same virtual card.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "cardstokens/scardapi/pcscnative.h"
#include "cardstokens/include/scardapih.h"
#include "vlplatform/text.h"
#include "vltest/pcscd.h"
#include "vltest/root.h"

namespace {

// Members are built in declaration order, so root exists before pcscd takes its subfolder; they
// are destroyed in reverse, so the helper is destroyed before the card and the daemon.
struct Rig {
  vltest::PrivateRoot root;
  vltest::Pcscd pcscd{root.Sub("pcscd")};
  vltest::VirtualCard card{{0x3B, 0x80, 0x80, 0x01, 0x01}};
  CSCardAPIAdvHelper helper;
  bool ok = false;

  Rig() {
    card.SetResponse({0xFF, 0xCA, 0x00, 0x00, 0x00}, {0x04, 0x11, 0x22, 0x33, 0x90, 0x00});
    // Each step relies on the one before it, and && stops at the first failure, leaving ok false
    // so both benchmarks skip.
    ok = pcscd.Start() && card.Insert(pcscd.Port(0)) && pcscd.WaitCard(pcscd.Reader(0), true) &&
         CSCardAPIHelper::LoadAPI() && helper.Initialize() &&
         helper.OpenCard(vl::W(pcscd.Reader(0)).c_str(), SCARD_PROTOCOL_T1) == 0;
  }
  ~Rig() { helper.Terminate(); }
};

// One rig shared by both benchmarks, built on first use by TheRig.
std::unique_ptr<Rig> g_rig;

Rig& TheRig() {
  if (!g_rig) g_rig = std::make_unique<Rig>();
  return *g_rig;
}

void BM_GetCardID(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no pcscd with a virtual card");
    return;
  }
  BYTE id[64];
  DWORD size = 0;
  for (auto _ : state) {
    // A failed call ends the loop, because a skipped benchmark's remaining iterations must not
    // run.
    if (rig.helper.GetCardID(id, &size) != S_OK) {
      state.SkipWithError("GetCardID failed");
      break;
    }
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_GetCardID)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The limit: pcsc-lite's SCardTransmit of the same APDU on the same connection.
void BM_BareTransmit(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no pcscd with a virtual card");
    return;
  }
  // The same command the card was told to answer in Rig(), so both benchmarks time the same
  // exchange.
  const uint8_t apdu[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
  uint8_t response[128];
  for (auto _ : state) {
    // Set on every pass, so each call starts with the full buffer size, whatever an earlier call
    // left in n.
    uint32_t n = sizeof response;
    if (vlpcsc::Transmit(rig.helper.CardHandle(), SCARD_PROTOCOL_T1, apdu, sizeof apdu, response, &n) != 0) {
      state.SkipWithError("transmit failed");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareTransmit)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_rig.reset();  // stops the daemon
  return 0;
}
