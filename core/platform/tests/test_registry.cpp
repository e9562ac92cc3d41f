/*
 * Tests for a registry kept as text hive files under RegDir(): RegKey handles create, open, set,
 * query, enumerate, delete and watch keys, RegBatch applies several changes together, and
 * ParseRegText and ParseRegFile read the text format. Many tests write through one handle, call
 * RegResetCache so the next access reads the hive file again, and then check that names, data,
 * order and times came back unchanged. Other tests fork a child or run threads to check that
 * writers outside the calling thread are seen. SetClock, VL_BOOT_ID and VL_REG_NOSYNC change
 * process-wide state; the clock and VL_REG_NOSYNC are reset at the end of the tests that set them.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "registry_fixture.h"
#include "vlplatform/clock.h"
#include "vlplatform/identity.h"
#include "vlplatform/regtext.h"
#include "vlplatform/text.h"

using namespace vl;

namespace {

// Creates the key, or opens it if it exists, with full access. A failed Create is recorded as a
// non-fatal failure naming the path, and the handle is still returned so the test can go on.
RegKey MustCreate(RegHive hive, std::u16string_view sub, DWORD options = REG_OPTION_NON_VOLATILE) {
  RegKey k;
  EXPECT_EQ(RegKey::Create(hive, sub, KEY_ALL_ACCESS, k, options), static_cast<LSTATUS>(ERROR_SUCCESS)) << U8(sub);
  return k;
}

// Asks EnumKey for index 0, 1, 2 and so on, and stops at the first status other than success. Both
// the end of the list and an error stop the loop, so a handle that fails gives an empty list
// instead of ending the test.
std::vector<std::u16string> SubkeyNames(const RegKey& k) {
  std::vector<std::u16string> out;
  std::u16string n;
  for (DWORD i = 0; k.EnumKey(i, n) == ERROR_SUCCESS; ++i) out.push_back(n);
  return out;
}

// Same loop as SubkeyNames but over value names; n is reused each time and is only appended after
// a success.
std::vector<std::u16string> ValueNames(const RegKey& k) {
  std::vector<std::u16string> out;
  std::u16string n;
  for (DWORD i = 0; k.EnumValue(i, n) == ERROR_SUCCESS; ++i) out.push_back(n);
  return out;
}

}  // namespace

// Each typed setter writes once, then the reads must return the same data after the hive is loaded
// again from its file.
TEST_F(RegistryTest, TypedRoundTripsSurviveReloadInStoredForm) {
  {
    // The inner scope ends this handle before RegResetCache, so every read below goes through a
    // fresh Open.
    RegKey k = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\T");
    ASSERT_EQ(k.SetDword(u"D", 0xC1100405u), ERROR_SUCCESS);
    ASSERT_EQ(k.SetQword(u"Q", 0x8000000000000001ull), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"S", u"text \"q\" \\ \u00E9\u20AC"), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"E", u"%VL_ROOT%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(k.SetMultiString(u"M", {u"one", u"two"}), ERROR_SUCCESS);
    const uint8_t bin[] = {0, 1, 0xFF, 0x80};
    ASSERT_EQ(k.SetBinary(u"B", bin, sizeof bin), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"", u"default"), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"NL", u"line1\nline2"), ERROR_SUCCESS);  // not printable: stored as hex(1)
  }
  RegResetCache();  // read back from the file
  RegKey k;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\T", KEY_READ, k), ERROR_SUCCESS);
  DWORD d = 0;
  uint64_t q = 0;
  std::u16string s;
  std::vector<std::u16string> m;
  std::vector<uint8_t> b;
  EXPECT_EQ(k.QueryDword(u"D", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0xC1100405u);
  EXPECT_EQ(k.QueryQword(u"Q", q), ERROR_SUCCESS);
  EXPECT_EQ(q, 0x8000000000000001ull);
  EXPECT_EQ(k.QueryString(u"S", s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"text \"q\" \\ \u00E9\u20AC");
  EXPECT_EQ(k.QueryString(u"E", s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"%VL_ROOT%\\x");
  EXPECT_EQ(k.QueryString(u"NL", s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"line1\nline2");
  EXPECT_EQ(k.QueryString(u"", s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"default");
  EXPECT_EQ(k.QueryMultiString(u"M", m), ERROR_SUCCESS);
  EXPECT_EQ(m, (std::vector<std::u16string>{u"one", u"two"}));
  EXPECT_EQ(k.QueryBinary(u"B", b), ERROR_SUCCESS);
  EXPECT_EQ(b, (std::vector<uint8_t>{0, 1, 0xFF, 0x80}));

  // Stored forms: UTF-16LE with terminators, little-endian numbers.
  DWORD type = 0;
  // Gets the stored type and bytes exactly as kept, with no typed conversion.
  std::vector<uint8_t> raw;
  ASSERT_EQ(k.QueryValue(u"M", &type, &raw), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  // Each string is stored with its own two-byte terminator and the list ends with one more empty
  // string: "one" is 4 units, 8 bytes, "two" another 8, and the final terminator 2, for 18 bytes.
  EXPECT_EQ(raw, (std::vector<uint8_t>{'o', 0, 'n', 0, 'e', 0, 0, 0, 't', 0, 'w', 0, 'o', 0, 0, 0, 0, 0}));
  ASSERT_EQ(k.QueryValue(u"D", &type, &raw), ERROR_SUCCESS);
  // The DWORD is stored low byte first, so its four bytes come back in reverse of how the constant
  // is written.
  EXPECT_EQ(raw, (std::vector<uint8_t>{0x05, 0x04, 0x10, 0xC1}));

  // Windows-style buffer queries.
  uint8_t buf[4];
  DWORD cb = 0;
  // A null buffer only asks for the size, which cb receives in bytes.
  EXPECT_EQ(k.QueryValue(u"S", &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 28u);  // 13 characters and the terminator
  cb = sizeof buf;
  // The 4-byte buffer is too small for the string, so the call fails with ERROR_MORE_DATA. cb
  // still reports the full 28 bytes, (13 + 1) UTF-16 units of 2 bytes, so a caller can resize and
  // retry.
  EXPECT_EQ(k.QueryValue(u"S", &type, buf, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 28u);
  cb = sizeof buf;
  // A DWORD fills the 4-byte buffer exactly, so this succeeds and cb comes back as 4.
  EXPECT_EQ(k.QueryValue(u"D", &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 4u);

  // Wrong types.
  EXPECT_EQ(k.QueryDword(u"Q", d), ERROR_INVALID_DATA);
  // Typed queries check the stored type. A QWORD read as a DWORD, or a DWORD read as a string, is
  // rejected instead of truncated or reinterpreted.
  EXPECT_EQ(k.QueryString(u"D", s), ERROR_INVALID_DATA);
  EXPECT_EQ(k.QueryMultiString(u"S", m), ERROR_INVALID_DATA);
  // A value that does not exist gives ERROR_FILE_NOT_FOUND, which is kept apart from the
  // wrong-type case above.
  EXPECT_EQ(k.QueryDword(u"missing", d), ERROR_FILE_NOT_FOUND);
}

// Lookups of key and value names ignore case, while the stored spelling is the one first used.
TEST_F(RegistryTest, NamesAreCaseInsensitiveAndCasePreserving) {
  RegKey k = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\MixedCase\\Sub");
  ASSERT_EQ(k.SetDword(u"ValueName", 1), ERROR_SUCCESS);
  RegKey o;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"software\\MIXEDCASE\\sub", KEY_ALL_ACCESS, o), ERROR_SUCCESS);
  // Path reports the case the key was created with, not the case given to Open.
  EXPECT_EQ(o.Path(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\MixedCase\\Sub");
  DWORD v = 0;
  EXPECT_EQ(o.QueryDword(u"VALUENAME", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(o.SetDword(u"valuename", 2), ERROR_SUCCESS);  // same value, name keeps its case
  EXPECT_EQ(ValueNames(o), std::vector<std::u16string>{u"ValueName"});
  DWORD disp = 0;
  RegKey again;
  // Create on an existing key opens it. disp tells the two outcomes apart, and the subkey is still
  // listed as first spelled.
  ASSERT_EQ(RegKey::Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\mixedcase", KEY_READ, again, 0, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(SubkeyNames(again), std::vector<std::u16string>{u"Sub"});
  // Non-ASCII names fold too.
  MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\u00C9t\u00E9");
  // Case folding covers non-ASCII letters as well: lower and upper forms of the accented letters
  // name the same key.
  EXPECT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"software\\\u00E9T\u00C9", KEY_READ, o), ERROR_SUCCESS);
}

// Subkeys are listed by name ignoring case, and values in the order they were first set, both
// before and after a reload.
TEST_F(RegistryTest, EnumerationOrderIsStable) {
  RegKey k = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Order");
  for (auto n : {u"b", u"A", u"c", u"B2", u"a1"}) MustCreate(HKEY_LOCAL_MACHINE, std::u16string(u"SOFTWARE\\Order\\") + n);
  // Sorted without regard to case: "A" before "a1" because a prefix sorts first, and "b" before
  // "B2" for the same reason.
  EXPECT_EQ(SubkeyNames(k), (std::vector<std::u16string>{u"A", u"a1", u"b", u"B2", u"c"}));
  for (auto n : {u"zeta", u"alpha", u"mid"}) ASSERT_EQ(k.SetDword(n, 1), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword(u"ALPHA", 2), ERROR_SUCCESS);  // keeps its first-set place
  ASSERT_EQ(k.DeleteValue(u"zeta"), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword(u"zeta", 3), ERROR_SUCCESS);  // set again: now last
  // Dropping the cache shows that the value order is kept in the file, not only in memory.
  RegResetCache();
  EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"alpha", u"mid", u"zeta"}));
  std::u16string n;
  // An index equal to the count is past the end: 3 values and 5 subkeys.
  EXPECT_EQ(k.EnumValue(3, n), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(k.EnumKey(5, n), ERROR_NO_MORE_ITEMS);
  // The lengths count characters for names and bytes for data. The longest subkey names, "a1" and
  // "B2", give 2; "alpha" gives 5; each value is a 4-byte DWORD.
  RegKeyInfo info;
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.subKeys, 5u);
  EXPECT_EQ(info.values, 3u);
  EXPECT_EQ(info.maxSubKeyLen, 2u);
  EXPECT_EQ(info.maxValueNameLen, 5u);
  EXPECT_EQ(info.maxValueLen, 4u);
}

// Deleting keys, and what handles to a deleted key return afterwards.
TEST_F(RegistryTest, DeleteSubKeyTreeAndDeletedHandles) {
  RegKey top = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del");
  RegKey leaf = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\A\\B\\C");
  ASSERT_EQ(leaf.SetDword(u"v", 1), ERROR_SUCCESS);
  MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\A\\Other");
  EXPECT_EQ(top.DeleteSubKey(u"A"), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(top.DeleteSubKey(u"A\\Other"), ERROR_SUCCESS);
  EXPECT_EQ(top.DeleteSubKey(u"missing"), ERROR_FILE_NOT_FOUND);
  // "a" matches "A" without regard to case, and DeleteTree removes A with B, C and C's value in
  // one call.
  ASSERT_EQ(top.DeleteTree(u"a"), ERROR_SUCCESS);
  RegKey o;
  EXPECT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\A", KEY_READ, o), ERROR_FILE_NOT_FOUND);
  DWORD v;
  // The handle still names a key that is gone, so reads and writes fail with ERROR_KEY_DELETED
  // instead of recreating the key.
  EXPECT_EQ(leaf.QueryDword(u"v", v), ERROR_KEY_DELETED);
  EXPECT_EQ(leaf.SetDword(u"v", 2), ERROR_KEY_DELETED);
  // A new key of the same name is not the deleted one.
  MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\A\\B\\C");
  EXPECT_EQ(leaf.QueryDword(u"v", v), ERROR_KEY_DELETED);
  // An empty subkey clears the key but keeps it.
  ASSERT_EQ(top.SetDword(u"x", 1), ERROR_SUCCESS);
  ASSERT_EQ(top.DeleteTree(u""), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(top.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.subKeys + info.values, 0u);
}

// Volatile keys are kept only for the current boot id, and non-volatile keys beside them stay.
TEST_F(RegistryTest, VolatileKeysVanishWhenTheBootIdChanges) {
  RegKey vol = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\V\\Run", REG_OPTION_VOLATILE);
  ASSERT_EQ(vol.SetDword(u"pid", 42), ERROR_SUCCESS);
  RegKey child;
  // A volatile key may only have volatile children, so the default non-volatile create is refused.
  EXPECT_EQ(vol.CreateSubKey(u"Persistent", KEY_ALL_ACCESS, child), ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(vol.CreateSubKey(u"AlsoVolatile", KEY_ALL_ACCESS, child, REG_OPTION_VOLATILE), ERROR_SUCCESS);
  // A non-volatile sibling, so the test can show that only the volatile branch disappears.
  MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\V\\Kept");
  DWORD options = 0;
  ASSERT_EQ(child.QueryOptions(options), ERROR_SUCCESS);
  EXPECT_EQ(options, REG_OPTION_VOLATILE);
  RegKey parent;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\V", KEY_ALL_ACCESS, parent), ERROR_SUCCESS);
  // Both children are listed in name order before the boot id changes.
  EXPECT_EQ(SubkeyNames(parent), (std::vector<std::u16string>{u"Kept", u"Run"}));

  setenv("VL_BOOT_ID", "boot-2", 1);  // "reboot": the cached hive must not survive it
  EXPECT_EQ(SubkeyNames(parent), std::vector<std::u16string>{u"Kept"});
  DWORD v;
  EXPECT_EQ(vol.QueryDword(u"pid", v), ERROR_KEY_DELETED);
  ASSERT_EQ(parent.SetDword(u"x", 1), ERROR_SUCCESS);  // the next write drops it from the file
  // After that write, the hive file holds no trace of the volatile key.
  EXPECT_EQ(ReadFile(RegDir() + "/machine.reg").find("Run"), std::string::npos);
}

// The key's last-write time follows the clock at real changes and is kept in the file.
TEST_F(RegistryTest, LastWriteTimeFollowsChanges) {
  // Timestamps come from this manual clock from here on: start at 1700000000 s, set a value at +5
  // s, repeat the same write at +10 s, then create a child at +10 s.
  ManualClock clock(UnixToFileTime(1700000000));
  SetClock(&clock);
  RegKey k = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Times");
  RegKeyInfo info;
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(FileTimeToU64(info.lastWriteTime), UnixToFileTime(1700000000));
  clock.AdvanceMs(5000);
  ASSERT_EQ(k.SetDword(u"a", 1), ERROR_SUCCESS);
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(FileTimeToU64(info.lastWriteTime), UnixToFileTime(1700000005));
  clock.AdvanceMs(5000);
  ASSERT_EQ(k.SetDword(u"a", 1), ERROR_SUCCESS);  // unchanged data: nothing written
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(FileTimeToU64(info.lastWriteTime), UnixToFileTime(1700000005));
  MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Times\\Child");  // a new subkey touches its parent
  // Reloading shows that the parent's new time, 1700000010, was written to the file and not only
  // kept in memory.
  RegResetCache();
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(FileTimeToU64(info.lastWriteTime), UnixToFileTime(1700000010));
  // Puts back the default clock so later tests do not see the manual one.
  SetClock(nullptr);
}

// Watches fire only on changes that match their filter and scope, fire once per change, and see
// changes made by another process.
TEST_F(RegistryTest, WatchFiresOnChangeOnly) {
  RegKey k = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\W");
  RegKey child = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\W\\Child");
  RegKey other = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other");
  std::unique_ptr<RegWatch> keyOnly, subtree, names;
  // Three watches on one key: keyOnly for value changes on this key alone, subtree for value and
  // name changes anywhere below, names for name changes on this key alone.
  ASSERT_EQ(k.Watch(false, REG_NOTIFY_CHANGE_LAST_SET, keyOnly), ERROR_SUCCESS);
  ASSERT_EQ(k.Watch(true, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME, subtree), ERROR_SUCCESS);
  ASSERT_EQ(k.Watch(false, REG_NOTIFY_CHANGE_NAME, names), ERROR_SUCCESS);
  // Wait(0) polls without blocking; false means nothing has changed since the watch was armed.
  EXPECT_FALSE(keyOnly->Wait(0));

  // The hive file changes, the watched key does not.
  ASSERT_EQ(other.SetDword(u"x", 1), ERROR_SUCCESS);
  // Other is in the same hive file but not under W. The 20 ms wait gives a wrong notice time to
  // arrive.
  EXPECT_FALSE(keyOnly->Wait(20));
  EXPECT_FALSE(subtree->Wait(0));
  // A value change on the child reaches only the recursive watch.
  ASSERT_EQ(child.SetDword(u"x", 1), ERROR_SUCCESS);
  EXPECT_FALSE(keyOnly->Wait(0));
  EXPECT_TRUE(subtree->Wait(1000));
  EXPECT_FALSE(subtree->Wait(0));  // re-armed

  ASSERT_EQ(k.SetDword(u"x", 1), ERROR_SUCCESS);
  EXPECT_TRUE(keyOnly->Wait(1000));
  EXPECT_FALSE(keyOnly->Wait(0));
  EXPECT_FALSE(names->Wait(0));  // a value change is no name change
  // A new subkey is a name change on W, so the names watch fires.
  MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\W\\New");
  EXPECT_TRUE(names->Wait(1000));

  // A change made by another process.
  pid_t pid = fork();
  // The child opens the registry on its own and writes to W. The parent's watch must see this,
  // with 5 s allowed for the child to start.
  if (pid == 0) {
    RegKey w;
    // The child exits 0 only if both Open and SetDword succeed. The parent checks this below as
    // status 0.
    _exit(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\W", KEY_ALL_ACCESS, w) == ERROR_SUCCESS &&
                  w.SetDword(u"x", 2) == ERROR_SUCCESS
              ? 0
              : 1);
  }
  EXPECT_TRUE(keyOnly->Wait(5000));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  // Deleting the key is a change.
  ASSERT_EQ(other.DeleteTree(u""), ERROR_SUCCESS);
  RegKey sw;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_ALL_ACCESS, sw), ERROR_SUCCESS);
  // Deleting the watched key itself counts as a change for its non-recursive watch.
  ASSERT_EQ(sw.DeleteTree(u"W"), ERROR_SUCCESS);
  EXPECT_TRUE(keyOnly->Wait(1000));
}

// Each failing call maps to a fixed status code.
TEST_F(RegistryTest, ErrorCodes) {
  RegKey k = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\E");
  RegKey ro, closed, o;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\E", KEY_READ, ro), ERROR_SUCCESS);
  DWORD v;
  std::u16string n;
  std::unique_ptr<RegWatch> w;
  RegKey qonly;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\E", KEY_QUERY_VALUE, qonly), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword(u"held", 1), ERROR_SUCCESS);
  // Every call in the table runs while the array is built, in order. "closed" was never opened,
  // and qonly holds only KEY_QUERY_VALUE, so enumerating and watching through it are refused. The
  // "held value" case shows that a write whose data is unchanged is still denied on a read handle,
  // not skipped as a no-op.
  struct Case {
    const char* what;
    LSTATUS got, want;
  } cases[] = {
      {"open missing", RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope", KEY_READ, o), ERROR_FILE_NOT_FOUND},
      {"query missing", k.QueryDword(u"nope", v), ERROR_FILE_NOT_FOUND},
      {"delete missing value", k.DeleteValue(u"nope"), ERROR_FILE_NOT_FOUND},
      {"enum past end", k.EnumKey(0, n), ERROR_NO_MORE_ITEMS},
      {"closed handle", closed.SetDword(u"x", 1), ERROR_INVALID_HANDLE},
      {"set on read handle", ro.SetDword(u"x", 1), ERROR_ACCESS_DENIED},
      {"set held value on read handle", ro.SetDword(u"held", 1), ERROR_ACCESS_DENIED},
      {"create below read handle", ro.CreateSubKey(u"x", KEY_READ, o), ERROR_ACCESS_DENIED},
      {"enum without right", qonly.EnumKey(0, n), ERROR_ACCESS_DENIED},
      {"watch without right", qonly.Watch(false, 0, w), ERROR_ACCESS_DENIED},
      {"control character in name", k.SetDword(u"a\nb", 1), ERROR_INVALID_PARAMETER},
      {"empty path component", RegKey::Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\x", KEY_READ, o), ERROR_INVALID_PARAMETER},
      {"key name too long", RegKey::Create(HKEY_LOCAL_MACHINE, std::u16string(256, u'k'), KEY_READ, o), ERROR_INVALID_PARAMETER},
      {"bad options", RegKey::Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\y", KEY_READ, o, 0x8), ERROR_INVALID_PARAMETER},
      {"bad hive", RegKey::Open(static_cast<RegHive>(7), u"", KEY_READ, o), ERROR_INVALID_HANDLE},
      {"data without pointer", k.SetValue(u"x", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER},
      {"dot-dot is a plain name", k.DeleteTree(u"..\\x"), ERROR_FILE_NOT_FOUND},
      {"unknown user hive", RegKey::Open(HKEY_USERS, u"S-1-5-21-1-2-3-1000", KEY_READ, o), ERROR_FILE_NOT_FOUND},
      {"users root is read-only", RegKey::Create(HKEY_USERS, u"", KEY_ALL_ACCESS, o), ERROR_ACCESS_DENIED},
  };
  // Each status is compared with its expected code, and the label names the case that fails.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// HKEY_CLASSES_ROOT and HKEY_CURRENT_USER are views onto other hives, and ParseRegPath reads root
// names.
TEST_F(RegistryTest, HiveAliases) {
  // The key is created through HKEY_CLASSES_ROOT and read back below from
  // HKEY_LOCAL_MACHINE\SOFTWARE\Classes. Both names must reach the same value.
  RegKey cls = MustCreate(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32");
  EXPECT_EQ(cls.Path(), u"HKEY_CLASSES_ROOT\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32");
  ASSERT_EQ(cls.SetString(u"", u"/x/lib.so"), ERROR_SUCCESS);
  std::u16string s;
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE,
                         u"SOFTWARE\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32", u"", s),
            ERROR_SUCCESS);
  EXPECT_EQ(s, u"/x/lib.so");

  std::u16string sid = W(UserSidString(geteuid()));
  // HKEY_CURRENT_USER resolves to HKEY_USERS\<sid of the effective uid>, so a write here can be
  // read there in any case.
  ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\Veltrane", u"Mine", 7), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(RegGetDword(HKEY_USERS, sid + u"\\software\\veltrane", u"mine", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  RegKey users;
  ASSERT_EQ(RegKey::Open(HKEY_USERS, u"", KEY_READ, users), ERROR_SUCCESS);
  // The users root lists only the hives that exist; here that is only this user's.
  EXPECT_EQ(SubkeyNames(users), std::vector<std::u16string>{sid});
  struct stat st{};
  // The user's hive lives at users/<sid>/<sid>.reg and may be read only by its owner (mode 0600).
  ASSERT_EQ(stat((RegDir() + "/users/" + U8(sid) + "/" + U8(sid) + ".reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  RegHive hive;
  std::u16string sub;
  // ParseRegPath splits a full path into root and subpath. It accepts the short root name in lower
  // case, with an empty subpath, and rejects an unknown root.
  ASSERT_TRUE(ParseRegPath(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\X", hive, sub));
  EXPECT_EQ(hive, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(sub, u"SOFTWARE\\X");
  ASSERT_TRUE(ParseRegPath(u"hkcu", hive, sub));
  EXPECT_EQ(hive, HKEY_CURRENT_USER);
  EXPECT_TRUE(sub.empty());
  EXPECT_FALSE(ParseRegPath(u"HKXX\\A", hive, sub));
}

// A batch whose commit fails leaves the hive as it was before the batch.
TEST_F(RegistryTest, BatchIsAllOrNothingPerHive) {
  RegBatch ok;
  ok.SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\K", u"a", REG_DWORD, {1, 0, 0, 0});
  ok.CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\Empty");
  // The DWORD data is given as little-endian bytes: 1, 0, 0, 0 is the value 1.
  ASSERT_EQ(ok.Commit(), ERROR_SUCCESS);
  RegBatch bad;
  bad.SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\K", u"b", REG_DWORD, {2, 0, 0, 0});
  bad.DeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\Empty");
  bad.CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\Vol", REG_OPTION_VOLATILE);
  bad.CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\Vol\\NotVol");  // fails
  // Commit returns the failing step's status, and none of the earlier steps remain: b is unset,
  // Empty still exists, and Vol was never created.
  EXPECT_EQ(bad.Commit(), ERROR_CHILD_MUST_BE_VOLATILE);
  DWORD v;
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\K", u"b", v), ERROR_FILE_NOT_FOUND);
  RegKey o;
  EXPECT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\Empty", KEY_READ, o), ERROR_SUCCESS);
  EXPECT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\Vol", KEY_READ, o), ERROR_FILE_NOT_FOUND);
}

// Values of protected keys are kept only in a separate file under protected/, and the public file
// records only that the key exists.
TEST_F(RegistryTest, ProtectedKeysLiveInTheSystemOnlyFile) {
  RegKey p = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Secret", REG_OPTION_PROTECTED);
  const uint8_t key[] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(p.SetBinary(u"CipherKey", key, sizeof key), ERROR_SUCCESS);
  // Created with no options, the subkey still reports REG_OPTION_PROTECTED, taken from its
  // protected parent.
  RegKey sub = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Secret\\Sub");
  ASSERT_EQ(sub.SetDword(u"Inner", 9), ERROR_SUCCESS);
  DWORD options = 0;
  ASSERT_EQ(sub.QueryOptions(options), ERROR_SUCCESS);
  EXPECT_EQ(options, REG_OPTION_PROTECTED);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", u"Public", 1), ERROR_SUCCESS);

  // The public file has the section header and a !protected marker but no values; the protected
  // file has the values in hex and dword form.
  std::string pub = ReadFile(RegDir() + "/machine.reg");
  std::string prot = ReadFile(RegDir() + "/protected/machine.reg");
  EXPECT_NE(pub.find("[SOFTWARE\\Veltrane\\Secret]\n"), std::string::npos);
  EXPECT_NE(pub.find("!protected"), std::string::npos);
  EXPECT_EQ(pub.find("CipherKey"), std::string::npos);
  EXPECT_EQ(pub.find("Inner"), std::string::npos);
  EXPECT_NE(prot.find("\"CipherKey\"=hex:de,ad,be,ef"), std::string::npos);
  EXPECT_NE(prot.find("\"Inner\"=dword:00000009"), std::string::npos);
  // The protected file and its directory are owner-only (0600 and 0700), while the public hive
  // stays readable by all (0644).
  struct stat st{};
  ASSERT_EQ(stat((RegDir() + "/protected/machine.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((RegDir() + "/protected").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((RegDir() + "/machine.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // After a reload the protected value is read back through the normal key, so the two files are
  // joined on load.
  RegResetCache();
  std::vector<uint8_t> got;
  RegKey r;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Secret", KEY_READ, r), ERROR_SUCCESS);
  EXPECT_EQ(r.QueryBinary(u"CipherKey", got), ERROR_SUCCESS);
  EXPECT_EQ(got, std::vector<uint8_t>(key, key + 4));
  // Deleting it removes it from both files.
  RegKey v;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", KEY_ALL_ACCESS, v), ERROR_SUCCESS);
  // DeleteTree removes the key's values from the protected file and its header from the public
  // one.
  ASSERT_EQ(v.DeleteTree(u"Secret"), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(RegDir() + "/protected/machine.reg").find("CipherKey"), std::string::npos);
  EXPECT_EQ(ReadFile(RegDir() + "/machine.reg").find("Secret"), std::string::npos);
}

// Keys under a user's SOFTWARE\Policies are kept in a policies/<sid>.reg file, apart from that
// user's own hive.
TEST_F(RegistryTest, UserPoliciesLiveInTheSystemOnlyPolicyFile) {
  // Another uid's hive, reached through HKEY_USERS, not the test's own.
  const std::string sid = UserSidString(4100);
  const std::u16string hive = W(sid);
  ASSERT_EQ(RegSetDword(HKEY_USERS, hive + u"\\Software\\Mine", u"Own", 1), ERROR_SUCCESS);
  RegKey pol;
  ASSERT_EQ(RegKey::Open(HKEY_USERS, hive + u"\\SOFTWARE", KEY_READ | KEY_NOTIFY, pol), ERROR_SUCCESS);
  std::unique_ptr<RegWatch> watch;
  // Recursive watch with filter 0 on SOFTWARE. The policy write below is expected to wake it,
  // although it lands in a different file.
  ASSERT_EQ(pol.Watch(true, 0, watch), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_USERS, hive + u"\\SOFTWARE\\Policies\\V", u"X", 1), ERROR_SUCCESS);
  EXPECT_TRUE(watch->Wait(5000));

  const std::string userFile = RegDir() + "/users/" + sid + "/" + sid + ".reg";
  const std::string polFile = RegDir() + "/policies/" + sid + ".reg";
  // The user file has no Policies section; the policy file has the key.
  EXPECT_EQ(ReadFile(userFile).find("Policies"), std::string::npos);
  EXPECT_NE(ReadFile(polFile).find("[Software\\Policies\\V]\n"), std::string::npos);  // SOFTWARE keeps the case it was created with
  struct stat st{};
  ASSERT_EQ(stat(polFile.c_str(), &st), 0);
  // The policy file and its directory can be read by all (0644, 0755).
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((RegDir() + "/policies").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::vector<std::u16string> subkeys;
  std::u16string name;
  for (DWORD i = 0; pol.EnumKey(i, name) == ERROR_SUCCESS; ++i) subkeys.push_back(name);
  // Enumerating SOFTWARE joins subkeys from both files: Mine from the user file, Policies from the
  // policy file.
  EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"Mine", u"Policies"}));

  // What the user's own file holds below the key is ignored.
  std::ofstream(userFile, std::ios::app) << "\n[SOFTWARE\\Policies\\V]\n\"Y\"=dword:00000002\n";
  RegResetCache();
  DWORD v = 0;
  EXPECT_EQ(RegGetDword(HKEY_USERS, hive + u"\\SOFTWARE\\Policies\\V", u"Y", v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegGetDword(HKEY_USERS, hive + u"\\SOFTWARE\\Policies\\V", u"X", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  // A write elsewhere in the hive leaves the policy file alone; protected keys stay out of it.
  std::string before = ReadFile(polFile);
  // A write to the user's own part must not rewrite the policy file; the bytes are compared as
  // they were.
  ASSERT_EQ(RegSetDword(HKEY_USERS, hive + u"\\Software\\Mine", u"Own", 2), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(polFile), before);
  RegKey k;
  // A protected key cannot be created under Policies, so the call fails with
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(RegKey::Create(HKEY_USERS, hive + u"\\SOFTWARE\\Policies\\S", KEY_ALL_ACCESS, k, REG_OPTION_PROTECTED),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegKey::Open(HKEY_USERS, hive + u"\\SOFTWARE\\Policies", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  // Deleting a policy key removes its section from the policy file.
  ASSERT_EQ(k.DeleteTree(u"V"), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(polFile).find("Policies\\V]"), std::string::npos);
}

// A hive file that cannot be parsed makes reads and writes fail, and the file is left as it is.
TEST_F(RegistryTest, CorruptHiveIsReportedAndNotOverwritten) {
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\C", u"a", 1), ERROR_SUCCESS);
  std::string path = RegDir() + "/machine.reg";
  // Valid content followed by one unparseable line.
  std::string text = ReadFile(path) + "garbage line\n";
  {
    std::ofstream f(path, std::ios::trunc);
    f << text;
  }
  DWORD v;
  // Reads and writes both fail with ERROR_REGISTRY_CORRUPT; the write does not replace the bad
  // file.
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\C", u"a", v), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\C", u"b", 1), ERROR_REGISTRY_CORRUPT);
  // The file is still byte-for-byte the corrupt text, so nothing was written.
  EXPECT_EQ(ReadFile(path), text);
}

TEST(RegText, ParseErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"WRONG\n", "line 1: expected the header line \"VLREG 1\""},
      {"VLREG 1\n\"a\"=dword:1\n", "line 2: value outside a key section"},
      {"VLREG 1\n[HKLM\\X]\n\"a\"=dword:123456789\n", "line 3: bad dword (expected up to 8 hex digits)"},
      {"VLREG 1\n[HKLM\\X]\n\"a\"=hex:0g\n", "line 3: bad hex byte '0g'"},
      {"VLREG 1\n[HKLM\\X]\n\"a=\"x\"\n", "line 3: expected '=' after the value name"},
      {"VLREG 1\n[HKLM\\X]\n\"a\"=\"x\\n\"\n", "line 3: bad escape in quoted text (only \\\\ and \\\" are allowed)"},
      {"VLREG 1\n[HKLM\\X\n", "line 2: missing ']'"},
      {"VLREG 1\n[HKLM\\X]\nrandom\n", "line 3: unrecognised line"},
      {"VLREG 1\n[HKLM\\X]\n\"b\"=hex:01,\\\n  zz\n\"c\"=-x\n", "line 3: bad hex byte 'zz'"},
  };
  for (const auto& c : cases) {
    RegTextFile f;
    std::string err;
    // A failed parse must both return false and fill err with the exact message.
    EXPECT_FALSE(ParseRegText(c.text, "VLREG 1", true, f, err)) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
  RegTextFile f;
  std::string err;
  // "[-...]" marks a section that removes its key, "\\" joins the hex bytes 01 and 02 across two
  // lines, and "@=-" removes the default value, whose name is empty.
  ASSERT_TRUE(ParseRegText("VLREG 1\n[-HKLM\\X]\n[HKLM\\Y]\n\"b\"=hex:01,\\\n  02\n@=-\n", "VLREG 1", true, f, err)) << err;
  ASSERT_EQ(f.sections.size(), 2u);
  EXPECT_TRUE(f.sections[0].remove);
  EXPECT_EQ(f.sections[1].values[0].data, (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(f.sections[1].values[1].remove);
  EXPECT_TRUE(f.sections[1].values[1].name.empty());
}

// ParseRegFile accepts header version 2, which must end with "VLREG END", and version 1, which has
// no end line but must end with a newline. A hex byte must be exactly two digits.
TEST(RegText, ExportFilesNeedTheirEndLineAndWholeBytes) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"VLREG 2\n[HKLM\\X]\n\"a\"=hex:7a,0d\nVLREG END\n", ""},
      {"VLREG 2\n[HKLM\\X]\n\"a\"=hex:7a,0d\n\nVLREG END", ""},
      {"VLREG 2\n[HKLM\\X]\n\"a\"=hex:7a,0d\n", "line 4: missing the end line \"VLREG END\" (the file is incomplete)"},
      {"VLREG 2\n[HKLM\\X]\n\"a\"=hex:7a,0d", "line 3: missing the end line \"VLREG END\" (the file is incomplete)"},
      {"VLREG 2\n[HKLM\\X]\n\"HostId\"=hex:7a,d", "line 3: bad hex byte 'd'"},
      {"VLREG 2\n[HKLM\\X]\n\"a\"=hex:7a,123\nVLREG END\n", "line 3: bad hex byte '123'"},
      {"VLREG 2\n[HKLM\\X]\n\"a\"=hex:7a,\nVLREG END\n", "line 3: bad hex byte ''"},
      {"VLREG 2\n[HKLM\\X]\n\"a\"=hex:01,\\\n  02,\\\n", "line 3: the value continues past the end of the file"},
      {"VLREG 2\n[HKLM\\X]\nVLREG END\n[HKLM\\Y]\n", "line 4: text after the end line \"VLREG END\""},
      {"VLREG 2\n", "line 2: missing the end line \"VLREG END\" (the file is incomplete)"},
      {"", "line 1: expected the header line \"VLREG 2\""},
      {"VLREG 3\n", "line 1: expected the header line \"VLREG 2\""},
      // Version 1: no end line, but it must end at a complete line.
      {"VLREG 1\n[HKLM\\X]\n\"a\"=hex:7a,0d\n", ""},
      {"VLREG 1\n[HKLM\\X]\n\"a\"=dword:1", "line 3: the file ends inside a line (it is incomplete)"},
      {"VLREG 1\n[HKLM\\X]\n\"a\"=hex:7a,d\n", "line 3: bad hex byte 'd'"},
      {"VLREG 1\n[HKLM\\X]\nVLREG END\n", "line 3: unrecognised line"},
  };
  for (const auto& c : cases) {
    RegTextFile f;
    std::string err;
    bool ok = ParseRegFile(c.text, f, err);
    // An empty expected error marks a case that must be accepted.
    EXPECT_EQ(ok, !*c.error) << c.text << "\n" << err;
    EXPECT_EQ(err, ok ? "" : c.error) << c.text;
    if (ok) {
      ASSERT_EQ(f.sections.size(), 1u) << c.text;
      EXPECT_EQ(f.sections[0].values[0].data, (std::vector<uint8_t>{0x7a, 0x0d})) << c.text;
    } else {
      // A rejected file leaves no partly parsed sections in f.
      EXPECT_TRUE(f.sections.empty()) << c.text;
    }
  }
}

// Several threads write and read back different values in one key at once, and none are lost.
TEST_F(RegistryTest, ThreadsOfOneProcessShareTheHiveSafely) {
  // Set only while the threads run, and removed before the results are checked.
  setenv("VL_REG_NOSYNC", "1", 1);
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // Each name t<thread>_<i> is unique, so 4 threads × 40 writes must leave 160 values.
        if (RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Threads", W(Format("t%d_%d", t, i)), i) != ERROR_SUCCESS)
          ++failures;
        DWORD v;
        if (RegGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Threads", W(Format("t%d_%d", t, i)), v) != ERROR_SUCCESS ||
            v != static_cast<DWORD>(i))
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  unsetenv("VL_REG_NOSYNC");
  EXPECT_EQ(failures, 0);
  RegKey k;
  ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Threads", KEY_READ, k), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, static_cast<DWORD>(kThreads * kEach));
}

// The depth and name-length limits are enforced, and a rejected call changes nothing in the file.
TEST_F(RegistryTest, DepthAndNameLimitsAtTheApi) {
  RegKey k;
  std::u16string deep = u"SOFTWARE";
  // SOFTWARE plus 511 "\k" parts gives a path 512 keys deep, which must be accepted.
  for (int i = 1; i < 512; ++i) deep += u"\\k";
  ASSERT_EQ(RegKey::Create(HKEY_LOCAL_MACHINE, deep, KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  const std::string before = ReadFile(RegDir() + "/machine.reg");
  RegKey sub;
  // A 513th level is refused by CreateSubKey, by Create with the full path, and even by Open.
  EXPECT_EQ(k.CreateSubKey(u"k", KEY_ALL_ACCESS, sub), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegKey::Create(HKEY_LOCAL_MACHINE, deep + u"\\k", KEY_ALL_ACCESS, sub), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, deep + u"\\k", KEY_READ, sub), ERROR_INVALID_PARAMETER);
  // Subkey names may have up to 255 characters and value names up to 16383; one more is rejected.
  EXPECT_EQ(k.CreateSubKey(std::u16string(256, u'n'), KEY_ALL_ACCESS, sub), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(k.SetDword(std::u16string(16384, u'v'), 1), ERROR_INVALID_PARAMETER);
  // None of the rejected calls above wrote to the hive file.
  EXPECT_EQ(ReadFile(RegDir() + "/machine.reg"), before);
  EXPECT_EQ(k.SetDword(std::u16string(16383, u'v'), 1), ERROR_SUCCESS);
  RegKey top;
  ASSERT_EQ(RegKey::Create(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_ALL_ACCESS, top), ERROR_SUCCESS);
  EXPECT_EQ(top.CreateSubKey(std::u16string(255, u'n'), KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
}

// A write removes temp files left by writers that have died, and leaves those whose process still
// runs.
TEST_F(RegistryTest, TempFilesOfDeadWritersGoAtTheNextWrite) {
  RegKey k;
  ASSERT_EQ(RegKey::Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VLTest", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  // A child that has ended stands for a writer killed between its temp file and the rename.
  pid_t dead = fork();
  // The child exits at once and is reaped, so its pid names a process that no longer runs.
  if (dead == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(dead, &status, 0), dead);
  // Temp names follow .machine.reg.tmp.<pid>.<suffix>; the pid tells the writer whether that
  // writer is still alive.
  const std::string deadTemp = RegDir() + "/.machine.reg.tmp." + std::to_string(dead) + ".0011223344556677";
  const std::string liveTemp = RegDir() + "/.machine.reg.tmp." + std::to_string(getpid()) + ".8899aabbccddeeff";
  // Each temp file gets a single line of content.
  for (const auto& p : {deadTemp, liveTemp}) std::ofstream(p) << "VLREG HIVE 1\n";
  ASSERT_EQ(k.SetDword(u"V", 1), ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(deadTemp));
  EXPECT_TRUE(std::filesystem::exists(liveTemp));  // its writer may still rename it
}

// Values are found by name in any case, and stay found where they are, after a batch that
// sets, deletes (moving the values after it) and sets again, after single writes, and after
// the hive is read again from its file; enumeration keeps first-set order throughout.
TEST_F(RegistryTest, ValuesAreFoundByNameAcrossBatchesWritesAndReloads) {
  // 300 values, enough for the deletes below to move many later values.
  constexpr DWORD kCount = 300;
  std::map<std::u16string, DWORD> want;  // upper-case name -> value
  std::vector<std::u16string> order;     // names as set, in first-set order
  // Names run Val0 to Val299, first set in this spelling.
  auto name = [](DWORD i) { return u"Val" + W(std::to_string(i)); };
  RegBatch b;
  for (DWORD i = 0; i < kCount; ++i) {
    // The low two bytes of i, little-endian, so the stored DWORD equals i for i < 65536.
    b.SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Idx", name(i), REG_DWORD,
               {uint8_t(i), uint8_t(i >> 8), 0, 0});
    want[ToUpper(name(i))] = i;
    order.push_back(name(i));
  }
  // Every 7th value, 0 to 294 (43 names), is deleted by its lower-case name in the same batch.
  for (DWORD i = 0; i < kCount; i += 7) {  // deleted inside the same batch
    b.DeleteValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Idx", ToLower(name(i)));
    want.erase(ToUpper(name(i)));
    order.erase(std::find(order.begin(), order.end(), name(i)));
  }
  // Every 5th value is set again in upper case. Names that also fall on a multiple of 7 (0, 35, …,
  // 280) were deleted, so they return at the end of the order in their upper-case spelling; the
  // others keep their place and first spelling with data 0x10000.
  for (DWORD i = 0; i < kCount; i += 5) {  // set again in another case: same value, new data
    b.SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Idx", ToUpper(name(i)), REG_DWORD, {0, 0, 1, 0});
    if (!want.count(ToUpper(name(i)))) order.push_back(ToUpper(name(i)));
    want[ToUpper(name(i))] = 0x10000;
  }
  ASSERT_EQ(b.Commit(), ERROR_SUCCESS);
  // Opens the key the batch created; MustCreate opens an existing key.
  RegKey k = MustCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Idx");
  ASSERT_EQ(k.DeleteValue(u"vAL1"), ERROR_SUCCESS);
  want.erase(u"VAL1");
  order.erase(std::find(order.begin(), order.end(), u"Val1"));
  // val2 matches Val2, which keeps its spelling and place, and only its data becomes 77.
  ASSERT_EQ(k.SetDword(u"val2", 77), ERROR_SUCCESS);
  want[u"VAL2"] = 77;

  // Opens a fresh handle and checks the enumeration order plus every one of the 300 names, looked
  // up in lower case.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    RegKey r;
    ASSERT_EQ(RegKey::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Idx", KEY_READ, r), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(r), order);
    for (DWORD i = 0; i < kCount; ++i) {
      DWORD v = 0xFFFFFFFF;
      const auto it = want.find(ToUpper(name(i)));
      const LSTATUS st = r.QueryDword(ToLower(name(i)), v);
      if (it == want.end()) {
        EXPECT_EQ(st, ERROR_FILE_NOT_FOUND) << i;
      } else {
        EXPECT_EQ(st, ERROR_SUCCESS) << i;
        EXPECT_EQ(v, it->second) << i;
      }
    }
  };
  check("as written");
  // The same checks again after the hive is read back from its file.
  RegResetCache();
  check("read again from the file");
}
