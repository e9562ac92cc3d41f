// The stand-in's matching with the host's engine: identification among several enrolled
// users, and the server's verification of a genuine capture and of an impostor.
#include "outsidetest.h"
#include "vlcommon/asn.h"

namespace vloutsidetest {
namespace {

class OutsideMatchingTest : public OutsideTest {
 protected:
  // Three users, one finger each (alice finger 6 = print 8101, bob 3 = 8102, carol 1 =
  // 8103).
  void EnrolThree() {
    struct U {
      const char16_t* name;
      LONG finger;
      uint64_t print;
    } users[] = {{u"alice", 6, 8101}, {u"bob", 3, 8102}, {u"carol", 1, 8103}};
    for (auto& u : users) {
      std::string t = Template(u.print);
      ASSERT_FALSE(t.empty());
      CRYPTOAPI_BLOB b = In(t);
      ASSERT_EQ(As<IVLUserFingerprints>(User(u.name))->SetFingerprint(u.finger, &b), S_OK);
    }
  }
};

TEST_F(OutsideMatchingTest, IdentificationFindsTheEnrolledUser) {
  EnrolThree();
  ASSERT_FALSE(HasFatalFailure());
  vl::ComPtr<IVLIdentification> id;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&id)), S_OK);

  // Among all users: a stranger first, then bob's print, in one call.
  std::string stranger = Features(8999, 5), bob = Features(8102, 6);
  CRYPTOAPI_BLOB sets[2] = {In(stranger), In(bob)};
  VL_IDENTIFICATION_RESULT r{};
  ASSERT_EQ(id->Identify(2, sets, &r), S_OK);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(std::u16string(r.user), u"bob");
  EXPECT_EQ(r.nameType, VL_USER_NAME_SAM);
  EXPECT_EQ(r.finger, 3u);
  VlFreeIdentificationResult(r);

  ASSERT_EQ(id->Identify(1, sets, &r), S_OK);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.user, nullptr);

  // Among one user's fingers: carol's print is hers, not alice's.
  std::string carol = Features(8103, 7);
  CRYPTOAPI_BLOB c = In(carol);
  ASSERT_EQ(id->IdentifyUser(u"Carol", VL_USER_NAME_SAM, &c, &r), S_OK);
  EXPECT_EQ(r.count, 1u);
  VlFreeIdentificationResult(r);
  ASSERT_EQ(id->IdentifyUser(u"alice", VL_USER_NAME_SAM, &c, &r), S_OK);
  EXPECT_EQ(r.count, 0u);

  // A feature set that is not a sample is refused.
  CRYPTOAPI_BLOB junk = In("not a sample");
  EXPECT_TRUE(FAILED(id->Identify(1, &junk, &r)));
}

TEST_F(OutsideMatchingTest, ServerVerifiesGenuineAndRefusesImpostor) {
  OutsideServerUser spec;
  spec.templates[5] = Template(8201);
  spec.templateVersion = vl::UnixToFileTime(1700000000);  // the record keeps whole seconds
  spec.payload = "server payload";
  spec.publicKey = "server key";
  spec.data = "data blob";
  ASSERT_EQ(fake_->SetServerUser(u"DOMAIN\\dave", VL_USER_NAME_SAM, spec), S_OK);

  vl::ComPtr<IvlhostprocConnections2> conn;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&conn)), S_OK);
  vl::ComPtr<IUnknown> server;
  EXPECT_EQ(conn->GetServerByUserName(u"local", VL_USER_NAME_SAM, server.GetAddressOf(), nullptr), S_FALSE);
  EXPECT_EQ(server, nullptr);
  FILETIME when{};
  ASSERT_EQ(conn->GetServerByUserName(u"domain\\DAVE", VL_USER_NAME_SAM, server.GetAddressOf(), &when), S_OK);
  EXPECT_NE(vl::FileTimeToU64(when), 0u);
  vl::ComPtr<IVLServerCredentials> creds;
  ASSERT_EQ(server->QueryInterface(IID_PPV_ARGS(&creds)), S_OK);

  auto verify = [&](uint64_t print, uint64_t impression, std::string* payload, std::string* templates) {
    std::string set = Features(print, impression);
    CVLAsnSequence seq;
    seq.AddULong(0).AddFileTime(when).AddBlob(static_cast<DWORD>(set.size()), set.data());
    CHeapBlob enc;
    EXPECT_TRUE(seq.Encode(enc));
    CRYPTOAPI_BLOB p{}, k{}, d{}, t{};
    HRESULT hr = creds->Verify(&VL_FP_CREDENTIAL_TYPE, u"DOMAIN\\dave", VL_USER_NAME_SAM, &enc, &p, &k, &d, &t);
    if (payload) *payload = Take(p);
    if (templates) *templates = Take(t);
    Take(p), Take(k), Take(d);
    return hr;
  };
  std::string payload, templates;
  EXPECT_EQ(verify(8201, 4, &payload, &templates), S_OK);
  EXPECT_EQ(payload, "server payload");
  // The templates record carries the version and the finger's template.
  CRYPTOAPI_BLOB rec = In(templates);
  vl::ComPtr<IVLUserTemplateVersion> version = As<IVLUserTemplateVersion>(User(u"DOMAIN\\dave"));
  ASSERT_EQ(version->SetTemplates(&rec), S_OK);
  uint64_t v = 0;
  ASSERT_EQ(version->GetTemplateVersion(&v), S_OK);
  EXPECT_EQ(v, spec.templateVersion);
  DWORD mask = 0;
  ASSERT_EQ(As<IVLUserFingerprints>(User(u"DOMAIN\\dave"))->GetFingerMask(&mask), S_OK);
  EXPECT_EQ(mask, 1u << 5);

  EXPECT_EQ(verify(8202, 4, &payload, nullptr), MakeHResult(0x800704DC));
  EXPECT_TRUE(payload.empty());

  // Scripted answers of the server and of the connection.
  for (HRESULT code : {0x80070525u, 0x80070775u, 0x80070533u, 0x8009030Eu}) {
    ASSERT_EQ(fake_->Script("Verify", MakeHResult(code), "", 0), S_OK);
    EXPECT_EQ(verify(8201, 4, nullptr, nullptr), MakeHResult(code));
  }
  ASSERT_EQ(fake_->Script("GetServerByUserName", VL_E_SERVER_UNREACHABLE, "", 0), S_OK);
  EXPECT_EQ(conn->GetServerByUserName(u"DOMAIN\\dave", VL_USER_NAME_SAM, server.ReleaseAndGetAddressOf(), nullptr),
            VL_E_SERVER_UNREACHABLE);
}

}  // namespace
}  // namespace vloutsidetest
