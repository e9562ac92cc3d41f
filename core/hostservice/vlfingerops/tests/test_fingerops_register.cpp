// The registration operation with the real engine (two feature sets per template), the
// fake outside services, the policy provider and a client process: progress and the
// pending list, deletions, the local and the server save, the purge, and who may enrol.
#include "registertest.h"
#include "vlcommon/authinfo.h"
#include "vlcommon/payload.h"
#include "vlfingerops/src/authenticateop.h"
#include "vlfingerops/src/gettemplateop.h"
#include "vlinterfaces/fpengine.h"

namespace fotest {
namespace {

using vlfingerops::CTemplateObject;

// Caller and target uids. kUser and kOther are the two ordinary users the tests enrol for. kNobody
// is only a target that no open authentication names. kAdmin is the uid under which the
// administrator cases run and save.
constexpr uid_t kUser = 4242;
constexpr uid_t kOther = 4243;
constexpr uid_t kNobody = 65534;
constexpr uid_t kAdmin = 1000;
// A SAM name: a network user when the policies allow network use.
constexpr const char16_t* kAlice = u"alice";

// Fixture helpers build on RegisterTest. They drive a register op through a Client proxy and then
// check the outcome against the real engine's matcher and the fake server's records.
class RegisterOpTest : public RegisterTest {
 protected:
  // A server user whose credentials the server checks with this public key.
  static OutsideServerUser KeyedServerUser(const CHeapBlob& publicKey) {
    OutsideServerUser server;
    server.publicKey.assign(reinterpret_cast<const char*>(publicKey.pbData), publicKey.cbData);
    return server;
  }
  // Two impressions of one finger through op: the progress of each.
  std::vector<LONG> EnrolFinger(Client& client, IVLRegisterOp* op, LONG finger, uint64_t seed) {
    // SetFinger must come first. Before it the finger is -1 and every feed fails with
    // E_INVALIDARG. Calling SetFinger also drops any half-collected impressions of the finger.
    EXPECT_EQ(op->SetFinger(finger), S_OK);
    std::vector<LONG> progress;
    // Impressions 1 and 2 of the same seed. With two feature sets per template, the first reports
    // progress 0 and the second completes the template with progress 1, so a good enrolment
    // returns {0, 1}.
    for (uint64_t n = 1; n <= 2; ++n)
      for (LONG p : Progress(Feed(client, op, Impression(seed, n)))) progress.push_back(p);
    return progress;
  }
  // Whether a verification capture of seed matches the template bytes.
  bool Matches(const Bytes& templ, uint64_t seed) {
    // The engine comes from the host, so the match uses the same matcher the operations use rather
    // than one built by the test.
    vl::ComPtr<IVLFPEngine> engine;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&engine)), S_OK);
    vl::ComPtr<IVLFPMatcher> matcher;
    EXPECT_EQ(engine->CreateMatcher(matcher.ReleaseAndGetAddressOf()), S_OK);
    // Index 3 is an impression the enrolment never saw (it used 1 and 2). A true result therefore
    // shows the template generalises to a new capture of that seed, not a byte replay.
    Bytes features = EngineFeatures(Capture(seed, 256, 360, 3), VL_EXTRACT_PURPOSE_VERIFY);
    CVLBioSample t(CRYPTOAPI_BLOB{static_cast<DWORD>(templ.size()), const_cast<uint8_t*>(templ.data())},
                   VL_SAMPLE_TYPE_REG);
    CVLBioSample f(CRYPTOAPI_BLOB{static_cast<DWORD>(features.size()), features.data()}, VL_SAMPLE_TYPE_VERIFY);
    LONG score = 0, matched = 0;
    EXPECT_EQ(matcher->Match(&t, &f, &score, &matched), S_OK);
    // Only the matched flag decides the result; the score is read and ignored.
    return matched != 0;
  }
  static bool Has(const std::vector<std::string>& ids, const char* id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST_F(RegisterOpTest, CapturesFeedTheEnrollerOfTheCurrentFinger) {
  Client client;
  CTestRegisterOp* raw = nullptr;
  auto op = NewRegisterOp(&raw);
  // The caller enrols for itself, so no entitlement check can refuse it. Events for the feeds go
  // to client, which Feed reads back.
  ASSERT_EQ(Create(op.Get(), UserCaller(kUser), client.Proxy(), SidOf(kUser)), S_OK);

  // Before any SetFinger the finger is -1: the client gets E_INVALIDARG, nothing pending.
  auto early = Feed(client, op.Get(), Impression(81, 1));
  EXPECT_EQ(Failure(early), static_cast<ULONG>(E_INVALIDARG));
  EXPECT_TRUE(Progress(early).empty());
  EXPECT_TRUE(raw->Pending().empty());

  EXPECT_EQ(EnrolFinger(client, op.Get(), 6, 81), (std::vector<LONG>{0, 1}));
  auto pending = raw->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].state, 1);
  EXPECT_EQ(pending[0].finger, 6);
  CVLBioSample templ;
  ASSERT_EQ(templ.Decode(&pending[0].data), S_OK);
  EXPECT_EQ(templ.SampleType, VL_SAMPLE_TYPE_REG);
  // The pending data holds scrambled template bytes; OpenTemplate recovers the clear engine
  // template. The matches below use that clear form.
  const Bytes clear = OpenTemplate(pending[0].data);
  ASSERT_FALSE(clear.empty());
  EXPECT_NE(Bytes(templ.Data.pbData, templ.Data.pbData + templ.Data.cbData), clear);  // kept scrambled
  EXPECT_TRUE(Matches(clear, 81));
  EXPECT_FALSE(Matches(clear, 82));

  // SetFinger in the middle of a finger drops what was collected.
  ASSERT_EQ(op->SetFinger(3), S_OK);
  // After SetFinger(3), impression 1 gives progress 0. Calling SetFinger(3) again resets even the
  // same finger, so impression 2 restarts at 0 and impression 3 completes it. That yields two
  // pending entries: fingers 6 and 3.
  EXPECT_EQ(Progress(Feed(client, op.Get(), Impression(82, 1))), (std::vector<LONG>{0}));
  ASSERT_EQ(op->SetFinger(3), S_OK);
  EXPECT_EQ(Progress(Feed(client, op.Get(), Impression(82, 2))), (std::vector<LONG>{0}));
  EXPECT_EQ(Progress(Feed(client, op.Get(), Impression(82, 3))), (std::vector<LONG>{1}));
  EXPECT_EQ(raw->Pending().size(), 2u);

  // A converted sample of another type: S_FALSE, no result.
  ReaderEvent other(EVGROUP_DEVICE, AD_FPEVENT_FINGERPRINT_TRANSFERRED);
  // A framed sample whose type is neither an image nor a multi-finger image. Feed expects S_FALSE
  // and the client receives no events.
  other.Blob(PRMID_SAMPLE, Framed(8, Bytes{1}));
  EXPECT_TRUE(Feed(client, op.Get(), other, S_FALSE).empty());
}

TEST_F(RegisterOpTest, MultiFingerCapturesAddEveryFingerTheyComplete) {
  Client client;
  CTestRegisterOp* raw = nullptr;
  auto op = NewRegisterOp(&raw);
  ASSERT_EQ(Create(op.Get(), UserCaller(kUser), client.Proxy(), SidOf(kUser)), S_OK);
  ASSERT_EQ(op->SetFinger(4), S_OK);
  // Each call builds one multi-finger event with two entries: seed 91 for the current finger and
  // seed 92 for finger 7. Both are at impression n.
  auto multi = [](uint64_t n) {
    ReaderEvent ev(EVGROUP_DEVICE, AD_FPEVENT_FINGERPRINT_TRANSFERRED);
    // An entry without its finger is the current finger plus its index.
    ev.Blob(PRMID_SAMPLE, Framed(VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS,
                                 MultiSample({{Capture(91, 256, 360, n), -1}, {Capture(92, 256, 360, n), 7}})));
    return ev;
  };
  // The first impression completes no finger, so nothing is pending yet.
  EXPECT_EQ(Progress(Feed(client, op.Get(), multi(1))), (std::vector<LONG>{0}));
  EXPECT_TRUE(raw->Pending().empty());
  // The second impression completes both fingers together. Entry 0 with finger -1 becomes 4 + 0 =
  // 4; entry 1 keeps 7. They are added in entry order.
  EXPECT_EQ(Progress(Feed(client, op.Get(), multi(2))), (std::vector<LONG>{1}));
  auto pending = raw->Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].finger, 4);
  EXPECT_EQ(pending[1].finger, 7);
  // Finger 7's template matches seed 92, so each entry fed its own enroller.
  EXPECT_TRUE(Matches(OpenTemplate(pending[1].data), 92));

  // No fingers at all: complete, nothing added.
  ReaderEvent none(EVGROUP_DEVICE, AD_FPEVENT_FINGERPRINT_TRANSFERRED);
  // An empty multi-finger sample still reports completion (progress 1) but adds no pending entry.
  none.Blob(PRMID_SAMPLE, Framed(VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS, MultiSample({})));
  EXPECT_EQ(Progress(Feed(client, op.Get(), none)), (std::vector<LONG>{1}));
  EXPECT_EQ(raw->Pending().size(), 2u);
}

TEST_F(RegisterOpTest, DeleteFingerRecordsOrWithdrawsAPendingChange) {
  Client client;
  CTestRegisterOp* raw = nullptr;
  auto op = NewRegisterOp(&raw);
  ASSERT_EQ(Create(op.Get(), UserCaller(kUser), client.Proxy(), SidOf(kUser)), S_OK);
  // The first deletion of finger 2 is recorded (S_OK). A duplicate returns S_FALSE and adds
  // nothing. Finger 10 is rejected with E_INVALIDARG.
  EXPECT_EQ(op->DeleteFinger(2), S_OK);
  EXPECT_EQ(op->DeleteFinger(2), S_FALSE);
  EXPECT_EQ(op->DeleteFinger(10), E_INVALIDARG);
  auto pending = raw->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].state, 0);
  EXPECT_EQ(pending[0].finger, 2);
  // A deletion carries an encoded registration sample with no data. Its header fields are the
  // fixed values checked below.
  CVLBioSample empty;
  ASSERT_EQ(empty.Decode(&pending[0].data), S_OK);
  EXPECT_EQ(empty.Header.dwTypeId, 3u);
  EXPECT_EQ(empty.Header.dwBiometricType, 2u);
  EXPECT_TRUE(vl::GuidEquals(empty.Header.InstanceId, GUID{}));
  EXPECT_TRUE(vl::GuidEquals(empty.Header.FormatOwner, VL_BIO_FORMAT_OWNER));
  EXPECT_EQ(empty.Header.dwVersion, 0x30000u);
  EXPECT_EQ(empty.SampleType, VL_SAMPLE_TYPE_REG);
  EXPECT_EQ(empty.Data.cbData, 0u);

  // A finger enrolled here and not saved: withdrawn, S_FALSE.
  EXPECT_EQ(EnrolFinger(client, op.Get(), 5, 83), (std::vector<LONG>{0, 1}));
  EXPECT_EQ(raw->Pending().size(), 2u);
  EXPECT_EQ(op->DeleteFinger(5), S_FALSE);
  pending = raw->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].finger, 2);
}

TEST_F(RegisterOpTest, LocalSaveStoresClearTemplatesInOrderWithThePayload) {
  SetPolicy(u"StandaloneMode", 1);
  const auto user = SidOf(kUser);
  vl::ComPtr<IVLUserFingerprints> fp;
  ASSERT_EQ(DbUser(user).As(&fp), S_OK);
  // Fingers 1 and 4 start stored with placeholder bytes. The save must then remove 1 and replace
  // 4.
  const Bytes old = {1, 2, 3};
  CRYPTOAPI_BLOB oldBlob{3, const_cast<uint8_t*>(old.data())};
  ASSERT_EQ(fp->SetFingerprint(1, &oldBlob), S_OK);
  ASSERT_EQ(fp->SetFingerprint(4, &oldBlob), S_OK);

  Client client;
  CTestRegisterOp* raw = nullptr;
  auto op = NewRegisterOp(&raw);
  ASSERT_EQ(Create(op.Get(), UserCaller(kUser), client.Proxy(), user), S_OK);
  // With an empty pending list, Save does nothing and reports S_FALSE.
  EXPECT_EQ(op->Save(), S_FALSE);  // nothing pending
  EXPECT_EQ(op->DeleteFinger(1), S_OK);
  EXPECT_EQ(op->DeleteFinger(4), S_OK);
  EXPECT_EQ(EnrolFinger(client, op.Get(), 4, 84), (std::vector<LONG>{0, 1}));
  auto pending = raw->Pending();
  // The pending list keeps recording order: delete 1, delete 4, add 4. So pending[2] is the new
  // template.
  ASSERT_EQ(pending.size(), 3u);
  const Bytes clear = OpenTemplate(pending[2].data);
  const Bytes payload = raw->Payload();
  ASSERT_FALSE(payload.empty());

  ASSERT_EQ(op->Save(), S_OK);
  EXPECT_TRUE(raw->Pending().empty());
  // In standalone mode, saving never looks up a server.
  EXPECT_TRUE(Calls("GetServerByUserName").empty());
  // The deletion of finger 4 ran before its new template was stored.
  EXPECT_EQ(StoredMask(user), 1u << 4);
  Bytes stored = StoredTemplate(user, 4);
  CRYPTOAPI_BLOB sb{static_cast<DWORD>(stored.size()), stored.data()};
  CVLBioSample s;
  ASSERT_EQ(s.Decode(&sb), S_OK);
  EXPECT_EQ(Bytes(s.Data.pbData, s.Data.pbData + s.Data.cbData), clear);
  EXPECT_TRUE(Matches(clear, 84));
  EXPECT_EQ(StoredPayload(user), payload);
  // Exactly two events are raised, in this order. A second Save finds nothing pending and returns
  // S_FALSE.
  EXPECT_EQ(EventIds(), (std::vector<std::string>{"01100106", "01100104"}));
  EXPECT_EQ(op->Save(), S_FALSE);
}

TEST_F(RegisterOpTest, AUserWithoutPayloadGetsANewOneAndKeepsIt) {
  SetPolicy(u"StandaloneMode", 1);
  const auto user = SidOf(kUser);
  Client client;
  CTestRegisterOp* raw = nullptr;
  auto op = NewRegisterOp(&raw);
  ASSERT_EQ(Create(op.Get(), UserCaller(kUser), client.Proxy(), user), S_OK);
  // A user with no stored payload gets a generated one at Create; this one is 1196 bytes. It stays
  // only in the op until Save writes it.
  const Bytes generated = raw->Payload();
  EXPECT_EQ(generated.size(), 1196u);
  EXPECT_TRUE(StoredPayload(user).empty());  // nothing stored before Save
  EXPECT_EQ(EnrolFinger(client, op.Get(), 0, 89), (std::vector<LONG>{0, 1}));
  ASSERT_EQ(op->Save(), S_OK);
  EXPECT_EQ(StoredPayload(user), generated);
  // The next registration takes it from the database.
  CTestRegisterOp* again = nullptr;
  auto op2 = NewRegisterOp(&again);
  // A null client is accepted. The second op loads the payload that the first Save stored instead
  // of generating a new one.
  ASSERT_EQ(Create(op2.Get(), UserCaller(kUser), nullptr, user), S_OK);
  EXPECT_EQ(again->Payload(), generated);
}

TEST_F(RegisterOpTest, NetworkUserSaveReachesTheServerUnderTheCallersToken) {
  // alice (a SAM name) is a network user with a server; her payload is cached.
  CHeapBlob payload, publicKey, symmetricKey;
  ASSERT_EQ(GeneratePayload(payload, publicKey, symmetricKey), S_OK);
  const Bytes payloadBytes(payload.pbData, payload.pbData + payload.cbData);
  StorePayloadFor(kAlice, VL_USER_NAME_SAM, payloadBytes);
  ASSERT_EQ(fake_->SetServerUser(kAlice, VL_USER_NAME_SAM, KeyedServerUser(publicKey)), S_OK);
  Client client;
  CTestRegisterOp* raw = nullptr;
  auto op = NewRegisterOp(&raw);
  ASSERT_EQ(Create(op.Get(), AdminCaller(kAdmin), client.Proxy(), kAlice, VL_USER_NAME_SAM), S_OK);
  EXPECT_EQ(raw->Payload(), payloadBytes);
  EXPECT_EQ(EnrolFinger(client, op.Get(), 2, 86), (std::vector<LONG>{0, 1}));
  EXPECT_EQ(op->DeleteFinger(7), S_OK);
  auto pending = raw->Pending();
  ASSERT_EQ(pending.size(), 2u);
  // pending[0] is the addition of finger 2 and pending[1] is the deletion of finger 7.
  const Bytes clear = OpenTemplate(pending[0].data);

  {
    auto scope = As(AdminCaller(kAdmin));
    ASSERT_EQ(op->Save(), S_OK);
  }
  auto saves = Calls("Save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].thread, kAdmin);  // under the caller's token
  std::vector<std::string> args;
  // Splits the recorded arguments on single spaces. For example, "a b" gives "a" (at 0, space at
  // 1), then "b" (at 2, end at 3); at becomes 4 and stops. Only arguments 0, 2 and 3 are checked.
  for (size_t at = 0; at <= saves[0].args.size();) {
    size_t sp = saves[0].args.find(' ', at);
    if (sp == std::string::npos) sp = saves[0].args.size();
    args.push_back(saves[0].args.substr(at, sp - at));
    at = sp + 1;
  }
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "alice");
  // The list: every pending entry {state, finger, data} with the data scrambled as held.
  Bytes list = vltest::Hex(args[2]);
  CVLAsnSequence items;
  ASSERT_TRUE(items.Decode(list.data(), static_cast<DWORD>(list.size())));
  ASSERT_EQ(items.Count(), 2u);
  for (DWORD i = 0; i < 2; ++i) {
    CVLAsnSequence item;
    ASSERT_TRUE(items.ReadSequence(item));
    // The value 9 is a sentinel, so a read that leaves the value unset shows up as a mismatch
    // rather than passing.
    uint32_t state = 9, finger = 9;
    CHeapBlob data;
    item.ReadULong(state).ReadULong(finger).ReadBlob(data);
    EXPECT_EQ(static_cast<LONG>(state), pending[i].state);
    EXPECT_EQ(static_cast<LONG>(finger), pending[i].finger);
    EXPECT_EQ(Bytes(data.pbData, data.pbData + data.cbData),
              Bytes(pending[i].data.pbData, pending[i].data.pbData + pending[i].data.cbData));
  }
  // The credential: kind 6, signed over the list with the user's key.
  Bytes cred = vltest::Hex(args[3]);
  CRYPTOAPI_BLOB cb{static_cast<DWORD>(cred.size()), cred.data()};
  CVLAuthenticationInfo info;
  ASSERT_EQ(info.Decode(&cb), S_OK);
  EXPECT_EQ(info.dwKind, 6u);
  EXPECT_EQ(std::u16string(info.pwszUserName), std::u16string(kAlice));
  CHeapBlob hmacKey;
  ASSERT_EQ(GetMessageCredentialKey(hmacKey), S_OK);
  CRYPTOAPI_BLOB listBlob{static_cast<DWORD>(list.size()), list.data()};
  EXPECT_EQ(CheckMessageCredential(&listBlob, info.Signed.Time, &info.Signed.Signature, &publicKey, &hmacKey), S_OK);
  // Flipping the last bit of the list makes verification fail, so the signature covers the list
  // bytes.
  Bytes other = list;
  other.back() ^= 1;
  CRYPTOAPI_BLOB otherBlob{static_cast<DWORD>(other.size()), other.data()};
  EXPECT_NE(CheckMessageCredential(&otherBlob, info.Signed.Time, &info.Signed.Signature, &publicKey, &hmacKey), S_OK);

  // Storage mode 0: the local cache holds the clear template too.
  Bytes stored = StoredTemplateFor(kAlice, VL_USER_NAME_SAM, 2);
  CRYPTOAPI_BLOB sb{static_cast<DWORD>(stored.size()), stored.data()};
  CVLBioSample s;
  ASSERT_EQ(s.Decode(&sb), S_OK);
  EXPECT_EQ(Bytes(s.Data.pbData, s.Data.pbData + s.Data.cbData), clear);
  EXPECT_TRUE(Has(EventIds(), "01100104"));
}

TEST_F(RegisterOpTest, ServerOnlyModeAndAnUnreachableServer) {
  SetPolicy(u"CredentialsCaching", 0);  // storage mode 1
  CHeapBlob payload, publicKey, symmetricKey;
  ASSERT_EQ(GeneratePayload(payload, publicKey, symmetricKey), S_OK);
  StorePayloadFor(kAlice, VL_USER_NAME_SAM, Bytes(payload.pbData, payload.pbData + payload.cbData));
  ASSERT_EQ(fake_->SetServerUser(kAlice, VL_USER_NAME_SAM, KeyedServerUser(publicKey)), S_OK);
  Client client;
  CTestRegisterOp* raw = nullptr;
  auto op = NewRegisterOp(&raw);
  ASSERT_EQ(Create(op.Get(), AdminCaller(kAdmin), client.Proxy(), kAlice, VL_USER_NAME_SAM), S_OK);
  EXPECT_EQ(EnrolFinger(client, op.Get(), 1, 87), (std::vector<LONG>{0, 1}));
  ASSERT_EQ(op->Save(), S_OK);
  // The server receives the save, but nothing is stored locally and no event is raised.
  EXPECT_EQ(Calls("Save").size(), 1u);
  EXPECT_TRUE(StoredTemplateFor(kAlice, VL_USER_NAME_SAM, 1).empty());
  EXPECT_TRUE(EventIds().empty());

  // From here the fake fails every server lookup with VL_E_SERVER_UNREACHABLE.
  ASSERT_EQ(fake_->Script("GetServerByUserName", VL_E_SERVER_UNREACHABLE, "", 0), S_OK);
  EXPECT_EQ(EnrolFinger(client, op.Get(), 3, 88), (std::vector<LONG>{0, 1}));
  // Save then returns this HRESULT. The pending list is still cleared, no second Save reaches the
  // server, and no event is raised.
  EXPECT_EQ(op->Save(), static_cast<HRESULT>(0x8007051F));
  EXPECT_TRUE(raw->Pending().empty());
  EXPECT_EQ(Calls("Save").size(), 1u);
  EXPECT_TRUE(EventIds().empty());
}

TEST_F(RegisterOpTest, InitInServerOnlyModePurgesEveryLocalUser) {
  const std::u16string users[] = {SidOf(kUser), SidOf(kOther)};
  // Both users get a finger 3 template and a UserPayload item. The fill runs once, before the
  // loop.
  auto fill = [&] {
    for (const auto& u : users) {
      vl::ComPtr<IVLUserFingerprints> fp;
      vl::ComPtr<IVLUserData> data;
      ASSERT_EQ(DbUser(u).As(&fp), S_OK);
      ASSERT_EQ(DbUser(u).As(&data), S_OK);
      const Bytes t = {9, 9};
      CRYPTOAPI_BLOB b{2, const_cast<uint8_t*>(t.data())};
      ASSERT_EQ(fp->SetFingerprint(3, &b), S_OK);
      ASSERT_EQ(data->SetDataContent(u"UserPayload", &b), S_OK);
    }
  };
  auto payloadItem = [&](const std::u16string& u) {
    vl::ComPtr<IVLUserData> data;
    EXPECT_EQ(DbUser(u).As(&data), S_OK);
    CRYPTOAPI_BLOB b{};
    HRESULT hr = data->GetDataContent(u"UserPayload", &b);
    // Only the HRESULT matters; the returned buffer is freed either way.
    CoTaskMemFree(b.pbData);
    return hr;
  };
  fill();
  // Caching 1 comes first, so it runs while the data is still there and must leave everything
  // intact. Caching 0 then purges both users: the mask falls to 0 and the payload item reports not
  // found.
  for (LONG caching : {1, 0}) {
    SetPolicy(u"CredentialsCaching", caching);
    CTestRegisterOp* raw = nullptr;
    auto op = NewRegisterOp(&raw);
    vl::ComPtr<IVLComponentInit> init;
    ASSERT_EQ(op.As(&init), S_OK);
    EXPECT_EQ(init->Init(), S_OK);
    EXPECT_EQ(init->Term(), S_OK);  // waits for the purge
    for (const auto& u : users) {
      EXPECT_EQ(StoredMask(u), caching ? 1u << 3 : 0u) << "caching " << caching;
      EXPECT_EQ(payloadItem(u), caching ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << "caching " << caching;
    }
  }
}

// The road closes: a finger enrolled and saved here verifies through the verification
// component with a capture of the get-template operation; another finger does not.
TEST_F(RegisterOpTest, AnEnrolledFingerVerifiesThroughTheVerificationComponent) {
  SetPolicy(u"StandaloneMode", 1);
  const auto user = SidOf(kUser);
  Client client;
  CTestRegisterOp* raw = nullptr;
  auto op = NewRegisterOp(&raw);
  ASSERT_EQ(Create(op.Get(), UserCaller(kUser), client.Proxy(), user), S_OK);
  EXPECT_EQ(EnrolFinger(client, op.Get(), 8, 93), (std::vector<LONG>{0, 1}));
  ASSERT_EQ(op->Save(), S_OK);
  const Bytes payload = raw->Payload();

  Client capturer;
  vl::ComPtr<IVLGetTemplateOp> capture;
  // The get-template op captures a verification sample for capturer. Creating it under the system
  // token lets the later Authenticate calls, also under the system token, use the handle it
  // produces.
  ASSERT_EQ(vl::CreateComInstance<vlfingerops::CVLGetTemplateOp>(capture.ReleaseAndGetAddressOf()), S_OK);
  {
    auto scope = As(SystemCaller());
    OP_PARAMS_SUBSCRIBE params{2, static_cast<ULONG>(getpid()), GUID{}};
    ASSERT_EQ(capture->CreateOperation(capturer.Proxy(), &params, nullptr, 0, 0, VL_SAMPLE_TYPE_VERIFY), S_OK);
  }
  vl::ComPtr<IVLDataCallback> events;
  ASSERT_EQ(capture.As(&events), S_OK);
  // Delivers one transferred capture to the op's data callback and reads three client events. The
  // handle comes from the second parameter of the third event; 0 if that event lacks it.
  auto take = [&](uint64_t seed) -> DWORD {
    EXPECT_EQ(Transferred(Capture(seed, 256, 360, 5)).To(events.Get()), S_OK);
    capturer.Next();
    capturer.Next();
    auto done = capturer.Next();
    return done->Count() == 2 ? done->Params()[1].EvValue.ulVal : 0;
  };
  vl::ComPtr<IVLAuthenticateOp> verifier;
  ASSERT_EQ(vl::CreateComInstance<vlfingerops::CVLAuthenticateOp>(verifier.ReleaseAndGetAddressOf()), S_OK);
  // matched starts at -1 so an untouched value is visible. The payload buffer is copied out and
  // then freed.
  auto verify = [&](DWORD handle, int& matched, Bytes& got) {
    auto scope = As(SystemCaller());
    CRYPTOAPI_BLOB b{};
    matched = -1;
    HRESULT hr = verifier->Authenticate(handle, user.c_str(), VL_USER_NAME_SID, &matched, &b);
    got = b.pbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes();
    CoTaskMemFree(b.pbData);
    return hr;
  };
  int matched = -1;
  Bytes got;
  // A capture of the enrolled seed 93 succeeds, reports matched 0 and returns the payload stored
  // at Save. A capture of seed 94 makes Authenticate fail.
  EXPECT_EQ(verify(take(93), matched, got), S_OK);
  EXPECT_EQ(matched, 0);
  EXPECT_EQ(got, payload);
  EXPECT_TRUE(FAILED(verify(take(94), matched, got)));
}

// Without an authentication of the named user, only that user, the system account and
// administrators may enrol for it; a refused attempt records nothing.
TEST_F(RegisterOpTest, EnrolmentForAnotherUserNeedsEntitlementOrAnAuthentication) {
  const auto other = SidOf(kOther);
  struct Case {
    const char* what;
    vl::sec::TokenPtr caller;
    HRESULT want;
  } cases[] = {
      {"another user", UserCaller(kUser), E_ACCESSDENIED},
      {"the user itself", UserCaller(kOther), S_OK},
      {"an administrator", AdminCaller(), S_OK},
      {"the system", SystemCaller(), S_OK},
  };
  // Each case gets a fresh op targeting kOther. Created() must be true only when Create succeeds.
  for (const Case& c : cases) {
    CTestRegisterOp* raw = nullptr;
    auto op = NewRegisterOp(&raw);
    EXPECT_EQ(Create(op.Get(), c.caller, nullptr, other), c.want) << c.what;
    EXPECT_EQ(raw->Created(), c.want == S_OK) << c.what;
    if (FAILED(c.want)) {
      EXPECT_TRUE(raw->User().empty());
      EXPECT_TRUE(raw->Payload().empty());
      // After a refusal, the same op object can still be created by the user itself. The refused
      // attempt left no user or payload behind to block it.
      EXPECT_EQ(Create(op.Get(), UserCaller(kOther), nullptr, other), S_OK) << "a refusal leaves nothing behind";
    }
  }

  // An authentication of that user by the caller gives its payload, and the enrolment.
  const Bytes payload(40, 0x5A);
  StorePayload(other, payload);
  vl::ComPtr<IVLOperationList> contexts;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&contexts)), S_OK);
  ULONG handle = 0;
  {
    auto scope = As(UserCaller(kUser));
    ASSERT_EQ(contexts->OpenContext(other.c_str(), VL_USER_NAME_SID, &handle), S_OK);
  }
  CTestRegisterOp* raw = nullptr;
  auto op = NewRegisterOp(&raw);
  EXPECT_EQ(Create(op.Get(), UserCaller(kUser), nullptr, other, VL_USER_NAME_SID, handle), S_OK);
  EXPECT_EQ(raw->Payload(), payload);
  // An authentication of somebody else is no authentication of this user.
  CTestRegisterOp* raw2 = nullptr;
  auto op2 = NewRegisterOp(&raw2);
  // The same handle names other, not kNobody, so enrolling kNobody with it is refused.
  EXPECT_EQ(Create(op2.Get(), UserCaller(kUser), nullptr, SidOf(kNobody), VL_USER_NAME_SID, handle), E_ACCESSDENIED);
  // An identifier that names no open authentication operation.
  CTestRegisterOp* raw3 = nullptr;
  auto op3 = NewRegisterOp(&raw3);
  // handle + 100 names no open context, so Create rejects the argument before any access decision.
  EXPECT_EQ(Create(op3.Get(), UserCaller(kOther), nullptr, other, VL_USER_NAME_SID, handle + 100), E_INVALIDARG);
}

}  // namespace
}  // namespace fotest
