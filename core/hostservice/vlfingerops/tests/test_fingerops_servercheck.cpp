// The server check of verifications against the scripted fake server, with the real
// engine, credential store and recording event-log service: the failed-authentication
// counter, purges, the refresh of what is cached, one background check at a time, and
// the release of the component while a check is held on the server.
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "credfixture.h"
#include "vlcommon/threads.h"
#include "vlfingerops/helpers/serverbyname.h"
#include "vlfingerops/src/authenticateop.h"
#include "vltest/wait.h"

namespace fotest {
namespace {

using vlfingerops::CVLAuthenticateOp;

constexpr const char16_t* kUser = u"alice";
constexpr HRESULT kNoMatchOnServer = MakeHResult(0x800704DC);
constexpr char16_t kCounter[] = u"UserFailedAuthenticationCount";
constexpr DWORD kPurged = vlfingerops::VL_EVENT_FINGERPRINTS_PURGED;
// Template versions: the templates record carries them as a time of whole seconds.
constexpr uint64_t kVersion = 130000000000000000ull, kNextVersion = kVersion + 10000000;

class ServerCheckTest : public AuthenticateOpTest {
 protected:
  void SetUp() override {
    AuthenticateOpTest::SetUp();
    if (HasFatalFailure()) return;
    op_ = static_cast<CVLAuthenticateOp*>(auth_.Get());
    ASSERT_FALSE(CVLAuthenticateOp::IsLocalUser(kUser, VL_USER_NAME_SAM)) << "the server check needs a domain user";
    payload_ = Enrol(kUser, {{1, 7101}});
    Bytes pub = {0x06, 0x02, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x00, 0x11, 0x22};
    SetCachedKey(pub);
    server_.templates[1] = Str(Template(7101));
    server_.templates[2] = Str(Template(7102));
    server_.templateVersion = kVersion;
    server_.payload = Str(payload_);
    server_.publicKey = Str(pub);
    ServerUser();
  }
  void TearDown() override {
    VLThreadLimits::idleTimeoutMs = idleTimeout_;
    if (fake_) fake_->Unhold();
    op_ = nullptr;
    AuthenticateOpTest::TearDown();
  }

  static std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
  static Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
  void ServerUser() { ASSERT_EQ(fake_->SetServerUser(kUser, VL_USER_NAME_SAM, server_), S_OK); }

  void SetCachedKey(const Bytes& key) {
    vl::ComPtr<IVLUserKeys> keys;
    ASSERT_EQ(User(kUser).As(&keys), S_OK);
    CRYPTOAPI_BLOB b{static_cast<DWORD>(key.size()), const_cast<uint8_t*>(key.data())};
    ASSERT_EQ(keys->SetPublicKey(&b), S_OK);
  }
  Bytes CachedKey() {
    vl::ComPtr<IVLUserKeys> keys;
    EXPECT_EQ(User(kUser).As(&keys), S_OK);
    CComBlob b;
    if (keys) keys->GetPublicKey(&b);
    return b.pbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes();
  }
  // A data item of the user; nullopt when there is none.
  std::optional<Bytes> Item(const char16_t* name) {
    vl::ComPtr<IVLUserData> items;
    EXPECT_EQ(User(kUser).As(&items), S_OK);
    CComBlob b;
    if (!items || FAILED(items->GetDataContentEx(name, 4, &b))) return std::nullopt;
    return b.pbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes();
  }
  std::optional<DWORD> Counter() {
    auto b = Item(kCounter);
    if (!b) return std::nullopt;
    EXPECT_EQ(b->size(), 4u);
    DWORD v = 0;
    if (b->size() == 4) std::memcpy(&v, b->data(), 4);
    return v;
  }
  DWORD FingerMask() {
    vl::ComPtr<IVLUserFingerprints> prints;
    EXPECT_EQ(User(kUser).As(&prints), S_OK);
    DWORD mask = 0;
    if (prints) prints->GetFingerMask(&mask);
    return mask;
  }
  Bytes CachedPayload() {
    vl::ComPtr<IVLUserPayload> p;
    EXPECT_EQ(User(kUser).As(&p), S_OK);
    CComBlob b;
    if (p) p->GetPayload(&b);
    return b.pbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes();
  }
  uint64_t TemplateVersion() {
    vl::ComPtr<IVLUserTemplateVersion> v;
    EXPECT_EQ(User(kUser).As(&v), S_OK);
    uint64_t version = 0;
    if (v) v->GetTemplateVersion(&version);
    return version;
  }
  // The feature set of a capture of a print, as the store holds it.
  Bytes Features(Capturer& capture, uint64_t print) { return StoreSecret(capture.Take(print)); }
  HRESULT Remote(bool matchedLocally, const Bytes& features, Bytes* payload = nullptr) {
    CRYPTOAPI_BLOB f{static_cast<DWORD>(features.size()), const_cast<uint8_t*>(features.data())};
    CHeapBlob out;
    HRESULT hr = op_->AuthenticateRemotely(matchedLocally, kUser, VL_USER_NAME_SAM, f, out);
    if (payload) *payload = out.pbData ? Bytes(out.pbData, out.pbData + out.cbData) : Bytes();
    return hr;
  }
  // A verification through the interface; a local success leaves the background check
  // running, which this waits for.
  HRESULT Verify(Capturer& capture, uint64_t print) {
    auto scope = As(SystemCaller());
    int matched = -1;
    CRYPTOAPI_BLOB payload{};
    HRESULT hr = auth_->Authenticate(capture.Take(print), kUser, VL_USER_NAME_SAM, &matched, &payload);
    CoTaskMemFree(payload.pbData);
    EXPECT_TRUE(op_->WaitForBackgroundCheck(60000));
    return hr;
  }
  size_t PurgeEvents() {
    size_t n = 0;
    for (auto& e : Events())
      if (e.size() > 5 && e[5] == vl::Format("%08X", kPurged)) {
        ++n;
        EXPECT_EQ(Inserts(e).back(), "alice");
      }
    return n;
  }

  CVLAuthenticateOp* op_ = nullptr;
  const DWORD idleTimeout_ = VLThreadLimits::idleTimeoutMs;
  Bytes payload_;
  OutsideServerUser server_;
};

TEST_F(ServerCheckTest, ThirdRejectionOfLocalMatchesPurges) {
  Capturer capture(*this);
  ASSERT_EQ(fake_->Script("Verify", kNoMatchOnServer, "", 0), S_OK);
  EXPECT_EQ(Verify(capture, 7101), S_OK);  // the caller is answered by the local match
  EXPECT_EQ(Counter(), 1u);
  EXPECT_EQ(Verify(capture, 7101), S_OK);
  EXPECT_EQ(Counter(), 2u);
  EXPECT_EQ(PurgeEvents(), 0u);
  EXPECT_EQ(Verify(capture, 7101), S_OK);
  EXPECT_EQ(Counter(), std::nullopt);
  EXPECT_EQ(FingerMask(), 0u);
  EXPECT_EQ(PurgeEvents(), 1u);
  EXPECT_EQ(Calls("Verify"), 3u);
}

TEST_F(ServerCheckTest, ServerSuccessClearsTheCounterAndMismatchesDoNotCount) {
  Capturer capture(*this);
  ASSERT_EQ(fake_->Script("Verify", kNoMatchOnServer, "", 0), S_OK);
  EXPECT_EQ(Verify(capture, 7101), S_OK);
  EXPECT_EQ(Counter(), 1u);
  ASSERT_EQ(fake_->Script("Verify", S_OK, "", 0), S_OK);  // answers from the store again
  EXPECT_EQ(Verify(capture, 7101), S_OK);
  EXPECT_EQ(Counter(), std::nullopt);

  // A local mismatch asks the server at once; its rejection is the answer, uncounted.
  ASSERT_EQ(fake_->Script("Verify", kNoMatchOnServer, "", 0), S_OK);
  EXPECT_EQ(Verify(capture, 7999), kNoMatchOnServer);
  EXPECT_EQ(Counter(), std::nullopt);
  EXPECT_EQ(FingerMask(), 0x6u);  // the server's templates, cached at its success
  // The fake server itself rejects an impostor the same way.
  ASSERT_EQ(fake_->Script("Verify", S_OK, "", 0), S_OK);
  EXPECT_EQ(Verify(capture, 7998), kNoMatchOnServer);
  EXPECT_EQ(Counter(), std::nullopt);
}

TEST_F(ServerCheckTest, RejectionsOfAGoneUserPurgeAndLog) {
  Capturer capture(*this);
  const Bytes features = Features(capture, 7101);
  const HRESULT purging[] = {MakeHResult(0x80070525), MakeHResult(0x80070775), MakeHResult(0x80070533),
                             MakeHResult(0x8009030E)};
  size_t events = 0;
  for (HRESULT code : purging) {
    SCOPED_TRACE(vl::Format("%08X", static_cast<unsigned>(code)));
    Enrol(kUser, {{1, 7101}});
    ASSERT_EQ(fake_->Script("Verify", code, "", 0), S_OK);
    EXPECT_EQ(Remote(false, features), code);
    EXPECT_EQ(FingerMask(), 0u);
    EXPECT_EQ(PurgeEvents(), ++events);
  }
  // Any other rejection changes nothing.
  Enrol(kUser, {{1, 7101}});
  ASSERT_EQ(fake_->Script("Verify", E_FAIL, "", 0), S_OK);
  EXPECT_EQ(Remote(true, features), E_FAIL);
  EXPECT_EQ(FingerMask(), 0x2u);
  EXPECT_EQ(PurgeEvents(), events);
  EXPECT_EQ(Counter(), std::nullopt);
}

TEST_F(ServerCheckTest, ADifferentServerKeyEndsARejectedCheck) {
  Capturer capture(*this);
  const Bytes features = Features(capture, 7101);
  ASSERT_EQ(fake_->Reset(), S_OK);
  ASSERT_EQ(op_->CheckRemotePayload(kUser, VL_USER_NAME_SAM, User(kUser).Get(), nullptr), E_POINTER);
  SetCachedKey({1, 2, 3});
  ASSERT_EQ(fake_->Script("Verify", kNoMatchOnServer, "", 0), S_OK);
  EXPECT_EQ(Remote(true, features), NTE_BAD_DATA);
  EXPECT_EQ(Calls("ResetUser"), 1u);
  EXPECT_EQ(Counter(), std::nullopt);  // not counted
}

TEST_F(ServerCheckTest, SuccessRefreshesWhatIsCached) {
  Capturer capture(*this);
  const Bytes features = Features(capture, 7101);
  // A new payload on the server, with a data blob for the host.
  CHeapBlob fresh, freshPub, freshSym;
  ASSERT_EQ(GeneratePayload(fresh, freshPub, freshSym), S_OK);
  server_.payload = Str(Bytes(fresh.pbData, fresh.pbData + fresh.cbData));
  server_.data = "server data";
  ServerUser();
  ASSERT_EQ(fake_->Reset(), S_OK);

  // Equal keys: neither key nor symmetric key is stored; payload and templates are.
  Bytes payload;
  EXPECT_EQ(Remote(false, features, &payload), S_OK);
  EXPECT_EQ(payload, Of(server_.payload));
  EXPECT_EQ(Item(u"UserSymKey"), std::nullopt);
  EXPECT_EQ(CachedPayload(), Of(server_.payload));
  EXPECT_EQ(FingerMask(), 0x6u);
  EXPECT_EQ(TemplateVersion(), kVersion);
  EXPECT_EQ(Item(u"UserPayloadRecoveryInit"), Of(server_.payload));
  EXPECT_EQ(Calls("SetServerData"), 1u);
  EXPECT_EQ(Calls("ResetUser"), 0u);
  EXPECT_GE(Calls("UserChanged"), 1u);

  // An equal template version is not stored; a higher one is.
  server_.templates.erase(2);
  server_.templates[3] = Str(Template(7103));
  ServerUser();
  EXPECT_EQ(Remote(false, features), S_OK);
  EXPECT_EQ(FingerMask(), 0x6u);
  server_.templateVersion = kNextVersion;
  ServerUser();
  EXPECT_EQ(Remote(false, features), S_OK);
  EXPECT_EQ(FingerMask(), 0xAu);
  EXPECT_EQ(TemplateVersion(), kNextVersion);

  // A different key: the user's cache is reset and both keys are stored.
  SetCachedKey({9, 9, 9});
  EXPECT_EQ(Remote(false, features), S_OK);
  EXPECT_EQ(Calls("ResetUser"), 1u);
  EXPECT_EQ(CachedKey(), Of(server_.publicKey));
  CHeapBlob symKey;
  ASSERT_EQ(GetPayloadData(&fresh, VL_PAYLOAD_FIELD_SYMMETRIC_KEY, symKey), S_OK);
  EXPECT_EQ(Item(u"UserSymKey"), Bytes(symKey.pbData, symKey.pbData + symKey.cbData));

  // No cached key and a payload without fields: the symmetric key cannot be had.
  SetCachedKey({});
  server_.payload = std::string("\x01\x00\x00\x00", 4);
  ServerUser();
  EXPECT_EQ(Remote(false, features), MakeHResult(0x80070002));
  const CRYPTOAPI_BLOB empty{4, reinterpret_cast<BYTE*>(server_.payload.data())};
  CHeapBlob raw;
  for (BYTE field : {1, 2, 3}) EXPECT_EQ(GetRawPayloadData(&empty, field, raw), MakeHResult(0x80070002)) << +field;
}

TEST_F(ServerCheckTest, ServerOnlyModeCachesNoPayloadAndNoServerIsReported) {
  Capturer capture(*this);
  const Bytes features = Features(capture, 7101);
  SetPolicy(u"CredentialsCaching", 0);
  server_.payload = std::string("\x01\x00\x00\x00", 4);  // never stored, never read
  ServerUser();
  EXPECT_EQ(Remote(false, features), S_OK);
  EXPECT_EQ(CachedPayload(), payload_);
  EXPECT_EQ(FingerMask(), 0x2u);
  // No server object: the check reports that no server is reachable.
  ASSERT_EQ(fake_->Script("GetServerByUserName", MakeHResult(0xC1100413), "", 0), S_OK);
  EXPECT_EQ(Remote(false, features), vlfingerops::VL_E_NO_SERVER);
  EXPECT_EQ(Calls("Verify"), 1u);
}

TEST_F(ServerCheckTest, ServerOfAUser) {
  vl::ComPtr<IUnknown> server;
  FILETIME when{};
  EXPECT_EQ(vlfphelpers::GetServerByUserName(kUser, VL_USER_NAME_SAM, server.ReleaseAndGetAddressOf(), &when), S_OK);
  vl::ComPtr<IVLServerCredentials> credentials;
  EXPECT_EQ(server.As(&credentials), S_OK);
  EXPECT_NE(vl::FileTimeToU64(when), 0u);
  EXPECT_EQ(vlfphelpers::GetServerByUserName(u"nobody-here", VL_USER_NAME_SAM, server.ReleaseAndGetAddressOf(), nullptr),
            S_FALSE);
  EXPECT_EQ(server, nullptr);
  ASSERT_EQ(fake_->Answer(vl::IidOf<IvlhostprocConnections2>(), false), S_OK);
  EXPECT_EQ(vlfphelpers::GetServerByUserName(kUser, VL_USER_NAME_SAM, server.ReleaseAndGetAddressOf(), nullptr),
            E_POINTER);
}

TEST_F(ServerCheckTest, OneBackgroundCheckAtATime) {
  Enrol(u"bob", {{1, 7101}});
  Capturer capture(*this);
  const DWORD first = capture.Take(7101), second = capture.Take(7101);
  ASSERT_EQ(fake_->Reset(), S_OK);
  ASSERT_EQ(fake_->Hold("Verify"), S_OK);
  auto scope = As(SystemCaller());
  int matched = -1;
  CRYPTOAPI_BLOB payload{};
  ASSERT_EQ(auth_->Authenticate(first, kUser, VL_USER_NAME_SAM, &matched, &payload), S_OK);
  CoTaskMemFree(std::exchange(payload.pbData, nullptr));
  ASSERT_EQ(fake_->WaitHeld(1, 30000), S_OK);
  // A second local success while the check runs: answered, no check of its own.
  ASSERT_EQ(auth_->Authenticate(second, u"bob", VL_USER_NAME_SAM, &matched, &payload), S_OK);
  CoTaskMemFree(payload.pbData);
  EXPECT_FALSE(op_->WaitForBackgroundCheck(0));
  ASSERT_EQ(fake_->Unhold(), S_OK);
  ASSERT_TRUE(op_->WaitForBackgroundCheck(60000));
  std::vector<OutsideCall> calls;
  ASSERT_EQ(fake_->History(calls), S_OK);
  size_t verifies = 0;
  for (auto& c : calls)
    if (c.method == "Verify") {
      ++verifies;
      EXPECT_EQ(c.args, "alice 3");  // the running check's data stayed its own
    }
  EXPECT_EQ(verifies, 1u);
}

TEST_F(ServerCheckTest, ReleaseWaitsForAHeldCheck) {
  VLThreadLimits::idleTimeoutMs = 20;  // restored by TearDown
  Capturer capture(*this);
  const DWORD handle = capture.Take(7101);
  ASSERT_EQ(fake_->Reset(), S_OK);
  ASSERT_EQ(fake_->Hold("Verify"), S_OK);
  {
    auto scope = As(SystemCaller());
    int matched = -1;
    CRYPTOAPI_BLOB payload{};
    ASSERT_EQ(auth_->Authenticate(handle, kUser, VL_USER_NAME_SAM, &matched, &payload), S_OK);
    CoTaskMemFree(payload.pbData);
  }
  ASSERT_EQ(fake_->WaitHeld(1, 30000), S_OK);
  op_ = nullptr;
  std::atomic<bool> releasing{false}, released{false};
  std::thread releaser([&] {
    releasing = true;
    auth_.Reset();  // the last reference
    released = true;
  });
  ASSERT_TRUE(vltest::WaitFor([&] { return releasing.load(); }));
  // Give the release time to pass its idle time-out; it must still wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(released.load());
  ASSERT_EQ(fake_->Unhold(), S_OK);
  releaser.join();
  // The check ran to its end before the release returned.
  EXPECT_EQ(Calls("Verify"), 1u);
  EXPECT_EQ(FingerMask(), 0x6u);
  EXPECT_EQ(TemplateVersion(), kVersion);
}

}  // namespace
}  // namespace fotest
