// Identification through the fake identification service, with captures of the real
// get-template operation, the fake server as the fallback of IdentifyUser, and the
// recording event-log service.
#include "credfixture.h"
#include "vlfingerops/src/authenticateop.h"

namespace fotest {
namespace {

using vlfingerops::CVLAuthenticateOp;
using vlfingerops::VL_EVENT_IDENTIFY_DONE;
using vlfingerops::VL_EVENT_IDENTIFY_FAILED;

// Tests the authenticate operation's Identify and IdentifyUser against the fake identification
// service, using credentials captured by the real get-template operation. Identified holds the
// outcome of one Identify call and keeps "(null)" and -1 when no user comes back. IdentifyTest
// calls both methods as the system caller, reads the event log back as a string of levels, stores
// credentials of a chosen type, and builds feature-set arrays from captures. The tests count the
// fake's calls to show whether the service or the server was asked, and read the store to show
// whether a credential survives.
struct Identified {
  HRESULT hr = E_FAIL;
  std::string user = "(null)";
  int type = -1;
};

class IdentifyTest : public AuthenticateOpTest {
 protected:
  Identified Identify(DWORD handle) {
    auto scope = As(SystemCaller());
    Identified r;
    WCHAR* user = nullptr;
    r.hr = auth_->Identify(handle, &user, &r.type);
    if (user) r.user = vl::U8(user);
    CoTaskMemFree(user);
    return r;
  }
  HRESULT IdentifyUser(DWORD handle, const char16_t* user) {
    auto scope = As(SystemCaller());
    return auth_->IdentifyUser(handle, user, VL_USER_NAME_SAM);
  }
  // The level of each identification entry, in order: "D" done, "F" failed.
  std::string Logged() {
    std::string out;
    for (auto& e : Events()) {
      // Entries with fewer than six fields are skipped. Field 5 holds the event id as eight hex
      // digits and field 2 holds its level, "2" for done and "1" for failed.
      if (e.size() < 6) continue;
      if (e[5] == vl::Format("%08X", VL_EVENT_IDENTIFY_DONE)) {
        EXPECT_EQ(e[2], "2");
        out += "D";
      } else if (e[5] == vl::Format("%08X", VL_EVENT_IDENTIFY_FAILED)) {
        EXPECT_EQ(e[2], "1");
        out += "F";
      }
    }
    return out;
  }
  // A stored credential of a type with a secret.
  DWORD Stored(DWORD type, const Bytes& secret, const char16_t* user = nullptr) {
    CVLCredential c;
    if (user) {
      CRYPTOAPI_BLOB s{static_cast<DWORD>(secret.size()), const_cast<uint8_t*>(secret.data())};
      CVLCredential named(user, VL_USER_NAME_SAM, 0, s);
      return StoreAdd(named);
    }
    c.dwCredentialType = type;
    if (!secret.empty()) c.SetSecret(static_cast<DWORD>(secret.size()), secret.data());
    return StoreAdd(c);
  }
  // The feature-set array secret of the captures of these prints.
  Bytes Array(Capturer& capture, std::initializer_list<uint64_t> prints) {
    std::vector<vlfingerops::VLMultiSampleEntry> sets;
    for (uint64_t p : prints) {
      Bytes secret = StoreSecret(capture.Take(p));
      sets.emplace_back();
      sets.back().data.Set(static_cast<DWORD>(secret.size()), secret.data());
    }
    CHeapBlob enc;
    vlfingerops::EncodeMultiSample(sets, enc);
    return Bytes(enc.pbData, enc.pbData + enc.cbData);
  }
};

TEST_F(IdentifyTest, IdentifyFindsTheUserWithoutConsumingTheCredential) {
  Enrol(u"alice", {{1, 7101}});
  Enrol(u"bob", {{2, 7202}});
  Capturer capture(*this);
  const DWORD genuine = capture.Take(7202), impostor = capture.Take(7999);
  // Reset after enrolment and capturing, so the call counts below cover only the identifications.
  ASSERT_EQ(fake_->Reset(), S_OK);

  Identified r = Identify(genuine);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.user, "bob");
  EXPECT_EQ(r.type, static_cast<int>(VL_USER_NAME_SAM));
  // Identify leaves the credential in the store.
  EXPECT_EQ(StoreGet(genuine), S_OK);
  r = Identify(impostor);
  // When nothing matches, the result is S_FALSE and no user.
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.user, "(null)");
  // Several feature sets go to the service at once.
  r = Identify(Stored(VL_CREDENTIAL_FEATURE_SET_ARRAY, Array(capture, {7999, 7101})));
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.user, "alice");
  // There is one call each for the genuine capture, the impostor and the array.
  EXPECT_EQ(Calls("Identify"), 3u);
  // A service failure is returned.
  ASSERT_EQ(fake_->Script("Identify", E_FAIL, "", 0), S_OK);
  EXPECT_EQ(Identify(genuine).hr, E_FAIL);
  // The impostor's S_FALSE is logged as done, and only the service failure is logged as failed.
  EXPECT_EQ(Logged(), "DDDF");
}

TEST_F(IdentifyTest, IdentifyOfOtherCredentialTypes) {
  const Bytes payload = {1, 0, 0, 0};
  // An earlier match: its own user, without the service.
  Identified r = Identify(Stored(VL_CREDENTIAL_VERIFIED_USER, payload, u"carol"));
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.user, "carol");
  EXPECT_EQ(r.type, static_cast<int>(VL_USER_NAME_SAM));
  // The same kind of credential without a payload yields no user.
  EXPECT_EQ(Identify(Stored(VL_CREDENTIAL_VERIFIED_USER, {}, u"carol")).hr, S_FALSE);
  // No feature set: refused before the service is asked.
  CHeapBlob none;
  vlfingerops::EncodeMultiSample({}, none);
  EXPECT_EQ(Identify(Stored(VL_CREDENTIAL_FEATURE_SET_ARRAY, Bytes(none.pbData, none.pbData + none.cbData))).hr,
            E_INVALIDARG);
  EXPECT_EQ(Identify(Stored(VL_CREDENTIAL_FEATURE_SET, {})).hr, E_INVALIDARG);
  EXPECT_EQ(Identify(Stored(9, payload)).hr, E_INVALIDARG);
  // None of the refusals above reached the service.
  EXPECT_EQ(Calls("Identify"), 0u);
  // An unknown handle: the store's error.
  EXPECT_TRUE(FAILED(Identify(0x7FFF0001).hr));
  {
    auto scope = As(SystemCaller());
    EXPECT_EQ(auth_->Identify(1, nullptr, nullptr), E_INVALIDARG);
  }
  // There are two done entries for the verified-user credentials, then five failures: the empty
  // array, the empty feature set, type 9, the unknown handle and the null outputs.
  EXPECT_EQ(Logged(), "DDFFFFF");
}

TEST_F(IdentifyTest, IdentifyUserConfirmsLocallyOrThroughTheServer) {
  ASSERT_FALSE(CVLAuthenticateOp::IsLocalUser(u"alice", VL_USER_NAME_SAM));
  Enrol(u"alice", {{1, 7101}});
  User(u"dave");  // known locally without fingerprints, enrolled on the server
  OutsideServerUser server;
  const Bytes t = Template(7101);
  server.templates[1] = std::string(t.begin(), t.end());
  CHeapBlob payload, pub, sym;
  ASSERT_EQ(GeneratePayload(payload, pub, sym), S_OK);
  server.payload.assign(reinterpret_cast<const char*>(payload.pbData), payload.cbData);
  server.publicKey.assign(reinterpret_cast<const char*>(pub.pbData), pub.cbData);
  ASSERT_EQ(fake_->SetServerUser(u"dave", VL_USER_NAME_SAM, server), S_OK);
  Capturer capture(*this);
  const DWORD genuine = capture.Take(7101), impostor = capture.Take(7999);
  ASSERT_EQ(fake_->Reset(), S_OK);

  EXPECT_EQ(IdentifyUser(genuine, u"alice"), S_OK);
  // Confirming alice locally comes with one UserChanged call and no verification by a server.
  EXPECT_EQ(Calls("UserChanged"), 1u);
  EXPECT_EQ(Calls("Verify"), 0u);
  EXPECT_EQ(IdentifyUser(genuine, u"dave"), S_OK);  // matched remotely
  EXPECT_EQ(Calls("Verify"), 1u);
  EXPECT_EQ(IdentifyUser(impostor, u"alice"), S_FALSE);  // not confirmed, and alice has no server
  EXPECT_EQ(Calls("Verify"), 1u);
  // A failing service falls back to the server as well.
  ASSERT_EQ(fake_->Script("IdentifyUser", E_FAIL, "", 0), S_OK);
  // dave is confirmed, and the credential is still in the store afterwards.
  EXPECT_EQ(IdentifyUser(genuine, u"dave"), S_OK);
  EXPECT_EQ(StoreGet(genuine), S_OK);
  // All four IdentifyUser calls are logged as done, including the impostor's S_FALSE.
  EXPECT_EQ(Logged(), "DDDD");
}

TEST_F(IdentifyTest, IdentifyUserOfLocalUsersAsksNoServer) {
  User(u"dave");
  OutsideServerUser server;
  const Bytes t = Template(7101);
  server.templates[1] = std::string(t.begin(), t.end());
  ASSERT_EQ(fake_->SetServerUser(u"dave", VL_USER_NAME_SAM, server), S_OK);
  Capturer capture(*this);
  const DWORD genuine = capture.Take(7101);
  ASSERT_EQ(fake_->Reset(), S_OK);
  // With either policy off, dave is not confirmed. The service is still asked once per policy, but
  // no server is looked up or asked to verify.
  for (const char16_t* policy : {u"NetworkSupport", u"CredentialsRoaming"}) {
    SCOPED_TRACE(vl::U8(policy));
    SetPolicy(policy, 0);
    EXPECT_EQ(IdentifyUser(genuine, u"dave"), S_FALSE);
    SetPolicy(policy, 1);
  }
  EXPECT_EQ(Calls("IdentifyUser"), 2u);
  EXPECT_EQ(Calls("GetServerByUserName"), 0u);
  EXPECT_EQ(Calls("Verify"), 0u);
}

TEST_F(IdentifyTest, IdentifyUserOfOtherCredentialTypes) {
  const Bytes payload = {1, 0, 0, 0};
  // The stored user carol matches the requested CAROL, so the comparison ignores letter case.
  EXPECT_EQ(IdentifyUser(Stored(VL_CREDENTIAL_VERIFIED_USER, payload, u"carol"), u"CAROL"), S_OK);
  EXPECT_EQ(IdentifyUser(Stored(VL_CREDENTIAL_VERIFIED_USER, payload, u"carol"), u"erin"), S_FALSE);
  EXPECT_EQ(IdentifyUser(Stored(VL_CREDENTIAL_VERIFIED_USER, {}, u"carol"), u"carol"), S_FALSE);
  Capturer capture(*this);
  // IdentifyUser refuses a feature-set array, unlike Identify.
  EXPECT_EQ(IdentifyUser(Stored(VL_CREDENTIAL_FEATURE_SET_ARRAY, Array(capture, {7101})), u"carol"), E_INVALIDARG);
  EXPECT_EQ(IdentifyUser(Stored(VL_CREDENTIAL_FEATURE_SET, {}), u"carol"), E_INVALIDARG);
  EXPECT_EQ(Calls("IdentifyUser"), 0u);
  // There are three done entries for the verified-user cases and two failures for the refused
  // types.
  EXPECT_EQ(Logged(), "DDDFF");
  // The entry names the requested user.
  auto ev = Events();
  ASSERT_FALSE(ev.empty());
  // The last entry, for the empty feature set, names the requested user in its third insert.
  EXPECT_EQ(Inserts(ev.back())[2], "carol");
}

}  // namespace
}  // namespace fotest
