// Verification end to end: users enrolled with the engine's enroller into the outside
// services' database, captures made by the get-template operation into the credential
// store, and CVLAuthenticateOp matching them with the real engine (verifications at once:
// test_fingerops_authenticate_concurrent).
#include "authenticatetest.h"

namespace fotest {
namespace {

using vlfingerops::CVLAuthenticateOp;

TEST_F(AuthenticateTest, GenuineCaptureMatchesInFingerOrderAndIsConsumed) {
  const Bytes payload = Enrol(u"alice", {{6, 7106}, {1, 7101}});
  ASSERT_EQ(payload.size(), 1196u);
  Capturer capture(*this);
  ASSERT_EQ(fake_->Reset(), S_OK);
  const struct {
    uint64_t print;
    int index;  // finger order 1, 6
  } cases[] = {{7101, 0}, {7106, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.print);
    const DWORD handle = capture.Take(c.print);
    ASSERT_NE(handle, 0u);
    Outcome o = Authenticate(handle, u"ALICE");
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.matched, c.index);
    EXPECT_EQ(o.payload, payload);
    // Consumed: gone from the store, and a second use gets the store's error.
    EXPECT_EQ(StoreGet(handle), kNoCredentials);
    Outcome again = Authenticate(handle, u"alice");
    EXPECT_EQ(again.hr, kNoCredentials);
    EXPECT_TRUE(again.payload.empty());
  }
  // The user cache heard of each success.
  EXPECT_GE(Calls("UserChanged"), 2u);
}

TEST_F(AuthenticateTest, FailuresKeepTheCredential) {
  SetPolicy(u"NetworkSupport", 0);  // local users: the local result is the answer
  Enrol(u"alice", {{1, 7101}, {6, 7106}});
  User(u"nofingers");
  Capturer capture(*this);

  // An impostor is denied and the credential stays for its owner.
  const DWORD impostor = capture.Take(7999);
  Outcome o = Authenticate(impostor, u"alice");
  EXPECT_EQ(o.hr, kLogonDenied);
  EXPECT_TRUE(o.payload.empty());
  EXPECT_EQ(StoreGet(impostor), S_OK);

  // A user without fingers has no credentials to compare with.
  const DWORD genuine = capture.Take(7101);
  EXPECT_EQ(Authenticate(genuine, u"nofingers").hr, kNoCredentials);
  EXPECT_EQ(StoreGet(genuine), S_OK);

  // Bad arguments and handles.
  EXPECT_EQ(Authenticate(genuine, u"").hr, E_INVALIDARG);
  EXPECT_EQ(Authenticate(0x5EED, u"alice").hr, kNoCredentials);
  {
    auto scope = As(SystemCaller());
    CRYPTOAPI_BLOB p{};
    EXPECT_EQ(auth_->Authenticate(genuine, u"alice", VL_USER_NAME_SAM, nullptr, &p), E_POINTER);
  }
  // The capture still verifies after all that.
  Outcome ok = Authenticate(genuine, u"alice");
  EXPECT_EQ(ok.hr, S_OK);
  EXPECT_EQ(ok.matched, 0);
}

TEST_F(AuthenticateTest, EarlierResultsAndOtherCredentialTypes) {
  const Bytes secret = {1, 0, 0, 0, 0xAA};
  CRYPTOAPI_BLOB s{static_cast<DWORD>(secret.size()), const_cast<uint8_t*>(secret.data())};
  {
    // Type 5: the named user's payload, index 0; another user is refused.
    CVLCredential same(u"bob", VL_USER_NAME_SAM, 0, s);
    Outcome o = Authenticate(StoreAdd(same), u"Bob");
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.matched, 0);
    EXPECT_EQ(o.payload, secret);
    CVLCredential other(u"carol", VL_USER_NAME_SAM, 0, s);
    const DWORD h = StoreAdd(other);
    EXPECT_EQ(Authenticate(h, u"bob").hr, E_ACCESSDENIED);
    EXPECT_EQ(StoreGet(h), S_OK);
    CVLCredential empty(u"bob", VL_USER_NAME_SAM, 0, CRYPTOAPI_BLOB{});
    EXPECT_EQ(Authenticate(StoreAdd(empty), u"bob").hr, kLogonDenied);
  }
  // Empty feature sets, an empty array, and an unknown type: E_INVALIDARG, kept.
  for (DWORD type : {VL_CREDENTIAL_FEATURE_SET, VL_CREDENTIAL_FEATURE_SET_ARRAY, DWORD(9)}) {
    SCOPED_TRACE(type);
    CVLCredential c;
    c.dwCredentialType = type;
    if (type == 9) c.SetSecret(s.cbData, s.pbData);
    const DWORD h = StoreAdd(c);
    EXPECT_EQ(Authenticate(h, u"bob").hr, E_INVALIDARG);
    EXPECT_EQ(StoreGet(h), S_OK);
  }
  CVLCredential none;
  none.dwCredentialType = VL_CREDENTIAL_FEATURE_SET_ARRAY;
  CHeapBlob zero;
  vlfingerops::EncodeMultiSample({}, zero);
  none.SetSecret(zero.cbData, zero.pbData);
  const DWORD h = StoreAdd(none);
  EXPECT_EQ(Authenticate(h, u"bob").hr, E_INVALIDARG);
  EXPECT_EQ(StoreGet(h), S_OK);
}

TEST_F(AuthenticateTest, MultiFeatureCredentialMatchesAnyOfItsSets) {
  const Bytes payload = Enrol(u"alice", {{1, 7101}, {6, 7106}});
  Capturer capture(*this);
  // Two captured feature sets, an impostor's first; the second matches finger 6.
  std::vector<vlfingerops::VLMultiSampleEntry> sets(2);
  for (int i = 0; i < 2; ++i) {
    CRYPTOAPI_BLOB b{};
    vl::ComPtr<IVLCredentialStorage> store;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&store)), S_OK);
    auto scope = As(SystemCaller());
    ASSERT_EQ(store->GetCredential(capture.Take(i == 0 ? 7998 : 7106), &b), S_OK);
    CVLCredential c;
    ASSERT_EQ(c.Decode(&b), S_OK);
    CoTaskMemFree(b.pbData);
    sets[i].data.Set(c.Secret.cbData, c.Secret.pbData);
    sets[i].finger = i;
  }
  CHeapBlob encoded;
  vlfingerops::EncodeMultiSample(sets, encoded);
  CVLCredential multi;
  multi.dwCredentialType = VL_CREDENTIAL_FEATURE_SET_ARRAY;
  multi.SetSecret(encoded.cbData, encoded.pbData);
  const DWORD h = StoreAdd(multi);
  Outcome o = Authenticate(h, u"alice");
  EXPECT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.matched, 1);
  EXPECT_EQ(o.payload, payload);
  EXPECT_EQ(StoreGet(h), kNoCredentials);
}

TEST_F(AuthenticateTest, LocalOnlyModeAsksNoServer) {
  SetPolicy(u"CredentialsRoaming", 0);
  Enrol(u"alice", {{1, 7101}});
  Capturer capture(*this);
  const DWORD h = capture.Take(7777);
  ASSERT_EQ(fake_->Reset(), S_OK);
  EXPECT_EQ(Authenticate(h, u"alice").hr, kLogonDenied);
  for (const char* m : {"GetServerByUserName", "Verify", "Query"}) EXPECT_EQ(Calls(m), 0u) << m;
  EXPECT_EQ(CVLAuthenticateOp::GetStorageMode(), vlfingerops::VL_STORAGE_LOCAL_ONLY);
}

TEST_F(AuthenticateTest, StorageModeAndLocalUserFollowPolicy) {
  EXPECT_EQ(CVLAuthenticateOp::GetStorageMode(), vlfingerops::VL_STORAGE_SERVER_AND_CACHE);
  SetPolicy(u"CredentialsCaching", 0);
  EXPECT_EQ(CVLAuthenticateOp::GetStorageMode(), vlfingerops::VL_STORAGE_SERVER_ONLY);
  SetPolicy(u"CredentialsRoaming", 0);
  EXPECT_EQ(CVLAuthenticateOp::GetStorageMode(), vlfingerops::VL_STORAGE_LOCAL_ONLY);
  SetPolicy(u"NetworkSupport", 0);
  EXPECT_TRUE(CVLAuthenticateOp::IsLocalUser(u"alice", VL_USER_NAME_SAM));
  SetPolicy(u"NetworkSupport", 1);
  SetPolicy(u"StandaloneMode", 1);
  EXPECT_TRUE(CVLAuthenticateOp::IsLocalUser(u"alice", VL_USER_NAME_SAM));
  EXPECT_TRUE(CVLAuthenticateOp::CompareUserNames(u"Alice", 3, u"aLICE", 3));
  EXPECT_FALSE(CVLAuthenticateOp::CompareUserNames(u"alice", 3, u"alicia", 3));
}

// The fake server takes saves and deletions only with user credentials signed by the
// user's payload key over the message.
TEST_F(CredentialTest, ServerChecksSignedUserCredentials) {
  CHeapBlob payload, pub, sym, other, otherPub;
  ASSERT_EQ(GeneratePayload(payload, pub, sym), S_OK);
  ASSERT_EQ(GeneratePayload(other, otherPub, sym), S_OK);
  OutsideServerUser spec;
  spec.publicKey.assign(reinterpret_cast<char*>(pub.pbData), pub.cbData);
  ASSERT_EQ(fake_->SetServerUser(u"dave", VL_USER_NAME_SAM, spec), S_OK);
  vl::ComPtr<IvlhostprocConnections2> connections;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&connections)), S_OK);
  vl::ComPtr<IUnknown> server;
  FILETIME when{};
  ASSERT_EQ(connections->GetServerByUserName(u"dave", VL_USER_NAME_SAM, server.ReleaseAndGetAddressOf(), &when), S_OK);
  vl::ComPtr<IVLServerCredentials> creds;
  ASSERT_EQ(server.As(&creds), S_OK);

  auto scope = As(SystemCaller());
  const Bytes list = {0x30, 0x03, 0x02, 0x01, 0x07}, tampered = {0x30, 0x03, 0x02, 0x01, 0x08};
  CRYPTOAPI_BLOB l{static_cast<DWORD>(list.size()), const_cast<uint8_t*>(list.data())};
  CRYPTOAPI_BLOB t{static_cast<DWORD>(tampered.size()), const_cast<uint8_t*>(tampered.data())};
  const CRYPTOAPI_BLOB none{0, nullptr};
  CHeapBlob saveCred, deleteCred, foreign;
  ASSERT_EQ(CreateUserCredentials(u"dave", VL_USER_NAME_SAM, &l, &payload, &when, saveCred), S_OK);
  ASSERT_EQ(CreateUserCredentials(u"dave", VL_USER_NAME_SAM, &none, &payload, &when, deleteCred), S_OK);
  ASSERT_EQ(CreateUserCredentials(u"dave", VL_USER_NAME_SAM, &l, &other, &when, foreign), S_OK);
  const Bytes junk = {1, 2, 3};
  CRYPTOAPI_BLOB j{3, const_cast<uint8_t*>(junk.data())};
  const struct {
    const char* what;
    bool save;
    CRYPTOAPI_BLOB* message;
    const CRYPTOAPI_BLOB* credential;
    HRESULT expected;
  } cases[] = {
      {"save, signed over the list", true, &l, &saveCred, S_OK},
      {"save of another list", true, &t, &saveCred, E_ACCESSDENIED},
      {"save signed by another key", true, &l, &foreign, E_ACCESSDENIED},
      {"save with junk", true, &l, &j, E_ACCESSDENIED},
      {"delete, signed over nothing", false, nullptr, &deleteCred, S_OK},
      {"delete with the save's credentials", false, nullptr, &saveCred, E_ACCESSDENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.save) {
      const CRYPTOAPI_BLOB empty{0, nullptr};
      CRYPTOAPI_BLOB out{};
      EXPECT_EQ(creds->Save(&VL_FP_CREDENTIAL_TYPE, u"dave", VL_USER_NAME_SAM, c.message, c.credential, &empty, &out),
                c.expected);
      CoTaskMemFree(out.pbData);
    } else {
      EXPECT_EQ(creds->Delete(&VL_FP_CREDENTIAL_TYPE, u"dave", VL_USER_NAME_SAM, c.credential), c.expected);
    }
  }
}

}  // namespace
}  // namespace fotest
