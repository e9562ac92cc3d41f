// Readers and writers of the same names at once: one first load, and every answer is a
// value that was written.
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "vlserverinfo/tests/support/policytest.h"

using namespace vltest;

namespace {
class PolicyConcurrency : public PolicyTest {};
}  // namespace

TEST_F(PolicyConcurrency, ReadersSeeWrittenValuesAfterOneLoad) {
  setenv("VL_REG_NOSYNC", "1", 1);  // locking is under test here, not durability
  TraceOn();
  SetDword(Source::Of(Source::Gpo), u"FromGpo", 11);
  SetDword(Source::Of(Source::Local), u"SharedA", 1);
  SetDword(Source::Of(Source::Local), u"SharedB", 1);
  StopHost();  // a provider that has not loaded yet, tracing from its start
  StartHost();

  constexpr int kReaders = 8, kWriters = 2, kReads = 150, kWrites = 40;
  std::barrier start(kReaders + kWriters);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  auto system = SystemCaller();
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto scope = As(system);
      start.arrive_and_wait();
      for (int i = 0; i < kWrites; ++i) {
        // Writer w writes values 100*w+i; both write both names.
        if (info_->SetItemLong(i % 2 ? u"SharedA" : u"SharedB", 100 * (w + 1) + i) != S_OK) ++bad;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kReads; ++i) {
        LONG v = -1;
        HRESULT hr = info_->GetItemLong(i % 3 == 0 ? u"FromGpo" : i % 3 == 1 ? u"SharedA" : u"SharedB", &v);
        bool ok = i % 3 == 0 ? (hr == S_OK && v == 11)
                             : (hr == S_FALSE && (v == 1 || (v >= 100 && v < 100 + kWrites) || (v >= 200 && v < 200 + kWrites)));
        if (!ok) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  unsetenv("VL_REG_NOSYNC");
  EXPECT_EQ(bad.load(), 0);
  int loads = 0;
  for (const auto& r : ProviderTrace())
    if (r.find("Calling LoadAll...") != std::string::npos) ++loads;
  EXPECT_EQ(loads, 1);
}
