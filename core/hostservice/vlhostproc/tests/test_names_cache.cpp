// The name cache in the registry: lifetimes, value forms, keys, bounds, clean-up.
#include "names_support/names_fixture.h"
#include "vlcommon/asn.h"
#include "vlhostproc/src/names_cache.h"
#include "vlhostproc/src/names_parts.h"

using namespace vlhost::names;
using namestest::NamesTest;

namespace {

// One second in the 100-nanosecond ticks that SetFileTime takes, so kStart + k.at * kSecond is
// k.at seconds after the writes made at kStart.
constexpr uint64_t kSecond = 10000000ull;

// The three outputs of one TranslateName call, kept together so each case can check the return
// code, the recorded status and the returned text at once.
struct Lookup {
  HRESULT hr;
  HRESULT status;
  std::u16string name;
};
// Runs TranslateName from source type t to desired type d. The status is seeded with a value that
// no case expects, so each expected status proves the call wrote it. The name stays empty unless
// the call filled the CoStr.
Lookup Find(const CVLCacheNameTranslator& c, const std::u16string& n, DWORD t, DWORD d, bool expired = false) {
  CoStr s;
  HRESULT st = 12345;
  HRESULT hr = c.TranslateName(n.c_str(), t, d, &s, &st, expired);
  return {hr, st, s.str()};
}

// Registry path of the per-source-type key, for example kNameCacheKey followed by "\3" for type 3;
// each cached name is a subkey beneath it.
std::u16string TypeKey(DWORD t) { return std::u16string(kNameCacheKey) + u"\\" + vl::W(std::to_string(t)); }

}  // namespace

// Writes four answers for one name, one per desired type, each with a different recorded status,
// then moves the clock across each lifetime edge and checks what a lookup returns.
TEST_F(NamesTest, CacheLifetimeBoundaries) {
  CVLCacheNameTranslator c;
  // Default lifetimes. The cases below show that type 8, recorded with S_OK, uses PositiveSeconds;
  // type 6, recorded with VL_NAME_E_NO_MAPPING, uses NegativeSeconds; and type 5, recorded with
  // VL_NAME_E_NO_DC, uses NetFailureSeconds.
  EXPECT_EQ(c.PositiveSeconds(), 86400u);
  EXPECT_EQ(c.NegativeSeconds(), 300u);
  EXPECT_EQ(c.NetFailureSeconds(), 30u);
  ASSERT_EQ(c.AddTranslation(u"CORP\\bob", 3, 8, u"S-1-5-21-7-7-7-1105", S_OK), S_OK);
  ASSERT_EQ(c.AddTranslation(u"CORP\\bob", 3, 6, nullptr, VL_NAME_E_NO_MAPPING), S_OK);
  ASSERT_EQ(c.AddTranslation(u"CORP\\bob", 3, 5, nullptr, VL_NAME_E_NO_DC), S_OK);
  ASSERT_EQ(c.AddTranslation(u"CORP\\bob", 3, 7, u"Bob (offline)", VL_NAME_E_EXPIRED), S_OK);

  // An entry expires exactly at its lifetime: 86399 s is live and 86400 s is expired. An expired
  // success gives VL_NAME_E_EXPIRED, or S_OK with allowExpired. An expired failure gives
  // VL_NAME_E_NOT_CACHED, or the recorded failure again with allowExpired.
  struct Case {
    uint64_t at;  // seconds after writing
    DWORD desired;
    bool allowExpired;
    HRESULT hr;
    HRESULT status;
  } cases[] = {
      {86399, 8, false, S_OK, S_OK},
      {86400, 8, false, VL_NAME_E_EXPIRED, S_OK},
      {86400, 8, true, S_OK, S_OK},
      {299, 6, false, E_UNEXPECTED, VL_NAME_E_NO_MAPPING},  // current failure: no name
      {300, 6, false, VL_NAME_E_NOT_CACHED, VL_NAME_E_NO_MAPPING},
      {300, 6, true, E_UNEXPECTED, VL_NAME_E_NO_MAPPING},
      {29, 5, false, E_UNEXPECTED, VL_NAME_E_NO_DC},
      {30, 5, false, VL_NAME_E_NOT_CACHED, VL_NAME_E_NO_DC},
      {86399, 7, false, S_OK, S_OK},  // a recorded 0x80070102 reads as a current success
      {86400, 7, false, VL_NAME_E_EXPIRED, S_OK},
      {0, 4, false, VL_NAME_E_NOT_CACHED, S_OK},  // no value of that type
  };
  for (const auto& k : cases) {
    clock_.SetFileTime(kStart + k.at * kSecond);
    // The lookup text "corp\\BOB" differs in case from the written "CORP\\bob", so every hit shows
    // that the match ignores case.
    Lookup l = Find(c, u"corp\\BOB", 3, k.desired, k.allowExpired);
    EXPECT_EQ(l.hr, k.hr) << k.desired << " at " << k.at;
    EXPECT_EQ(l.status, k.status) << k.desired << " at " << k.at;
    // A name comes back exactly when hr is S_OK; failures, expiries and misses leave the output
    // empty.
    EXPECT_EQ(!l.name.empty(), l.hr == S_OK) << k.desired << " at " << k.at;
  }
  clock_.SetFileTime(kStart);
  EXPECT_EQ(Find(c, u"CORP\\bob", 3, 8).name, u"S-1-5-21-7-7-7-1105");
  // When the desired type equals the source type, the input text is returned without any stored
  // value.
  EXPECT_EQ(Find(c, u"CORP\\bob", 3, 3).name, u"CORP\\bob");  // same type: the name itself
  EXPECT_EQ(Find(c, u"", 3, 8).hr, E_INVALIDARG);
  EXPECT_EQ(Find(c, u"CORP\\nobody", 3, 8).hr, VL_NAME_E_NOT_CACHED);
}

TEST_F(NamesTest, CacheValueFormAndSettings) {
  {
    CVLCacheNameTranslator c;
    // The answer is recorded with a failure status but still carries a name, so the stored value
    // holds all three fields.
    ASSERT_EQ(c.AddTranslation(u"x", 3, 8, u"AB", VL_NAME_E_NO_DC), S_OK);
    std::vector<uint8_t> v;
    vl::RegKey k;
    // Values live under TypeKey(3)\x and are named by the desired type in decimal.
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, TypeKey(3) + u"\\x", vl::KEY_READ, k), ERROR_SUCCESS);
    ASSERT_EQ(k.QueryBinary(u"8", v), ERROR_SUCCESS);
    // 30 len {02 05 00 80 07 05 4B} {17 0D "260101000000Z"} {1E 06 "AB" NUL, big-endian}
    const uint8_t expect[] = {0x30, 0x1E, 0x02, 0x05, 0x00, 0x80, 0x07, 0x05, 0x4B, 0x17, 0x0D, '2', '6', '0', '1',
                              '0',  '1',  '0',  '0',  '0',  '0',  '0',  '0',  'Z',  0x1E, 0x06, 0, 'A', 0,   'B', 0, 0};
    EXPECT_EQ(v, std::vector<uint8_t>(expect, expect + sizeof expect));
    // Bytes that are not DER read as status 0 written at time 0: an expired success.
    const uint8_t junk[] = {1, 2, 3};
    k.Close();
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, TypeKey(3) + u"\\x", vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    // Replaces value 6 with non-DER bytes and adds a DWORD value 4, to show how the reader treats
    // data it did not write.
    ASSERT_EQ(k.SetBinary(u"6", junk, sizeof junk), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword(u"4", 1), ERROR_SUCCESS);
    EXPECT_EQ(Find(c, u"x", 3, 6).hr, VL_NAME_E_EXPIRED);
    EXPECT_EQ(Find(c, u"x", 3, 4).hr, VL_NAME_E_NOT_CACHED);  // not REG_BINARY
  }
  // The lifetimes are read when the cache is made.
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, kNameCacheKey, u"PositiveCacheTime", 10), ERROR_SUCCESS);
  // Made after PositiveCacheTime is set to 10, so successes in this cache live 10 seconds.
  CVLCacheNameTranslator c;
  ASSERT_EQ(c.AddTranslation(u"y", 3, 8, u"S-1-2", S_OK), S_OK);
  clock_.SetFileTime(kStart + 10 * kSecond);
  // Exactly 10 seconds after the write the success has already expired, the same boundary as in
  // the first test.
  EXPECT_EQ(Find(c, u"y", 3, 8).hr, VL_NAME_E_EXPIRED);

  // Cleanup drops everything, settings too; the next write recreates the key.
  EXPECT_EQ(c.Cleanup(), S_OK);
  // Even with allowExpired, nothing is found after Cleanup.
  EXPECT_EQ(Find(c, u"y", 3, 8, true).hr, VL_NAME_E_NOT_CACHED);
  DWORD v = 0;
  EXPECT_EQ(vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, kNameCacheKey, u"PositiveCacheTime", v), ERROR_FILE_NOT_FOUND);
  // Written at the current clock, so its age is 0 and the lookup below succeeds.
  EXPECT_EQ(c.AddTranslation(u"y", 3, 8, u"S-1-2", S_OK), S_OK);
  EXPECT_EQ(Find(c, u"y", 3, 8).hr, S_OK);
}

TEST_F(NamesTest, CacheKeysStayInsideTheirOwnKey) {
  CVLCacheNameTranslator c;
  // Names with separators, dot segments and a percent sign; each must become one flat subkey.
  const std::u16string hostile[] = {u"..\\..\\Injected", u"CORP\\bob", u"a/b", u".", u"..", u"100%\\x"};
  for (const auto& n : hostile) ASSERT_EQ(c.AddTranslation(n.c_str(), 3, 8, u"S-1-5-1", S_OK), S_OK) << vl::U8(n);
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, TypeKey(3), vl::KEY_READ, k), ERROR_SUCCESS);
  vl::RegKeyInfo info;
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  // Six names give exactly six subkeys directly under the type key.
  EXPECT_EQ(info.subKeys, std::size(hostile));  // one flat key each
  for (const auto& n : hostile) {
    vl::RegKey sub;
    // KeyName gives the subkey name used for a cached name; the test opens through it, so the
    // stored subkey name need not equal the raw text.
    ASSERT_EQ(k.OpenSubKey(CVLCacheNameTranslator::KeyName(n), vl::KEY_READ, sub), ERROR_SUCCESS) << vl::U8(n);
    vl::RegKeyInfo si;
    ASSERT_EQ(sub.QueryInfo(si), ERROR_SUCCESS);
    EXPECT_EQ(si.subKeys, 0u);
    EXPECT_EQ(Find(c, n, 3, 8).name, u"S-1-5-1") << vl::U8(n);
  }
  vl::RegKey outside;
  // The path "..\\..\\Injected" would reach if its dot segments were followed.
  EXPECT_NE(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\vlhostproc\\Injected", vl::KEY_READ, outside),
            ERROR_SUCCESS);
  // Keyed by source type as well: the same text as type 4 is another entry.
  EXPECT_EQ(Find(c, u"CORP\\bob", 4, 8).hr, VL_NAME_E_NOT_CACHED);
  // One character over kMaxNameChars: the write fails with a negative HRESULT and leaves no entry
  // behind.
  std::u16string huge(kMaxNameChars + 1, u'a');
  EXPECT_LT(c.AddTranslation(huge.c_str(), 3, 8, u"S-1-5-1", S_OK), 0);
  EXPECT_EQ(Find(c, huge, 3, 8).hr, VL_NAME_E_NOT_CACHED);
}

TEST_F(NamesTest, CacheSizeIsBounded) {
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, kNameCacheKey, u"MaxEntries", 10), ERROR_SUCCESS);
  CVLCacheNameTranslator c;
  // Each write is one second after the last, so the 25 entries all have different write times.
  for (int i = 0; i < 25; ++i) {
    clock_.AdvanceMs(1000);
    std::u16string n = vl::W("user" + std::to_string(i));
    ASSERT_EQ(c.AddTranslation(n.c_str(), 4, 8, u"S-1-5-1", S_OK), S_OK);
  }
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, TypeKey(4), vl::KEY_READ, k), ERROR_SUCCESS);
  vl::RegKeyInfo info;
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  // At most 10 of the 25 remain; which older ones are dropped is not checked, only that the newest
  // survives.
  EXPECT_LE(info.subKeys, 10u);
  EXPECT_EQ(Find(c, u"user24", 4, 8).hr, S_OK);  // the newest stays
  // Rewriting an existing name never evicts.
  EXPECT_EQ(c.AddTranslation(u"user24", 4, 1, u"CORP", S_OK), S_OK);
  EXPECT_EQ(Find(c, u"user24", 4, 8).hr, S_OK);
}

TEST_F(NamesTest, CacheRewriteKeepsTheNewestAnswerAndTime) {
  CVLCacheNameTranslator c;
  ASSERT_EQ(c.AddTranslation(u"CORP\\bob", 3, 8, u"S-1-5-21-7-7-7-1105", S_OK), S_OK);
  clock_.AdvanceMs(999);  // same second: another answer still replaces the first
  ASSERT_EQ(c.AddTranslation(u"CORP\\bob", 3, 8, u"S-1-5-21-7-7-7-1106", S_OK), S_OK);
  EXPECT_EQ(Find(c, u"CORP\\bob", 3, 8).name, u"S-1-5-21-7-7-7-1106");
  clock_.AdvanceMs(1);  // the same answer a second later renews its time
  ASSERT_EQ(c.AddTranslation(u"CORP\\bob", 3, 8, u"S-1-5-21-7-7-7-1106", S_OK), S_OK);
  // Successes live 86400 s. The renewal was written at kStart+1s, so at kStart+86400s its age is
  // 86399 s and it is still live; one more second makes it 86400 s and expired.
  clock_.SetFileTime(kStart + 86400 * kSecond);
  EXPECT_EQ(Find(c, u"CORP\\bob", 3, 8).hr, S_OK);
  clock_.AdvanceMs(1000);
  EXPECT_EQ(Find(c, u"CORP\\bob", 3, 8).hr, VL_NAME_E_EXPIRED);
}
