// Authentication domains, one-time passwords and full-volume-encryption settings from
// client processes against the host in this process: the real policy provider, the fake
// outside services, and callers of other accounts.
#include <dirent.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "clienttest.h"
#include "vlcommon/trc3reader.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/serverinfo.h"

namespace {

using cltest::ClientPeer;

// Registry root for the policies: AddComponents writes both the common-settings value and the
// domain list beneath it before the host components are added.
constexpr char16_t kGpo[] = u"SOFTWARE\\Policies\\Veltrane\\Ostrel";
constexpr uid_t kDaemon = 1;  // an administrator through VL_ADMIN_GROUP

// Every trace text of every module of the test's processes.
std::vector<std::string> TraceTexts() {
  // Reads the log folder afresh on each call and decodes every file whose name contains ".trc3"
  // anywhere with the trace key; a file that fails to decode is skipped. If the folder cannot be
  // opened the result is empty, so Traced then reports false.
  std::vector<std::string> out;
  VLTraceNS::TraceKey key;
  // EXPECT rather than ASSERT, so a missing key is recorded and the loop still runs; the reads
  // with that key then fail and skip their files.
  EXPECT_EQ(VLTraceNS::LoadTraceKey(key), S_OK);
  const std::string dir = vl::paths::LogDir();
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.find(".trc3") == std::string::npos) continue;
      VLTraceNS::Trc3File f;
      if (VLTraceNS::ReadTrc3File(dir + "/" + n, key, f) != S_OK) continue;
      for (const auto& r : f.records) out.push_back(r.text);
    }
    closedir(d);
  }
  return out;
}

// Substring search, so a secret embedded in a longer trace line is still found; each call re-reads
// every file.
bool Traced(const std::string& text) {
  for (const std::string& t : TraceTexts())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// RFC 6238 at a time, from the base-32 key of an enrolment answer.
std::string Totp(const std::string& base32, time_t at) {
  std::string key;
  uint32_t buffer = 0;
  int bits = 0;
  // Base-32 decoding: five bits per character go into buffer, and a byte is taken whenever eight
  // or more are pending. For "MY", M=12 and Y=24 give buffer 12, then 12<<5|24 = 408 with 10 bits,
  // so the byte is (408>>2)&0xFF = 102, 'f', and 2 bits remain. Leftover bits under eight are
  // dropped at the end.
  for (char c : base32) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const char* p = std::strchr(alphabet, c);
    // strchr also matches the terminating null, hence the check on c; padding '=' and lower case
    // are refused as well.
    if (!p || !c) return "bad key";
    buffer = (buffer << 5) | static_cast<uint32_t>(p - alphabet);
    bits += 5;
    if (bits >= 8) {
      key += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  // The 30-second counter is written big-endian into eight bytes: at = 59 gives step 1, so msg is
  // seven zero bytes and then 01.
  uint64_t step = static_cast<uint64_t>(at) / 30;
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i, step >>= 8) msg[i] = static_cast<unsigned char>(step);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), msg, 8, mac, sizeof mac, &len))
    return "no mac";
  // Dynamic truncation: the low nibble of the last byte picks the offset. With the 20 bytes of
  // HMAC-SHA1 the offset is at most 15, so the four bytes read stay inside the MAC. The top bit is
  // masked to keep the value positive.
  const unsigned off = mac[len - 1] & 0x0F;
  const uint32_t bin = ((mac[off] & 0x7Fu) << 24) | (uint32_t{mac[off + 1]} << 16) | (uint32_t{mac[off + 2]} << 8) |
                       mac[off + 3];
  char digits[8];
  // Six digits with leading zeros; the eight-byte buffer holds them and the terminator.
  std::snprintf(digits, sizeof digits, "%06u", bin % 1000000u);
  return digits;
}

// Tracing on for every module that starts from now on, into the root's log folder.
void EnableTracing() {
  // Each ASSERT only returns from this function; callers see the failure through the test's
  // fatal-failure state.
  vl::RegKey tracing;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", vl::KEY_ALL_ACCESS, tracing),
            ERROR_SUCCESS);
  ASSERT_EQ(tracing.SetDword(u"DoTrace", 1), ERROR_SUCCESS);
  ASSERT_EQ(tracing.SetString(u"TracePath", vl::W(vl::paths::LogDir())), ERROR_SUCCESS);
}

class ClientDomainsTest : public cltest::HostProcessTest {
 protected:
  void AddComponents() override {
    // Tracing is switched on first so the components added below start with it.
    EnableTracing();
    vl::RegKey key;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE,
                                 std::u16string(kGpo) + u"\\CommonSettings\\{1750cc24-5adb-4d63-b4a5-9a25c252275a}",
                                 vl::KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    // DisableApps 1 is what later makes the full-volume-encryption domain read as disabled and
    // refuse to be enabled.
    ASSERT_EQ(key.SetDword(u"DisableApps", 1), ERROR_SUCCESS);
    vl::RegKey domains;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, std::u16string(kGpo) + u"\\AuthenticationDomains",
                                 vl::KEY_ALL_ACCESS, domains),
              ERROR_SUCCESS);
    // CORP at 1 makes that domain enabled by policy, so only disabling it is refused.
    ASSERT_EQ(domains.SetDword(u"CORP", 1), ERROR_SUCCESS);
    // Membership of the daemon group is what makes uid 1 (kDaemon) an administrator in the callers
    // tests.
    setenv("VL_ADMIN_GROUP", "daemon", 1);
    AddSystem(u"CServerInfo", CLSID_ServerInfo, vl::paths::ModuleDir() + "/libvlserverinfo.so");
  }
  static std::unique_ptr<ClientPeer> Client(uid_t uid = static_cast<uid_t>(-1)) {
    // EXPECT rather than ASSERT because the function returns a value: a client that failed to
    // start is still handed back, and the test's later answers fail instead.
    auto c = std::make_unique<ClientPeer>(uid);
    EXPECT_TRUE(c->Ready());
    EXPECT_EQ(c->Do("init"), "VLFPInit 0x00000000");
    return c;
  }
  // The recorded calls of the methods named, as "<method> <args>".
  std::vector<std::string> Calls(const std::vector<std::string>& methods) {
    std::vector<std::string> out;
    // The outer loop walks the history, so the result keeps call order, not the order of the names
    // asked for.
    for (const OutsideCall& call : History())
      for (const std::string& m : methods)
        if (call.method == m) out.push_back(call.method + " " + call.args);
    return out;
  }
  static std::string Handle(const std::string& ctxAnswer) {
    EXPECT_EQ(ctxAnswer.rfind("ctx 0x00000000 ", 0), 0u) << ctxAnswer;
    // The handle is the last space-separated token of the answer.
    return ctxAnswer.substr(ctxAnswer.rfind(' ') + 1);
  }
};

TEST_F(ClientDomainsTest, NameListsAreOneBlockOfPointersAndStrings) {
  auto c = Client();
  // A 300-character name must come back whole between its neighbours.
  const std::string longName(300, 'n');
  struct Case {
    std::string scripted;
    std::string answer;
  } cases[] = {
      {"A,B", "2 A|B packed"},
      {"", "0 null"},
      {",x,", "3 |x| packed"},
      {"first," + longName + ",last", "3 first|" + longName + "|last packed"},
  };
  for (const Case& k : cases) {
    fake_->Script("EnumDomains", S_OK, k.scripted, 0);
    fake_->Script("EnumUsers", S_OK, k.scripted, 0);
    EXPECT_EQ(c->Do("domains"), "domains 0x00000000 " + k.answer) << k.scripted;
    EXPECT_EQ(c->Do("domainusers CORP"), "domainusers 0x00000000 " + k.answer) << k.scripted;
  }
  // The domain name given to domainusers reaches the component unchanged.
  EXPECT_EQ(Calls({"EnumUsers"}).back(), "EnumUsers CORP");
  // With the scripts cleared, the component's own answer is a single local domain.
  fake_->Reset();
  // The standalone machine's one domain, enabled by default.
  const std::string one = c->Do("domains");
  const std::string head = "domains 0x00000000 1 ", tail = " packed";
  ASSERT_EQ(one.rfind(head, 0), 0u) << one;
  ASSERT_GT(one.size(), head.size() + tail.size()) << one;
  // The local domain's name is whatever lies between "1 " and " packed".
  const std::string local = one.substr(head.size(), one.size() - head.size() - tail.size());
  EXPECT_EQ(c->Do("domaininfo " + local + " 0"), "domaininfo 0x00000001 1");
  EXPECT_EQ(c->Do("domaininfo ELSEWHERE 0"), "domaininfo 0x8007054B null");
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);  // a leak of a list fails the sanitizer build here
}

TEST_F(ClientDomainsTest, AFailingEnumeratorGivesItsFailureAndNoList) {
  auto c = Client();
  fake_->Script("EnumDomains", S_OK, "A,B,C", 0);
  fake_->Script("EnumUsers", S_OK, "A,B,C", 0);
  struct Case {
    HRESULT next;
    ULONG at;
    const char* answer;
  } cases[] = {
      {E_FAIL, 1, "0x80004005 0 null"},
      {E_OUTOFMEMORY, 0, "0x8007000E 0 null"},
      {S_FALSE, 3, "0x00000000 3 A|B|C packed"},
      {S_FALSE, 1, "0x00000000 1 A packed"},
  };
  for (const Case& k : cases) {
    // EnumNext's status and item count: a failure discards items already fetched, while S_FALSE
    // ends the list after that many items, such as A alone for a count of 1.
    fake_->Script("EnumNext", k.next, "", k.at);
    EXPECT_EQ(c->Do("domains"), std::string("domains ") + k.answer);
    EXPECT_EQ(c->Do("domainusers CORP"), std::string("domainusers ") + k.answer);
  }
  // A domain without a user list, and a component that cannot list.
  fake_->Script("EnumUsers", S_FALSE, "", 0);
  // A domain whose users come back with S_FALSE and nothing else is reported to the caller as a
  // not-found failure with no list.
  EXPECT_EQ(c->Do("domainusers CORP"), "domainusers 0x80070002 0 null");
  fake_->Script("EnumDomains", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "", 0);
  EXPECT_EQ(c->Do("domains"), "domains 0x80070005 0 null");
  // With the fake no longer answering the users interface, the client gets 0x80004003 and no list.
  fake_->Answer(vl::IidOf<IVLAuthDomainUsers>(), false);
  EXPECT_EQ(c->Do("domainusers CORP"), "domainusers 0x80004003 0 null");
}

TEST_F(ClientDomainsTest, ThePolicyFixesADomainsState) {
  auto c = Client();
  fake_->Script("GetDomainStatus", S_OK, "", 0);
  fake_->Script("SetDomainStatus", S_OK, "switched", 0);
  // DisableApps 1: the full-volume-encryption domain is disabled, whatever its case.
  EXPECT_EQ(c->Do("domaininfo fve 0"), "domaininfo 0x00000000 0");
  // Enabling is refused by policy and disabling is forwarded, so the refused call never shows up
  // in Calls below.
  EXPECT_EQ(c->Do("domainset fve 0 1"), "domainset 0x800704EC null");
  EXPECT_EQ(c->Do("domainset fve 0 0"), "domainset 0x00000000 switched");
  // CORP is enabled by policy; A has no policy: its state is the component's, with S_FALSE.
  EXPECT_EQ(c->Do("domainset CORP 0 0"), "domainset 0x800704EC null");
  EXPECT_EQ(c->Do("domainset CORP 0 1"), "domainset 0x00000000 switched");
  // A domain without a policy entry reports the component's own state, here 1, together with
  // S_FALSE.
  fake_->Script("GetDomainStatus", S_OK, "", 1);
  EXPECT_EQ(c->Do("domaininfo A 0"), "domaininfo 0x00000001 1");
  EXPECT_EQ(c->Do("domainset A 0 0"), "domainset 0x00000000 switched");
  EXPECT_EQ(Calls({"SetDomainStatus"}),
            (std::vector<std::string>{"SetDomainStatus fve 0", "SetDomainStatus CORP 1", "SetDomainStatus A 0"}));
  // Level 1: nothing read, nothing changed.
  EXPECT_EQ(c->Do("domaininfo A 1"), "domaininfo 0x00000000 null");
  EXPECT_EQ(c->Do("domainset A 1 1"), "domainset 0x80070057 null");
  EXPECT_EQ(Calls({"SetDomainStatus"}).size(), 3u);
  // A component failure stands, and no message is handed out with it.
  fake_->Script("SetDomainStatus", HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER), "nope", 0);
  // The component's error reaches the caller unchanged, and its text "nope" is dropped.
  EXPECT_EQ(c->Do("domainset A 0 1"), "domainset 0x80070525 null");
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);
}

TEST_F(ClientDomainsTest, OneTimePasswordsOfALiveContext) {
  auto c = Client();
  const std::string h = Handle(c->Do("ctx alice 3"));
  const std::string enrolled = c->Do("otpenroll " + h + " mail");
  const std::string prefix = "otpenroll 0x00000000 otpauth://totp/alice?secret=";
  ASSERT_EQ(enrolled.rfind(prefix, 0), 0u) << enrolled;
  // The key runs from after "secret=" to the first '&'; if no '&' were present, find would return
  // npos and substr would take the rest of the answer.
  const std::string key = enrolled.substr(prefix.size(), enrolled.find('&') - prefix.size());
  // Times taken on both sides of the call, so a password produced just across a 30-second boundary
  // still matches one of them.
  const time_t before = time(nullptr);
  const std::string got = c->Do("otpget " + h + " mail");
  const time_t after = time(nullptr);
  ASSERT_EQ(got.rfind("otpget 0x00000000 ", 0), 0u) << got;
  const std::string password = got.substr(got.rfind(' ') + 1);
  EXPECT_EQ(password.size(), 6u);
  EXPECT_TRUE(password == Totp(key, before) || password == Totp(key, after)) << password;
  EXPECT_EQ(c->Do("otpget " + h + " other"), "otpget 0x80070002 null");
  EXPECT_EQ(c->Do("otpdel " + h + " mail"), "otpdel 0x00000000");
  EXPECT_EQ(c->Do("otpget " + h + " mail"), "otpget 0x80070002 null");
  // A destroyed context: the lookup failure, no string.
  EXPECT_EQ(c->Do("otpenroll " + h + " mail").rfind("otpenroll 0x00000000 ", 0), 0u);
  EXPECT_EQ(c->Do("ctxdestroy " + h), "ctxdestroy 0x00000000");
  EXPECT_EQ(c->Do("otpget " + h + " mail"), "otpget 0x80070002 null");
  EXPECT_EQ(c->Do("otpenroll " + h + " mail"), "otpenroll 0x80070002 null");
  EXPECT_EQ(c->Do("otpdel " + h + " mail"), "otpdel 0x80070002");
  // Null out pointers and handle 0: refused, nothing sent.
  const size_t calls = History().size();
  // Each of the five null out-pointer cases is refused on its own as an invalid argument.
  EXPECT_EQ(c->Do("nullouts " + h), "nullouts 0x80070057 0x80070057 0x80070057 0x80070057 0x80070057");
  // With handle 0 the output is left untouched, and an unchanged history shows no call was
  // forwarded.
  EXPECT_EQ(c->Do("otpget 0 mail"), "otpget 0x80070057 untouched");
  EXPECT_EQ(History().size(), calls);
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);
  // The secrets reached no trace and no record of calls.
  EXPECT_FALSE(Traced(key));
  EXPECT_FALSE(Traced("otpauth"));
  for (const OutsideCall& call : History()) EXPECT_EQ(call.args.find(key), std::string::npos) << call.method;
}

TEST_F(ClientDomainsTest, RegistrationAndTheApplicationName) {
  auto c = Client();
  struct Case {
    HRESULT scripted;
    const char* answer;
  } cases[] = {{S_OK, "otpreg 0x00000000"}, {S_FALSE, "otpreg 0x00000000"}, {E_FAIL, "otpreg 0x80004005"}};
  for (const Case& k : cases) {
    // Both S_OK and S_FALSE from the component reach the caller as plain success, while E_FAIL
    // passes through.
    fake_->Script("IsRegistered", k.scripted, "", 0);
    EXPECT_EQ(c->Do("otpreg"), k.answer);
  }
  // Until the fake answers the application interface, the caller gets no-interface and no name.
  EXPECT_EQ(c->Do("otpapp"), "otpapp 0x80004002 null");
  fake_->Answer(vl::IidOf<IVLOTPApplication>(), true);
  fake_->Script("GetApplicationName", S_OK, "Authenticator", 0);
  EXPECT_EQ(c->Do("otpapp"), "otpapp 0x00000000 Authenticator");
  fake_->Script("GetApplicationName", E_ACCESSDENIED, "", 0);
  EXPECT_EQ(c->Do("otpapp"), "otpapp 0x80070005 null");
  // The listener stopped: the communication failure is procedure 62's status.
  listener_->StopListening();
  listener_->WaitAndUnregister();
  EXPECT_EQ(c->Do("otpapp"), "otpapp 0x800706BA null");
  // The same outage comes back as E_UNEXPECTED on the registration call.
  EXPECT_EQ(c->Do("otpreg"), "otpreg 0x8000FFFF");
}

TEST_F(ClientDomainsTest, FullVolumeEncryptionSettingsByDirection) {
  auto c = Client();
  // Directions 2 and 3 store values that directions 0 and 1 read back.
  EXPECT_EQ(c->Do("fveset 2 two"), "fveset 0x00000000");
  EXPECT_EQ(c->Do("fveset 3 three"), "fveset 0x00000000");
  EXPECT_EQ(c->Do("fveget 0"), "fveget 0x00000000 two");
  EXPECT_EQ(c->Do("fveget 1"), "fveget 0x00000000 three");
  const std::vector<std::string> passed = Calls({"GetSetting0", "GetSetting1", "SetSetting2", "SetSetting3"});
  EXPECT_EQ(passed, (std::vector<std::string>{"SetSetting2 two", "SetSetting3 three", "GetSetting0 ", "GetSetting1 "}));
  for (const char* refused : {"fveget 2", "fveget 3", "fveget 4", "fveset 0 x", "fveset 1 x", "fveset 4 x"}) {
    const std::string answer = c->Do(refused);
    // find(' ', 7) starts past "fveget " or "fveset ", so only the command and status are
    // compared: "fveget 0x80070032 null" becomes "fveget 0x80070032". For an answer with no third
    // token find returns npos and substr keeps the whole answer.
    EXPECT_EQ(answer.substr(0, answer.find(' ', 7)), std::string(refused).substr(0, 6) + " 0x80070032") << refused;
  }
  // The unchanged call list shows the refused directions never reached the component.
  EXPECT_EQ(Calls({"GetSetting0", "GetSetting1", "SetSetting2", "SetSetting3"}), passed);
  fake_->Script("SetSetting2", E_ACCESSDENIED, "", 0);
  EXPECT_EQ(c->Do("fveset 2 other"), "fveset 0x80070005");
  // A failed set leaves the earlier stored value in place.
  EXPECT_EQ(c->Do("fveget 0"), "fveget 0x00000000 two");

  fake_->Script("GetMasterKey", S_OK, "", 0);
  EXPECT_EQ(c->Do("fvekey"), "fvekey 0x00000000 0 null");
  fake_->Script("GetMasterKey", S_OK, "master-key-bytes", 0);
  // The length is the 16 characters of "master-key-bytes".
  EXPECT_EQ(c->Do("fvekey"), "fvekey 0x00000000 16 master-key-bytes");
  fake_->Answer(vl::IidOf<IVLFullVolumeEncryption>(), false);
  EXPECT_EQ(c->Do("fvekey"), "fvekey 0x80004003 0 null");
  EXPECT_EQ(c->Do("fveget 0"), "fveget 0x80004003 null");
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);
  EXPECT_FALSE(Traced("master-key-bytes"));
}

// The host as a child of its own, which reads the trace settings when it starts.
class ClientDomainsTraceTest : public cltest::ChildHostTest {};

// The host traces an unsupported level, and no one-time-password secret, in its
// modules and in the client's.
TEST_F(ClientDomainsTraceTest, TracesTheUnsupportedLevelAndNoSecret) {
  // Tracing is enabled before StartHost because the child host reads the settings when it starts.
  EnableTracing();
  StartHost();
  std::string enrolled, password;
  {
    ClientPeer c;
    ASSERT_TRUE(c.Ready());
    EXPECT_EQ(c.Do("init"), "VLFPInit 0x00000000");
    // Level 1 gives success with no data here, and the trace check below expects "Unsupported
    // level!!!" from it.
    EXPECT_EQ(c.Do("domaininfo A 1"), "domaininfo 0x00000000 null");
    const std::string ctx = c.Do("ctx alice 3");
    ASSERT_EQ(ctx.rfind("ctx 0x00000000 ", 0), 0u) << ctx;
    const std::string h = ctx.substr(ctx.rfind(' ') + 1);
    enrolled = c.Do("otpenroll " + h + " mail");
    password = c.Do("otpget " + h + " mail");
    c.Say("quit");
    EXPECT_EQ(c.Wait(30000), 0);
  }
  // The client's scope closes before the host is stopped, so its exit is awaited first.
  EXPECT_EQ(StopHost(), 0);
  // The key is taken as the 32 characters after "secret=", whose length is 7.
  const std::string key = enrolled.substr(enrolled.find("secret=") + 7, 32);
  ASSERT_EQ(password.rfind("otpget 0x00000000 ", 0), 0u) << password;
  password = password.substr(password.rfind(' ') + 1);
  ASSERT_EQ(password.size(), 6u);
  const std::vector<std::string> texts = TraceTexts();
  // An exact match for the level text, while Rpc::GetOTP only needs to appear inside some record.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Unsupported level!!!"), texts.end());
  EXPECT_TRUE(Traced("Rpc::GetOTP"));
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(key), std::string::npos) << t;
    EXPECT_EQ(t.find(password), std::string::npos) << t;
    EXPECT_EQ(t.find("otpauth"), std::string::npos) << t;
  }
}

class ClientDomainsCallersTest : public ClientDomainsTest {
 protected:
  void SetUp() override {
    // The skip comes before the base SetUp, so no host is started for a non-root run.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uids 1 and 65534";
    ClientDomainsTest::SetUp();
  }
};

TEST_F(ClientDomainsCallersTest, OnlyTheSystemAndAdministratorsChangeDomainsOrReadTheKey) {
  auto system = Client();
  auto admin = Client(kDaemon);
  auto user = Client(vltest::kNobody);
  fake_->Script("SetDomainStatus", S_OK, "done", 0);
  fake_->Script("AddUser", S_OK, "", 0);
  fake_->Script("DeleteUser", S_OK, "", 0);
  fake_->Script("GetDomainStatus", S_OK, "", 1);
  fake_->Script("GetMasterKey", S_OK, "key", 0);
  EXPECT_EQ(user->Do("domainset A 0 0"), "domainset 0x80070005 null");
  EXPECT_EQ(user->Do("domainset fve 0 0"), "domainset 0x80070005 null");
  EXPECT_EQ(user->Do("domainadd A bob 3"), "domainadd 0x80070005");
  EXPECT_EQ(user->Do("domaindel A bob 3"), "domaindel 0x80070005");
  EXPECT_EQ(user->Do("fvekey"), "fvekey 0x80070005 0 null");
  // The refused calls left no trace in the fake's history.
  EXPECT_TRUE(Calls({"SetDomainStatus", "AddUser", "DeleteUser", "GetMasterKey"}).empty());
  // Reads stay open.
  EXPECT_EQ(user->Do("domaininfo A 0"), "domaininfo 0x00000001 1");
  // Admin first, then system; both give the same answers, and the six recorded calls below show
  // each was forwarded.
  for (ClientPeer* privileged : {admin.get(), system.get()}) {
    EXPECT_EQ(privileged->Do("domainset A 0 0"), "domainset 0x00000000 done");
    EXPECT_EQ(privileged->Do("domainadd A bob 3"), "domainadd 0x00000000");
    EXPECT_EQ(privileged->Do("domaindel A bob 3"), "domaindel 0x00000000");
    EXPECT_EQ(privileged->Do("fvekey"), "fvekey 0x00000000 3 key");
  }
  EXPECT_EQ(Calls({"SetDomainStatus", "AddUser", "DeleteUser"}),
            (std::vector<std::string>{"SetDomainStatus A 0", "AddUser A bob 3", "DeleteUser A bob 3",
                                      "SetDomainStatus A 0", "AddUser A bob 3", "DeleteUser A bob 3"}));
}

TEST_F(ClientDomainsCallersTest, AnotherAccountsContextGivesNoPassword) {
  auto owner = Client();
  auto other = Client(vltest::kNobody);
  const std::string h = Handle(owner->Do("ctx alice 3"));
  ASSERT_EQ(owner->Do("otpenroll " + h + " mail").rfind("otpenroll 0x00000000 ", 0), 0u);
  // To another account the context looks like a destroyed one, with not-found on all three
  // operations, while the owner's next call still works.
  EXPECT_EQ(other->Do("otpget " + h + " mail"), "otpget 0x80070002 null");
  EXPECT_EQ(other->Do("otpenroll " + h + " mail"), "otpenroll 0x80070002 null");
  EXPECT_EQ(other->Do("otpdel " + h + " mail"), "otpdel 0x80070002");
  EXPECT_EQ(owner->Do("otpget " + h + " mail").rfind("otpget 0x00000000 ", 0), 0u);
}

}  // namespace
