// The registry user database: signed and enciphered user records, both encodings, the
// SID binding, the name index, and the read-only lookups.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "vlcommon/asn.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/obfuscate.h"
#include "vlcommon/records.h"
#include "vlhostproc/src/dbreg_set.h"
#include "vlhostproc/src/names_local.h"
#include "vlhostproc/src/names_parts.h"
#include "vlplatform/identity.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

using namespace vlhost::db;
using vlhost::names::CoStr;

namespace {

// Each user record is the default value of a subkey named by its SID under this HKLM path.
const std::u16string kUsers = u"SOFTWARE\\Veltrane\\DB\\Users";
const std::u16string kAlice = u"S-1-5-2708238925-1-1001";
const std::u16string kBob = u"S-1-5-2708238925-1-1002";
// kEarly enumerates before the other two, so a record copied under it is met first in a lookup.
const std::u16string kEarly = u"S-1-5-2708238925-1-1000";  // enumerates before both

EVP_PKEY* NewKey() { return EVP_RSA_gen(2048); }

struct Record {
  std::u16string sid, name, owner;
  bool oldEncoding = false;
  bool oldStoredVersion = false;
  EVP_PKEY* signer = nullptr;
};

class DBRegTest : public vltest::RootTest {
 protected:
  // Two RSA keys are made once for the whole suite and shared. hostKey_ is installed as the
  // database crypto in each test; records signed with otherKey_ must be rejected.
  static void SetUpTestSuite() {
    hostKey_ = NewKey();
    otherKey_ = NewKey();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(hostKey_);
    EVP_PKEY_free(otherKey_);
  }
  // The crypto is installed after RootTest::SetUp and removed before RootTest::TearDown, so every
  // lookup in a test runs with the host key.
  void SetUp() override {
    RootTest::SetUp();
    SetDBHostCrypto(std::make_shared<CVLDBRsaCrypto>(hostKey_));
  }
  void TearDown() override {
    SetDBHostCrypto(nullptr);
    RootTest::TearDown();
  }

  static std::vector<uint8_t> Build(const Record& r) {
    CVLUserInfo info;
    info.first = u"first";
    info.userName = r.name;
    info.third = u"third";
    info.fourth = u"fourth";
    info.times[0] = vl::U64ToFileTime(133000000000000000ull);
    info.value1 = 7;
    // The policy includes the largest uint64, so reading it back checks that 64-bit values survive
    // encoding.
    info.policies.push_back(VLUserPolicy{-3, vl::NewGuid(), {1, 0xFFFFFFFFFFFFFFFFull}, {9, 8}});
    CHeapBlob plain, wrapped, cipher, pair, data, stored, env;
    if (r.oldEncoding)
      info.EncodeOld(plain);
    else
      info.Encode(plain);
    EXPECT_EQ(CVLDBRsaCrypto::Encrypt(hostKey_, plain, wrapped, cipher), S_OK);
    CVLAsnSequence seq;
    seq.AddBlob(wrapped).AddBlob(cipher);
    seq.Encode(pair);
    if (r.oldStoredVersion)
      data.Set(pair.Size(), pair.Data());
    else
      vl::WriteObfuscationContainer(2, pair, data);
    CPersistentBlob rec;
    rec.dwVersion = r.oldStoredVersion ? kUserRecordOldVersion : 0x10030001;
    rec.SetOwner((r.owner.empty() ? r.sid : r.owner).c_str());
    rec.dwOwnerNameType = VL_USER_NAME_SID;
    rec.SetName(r.name.c_str());
    rec.SetData(data.Size(), data.Data());
    rec.Encode(stored);
    EXPECT_EQ(CVLDBRsaCrypto::MakeEnvelope(r.signer ? r.signer : hostKey_, stored, vl::NewGuid(), vl::NewGuid(), env), S_OK);
    return std::vector<uint8_t>(env.Data(), env.Data() + env.Size());
  }
  // Put also sets the database Version to "3.0" before writing the bytes as the key's default
  // (empty-named) value.
  static void Put(const std::u16string& sid, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB", u"Version", u"3.0"), ERROR_SUCCESS);
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kUsers + u"\\" + sid, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetBinary(u"", bytes.data(), bytes.size()), ERROR_SUCCESS);
  }
  static void Write(const Record& r) { Put(r.sid, Build(r)); }

  // These wrappers turn the CoStr out-parameter into a u16string; out is assigned even when the
  // lookup fails.
  static HRESULT Name2Sid(const std::u16string& n, std::u16string& out) {
    CoStr s;
    HRESULT hr = VLName2Sid(n.c_str(), &s);
    out = s.str();
    return hr;
  }
  static HRESULT Sid2Name(const std::u16string& n, std::u16string& out) {
    CoStr s;
    HRESULT hr = VLSid2Name(n.c_str(), &s);
    out = s.str();
    return hr;
  }

  static EVP_PKEY* hostKey_;
  static EVP_PKEY* otherKey_;
};
EVP_PKEY* DBRegTest::hostKey_ = nullptr;
EVP_PKEY* DBRegTest::otherKey_ = nullptr;

}  // namespace

TEST_F(DBRegTest, NamesAndSidsInBothEncodings) {
  Write({kAlice, u"Alice", u"", false, false});
  Write({kBob, u"Recovery", u"", true, true});  // older user encoding, older stored version
  std::u16string out;
  // Lookups ignore case in names and in SIDs, as the uppercase name and the lowercased SID below
  // show.
  EXPECT_EQ(Name2Sid(u"alice", out), S_OK);
  EXPECT_EQ(out, kAlice);
  EXPECT_EQ(Name2Sid(u"RECOVERY", out), S_OK);
  EXPECT_EQ(out, kBob);
  EXPECT_EQ(Sid2Name(kBob, out), S_OK);
  EXPECT_EQ(out, u"Recovery");
  EXPECT_EQ(Sid2Name(vl::ToLower(kAlice), out), S_OK);
  EXPECT_EQ(out, u"Alice");
  EXPECT_EQ(Name2Sid(u"carol", out), VL_NAME_E_NO_MAPPING);
  EXPECT_EQ(Sid2Name(u"S-1-5-2708238925-9", out), VL_NAME_E_NO_MAPPING);
  EXPECT_EQ(Sid2Name(u"Recovery", out), VL_NAME_E_NO_MAPPING);  // looks for a record of that name

  CVLUserInfo info;
  ASSERT_EQ(ReadUserRecord(kAlice, info), S_OK);
  EXPECT_EQ(info.fourth, u"fourth");
  ASSERT_EQ(info.policies.size(), 1u);
  EXPECT_EQ(info.policies[0].values, (std::vector<uint64_t>{1, 0xFFFFFFFFFFFFFFFFull}));
  ASSERT_EQ(ReadUserRecord(kBob, info), S_OK);
  EXPECT_EQ(info.fourth, u"fourth");
  // The record in the older encoding reads back with the same text fields but no policies.
  EXPECT_TRUE(info.policies.empty());

  // The local step reaches the database for type 0 and for product SIDs.
  vlhost::names::CVLLocalNames local;
  CoStr s;
  EXPECT_EQ(local.TranslateName(u"alice", 0, 8, &s), S_OK);
  EXPECT_EQ(s.str(), kAlice);
  EXPECT_EQ(local.TranslateName(kBob.c_str(), 8, 4, &s), S_OK);
  // Translating a SID to a name through the local step gives the machine's netbios name, a
  // backslash, then the user name.
  EXPECT_EQ(s.str(), local.Facts().netbios + u"\\Recovery");
}

TEST_F(DBRegTest, RecordsThatDoNotProveTheirSidAreSkipped) {
  Write({kAlice, u"Alice"});
  std::vector<uint8_t> alice;
  {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kUsers + u"\\" + kAlice, vl::KEY_READ, k), ERROR_SUCCESS);
    ASSERT_EQ(k.QueryBinary(u"", alice), ERROR_SUCCESS);
  }
  // A genuine envelope is copied under kEarly. Its stored owner is kAlice, not the key's SID, so
  // the lookup skips it and ReadUserRecord reports NTE_BAD_SIGNATURE for it.
  Put(kEarly, alice);  // Alice's genuine record copied under another SID
  Write({kBob, u"Bob", u"", false, false, otherKey_});  // signed by another host
  std::vector<uint8_t> tampered = Build({u"S-1-5-2708238925-1-1003", u"Dora"});
  // Flipping the low bit of a middle byte spoils the envelope's signature.
  tampered[tampered.size() / 2] ^= 1;
  Put(u"S-1-5-2708238925-1-1003", tampered);
  Write({u"S-1-5-2708238925-1-1004", u"Erin", u"S-1-5-2708238925-1-1009"});  // names another SID
  Put(u"S-1-5-2708238925-1-1005", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});  // not an envelope

  std::u16string out;
  EXPECT_EQ(Name2Sid(u"Alice", out), S_OK);
  // The genuine record is still found although the copy enumerates first, so a record only counts
  // under the SID it names.
  EXPECT_EQ(out, kAlice);  // not the copy, although it comes first
  EXPECT_EQ(Sid2Name(kEarly, out), VL_NAME_E_NO_MAPPING);
  EXPECT_EQ(Name2Sid(u"Bob", out), VL_NAME_E_NO_MAPPING);
  EXPECT_EQ(Name2Sid(u"Dora", out), VL_NAME_E_NO_MAPPING);
  EXPECT_EQ(Name2Sid(u"Erin", out), VL_NAME_E_NO_MAPPING);
  CVLUserInfo info;
  // A copied record and a foreign signature both give NTE_BAD_SIGNATURE; bytes that are not an
  // envelope give NTE_BAD_DATA.
  EXPECT_EQ(ReadUserRecord(kEarly, info), NTE_BAD_SIGNATURE);
  EXPECT_EQ(ReadUserRecord(kBob, info), NTE_BAD_SIGNATURE);
  EXPECT_EQ(ReadUserRecord(u"S-1-5-2708238925-1-1005", info), NTE_BAD_DATA);

  // Without the host key nothing is used.
  SetDBHostCrypto(nullptr);
  // Without the host crypto, even the genuine record cannot be checked, and the lookup finds
  // nothing.
  EXPECT_EQ(Name2Sid(u"Alice", out), VL_NAME_E_NO_MAPPING);
}

TEST_F(DBRegTest, OpeningTablesAndReadingFields) {
  std::u16string out, version;
  // A lookup on a machine without a database: not found, and nothing is written.
  EXPECT_EQ(Name2Sid(u"Alice", out), VL_NAME_E_NO_MAPPING);
  vl::RegKey k;
  EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB", vl::KEY_READ, k), ERROR_FILE_NOT_FOUND);

  Write({kAlice, u"Alice"});
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB", u"Version", u"2.0"), ERROR_SUCCESS);
  EXPECT_EQ(Name2Sid(u"Alice", out), S_OK);
  ASSERT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB", u"Version", version), ERROR_SUCCESS);
  EXPECT_EQ(version, u"2.0");  // a read-only lookup leaves it

  // Opening with the third argument true rewrites Version to "3.0". A missing table is then
  // created with REG_OPTION_PROTECTED, while opening a missing table with false throws com_error.
  CVLDBRegSet users(u"Users", nullptr, true);  // a writer's open rewrites it
  ASSERT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB", u"Version", version), ERROR_SUCCESS);
  EXPECT_EQ(version, u"3.0");
  CVLDBRegSet fresh(u"Groups", nullptr, true);  // created for the system account alone
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB\\Groups", vl::KEY_READ, k), ERROR_SUCCESS);
  DWORD options = 0;
  ASSERT_EQ(k.QueryOptions(options), ERROR_SUCCESS);
  EXPECT_NE(options & vl::REG_OPTION_PROTECTED, 0u);
  EXPECT_THROW(CVLDBRegSet(u"Missing", nullptr, false), vl::com_error);

  std::vector<std::u16string> keys;
  ASSERT_EQ(users.EnumKeys(keys), S_OK);
  EXPECT_EQ(keys, std::vector<std::u16string>{kAlice});
  auto rec = users.OpenRecord(kAlice.c_str(), false);
  CHeapBlob blob;
  // A null field name reads the default value, which holds the whole record. A missing value, and
  // ReadAnyField on a missing key, return S_FALSE rather than an error.
  EXPECT_EQ(rec->ReadField(nullptr, blob), S_OK);
  EXPECT_GT(blob.Size(), 100u);
  EXPECT_EQ(rec->ReadField(u"Missing", blob), S_FALSE);
  EXPECT_EQ(CVLDBRegSet::ReadAnyField(kUsers + u"\\Nobody", nullptr, blob), S_FALSE);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, kUsers + u"\\" + kAlice, u"Text", u"x"), ERROR_SUCCESS);
  // A string value where binary data is expected gives ERROR_INVALID_DATA.
  EXPECT_EQ(rec->ReadField(u"Text", blob), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

TEST_F(DBRegTest, NameIndex) {
  const std::u16string key = u"SOFTWARE\\Veltrane\\DB\\NameIndex";
  CoStr s;
  EXPECT_EQ(NameIndexNameToSid(u"Kiosk", &s), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // no index key
  // The prefix is 17 characters, so data259 is 259 characters long and data260 is 260. The index
  // accepts the first and treats the second as not found, whether looked up by name or by SID.
  std::u16string data259 = u"S-1-5-2708238925-" + std::u16string(259 - 17, u'1');
  std::u16string data260 = data259 + u"2";
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, key, u"Kiosk", kAlice), ERROR_SUCCESS);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, key, u"Long", data259), ERROR_SUCCESS);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, key, u"TooLong", data260), ERROR_SUCCESS);
  EXPECT_EQ(NameIndexNameToSid(u"KIOSK", &s), S_OK);
  EXPECT_EQ(s.str(), kAlice);
  EXPECT_EQ(NameIndexSidToName(vl::ToLower(kAlice).c_str(), &s), S_OK);
  EXPECT_EQ(s.str(), u"Kiosk");
  EXPECT_EQ(NameIndexNameToSid(u"long", &s), S_OK);
  EXPECT_EQ(s.str(), data259);
  EXPECT_EQ(NameIndexNameToSid(u"TooLong", &s), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(NameIndexSidToName(data260.c_str(), &s), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}
