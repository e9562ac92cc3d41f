// The registry across processes: concurrent writers, readers during rewrites, and the
// access rules for another user.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "registry_fixture.h"
#include "vlplatform/identity.h"
#include "vlplatform/text.h"

using namespace vl;

namespace {

constexpr int kValuesPerWriter = 200;
constexpr int kRewrites = 100;
constexpr int kBatchValues = 16;
constexpr uid_t kNobody = 65534;

// Runs body in a child process; the child's exit code is body's result (0: passed) and
// any message it writes to the pipe comes back in msg.
int InChild(const std::function<std::string()>& body, std::string* msg = nullptr) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string m = body();
    if (!m.empty()) (void)!write(p[1], m.data(), m.size());
    _exit(m.empty() ? 0 : 1);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (msg) *msg = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

pid_t Spawn(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

// The two load tests skip fsync (VL_REG_NOSYNC): they test locking and atomic replacement,
// not durability, and 400 synced rewrites would dominate the suite's time.
struct NoSync {
  NoSync() { setenv("VL_REG_NOSYNC", "1", 1); }
  ~NoSync() { unsetenv("VL_REG_NOSYNC"); }
};

TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  NoSync noSync;
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", u"seed", 0), ERROR_SUCCESS);
  auto writer = [](int who) {
    return [who]() {
      RegKey k;
      if (RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", KEY_ALL_ACCESS, k) != ERROR_SUCCESS) return 2;
      for (int i = 0; i < kValuesPerWriter; ++i)
        if (k.SetDword(W(Format("w%d_%03d", who, i)), static_cast<DWORD>(i)) != ERROR_SUCCESS) return 3;
      return 0;
    };
  };
  pid_t a = Spawn(writer(1));
  pid_t b = Spawn(writer(2));
  EXPECT_EQ(Reap(a), 0);
  EXPECT_EQ(Reap(b), 0);
  RegKey k;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", KEY_READ, k), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, 1u + 2 * kValuesPerWriter);
  for (int who = 1; who <= 2; ++who)
    for (int i = 0; i < kValuesPerWriter; ++i) {
      DWORD v = 0;
      ASSERT_EQ(k.QueryDword(W(Format("w%d_%03d", who, i)), v), ERROR_SUCCESS) << who << " " << i;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
}

TEST_F(RegistryTest, SetIfAbsentFromTwoProcessesKeepsOneValue) {
  NoSync noSync;
  constexpr int kNames = 20;
  int go[2], out[2][2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(out[0]), 0);
  ASSERT_EQ(pipe(out[1]), 0);
  // Each writer offers its own byte for every name and reports, per name, "S" or "-"
  // (stored or found) and the byte the key then held.
  auto writer = [&](int who) {
    return [&, who]() {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) return 2;  // starts when the parent closes its end
      RegKey k;
      if (RegKey::Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Once", KEY_ALL_ACCESS, k) != ERROR_SUCCESS) return 3;
      std::string report;
      for (int i = 0; i < kNames; ++i) {
        const uint8_t mine = static_cast<uint8_t>('a' + who);
        std::vector<uint8_t> cur;
        bool stored = false;
        if (k.SetValueIfAbsent(W(Format("n%02d", i)), REG_BINARY, &mine, 1, nullptr, &cur, &stored) != ERROR_SUCCESS ||
            cur.size() != 1)
          return 4;
        report += stored ? 'S' : '-';
        report += static_cast<char>(cur[0]);
      }
      return write(out[who][1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 5;
    };
  };
  pid_t a = Spawn(writer(0));
  pid_t b = Spawn(writer(1));
  close(go[0]);
  close(go[1]);
  std::string reports[2];
  for (int who = 0; who < 2; ++who) {
    close(out[who][1]);
    char buf[256];
    ssize_t n;
    while ((n = read(out[who][0], buf, sizeof buf)) > 0) reports[who].append(buf, static_cast<size_t>(n));
    close(out[who][0]);
  }
  EXPECT_EQ(Reap(a), 0);
  EXPECT_EQ(Reap(b), 0);
  ASSERT_EQ(reports[0].size(), 2u * kNames);
  ASSERT_EQ(reports[1].size(), 2u * kNames);
  RegKey k;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Once", KEY_READ, k), ERROR_SUCCESS);
  for (int i = 0; i < kNames; ++i) {
    std::vector<uint8_t> v;
    ASSERT_EQ(k.QueryBinary(W(Format("n%02d", i)), v), ERROR_SUCCESS);
    ASSERT_EQ(v.size(), 1u);
    const char* ra = &reports[0][2 * i];
    const char* rb = &reports[1][2 * i];
    EXPECT_EQ((ra[0] == 'S') + (rb[0] == 'S'), 1) << i;  // exactly one stored it
    EXPECT_EQ(ra[1], static_cast<char>(v[0])) << i;     // and both read the kept one
    EXPECT_EQ(rb[1], static_cast<char>(v[0])) << i;
    EXPECT_EQ(static_cast<char>(v[0]), ra[0] == 'S' ? 'a' : 'b') << i;
  }
  // Found, it is left as it is.
  RegKey w;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Once", KEY_ALL_ACCESS, w), ERROR_SUCCESS);
  const uint8_t other = 'z';
  DWORD type = 0;
  std::vector<uint8_t> cur;
  bool stored = true;
  ASSERT_EQ(w.SetValueIfAbsent(u"n00", REG_DWORD, &other, 1, &type, &cur, &stored), ERROR_SUCCESS);
  EXPECT_FALSE(stored);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_NE(cur, std::vector<uint8_t>{'z'});
}

TEST_F(RegistryTest, ReaderNeverSeesAHalfWrittenKey) {
  NoSync noSync;
  // The writer deletes and sets again the key's whole value set in one batch; each read
  // must see one complete set: all values present, the large value whole and uniform.
  auto writeSet = [](int gen) {
    RegBatch b;
    for (int i = 0; i < kBatchValues; ++i) b.DeleteValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Consistent", W(Format("v%02d", i)));
    b.DeleteValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Consistent", u"big");
    for (int i = 0; i < kBatchValues; ++i)
      b.SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Consistent", W(Format("v%02d", i)), REG_DWORD,
                 {static_cast<uint8_t>(gen), 0, 0, 0});
    b.SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Consistent", u"big", REG_BINARY,
               std::vector<uint8_t>(8192, static_cast<uint8_t>(gen)));
    return b.Commit();
  };
  ASSERT_EQ(writeSet(0), ERROR_SUCCESS);
  pid_t w = Spawn([&] {
    for (int g = 1; g <= kRewrites; ++g)
      if (writeSet(g % 251) != ERROR_SUCCESS) return 2;
    return 0;
  });
  int reads = 0, bad = 0;
  RegKey k;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Consistent", KEY_READ, k), ERROR_SUCCESS);
  for (int status = 0; waitpid(w, &status, WNOHANG) == 0;) {
    RegKeyInfo info;
    ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
    if (info.values != kBatchValues + 1) ++bad;
    std::vector<uint8_t> big;
    ASSERT_EQ(k.QueryBinary(u"big", big), ERROR_SUCCESS);
    if (big.size() != 8192 || std::count(big.begin(), big.end(), big[0]) != 8192) ++bad;
    ++reads;
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
}

// Runs body as the user nobody in a child process (root only).
#define REQUIRE_ROOT()                                                                  \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to uid 65534 (nobody)";

std::string AsNobody(const std::function<std::string()>& body, int& rc) {
  std::string msg;
  rc = InChild(
      [&] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return std::string("setuid");
        return body();
      },
      &msg);
  return msg;
}

TEST_F(RegistryTest, NonSystemUserCannotWriteMachineKeys) {
  REQUIRE_ROOT();
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", u"DoTrace", 1), ERROR_SUCCESS);
  RegKey profile;  // the user's hive folder, made by the system account
  ASSERT_EQ(RegKey::Create(HKEY_USERS, W(UserSidString(kNobody)), KEY_ALL_ACCESS, profile), ERROR_SUCCESS);
  std::string machineFile = RegDir() + "/machine.reg";
  int rc = 0;
  std::string msg = AsNobody(
      [&]() -> std::string {
        if (paths::IsSystemAccount()) return "nobody is the system account";
        DWORD v = 0;
        if (RegGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", u"DoTrace", v) != ERROR_SUCCESS || v != 1)
          return "cannot read HKLM";
        RegKey k;
        struct {
          const char* what;
          LSTATUS got;
        } denied[] = {
            {"open for write", RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", KEY_WRITE, k)},
            {"create", RegKey::Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\New", KEY_READ, k)},
            {"set", RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", u"DoTrace", 0)},
            {"classes", RegKey::Create(HKEY_CLASSES_ROOT, u"CLSID\\x", KEY_ALL_ACCESS, k)},
        };
        for (const auto& d : denied)
          if (d.got != static_cast<LSTATUS>(ERROR_ACCESS_DENIED))
            return std::string(d.what) + " gave " + std::to_string(d.got);
        // A read handle cannot be used to write either.
        if (RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", KEY_READ, k) != ERROR_SUCCESS)
          return "open for read";
        if (k.SetDword(u"DoTrace", 0) != static_cast<LSTATUS>(ERROR_ACCESS_DENIED)) return "set through read handle";
        if (k.SetDword(u"DoTrace", 1) != static_cast<LSTATUS>(ERROR_ACCESS_DENIED))
          return "set of the held value through read handle";
        // The files enforce the same, whatever the process does.
        if (open(machineFile.c_str(), O_WRONLY) >= 0 || errno != EACCES) return "machine.reg is writable";
        int fd = open((RegDir() + "/evil").c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) return "registry folder is writable";
        // Its own hive works.
        if (RegSetDword(HKEY_CURRENT_USER, u"Software\\Veltrane", u"Mine", 5) != ERROR_SUCCESS) return "own hive";
        return "";
      },
      rc);
  EXPECT_EQ(rc, 0) << msg;
  DWORD v = 0;
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", u"DoTrace", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  // The system account reads and writes the user's hive; the file stays the user's.
  std::u16string sid = W(UserSidString(kNobody));
  EXPECT_EQ(RegGetDword(HKEY_USERS, sid + u"\\Software\\Veltrane", u"Mine", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(RegSetDword(HKEY_USERS, sid + u"\\Software\\Veltrane", u"FromSystem", 6), ERROR_SUCCESS);
  struct stat st{};
  ASSERT_EQ(stat((RegDir() + "/users/" + U8(sid) + "/" + U8(sid) + ".reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RegistryTest, ProtectedKeysAreUnreadableByAnotherUser) {
  REQUIRE_ROOT();
  RegKey p;
  ASSERT_EQ(RegKey::Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing\\Key", KEY_ALL_ACCESS, p,
                           REG_OPTION_PROTECTED),
            ERROR_SUCCESS);
  ASSERT_EQ(p.SetString(u"Secret", u"s3cr3t"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", u"DoTrace", 1), ERROR_SUCCESS);
  std::string protFile = RegDir() + "/protected/machine.reg";
  int rc = 0;
  std::string msg = AsNobody(
      [&]() -> std::string {
        RegKey k;
        LSTATUS st = RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing\\Key", KEY_QUERY_VALUE, k);
        if (st != static_cast<LSTATUS>(ERROR_ACCESS_DENIED)) return "open protected gave " + std::to_string(st);
        st = RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing\\Key\\Below", KEY_QUERY_VALUE, k);
        if (st != static_cast<LSTATUS>(ERROR_ACCESS_DENIED)) return "open below protected gave " + std::to_string(st);
        if (open(protFile.c_str(), O_RDONLY) >= 0 || errno != EACCES) return "protected file is readable";
        std::string pub = ReadFile(RegDir() + "/machine.reg");
        if (pub.find("s3cr3t") != std::string::npos || pub.find("Secret") != std::string::npos)
          return "secret in the public file";
        // The rest of the tree reads normally and lists the key.
        DWORD v = 0;
        if (RegGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", u"DoTrace", v) != ERROR_SUCCESS || v != 1)
          return "public part unreadable";
        RegKey t;
        std::u16string name;
        if (RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", KEY_READ, t) != ERROR_SUCCESS ||
            t.EnumKey(0, name) != ERROR_SUCCESS || name != u"Key")
          return "protected key not listed";
        return "";
      },
      rc);
  EXPECT_EQ(rc, 0) << msg;
  // The system account still reads it after the other process looked.
  std::u16string s;
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing\\Key", u"Secret", s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"s3cr3t");
}

// A cached hive never hides another process's write once that write is done: each
// write of the child is answered only after the parent read it back. A read scope keeps
// one view (the child's writes wait until it ends) but shows the thread's own writes.
TEST_F(RegistryTest, WritesOfAnotherProcessAreSeenAtOnceAndReadScopesKeepOneView) {
  const std::u16string key = u"SOFTWARE\\Seen";
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, key, u"n", 0), ERROR_SUCCESS);
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t w = Spawn([&] {
    close(toChild[1]);
    close(toParent[0]);
    char c;
    for (DWORD n = 1; read(toChild[0], &c, 1) == 1 && c == 'w'; ++n) {
      if (RegSetDword(HKEY_LOCAL_MACHINE, key, u"n", n) != ERROR_SUCCESS) return 2;
      if (write(toParent[1], "d", 1) != 1) return 3;
    }
    return 0;
  });
  close(toChild[0]);
  close(toParent[1]);
  auto childWrites = [&] {
    char c = 0;
    return write(toChild[1], "w", 1) == 1 && read(toParent[0], &c, 1) == 1 && c == 'd';
  };
  DWORD v = 99;
  for (DWORD n = 1; n <= 50; ++n) {
    ASSERT_TRUE(childWrites());
    ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, key, u"n", v), ERROR_SUCCESS);
    ASSERT_EQ(v, n);
  }
  {
    RegReadScope view;
    ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, key, u"n", v), ERROR_SUCCESS);
    EXPECT_EQ(v, 50u);
    ASSERT_TRUE(childWrites());
    ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, key, u"n", v), ERROR_SUCCESS);
    EXPECT_EQ(v, 50u) << "the scope's view";
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, key, u"own", 7), ERROR_SUCCESS);
    DWORD own = 0;
    ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, key, u"own", own), ERROR_SUCCESS);
    EXPECT_EQ(own, 7u);
  }
  ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, key, u"n", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 51u);
  // A protected key and a user value the child makes, after this process looked for them.
  DWORD s = 0, u = 0;
  EXPECT_NE(RegGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\SeenSecret", u"s", s), ERROR_SUCCESS);
  EXPECT_NE(RegGetDword(HKEY_CURRENT_USER, u"SOFTWARE\\Seen", u"u", u), ERROR_SUCCESS);
  ASSERT_EQ(InChild([] {
              RegKey p;
              if (RegKey::Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\SeenSecret", KEY_ALL_ACCESS, p,
                                 REG_OPTION_PROTECTED) != ERROR_SUCCESS ||
                  p.SetDword(u"s", 5) != ERROR_SUCCESS)
                return std::string("protected write failed");
              if (RegSetDword(HKEY_CURRENT_USER, u"SOFTWARE\\Seen", u"u", 6) != ERROR_SUCCESS)
                return std::string("user write failed");
              return std::string();
            }),
            0);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\SeenSecret", u"s", s), ERROR_SUCCESS);
  EXPECT_EQ(s, 5u);
  EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, u"SOFTWARE\\Seen", u"u", u), ERROR_SUCCESS);
  EXPECT_EQ(u, 6u);
  close(toChild[1]);
  EXPECT_EQ(Reap(w), 0);
  close(toParent[0]);
}
