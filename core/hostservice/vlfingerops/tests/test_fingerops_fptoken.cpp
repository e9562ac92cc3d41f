// The fingerprint token against the real host components: enrolment queries from the
// local database, the server and the secure readers of the multiplexor, the enrolment
// permission, and the removal of a user's fingers with its access rule.
#include "fptokentest.h"

namespace fotest {
namespace {

TEST_F(FpTokenTest, DescribesItselfAndRefusesWhatItDoesNotDo) {
  VLAuthTokenInfo info{};
  info.tokenFlag = 99;
  ASSERT_EQ(token_->GetTokenInfo(&info), S_OK);
  EXPECT_TRUE(vl::GuidEquals(info.tokenType, vl::GuidLiteral("13646B11-6C11-42AD-990F-5737E38F41D8")));
  EXPECT_EQ(std::u16string(info.tokenName), u"Veltrane Fingerprint Authentication Token");
  EXPECT_EQ(info.tokenFlag, 2u);
  EXPECT_EQ(info.tokenCapability, 2u);
  EXPECT_EQ(std::u16string(info.preBootName), u"Fingerprint");
  VlFreeAuthTokenInfo(info);
  EXPECT_EQ(token_->GetTokenInfo(nullptr), E_INVALIDARG);

  Out o;
  EXPECT_EQ(token_->Reserved4(), E_NOTIMPL);
  EXPECT_EQ(token_->Reserved5(), E_NOTIMPL);
  EXPECT_EQ(token_->Reserved6(), E_NOTIMPL);
  EXPECT_EQ(token_->Export(user_.c_str(), &o.cb, &o.p), E_NOTIMPL);
  EXPECT_EQ(token_->Import(user_.c_str(), 1, reinterpret_cast<const BYTE*>("x")), E_NOTIMPL);
  const Bytes in = NameInput(user_, VL_USER_NAME_SID);
  for (ULONG command : {0u, 17u, 20u})
    EXPECT_EQ(token_->PassthroughAction(command, static_cast<ULONG>(in.size()), in.data(), &o.cb, &o.p), E_NOTIMPL)
        << command;
}

// IsEnrolled in a local installation: the local mask, else the secure readers of the
// caller's session, counted against MinNumberOfFingerprints over fingers 0 to 9 only.
TEST_F(FpTokenTest, IsEnrolledCountsFingersZeroToNineAgainstThePolicy) {
  SetPolicy(u"NetworkSupport", 0);
  SetPolicy(u"MinNumberOfFingerprints", 2);
  struct Case {
    DWORD local, reader;
    HRESULT hr;
    DWORD reported;
  } cases[] = {
      {0x1, 0, S_FALSE, 0x1},
      {0x201, 0, S_OK, 0x201},
      {0x3, 0x3F0, S_OK, 0x3},  // the local database decides when it has fingers
      {0, 0x401, S_FALSE, 0x401},
      {0, 0x600, S_FALSE, 0x600},
      {0, 0x0C0, S_OK, 0x0C0},
      {0, 0, S_FALSE, 0},
  };
  for (const Case& c : cases) {
    SetLocalFingers(user_, c.local);
    setFingers_(&kReaderSession1, user_.c_str(), c.reader);
    auto scope = As(UserCaller(kUserUid, 1));
    Out o;
    EXPECT_EQ(token_->IsEnrolled(user_.c_str(), &o.cb, &o.p), c.hr) << std::hex << c.local << " " << c.reader;
    EXPECT_EQ(o.Data(), c.reported ? MaskRecord(c.reported) : Bytes()) << std::hex << c.local << " " << c.reader;
    EXPECT_EQ(token_->IsEnrolled(user_.c_str(), nullptr, nullptr), c.hr);
  }
  // With no minimum one finger is enough, and no finger of 0 to 9 is never enough.
  SetPolicy(u"MinNumberOfFingerprints", 0);
  SetLocalFingers(user_, 0);
  setFingers_(&kReaderSession1, user_.c_str(), 0x400);
  auto scope = As(UserCaller(kUserUid, 1));
  EXPECT_EQ(token_->IsEnrolled(user_.c_str(), nullptr, nullptr), S_FALSE);
  setFingers_(&kReaderSession1, user_.c_str(), 0x10);
  EXPECT_EQ(token_->IsEnrolled(user_.c_str(), nullptr, nullptr), S_OK);
}

TEST_F(FpTokenTest, SecureReadersOfTheCallersSessionOnly) {
  SetPolicy(u"NetworkSupport", 0);
  setFingers_(&kReaderSession1, user_.c_str(), 0x20);
  const std::string asked1 = "V1 GetEnrolledFingers {5EAD0000-0010-4001-8000-000000000001} " + vl::U8(user_) + " 8";
  const std::string asked2 = "V1 GetEnrolledFingers {5EAD0000-0010-4001-8000-000000000002} " + vl::U8(user_) + " 8";
  {
    auto scope = As(UserCaller(kUserUid, 1));
    Out o;
    EXPECT_EQ(token_->IsEnrolled(user_.c_str(), &o.cb, &o.p), S_OK);
    EXPECT_EQ(o.Data(), MaskRecord(0x20));
  }
  EXPECT_TRUE(Journal(asked1));
  EXPECT_FALSE(Journal(asked2));
  {
    auto scope = As(UserCaller(kUserUid, 2));
    Out o;
    EXPECT_EQ(token_->IsEnrolled(user_.c_str(), &o.cb, &o.p), S_FALSE);
    EXPECT_EQ(o.cb, 0u);
    EXPECT_EQ(o.p, nullptr);
  }
  EXPECT_EQ(JournalCount(asked1), 1);
  EXPECT_TRUE(Journal(asked2));
}

// In a network installation a domain user's mask comes from the server; without outs
// (and for the local-only storage mode) the local database and the readers answer.
TEST_F(FpTokenTest, NetworkInstallationAsksTheServerForDomainUsers) {
  const std::u16string domain = kDomainSid;
  SetServerUser(domain, 0x3);
  Out o;
  EXPECT_EQ(token_->IsEnrolled(domain.c_str(), &o.cb, &o.p), S_OK);
  EXPECT_EQ(o.Data(), MaskRecord(0x3));
  ASSERT_EQ(Calls("Query").size(), 1u);

  // No outs: local database (empty) and readers only, the server is not asked.
  EXPECT_EQ(token_->IsEnrolled(domain.c_str(), nullptr, nullptr), S_FALSE);
  Out half;
  EXPECT_EQ(token_->IsEnrolled(domain.c_str(), &half.cb, nullptr), S_FALSE);
  EXPECT_EQ(Calls("Query").size(), 1u);

  // Roaming off: the local database, with the policy minimum.
  SetPolicy(u"CredentialsRoaming", 0);
  SetLocalFingers(domain, 0x1);
  Out local;
  EXPECT_EQ(token_->IsEnrolled(domain.c_str(), &local.cb, &local.p), S_OK);
  EXPECT_EQ(local.Data(), MaskRecord(0x1));
  EXPECT_EQ(Calls("Query").size(), 1u);
}

TEST_F(FpTokenTest, DomainUserWithoutServerIsNotEnrolledWhateverTheCache) {
  const std::u16string domain = kDomainSid;
  SetLocalFingers(domain, 0x3);
  Out o;
  EXPECT_EQ(token_->IsEnrolled(domain.c_str(), &o.cb, &o.p), S_FALSE);
  EXPECT_EQ(o.p, nullptr);
  EXPECT_EQ(Calls("GetServerByUserName").size(), 1u);
  EXPECT_TRUE(Calls("Query").empty());
  // A local user in the same installation: the local mask, no server.
  SetLocalFingers(user_, 0x3);
  Out l;
  EXPECT_EQ(token_->IsEnrolled(user_.c_str(), &l.cb, &l.p), S_OK);
  EXPECT_EQ(l.Data(), MaskRecord(0x3));
  EXPECT_EQ(Calls("GetServerByUserName").size(), 1u);
}

TEST_F(FpTokenTest, EnrollmentPermissionComesFromTheServerUnderTheCallersName) {
  const std::u16string domain = kDomainSid;
  const Bytes local = NameInput(user_, VL_USER_NAME_SID);
  const Bytes remote = NameInput(domain, VL_USER_NAME_SID);
  const Bytes data = {0xC0, 0xDE};
  const Bytes remoteData = NameInput(domain, VL_USER_NAME_SID, &data);
  auto allowed = [&](const Bytes& in) {
    auto scope = As(UserCaller(kUserUid, 1));
    return token_->PassthroughAction(18, static_cast<ULONG>(in.size()), in.data(), nullptr, nullptr);
  };
  EXPECT_EQ(allowed(local), S_FALSE);
  EXPECT_EQ(allowed(remote), E_ACCESSDENIED);  // no server for the user
  EXPECT_TRUE(Calls("MayEnroll").empty());

  SetServerUser(domain, 0, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(allowed(remote), E_ACCESSDENIED);
  SetServerUser(domain, 0, S_FALSE);
  EXPECT_EQ(allowed(remoteData), E_ACCESSDENIED);
  SetServerUser(domain, 0, S_OK);
  EXPECT_EQ(allowed(remote), S_OK);
  auto asked = Calls("MayEnroll");
  ASSERT_EQ(asked.size(), 3u);
  for (auto& c : asked) {
    EXPECT_EQ(c.thread, kUserUid) << "the server is asked while impersonating the caller";
    EXPECT_EQ(c.caller, kUserUid);
  }
  EXPECT_EQ(asked[1].args, vl::U8(domain) + " 8 C0DE");

  const Bytes one = [] {
    CVLAsnSequence seq;
    seq.AddString(u"x");
    CHeapBlob enc;
    seq.Encode(enc);
    return Bytes(enc.pbData, enc.pbData + enc.cbData);
  }();
  EXPECT_EQ(allowed(one), E_INVALIDARG);
  EXPECT_EQ(token_->PassthroughAction(18, 0, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(token_->PassthroughAction(18, 3, reinterpret_cast<const BYTE*>("abc"), nullptr, nullptr), E_INVALIDARG);

  // A local installation asks only whether the database is usable; the input is not read.
  SetPolicy(u"NetworkSupport", 0);
  EXPECT_EQ(token_->PassthroughAction(18, 0, nullptr, nullptr, nullptr), S_FALSE);
  ASSERT_EQ(fake_->Script("CheckDatabase", E_FAIL, "", 0), S_OK);
  EXPECT_EQ(token_->PassthroughAction(18, 0, nullptr, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(Calls("MayEnroll").size(), 3u);
}

TEST_F(FpTokenTest, FingerMaskOfANamedUser) {
  const std::u16string domain = kDomainSid;
  SetServerUser(domain, 0x41);
  const Bytes in = NameInput(domain, VL_USER_NAME_SID);
  Out o;
  EXPECT_EQ(token_->PassthroughAction(19, static_cast<ULONG>(in.size()), in.data(), &o.cb, &o.p), S_OK);
  EXPECT_EQ(o.Data(), MaskRecord(0x41));

  // Another version of the server's reply is not understood.
  auto reply = [](uint32_t version) {
    CVLAsnSequence seq;
    seq.AddULong(version).AddULong(0x41);
    CHeapBlob enc;
    seq.Encode(enc);
    return std::string(reinterpret_cast<const char*>(enc.pbData), enc.cbData);
  };
  for (uint32_t v : {0u, 2u}) {
    ASSERT_EQ(fake_->Script("Query", S_OK, reply(v), 0), S_OK);
    Out other;
    EXPECT_EQ(token_->PassthroughAction(19, static_cast<ULONG>(in.size()), in.data(), &other.cb, &other.p), S_FALSE)
        << v;
    EXPECT_EQ(other.p, nullptr);
  }
  ASSERT_EQ(fake_->Script("Query", S_OK, "not DER", 0), S_OK);
  Out bad;
  EXPECT_EQ(token_->PassthroughAction(19, static_cast<ULONG>(in.size()), in.data(), &bad.cb, &bad.p), S_FALSE);
  // A failing server falls back to the local database.
  ASSERT_EQ(fake_->Script("Query", E_FAIL, "", 0), S_OK);
  SetLocalFingers(domain, 0x2);
  Out cached;
  EXPECT_EQ(token_->PassthroughAction(19, static_cast<ULONG>(in.size()), in.data(), &cached.cb, &cached.p), S_OK);
  EXPECT_EQ(cached.Data(), MaskRecord(0x2));

  // A name that does not translate to a SID.
  const Bytes unknown = NameInput(u"NOSUCHDOMAIN\\nobody-at-all", VL_USER_NAME_SAM);
  Out none;
  EXPECT_EQ(token_->PassthroughAction(19, static_cast<ULONG>(unknown.size()), unknown.data(), &none.cb, &none.p),
            vlfphelpers::VL_E_NO_SUCH_USER);
}

// Only the user, an administrator or the system account changes a user's fingers.
TEST_F(FpTokenTest, OnlyTheUserAnAdministratorOrTheSystemDeletesFingers) {
  SetPolicy(u"NetworkSupport", 0);
  auto reset = [&] {
    SetLocalFingers(user_, 0x3);
    setFingers_(&kReaderSession1, user_.c_str(), 0x30);
  };
  reset();
  {
    auto scope = As(UserCaller(kOtherUid, 1));
    EXPECT_EQ(token_->Delete(user_.c_str()), E_ACCESSDENIED);
    EXPECT_EQ(deleter_->DeleteEx(user_.c_str(), 0, nullptr), E_ACCESSDENIED);
    EXPECT_EQ(deleter_->ClearLocalCache(user_.c_str()), E_ACCESSDENIED);
  }
  EXPECT_EQ(LocalFingers(user_), 0x3u);
  EXPECT_EQ(fingersOf_(&kReaderSession1, user_.c_str()), 0x30u);

  const std::vector<std::pair<const char*, vl::sec::TokenPtr>> allowed = {
      {"user", UserCaller(kUserUid, 1)}, {"administrator", AdminCaller(kOtherUid)}, {"system", SystemCaller()}};
  for (auto& [who, caller] : allowed) {
    reset();
    auto scope = As(caller);
    EXPECT_EQ(token_->Delete(user_.c_str()), S_OK) << who;
    EXPECT_EQ(LocalFingers(user_), 0u) << who;
    EXPECT_EQ(fingersOf_(&kReaderSession1, user_.c_str()), 0u) << who;
    reset();
    EXPECT_EQ(deleter_->ClearLocalCache(user_.c_str()), S_OK) << who;
    EXPECT_EQ(LocalFingers(user_), 0u) << who;
  }
  // The token host's own call, with no RPC caller: the process, the system account.
  reset();
  EXPECT_EQ(token_->Delete(user_.c_str()), S_OK);
  EXPECT_EQ(LocalFingers(user_), 0u);
}

TEST_F(FpTokenTest, DeleteReachesServerCacheAndEveryReader) {
  const std::u16string domain = kDomainSid;
  SetServerUser(domain, 0x3);
  SetLocalFingers(domain, 0x3);
  setFingers_(&kReaderSession1, domain.c_str(), 0x3);
  setFingers_(&kReaderSession2, domain.c_str(), 0x300);
  {
    auto scope = As(AdminCaller(kUserUid));
    EXPECT_EQ(token_->Delete(domain.c_str()), S_OK);
  }
  auto deleted = Calls("Delete");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].thread, kUserUid);
  EXPECT_EQ(deleted[0].args, vl::U8(domain) + " 8 -");
  EXPECT_EQ(LocalFingers(domain), 0u);
  // The failing reader comes first; the others are still cleared.
  const std::string sid = vl::U8(vl::ToUpper(domain));
  EXPECT_EQ(JournalCount("V1 GetDevice 4294967295"), 3);
  EXPECT_EQ(JournalCount("V1 RemoveEnrolledFingers {5EAD0000-0010-4001-8000-000000000001} " + sid + " 1023"), 1);
  EXPECT_EQ(JournalCount("V1 RemoveEnrolledFingers {5EAD0000-0010-4001-8000-000000000002} " + sid + " 1023"), 1);
  EXPECT_EQ(fingersOf_(&kReaderSession1, domain.c_str()), 0u);
  EXPECT_EQ(fingersOf_(&kReaderSession2, domain.c_str()), 0u);

  // A server failure stops the deletion before anything local changes.
  SetLocalFingers(domain, 0x3);
  setFingers_(&kReaderSession1, domain.c_str(), 0x3);
  ASSERT_EQ(fake_->Script("Delete", E_FAIL, "", 0), S_OK);
  EXPECT_EQ(token_->Delete(domain.c_str()), E_FAIL);
  EXPECT_EQ(LocalFingers(domain), 0x3u);
  EXPECT_EQ(fingersOf_(&kReaderSession1, domain.c_str()), 0x3u);

  // A local installation never asks the server.
  SetPolicy(u"NetworkSupport", 0);
  EXPECT_EQ(token_->Delete(domain.c_str()), S_OK);
  EXPECT_EQ(Calls("Delete").size(), 2u);
  EXPECT_EQ(LocalFingers(domain), 0u);
}

TEST_F(FpTokenTest, DeleteExWithoutServerClearsTheCache) {
  const std::u16string domain = kDomainSid;
  SetLocalFingers(user_, 0x3);
  SetLocalFingers(domain, 0x3);
  const Bytes data = {1, 2, 3};
  EXPECT_EQ(deleter_->DeleteEx(user_.c_str(), static_cast<ULONG>(data.size()), data.data()), S_FALSE);
  EXPECT_EQ(LocalFingers(user_), 0u);
  EXPECT_EQ(deleter_->DeleteEx(domain.c_str(), static_cast<ULONG>(data.size()), data.data()), S_FALSE);
  EXPECT_EQ(LocalFingers(domain), 0u);
  EXPECT_TRUE(Calls("Delete").empty());
  EXPECT_EQ(deleter_->DeleteEx(nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(deleter_->DeleteEx(user_.c_str(), 4, nullptr), E_INVALIDARG);
}

// For a domain user with a server, DeleteEx sends the server a credential signed with the
// private key of the payload it is given, under the caller's name.
TEST_F(FpTokenTest, DeleteExSendsASignedCredential) {
  const std::u16string domain = kDomainSid;
  CHeapBlob payload, pub, sym;
  ASSERT_EQ(GeneratePayload(payload, pub, sym), S_OK);
  OutsideServerUser u;
  u.publicKey.assign(reinterpret_cast<const char*>(pub.pbData), pub.cbData);
  ASSERT_EQ(fake_->SetServerUser(domain.c_str(), VL_USER_NAME_SID, u), S_OK);
  SetLocalFingers(domain, 0x5);
  {
    auto scope = As(AdminCaller(kUserUid));
    EXPECT_EQ(deleter_->DeleteEx(domain.c_str(), payload.cbData, payload.pbData), S_OK);
  }
  EXPECT_EQ(LocalFingers(domain), 0u);
  auto deleted = Calls("Delete");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].thread, kUserUid);
  const std::string prefix = vl::U8(domain) + " 8 ";
  ASSERT_EQ(deleted[0].args.rfind(prefix, 0), 0u) << deleted[0].args;
  Bytes credential = vltest::Hex(deleted[0].args.substr(prefix.size()));
  CRYPTOAPI_BLOB enc{static_cast<DWORD>(credential.size()), credential.data()};
  CVLAuthenticationInfo info;
  ASSERT_EQ(info.Decode(&enc), S_OK);
  EXPECT_EQ(info.dwKind, VL_AUTH_INFO_SIGNED);
  EXPECT_EQ(std::u16string(info.pwszUserName), domain);
  EXPECT_EQ(info.dwNameType, VL_USER_NAME_SID);
  CHeapBlob key;
  ASSERT_EQ(GetMessageCredentialKey(key), S_OK);
  static BYTE none = 0;
  CRYPTOAPI_BLOB message{0, &none};
  EXPECT_EQ(CheckMessageCredential(&message, info.Signed.Time, &info.Signed.Signature, &pub, &key), S_OK);
  CHeapBlob otherPayload, otherPub, otherSym;
  ASSERT_EQ(GeneratePayload(otherPayload, otherPub, otherSym), S_OK);
  EXPECT_NE(CheckMessageCredential(&message, info.Signed.Time, &info.Signed.Signature, &otherPub, &key), S_OK);

  // Signed with another user's key: the server refuses and the cache stays.
  SetLocalFingers(domain, 0x5);
  EXPECT_EQ(deleter_->DeleteEx(domain.c_str(), otherPayload.cbData, otherPayload.pbData), E_ACCESSDENIED);
  EXPECT_EQ(LocalFingers(domain), 0x5u);
  ASSERT_EQ(fake_->Script("Delete", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "", 0), S_OK);
  EXPECT_EQ(deleter_->DeleteEx(domain.c_str(), otherPayload.cbData, otherPayload.pbData),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(LocalFingers(domain), 0x5u);
  // A payload without a private key signs nothing.
  const BYTE junk[] = {1, 0, 0, 0};
  EXPECT_TRUE(FAILED(deleter_->DeleteEx(domain.c_str(), sizeof junk, junk)));
  EXPECT_EQ(Calls("Delete").size(), 3u);
  // A local installation deletes nothing on a server.
  SetPolicy(u"NetworkSupport", 0);
  EXPECT_EQ(deleter_->DeleteEx(domain.c_str(), otherPayload.cbData, otherPayload.pbData), S_FALSE);
  EXPECT_EQ(LocalFingers(domain), 0u);
}

TEST_F(FpTokenTest, UserNamesToSidsAndBack) {
  // TranslateToSID: SIDs and untyped names as they are; others through the host.
  std::u16string sid;
  EXPECT_EQ(vlfphelpers::TranslateToSID(kDomainSid, VL_USER_NAME_SID, sid), S_OK);
  EXPECT_EQ(sid, kDomainSid);
  EXPECT_EQ(vlfphelpers::TranslateToSID(u"anything", VL_USER_NAME_UNKNOWN, sid), S_OK);
  EXPECT_EQ(sid, u"anything");
  const std::u16string sam = vl::W(vl::sec::AccountDomainName()) + u"\\" + vl::W(getpwuid(kUserUid)->pw_name);
  EXPECT_EQ(vlfphelpers::TranslateToSID(sam.c_str(), VL_USER_NAME_SAM, sid), S_OK);
  EXPECT_EQ(sid, user_);
  EXPECT_EQ(vlfphelpers::TranslateToSID(u"NOSUCHDOMAIN\\nobody-at-all", VL_USER_NAME_SAM, sid),
            vlfphelpers::VL_E_NO_SUCH_USER);
  EXPECT_TRUE(sid.empty());

  // TranslateFromSID: 1 local, 0 domain.
  CVLNameResult names;
  EXPECT_EQ(vlfphelpers::TranslateFromSID(user_.c_str(), names), 1);
  EXPECT_EQ(vlfphelpers::TranslateFromSID(kDomainSid, names), 0);
  SetPolicy(u"StandaloneMode", 1);
  EXPECT_EQ(vlfphelpers::TranslateFromSID(kDomainSid, names), 1);
  SetPolicy(u"StandaloneMode", 0);
  SetPolicy(u"NetworkSupport", 0);
  EXPECT_EQ(vlfphelpers::TranslateFromSID(kDomainSid, names), 1);
}

}  // namespace
}  // namespace fotest
