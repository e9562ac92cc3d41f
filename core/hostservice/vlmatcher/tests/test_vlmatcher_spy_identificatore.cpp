// The identificatore against the spy identification library: the calls it makes and what
// it passes, the answers it hands back, failures passed through, and the result
// enumerators.
#include <cstring>

#include "enginetest.h"
#include "vlmatcher/tests/spies/spy.h"
#include "vlplatform/guid.h"

using namespace vltest;

namespace {

// The spy library's accessor is looked up once and cached in a function-local static. The spy's
// record and settings outlive each test, so SetUp resets it first.
vlspy::IdentSpy& Spy() {
  static auto* spy = reinterpret_cast<vlspy::IdentSpy* (*)()>(LibraryExport("libvlidentx.so", "vlspy_identx"))();
  return *spy;
}

constexpr GUID kUserA = vl::GuidLiteral("11111111-2222-3333-4444-555555555555");
constexpr GUID kUserB = vl::GuidLiteral("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
// A negative HRESULT. The failure cases below expect the engine to return it unchanged.
constexpr HRESULT kLibraryFailure = HRESULT(0x80040999);

// The GUID's bytes fill the start of the zero-initialised identity's user field, and the rest
// stays zero. That makes the result comparable byte for byte with what the spy recorded.
VLID_IDENTITY Identity(const GUID& g) {
  VLID_IDENTITY id{};
  std::memcpy(id.user, &g, sizeof g);
  return id;
}
Bytes IdentityBytes(const GUID& g) {
  const VLID_IDENTITY id = Identity(g);
  return Bytes(reinterpret_cast<const uint8_t*>(&id), reinterpret_cast<const uint8_t*>(&id) + sizeof id);
}

// This is a library answer as the spy hands it back. Only the identity and the sample id are read
// back through the enumerator; far_ and frr carry fixed non-zero values.
VLID_CANDIDATE Candidate(const GUID& g, int32_t sample) {
  VLID_CANDIDATE c{};
  c.identity = Identity(g);
  c.sampleId = sample;
  c.far_ = 7;
  c.frr = 9;
  return c;
}

// A record as the spy saw it: 64-bit size at 0, kind at 8, pointer at 16.
struct RecordView {
  uint64_t size;
  uint32_t kind;
  uintptr_t data;
};
// Each blob must be exactly 24 bytes. It holds an 8-byte size at offset 0, a 4-byte kind at offset
// 8 and an 8-byte data pointer at offset 16.
RecordView View(const Bytes& b) {
  RecordView v{};
  EXPECT_EQ(b.size(), 24u);
  std::memcpy(&v.size, b.data(), 8);
  std::memcpy(&v.kind, b.data() + 8, 4);
  std::memcpy(&v.data, b.data() + 16, 8);
  return v;
}

// Next is asked for one item at a time until it stops answering S_OK, so the vector ends up with
// the items not yet fetched, in enumerator order.
std::vector<vl::ComPtr<IUnknown>> All(IEnumUnknown* e) {
  std::vector<vl::ComPtr<IUnknown>> out;
  IUnknown* item = nullptr;
  ULONG got = 0;
  while (e->Next(1, &item, &got) == S_OK) out.emplace_back(item), item->Release();
  return out;
}

// The user GUID and sample id are read through IVLFPCandidate, so one helper checks items from
// both Identify and GetCandidates.
std::pair<GUID, LONG> CandidateOf(IUnknown* u) {
  vl::ComPtr<IVLFPCandidate> c;
  EXPECT_EQ(u->QueryInterface(IID_IVLFPCandidate, OutV(c)), S_OK);
  std::pair<GUID, LONG> out{};
  EXPECT_EQ(c->GetUserID(&out.first), S_OK);
  EXPECT_EQ(c->GetSampleID(&out.second), S_OK);
  return out;
}

// SetUp leaves an initialised identificatore whose Init has already created the main set. The
// record is cleared afterwards, so each test sees only its own library calls.
class IdentificatoreSpyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Spy().Reset();
    ASSERT_EQ(engine_->CreateIdentificatore(Out(id_)), S_OK);
    ASSERT_EQ(id_->Init(), S_OK);
    // The set handle is taken from the fourth argument of the set creation. Later calls are
    // checked against it.
    set_ = Spy().record.Of("VLIDCreateIdentificationSet").at(0).args[3];
    Spy().record.Clear();
  }
  void TearDown() override {
    Spy().beginGate.Open();
    id_.Reset();
    EngineTest::TearDown();
  }
  // The InSample pointers convert to VL_BIO_SAMPLE pointers, and the probe count is the vector's
  // size.
  HRESULT Identify(std::vector<InSample*> probes, vl::ComPtr<IEnumUnknown>& out) {
    std::vector<VL_BIO_SAMPLE*> p(probes.begin(), probes.end());
    return id_->Identify(ULONG(p.size()), p.data(), Out(out));
  }
  vl::ComPtr<IVLFPIdentificatore> id_;
  int64_t set_ = 0;
};

TEST_F(IdentificatoreSpyTest, IdentifyPassesLevelRecordsAndHandsBackTheLibrarysOrder) {
  InSample a(Bytes{1, 2, 3}), b(Bytes(40, 9));
  Spy().candidates = {Candidate(kUserB, 6), Candidate(kUserA, 3), Candidate(kUserB, 1)};
  // At level 100000, parameter 1 gets 0x7FFFFFFF / 100000 = 2147483647 / 100000 = 21474.83...,
  // truncated to 21474.
  ASSERT_EQ(id_->SetSecurityLevel(100000), S_OK);
  vl::ComPtr<IEnumUnknown> e;
  ASSERT_EQ(Identify({&a, &b}, e), S_OK);

  // One Identify creates and destroys its own context. The three candidates take four
  // GetNextCandidate calls, the last one reporting the end, and the End call appears twice.
  const std::vector<std::string> expected = {
      "VLIDCreateContext",    "VLIDSetParameter",     "VLIDSetParameter",     "VLIDBeginIdentification",
      "VLIDGetNextCandidate", "VLIDGetNextCandidate", "VLIDGetNextCandidate", "VLIDGetNextCandidate",
      "VLIDEndIdentificationOrFindingDuplicates", "VLIDEndIdentificationOrFindingDuplicates", "VLIDDestroyContext"};
  EXPECT_EQ(Spy().record.Names(), expected);
  const int64_t ctx = Spy().record.Of("VLIDCreateContext")[0].args[0];
  auto params = Spy().record.Of("VLIDSetParameter");
  EXPECT_EQ(params[0].args, (std::vector<int64_t>{ctx, 1, 21474}));
  EXPECT_EQ(params[1].args, (std::vector<int64_t>{ctx, 1100, 1}));

  auto begin = Spy().record.Of("VLIDBeginIdentification").at(0);
  // The arguments are the context, the probe count (2) and the main set's handle.
  EXPECT_EQ(begin.args, (std::vector<int64_t>{ctx, 2, set_}));
  // Each probe arrives as two blobs: a 24-byte record, then the bytes it points at.
  ASSERT_EQ(begin.blobs.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    const InSample& s = i == 0 ? a : b;
    const RecordView v = View(begin.blobs[size_t(2 * i)]);
    EXPECT_EQ(v.size, s.bytes.size());
    // Probes carry kind 2, while templates added to a set carry kind 1.
    EXPECT_EQ(v.kind, 2u);
    EXPECT_NE(v.data, reinterpret_cast<uintptr_t>(s.bytes.data())) << "the engine passes its own copy";
    EXPECT_EQ(begin.blobs[size_t(2 * i + 1)], s.bytes);
  }
  for (const auto& c : Spy().record.Of("VLIDGetNextCandidate")) {
    EXPECT_EQ(c.args, (std::vector<int64_t>{ctx, -1, 0}));
    // Each answer buffer is 88 bytes, and the spy saw it all zero on every call.
    EXPECT_EQ(c.blobs[0], Bytes(88, 0)) << "the answer is cleared before each call";
  }
  EXPECT_EQ(Spy().record.Of("VLIDDestroyContext")[0].args[0], ctx);

  // The items come back in the library's order, unsorted, and kUserB's two hits both stay.
  auto items = All(e.Get());
  ASSERT_EQ(items.size(), 3u);
  const std::pair<GUID, LONG> want[] = {{kUserB, 6}, {kUserA, 3}, {kUserB, 1}};
  for (size_t i = 0; i < 3; ++i) {
    auto [user, sample] = CandidateOf(items[i].Get());
    EXPECT_TRUE(vl::GuidEquals(user, want[i].first)) << i;
    EXPECT_EQ(sample, want[i].second) << i;
  }

  // Level 0 (the library's default): only parameter 1100. Nothing found: an empty list.
  Spy().Reset();
  // Level 0 leaves parameter 1 unset, so only parameter 1100 reaches the library.
  ASSERT_EQ(id_->SetSecurityLevel(0), S_OK);
  ASSERT_EQ(Identify({&a}, e), S_OK);
  params = Spy().record.Of("VLIDSetParameter");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].args[1], 1100);
  // The pointer is preset to 1 and the count to 9, so the check proves an empty enumerator
  // overwrites both.
  IUnknown* item = reinterpret_cast<IUnknown*>(1);
  ULONG got = 9;
  EXPECT_EQ(e->Next(1, &item, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(item, nullptr);

  // Other levels: 0x7FFFFFFF / N truncated.
  for (LONG n : {1, 3, 1000, 0x7FFFFFFF}) {
    Spy().Reset();
    ASSERT_EQ(id_->SetSecurityLevel(n), S_OK);
    ASSERT_EQ(Identify({&a}, e), S_OK);
    EXPECT_EQ(Spy().record.Of("VLIDSetParameter").at(0).args[2], 0x7FFFFFFF / n) << n;
  }
}

TEST_F(IdentificatoreSpyTest, RefusedArgumentsReachNoLibrary) {
  InSample a(Bytes{1});
  VL_BIO_SAMPLE* probes[1] = {&a};
  VL_BIO_SAMPLE* nulls[1] = {nullptr};
  vl::ComPtr<IEnumUnknown> e;
  // The out pointer is preset to 1, so a refused Identify is shown to null it.
  IEnumUnknown* out = reinterpret_cast<IEnumUnknown*>(1);
  EXPECT_EQ(id_->Identify(0, probes, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(id_->Identify(1, nullptr, Out(e)), E_INVALIDARG);
  EXPECT_EQ(id_->Identify(1, nulls, Out(e)), E_INVALIDARG);
  EXPECT_EQ(id_->Identify(1, probes, nullptr), E_INVALIDARG);
  VL_BIO_CANDIDATE_SAMPLE* none[1] = {nullptr};
  EXPECT_EQ(id_->CheckDuplicate(0, none, Out(e)), E_INVALIDARG);
  EXPECT_EQ(id_->CheckDuplicate(1, none, Out(e)), E_INVALIDARG);
  VL_BIO_CANDIDATE who{kUserA, 1};
  InSample empty(Bytes{});
  EXPECT_EQ(id_->AddSample(nullptr, &who), E_INVALIDARG);
  EXPECT_EQ(id_->AddSample(&empty, &who), E_INVALIDARG);
  EXPECT_EQ(id_->AddSample(&a, nullptr), E_INVALIDARG);
  EXPECT_EQ(id_->AddSampleEx(nullptr), E_INVALIDARG);
  EXPECT_EQ(id_->Clear(nullptr), E_INVALIDARG);
  EXPECT_EQ(id_->GetSampeCount(nullptr), E_INVALIDARG);
  // Every refusal above happens before any library function is called.
  EXPECT_TRUE(Spy().record.Names().empty());
}

TEST_F(IdentificatoreSpyTest, SetOperations) {
  InSample t(Bytes{5, 6, 7, 8});
  VL_BIO_CANDIDATE who{kUserA, 4};
  ASSERT_EQ(id_->AddSample(&t, &who), S_OK);
  auto add = Spy().record.Of("VLIDAddTemplate").at(0);
  // The arguments are the set handle, the sample id 4 and two zeros. The blobs are the 24-byte
  // record, the template bytes and the identity.
  EXPECT_EQ(add.args, (std::vector<int64_t>{set_, 4, 0, 0}));
  const RecordView v = View(add.blobs[0]);
  EXPECT_EQ(v.size, 4u);
  EXPECT_EQ(v.kind, 1u);
  EXPECT_EQ(add.blobs[1], t.bytes);
  EXPECT_EQ(add.blobs[2], IdentityBytes(kUserA));

  VL_BIO_CANDIDATE_SAMPLE ex{};
  ex.Candidate = VL_BIO_CANDIDATE{kUserB, 2};
  // Only the VL_BIO_SAMPLE part of the InSample is copied into the combined record.
  std::memcpy(&ex.Sample, static_cast<VL_BIO_SAMPLE*>(&t), sizeof ex.Sample);
  ASSERT_EQ(id_->AddSampleEx(&ex), S_OK);
  EXPECT_EQ(Spy().record.Of("VLIDAddTemplate").at(1).blobs[2], IdentityBytes(kUserB));

  // Clear asks first; an identity reported absent is S_FALSE with no removal.
  Spy().record.Clear();
  // A non-zero answer to the membership query counts as absent. Clear then returns S_FALSE and
  // calls nothing else.
  Spy().isFingerRc = 1;
  EXPECT_EQ(id_->Clear(&who), S_FALSE);
  EXPECT_EQ(Spy().record.Names(), (std::vector<std::string>{"VLIDIsFingerInIdentificationSet"}));
  Spy().isFingerRc = 0;
  EXPECT_EQ(id_->Clear(&who), S_OK);
  auto removed = Spy().record.Of("VLIDRemoveTemplate").at(0);
  EXPECT_EQ(removed.args, (std::vector<int64_t>{set_, 4}));
  EXPECT_EQ(removed.blobs[0], IdentityBytes(kUserA));

  // The count is preset to 9, so the check shows GetSampeCount overwrites it with the spy's size
  // of 17.
  ULONG count = 9;
  Spy().size = 17;
  EXPECT_EQ(id_->GetSampeCount(&count), S_OK);
  EXPECT_EQ(count, 17u);
  EXPECT_EQ(Spy().record.Of("VLIDGetIdentificationSetSize").at(0).args, (std::vector<int64_t>{set_, 0}));
  EXPECT_EQ(id_->RemoveAll(), S_OK);
  EXPECT_EQ(Spy().record.Of("VLIDClearIdentificationSet").at(0).args[0], set_);

  // Init starts over with a new set; ReleaseSet leaves no set, which the library is told.
  Spy().record.Clear();
  // Init destroys the current set before creating a new one. The new set's first three arguments
  // are 1, 2 and 100000.
  ASSERT_EQ(id_->Init(), S_OK);
  EXPECT_EQ(Spy().record.Names(),
            (std::vector<std::string>{"VLIDDestroyIdentificationSet", "VLIDCreateIdentificationSet"}));
  EXPECT_EQ(Spy().record.Of("VLIDDestroyIdentificationSet")[0].args[0], set_);
  auto created = Spy().record.Of("VLIDCreateIdentificationSet")[0];
  EXPECT_EQ(created.args[0], 1);
  EXPECT_EQ(created.args[1], 2);
  EXPECT_EQ(created.args[2], 100000);
  // The first ReleaseSet destroys the new set. The second finds no set, so the destroy count stays
  // at two.
  EXPECT_EQ(id_->ReleaseSet(), S_OK);
  EXPECT_EQ(Spy().record.Of("VLIDDestroyIdentificationSet").back().args[0], created.args[3]);
  EXPECT_EQ(id_->ReleaseSet(), S_OK);
  EXPECT_EQ(Spy().record.Of("VLIDDestroyIdentificationSet").size(), 2u) << "nothing left to destroy";
  EXPECT_EQ(id_->AddSample(&t, &who), S_OK);
  // With no set left, AddSample still goes through and passes handle 0.
  EXPECT_EQ(Spy().record.Of("VLIDAddTemplate").back().args[0], 0);
}

// Each case points at one of the spy's return-code fields. It sets that field to kLibraryFailure
// and makes a call that reaches it.
TEST_F(IdentificatoreSpyTest, NegativeLibraryAnswersComeBackUnchanged) {
  InSample a(Bytes{1, 2});
  VL_BIO_SAMPLE* probes[1] = {&a};
  VL_BIO_CANDIDATE who{kUserA, 1};
  VL_BIO_CANDIDATE_SAMPLE tmpl{};
  tmpl.Candidate = who;
  std::memcpy(&tmpl.Sample, static_cast<VL_BIO_SAMPLE*>(&a), sizeof tmpl.Sample);
  VL_BIO_CANDIDATE_SAMPLE* templates[1] = {&tmpl};
  ASSERT_EQ(id_->SetSecurityLevel(10), S_OK);
  struct Case {
    const char* name;
    VLID_RESULT vlspy::IdentSpy::*rc;
    std::function<HRESULT()> call;
  };
  vl::ComPtr<IEnumUnknown> e;
  ULONG count = 5;
  const Case cases[] = {
      {"create set", &vlspy::IdentSpy::createSetRc, [&] { return id_->Init(); }},
      {"add", &vlspy::IdentSpy::addRc, [&] { return id_->AddSample(&a, &who); }},
      {"is in set", &vlspy::IdentSpy::isFingerRc, [&] { return id_->Clear(&who); }},
      {"remove", &vlspy::IdentSpy::removeRc, [&] { return id_->Clear(&who); }},
      {"clear", &vlspy::IdentSpy::clearRc, [&] { return id_->RemoveAll(); }},
      {"size", &vlspy::IdentSpy::sizeRc, [&] { return id_->GetSampeCount(&count); }},
      {"context", &vlspy::IdentSpy::createContextRc, [&] { return id_->Identify(1, probes, Out(e)); }},
      {"parameter", &vlspy::IdentSpy::setParameterRc, [&] { return id_->Identify(1, probes, Out(e)); }},
      {"begin", &vlspy::IdentSpy::beginRc, [&] { return id_->Identify(1, probes, Out(e)); }},
      {"duplicates context", &vlspy::IdentSpy::createContextRc, [&] { return id_->CheckDuplicate(1, templates, Out(e)); }},
      {"temporary set", &vlspy::IdentSpy::createSetRc, [&] { return id_->CheckDuplicate(1, templates, Out(e)); }},
      {"temporary add", &vlspy::IdentSpy::addRc, [&] { return id_->CheckDuplicate(1, templates, Out(e)); }},
      {"begin duplicates", &vlspy::IdentSpy::beginDuplicatesRc,
       [&] { return id_->CheckDuplicate(1, templates, Out(e)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spy().Reset();
    // A member pointer sets the chosen code on the shared spy, which was reset just before.
    Spy().*c.rc = kLibraryFailure;
    EXPECT_EQ(c.call(), kLibraryFailure);
    // A failed call leaves no enumerator behind.
    EXPECT_EQ(e.Get(), nullptr);
    // A context or temporary set made on the way is given back.
    EXPECT_EQ(Spy().record.Of("VLIDDestroyContext").size(), Spy().record.Of("VLIDCreateContext").size() -
                                                                 (Spy().createContextRc < 0 ? 1 : 0));
    // The "create set" case goes through Init, which first destroys the existing set. That destroy
    // has no matching create in the reset record, so the set balance cannot be checked for it.
    if (std::string(c.name) != "create set") {
      EXPECT_EQ(Spy().record.Of("VLIDDestroyIdentificationSet").size(),
                Spy().record.Of("VLIDCreateIdentificationSet").size() - (Spy().createSetRc < 0 ? 1 : 0));
    }
  }
  // The count was preset to 5. It reads 0 after the size query failed.
  EXPECT_EQ(count, 0u) << "a failed count is left at 0";
  Spy().Reset();
  // After the failed set creation, a clean spy lets Init succeed again.
  EXPECT_EQ(id_->Init(), S_OK);
}

TEST_F(IdentificatoreSpyTest, CheckDuplicateUsesATemporarySet) {
  InSample t1(Bytes{1, 1}), t2(Bytes{2, 2, 2});
  VL_BIO_CANDIDATE_SAMPLE r1{}, r2{};
  r1.Candidate = VL_BIO_CANDIDATE{kUserA, 1};
  std::memcpy(&r1.Sample, static_cast<VL_BIO_SAMPLE*>(&t1), sizeof r1.Sample);
  r2.Candidate = VL_BIO_CANDIDATE{kUserB, 2};
  std::memcpy(&r2.Sample, static_cast<VL_BIO_SAMPLE*>(&t2), sizeof r2.Sample);
  VL_BIO_CANDIDATE_SAMPLE* templates[2] = {&r1, &r2};
  VLID_DUPLICATE d{};
  d.first = Identity(kUserB);
  d.firstSampleId = 2;
  d.second = Identity(kUserA);
  d.secondSampleId = 8;
  d.positive = 31;
  d.negative = 12;
  Spy().duplicates = {d};
  // At level 1000, parameter 1 gets 0x7FFFFFFF / 1000 = 2147483.
  ASSERT_EQ(id_->SetSecurityLevel(1000), S_OK);
  vl::ComPtr<IEnumUnknown> e;
  ASSERT_EQ(id_->CheckDuplicate(2, templates, Out(e)), S_OK);

  // The templates go into a temporary set. The order is end, destroy the temporary set, end again,
  // then destroy the context.
  const std::vector<std::string> expected = {
      "VLIDCreateContext",     "VLIDSetParameter",           "VLIDSetParameter",
      "VLIDCreateIdentificationSet", "VLIDAddTemplate",      "VLIDAddTemplate",
      "VLIDBeginFindingDuplicates",  "VLIDGetNextDuplicate", "VLIDGetNextDuplicate",
      "VLIDEndIdentificationOrFindingDuplicates", "VLIDDestroyIdentificationSet",
      "VLIDEndIdentificationOrFindingDuplicates", "VLIDDestroyContext"};
  EXPECT_EQ(Spy().record.Names(), expected);
  auto created = Spy().record.Of("VLIDCreateIdentificationSet")[0];
  // The temporary set gets 20000 as its third argument, where Init's set gets 100000.
  EXPECT_EQ(created.args[2], 20000);
  const int64_t temporary = created.args[3];
  for (const auto& add : Spy().record.Of("VLIDAddTemplate")) EXPECT_EQ(add.args[0], temporary);
  EXPECT_EQ(Spy().record.Of("VLIDAddTemplate")[1].blobs[1], t2.bytes);
  const int64_t ctx = Spy().record.Of("VLIDCreateContext")[0].args[0];
  // The arguments are the context, the temporary set, the main set and 1.
  EXPECT_EQ(Spy().record.Of("VLIDBeginFindingDuplicates")[0].args, (std::vector<int64_t>{ctx, temporary, set_, 1}));
  EXPECT_EQ(Spy().record.Of("VLIDDestroyIdentificationSet")[0].args[0], temporary);
  for (const auto& c : Spy().record.Of("VLIDGetNextDuplicate")) {
    EXPECT_EQ(c.args, (std::vector<int64_t>{ctx, -1, 0}));
    // Duplicate answers use an 80-byte buffer, which the spy saw zeroed before each call.
    EXPECT_EQ(c.blobs[0], Bytes(80, 0));
  }

  auto items = All(e.Get());
  ASSERT_EQ(items.size(), 1u);
  vl::ComPtr<IVLFPDuplicate> dup;
  ASSERT_EQ(items[0]->QueryInterface(IID_IVLFPDuplicate, OutV(dup)), S_OK);
  LONG negative = 0, positive = 0;
  // The values come back negative first, then positive: 12 and 31 from the spy's d.
  ASSERT_EQ(dup->GetFindValues(&negative, &positive), S_OK);
  EXPECT_EQ(negative, 12);
  EXPECT_EQ(positive, 31);
  EXPECT_EQ(dup->GetFindValues(nullptr, &positive), E_INVALIDARG);
  vl::ComPtr<IVLFPCandidate> first, second;
  // The first candidate is d.first (kUserB, sample 2) and the second is d.second (kUserA, sample
  // 8).
  ASSERT_EQ(dup->GetCandidates(Out(first), Out(second)), S_OK);
  auto a = CandidateOf(first.Get()), b = CandidateOf(second.Get());
  EXPECT_TRUE(vl::GuidEquals(a.first, kUserB));
  EXPECT_EQ(a.second, 2);
  EXPECT_TRUE(vl::GuidEquals(b.first, kUserA));
  EXPECT_EQ(b.second, 8);
  EXPECT_EQ(first->GetUserID(nullptr), E_INVALIDARG);
  EXPECT_EQ(first->GetSampleID(nullptr), E_INVALIDARG);
  vl::ComPtr<IVLFPCandidate> unused;
  EXPECT_EQ(dup->GetCandidates(Out(unused), nullptr), E_INVALIDARG);
}

TEST_F(IdentificatoreSpyTest, EnumeratorRules) {
  InSample a(Bytes{1});
  Spy().candidates = {Candidate(kUserA, 1), Candidate(kUserA, 2), Candidate(kUserB, 3)};
  vl::ComPtr<IEnumUnknown> e;
  ASSERT_EQ(Identify({&a}, e), S_OK);

  // Next of 5 on 3 items.
  IUnknown* items[5];
  // The slots are preset to 1, so the checks below show that unfilled slots are set to null.
  for (auto& p : items) p = reinterpret_cast<IUnknown*>(0x1);
  ULONG fetched = 0;
  // Asking for 5 items when only 3 remain gives S_FALSE, fetches 3 and nulls slots 3 and 4.
  EXPECT_EQ(e->Next(5, items, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(items[i], nullptr);
    EXPECT_EQ(CandidateOf(items[i]).second, i + 1);
    items[i]->Release();
  }
  EXPECT_EQ(items[3], nullptr);
  EXPECT_EQ(items[4], nullptr);

  // Skip of exactly the rest, then one more.
  ASSERT_EQ(e->Reset(), S_OK);
  // Skipping exactly the remaining 3 gives S_OK. Any skip past the end gives S_FALSE.
  EXPECT_EQ(e->Skip(3), S_OK);
  EXPECT_EQ(e->Skip(1), S_FALSE);
  ASSERT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(4), S_FALSE);

  // Clone after one Next of 1 continues at the second item; the two move apart.
  ASSERT_EQ(e->Reset(), S_OK);
  IUnknown* one = nullptr;
  ASSERT_EQ(e->Next(1, &one, &fetched), S_OK);
  one->Release();
  vl::ComPtr<IEnumUnknown> clone;
  // The clone starts at e's position, after the first item. Each then advances on its own, and
  // both return item 2.
  ASSERT_EQ(e->Clone(Out(clone)), S_OK);
  ASSERT_EQ(clone->Next(1, &one, &fetched), S_OK);
  EXPECT_EQ(CandidateOf(one).second, 2);
  one->Release();
  ASSERT_EQ(e->Next(1, &one, &fetched), S_OK);
  EXPECT_EQ(CandidateOf(one).second, 2);
  one->Release();
  // Releasing e leaves the clone usable. Only item 3 remains in it, because the clone has already
  // taken item 2.
  e.Reset();
  EXPECT_EQ(All(clone.Get()).size(), 1u) << "the clone keeps its items";

  // Null arguments.
  EXPECT_EQ(clone->Next(1, &one, nullptr), E_INVALIDARG);
  // A null item array is refused even when a count pointer is given.
  EXPECT_EQ(clone->Next(1, nullptr, &fetched), E_INVALIDARG);
  EXPECT_EQ(clone->Clone(nullptr), E_INVALIDARG);
}

}  // namespace
