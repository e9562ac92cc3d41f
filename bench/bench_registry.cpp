// The registry with one key of many values.
//
//   BM_ReadHive: a hive file read again and parsed (time per value at 10,000 and 100,000
//   values; the larger should stay within 1.5x per value of the smaller).
//   BM_ReadValue: one value read through an open key, the hive cached, at 1,000, 10,000
//   and 100,000 values (goal: 100,000 within 1.5x of 1,000).
//   BM_WriteValue: one value of that key changed, at the same sizes (goal: 100,000 within
//   2x of 1,000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "benchroot.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace {

// A machine hive whose key SOFTWARE\Many holds n DWORD values "Value0".."Value<n-1>" = 42.
std::string WriteHive(int n) {
  setenv("VL_BOOT_ID", "b", 1);
  const std::string dir = vl::paths::StateDir() + "/registry";
  std::filesystem::create_directories(dir + "/protected");
  std::filesystem::create_directories(dir + "/users");
  const std::string hive = dir + "/machine.reg";
  std::ofstream f(hive);
  f << "VLREG HIVE 1\n!gen 1\n!next 3\n!boot b\n\n[SOFTWARE]\n!id 1\n\n[SOFTWARE\\Many]\n!id 2\n";
  for (int i = 0; i < n; ++i) f << "\"Value" << i << "\"=dword:0000002a\n";
  return hive;
}

void BM_ReadHive(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  vlbench::BenchRoot root("vlbench");
  if (!root.Ok()) return state.SkipWithError("no private root");
  const std::string hive = WriteHive(n);
  int64_t tick = 0;
  for (auto _ : state) {
    // A new time stamp makes the process read the file again.
    struct timespec ts[2] = {{1000000 + ++tick, 0}, {1000000 + tick, 0}};
    utimensat(AT_FDCWD, hive.c_str(), ts, 0);
    vl::RegKey k;
    DWORD v = 0;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Many", vl::KEY_READ, k) != ERROR_SUCCESS ||
        k.QueryDword(u"Value" + std::u16string(u"0"), v) != ERROR_SUCCESS || v != 42)
      state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * n);  // values read per second
}
BENCHMARK(BM_ReadHive)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadValue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  vlbench::BenchRoot root("vlbench");
  if (!root.Ok()) return state.SkipWithError("no private root");
  WriteHive(n);
  vl::RegResetCache();
  vl::RegKey k;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Many", vl::KEY_READ, k) != ERROR_SUCCESS)
    return state.SkipWithError("open failed");
  // The last value: a scan would pass every other.
  const std::u16string name = u"VALUE" + vl::W(std::to_string(n - 1));
  for (auto _ : state) {
    DWORD v = 0;
    if (k.QueryDword(name, v) != ERROR_SUCCESS || v != 42) return state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadValue)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_WriteValue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  vlbench::BenchRoot root("vlbench");
  if (!root.Ok()) return state.SkipWithError("no private root");
  WriteHive(n);
  vl::RegResetCache();
  vl::RegKey k;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Many", vl::KEY_ALL_ACCESS, k) != ERROR_SUCCESS)
    return state.SkipWithError("open failed (run as the system account)");
  const std::u16string name = u"Value" + vl::W(std::to_string(n / 2));
  DWORD tick = 0;
  for (auto _ : state) {
    if (k.SetDword(name, ++tick) != ERROR_SUCCESS) return state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteValue)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
