// A 400 x 500 composite image (200,000 bytes) from a reader behind the device-service
// stand-in, through TransportSE and through the call layer, against the floor: a bare
// Unix-socket round trip of the same request and reply bytes in the same run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "benchroot.h"
#include "vlvcomdev/v100/tests/lumisvc.h"
#include "vlv100/calls.h"
#include "vlv100/command.h"
#include "vlv100/transport.h"
#include "vlplatform/streamio.h"

namespace {

using namespace vl::v100;
using vl::io::ReadFull;
using vl::io::SendFull;

// The pixel payload of one composite-image reply, 400 x 500 = 200,000 bytes; bytes processed
// counts only this payload, so all three benchmarks report comparable throughput whatever the
// prefix and header add.
constexpr size_t kImage = 400 * 500;


// One service with one reader, shared by the benchmarks that need it.
struct Bed {
  vlbench::BenchRoot root{"v100transport"};
  std::unique_ptr<v100test::LumiService> svc;
  Bed() {
    svc = std::make_unique<v100test::LumiService>(root.Path(), std::vector<std::string>{"kind=3"});
    if (svc->ready()) svc->Control("reader 0 touch gen=1,1");
  }
  static Bed& Get() {
    // Built on the first Get and shared by both reader benchmarks until exit; a failed start is
    // not retried.
    static Bed bed;
    return bed;
  }
};

void BM_ImageThroughTransportSE(benchmark::State& state) {
  Bed& bed = Bed::Get();
  if (!bed.svc->ready()) return state.SkipWithError("service stand-in did not start");
  V100DeviceEntry e = V100DeviceEntry::Make();
  // The handler instance is released right after the lookup; from then on only the local entry e
  // is used, through h.entry, so e must outlive every use of t and h.
  if (V100DeviceHandler::GetInstance()->GetDevice(0, &e) != 0) return state.SkipWithError("no reader");
  V100DeviceHandler::ReleaseInstance();
  V100DeviceHandle h;
  h.entry = &e;
  TransportSE t;
  if (t.Open(&h) != 0) return state.SkipWithError("open failed");
  Atomic_Get_Composite_Image ask;
  const uint8_t* req;
  uint32_t n;
  ask.BuildRequest(&req, &n);
  std::vector<uint8_t> reply(kMaxReply);
  for (auto _ : state) {
    // Reset every pass because Transact takes the buffer capacity in got and writes the received
    // length back into it.
    uint32_t got = kMaxReply;
    // A reply shorter than the 200,000 pixel bytes cannot hold the image, so it counts as a failed
    // exchange.
    if (!t.Transact(&h, req, n, reply.data(), &got) || got < kImage) return state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage));
  t.Close(&h);
}
BENCHMARK(BM_ImageThroughTransportSE)->UseRealTime();

void BM_ImageThroughCallLayer(benchmark::State& state) {
  Bed& bed = Bed::Get();
  if (!bed.svc->ready()) return state.SkipWithError("service stand-in did not start");
  V100DeviceHandle h;
  if (V100_Open(&h) != 0) return state.SkipWithError("open failed");
  std::vector<uint8_t> image(kImage);
  for (auto _ : state) {
    uint32_t value = 0, size = 0;
    if (V100_Get_Composite_Image(&h, image.data(), image.size(), &value, &size) != 0 || size != kImage)
      return state.SkipWithError("call failed");
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage));
  V100_Close(&h);
}
BENCHMARK(BM_ImageThroughCallLayer)->UseRealTime();

// The floor: the same request and reply bytes over one Unix stream socket pair, the far
// end a thread that answers each request with a ready reply.
void BM_BareUnixRoundTrip(benchmark::State& state) {
  Atomic_Get_Composite_Image ask;
  const uint8_t* req;
  uint32_t n;
  ask.BuildRequest(&req, &n);
  Atomic_Get_Composite_Image reader;
  std::vector<uint8_t> pixels(kImage, 0x5A);
  reader.SetU32(true, 0, 0);
  reader.SetPiece(true, 1, pixels.data(), pixels.size());
  const uint8_t* rep;
  uint32_t m;
  reader.BuildResponse(&rep, &m);
  // The framed reply, a length prefix and then the response bytes, is built once so that the far
  // end only sends.
  std::vector<uint8_t> answer(kPrefixSize + m);
  PutPrefix(answer.data(), m);
  std::memcpy(answer.data() + kPrefixSize, rep, m);
  const size_t request_size = kPrefixSize + n;

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
  std::thread far([&] {
    std::vector<uint8_t> in(request_size);
    // Each request is read as exactly request_size bytes; the loop ends when ReadFull returns
    // anything but 1, which happens after the shutdown below.
    while (ReadFull(sv[1], in.data(), in.size()) == 1 && SendFull(sv[1], answer.data(), answer.size())) {
    }
  });
  std::vector<uint8_t> out(kPrefixSize + n), reply(kMaxReply);
  PutPrefix(out.data(), n);
  std::memcpy(out.data() + kPrefixSize, req, n);
  for (auto _ : state) {
    uint8_t prefix[kPrefixSize];
    // Reads the prefix first, then exactly the length it announces, into a buffer of kMaxReply
    // bytes.
    if (!SendFull(sv[0], out.data(), out.size()) || ReadFull(sv[0], prefix, kPrefixSize) != 1 ||
        ReadFull(sv[0], reply.data(), PrefixLength(prefix)) != 1)
      return state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage));
  ::shutdown(sv[0], SHUT_RDWR);
  // The shutdown makes the far thread's pending ReadFull fail, so this join returns; the sockets
  // are closed only after the join, because the thread still uses sv[1].
  far.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_BareUnixRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
