// Protected data items: sessions, flags, read-once, expiry, writers, the key; payloads.
#include <openssl/evp.h>

#include "vlcommon/obfuscate.h"
#include "storagetest.h"
#include "vlcredstore/src/datakey.h"

using namespace vltest;
using vl::sec::TokenPtr;

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
constexpr uid_t kBin = 2;

class DataTest : public StorageTest {
 protected:
  HRESULT Write(const TokenPtr& caller, const char16_t* name, DWORD flags, const std::string* data,
                const std::string* key = nullptr) {
    CRYPTOAPI_BLOB d = data ? Blob(*data) : CRYPTOAPI_BLOB{0, nullptr};
    CRYPTOAPI_BLOB k = key ? Blob(*key) : CRYPTOAPI_BLOB{0, nullptr};
    return As(caller, [&] { return data_->WriteData(name, key ? &k : nullptr, flags, data ? &d : nullptr); });
  }
  HRESULT Write(const TokenPtr& caller, const char16_t* name, DWORD flags, const std::string& data) {
    return Write(caller, name, flags, &data);
  }
  HRESULT Read(const TokenPtr& caller, const char16_t* name, DWORD anySession, std::string* out = nullptr,
               const std::string* key = nullptr) {
    CRYPTOAPI_BLOB k = key ? Blob(*key) : CRYPTOAPI_BLOB{0, nullptr};
    CRYPTOAPI_BLOB b{0, nullptr};
    HRESULT hr = As(caller, [&] { return data_->ReadData(name, key ? &k : nullptr, anySession, &b); });
    std::string s = Take(b);
    if (out) *out = s;
    return hr;
  }
};

struct Party {
  uid_t uid;  // 0: the system account
  uint32_t session;
};
TokenPtr TokenOf(Party p) { return p.uid == 0 ? SystemToken(p.session) : UserToken(p.uid, p.session); }

TEST_F(DataTest, FlagsSessionsAndCallers) {
  struct Case {
    const char* what;
    DWORD flags;
    Party writer;
    Party reader;
    DWORD anySession;
    HRESULT want;
  } cases[] = {
      {"owner only, the writer in its session", 1, {kNobody, 2}, {kNobody, 2}, 0, S_OK},
      {"owner only, looked for under no session", 1, {kNobody, 2}, {kNobody, 2}, 1, kNotFound},
      {"owner only, another session", 1, {kNobody, 2}, {kNobody, 3}, 0, kNotFound},
      {"owner only, another user", 1, {kNobody, 2}, {kDaemon, 2}, 0, E_ACCESSDENIED},
      {"owner only, the system account", 1, {kNobody, 2}, {0, 2}, 0, S_OK},
      {"flags 0, the writer", 0, {kNobody, 1}, {kNobody, 1}, 0, E_ACCESSDENIED},
      {"flags 0, the system account", 0, {kNobody, 1}, {0, 1}, 0, S_OK},
      {"no check, another user", 4, {kNobody, 1}, {kDaemon, 1}, 0, S_OK},
      {"no check, another session", 4, {kNobody, 1}, {kDaemon, 2}, 0, kNotFound},
      {"unbound and unchecked, any caller", 6, {kNobody, 1}, {kDaemon, 5}, 1, S_OK},
      {"unbound and unchecked, read in a session", 6, {kNobody, 1}, {kDaemon, 1}, 0, kNotFound},
      {"unbound, checked: a user", 2, {kNobody, 1}, {kDaemon, 4}, 1, E_ACCESSDENIED},
      {"unbound, checked: the system account", 2, {kNobody, 1}, {0, 4}, 1, S_OK},
      {"unbound owner only, the writer elsewhere", 3, {kNobody, 1}, {kNobody, 9}, 1, S_OK},
      {"unbound owner only, another user", 3, {kNobody, 1}, {kDaemon, 1}, 1, E_ACCESSDENIED},
      {"owner only and no check, another user", 5, {kNobody, 1}, {kDaemon, 1}, 0, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char16_t* name = u"VL_ITEM";
    ASSERT_EQ(Write(TokenOf(c.writer), name, c.flags, "payload"), S_OK);
    std::string got;
    TokenPtr reader = TokenOf(c.reader);
    EXPECT_EQ(Read(reader, name, c.anySession, &got), c.want);
    if (c.want == S_OK) {
      EXPECT_EQ(got, "payload");
      EXPECT_EQ(Read(reader, name, c.anySession), kNotFound) << "an item is read once";
      continue;
    }
    EXPECT_EQ(got, "");
    // A refused or missed read leaves the item for the system account of the writer's place.
    DWORD any = (c.flags & VL_DATA_ANY_SESSION) ? 1 : 0;
    EXPECT_EQ(Read(SystemToken(c.writer.session), name, any, &got), S_OK);
    EXPECT_EQ(got, "payload");
  }
}

TEST_F(DataTest, TwoSessionsKeepTwoItems) {
  TokenPtr one = UserToken(kNobody, 1), two = UserToken(kNobody, 2);
  ASSERT_EQ(Write(one, u"X", 1, "first"), S_OK);
  ASSERT_EQ(Write(two, u"X", 1, "second"), S_OK);
  ASSERT_EQ(Write(one, u"x", 1, "lower case is another name"), S_OK);
  std::string got;
  EXPECT_EQ(Read(one, u"X", 0, &got), S_OK);
  EXPECT_EQ(got, "first");
  EXPECT_EQ(Read(two, u"X", 0, &got), S_OK);
  EXPECT_EQ(got, "second");
  EXPECT_EQ(Read(one, u"x", 0, &got), S_OK);
  EXPECT_EQ(got, "lower case is another name");
}

TEST_F(DataTest, ExpiryOnTheTickCount) {
  // The tick count starts just below its 32-bit wrap; the difference is unsigned.
  TokenPtr me = UserToken(kNobody, 1);
  ASSERT_EQ(Write(me, u"A", 1, "a"), S_OK);
  clock_.AdvanceMs(60000);
  EXPECT_EQ(Read(me, u"A", 0), S_OK);

  ASSERT_EQ(Write(me, u"B", 1, "b"), S_OK);
  clock_.AdvanceMs(60001);
  EXPECT_EQ(Read(me, u"B", 0), kTimeout);
  EXPECT_EQ(Read(me, u"B", 0), kNotFound) << "the expired item was removed";

  // Expiry comes before the access check: another user's read removes it too.
  ASSERT_EQ(Write(me, u"C", 1, "c"), S_OK);
  clock_.AdvanceMs(61000);
  EXPECT_EQ(Read(UserToken(kDaemon, 1), u"C", 0), kTimeout);
  EXPECT_EQ(Read(me, u"C", 0), kNotFound);
}

TEST_F(DataTest, WritesReplaceOnlyTheCallersOwnItems) {
  TokenPtr writer = UserToken(kNobody, 1), other = UserToken(kDaemon, 1);
  std::string got;
  for (DWORD flags : {DWORD{4}, DWORD{6}}) {
    SCOPED_TRACE(flags);
    DWORD any = flags & VL_DATA_ANY_SESSION ? 1 : 0;
    // Another account's write of the name is an item of its own: it neither replaces nor
    // hides the writer's, and its removal removes only its own.
    ASSERT_EQ(Write(writer, u"VL_FUS_DATA", flags, "mine"), S_OK);
    EXPECT_EQ(Write(other, u"VL_FUS_DATA", flags, "theirs"), S_OK);
    EXPECT_EQ(Write(other, u"VL_FUS_DATA", flags, nullptr), S_FALSE);
    EXPECT_EQ(Read(other, u"VL_FUS_DATA", any, &got), S_OK);
    EXPECT_EQ(got, "mine");

    // Written first by the other account: the writer's write still works, each reads its
    // own, and a third reader gets the newest.
    ASSERT_EQ(Write(other, u"VL_FUS_DATA", flags, "spoof"), S_OK);
    ASSERT_EQ(Write(writer, u"VL_FUS_DATA", flags, "real"), S_OK);
    ASSERT_EQ(Write(UserToken(kBin, 1), u"VL_FUS_DATA", flags, "third"), S_OK);
    EXPECT_EQ(Read(writer, u"VL_FUS_DATA", any, &got), S_OK);
    EXPECT_EQ(got, "real");
    EXPECT_EQ(Read(SystemToken(1), u"VL_FUS_DATA", any, &got), S_OK);
    EXPECT_EQ(got, "third");
    EXPECT_EQ(Read(other, u"VL_FUS_DATA", any, &got), S_OK);
    EXPECT_EQ(got, "spoof");
    EXPECT_EQ(Read(other, u"VL_FUS_DATA", any), kNotFound);

    // The writer replaces and clears its own; the system account clears every writer's.
    ASSERT_EQ(Write(writer, u"VL_FUS_DATA", flags, "one"), S_OK);
    ASSERT_EQ(Write(writer, u"VL_FUS_DATA", flags, "two"), S_OK);
    EXPECT_EQ(Read(other, u"VL_FUS_DATA", any, &got), S_OK);
    EXPECT_EQ(got, "two");
    EXPECT_EQ(Read(other, u"VL_FUS_DATA", any), kNotFound) << "the replaced item is gone";
    ASSERT_EQ(Write(writer, u"VL_FUS_DATA", flags, "three"), S_OK);
    EXPECT_EQ(Write(writer, u"VL_FUS_DATA", flags, nullptr), S_FALSE);
    EXPECT_EQ(Read(other, u"VL_FUS_DATA", any), kNotFound);
    ASSERT_EQ(Write(writer, u"VL_FUS_DATA", flags, "four"), S_OK);
    ASSERT_EQ(Write(other, u"VL_FUS_DATA", flags, "five"), S_OK);
    EXPECT_EQ(Write(SystemToken(1), u"VL_FUS_DATA", flags, std::string()), S_FALSE);
    EXPECT_EQ(Read(writer, u"VL_FUS_DATA", any), kNotFound);
  }

  // An item the reader may not read does not hide one it may.
  ASSERT_EQ(Write(other, u"own", 1, "theirs"), S_OK);
  ASSERT_EQ(Write(writer, u"own", 4, "open"), S_OK);
  EXPECT_EQ(Read(UserToken(kBin, 1), u"own", 0, &got), S_OK);
  EXPECT_EQ(got, "open");
  EXPECT_EQ(Read(UserToken(kBin, 1), u"own", 0), E_ACCESSDENIED) << "the item it may not read stays";
}

TEST_F(DataTest, BadCallsAndNoCaller) {
  CRYPTOAPI_BLOB d = Blob("d");
  EXPECT_TRUE(FAILED(data_->WriteData(u"N", nullptr, 4, &d))) << "no caller, no identity";
  CRYPTOAPI_BLOB out{0, nullptr};
  EXPECT_TRUE(FAILED(data_->ReadData(u"N", nullptr, 0, &out)));
  TokenPtr me = UserToken(kNobody, 1);
  EXPECT_EQ(As(me, [&] { return data_->WriteData(nullptr, nullptr, 4, &d); }), E_INVALIDARG);
  EXPECT_EQ(As(me, [&] { return data_->ReadData(u"N", nullptr, 0, nullptr); }), E_POINTER);
  EXPECT_EQ(Read(me, u"never written", 0), kNotFound);
}

// RC4 of the test's own, checked against RFC 6229.
std::vector<uint8_t> Rc4(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::vector<uint8_t> out(in.size());
  for (size_t n = 0, i = 0, j = 0; n < in.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = in[n] ^ s[(s[i] + s[j]) & 0xFF];
  }
  return out;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(DataKey, OwnRc4MatchesRfc6229) {
  std::vector<uint8_t> ks = Rc4({1, 2, 3, 4, 5}, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(ks, (std::vector<uint8_t>{0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a,
                                      0x11, 0x18, 0xa8}));
}

TEST_F(DataTest, KeyedItems) {
  TokenPtr me = UserToken(kNobody, 1);
  const std::string key = "the key K", data = "kiosk user name: alice";

  std::string got;
  ASSERT_EQ(Write(me, u"K", 1, &data, &key), S_OK);
  EXPECT_EQ(Read(me, u"K", 0, &got, &key), S_OK);
  EXPECT_EQ(got, data);

  // Without the key the reader gets the bytes RC4 made under the documented key:
  // MD5(K)[0..4] followed by 11 zero bytes.
  uint8_t md5[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(key.data(), key.size(), md5, &n, EVP_md5(), nullptr), 1);
  std::vector<uint8_t> k16(md5, md5 + 5);
  k16.resize(16, 0);
  ASSERT_EQ(Write(me, u"K", 1, &data, &key), S_OK);
  EXPECT_EQ(Read(me, u"K", 0, &got), S_OK);
  EXPECT_EQ(Bytes(got), Rc4(k16, Bytes(data)));

  // A wrong key, or a key for plain data, gives other bytes without an error.
  const std::string wrong = "another key";
  ASSERT_EQ(Write(me, u"K", 1, &data, &key), S_OK);
  EXPECT_EQ(Read(me, u"K", 0, &got, &wrong), S_OK);
  EXPECT_NE(got, data);
  EXPECT_EQ(got.size(), data.size());
  ASSERT_EQ(Write(me, u"K", 1, &data), S_OK);
  EXPECT_EQ(Read(me, u"K", 0, &got, &key), S_OK);
  EXPECT_EQ(Bytes(got), Rc4(k16, Bytes(data)));
  // An empty key blob is no key.
  const std::string empty;
  ASSERT_EQ(Write(me, u"K", 1, &data, &empty), S_OK);
  EXPECT_EQ(Read(me, u"K", 0, &got, &empty), S_OK);
  EXPECT_EQ(got, data);
}

class PayloadTest : public StorageTest {
 protected:
  HRESULT AddP(const char16_t* user, const std::string& p) {
    CRYPTOAPI_BLOB b = Blob(p);
    return payloads_->AddPayload(user, &b);
  }
  HRESULT GetP(const char16_t* user, std::string* out = nullptr) {
    CRYPTOAPI_BLOB b{0, nullptr};
    HRESULT hr = payloads_->GetPayload(user, &b);
    std::string s = Take(b);
    if (out) *out = s;
    return hr;
  }
};

TEST_F(PayloadTest, NamesWithoutRegardToCase) {
  struct Case {
    const char16_t* stored;
    const char16_t* asked;
  } cases[] = {
      {u"Alice", u"ALICE"},
      {u"\u00C4rger\u00DF", u"\u00E4RGER\u00DF"},   // Latin-1 letters
      {u"\u0418\u0432\u0430\u043D", u"\u0438\u0412\u0410\u041D"},  // Cyrillic
  };
  for (const Case& c : cases) {
    std::string got;
    ASSERT_EQ(AddP(c.stored, "payload of " + vl::U8(c.stored)), S_OK);
    EXPECT_EQ(GetP(c.asked, &got), S_OK);
    EXPECT_EQ(got, "payload of " + vl::U8(c.stored));
    EXPECT_EQ(AddP(c.asked, "second"), S_FALSE);
    EXPECT_EQ(GetP(c.stored, &got), S_OK);
    EXPECT_EQ(got, "payload of " + vl::U8(c.stored)) << "the first payload stays";
    EXPECT_EQ(payloads_->DeletePayload(c.asked), S_OK);
    EXPECT_EQ(GetP(c.stored), kNotFound);
  }
  EXPECT_EQ(GetP(u"Bob"), kNotFound);
  EXPECT_EQ(payloads_->DeletePayload(u"Bob"), S_FALSE);
  EXPECT_EQ(AddP(u"Bob", ""), S_FALSE);
  EXPECT_EQ(payloads_->AddPayload(u"Bob", nullptr), S_FALSE);
  EXPECT_EQ(GetP(u"Bob"), kNotFound);
}

TEST_F(PayloadTest, KeptUnderThePerInstallationKey) {
  ASSERT_EQ(AddP(u"carol", "carol's key container"), S_OK);
  // The key was made for this installation and sits in the system-only setting.
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vl::kObfuscationProtectedKeyPath, vl::KEY_ALL_ACCESS, k),
            ERROR_SUCCESS);
  const char16_t* value = vl::ObfuscationKeyValueName(vl::ObfuscationRole::CredentialStorage);
  std::vector<uint8_t> key;
  ASSERT_EQ(k.QueryBinary(value, key), ERROR_SUCCESS);
  ASSERT_EQ(key.size(), 16u);

  // Under another key the same container gives other bytes; the right key restores them.
  std::vector<uint8_t> other = key;
  for (auto& b : other) b ^= 0x5A;
  ASSERT_EQ(k.SetBinary(value, other.data(), other.size()), ERROR_SUCCESS);
  std::string got;
  EXPECT_EQ(GetP(u"carol", &got), S_OK);
  EXPECT_NE(got, "carol's key container");
  ASSERT_EQ(k.SetBinary(value, key.data(), key.size()), ERROR_SUCCESS);
  EXPECT_EQ(GetP(u"carol", &got), S_OK);
  EXPECT_EQ(got, "carol's key container");
}

}  // namespace
