// The journal reader over journal files made by systemd-journal-remote from export text.
#include <cerrno>
#include <filesystem>

#include "vlplatform/journal.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBase = 1700000000000000ull;  // some fixed time, in microseconds

class JournalTest : public vltest::RootTest {
 protected:
  // Entries {microseconds after kBase, identifier, message}; the last has SYSLOG_PID only.
  void MakeJournal(const std::vector<std::tuple<uint64_t, std::string, std::string>>& entries) {
    std::string text;
    int n = 0;
    for (const auto& [at, ident, message] : entries) {
      bool last = ++n == static_cast<int>(entries.size());
      text += "__REALTIME_TIMESTAMP=" + std::to_string(kBase + at) + "\n__MONOTONIC_TIMESTAMP=" + std::to_string(n) +
              "\n_BOOT_ID=00112233445566778899aabbccddeeff\nSYSLOG_IDENTIFIER=" + ident +
              (last ? "\nSYSLOG_PID=77" : "\n_PID=4242") + "\nPRIORITY=" + std::to_string(n) + "\nMESSAGE=" + message +
              "\n\n";
    }
    dir_ = root_ + "/journal";
    fs::create_directories(dir_);
    ASSERT_TRUE(vltest::WriteFile(root_ + "/entries.export", text));
    vltest::PeerOptions o;
    o.pipeStderr = true;
    vltest::PeerProcess p("/lib/systemd/systemd-journal-remote",
                          {"--output=" + dir_ + "/remote.journal", root_ + "/entries.export"}, o);
    vltest::PeerResult r = p.Communicate("", 60000);
    ASSERT_EQ(r.rc, 0) << r.err;
  }
  std::vector<vl::journal::Entry> Read(vl::journal::Query q, int want = 0) {
    std::vector<vl::journal::Entry> got;
    EXPECT_EQ(vl::journal::ReadEntries(q, [&](const vl::journal::Entry& e) { got.push_back(e); }), want);
    return got;
  }
  std::string dir_;
};

TEST_F(JournalTest, ReadsTheEntriesOfTheIdentifiersFromTheStartTimeOn) {
  MakeJournal({{0, "vlone", "too early"}, {10, "vlone", "first"}, {20, "other", "not ours"},
               {30, "vltwo", "second"}, {40, "vlone", "third"}});
  vl::journal::Query q;
  q.directory = dir_;
  q.identifiers = {"vlone", "vltwo"};
  q.sinceUsec = kBase + 10;
  std::vector<vl::journal::Entry> got = Read(q);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "first");
  EXPECT_EQ(got[0].realtimeUsec, kBase + 10);
  EXPECT_EQ(got[0].identifier, "vlone");
  EXPECT_EQ(got[0].pid, "4242");
  EXPECT_EQ(got[0].priority, "2");
  EXPECT_EQ(got[1].identifier, "vltwo");
  EXPECT_EQ(got[2].message, "third");
  EXPECT_EQ(got[2].pid, "77");  // no _PID: SYSLOG_PID

  q.identifiers.clear();
  q.sinceUsec = 0;
  EXPECT_EQ(Read(q).size(), 5u);
}

TEST_F(JournalTest, AFolderThatCannotBeOpenedIsAnError) {
  vl::journal::Query q;
  q.directory = root_ + "/missing";
  EXPECT_TRUE(Read(q, ENOENT).empty());
}

}  // namespace
