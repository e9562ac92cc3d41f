// Server synchronisation against the outside services' server: stores under the caller's
// token, deletions, refreshes by name, by prefix and by time stamp, local removal by
// prefix, and the background synchroniser.
#include <thread>

#include "behavetest.h"
#include "vlcommon/payload.h"
#include "vltest/wait.h"
#include "vltokroam/tokroam.h"

namespace bttest {
namespace {

constexpr uid_t kClientUid = 65534;
const std::string kTypeText = vl::GuidToString(guidSVRBCTokenRurirodIru);

std::string Bytes(const CRYPTOAPI_BLOB& b) { return b.pbData ? std::string(reinterpret_cast<char*>(b.pbData), b.cbData) : ""; }
CRYPTOAPI_BLOB In(const std::string& s) { return {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))}; }

std::string MapBlob(const WCHAR* prefix, const std::vector<std::pair<std::u16string, std::string>>& entries) {
  smDataMap map;
  for (auto& [n, d] : entries) map.emplace_back(n, CComBlob(static_cast<DWORD>(d.size()), d.data()));
  CHeapBlob b;
  EXPECT_EQ(_blob_from_Map(prefix, map, b), S_OK);
  return Bytes(b);
}

class SyncTest : public BehaveTest {
 protected:
  void TearDown() override {
    vl::SetClock(nullptr);
    vl::sec::RevertToSelf();
    BehaveTest::TearDown();
  }
  // A server user (kDomainSid unless given) with records of the behaviour token type.
  void ServerUser(const std::map<std::u16string, std::string>& records, const std::string& publicKey = "",
                  const std::u16string& sid = kDomainSid) {
    OutsideServerUser u;
    u.publicKey = publicKey;
    u.records[kTypeText] = records;
    ASSERT_EQ(fake_->SetServerUser(sid.c_str(), VL_USER_NAME_SID, u), S_OK);
  }
  vl::ComPtr<IVLServerCredentials> Server(const std::u16string& sid = kDomainSid) {
    vl::ComPtr<IvlhostprocConnections2> c;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&c)), S_OK);
    vl::ComPtr<IUnknown> server;
    EXPECT_EQ(c->GetServerByUserName(sid.c_str(), VL_USER_NAME_SID, server.ReleaseAndGetAddressOf(), nullptr), S_OK);
    vl::ComPtr<IVLServerCredentials> creds;
    if (server) server.As(&creds);
    return creds;
  }
  // What the server holds under a name (or a prefix's map blob); "" for nothing.
  std::string OnServer(const std::u16string& name) {
    auto creds = Server();
    if (!creds) return "";
    CHeapBlob names;
    VlRecordNameBlob(name.c_str(), nullptr, names);
    CRYPTOAPI_BLOB out{};
    HRESULT hr = creds->FetchRecords(&guidSVRBCTokenRurirodIru, kDomainSid, VL_USER_NAME_SID, 1, &names, &out);
    std::string s = SUCCEEDED(hr) ? Bytes(out) : "";
    CoTaskMemFree(out.pbData);
    return s;
  }
  std::string Local(const std::u16string& item, const std::u16string& sid = kDomainSid) {
    auto data = UserAs<IVLUserData>(sid);
    CRYPTOAPI_BLOB out{};
    if (!data || FAILED(data->GetDataContent(item.c_str(), &out))) return "<none>";
    std::string s = Bytes(out);
    CoTaskMemFree(out.pbData);
    return s;
  }
  void SetLocal(const std::u16string& item, const std::string& bytes, const std::u16string& sid = kDomainSid) {
    auto data = UserAs<IVLUserData>(sid);
    CRYPTOAPI_BLOB b = In(bytes);
    ASSERT_EQ(data->SetDataContent(item.c_str(), &b), S_OK);
  }
};

TEST_F(SyncTest, RecordNameBlobAndLocalRemovalByPrefix) {
  CHeapBlob names;
  VlRecordNameBlob(u"Behavior", u"", names);
  EXPECT_EQ(names.cbData, 18u);
  EXPECT_EQ(Bytes(names), std::string("B\0e\0h\0a\0v\0i\0o\0r\0\0\0", 18));
  VlRecordNameBlob(u"Behavior", u"Tok.", names);
  EXPECT_EQ(names.cbData, 10u);

  for (auto* n : {u"Tok.a", u"Tok.b", u"Keep", u"tok.c"}) SetLocal(n, "x");
  auto data = UserAs<IVLUserData2>(kDomainSid);
  ASSERT_EQ(removeMultipleLocalUserData(u"Tok.", data.Get(), false), S_OK);
  for (auto* n : {u"Tok.a", u"Tok.b", u"tok.c"}) EXPECT_EQ(Local(n), "<none>") << vl::U8(n);
  EXPECT_EQ(Local(u"Keep"), "x");
  ASSERT_EQ(removeMultipleLocalUserData(u"", data.Get(), true), S_OK);
  EXPECT_EQ(Local(u"Keep"), "<none>");
  // The user store's enumeration failure is returned.
  ASSERT_EQ(fake_->Script("EnumData", E_ACCESSDENIED, "", 0), S_OK);
  EXPECT_EQ(removeMultipleLocalUserData(u"Tok.", data.Get(), false), E_ACCESSDENIED);
}

TEST_F(SyncTest, StoreUnderTheCallersToken) {
  CHeapBlob payload, pub, sym;
  ASSERT_EQ(GeneratePayload(payload, pub, sym), S_OK);
  ServerUser({}, Bytes(pub));
  const std::string blob = MapBlob(u"", {{u"Behavior", "record-1"}});
  const CRYPTOAPI_BLOB none{0, nullptr};

  // A local user: nothing sent, the server never asked for.
  Policy(u"StandaloneMode", 1);
  EXPECT_EQ(storeTokenOnServer(guidSVRBCTokenRurirodIru, kDomainSid, In(blob), payload), VL_TOKROAM_LOCAL_USER);
  EXPECT_TRUE(Calls("GetServerByUserName").empty());
  Policy(u"StandaloneMode", 0);

  {
    // A client's call: the server sees the client's token, signed credentials pass.
    auto scope = As(UserCaller(kClientUid));
    EXPECT_EQ(storeTokenOnServer(guidSVRBCTokenRurirodIru, kDomainSid, In(blob), payload), S_OK);
    EXPECT_EQ(vl::sec::ThreadToken(), nullptr);
  }
  auto saves = Calls("Save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].thread, kClientUid);
  EXPECT_EQ(saves[0].caller, kClientUid);
  EXPECT_EQ(OnServer(u"Behavior"), "record-1");

  // Failures after the impersonation leave the thread's token as it was.
  const vl::sec::TokenPtr own = UserCaller(1000);
  const struct {
    const char* what;
    vl::sec::TokenPtr before;
  } prior[] = {{"no impersonation before", nullptr}, {"impersonating before", own}};
  ASSERT_EQ(fake_->Script("Save", E_FAIL, "", 0), S_OK);
  for (const auto& c : prior) {
    SCOPED_TRACE(c.what);
    if (c.before) vl::sec::ImpersonateToken(c.before);
    {
      auto scope = As(UserCaller(kClientUid));
      EXPECT_EQ(storeTokenOnServer(guidSVRBCTokenRurirodIru, kDomainSid, In(blob), payload), E_FAIL);
    }
    EXPECT_EQ(vl::sec::ThreadToken(), c.before);
    vl::sec::RevertToSelf();
  }
  ASSERT_EQ(fake_->Reset(), S_OK);

  // Without a payload the credentials are empty: the server decides by the acting
  // account (the client may not act for another user); credentials that cannot be made
  // from a payload send nothing.
  {
    auto scope = As(UserCaller(kClientUid));
    EXPECT_EQ(storeTokenOnServer(guidSVRBCTokenRurirodIru, kDomainSid, In(blob), none), E_ACCESSDENIED);
    const std::string junk = "not a payload";
    EXPECT_TRUE(FAILED(storeTokenOnServer(guidSVRBCTokenRurirodIru, kDomainSid, In(blob), In(junk))));
  }
  EXPECT_EQ(Calls("Save").size(), 1u);
  {
    auto scope = As(SystemCaller());
    const std::string other = MapBlob(u"", {{u"Behavior", "record-2"}});
    EXPECT_EQ(storeTokenOnServer(guidSVRBCTokenRurirodIru, kDomainSid, In(other), none), S_OK);
  }
  EXPECT_EQ(OnServer(u"Behavior"), "record-2");
  // A user without a server: the connection's answer.
  EXPECT_EQ(storeTokenOnServer(guidSVRBCTokenRurirodIru, u"S-1-5-21-1111-2222-3333-1999", In(blob), none), S_FALSE);
}

TEST_F(SyncTest, DeleteFromServer) {
  ServerUser({{u"Behavior", "r"}, {u"Tok.a", "a"}, {u"Tok.b", "b"}});
  vl::ComPtr<IvlhostprocConnections2> c;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&c)), S_OK);
  vl::ComPtr<IUnknown> server;
  FILETIME when{};
  ASSERT_EQ(c->GetServerByUserName(kDomainSid, VL_USER_NAME_SID, server.ReleaseAndGetAddressOf(), &when), S_OK);
  const CRYPTOAPI_BLOB none{0, nullptr};
  CHeapBlob names;
  VlRecordNameBlob(nullptr, u"Tok.", names);
  {
    auto scope = As(UserCaller(kClientUid));
    EXPECT_EQ(deleteRecordFromServer(guidSVRBCTokenRurirodIru, kDomainSid, names, none, server.Get(), when),
              E_ACCESSDENIED);
    EXPECT_EQ(vl::sec::ThreadToken(), nullptr);
  }
  {
    auto scope = As(SystemCaller());
    EXPECT_EQ(deleteRecordFromServer(guidSVRBCTokenRurirodIru, kDomainSid, names, none, server.Get(), when), S_OK);
  }
  EXPECT_EQ(Calls("DeleteTokenEx").back().thread, vl::paths::SystemUid());
  EXPECT_EQ(OnServer(u"Tok."), "");
  EXPECT_EQ(OnServer(u"Behavior"), "r");
  EXPECT_EQ(deleteRecordFromServer(guidSVRBCTokenRurirodIru, kDomainSid, names, none, nullptr, when), E_NOINTERFACE);
}

TEST_F(SyncTest, RefreshByName) {
  ServerUser({{u"Behavior", "server record"}});
  CComBlob out;
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 1, u"Behavior", kDomainSid, nullptr, &out, u""), S_OK);
  EXPECT_EQ(Local(u"Behavior"), "server record");
  EXPECT_EQ(Bytes(out), "server record");
  auto fetched = Calls("FetchRecords");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].args, vl::U8(kDomainSid) + " " + kTypeText + " 1 4200650068006100760069006F0072000000");

  // Nothing on the server: the local item goes and the answer is 1.
  for (HRESULT nothing : {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_FALSE}) {
    SetLocal(u"Behavior", "stale");
    ASSERT_EQ(fake_->Script("FetchRecords", nothing, "", 0), S_OK);
    EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 1, u"Behavior", kDomainSid, nullptr, nullptr, u""), 1);
    EXPECT_EQ(Local(u"Behavior"), "<none>");
  }
  // Another failure changes nothing; no server is 1.
  SetLocal(u"Behavior", "kept");
  ASSERT_EQ(fake_->Script("FetchRecords", E_ACCESSDENIED, "", 0), S_OK);
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 1, u"Behavior", kDomainSid, nullptr, nullptr, u""),
            E_ACCESSDENIED);
  EXPECT_EQ(Local(u"Behavior"), "kept");
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 1, u"Behavior", u"S-1-5-21-1111-2222-3333-1999", nullptr,
                             nullptr, u""),
            1);
}

TEST_F(SyncTest, RefreshByTimeStamp) {
  // Time stamps travel in whole seconds: the clock moves on between the writes.
  vl::ManualClock clock(vl::CurrentClock().FileTimeNow(), vl::CurrentClock().TickCount64());
  vl::SetClock(&clock);
  ServerUser({{u"Behavior", "newer"}});
  clock.AdvanceMs(2000);
  SetLocal(u"Behavior", "older");  // written after the server's record: nothing newer
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 2, u"Behavior", kDomainSid, nullptr, nullptr, u""), S_OK);
  EXPECT_EQ(Local(u"Behavior"), "older");
  auto fetched = Calls("FetchRecords");
  ASSERT_EQ(fetched.size(), 1u);
  // Mode 2 with the time-stamp sequence {GeneralizedTime or UTCTime} of the local item.
  const std::string head = vl::U8(kDomainSid) + " " + kTypeText + " 2 30";
  EXPECT_EQ(fetched[0].args.rfind(head, 0), 0u) << fetched[0].args;
  const std::string tag = fetched[0].args.substr(head.size() + 2, 2);
  EXPECT_TRUE(tag == "17" || tag == "18") << fetched[0].args;

  // A record newer than the local item is imported.
  clock.AdvanceMs(2000);
  ServerUser({{u"Behavior", "newest"}});
  CComBlob out;
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 2, u"Behavior", kDomainSid, nullptr, &out, u""), S_OK);
  EXPECT_EQ(Local(u"Behavior"), "newest");
  EXPECT_EQ(Bytes(out), "newest");
  EXPECT_EQ(Calls("ImportData").size(), 1u);
  // The server has none: the local item goes, the answer is 1.
  ASSERT_EQ(fake_->Script("FetchRecords", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "", 0), S_OK);
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 2, u"Behavior", kDomainSid, nullptr, nullptr, u""), 1);
  EXPECT_EQ(Local(u"Behavior"), "<none>");
  // A failing refresh by time stamp is tried again by name.
  ASSERT_EQ(fake_->Reset(), S_OK);
  ASSERT_EQ(fake_->Script("FetchRecords", E_FAIL, "", 0), S_OK);
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 2, u"Behavior", kDomainSid, nullptr, nullptr, u""), E_FAIL);
  fetched = Calls("FetchRecords");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_NE(fetched[0].args.find(" 2 30"), std::string::npos);
  EXPECT_NE(fetched[1].args.find(" 1 42"), std::string::npos);
}

TEST_F(SyncTest, RefreshByPrefix) {
  ServerUser({{u"Tok.a", "A"}, {u"Tok.b", "B"}});
  SetLocal(u"Tok.old", "gone");
  SetLocal(u"Keep", "kept");
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 1, u"", kDomainSid, nullptr, nullptr, u"Tok."), S_OK);
  EXPECT_EQ(Local(u"Tok.a"), "A");
  EXPECT_EQ(Local(u"Tok.b"), "B");
  EXPECT_EQ(Local(u"Tok.old"), "<none>");
  EXPECT_EQ(Local(u"Keep"), "kept");

  // A map with a name outside the prefix stores nothing under that name.
  ASSERT_EQ(fake_->Script("FetchRecords", S_OK, MapBlob(u"Tok.", {{u"Tok.c", "C"}, {u"Keep", "planted"}}), 0), S_OK);
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 1, u"", kDomainSid, nullptr, nullptr, u"Tok."), S_OK);
  EXPECT_EQ(Local(u"Tok.c"), "C");
  EXPECT_EQ(Local(u"Keep"), "kept");
  // A map of another prefix is refused; neither name nor prefix is refused.
  ASSERT_EQ(fake_->Script("FetchRecords", S_OK, MapBlob(u"Other.", {{u"Other.x", "X"}}), 0), S_OK);
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 1, u"", kDomainSid, nullptr, nullptr, u"Tok."),
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(Local(u"Tok.c"), "C");
  ASSERT_EQ(fake_->Reset(), S_OK);
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 1, u"", kDomainSid, nullptr, nullptr, u""), E_INVALIDARG);
  EXPECT_TRUE(Calls("FetchRecords").empty());
  EXPECT_EQ(Local(u"Keep"), "kept");
  // Nothing on the server: the prefixed items go.
  ASSERT_EQ(fake_->Script("FetchRecords", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "", 0), S_OK);
  EXPECT_EQ(updateLocalCache(guidSVRBCTokenRurirodIru, 1, u"", kDomainSid, nullptr, nullptr, u"Tok."), 1);
  EXPECT_EQ(Local(u"Tok.a"), "<none>");
  EXPECT_EQ(Local(u"Keep"), "kept");
}

TEST_F(SyncTest, SynchroniserRunsOneWorkerInOrder) {
  const std::u16string sids[] = {u"S-1-5-21-1111-2222-3333-2001", u"S-1-5-21-1111-2222-3333-2002",
                                 u"S-1-5-21-1111-2222-3333-2003"};
  for (auto& s : sids) ServerUser({{u"Behavior", "for " + vl::U8(s)}}, "", s);
  ASSERT_EQ(fake_->Reset(), S_OK);
  ASSERT_EQ(fake_->Hold("GetServerByUserName"), S_OK);
  CVLServerSync sync(guidSVRBCTokenRurirodIru, 1, u"Behavior", u"");
  for (auto& s : sids) sync.add(s.c_str());
  ASSERT_EQ(fake_->WaitHeld(1, 30000), S_OK);
  EXPECT_FALSE(sync.IsIdle());
  ASSERT_EQ(fake_->Unhold(), S_OK);
  ASSERT_TRUE(vltest::WaitFor([&] { return Local(u"Behavior", sids[2]) != "<none>"; }));
  ASSERT_TRUE(vltest::WaitFor([&] { return sync.IsIdle(); }));
  auto calls = Calls("GetServerByUserName");
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].args, vl::U8(sids[i]) + " 8");
    EXPECT_EQ(Local(u"Behavior", sids[i]), "for " + vl::U8(sids[i]));
  }
  // A later add starts a new worker.
  ASSERT_EQ(fake_->Reset(), S_OK);
  sync.add(sids[0].c_str());
  ASSERT_TRUE(vltest::WaitFor([&] { return Calls("GetServerByUserName").size() == 1 && sync.IsIdle(); }));
}

TEST_F(SyncTest, DestroyedWhileItsWorkerIsHeld) {
  const std::u16string later = u"S-1-5-21-1111-2222-3333-2002";
  ServerUser({{u"Behavior", "refreshed"}});
  ASSERT_EQ(fake_->Reset(), S_OK);
  ASSERT_EQ(fake_->Hold("FetchRecords"), S_OK);
  const DWORD saved = CVLServerSync::kWaitMs;
  CVLServerSync::kWaitMs = 20;
  std::weak_ptr<const void> state;
  {
    auto sync = std::make_unique<CVLServerSync>(guidSVRBCTokenRurirodIru, 1, u"Behavior", u"");
    state = sync->Watch();
    sync->add(kDomainSid);
    sync->add(later.c_str());
    ASSERT_EQ(fake_->WaitHeld(1, 30000), S_OK);
    sync.reset();  // both waits run out; the worker keeps what it uses
  }
  CVLServerSync::kWaitMs = saved;
  ASSERT_FALSE(state.expired());
  ASSERT_EQ(fake_->Unhold(), S_OK);
  ASSERT_TRUE(vltest::WaitFor([&] { return state.expired(); }));
  EXPECT_EQ(Local(u"Behavior"), "refreshed");
  // The abandoned worker takes no further user.
  auto calls = Calls("GetServerByUserName");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, vl::U8(kDomainSid) + " 8");
}

}  // namespace
}  // namespace bttest
