// The provider's release writes the loaded policies under CachedInfo, replacing what was
// there in one rewrite.
#include "vlserverinfo/src/serverinfo.h"
#include "vlserverinfo/tests/support/policytest.h"

using namespace vltest;

namespace {

class PolicyRelease : public PolicyTest {};

// Reads a value straight from HKLM and renders it as text, or "-" when the key or the value is
// absent, so that the expectations can state absence. DWORDs use only their low two bytes and
// QWORDs their low three, which covers the small numbers written here.
std::string Read(const std::u16string& key, const std::u16string& name) {
  vl::RegKey k;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_READ, k) != ERROR_SUCCESS) return "-";
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (k.QueryValue(name, &type, &data) != ERROR_SUCCESS) return "-";
  if (type == vl::REG_DWORD) return "d:" + std::to_string(data[0] | data[1] << 8);
  // For 0x30201 the bytes 01 02 03 give 1 + (2 << 8) + (3 << 16) = 197121, the text expected for
  // JWTExpirationTime.
  if (type == vl::REG_QWORD) return "q:" + std::to_string(data[0] | data[1] << 8 | data[2] << 16);
  // Any other type is read as UTF-16 text after its numeric type, with each NUL shown as '|': the
  // string "sts" with its terminator reads "1:sts|".
  std::u16string t(data.size() / 2, u'\0');
  std::memcpy(t.data(), data.data(), t.size() * 2);
  for (auto& c : t)
    if (!c) c = u'|';
  return std::to_string(type) + ":" + vl::U8(t);
}

}  // namespace

TEST_F(PolicyRelease, CachedInfoHoldsTheLoadedPolicies) {
  const Source gpo = Source::Of(Source::Gpo);
  AuthNew(gpo, u"LogonPolicy", std::u16string(u"1\0a0\0\0", 6));
  AuthOld(gpo, u"RuntimePolicyAdmin", {1, 2});
  AuthNew(gpo, u"LogonPolicyUser", std::u16string(u"\0\0", 2));  // empty: nothing to write
  SetDword(gpo, u"StandaloneMode", 1);
  SetString(gpo, u"STSPath", u"sts");
  SetQword(gpo, u"JWTExpirationTime", 0x30201);
  SetDword(gpo, u"Sub\\Deep\\Val", 4);
  SetDword(gpo, u"CommonSettings\\{1750cc24-5adb-4d63-b4a5-9a25c252275a}\\DisableApps", 1);
  // A value already under CachedInfo before the release; it is gone afterwards, which shows the
  // release replaces the key rather than adding to it.
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, kCachedInfoKey, u"Stale", 1), ERROR_SUCCESS);
  EXPECT_EQ(info_->GetInfo(0, nullptr), S_OK);
  // Stopping the host runs the provider's release, which writes CachedInfo from what the first
  // GetInfo loaded.
  StopHost();

  const std::u16string c = kCachedInfoKey;
  const std::u16string app = c + u"\\Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}";
  // The new authentication form is stored under the logon application's key as a multi-string of
  // sixteen-digit hex entries, and not under the bare name.
  EXPECT_EQ(Read(app, u"LogonPolicy"), "7:0000000000000001|00000000000000A0||");
  EXPECT_EQ(Read(c, u"LogonPolicy"), "-");
  EXPECT_EQ(Read(c, u"RuntimePolicyAdmin"), "d:3");
  EXPECT_EQ(Read(c, u"LogonPolicyUser"), "-");
  EXPECT_EQ(Read(app, u"LogonPolicyUser"), "-");
  EXPECT_EQ(Read(c, u"StandaloneMode"), "d:1");
  EXPECT_EQ(Read(c, u"STSPath"), "1:sts|");
  EXPECT_EQ(Read(c, u"JWTExpirationTime"), "q:197121");
  EXPECT_EQ(Read(c + u"\\Sub\\Deep", u"Val"), "d:4");
  EXPECT_EQ(Read(c + u"\\CommonSettings\\{1750cc24-5adb-4d63-b4a5-9a25c252275a}", u"DisableApps"), "-");
  EXPECT_EQ(Read(c, u"Stale"), "-");
}

TEST_F(PolicyRelease, SavePoliciesPassesOverWhatItCannotWrite) {
  vlsi::ValueMap map;
  vlsi::StoredValue list;
  list.type = VL_VALUE_ARRAY;
  list.arr.push_back(vlsi::StoredValue::Qword(1));
  map.emplace(u"ListOfThings", list);
  map.emplace(u"Bad\\\\Path", vlsi::StoredValue::Dword(1));
  vlsi::StoredValue blob;
  blob.type = VL_VALUE_BLOB;
  map.emplace(u"Blob", blob);
  map.emplace(u"After", vlsi::StoredValue::Dword(5));
  map.emplace(u"CustomizationPolicy", list);
  vl::RegBatch batch;
  // S_OK although the array and the blob are passed over; the doubled backslash still yields the
  // key Bad with the value Path, and the entries after the skipped ones are written.
  EXPECT_EQ(vlsi::SavePolicies(map, batch, vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Out"), S_OK);
  ASSERT_EQ(batch.Commit(), ERROR_SUCCESS);
  EXPECT_EQ(Read(u"SOFTWARE\\Out", u"ListOfThings"), "-");
  EXPECT_EQ(Read(u"SOFTWARE\\Out", u"Blob"), "-");
  EXPECT_EQ(Read(u"SOFTWARE\\Out", u"After"), "d:5");
  EXPECT_EQ(Read(u"SOFTWARE\\Out\\Bad", u"Path"), "d:1");  // the key part as readers split it
  EXPECT_EQ(Read(u"SOFTWARE\\Out\\Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}", u"CustomizationPolicy"),
            "7:0000000000000001||");
}
