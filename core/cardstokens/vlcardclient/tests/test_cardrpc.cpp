// RpcvlcardclientImpl end to end: the card engine as a child process with the simulated
// providers and the host component registered by vlregsvr, clients as separate processes
// calling the table's stubs; the host component's listener and record in this process.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cardstokens/vlcardsvc/src/engine.h"
#include "cardstokens/vlcardsvc/tests/simcards/simclient.h"
#include "vlcardclient/rpcvlcardclient.h"
#include "vlcommon/asn.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/module.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/rpc.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltest/simcards.h"
#include "vltest/wait.h"

namespace {

namespace r = vlcardclient::rpc;
using Bytes = std::vector<BYTE>;

// Session id that every process in these tests gets through VL_SESSION_ID; it ends the endpoint
// names, as in vlcardsvcSystem4.
constexpr int kSession = 4;

// Turns hex text into bytes, two digits per byte. "-" is the peers' mark for no data and gives an
// empty vector, and an odd trailing digit is dropped, so "abc" gives the single byte 0xab. A pair
// that is not hex makes std::stoul throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// Inverse of FromHex in lowercase: {0x0c, 0x0d} gives "0c0d", and an empty vector gives "-" so
// that it can stand as a command argument.
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (BYTE x : b) out += {d[x >> 4], d[x & 15]};
  return out.empty() ? "-" : out;
}
// Formats an HRESULT as eight uppercase hex digits, E_INVALIDARG as "80070057", the same form as
// the peers' "00000000" replies; here it only labels trace output.
std::string HrText(HRESULT hr) {
  char b[16];
  snprintf(b, sizeof b, "%08X", static_cast<unsigned>(hr));
  return b;
}

TEST(CardRpcStatusWord, BothWays) {
  struct Case {
    HRESULT hr;
    uint32_t word;
  } cases[] = {
      {S_OK, 0x00FE0000u},          {S_FALSE, 0x00FE0001u},         {E_UNEXPECTED, 0x80FEFFFFu},
      {E_INVALIDARG, 0x80070057u},  {SCARD_E_NO_SMARTCARD, 0x8010000Cu}, {E_NOTIMPL, 0x80FE4001u},
  };
  // Each case is checked three ways: HRESULT to wire word, word back to HRESULT, and a word passed
  // in as an HRESULT coming out unchanged, so converting twice never alters a value.
  for (const Case& c : cases) {
    SCOPED_TRACE(HrText(c.hr));
    EXPECT_EQ(r::StatusFromHResult(c.hr), c.word);
    EXPECT_EQ(r::HResultFromStatus(c.word), c.hr);
    EXPECT_EQ(r::StatusFromHResult(static_cast<HRESULT>(c.word)), c.word);  // a word stays a word
  }
  // RPC run-time statuses have no facility.
  EXPECT_EQ(r::HResultFromStatus(RPC_S_SERVER_UNAVAILABLE), static_cast<HRESULT>(0x800706BA));
  // A zero status, the RPC run time's success, reads as S_OK and not as an error.
  EXPECT_EQ(r::HResultFromStatus(0), S_OK);
  EXPECT_EQ(vl::rpc::ValidateInterface(r::Interface()), ERROR_SUCCESS);
  // System endpoints are named by session alone; user endpoints sit under a folder named after the
  // user's uid, here 1000.
  EXPECT_EQ(r::EndpointName(true, 3, 0), "vlcardsvcSystem3");
  EXPECT_EQ(r::EndpointName(false, 1, 1000), "u1000/vlcardsvcUser1");
}

TEST(CardRpcCallers, WhoAnEngineServes) {
  const uid_t system = vl::paths::SystemUid();
  // The user uid only has to differ from the system account's, so 1001 is picked when the system
  // account is itself 1000.
  const uid_t user = system == 1000 ? 1001 : 1000;
  auto token = [](uid_t uid, uint32_t session, bool anonymous = false) {
    vl::sec::Token t;
    t.uid = uid;
    t.sessionId = session;
    t.anonymous = anonymous;
    return t;
  };
  struct Case {
    const char* what;
    vl::sec::Token caller;
    bool systemEngine;
    bool allowed;
  } cases[] = {
      {"system account, system engine", token(system, 0), true, true},
      {"a user, system engine", token(user, 5), true, false},
      {"system account, user engine", token(system, 0), false, true},
      {"the user in its session", token(user, 5), false, true},
      {"the user in another session", token(user, 6), false, false},
      {"another user in the session", token(user + 1, 5), false, false},
      {"anonymous", token(user, 5, true), false, false},
      {"no Unix identity", token(static_cast<uid_t>(-1), 5), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A system engine gets the system uid as its owner and a user engine the test user, both in
    // session 5, so each case varies only the caller's token.
    EXPECT_EQ(r::CallerAllowed(&c.caller, c.systemEngine, c.systemEngine ? system : user, 5), c.allowed);
  }
  // A missing token is refused rather than taken for the system account.
  EXPECT_FALSE(r::CallerAllowed(nullptr, true, system, 0));
}

// One client command's parsed answer; hr starts as E_FAIL so that a reply that cannot be parsed
// counts as a failure.
struct Reply {
  HRESULT hr = E_FAIL;
  uint32_t status = 0;
  Bytes data;
};

// Drives one client peer process that binds to an engine endpoint and calls the RPC stubs on
// command; each command is a line to the peer, and the answer is the first reply line with the
// given prefix.
class Client {
 public:
  explicit Client(vltest::PeerOptions opts = {}) : peer_(VL_CARDCLIENT_PEER, {}, std::move(opts)) {}
  pid_t Pid() { return peer_.Pid(); }
  // Binds to this session's system engine; the server uid defaults to the test's own effective
  // uid, the account that StartEngine runs the engine under. Returns the peer's HRESULT text,
  // "00000000" on success.
  std::string Bind(uid_t serverUid = geteuid()) {
    return BindTo("vlcardsvcSystem" + std::to_string(kSession), serverUid);
  }
  std::string BindTo(const std::string& endpoint, uid_t serverUid) {
    return peer_.Ask("bind " + endpoint + " " + std::to_string(serverUid), "hr ");
  }
  Reply Do(const std::string& cmd) {
    Reply out;
    std::istringstream in(peer_.Ask(cmd, "hr "));
    std::string hr, st, word, hex;
    in >> hr >> st >> word >> hex;
    // The reply's first token is the HRESULT and its third the status word, both in hex; the
    // second is skipped and the fourth is the data block in hex, "-" for none. Missing tokens fall
    // back to E_FAIL and word 0.
    out.hr = static_cast<HRESULT>(std::stoul(hr.empty() ? "80004005" : hr, nullptr, 16));
    out.status = static_cast<uint32_t>(std::stoul(word.empty() ? "0" : word, nullptr, 16));
    out.data = FromHex(hex);
    return out;
  }
  // The raw status word of every procedure.
  std::vector<std::string> All() {
    // One token per procedure in procedure-number order, which the refusal test indexes by opnum.
    std::istringstream in(peer_.Ask("all", "all "));
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }

 private:
  vltest::PeerProcess peer_;
};

// Runs the engine as a child process; each test registers everything the engine loads, and the
// test itself decides when the engine starts.
class CardRpc : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The session id names the endpoint and must be set before anything reads it.
    setenv("VL_SESSION_ID", std::to_string(kSession).c_str(), 1);
    // Caches are dropped here and again after registration, so this process reads the registry
    // entries that the child registrars wrote.
    vltest::ResetProcessCaches();
    // The engine registers itself first; a nonzero exit fails the test before any provider is set
    // up.
    vltest::PeerProcess reg(VL_CARDSVC, {"/RegServer"}, In());
    ASSERT_EQ(reg.Wait(30000), 0);
    // The simulated providers register from inside this process, then vlregsvr registers the card
    // client's host component in a separate process.
    vl::Module sim;
    ASSERT_EQ(vl::LoadModule(VL_SIMCARDS, sim), S_OK);
    void* fn = nullptr;
    ASSERT_EQ(sim.GetProc("DllRegisterServer", &fn), S_OK);
    ASSERT_EQ(reinterpret_cast<PFN_DllRegisterServer>(fn)(), S_OK);
    vltest::PeerProcess regsvr(VL_REGSVR, {VL_CARDCLIENT}, In());
    ASSERT_EQ(regsvr.Wait(30000), 0);
    vltest::ResetProcessCaches();
  }
  void TearDown() override {
    // StopEngine does nothing when the test never started an engine.
    StopEngine();
    unsetenv("VL_SESSION_ID");
    RootTest::TearDown();
  }
  // Options for a peer in the test's session. A uid of -1 keeps the test's own account; any other
  // uid runs the peer as that user.
  static vltest::PeerOptions In(uid_t uid = static_cast<uid_t>(-1)) {
    vltest::PeerOptions o;
    if (uid != static_cast<uid_t>(-1)) o = vltest::PeerOptions::AsUser(uid, uid);
    o.env = {{"VL_SESSION_ID", std::to_string(kSession)}};
    return o;
  }
  // The engine signals its endpoint's named start event once it is up; only then is the remote
  // control of its simulated providers attached, by the engine's pid.
  void StartEngine() {
    engine_.emplace(VL_CARDSVC, std::vector<std::string>{}, In());
    ASSERT_TRUE(vltest::WaitFor([&] {
      auto ev = vl::NamedEvent::Open(vl::W("vlcardsvcSystem" + std::to_string(kSession) + "_StartEvent"),
                                     vl::NamedAccess::Wait);
      return ev && ev->IsSignalled();
    }));
    sim_.emplace(engine_->Pid());
    ASSERT_TRUE(sim_->Ready());
  }
  void StopEngine() {
    if (!engine_) return;
    // SIGTERM must end the engine with exit code 0 within 30 seconds; the provider remote is
    // dropped before the process handle.
    kill(engine_->Pid(), SIGTERM);
    EXPECT_EQ(engine_->Wait(30000), 0);
    sim_.reset();
    engine_.reset();
  }
  // A command to the engine's simulated providers; its answer.
  std::string Sim(const std::string& json) {
    const std::string out = sim_->Do(json);
    // A reply that lacks "ok":true fails the test without stopping it, and the message carries
    // both the command and the reply.
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << json << " -> " << out;
    return out;
  }
  // Event 1 connects the reader and event 3 presents the card, the codes a subscriber later
  // receives as "1 R1" and "3 R1"; an empty card name leaves the reader empty. The drain is sent
  // after both events.
  void Present(const std::string& reader, const std::string& card) {
    Sim(R"({"op":"fire","event":1,"reader":")" + reader + "\"}");
    if (!card.empty()) Sim(R"({"op":"fire","event":3,"reader":")" + reader + R"(","card":")" + card + "\"}");
    Sim(R"({"op":"drain"})");
  }
  // Calls into card objects so far.
  int CardCalls() {
    const std::string h = Sim(R"({"op":"history"})");
    int n = 0;
    // Counts each "m":"card. entry in the provider history; resuming the search at at + 1 counts
    // every match once. Tests compare two counts to show that a step made no card call.
    for (size_t at = h.find("\"m\":\"card."); at != std::string::npos; at = h.find("\"m\":\"card.", at + 1)) ++n;
    return n;
  }
  // The card the tests share: attributes 3, an eight-byte UID, PIN 1234, an RSA key, an item Item
  // holding aabb and an item Nothing holding no bytes.
  void SmartCard() {
    Sim(R"({"op":"card","name":"Sim Smart Card","attrs":3,"uid":"0102030405060708","pin":"1234","rsa":true,)"
        R"("data":{"Item":"aabb","Nothing":""}})");
  }

  std::optional<vltest::PeerProcess> engine_;
  std::optional<vltest::SimCardsRemote> sim_;
};

TEST_F(CardRpc, RepliesOfTheEngineQueries) {
  StartEngine();
  Client c;
  ASSERT_EQ(c.Bind(), "00000000");
  // No readers: the list is the count 0 alone.
  Reply none = c.Do("readers");
  EXPECT_EQ(none.status, 0x00FE0000u);
  CVLAsnSequence seq;
  ASSERT_TRUE(seq.Decode(none.data.data(), static_cast<DWORD>(none.data.size())));
  int32_t count = -1;
  seq.ReadInt(count);
  EXPECT_EQ(count, 0);
  // With no readers the sequence holds the count alone, one element.
  EXPECT_EQ(seq.Count(), 1u);
  SmartCard();
  // A second card of type 4 with an empty label; R3 below gets a reader with no card.
  Sim(R"({"op":"card","name":"Sim Prox Card","type":4,"attrs":2,"label":""})");
  Present("R1", "Sim Smart Card");
  Present("R2", "Sim Prox Card");
  Present("R3", "");
  Reply two = c.Do("readers");
  ASSERT_TRUE(seq.Decode(two.data.data(), static_cast<DWORD>(two.data.size())));
  std::u16string first, second;
  // The count of 3 includes R3, which has no card; only the first two names are read.
  seq.ReadInt(count).ReadString(first).ReadString(second);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(first, u"R1");
  EXPECT_EQ(second, u"R2");
  // UTF-16 bytes of the card name: 14 characters at 2 bytes each, 28 bytes, the name at the tail
  // of a card info block.
  const std::string sim = Hex(Bytes(reinterpret_cast<const BYTE*>(u"Sim Smart Card"),
                                    reinterpret_cast<const BYTE*>(u"Sim Smart Card") + 28));
  // Each row gives a command and the HRESULT, wire word and data size it must produce. R1's block
  // is 84 fixed bytes, the 28-byte name and a 2-byte terminator, 114 in all; R2's empty label
  // leaves 84 + 2 = 86.
  struct Case {
    const char* cmd;
    HRESULT hr;
    uint32_t status;
    size_t size;  // of the reply's block
  } cases[] = {
      {"cardinfo R1 1", S_OK, 0x00FE0000u, 84 + 28 + 2},
      {"cardinfo R2 1", S_OK, 0x00FE0000u, 86},  // the card names itself ""
      {"cardinfo R3 1", SCARD_E_NO_SMARTCARD, 0x8010000Cu, 0},
      {"cardinfo Nowhere 1", SCARD_E_UNKNOWN_READER, 0x80100009u, 0},
      {"cardinfo R1 3", E_INVALIDARG, 0x80070057u, 0},
      {"readerinfo R1 1", S_OK, 0x00FE0000u, 12},
      {"readerinfo R1 0", E_INVALIDARG, 0x80070057u, 0},
      {"inserted R1", S_OK, 0x00FE0000u, 0},
      {"inserted R3", SCARD_E_NO_SMARTCARD, 0x8010000Cu, 0},
      {"inserted Nowhere", SCARD_E_UNKNOWN_READER, 0x80100009u, 0},
      {"addprovider {6B1E9A30-2F4C-4E8A-9D61-5A7C3B2E1F01}", S_OK, 0x00FE0000u, 0},  // loaded: S_FALSE
      {"unsubscribe 0", E_INVALIDARG, 0x80070057u, 0},
      {"unsubscribe 77", S_OK, 0x00FE0000u, 0},
      {"encrypt R1 1234 -", E_INVALIDARG, 0x80070057u, 0},
      {"get R1 Nothing 0 -", SCARD_E_UNSUPPORTED_FEATURE, 0x80100022u, 0},  // the card answered no bytes
      {"process Empty R1 0 -", S_OK, 0x00FE0000u, 0},
  };
  // Every failing row expects an empty block.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cmd);
    Reply got = c.Do(k.cmd);
    EXPECT_EQ(got.hr, k.hr);
    EXPECT_EQ(got.status, k.status);
    EXPECT_EQ(got.data.size(), k.size);
  }
  Reply info = c.Do("cardinfo R1 1");
  ASSERT_EQ(info.data.size(), 114u);
  VL_CARDINFO ci;
  // The fixed part is read as a VL_CARDINFO from the block's start; the UID is the
  // 0102030405060708 and the attributes the 3 that SmartCard configured.
  memcpy(&ci, info.data.data(), sizeof ci);
  EXPECT_EQ(ci.ulVersion, 1u);
  EXPECT_EQ(ci.ulAttributes, 3u);
  EXPECT_EQ(Hex(Bytes(ci.UID, ci.UID + 8)), "0102030405060708");
  // From offset 84 on come the name's 28 bytes and then 0000 as its terminator.
  EXPECT_EQ(Hex(Bytes(info.data.begin() + 84, info.data.end())), sim + "0000");
}

TEST_F(CardRpc, CardDataSignatureAndPinChange) {
  StartEngine();
  SmartCard();
  Present("R", "Sim Smart Card");
  Client c;
  ASSERT_EQ(c.Bind(), "00000000");
  Reply id = c.Do("get R CardID 0 -");
  EXPECT_EQ(id.status, 0x00FE0000u);
  // The CardID block is the 8 UID bytes followed by 112 zero hex digits, 56 zero bytes, 64 bytes
  // in all.
  EXPECT_EQ(Hex(id.data), "0102030405060708" + std::string(112, '0'));
  // A signature under the PIN verifies with the card's certificate.
  Reply cert = c.Do("get R Certificate 0 -");
  ASSERT_EQ(cert.hr, S_OK);
  const Bytes message = {1, 2, 3, 4, 5};
  Reply sig = c.Do("sign R 1234 " + Hex(message));
  ASSERT_EQ(sig.hr, S_OK);
  // d2i_X509 advances the pointer it is given past the DER, so it gets a copy rather than the
  // vector's own data pointer.
  const BYTE* p = cert.data.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.data.size()));
  ASSERT_TRUE(x);
  // X509_get0_pubkey keeps ownership with the certificate, so only the certificate and the digest
  // context are freed.
  EVP_PKEY* key = X509_get0_pubkey(x);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The signature must verify as SHA-256 over the five raw message bytes with the certificate's
  // key.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data.data(), sig.data.size(), message.data(), message.size()), 1);
  EVP_MD_CTX_free(ctx);
  X509_free(x);
  // A wrong PIN comes back as the card's SCARD_W_WRONG_CHV.
  EXPECT_EQ(c.Do("sign R 9999 " + Hex(message)).hr, SCARD_W_WRONG_CHV);
  // An empty old PIN is checked by the card, and the new PIN is cached nowhere.
  Reply change = c.Do("change R - 5678");
  EXPECT_EQ(change.hr, SCARD_W_WRONG_CHV);
  // A smart-card error travels as its HRESULT unchanged, as SCARD_E_NO_SMARTCARD does in the
  // status table.
  EXPECT_EQ(change.status, static_cast<uint32_t>(SCARD_W_WRONG_CHV));
  // An empty new PIN is rejected as an invalid argument, unlike an empty old PIN.
  EXPECT_EQ(c.Do("change R 1234 -").hr, E_INVALIDARG);
  EXPECT_EQ(c.Do("change R 1234 5678").hr, S_OK);
  Reply pin = c.Do("get R Pin 0 -");
  // After the change, reading a Pin item fails and returns no bytes.
  EXPECT_NE(pin.hr, S_OK);
  EXPECT_TRUE(pin.data.empty());
  // Only the new PIN signs now.
  EXPECT_EQ(c.Do("sign R 5678 " + Hex(message)).hr, S_OK);
  // Written data is read back from the cache.
  EXPECT_EQ(c.Do("put R Item 0c0d - 0").hr, S_OK);
  const int before = CardCalls();
  EXPECT_EQ(Hex(c.Do("get R Item 0 -").data), "0c0d");
  // Equal counts show that the read made no call into the card object.
  EXPECT_EQ(CardCalls(), before);
}

TEST_F(CardRpc, OtherAccountsAreRefusedByEveryProcedure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a second uid";
  StartEngine();
  SmartCard();
  Present("R", "Sim Smart Card");
  // The system account passes.
  Client system;
  ASSERT_EQ(system.Bind(), "00000000");
  EXPECT_EQ(system.Do("inserted R").hr, S_OK);
  const int before = CardCalls();
  // kNobody runs this client under another account; its bind still succeeds, so any refusal comes
  // from the procedures themselves.
  Client other(In(vltest::kNobody));
  ASSERT_EQ(other.Bind(), "00000000");
  const std::vector<std::string> words = other.All();
  ASSERT_EQ(words.size(), r::kProcedureCount);
  // The word of every procedure is 80070005, E_ACCESSDENIED.
  for (uint32_t op = 0; op < r::kProcedureCount; ++op) EXPECT_EQ(words[op], "80070005") << "opnum " << op;
  // None of the refused calls reached a card object.
  EXPECT_EQ(CardCalls(), before);
  // The provider's store still reports three tries for the card after the refused calls.
  EXPECT_NE(Sim(R"({"op":"store","name":"Sim Smart Card"})").find("\"tries\":3"), std::string::npos);
}

TEST_F(CardRpc, PinsStayOutOfTheTrace) {
  // Tracing is switched on in the registry before the engine starts, with trace files under the
  // test root.
  vl::RegKey trace;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", vl::KEY_ALL_ACCESS, trace),
            ERROR_SUCCESS);
  ASSERT_EQ(trace.SetDword(u"DoTrace", 1), ERROR_SUCCESS);
  const std::string dir = root_ + "/var/log/veltrane";
  ASSERT_EQ(trace.SetString(u"TracePath", vl::W(dir)), ERROR_SUCCESS);
  StartEngine();
  // PINs no number in a trace line can hold.
  Sim(R"({"op":"card","name":"Sim Smart Card","attrs":3,"pin":"Qx7Zp","rsa":true,"data":{"Item":"aabb"}})");
  Present("R", "Sim Smart Card");
  {
    // The client lives only in this block, so it is gone before the engine stops.
    Client c;
    ASSERT_EQ(c.Bind(), "00000000");
    // Each call carries a PIN: the right one for signing and reading, an old and a new one for a
    // change, and a failing change with two PINs never set.
    EXPECT_EQ(c.Do("sign R Qx7Zp 01").hr, S_OK);
    EXPECT_EQ(c.Do("get R Item 0 Qx7Zp").hr, S_OK);
    EXPECT_EQ(c.Do("change R Qx7Zp Wv3Yk").hr, S_OK);
    EXPECT_EQ(c.Do("change R Mt9Rb Jn4Hs").hr, SCARD_W_WRONG_CHV);
  }
  // The engine is stopped before its trace files are read.
  StopEngine();
  std::string files;
  // Only files ending in .trc3 are passed to the trace tool, each quoted.
  for (const std::string& f : vltest::ListDir(dir))
    if (f.size() > 5 && f.substr(f.size() - 5) == ".trc3") files += " '" + dir + "/" + f + "'";
  ASSERT_FALSE(files.empty());
  std::string text;
  // stderr is merged so that the tool's errors land in the text and show in the failure message.
  FILE* p = popen(("'" + std::string(VL_VLTRACE) + "'" + files + " 2>&1").c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  pclose(p);
  // The trace must contain the sign call and the engine's processing, so a missing PIN means it
  // was left out, not that nothing was written.
  EXPECT_NE(text.find("Rpc::SCE_SignData"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("CVLCEngine::ProcessData()"), std::string::npos);
  // None of the four PINs may appear, right or wrong, old or new.
  for (const char* pin : {"Qx7Zp", "Wv3Yk", "Mt9Rb", "Jn4Hs"}) EXPECT_EQ(text.find(pin), std::string::npos) << pin;
}

// ---- the host component in this process -------------------------------------------------

class HostComponent : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    setenv("VL_SESSION_ID", std::to_string(kSession).c_str(), 1);
    vltest::ResetProcessCaches();
    // The card client module is loaded into this process with every symbol resolved at once.
    module_ = dlopen(VL_CARDCLIENT, RTLD_NOW);
    ASSERT_TRUE(module_);
  }
  void TearDown() override {
    unsetenv("VL_SESSION_ID");
    RootTest::TearDown();
  }
  // Calls an exported function that takes no arguments, such as DllRegisterServer.
  HRESULT Call(const char* name) { return reinterpret_cast<HRESULT (*)()>(dlsym(module_, name))(); }
  // Builds a host object through the module's class factory; if no factory comes back, the result
  // is an empty pointer.
  vl::ComPtr<IVLRpcCardServer> Host() {
    using Get = HRESULT (*)(REFCLSID, REFIID, void**);
    vl::ComPtr<IClassFactory> f;
    EXPECT_EQ(reinterpret_cast<Get>(dlsym(module_, "DllGetClassObject"))(CLSID_CVLCardRpcHost, vl::IidOf<IClassFactory>(),
                                                                       reinterpret_cast<void**>(f.GetAddressOf())),
              S_OK);
    vl::ComPtr<IVLRpcCardServer> host;
    if (f) f->CreateInstance(nullptr, vl::IidOf<IVLRpcCardServer>(), reinterpret_cast<void**>(host.GetAddressOf()));
    return host;
  }
  // Caches are reset first so each read sees registry changes made since the last one; a missing
  // key or value gives an empty string.
  static std::u16string Value(const char16_t* name) {
    vltest::ResetProcessCaches();
    std::u16string v;
    vl::RegKey k;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, VL_CARD_RDP_KEY, vl::KEY_READ, k) == ERROR_SUCCESS) k.QueryString(name, v);
    return v;
  }
  void* module_ = nullptr;  // kept loaded: its listener is the process's
};

TEST_F(HostComponent, RegistrationRecord) {
  ASSERT_EQ(Call("DllRegisterServer"), S_OK);
  // Registering a second time still succeeds and leaves a single record.
  ASSERT_EQ(Call("DllRegisterServer"), S_OK);
  EXPECT_EQ(Value(u"Id"), u"{58F91793-63C8-4DF9-868D-B52B7C365919}");
  EXPECT_NE(Value(u"Path").find(u"libvlcardclient.so"), std::u16string::npos);
  EXPECT_EQ(Value(u"Vendor"), u"Veltrane");
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, VL_CARD_RDP_KEY, vl::KEY_READ, k), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    std::u16string n;
    if (k.EnumValue(i, n) != ERROR_SUCCESS) break;
    names.push_back(n);
  }
  // Exactly three values: Id, Path and Vendor.
  EXPECT_EQ(names.size(), 3u);
  // No class key.
  vl::RegKey cls;
  EXPECT_NE(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{58F91793-63C8-4DF9-868D-B52B7C365919}",
                             vl::KEY_READ, cls),
            ERROR_SUCCESS);
  // A record of another class stays.
  vl::RegKey w;
  // Another class's Id is written over the record; unregistering must then leave both Id and Path
  // in place.
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, VL_CARD_RDP_KEY, vl::KEY_ALL_ACCESS, w), ERROR_SUCCESS);
  ASSERT_EQ(w.SetString(u"Id", u"{00000000-1111-2222-3333-444444444444}"), ERROR_SUCCESS);
  EXPECT_EQ(Call("DllUnregisterServer"), S_OK);
  EXPECT_EQ(Value(u"Id"), u"{00000000-1111-2222-3333-444444444444}");
  EXPECT_NE(Value(u"Path"), u"");
  // Its own goes; the key stays.
  ASSERT_EQ(Call("DllRegisterServer"), S_OK);
  EXPECT_EQ(Call("DllUnregisterServer"), S_OK);
  EXPECT_EQ(Value(u"Id"), u"");
  EXPECT_EQ(Value(u"Path"), u"");
  vl::RegKey still;
  EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, VL_CARD_RDP_KEY, vl::KEY_READ, still), ERROR_SUCCESS);
}

// The engine object of this process, handed out by a class object the managers find.
class EngineFactory : public vl::ComClass<EngineFactory, IClassFactory> {
 public:
  // Not owned: the test's ComPtr keeps the engine alive, and the pointer must be set before any
  // CreateInstance.
  IUnknown* engine = nullptr;
  // Every request hands out the same engine through QueryInterface instead of making a new object.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return engine->QueryInterface(iid, ppv);
  }
  // Lock counts are ignored; the object lives as long as the test holds its reference.
  HRESULT LockServer(BOOL) override { return S_OK; }
};

TEST_F(HostComponent, ListenerStartStopAndDrain) {
  vltest::SimCards sim(VL_SIMCARDS);
  ASSERT_TRUE(sim.Ok());
  sim.Op("reset");
  sim.Op("card", {{"name", "Sim Smart Card"}, {"attrs", 2}, {"data", [] {
                     Json::Value d;
                     d["Item"] = "aabb";
                     return d;
                   }()}});
  // RTLD_NOLOAD only finds the simulated providers' library if SimCards has already loaded it, and
  // returns null otherwise.
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(dlopen(VL_SIMCARDS, RTLD_NOW | RTLD_NOLOAD), "DllRegisterServer"));
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg(), S_OK);
  // The host component is registered so the engine finds its listener while it initialises.
  ASSERT_EQ(Call("DllRegisterServer"), S_OK);
  vl::ComPtr<IVLCEngine> engine;
  ASSERT_EQ(vl::CreateComInstance<vlcardsvc::CVLCEngine>(nullptr, vl::IidOf<IVLCEngine>(),
                                                         reinterpret_cast<void**>(engine.GetAddressOf())),
            S_OK);
  vl::ComObject<EngineFactory>* factory = nullptr;
  ASSERT_EQ(vl::ComObject<EngineFactory>::CreateInstance(&factory), S_OK);
  // The extra reference is the test's own, dropped by the Release at the end.
  factory->AddRef();
  factory->engine = engine.Get();
  DWORD cookie = 0;
  // In-process requests for CLSID_VLCEngine now reach this factory, so they get the test's engine.
  ASSERT_EQ(CoRegisterClassObject(CLSID_VLCEngine, static_cast<IClassFactory*>(factory), CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // The engine starts the listener as it initialises.
  ASSERT_EQ(engine->InitEngine(), S_OK);
  // A second listener of the same endpoint is refused.
  EXPECT_EQ(Host()->StartListening(), HRESULT_FROM_WIN32(RPC_S_ALREADY_LISTENING));
  sim.Fire(VL_eCE_READER_CONNECTED, "R");
  sim.Fire(VL_eCE_CARD_PRESENTED, "R", "Sim Smart Card");
  Client held;
  ASSERT_EQ(held.Bind(), "00000000");
  EXPECT_EQ(held.Do("inserted R").hr, S_OK);
  // A call held at the card's gate keeps the stop waiting until it has finished.
  sim.Op("gate", {{"method", "card.GetData"}});
  // The call runs on its own thread because it blocks at the gate until the gate is opened.
  std::thread call([&] {
    Reply got = held.Do("get R Item 0 -");
    EXPECT_EQ(got.hr, S_OK);
    EXPECT_EQ(Hex(got.data), "aabb");
  });
  // Waiting for one GetData call ensures the held call is inside the card before the stop begins.
  ASSERT_TRUE(vltest::WaitFor([&] { return sim.Count("card.GetData") == 1; }));
  std::atomic<bool> stopped{false};
  // StopListening blocks while the call is held, so it runs on a thread; stopped records when it
  // returns.
  std::thread stop([&] {
    EXPECT_EQ(Host()->StopListening(), S_OK);
    stopped = true;
  });
  // Once new calls are refused the stop is under way; it still waits for the held call.
  Client late;
  ASSERT_EQ(late.Bind(), "00000000");
  // Calls from late are retried until one fails.
  ASSERT_TRUE(vltest::WaitFor([&] { return late.Do("inserted R").hr != S_OK; }));
  EXPECT_FALSE(stopped);
  // Opening the gate lets the held call finish with aabb, after which the stop returns.
  sim.Op("open", {{"method", "card.GetData"}});
  call.join();
  stop.join();
  EXPECT_TRUE(stopped);
  // Stopped: the endpoint can be served again, by this process or another.
  EXPECT_EQ(Host()->StartListening(), S_OK);
  EXPECT_EQ(Host()->StopListening(), S_OK);
  // A second stop after a stop still returns S_OK.
  EXPECT_EQ(Host()->StopListening(), S_OK);
  // The class object is revoked before the engine is released, and the factory's own reference
  // goes last.
  CoRevokeClassObject(cookie);
  engine.Reset();
  factory->Release();
}

TEST_F(CardRpc, ASecondEndpointOwnerGetsDuplicateEndpoint) {
  StartEngine();
  void* module = dlopen(VL_CARDCLIENT, RTLD_NOW);
  ASSERT_TRUE(module);
  using Get = HRESULT (*)(REFCLSID, REFIID, void**);
  vl::ComPtr<IClassFactory> f;
  ASSERT_EQ(reinterpret_cast<Get>(dlsym(module, "DllGetClassObject"))(CLSID_CVLCardRpcHost, vl::IidOf<IClassFactory>(),
                                                                     reinterpret_cast<void**>(f.GetAddressOf())),
            S_OK);
  vl::ComPtr<IVLRpcCardServer> host;
  ASSERT_EQ(f->CreateInstance(nullptr, vl::IidOf<IVLRpcCardServer>(), reinterpret_cast<void**>(host.GetAddressOf())), S_OK);
  // The child engine already owns the endpoint, so this process's host cannot listen there.
  EXPECT_EQ(host->StartListening(), HRESULT_FROM_WIN32(RPC_S_DUPLICATE_ENDPOINT));
  // Stopping a host that never started listening still returns S_OK.
  EXPECT_EQ(host->StopListening(), S_OK);
  // The engine still serves.
  Client c;
  ASSERT_EQ(c.Bind(), "00000000");
  // No reader has been presented in this test, so the unknown-reader answer shows that the call
  // reached the child engine.
  EXPECT_EQ(c.Do("inserted R").hr, SCARD_E_UNKNOWN_READER);
}

// A user's engine listens in the folder the system account made for it and serves that
// user in its own session only.
TEST_F(CardRpc, AUserEngineServesItsUserInItsSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a second uid";
  const uid_t nobody = vltest::kNobody;
  // As root, the folder for nobody's endpoints is made before the engine runs as nobody.
  ASSERT_EQ(vl::rpc::MakeUserEndpointFolder(nobody), ERROR_SUCCESS);
  // The engine, its providers and its listener from where every user can reach them (the
  // checkout may lie in a folder only its owner can enter).
  vltest::StagedProgram staged(VL_CARDSVC, {VL_SIMCARDS, VL_CARDCLIENT});
  ASSERT_TRUE(staged.Ok());
  {
    vl::Module sim;
    // Registration uses the staged copies' paths, so the registry points the engine at files that
    // nobody can load.
    ASSERT_EQ(vl::LoadModule(staged.File(std::filesystem::path(VL_SIMCARDS).filename().string()), sim), S_OK);
    void* fn = nullptr;
    ASSERT_EQ(sim.GetProc("DllRegisterServer", &fn), S_OK);
    ASSERT_EQ(reinterpret_cast<PFN_DllRegisterServer>(fn)(), S_OK);
    vltest::PeerProcess regsvr(VL_REGSVR, {staged.File(std::filesystem::path(VL_CARDCLIENT).filename().string())}, In());
    ASSERT_EQ(regsvr.Wait(30000), 0);
    vltest::ResetProcessCaches();
  }
  // Run from that stage itself: the modules it loads by path need its libraries too.
  vltest::PeerOptions engineOptions = In(nobody);
  // The program is already staged, so the peer runs it where it lies.
  engineOptions.stageProgram = false;
  engineOptions.env.emplace_back("LD_LIBRARY_PATH", staged.LibraryPath());
  vltest::PeerProcess engine(staged.Program(), {}, engineOptions);
  // The user form of the endpoint name, u<uid>/vlcardsvcUser4; the engine counts as up once its
  // socket file exists.
  const std::string endpoint = "u" + std::to_string(nobody) + "/vlcardsvcUser" + std::to_string(kSession);
  ASSERT_TRUE(vltest::WaitFor([&] {
    struct stat st {};
    return lstat(vl::rpc::EndpointPath(endpoint).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  // The engine tells callers' sessions by the session table's processes.
  Client user(In(nobody)), other(In(nobody));
  // A session table entry for nobody, connected and active, listing one process.
  auto session = [&](DWORD id, pid_t pid) {
    vl::session::SessionInfo s;
    s.id = id;
    s.uid = nobody;
    s.connected = s.active = true;
    s.pids = {pid};
    return s;
  };
  // The user's process sits in session 4, the engine's own, and the other client's in session 5
  // under the same uid.
  ASSERT_EQ(vl::session::WriteSessionTable({session(kSession, user.Pid()), session(kSession + 1, other.Pid())}),
            ERROR_SUCCESS);
  ASSERT_EQ(user.BindTo(endpoint, nobody), "00000000");
  EXPECT_EQ(user.Do("readers").status, 0x00FE0000u);
  // The same user from another session is refused.
  ASSERT_EQ(other.BindTo(endpoint, nobody), "00000000");
  // Same uid from another session: the access-denied word.
  EXPECT_EQ(other.Do("readers").status, 0x80070005u);
  kill(engine.Pid(), SIGTERM);
  EXPECT_EQ(engine.Wait(30000), 0);
}

// A subscriber process (tests/subscriber.cpp): "code reader" per event.
class Subscriber {
 public:
  Subscriber() : p_(VL_SUBSCRIBER, {}, CardRpcIn()) {}
  // Only the session id is set, so the subscriber runs under the test's own account.
  static vltest::PeerOptions CardRpcIn() {
    vltest::PeerOptions o;
    o.env = {{"VL_SESSION_ID", std::to_string(kSession)}};
    return o;
  }
  // Sends the system endpoint, the server uid, the group, a declared process id and the pid to
  // name as winner; the reply is the HRESULT text followed by the cookie.
  std::string Subscribe(ULONG group, ULONG declared, ULONG winner) {
    return p_.Ask("subscribe vlcardsvcSystem" + std::to_string(kSession) + " " + std::to_string(geteuid()) + " " +
                      std::to_string(group) + " " + std::to_string(declared) + " " + std::to_string(winner),
                  "hr ");
  }
  // Reads the next "ev " line; a reader of "-" leaves the code on its own.
  std::string Next() {
    std::istringstream in(p_.Expect("ev "));
    std::string code, reader;
    in >> code >> reader;
    return reader == "-" ? code : code + " " + reader;
  }
  std::vector<std::string> Next(size_t n) {
    std::vector<std::string> out;
    while (n--) out.push_back(Next());
    return out;
  }
  // The text of the next "winner " line, which is "00000000" once a subscriber has answered an
  // election.
  std::string Winner() { return p_.Expect("winner "); }
  pid_t Pid() { return p_.Pid(); }
  void Kill() { p_.Kill(); }

 private:
  vltest::PeerProcess p_;
};

using Lines = std::vector<std::string>;

TEST_F(CardRpc, SubscriberProcessesGetEventsAndTheElection) {
  // The callback module is registered before the engine starts.
  vltest::PeerProcess reg(VL_REGSVR, {VL_CALLBACK}, In());
  ASSERT_EQ(reg.Wait(30000), 0);
  StartEngine();
  SmartCard();
  Present("R1", "Sim Smart Card");
  Subscriber a;
  // a names its own pid as winner; as the first subscriber it gets cookie 1.
  ASSERT_EQ(a.Subscribe(VL_SUB_GROUP_NORMAL, 0, static_cast<ULONG>(a.Pid())), "00000000 cookie 1");
  // A new subscriber is first sent the readers and cards already present.
  EXPECT_EQ(a.Next(2), (Lines{"1 R1", "3 R1"}));
  // A new card: everyone hears it, a is asked for the winner and names itself.
  Present("R2", "Sim Smart Card");
  EXPECT_EQ(a.Next(3), (Lines{"1 R2", "3 R2", "-1 R2"}));
  EXPECT_EQ(a.Winner(), "00000000");
  // 5 R2 follows the winner's answer.
  EXPECT_EQ(a.Next(), "5 R2");
  // b declares a's process id; it is recorded with its own.
  Subscriber b;
  // Cookies count up by one for each subscriber.
  ASSERT_EQ(b.Subscribe(VL_SUB_GROUP_LOW, static_cast<ULONG>(a.Pid()), 0), "00000000 cookie 2");
  // b's replay holds both readers with their cards but none of the election events.
  EXPECT_EQ(b.Next(4), (Lines{"1 R1", "3 R1", "1 R2", "3 R2"}));
  // a dies: the next delivery marks it dead, and low gets the next card at once.
  a.Kill();
  Sim(R"({"op":"fire","event":4,"reader":"R2"})");
  Sim(R"({"op":"drain"})");
  // Event 4 on R2 reaches b.
  EXPECT_EQ(b.Next(), "4 R2");
  Sim(R"({"op":"fire","event":3,"reader":"R2","card":"Sim Smart Card"})");
  Sim(R"({"op":"drain"})");
  // b gets 3 and then 5 with no -1 between them.
  EXPECT_EQ(b.Next(2), (Lines{"3 R2", "5 R2"}));
  // a's dead record is still in the table; a newcomer of its group that declares a's
  // process id is not taken for a (which would refuse it) and subscribes.
  Subscriber c;
  // c gets cookie 3 and the same replay that b got.
  ASSERT_EQ(c.Subscribe(VL_SUB_GROUP_NORMAL, static_cast<ULONG>(a.Pid()), 0), "00000000 cookie 3");
  EXPECT_EQ(c.Next(4), (Lines{"1 R1", "3 R1", "1 R2", "3 R2"}));
}

}  // namespace
