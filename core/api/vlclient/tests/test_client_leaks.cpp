// The host's memory under repeated calls of a client process: contexts created and
// destroyed, attributes read, user information read. The user database keeps no growing
// record of the calls; after a warm-up, 50,000 context cycles and 10,000 calls of each other
// kind leave the host's heap in use within 1 MiB. The figures of every kind are printed.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "authtest.h"
#include "vlclient/tests/modules/clientcomps.h"
#include "vlinterfaces/serverinfo.h"

namespace {

using cltest::ClientPeer;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The bytes the allocator has handed out and not had back, in every arena of this process
// (the host runs in it). Unlike the resident size it does not move with how many arenas
// and pages concurrent threads happen to touch under load.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The resident bytes of this process.
size_t ResidentBytes() {
  unsigned long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

class ClientLeaksTest : public cltest::AuthTest {
 protected:
  void AddComponents() override {
    AuthTest::AddComponents();
    AddSystem(u"VLTestPolicy", CLSID_VLTestPolicy, cltest::kTestComps);
    AddSystem(u"CServerInfo", CLSID_ServerInfo, vl::paths::ModuleDir() + "/libvlserverinfo.so");
  }
};

TEST_F(ClientLeaksTest, RepeatedCallsKeepTheHostsMemoryFlat) {
  ClientPeer c;
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  ASSERT_EQ(c.Do("putattr alice 3 color 0 0 s blue"), "putattr 0x00000000");
  fake_->Script("GetRecord", S_OK, "", 2);

  // A batch is one request to the peer, answered within its wait (30 s) also under
  // AddressSanitizer on a loaded machine.
  constexpr int kBatch = kSanitized ? 2000 : 5000;
  struct Kind {
    const char* name;
    const char* command;
    const char* answer;  // the start of every call's answer
    int batches;
    bool flat;  // the heap in use is held to 1 MiB
  } kinds[] = {
      {"contexts", "ctxcycle alice 3", "ctx 0x00000000 ctxdestroy 0x00000000", 10, true},
      {"attributes", "attr alice 3 color", "attr 0x00000000 bstr:blue", 2, true},
      {"user information", "userinfo alice 3 4", "userinfo 0x00000000 ", 2, true},
  };
  const std::string all = "repeat " + std::to_string(kBatch) + " ";
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // Under AddressSanitizer only the bounded tables are checked (below): enough calls of
    // all kinds together to pass the history's bound, not the 50,000 the heap is held over.
    const int batches = kSanitized ? std::min(k.batches, 2) : k.batches;
    const std::string command = "repeat " + std::to_string(kBatch) + " " + k.command;
    std::string answer = c.Do(command);  // warm-up: caches, pools and arenas settle
    ASSERT_EQ(answer.rfind(all + k.answer, 0), 0u) << answer;
    const size_t before = ResidentBytes(), heapBefore = HeapInUse();
    for (int i = 0; i < batches; ++i) {
      answer = c.Do(command);
      ASSERT_EQ(answer.rfind(all + k.answer, 0), 0u) << answer;
    }
    const long grown = static_cast<long>(ResidentBytes()) - static_cast<long>(before);
    const long heapGrown = static_cast<long>(HeapInUse()) - static_cast<long>(heapBefore);
    const double per = 10000.0 / (kBatch * batches) / 1e6;
    std::printf("%s: resident %+.3f MB, heap in use %+.3f MB per 10,000 calls (%+ld and %+ld bytes over %d calls)\n",
                k.name, grown * per, heapGrown * per, grown, heapGrown, kBatch * batches);
    // The database's record of calls is bounded (the shipped build keeps none).
    std::vector<OutsideCall> calls;
    ASSERT_EQ(fake_->History(calls), S_OK);
    EXPECT_LE(calls.size(), kOutsideHistoryLimit);
    // What the host keeps is held to 1 MiB by the allocator's own count: the resident size
    // also moves with arenas and pages that threads touch under load (printed above).
    // Under AddressSanitizer freed memory waits in its quarantine, so neither says anything
    // about leaks there; the bounded tables above still hold.
    if (k.flat && !kSanitized) {
      EXPECT_LT(heapGrown, 1l << 20);
    }
  }
  c.Say("term");
}

}  // namespace
