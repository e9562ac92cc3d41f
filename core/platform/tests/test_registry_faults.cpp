// Registry writes under injected libc failures: for every call of a write that can fail,
// a failed write reports an error and leaves the files on disk as they were (the old
// values stay readable), and the next write succeeds.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/fault.h"
#include "vltest/files.h"
#include "vltest/root.h"

namespace {

using vltest::fault::Call;

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) files[e.path().string()] = vltest::ReadFile(e.path().string());
  return files;
}

// The value as a process that has not cached the hive reads it.
DWORD ReadBack(std::u16string_view key) {
  vl::RegResetCache();
  vl::RegKey k;
  DWORD v = 0;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_READ, k) != ERROR_SUCCESS) return 0xDEAD;
  if (k.QueryDword(u"v", v) != ERROR_SUCCESS) return 0xBEEF;
  return v;
}

LSTATUS SetValue(std::u16string_view key, DWORD v) {
  vl::RegKey k;
  LSTATUS st = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_ALL_ACCESS, k);
  return st == ERROR_SUCCESS ? k.SetDword(u"v", v) : st;
}

class RegistryFaultTest : public vltest::RootTest {};

TEST_F(RegistryFaultTest, FailedWriteKeepsTheOldHiveAndReportsTheError) {
  const std::u16string plain = u"SOFTWARE\\Plain", secret = u"SOFTWARE\\Secret";
  for (auto [key, options] : {std::pair{plain, vl::REG_OPTION_NON_VOLATILE}, std::pair{secret, vl::REG_OPTION_PROTECTED}}) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_ALL_ACCESS, k, options), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword(u"v", 1), ERROR_SUCCESS);
  }
  const std::string regDir = vl::paths::StateDir() + "/registry";
  int failures = 0;
  for (const std::u16string& key : {plain, secret}) {
    DWORD current = 1;
    for (Call call : {Call::Open, Call::Read, Call::Write, Call::Fsync, Call::Link, Call::Rename}) {
      for (unsigned n = 1;; ++n) {
        ASSERT_LT(n, 50u) << "the write never ends its " << vltest::fault::Name(call) << " calls";
        auto before = Snapshot(regDir);
        DWORD attempt = current + 1000;
        LSTATUS st;
        bool fired;
        {
          vltest::fault::Scope s(call, n, EIO);
          st = SetValue(key, attempt);
          fired = vltest::fault::Fired();
        }
        std::string what = vl::U8(key) + " " + vltest::fault::Name(call) + "#" + std::to_string(n);
        if (!fired) {
          EXPECT_EQ(st, ERROR_SUCCESS) << what;
          current = attempt;
          break;
        }
        DWORD seen = ReadBack(key);
        bool unchanged = Snapshot(regDir) == before;
        std::printf("fault %-26s -> %ld, disk %s, value %u\n", what.c_str(), static_cast<long>(st),
                    unchanged ? "unchanged" : "changed", seen);
        if (st == ERROR_SUCCESS) {
          // Only a step after the new files are in place may fail without effect.
          EXPECT_EQ(seen, attempt) << what;
          current = attempt;
        } else {
          ++failures;
          EXPECT_EQ(st, ERROR_REGISTRY_IO_FAILED) << what;
          EXPECT_TRUE(unchanged) << what << ": a failed write changed the files";
          EXPECT_EQ(seen, current) << what;
          // A later write succeeds.
          ASSERT_EQ(SetValue(key, current + 1), ERROR_SUCCESS) << what;
          EXPECT_EQ(ReadBack(key), current + 1) << what;
          ++current;
        }
      }
    }
  }
  EXPECT_GT(failures, 0);
}

// A writer killed between its two renames (the protected file replaced, the hive file not
// yet) leaves neither half of its change: the next system reader puts the previous
// protected file back (unless a writer holds the lock: then it reads that file and leaves
// the repair to later), and the next writer does the same.
TEST_F(RegistryFaultTest, WriterKilledBetweenItsRenamesIsUndone) {
  const std::u16string plain = u"SOFTWARE\\Plain", secret = u"SOFTWARE\\Secret";
  const std::string regDir = vl::paths::StateDir() + "/registry";
  const std::string prot = regDir + "/protected/machine.reg", prev = prot + ".prev";
  enum class Next { Reader, ReaderWhileLocked, Writer };
  for (Next next : {Next::Reader, Next::ReaderWhileLocked, Next::Writer}) {
    SCOPED_TRACE(static_cast<int>(next));
    vl::RegResetCache();
    for (auto [key, options] : {std::pair{plain, vl::REG_OPTION_NON_VOLATILE}, std::pair{secret, vl::REG_OPTION_PROTECTED}}) {
      vl::RegKey k;
      ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_ALL_ACCESS, k, options), ERROR_SUCCESS);
      ASSERT_EQ(k.SetDword(u"v", 1), ERROR_SUCCESS);
    }
    pid_t pid = fork();
    if (pid == 0) {
      vl::RegBatch b;
      const DWORD two = 2;
      for (const auto& key : {secret, plain})
        b.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"v", vl::REG_DWORD, {reinterpret_cast<const uint8_t*>(&two),
                                                                      reinterpret_cast<const uint8_t*>(&two) + 4});
      vltest::fault::Arm(Call::Rename, 2, 0, vltest::fault::Mode::Kill);  // the hive file's rename
      b.Commit();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not killed";
    ASSERT_NE(vltest::ReadFile(prot).find("dword:00000002"), std::string::npos) << "not between the renames";
    ASSERT_TRUE(std::filesystem::exists(prev));

    if (next == Next::Writer) {
      ASSERT_EQ(SetValue(plain, 5), ERROR_SUCCESS);
    }
    vl::fs::FileLock writer;
    if (next == Next::ReaderWhileLocked) {
      ASSERT_EQ(writer.Lock(regDir + "/machine.lock"), 0);
    }
    EXPECT_EQ(ReadBack(secret), 1u);
    EXPECT_EQ(ReadBack(plain), next == Next::Writer ? 5u : 1u);
    EXPECT_EQ(std::filesystem::exists(prev), next == Next::ReaderWhileLocked);
    writer.Unlock();
    EXPECT_EQ(ReadBack(secret), 1u);
    EXPECT_FALSE(std::filesystem::exists(prev));
    EXPECT_EQ(vltest::ReadFile(prot).find("dword:00000002"), std::string::npos);
    ASSERT_EQ(SetValue(secret, 3), ERROR_SUCCESS);
    EXPECT_EQ(ReadBack(secret), 3u);
    vl::RegKey sw;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE", vl::KEY_ALL_ACCESS, sw), ERROR_SUCCESS);
    ASSERT_EQ(sw.DeleteTree(u""), ERROR_SUCCESS);
  }
}

// Writes that only set values go to the hive's journal; one that finds the journal past
// its bound rewrites the hive file with the journal's records and removes the journal.
// A writer killed at each step leaves every acknowledged write readable and both files
// readable; the next writer carries on from there.
TEST_F(RegistryFaultTest, WriterKilledAroundTheJournalLosesNoAcknowledgedWrite) {
  const std::u16string plain = u"SOFTWARE\\Plain";
  const std::string regDir = vl::paths::StateDir() + "/registry";
  const std::string hive = regDir + "/machine.reg", journal = hive + ".journal";
  {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, plain, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  }
  enum class Kill { AfterAppend, InAppendBeforeSync, TornRecord, BeforeCompactionRename, AfterCompactionRename };
  struct Case {
    const char* name;
    Kill kill;
  };
  const Case cases[] = {
      {"after an acknowledged append", Kill::AfterAppend},
      {"after the append, before its sync", Kill::InAppendBeforeSync},
      {"record cut short", Kill::TornRecord},
      {"compaction, before its rename", Kill::BeforeCompactionRename},
      {"compaction, after its rename", Kill::AfterCompactionRename},
  };
  DWORD acked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vl::RegResetCache();
    ASSERT_EQ(SetValue(plain, ++acked), ERROR_SUCCESS);
    ASSERT_TRUE(std::filesystem::exists(journal)) << "a value write did not go to the journal";
    const DWORD attempt = acked + 1;
    if (c.kill == Kill::TornRecord) {
      // What a writer killed in its append leaves: the start of a record.
      std::string text = vltest::ReadFile(journal);
      const size_t last = text.rfind("\n@") == std::string::npos ? 0 : text.rfind("\n@") + 1;
      std::string rec = text.substr(last);
      const size_t at = rec.find("dword:");
      ASSERT_NE(at, std::string::npos);
      rec.replace(at, 14, "dword:0000beef");
      std::FILE* f = std::fopen(journal.c_str(), "ab");
      ASSERT_NE(f, nullptr);
      std::fwrite(rec.data(), 1, rec.size() - 3, f);
      std::fclose(f);
    } else {
      pid_t pid = fork();
      if (pid == 0) {
        vl::RegResetCache();
        switch (c.kill) {
          case Kill::AfterAppend:
            if (SetValue(plain, attempt) != ERROR_SUCCESS) _exit(1);
            vltest::fault::Arm(Call::Open, 1, 0, vltest::fault::Mode::Kill);  // the next write's first step
            SetValue(plain, attempt + 1);
            break;
          case Kill::InAppendBeforeSync:
            vltest::fault::Arm(Call::Fsync, 1, 0, vltest::fault::Mode::Kill);
            break;
          case Kill::BeforeCompactionRename:
          case Kill::AfterCompactionRename:
            setenv("VL_TEST_REG_JOURNAL_LIMIT", "1", 1);
            if (c.kill == Kill::BeforeCompactionRename)
              vltest::fault::Arm(Call::Rename, 1, 0, vltest::fault::Mode::Kill);
            else  // the folder's sync that follows the rename
              vltest::fault::Arm(Call::Fsync, 2, 0, vltest::fault::Mode::Kill);
            break;
          default:
            break;
        }
        SetValue(plain, attempt);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not killed";
    }
    const DWORD seen = ReadBack(plain);
    switch (c.kill) {
      case Kill::AfterAppend:
        EXPECT_EQ(seen, attempt);
        acked = attempt;
        break;
      case Kill::InAppendBeforeSync:
        // Not acknowledged: either value, never a lost older one.
        EXPECT_TRUE(seen == acked || seen == attempt) << seen;
        acked = seen;
        break;
      case Kill::TornRecord:
      case Kill::BeforeCompactionRename:
        EXPECT_EQ(seen, acked);
        EXPECT_TRUE(std::filesystem::exists(journal));
        break;
      case Kill::AfterCompactionRename:
        char line[32];
        std::snprintf(line, sizeof line, "\"v\"=dword:%08x", attempt);
        ASSERT_NE(vltest::ReadFile(hive).find(line), std::string::npos)
            << "not after the rename";
        ASSERT_TRUE(std::filesystem::exists(journal)) << "not before the journal's removal";
        EXPECT_EQ(seen, attempt);  // the records the new hive file holds are not applied again
        acked = attempt;
        break;
    }
    // The next writer appends after what is left, and its write is read back.
    ASSERT_EQ(SetValue(plain, acked + 1), ERROR_SUCCESS);
    ++acked;
    EXPECT_EQ(ReadBack(plain), acked);
    EXPECT_EQ(vltest::ReadFile(journal).find("0000beef"), std::string::npos);
  }
}

// Every value of a key read back by a process that has not cached the hive, after single
// writes, a batch and deletions spread over several compactions.
TEST_F(RegistryFaultTest, EveryValueReadsBackAcrossCompactions) {
  const std::string journal = vl::paths::StateDir() + "/registry/machine.reg.journal";
  struct Limit {
    Limit() { setenv("VL_TEST_REG_JOURNAL_LIMIT", "4096", 1); }
    ~Limit() { unsetenv("VL_TEST_REG_JOURNAL_LIMIT"); }
  } limit;
  std::map<std::u16string, DWORD> want;
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Many", vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  auto name = [](int i) { return u"Value" + vl::W(std::to_string(i)); };
  auto check = [&](const char* when) {
    vl::RegResetCache();
    vl::RegKey r;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Many", vl::KEY_READ, r), ERROR_SUCCESS) << when;
    for (int i = 0; i < 400; ++i) {
      DWORD v = 0;
      auto it = want.find(name(i));
      EXPECT_EQ(r.QueryDword(name(i), v), it == want.end() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS) << when << i;
      if (it != want.end()) {
        EXPECT_EQ(v, it->second) << when << i;
      }
    }
  };
  int compactions = 0;
  bool had = false;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(k.SetDword(name(i), static_cast<DWORD>(i)), ERROR_SUCCESS);
    want[name(i)] = static_cast<DWORD>(i);
    const bool has = std::filesystem::exists(journal);
    if (had && !has) ++compactions;
    had = has;
  }
  check("single writes");
  vl::RegBatch b;
  for (int i = 250; i < 400; ++i) {
    const DWORD v = static_cast<DWORD>(i * 7);
    b.SetValue(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Many", name(i), vl::REG_DWORD,
               {reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4});
    want[name(i)] = v;
  }
  ASSERT_EQ(b.Commit(), ERROR_SUCCESS);
  check("a batch");
  for (int i = 0; i < 400; i += 3) {
    ASSERT_EQ(k.DeleteValue(u"VALUE" + vl::W(std::to_string(i))), ERROR_SUCCESS);  // names are case-insensitive
    want.erase(name(i));
    const bool has = std::filesystem::exists(journal);
    if (had && !has) ++compactions;
    had = has;
  }
  check("deletions");
  EXPECT_GE(compactions, 3);
}

}  // namespace
