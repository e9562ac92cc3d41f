// Change notices in one process: filters, delivery at registration and after the first
// rebuild, local writes, unregistration, and subscribers that fail or change the
// subscriptions from inside their callback.
#include "vlserverinfo/src/serverinfo.h"
#include "vlserverinfo/tests/support/notifytest.h"

using namespace vltest;

namespace {

const Source kGpo = Source::Of(Source::Gpo);
const Source kLocal = Source::Of(Source::Local);
const Source kDef = Source::Of(Source::Default);
const std::u16string kApp = std::u16string(kVLLogonApplicationPrefix) + u"\\";

class PolicyNotify : public NotifyTest {};

TEST_F(PolicyNotify, FiltersSelectTheValuesDeliveredAtRegistration) {
  SetDword(kGpo, u"Backvane\\BackvaneAllowed", 1);
  SetDword(kGpo, u"Backvane\\Other", 2);
  SetString(kGpo, u"Background", u"b");
  ASSERT_EQ(info_->GetInfo(0, nullptr), S_OK);  // the first load, without a cache file

  const std::string allowed = "Backvane\\BackvaneAllowed|80070032||00000000|d:1";
  const std::string other = "Backvane\\Other|80070032||00000000|d:2";
  struct Row {
    const char16_t* filter;
    Notice expected;  // empty: not called
  } rows[] = {
      {u"Backvane", {allowed, other}},
      {u"backvane\\backvaneallowed", {allowed}},
      {u"Backvane\\BackvaneAllowed\\Deeper", {allowed}},  // a path below the value
      {u"Back", {}},
      {u"Backvane\\Back", {}},
      {u"", {"Background|80070032||00000000|s:b", allowed, other}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(vl::U8(r.filter));
    auto rec = MakeRecorder();
    DWORD cookie = Subscribe(rec, r.filter);
    std::vector<Notice> got = rec->Notices();
    if (r.expected.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], r.expected);
    }
    EXPECT_EQ(notify_->UnregisterNotification(cookie), S_OK);
  }
}

// The first rebuild compares with the entries of the cache file: equal contents call
// nobody, and what changed while the host was stopped arrives as one notice.
TEST_F(PolicyNotify, FirstRebuildReportsOnlyWhatDiffersFromTheCache) {
  SetDword(kGpo, u"Same", 1);
  SetDword(kGpo, u"Changed", 2);
  SetString(kGpo, u"Gone", u"g");
  ASSERT_EQ(info_->GetInfo(0, nullptr), S_OK);
  StopHost();  // saves the cache file

  StartHost();
  auto rec = MakeRecorder();
  Subscribe(rec, u"");
  EXPECT_EQ(Ask(info_.Get(), u"Same").text, "d:1");
  EXPECT_EQ(rec->Count(), 0u) << "a rebuild that changes nothing calls nobody";
  StopHost();

  SetDword(kGpo, u"Changed", 3);
  SetQword(kGpo, u"New", 7);
  {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kGpoKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.DeleteValue(u"Gone"), ERROR_SUCCESS);
  }
  StartHost();
  rec = MakeRecorder();
  Subscribe(rec, u"");
  EXPECT_EQ(rec->Count(), 0u);
  ASSERT_EQ(info_->GetInfo(0, nullptr), S_OK);
  EXPECT_EQ(rec->Notices(), (std::vector<Notice>{{"Changed|00000000|d:2|00000000|d:3", "Gone|00000000|s:g|80070002|",
                                                  "New|80070032||00000000|q:7"}}));
}

// Local writes notify at once with one record, previous status 0x80070032 and the value
// the machine chain gives now; writes that do not change the effective value are silent.
TEST_F(PolicyNotify, LocalWritesNotifyWhenTheEffectiveValueChanges) {
  SetDword(kLocal, u"Same", 5);
  SetDword(kGpo, u"Shadowed", 1);
  SetString(kLocal, u"Text", u"abc");
  SetDword(kDef, u"LogonPolicy", 8);
  AuthNew(kLocal, u"LogonPolicy", std::u16string(u"1\0\0", 3));
  ASSERT_EQ(info_->GetInfo(0, nullptr), S_OK);
  auto rec = MakeRecorder();
  Subscribe(rec, u"");
  ASSERT_EQ(rec->Count(), 1u);  // the first load's values

  VL_SERVER_VALUE rules{};
  VL_SERVER_VALUE rule{};
  rule.type = VL_VALUE_QWORD;
  rule.qwValue = 3;
  rules.type = VL_VALUE_ARRAY;
  rules.array = {1, &rule};
  struct Row {
    const char* what;
    std::function<HRESULT()> write;
    Notice expected;  // empty: nobody called
  } rows[] = {
      {"new name", [&] { return info_->SetItemLong(u"Fresh", 4); }, {"Fresh|80070032||00000001|d:4"}},
      {"same number", [&] { return info_->SetItemLong(u"Same", 5); }, {}},
      {"other number", [&] { return info_->SetItemLong(u"Same", 6); }, {"Same|80070032||00000001|d:6"}},
      {"shadowed by policy", [&] { return info_->SetItemLong(u"Shadowed", 9); }, {}},
      {"letter case only", [&] { return info_->SetItemString(u"Text", u"ABC"); }, {}},
      {"other text", [&] { return info_->SetItemString(u"Text", u"xyz"); }, {"Text|80070032||00000001|s:xyz"}},
      {"new policy", [&] { return info_->SetItem(u"RuntimePolicyUser", &rules); }, {}},
      {"policy deleted, default left",
       [&] { return info_->DeleteItem((kApp + u"LogonPolicy").c_str()); },
       {"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\LogonPolicy|80070032||00000001|d:8"}},
  };
  auto as = As(SystemCaller());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    size_t seen = rec->Count();
    EXPECT_EQ(r.write(), S_OK);
    std::vector<Notice> got = rec->Notices();
    if (r.expected.empty()) {
      EXPECT_EQ(got.size(), seen);
    } else {
      ASSERT_EQ(got.size(), seen + 1);
      EXPECT_EQ(got.back(), r.expected);
    }
  }

  // A deleted value that no source holds any more: the notice finds nothing and calls
  // nobody.
  size_t seen = rec->Count();
  EXPECT_EQ(info_->SetItemLong(u"KioskRuntimePolicy", 2), S_OK);
  ASSERT_EQ(rec->Count(), seen + 1);
  EXPECT_EQ(rec->Notices().back(), (Notice{"KioskRuntimePolicy|80070032||00000001|d:2"}));
  EXPECT_EQ(info_->DeleteItem(u"KioskRuntimePolicy"), S_OK);
  EXPECT_EQ(rec->Count(), seen + 1) << "nothing is left to report";
}

TEST_F(PolicyNotify, RegistrationArgumentsCookiesAndTerm) {
  // A provider of its own, so that its Term runs without the host releasing it.
  vl::ComObject<vlsi::CServerInfo>* obj = nullptr;
  ASSERT_EQ(vl::ComObject<vlsi::CServerInfo>::CreateInstance(&obj), S_OK);
  vl::ComPtr<IVLServerInfoNotify> notify(obj);
  vl::ComPtr<IVLComponentInit> init(obj);

  auto rec = MakeRecorder();
  DWORD cookie = 7;
  EXPECT_EQ(notify->RegisterNotification(nullptr, rec.Get(), &cookie), E_INVALIDARG);
  EXPECT_EQ(notify->RegisterNotification(u"", nullptr, &cookie), E_INVALIDARG);
  EXPECT_EQ(notify->RegisterNotification(u"", rec.Get(), nullptr), E_INVALIDARG);
  DWORD a = 0, b = 0;
  ASSERT_EQ(notify->RegisterNotification(u"A", rec.Get(), &a), S_OK);
  ASSERT_EQ(notify->RegisterNotification(u"B", rec.Get(), &b), S_OK);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(notify->UnregisterNotification(a), S_OK);
  EXPECT_EQ(notify->UnregisterNotification(a), E_INVALIDARG);

  ASSERT_EQ(init->Term(), S_OK);
  EXPECT_EQ(notify->UnregisterNotification(b), S_FALSE) << "Term dropped it";
  EXPECT_EQ(notify->UnregisterNotification(a), S_FALSE);
  cookie = 7;
  EXPECT_EQ(notify->RegisterNotification(u"", rec.Get(), &cookie), static_cast<HRESULT>(0x80010001));
  EXPECT_EQ(cookie, 0u);
}

TEST_F(PolicyNotify, FilterRule) {
  struct Row {
    const char16_t* filter;
    const char16_t* name;
    bool match;
  } rows[] = {
      {u"", u"Any\\Thing", true},          {u"A\\B", u"a\\b", true},         {u"A", u"A\\B\\C", true},
      {u"A\\B\\C", u"A", true},            {u"A", u"AB", false},             {u"AB", u"A", false},
      {u"A\\B", u"A\\C", false},           {u"A\\", u"A\\B", false},         {u"Backvane", u"Back", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(vlsi::FilterMatches(r.filter, r.name), r.match) << vl::U8(r.filter) << " / " << vl::U8(r.name);
}

// One failing subscriber does not stop the next; a subscriber may unregister itself and
// register another from inside its callback, and the walk goes on over the rest.
TEST_F(PolicyNotify, SubscribersMayFailOrResubscribeInsideTheirCallback) {
  ASSERT_EQ(info_->GetInfo(0, nullptr), S_OK);
  auto failing = MakeRecorder();
  failing->onNotice = [](const Notice&) { return E_FAIL; };
  auto mover = MakeRecorder();
  auto successor = MakeRecorder();
  auto last = MakeRecorder();
  Subscribe(failing, u"V");
  DWORD moverCookie = Subscribe(mover, u"V");
  Subscribe(last, u"V");
  DWORD successorCookie = 0;
  mover->onNotice = [&](const Notice&) {
    EXPECT_EQ(notify_->UnregisterNotification(moverCookie), S_OK);
    EXPECT_EQ(notify_->RegisterNotification(u"V", successor.Get(), &successorCookie), S_OK);
    return S_OK;
  };

  auto as = As(SystemCaller());
  ASSERT_EQ(info_->SetItemLong(u"V", 1), S_OK);
  const Notice first{"V|80070032||00000001|d:1"};
  EXPECT_EQ(failing->Notices(), std::vector<Notice>{first});
  EXPECT_EQ(mover->Notices(), std::vector<Notice>{first});
  EXPECT_EQ(last->Notices(), std::vector<Notice>{first});
  EXPECT_EQ(successor->Count(), 0u) << "registered during the walk";
  EXPECT_NE(successorCookie, 0u);

  ASSERT_EQ(info_->SetItemLong(u"V", 2), S_OK);
  const Notice second{"V|80070032||00000001|d:2"};
  EXPECT_EQ(failing->Count(), 2u);
  EXPECT_EQ(mover->Count(), 1u);
  EXPECT_EQ(successor->Notices(), std::vector<Notice>{second});
  EXPECT_EQ(last->Count(), 2u);
}

}  // namespace
