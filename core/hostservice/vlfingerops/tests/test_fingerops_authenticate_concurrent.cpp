// Verifications at once with the real engine: two of one capture, of which one succeeds,
// and sixteen users, each with its own print or an impostor's.
#include <atomic>
#include <thread>

#include "authenticatetest.h"

namespace fotest {
namespace {

TEST_F(AuthenticateTest, OneCaptureGivesOneSuccessUnderRace) {
  Enrol(u"alice", {{1, 7101}, {6, 7106}});
  Capturer capture(*this);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const DWORD h = capture.Take(7106, kCaptureImpression + round % 2);
    std::atomic<int> successes{0}, go{0};
    std::vector<HRESULT> results(2, E_FAIL);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        while (go.load() == 0) std::this_thread::yield();
        Outcome o = Authenticate(h, u"alice");
        results[t] = o.hr;
        if (o.hr == S_OK) {
          EXPECT_FALSE(o.payload.empty());
          ++successes;
        } else {
          EXPECT_TRUE(o.payload.empty());
        }
      });
    }
    go = 1;
    for (auto& t : threads) t.join();
    EXPECT_EQ(successes.load(), 1) << std::hex << results[0] << " " << results[1];
  }
}

TEST_F(AuthenticateTest, SixteenUsersAtOnce) {
  constexpr int kUsers = 16;
  SetPolicy(u"NetworkSupport", 0);
  std::vector<uint64_t> prints;
  for (int i = 0; i < kUsers; ++i) prints.push_back(7200u + i);
  PrepareCaptures(prints, {1, 2, 3, kCaptureImpression});
  std::vector<std::u16string> names;
  std::vector<Bytes> payloads;
  for (int i = 0; i < kUsers; ++i) {
    names.push_back(u"user" + vl::W(std::to_string(i)));
    payloads.push_back(Enrol(names.back().c_str(), {{LONG(i % 10), 7200u + i}}));
  }
  Capturer capture(*this);
  // Each user presents its own print (even) or the next user's (odd: an impostor).
  std::vector<Bytes> captured;
  for (int i = 0; i < kUsers; ++i) captured.push_back(StoreBytes(capture.Take(7200u + (i % 2 ? (i + 1) % kUsers : i))));
  std::vector<DWORD> handles;
  for (const auto& c : captured) handles.push_back(StoreAdd(c));
  std::vector<Outcome> got(kUsers);
  std::vector<std::thread> threads;
  std::atomic<int> go{0};
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      while (go.load() == 0) std::this_thread::yield();
      got[i] = Authenticate(handles[i], names[i].c_str());
    });
  }
  go = 1;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE(i);
    if (i % 2) {
      EXPECT_EQ(got[i].hr, kLogonDenied);
    } else {
      EXPECT_EQ(got[i].hr, S_OK);
      EXPECT_EQ(got[i].payload, payloads[i]);
    }
  }
}

}  // namespace
}  // namespace fotest
