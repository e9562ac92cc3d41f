// Local names, the directory step and its back-off, and the whole translation chain
// with a scriptable directory and a fake authentication server.
#include <openssl/evp.h>

#include "names_support/names_fixture.h"
#include "vlhostproc/src/names_parts.h"
#include "vlhostproc/src/names_translator.h"
#include "vlhostproc/src/nametr_factory.h"
#include "vlplatform/identity.h"

using namespace vlhost::names;
using namestest::NamesTest;

namespace {

constexpr uid_t kNobody = 65534;
const std::u16string kCorpSid = u"S-1-5-21-7-7-7";

// A domain "CORP" (corp.test) with one account, bob.
class FakeDomain : public IVLDomainInfo {
 public:
  std::u16string ComputerDnsDomain() override { return u"corp.test"; }
  std::vector<DomainEntry> Domains() override {
    return {DomainEntry{u"CORP", u"corp.test", *vl::sec::Sid::Parse(kCorpSid)}};
  }
  std::vector<LocalProfile> Profiles() override { return {{kCorpSid + u"-1200", u"/home/carol.CORP"}}; }
  DWORD LookupName(const std::u16string& sam, std::u16string& sid) override {
    if (!vl::EqualsNoCase(sam, u"CORP\\bob")) return ERROR_NONE_MAPPED;
    sid = kCorpSid + u"-1105";
    return ERROR_SUCCESS;
  }
  DWORD LookupSid(const std::u16string& sid, std::u16string& d, std::u16string& a) override {
    if (sid != kCorpSid + u"-1105") return ERROR_NONE_MAPPED;
    d = u"CORP";
    a = u"bob";
    return ERROR_SUCCESS;
  }
};

struct Out {
  HRESULT hr;
  std::u16string name;
};
template <class F>
Out Call(F&& f) {
  CoStr s;
  HRESULT hr = f(&s);
  return {hr, s.str()};
}

std::u16string GuidOfSid(const std::u16string& sid) {
  std::vector<uint8_t> b;
  for (char16_t c : sid) b.push_back(static_cast<uint8_t>(c)), b.push_back(static_cast<uint8_t>(c >> 8));
  unsigned char md[20];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha1(), nullptr);
  return vl::GuidToWString(vl::GuidFromMemoryBytes(md));
}

struct Translator {
  vl::ComPtr<IVLNameTranslator2> tr;
  Translator() {
    vl::ComPtr<IUnknown> unk;
    EXPECT_EQ(vlhost::CreateLocalNameTranslator(nullptr, unk.GetAddressOf()), S_OK);
    EXPECT_EQ(unk->QueryInterface(IID_PPV_ARGS(&tr)), S_OK);
  }
  HRESULT Translate(const std::u16string& name, DWORD type, std::vector<DWORD> wanted, CVLNameResult& r) {
    return tr->TranslateNames(name.c_str(), type, static_cast<DWORD>(wanted.size()), wanted.data(), r.Receive());
  }
};

std::u16string NameOf(const CVLNameResult& r, DWORD type) {
  const VL_NAME_ENTRY* e = r.GetName(type);
  return e ? std::u16string(e->name) : u"<none>";
}

}  // namespace

TEST_F(NamesTest, LocalStepTable) {
  CVLLocalNames local;
  const std::u16string nb = local.Facts().netbios, dns = local.Facts().dns;
  const std::u16string nobodySid = vl::sec::UserSid(kNobody).ToWString();
  const std::u16string nobodySam = nb + u"\\nobody";
  const std::u16string domainSid = vl::W(vl::MachineDomainSid());
  struct Case {
    std::u16string name;
    DWORD type, desired;
    HRESULT hr;
    std::u16string out;
  } cases[] = {
      {u"alice", 0, 1, S_OK, nb},
      {u"alice", 0, 2, S_OK, dns},
      {u"alice", 0, 3, S_OK, nb + u"\\alice"},
      {u"bob@corp.test", 0, 3, S_OK, u"bob@corp.test"},  // an at sign: handed out as it is
      {u"alice", 0, 6, VL_NAME_E_LOCAL_TYPE, u""},
      {nb, 1, 2, S_OK, dns},
      {u"OTHER", 1, 2, VL_NAME_E_NO_MAPPING, u""},
      {dns, 2, 1, S_OK, nb},
      {nb, 1, 8, VL_NAME_E_LOCAL_TYPE, u""},
      {nobodySam, 3, 8, S_OK, nobodySid},
      {nobodySam, 3, 4, S_OK, u"nobody"},
      {nobodySam, 3, 7, S_OK, u"nobody"},  // the GECOS full name
      {nobodySam, 3, 5, S_OK, GuidOfSid(nobodySid)},
      {nobodySam, 3, 6, VL_NAME_E_LOCAL_TYPE, u""},
      {u"CORP\\nobody", 3, 8, VL_NAME_E_NO_MAPPING, u""},
      {nobodySid, 8, 3, S_OK, nobodySam},
      {nobodySid, 8, 7, S_OK, u"nobody"},
      {nobodySid, 8, 8, S_OK, nobodySid},
      {nobodySid, 8, 6, VL_NAME_E_LOCAL_TYPE, u""},
      {u"S-1-5-32-544", 8, 3, VL_NAME_E_NO_MAPPING, u""},
      {domainSid, 8, 3, VL_NAME_E_NO_MAPPING, u""},  // the domain itself is no account
      {u"S-1-5-21-x", 8, 3, HRESULT_FROM_WIN32(ERROR_INVALID_SID), u""},
      {u"{6F9D3A41-2C7B-4E55-9E0A-3D1B2C4F5A60}", 5, 8, VL_NAME_E_LOCAL_TYPE, u""},
      {u"alice", 4, 8, VL_NAME_E_NO_MAPPING, u""},
      {u"alice", 13, 8, VL_NAME_E_NO_MAPPING, u""},
      {u"", 0, 1, E_INVALIDARG, u""},
  };
  for (const auto& c : cases) {
    Out o = Call([&](WCHAR** s) { return local.TranslateName(c.name.c_str(), c.type, c.desired, s); });
    EXPECT_EQ(o.hr, c.hr) << vl::U8(c.name) << " " << c.type << "->" << c.desired;
    EXPECT_EQ(o.name, c.out) << vl::U8(c.name) << " " << c.type << "->" << c.desired;
  }

  struct LocalCase {
    std::u16string name;
    DWORD type;
    HRESULT hr;
  } local_cases[] = {
      {u"anything", 0, S_OK},        {nb, 1, S_OK},           {u"OTHER", 1, S_FALSE},
      {dns, 2, S_OK},                {nobodySam, 3, S_OK},
      {u"x", 5, S_FALSE},            {u"x@y", 6, S_FALSE},    {u"x", 9, S_FALSE},
      {nobodySid, 8, S_OK},
      {u"S-1-5-21-1-2-3-4-0", 8, S_FALSE},  // another domain's account
      {u"S-1-5-2708238925-1", 8, S_OK},  // a product user
      {u"Recovery", 8, S_OK},        {u"bad", 8, HRESULT_FROM_WIN32(ERROR_INVALID_SID)},
      {u"x", 4, VL_NAME_E_NO_MAPPING}, {u"x", 7, VL_NAME_E_NO_MAPPING}, {u"", 0, E_INVALIDARG},
  };
  for (const auto& c : local_cases)
    EXPECT_EQ(local.IsLocal(c.name.c_str(), c.type), c.hr) << vl::U8(c.name) << " type " << c.type;

  // A computer in a DNS domain: the translation rewrites a DNS domain part to NetBIOS,
  // IsLocal takes it as written; the account domain is compared as a whole SID prefix.
  CVLLocalNames named(LocalFacts{u"HOSTA", u"hosta.corp.test", u"S-1-5-21-1-2-3"});
  EXPECT_EQ(Call([&](WCHAR** s) { return named.TranslateName(u"hosta.corp.test\\eve", 3, 4, s); }).name, u"eve");
  EXPECT_EQ(named.IsLocal(u"hosta.corp.test\\eve", 3), S_FALSE);
  EXPECT_EQ(named.IsLocal(u"S-1-5-21-1-2-34-1000", 8), S_FALSE);  // same text prefix only
  EXPECT_EQ(named.IsLocal(u"S-1-5-21-1-2-3-1000", 8), S_OK);
  EXPECT_EQ(named.IsLocal(u"S-1-5-21-1-2-3", 8), S_FALSE);
  EXPECT_EQ(Call([&](WCHAR** s) { return named.TranslateName(u"S-1-5-21-1-2-34-1000", 8, 3, s); }).hr,
            VL_NAME_E_NO_MAPPING);
  CVLLocalNames unknown(LocalFacts{u"HOSTA", u"hosta", u""});  // account domain not read
  EXPECT_EQ(unknown.IsLocal(u"S-1-5-21-1-2-3-1000", 8), S_FALSE);
  EXPECT_EQ(unknown.IsLocal(u"Recovery", 8), S_OK);
}

TEST_F(NamesTest, DomainLookupsAndProfiles) {
  SetDomainInfo(std::make_shared<FakeDomain>());
  EXPECT_EQ(Call([](WCHAR** s) { return SamToSid(u"CORP\\bob", s); }).name, kCorpSid + u"-1105");
  EXPECT_EQ(Call([](WCHAR** s) { return SidToSam(kCorpSid + u"-1105", s); }).name, u"CORP\\bob");
  EXPECT_EQ(Call([](WCHAR** s) { return SidToSam(kCorpSid + u"-9", s); }).hr, VL_NAME_E_NO_MAPPING);
  // A domain user known only by a local profile folder "<account>.<domain>".
  EXPECT_EQ(Call([](WCHAR** s) { return SamToSid(u"CORP\\carol", s); }).name, kCorpSid + u"-1200");
  // An unknown user: the profile search answers "no such user", folded to 0x8007054B.
  EXPECT_EQ(Call([](WCHAR** s) { return SamToSid(u"CORP\\dave", s); }).hr, VL_NAME_E_NO_DC);
  EXPECT_EQ(Call([](WCHAR** s) { return NETBIOSDomain2DNSDomain(u"corp", s); }).name, u"corp.test");
  SetDomainInfo(nullptr);  // no domain
  EXPECT_EQ(Call([](WCHAR** s) { return NETBIOSDomain2DNSDomain(u"CORP", s); }).hr, VL_NAME_E_NO_DC);
  EXPECT_EQ(Call([](WCHAR** s) { return SamToSid(u"CORP\\bob", s); }).hr, VL_NAME_E_NO_DC);
}

TEST_F(NamesTest, DirectoryBackOffBoundaries) {
  CVLTranslateNameFunc f(dir_);
  std::u16string out;
  dir_->Add(DS_NT4_ACCOUNT_NAME, DS_UNIQUE_ID_NAME, u"CORP\\bob", u"{G}");

  // A bind failure starts 30 s of back-off, counted on the wall clock.
  dir_->bindError = ERROR_NO_SUCH_DOMAIN;
  EXPECT_EQ(f.CrackName(u"CORP\\bob", 2, 6, out), HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN));
  dir_->bindError = 0;
  EXPECT_EQ(dir_->binds, 1);
  clock_.SetFileTime(kStart + kDirectoryBackoff);  // exactly 30 s later: still backing off
  EXPECT_EQ(f.CrackName(u"CORP\\bob", 2, 6, out), VL_NAME_E_NO_DC);
  EXPECT_EQ(dir_->binds, 1);
  clock_.SetFileTime(kStart + kDirectoryBackoff + 1);
  EXPECT_EQ(f.CrackName(u"CORP\\bob", 2, 6, out), S_OK);
  EXPECT_EQ(out, u"{G}");

  // A crack refused after 999 ms starts no back-off; after 1001 ms it does.
  dir_->crackError = RPC_S_SERVER_UNAVAILABLE;
  dir_->crackDelayMs = 999;
  EXPECT_EQ(f.CrackName(u"CORP\\bob", 2, 6, out), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  int binds = dir_->binds;
  dir_->crackDelayMs = 1001;
  EXPECT_EQ(f.CrackName(u"CORP\\bob", 2, 6, out), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(dir_->binds, binds + 1);  // the 999 ms failure left the directory reachable
  dir_->crackError = 0;
  EXPECT_EQ(f.CrackName(u"CORP\\bob", 2, 6, out), VL_NAME_E_NO_DC);
  EXPECT_EQ(dir_->binds, binds + 1);

  // "No directory" (the default) is one bind attempt, then back-off.
  SetDirectory(nullptr);
  CVLTranslateNameFunc def;
  EXPECT_EQ(def.CrackName(u"CORP\\bob", 2, 6, out), HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN));
  EXPECT_EQ(def.CrackName(u"CORP\\bob", 2, 6, out), VL_NAME_E_NO_DC);
}

TEST_F(NamesTest, DirectoryStepTable) {
  SetDomainInfo(std::make_shared<FakeDomain>());
  RegisterServer();
  dir_->Add(2, 7, u"CORP\\bob", u"corp.test/Users/bob");  // no principal name recorded
  dir_->Add(2, 6, u"CORP\\bob", u"{B0B}");
  dir_->Add(2, 3, u"CORP\\bob", u"Bob Builder");
  dir_->Add(6, 2, u"{B0B}", u"CORP\\bob");
  dir_->Add(6, 7, u"{B0B}", u"corp.test/Users/bob");
  dir_->Add(8, 2, u"bob@corp.test", u"CORP\\bob");
  dir_->Add(7, 2, u"corp.test/", u"CORP\\");
  dir_->AddDomainOnly(2, 6, u"EXT\\erin", u"ext.test");
  dir_->Add(2, 6, u"EXT\\erin", u"{E41}", u"ext.test");
  const std::u16string product = u"S-1-5-21-2708238925-10-1001";
  ServerKnows(product, VL_USER_NAME_VL, u"kiosk1");
  ServerKnows(u"kiosk1", VL_USER_NAME_SID, product);

  CVLNameTranslator tr(dir_);
  struct Case {
    std::u16string name;
    DWORD type, desired;
    HRESULT hr;
    std::u16string out;
  } cases[] = {
      {u"CORP\\bob", 3, 6, S_OK, u"bob@corp.test"},  // UPN built from the canonical name
      {u"CORP\\bob", 3, 5, S_OK, u"{B0B}"},
      {u"CORP\\bob", 3, 7, S_OK, u"Bob Builder"},
      {u"CORP\\bob", 3, 2, S_OK, u"corp.test"},
      {u"CORP\\bob", 3, 8, S_OK, kCorpSid + u"-1105"},
      {u"CORP\\bob", 3, 4, S_OK, u"bob"},
      {u"CORP\\bob", 3, 3, S_OK, u"CORP\\bob"},
      {u"corp.test\\bob", 3, 3, S_OK, u"CORP\\bob"},  // NetBIOS form
      {u"CORP", 1, 2, S_OK, u"corp.test"},            // directory has no answer: the trusts
      {u"corp.test", 2, 1, S_OK, u"CORP"},
      {u"{B0B}", 5, 3, S_OK, u"CORP\\bob"},
      {u"{B0B}", 13, 2, S_OK, u"corp.test"},          // 13 is 5
      {u"{B0B}", 5, 6, S_OK, u"bob@corp.test"},
      {u"bob@corp.test", 6, 4, S_OK, u"bob"},
      {u"bob@corp.test", 6, 8, S_OK, kCorpSid + u"-1105"},
      {kCorpSid + u"-1105", 8, 5, S_OK, u"{B0B}"},    // via the type-3 name
      {kCorpSid + u"-1105", 8, 9, VL_NAME_E_NO_MAPPING, u""},  // NT authority
      {product, 8, 9, VL_NAME_E_NO_MAPPING, u""},    // NT authority, whatever follows
      {u"S-1-9-2708238925-1001", 8, 9, VL_NAME_E_NO_MAPPING, u""},  // the server does not know it
      {u"kiosk1", 9, 8, S_OK, product},
      {u"EXT\\erin", 3, 5, S_OK, u"{E41}"},          // domain-only answer: the other domain
      {u"CORP\\nobody", 3, 5, VL_NAME_E_NO_MAPPING, u""},
      {u"x", 7, 8, VL_NAME_E_NO_MAPPING, u""},
      {u"x", 0, 8, VL_NAME_E_NO_MAPPING, u""},
      {u"not-a-sid", 8, 3, HRESULT_FROM_WIN32(ERROR_INVALID_SID), u""},
      {u"", 3, 8, E_INVALIDARG, u""},
  };
  for (const auto& c : cases) {
    Out o = Call([&](WCHAR** s) { return tr.TranslateName(c.name.c_str(), c.type, c.desired, s); });
    EXPECT_EQ(o.hr, c.hr) << vl::U8(c.name) << " " << c.type << "->" << c.desired;
    EXPECT_EQ(o.name, c.out) << vl::U8(c.name) << " " << c.type << "->" << c.desired;
  }

  // Another authority: to the server, or in standalone mode to the name index / nowhere.
  const std::u16string other = u"S-1-9-2708238925-1001";
  ServerKnows(other, VL_USER_NAME_VL, u"kiosk2");
  ServerKnows(other, VL_USER_NAME_GUID, u"{C2}");
  EXPECT_EQ(Call([&](WCHAR** s) { return tr.TranslateName(other.c_str(), 8, 9, s); }).name, u"kiosk2");
  EXPECT_EQ(Call([&](WCHAR** s) { return tr.TranslateName(other.c_str(), 8, 5, s); }).name, u"{C2}");
  SetStandaloneModeProbe([] { return true; });
  int asked = namestest::Server().translations;
  EXPECT_EQ(Call([&](WCHAR** s) { return tr.TranslateName(other.c_str(), 8, 5, s); }).hr, VL_NAME_E_NO_MAPPING);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB\\NameIndex", u"Kiosk2", other), ERROR_SUCCESS);
  EXPECT_EQ(Call([&](WCHAR** s) { return tr.TranslateName(other.c_str(), 8, 9, s); }).name, u"Kiosk2");
  EXPECT_EQ(Call([&](WCHAR** s) { return tr.TranslateName(u"KIOSK2", 9, 8, s); }).name, other);
  EXPECT_EQ(namestest::Server().translations, asked);
}

TEST_F(NamesTest, ChainShapesOfTheAnswer) {
  Translator t;
  CVLNameResult r;
  EXPECT_EQ(t.Translate(u"x", 3, {}, r), S_OK);
  ASSERT_NE(r.Get(), nullptr);
  EXPECT_EQ(r.Get()->count, 0u);

  // An empty name: E_INVALIDARG in every entry; no block unless only the source type.
  EXPECT_EQ(t.Translate(u"", 3, {8, 1}, r), S_OK);
  EXPECT_EQ(r.Get(), nullptr);
  EXPECT_EQ(t.Translate(u"", 3, {3}, r), S_OK);
  ASSERT_NE(r.Get(), nullptr);
  EXPECT_EQ(r.Get()->entries[0].status, E_INVALIDARG);
  EXPECT_EQ(t.tr->TranslateNames(u"x", 3, 1, nullptr, r.Receive()), E_INVALIDARG);

  // A local name: S_FALSE; one that no step can translate: success with no block.
  const std::u16string nobodySam = netbios_ + u"\\nobody";
  EXPECT_EQ(t.Translate(nobodySam, 3, {8, 4}, r), S_FALSE);
  EXPECT_EQ(NameOf(r, 8), vl::sec::UserSid(kNobody).ToWString());
  EXPECT_EQ(NameOf(r, 4), u"nobody");
  EXPECT_EQ(t.Translate(netbios_ + u"\\nosuchuser", 3, {8}, r), S_OK);
  EXPECT_EQ(r.Get(), nullptr);
  EXPECT_EQ(t.Translate(u"nosuchuser", 4, {8}, r), S_OK);
  EXPECT_EQ(r.Get(), nullptr);
  EXPECT_EQ(dir_->cracks, 0);

  // Once a type was translated locally, a later unmapped type skips cache and directory.
  const std::u16string ghost = netbios_ + u"\\ghost";
  CVLCacheNameTranslator cache;
  ASSERT_EQ(cache.AddTranslation(ghost.c_str(), 3, 8, u"S-1-5-21-7-7-7-1", S_OK), S_OK);
  EXPECT_EQ(t.Translate(ghost, 3, {4, 8}, r), S_FALSE);
  EXPECT_EQ(NameOf(r, 4), u"ghost");
  EXPECT_EQ(r.Get()->entries[1].status, VL_NAME_E_NO_MAPPING);
  EXPECT_EQ(t.Translate(ghost, 3, {8}, r), S_OK);  // alone, the cache answers
  EXPECT_EQ(NameOf(r, 8), u"S-1-5-21-7-7-7-1");

  // Only the source type translated counts as failed; IsLocal/Cleanup are reachable.
  EXPECT_EQ(t.tr->IsLocal(nobodySam.c_str(), 3), S_OK);
  EXPECT_EQ(t.tr->IsLocal(u"CORP\\bob", 3), S_FALSE);
  EXPECT_EQ(t.tr->Cleanup(), S_OK);
}

TEST_F(NamesTest, ChainCachesDirectoryAnswersWithReverseEntries) {
  SetDomainInfo(std::make_shared<FakeDomain>());
  Translator t;
  const std::u16string bobSid = kCorpSid + u"-1105";
  CVLNameResult r;
  EXPECT_EQ(t.Translate(u"CORP\\bob", 3, {8}, r), S_OK);
  EXPECT_EQ(NameOf(r, 8), bobSid);

  // The domain is gone: the SID is answered from the reverse entries.
  SetDomainInfo(nullptr);
  dir_->bindError = ERROR_NO_SUCH_DOMAIN;
  EXPECT_EQ(t.Translate(bobSid, 8, {3, 1, 4}, r), S_OK);
  EXPECT_EQ(NameOf(r, 3), u"CORP\\bob");
  EXPECT_EQ(NameOf(r, 1), u"CORP");
  EXPECT_EQ(NameOf(r, 4), u"bob");
  // The same text as another source type shares nothing.
  EXPECT_EQ(t.Translate(bobSid, 0, {3}, r), S_FALSE);  // type 0: the local step joins
  EXPECT_EQ(NameOf(r, 3), netbios_ + u"\\" + bobSid);
  CVLCacheNameTranslator cache;
  CoStr s;
  HRESULT st;
  EXPECT_EQ(cache.TranslateName(bobSid.c_str(), 7, 3, &s, &st, true), VL_NAME_E_NOT_CACHED);
}

TEST_F(NamesTest, ExpiredEntryServedOfflineIsNotRenewed) {
  SetDomainInfo(std::make_shared<FakeDomain>());
  Translator t;
  CVLNameResult r;
  ASSERT_EQ(t.Translate(u"CORP\\bob", 3, {5}, r), S_OK);  // the directory does not know it yet
  EXPECT_EQ(NameOf(r, 5), u"<none>");
  dir_->Add(2, 6, u"CORP\\bob", u"{B0B}");
  ASSERT_EQ(t.Translate(u"CORP\\bob", 3, {5}, r), S_OK);  // a cached failure never answers
  ASSERT_EQ(NameOf(r, 5), u"{B0B}");
  EXPECT_EQ(dir_->binds, 2);
  const uint64_t written = kStart;

  // A day and a second later the domain is unreachable: the expired value is served.
  dir_->bindError = ERROR_NO_SUCH_DOMAIN;
  for (int i = 0; i < 2; ++i) {  // the first request binds, the second is in back-off
    clock_.SetFileTime(written + (86401ull + i) * 10000000ull);
    ASSERT_EQ(t.Translate(u"CORP\\bob", 3, {5}, r), S_OK);
    EXPECT_EQ(NameOf(r, 5), u"{B0B}");
  }
  EXPECT_EQ(dir_->binds, 3);
  // ... and stays expired: it was not rewritten as current.
  CVLCacheNameTranslator cache;
  CoStr s;
  HRESULT st;
  EXPECT_EQ(cache.TranslateName(u"CORP\\bob", 3, 5, &s, &st, false), VL_NAME_E_EXPIRED);
}

TEST_F(NamesTest, ServerFallbackForNamesNotLocal) {
  RegisterServer();
  ServerKnows(u"CORP\\carol", VL_USER_NAME_SID, u"S-1-5-21-7-7-7-1300");
  ServerKnows(u"{CA201}", VL_USER_NAME_SID, u"S-1-5-21-7-7-7-1300");
  Translator t;
  CVLNameResult r;
  EXPECT_EQ(t.Translate(u"CORP\\carol", 3, {8, 7}, r), S_OK);
  EXPECT_EQ(NameOf(r, 8), u"S-1-5-21-7-7-7-1300");
  EXPECT_EQ(r.Get()->entries[1].status, VL_NAME_E_NO_MAPPING);  // the server's block, failures and all

  // A GUID skips cache and directory and goes to the server.
  int cracks = dir_->cracks;
  EXPECT_EQ(t.Translate(u"{CA201}", 5, {8}, r), S_OK);
  EXPECT_EQ(NameOf(r, 8), u"S-1-5-21-7-7-7-1300");
  EXPECT_EQ(dir_->cracks, cracks);

  // Without a server for the domain, the local block of failures is handed out.
  namestest::Server().serveDomain = false;
  EXPECT_EQ(t.Translate(u"CORP\\dave", 3, {8}, r), S_OK);
  ASSERT_NE(r.Get(), nullptr);
  EXPECT_LT(r.Get()->entries[0].status, 0);

  // What the server answered is cached, with its reverse entries.
  CoRevokeClassObject(cookie_);
  cookie_ = 0;
  EXPECT_EQ(t.Translate(u"S-1-5-21-7-7-7-1300", 8, {3, 4}, r), S_OK);
  EXPECT_EQ(NameOf(r, 3), u"CORP\\carol");
  EXPECT_EQ(NameOf(r, 4), u"carol");
}

namespace {
// An outer object that aggregates the translator, as the host object does.
struct IVLTestOuter : IUnknown {
  VL_INTERFACE_ID("9A1C3E55-7B2D-4F60-8E19-2C4B6D8F0A13");
  virtual HRESULT Ping() = 0;
};
class COuter : public vl::ComClass<COuter, IVLTestOuter> {
 public:
  HRESULT FinalConstruct() { return vlhost::CreateLocalNameTranslator(GetUnknown(), m_inner.GetAddressOf()); }
  void FinalRelease() { m_inner.Reset(); }
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) { return m_inner->QueryInterface(iid, ppv); }
  HRESULT Ping() override { return S_OK; }
  vl::ComPtr<IUnknown> m_inner;
};
}  // namespace

TEST_F(NamesTest, WorksAggregated) {
  vl::ComPtr<IVLTestOuter> outer;
  ASSERT_EQ(vl::CreateComInstance<COuter>(outer.GetAddressOf()), S_OK);
  vl::ComPtr<IVLNameTranslator> tr;
  ASSERT_EQ(outer->QueryInterface(IID_PPV_ARGS(&tr)), S_OK);
  vl::ComPtr<IVLTestOuter> back;
  EXPECT_EQ(tr->QueryInterface(IID_PPV_ARGS(&back)), S_OK);  // identity is the outer's
  EXPECT_EQ(back.Get(), outer.Get());
  CVLNameResult r;
  DWORD wanted = VL_USER_NAME_NETBIOS_DOMAIN;
  EXPECT_EQ(tr->TranslateNames(u"alice", 0, 1, &wanted, r.Receive()), S_FALSE);
  EXPECT_EQ(NameOf(r, 1), netbios_);
}
