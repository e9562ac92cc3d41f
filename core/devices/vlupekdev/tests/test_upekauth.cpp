// The authentication table file rules, and the quality table with the group bits set.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/tests/trace_fixture.h"
#include "vlupekdev/src/upekauth.h"
#include "vlplatform/paths.h"

namespace {

class UpekAuthTest : public TraceFixture {};

// Builds one table record as the loader reads it: a 4-byte id and a 4-byte length in host byte
// order, then `bytes` copies of `fill`. The length and the byte count can differ, so Entry(7, 40,
// 39, f) is 47 bytes whose header claims 40 bytes of data.
std::string Entry(uint32_t id, uint32_t length, size_t bytes, uint8_t fill) {
  std::string e(8, '\0');
  std::memcpy(e.data(), &id, 4);
  std::memcpy(e.data() + 4, &length, 4);
  return e + std::string(bytes, static_cast<char>(fill));
}

TEST_F(UpekAuthTest, FileRules) {
  // Giving a file to another owner needs root, so the "another owner" case runs only as root.
  const bool root = geteuid() == 0;
  std::string many;
  // Ids 1 to 29 with 16 bytes each; the loader refuses a file holding this many entries.
  for (uint32_t i = 1; i <= 29; ++i) many += Entry(i, 16, 16, 1);
  struct Case {
    const char* name;
    std::string content;  // empty with exists false: no file
    bool exists;
    mode_t mode;
    uid_t owner;  // 0: ours
    bool accepted;
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"missing", "", false, 0600, 0, true, 0},
      {"two entries", Entry(7, 16, 16, 0xA5) + Entry(9, 40, 40, 0x5A), true, 0600, 0, true, 2},
      {"end entry", Entry(7, 16, 16, 0xA5) + Entry(0, 0, 0, 0), true, 0400, 0, true, 1},
      {"group readable", Entry(7, 16, 16, 0xA5), true, 0640, 0, false, 0},
      {"bad length", Entry(7, 20, 20, 0xA5), true, 0600, 0, false, 0},
      {"truncated", Entry(7, 40, 39, 0xA5), true, 0600, 0, false, 0},
      {"data after end", Entry(0, 0, 0, 0) + "x", true, 0600, 0, false, 0},
      {"29 entries", many, true, 0600, 0, false, 0},
      {"another owner", Entry(7, 16, 16, 0xA5), true, 0600, 65534, false, 0},
  };
  const std::string path = UpekAuthTablePath();
  // The file's folder is made with mode 0700, so only the file's own mode decides the
  // group-readable case.
  vl::paths::MakeDirs(path.substr(0, path.rfind('/')), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && !root) {
      continue;  // only root can give a file away
    }
    // Each case starts without a file, so a leftover from the previous case cannot be loaded.
    unlink(path.c_str());
    if (c.exists) {
      std::ofstream(path, std::ios::binary) << c.content;
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      if (c.owner) {
        ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
      }
    }
    // The table starts with one stale entry. The expected counts then show that every outcome,
    // refusal and a missing file included, leaves only what was read.
    std::vector<UpekAuthEntry> table{{1, {1}}};
    std::string why;
    EXPECT_EQ(LoadUpekAuthTable(path, &table, &why), c.accepted) << why;
    EXPECT_EQ(table.size(), c.entries);
    if (c.entries == 2) {
      ASSERT_NE(FindUpekAuthEntry(table, 9), nullptr);
      EXPECT_EQ(FindUpekAuthEntry(table, 9)->data, std::vector<uint8_t>(40, 0x5A));
      // An id absent from the file gives null rather than a neighbouring entry.
      EXPECT_EQ(FindUpekAuthEntry(table, 8), nullptr);
    }
  }
  // A link in place of the file is refused.
  unlink(path.c_str());
  std::ofstream(path + ".real", std::ios::binary) << Entry(7, 16, 16, 1);
  chmod((path + ".real").c_str(), 0600);
  // The link's target is a valid 0600 file, so only the link itself can cause the refusal.
  ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
  std::vector<UpekAuthEntry> table;
  EXPECT_FALSE(LoadUpekAuthTable(path, &table, nullptr));
}

TEST_F(UpekAuthTest, QualityTableUsesTheCodeUnderTheGroupBits) {
  const std::pair<uint32_t, uint8_t> cases[] = {
      {0x30000000, 0},  {0x30000001, 13}, {0x30000023, 13}, {0x30000002, 2},  {0x30000003, 5},
      {0x30000004, 3},  {0x30000005, 9},  {0x30000006, 10}, {0x30000007, 11}, {0x30000008, 12},
      {0x30000009, 16}, {0x3000001E, 16}, {0x3000001C, 14}, {0x3000001D, 15}, {0x30000022, 18},
      {0x30000024, 7},  {0x30000025, 1},  {0x3000000C, 1},  {5, 9},
  };
  // 0x30000005 and the bare 5 both give 9, which shows that only the low code picks the value.
  for (auto [message, value] : cases) EXPECT_EQ(MapUpekQuality(message), value) << std::hex << message;
}

}  // namespace
