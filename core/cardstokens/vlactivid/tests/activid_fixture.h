// One private root for the whole test program, with tracing on, the wrapper loaded by path
// as the HID provider loads it, and the SDK stand-in's cards reset before each test.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ac.scapi.seos/simstate.h"
#include "cardstokens/vlactivid/seosdata.h"
#include "cardstokens/include/vlactivid.h"
#include "vlcommon/asn.h"
#include "vlcommon/trc3reader.h"
#include "vlplatform/alloc.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kReader = "Virtual PCD 00 00";
inline constexpr const char16_t* kReaderW = u"Virtual PCD 00 00";

// An exchange record from its items (null strings give empty BMPStrings).
inline Bytes Record(const char16_t* reader, const char16_t* user = nullptr, const char16_t* domain = nullptr,
                    const char16_t* code = nullptr, const Bytes& cardId = {}, const Bytes& userRecord = {},
                    uint32_t version = 1) {
  CVLAsnSequence seq;
  seq.AddULong(version).AddString(reader).AddString(user).AddString(domain).AddString(code);
  seq.AddBlob(DWORD(cardId.size()), cardId.data()).AddBlob(DWORD(userRecord.size()), userRecord.data());
  CHeapBlob out;
  EXPECT_TRUE(seq.Encode(out));
  return Bytes(out.pbData, out.pbData + out.cbData);
}

// A SEQUENCE OF ANY of already encoded items.
inline Bytes Sequence(const std::vector<Bytes>& items) {
  CVLAsnSequence seq;
  for (const Bytes& i : items) {
    CRYPTOAPI_BLOB b{DWORD(i.size()), const_cast<BYTE*>(i.data())};
    seq.AddEncoded(b);
  }
  CHeapBlob out;
  EXPECT_TRUE(seq.Encode(out));
  return Bytes(out.pbData, out.pbData + out.cbData);
}

inline Bytes Bmp(const char16_t* s) {
  CVLAsnSequence seq;
  seq.AddString(s);
  return Bytes(seq.Item(0)->pbData, seq.Item(0)->pbData + seq.Item(0)->cbData);
}

struct Answer {
  HRESULT hr = S_OK;
  bool replaced = false;  // the blob got a new buffer
  Bytes raw;              // the new buffer's bytes
  std::vector<Bytes> items;
};

class ActivIdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new vltest::PrivateRoot();
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    k.SetDword(u"DoTrace", 1);
    k.SetString(u"TracePath", vl::W(vl::paths::LogDir()));
    module_ = dlopen(VL_ACTIVID_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    init_ = reinterpret_cast<PFN_VLActivIdInit>(dlsym(module_, "VLActivIdInit"));
    term_ = reinterpret_cast<PFN_VLActivIdTerm>(dlsym(module_, "VLActivIdTerm"));
    analyze_ = reinterpret_cast<PFN_VLActivIdAnalyzeCard>(dlsym(module_, "VLActivIdAnalyzeCard"));
    get_ = reinterpret_cast<PFN_VLActivIdGetData>(dlsym(module_, "VLActivIdGetData"));
    put_ = reinterpret_cast<PFN_VLActivIdPutData>(dlsym(module_, "VLActivIdPutData"));
    ASSERT_TRUE(init_ && term_ && analyze_ && get_ && put_);
  }
  // The module stays loaded: the SDK's manager is never released.
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(seos_sim::Edit([](seos_sim::State& s) {
      s = seos_sim::State{};
      seos_sim::Reader r;
      r.name = kReader;
      r.cardPresent = true;
      r.card = seos_sim::FactoryCard();
      s.readers.push_back(r);
    }));
    term_();
    ASSERT_EQ(init_(), S_OK);
  }

  static seos_sim::State State() {
    seos_sim::State s;
    EXPECT_TRUE(seos_sim::Load(s));
    return s;
  }
  static seos_sim::Card Card() {
    seos_sim::State s = State();
    return s.readers.empty() ? seos_sim::Card{} : s.readers[0].card;
  }
  static void EditCard(const std::function<void(seos_sim::Card&)>& fn) {
    ASSERT_TRUE(seos_sim::Edit([&](seos_sim::State& s) { fn(s.readers.at(0).card); }));
  }
  static void Fault(const std::string& op, const std::string& exception, int skip = 0, int times = 1) {
    ASSERT_TRUE(seos_sim::Edit([&](seos_sim::State& s) { s.faults.push_back({op, exception, skip, times}); }));
  }

  // The suite's code as the machine setting holds it ("" before first use).
  static std::string MachineCode() {
    vl::RegKey k;
    std::u16string v;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Core\\Cards and Tokens\\Seos", vl::KEY_READ,
                         k) != ERROR_SUCCESS ||
        k.QueryString(u"CardAccessCode", v) != ERROR_SUCCESS)
      return "";
    return vl::U8(v);
  }

  // GetData on a heap copy of rec; checks that the caller's buffer is left as it was and
  // that a new answer is a CoTaskMem block, which it frees.
  static Answer Get(const Bytes& rec) {
    Answer a;
    BYTE* mine = static_cast<BYTE*>(vl::TaggedAlloc(vl::AllocTag::Heap, rec.size() + 1));
    if (!rec.empty()) std::memcpy(mine, rec.data(), rec.size());
    DATA_BLOB blob{DWORD(rec.size()), rec.empty() ? nullptr : mine};
    const DATA_BLOB before = blob;
    a.hr = get_(&blob);
    EXPECT_EQ(Bytes(mine, mine + rec.size()), rec) << "the caller's bytes changed";
    a.replaced = blob.pbData != before.pbData || blob.cbData != before.cbData;
    if (a.replaced) {
      EXPECT_EQ(vl::TaggedTagOf(blob.pbData), vl::AllocTag::CoTaskMem);
      a.raw.assign(blob.pbData, blob.pbData + blob.cbData);
      CoTaskMemFree(blob.pbData);
      CVLAsnSequence seq;
      EXPECT_TRUE(seq.Decode(a.raw.data(), DWORD(a.raw.size())));
      for (DWORD i = 0; i < seq.Count(); ++i) a.items.emplace_back(seq.Item(i)->pbData, seq.Item(i)->pbData + seq.Item(i)->cbData);
    }
    vl::TaggedFree(vl::AllocTag::Heap, mine);
    return a;
  }
  static HRESULT Put(const Bytes& rec) {
    Bytes copy = rec;
    DATA_BLOB blob{DWORD(copy.size()), copy.empty() ? nullptr : copy.data()};
    HRESULT hr = put_(&blob);
    EXPECT_EQ(blob.pbData, copy.empty() ? nullptr : copy.data());
    EXPECT_EQ(copy, rec);
    return hr;
  }

  // The wrapper's trace file and its texts ("U:text" for text records, ">:name" for
  // scope opens, "E:..." for errors).
  static std::vector<std::string> TraceTexts() {
    std::vector<std::string> out;
    std::error_code ec;
    VLTraceNS::TraceKey key;
    if (VLTraceNS::LoadTraceKey(key) != S_OK) return out;
    for (const auto& e : std::filesystem::directory_iterator(vl::paths::LogDir(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("vlactivid") == std::string::npos || name.find(".trc3") == std::string::npos) continue;
      VLTraceNS::Trc3File f;
      VLTraceNS::ReadTrc3File(e.path().string(), key, f);
      for (const auto& r : f.records) out.push_back(std::string(1, r.kind) + ":" + r.text);
    }
    return out;
  }
  static size_t TraceMark() { return TraceTexts().size(); }
  static std::vector<std::string> TraceSince(size_t mark) {
    std::vector<std::string> all = TraceTexts();
    return std::vector<std::string>(all.begin() + std::min(mark, all.size()), all.end());
  }
  // Whether the texts hold each of wanted in that order (others may come between).
  static bool InOrder(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
    size_t i = 0;
    for (const std::string& t : texts)
      if (i < wanted.size() && t == "U:" + wanted[i]) ++i;
    return i == wanted.size();
  }
  static bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), "U:" + text) != texts.end();
  }

  static inline vltest::PrivateRoot* root_ = nullptr;
  static inline void* module_ = nullptr;
  static inline PFN_VLActivIdInit init_ = nullptr;
  static inline PFN_VLActivIdTerm term_ = nullptr;
  static inline PFN_VLActivIdAnalyzeCard analyze_ = nullptr;
  static inline PFN_VLActivIdGetData get_ = nullptr;
  static inline PFN_VLActivIdPutData put_ = nullptr;
};
