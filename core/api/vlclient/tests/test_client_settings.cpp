// Policy and server settings, the server poke and application policy from client
// processes against the host in this process: the real policy provider and policy-query
// component, the fake outside services, and callers of other accounts.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "clienttest.h"
#include "vlclient/rpcvlclient.h"
#include "vlcommon/operevent.h"
#include "vlcommon/trc3reader.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/serverinfo.h"
#include "vlserverinfo/tests/support/policytest.h"

namespace {

using cltest::ClientPeer;

// The class id under which AddComponents registers the policy-query module; the read test also
// stores it as the server's Guid value.
constexpr CLSID kPolicySettings = vl::GuidLiteral("05BFB732-EBDE-40A3-A4C5-6EA1E9AAA805");
// Both modules are loaded from the policy module directory fixed at build time and are added as
// system components in AddComponents, the provider under CLSID_ServerInfo.
const std::string kProvider = std::string(VL_POLICY_MODULE_DIR) + "/libvlserverinfo.so";
const std::string kQuery = std::string(VL_POLICY_MODULE_DIR) + "/libvlpolicysettings.so";
// Uid of the client run as an administrator: AddComponents sets VL_ADMIN_GROUP to daemon, and uid
// 1 is that account on the usual Linux layout.
constexpr uid_t kDaemon = 1;

// Encodes the variant into a heap blob and copies its bytes into a string, which is the form
// SetServerSettings takes for each named value.
std::string Der(const CVLVariant& v) {
  CHeapBlob b;
  v.Encode(b);
  return std::string(reinterpret_cast<const char*>(b.pbData), b.cbData);
}

// This process's descriptors of the pipe with inode ino.
int HeldPipeEnds(ino_t ino) {
  int n = 0;
  const std::string want = "pipe:[" + std::to_string(ino) + "]";
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[64];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      // readlink writes no terminating NUL, so the string is built from the returned length; the
      // "." and ".." entries fail with -1 and are skipped by len > 0.
      ssize_t len = readlink(path.c_str(), link, sizeof link);
      if (len > 0 && std::string(link, static_cast<size_t>(len)) == want) ++n;
    }
    closedir(d);
  }
  return n;
}

// A host fixture that writes machine policy and tracing values into the registry and then adds the
// real policy provider and policy-query component. Its helpers start initialised clients and read
// back what the clients traced.
class ClientSettingsTest : public cltest::HostProcessTest {
 protected:
  void AddComponents() override {
    vl::RegKey gpo;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vltest::kGpoKey, vl::KEY_ALL_ACCESS, gpo), ERROR_SUCCESS);
    ASSERT_EQ(gpo.SetDword(u"NetworkSupport", 1), ERROR_SUCCESS);
    ASSERT_EQ(gpo.SetString(u"SMTPServerHost", u"mail.example"), ERROR_SUCCESS);
    ASSERT_EQ(gpo.SetString(u"SMTPLogonPassword", u"smtp-secret"), ERROR_SUCCESS);
    // 0x100000002 needs 33 bits, so the getpolicy answer "q:4294967298" shows that the value came
    // through as a 64-bit QWORD and was not cut to 32 bits.
    const uint64_t big = 0x100000002ull;
    ASSERT_EQ(gpo.SetValue(u"UserCacheSize", vl::REG_QWORD, &big, 8), ERROR_SUCCESS);
    // The multi-string holds "one", "two" and the closing empty string: 9 UTF-16 units, handed
    // over as 18 bytes by the size * 2 below.
    const std::u16string multi(u"one\0two\0\0", 9);
    ASSERT_EQ(gpo.SetValue(u"WebSdkOrigins", vl::REG_MULTI_SZ, multi.data(), multi.size() * 2), ERROR_SUCCESS);
    vl::RegKey tracing;
    // Tracing is turned on and written into the log directory, so ClientTrace finds the clients'
    // .trc3 files there afterwards.
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", vl::KEY_ALL_ACCESS, tracing),
              ERROR_SUCCESS);
    ASSERT_EQ(tracing.SetDword(u"DoTrace", 1), ERROR_SUCCESS);
    ASSERT_EQ(tracing.SetString(u"TracePath", vl::W(vl::paths::LogDir())), ERROR_SUCCESS);
    // An ordinary account made an administrator: the host's admin group is daemon's.
    setenv("VL_ADMIN_GROUP", "daemon", 1);
    AddSystem(u"CServerInfo", CLSID_ServerInfo, kProvider);
    AddSystem(u"CVLPolicySettings", kPolicySettings, kQuery);
  }
  // Starts a peer and sends init. Failures are expectations, not assertions, so the caller still
  // gets the peer and its later commands show what went wrong.
  static std::unique_ptr<ClientPeer> Client(uid_t uid = static_cast<uid_t>(-1)) {
    auto c = std::make_unique<ClientPeer>(uid);
    EXPECT_TRUE(c->Ready());
    EXPECT_EQ(c->Do("init"), "VLFPInit 0x00000000");
    return c;
  }
  // The cookie of a subscription answered "subscribe 0x00000000 <cookie>".
  static std::string Cookie(const std::string& answer) {
    // A malformed answer yields "0", which callers check with EXPECT_NE, so a failed subscription
    // hands on no cookie.
    const std::string ok = "subscribe 0x00000000 ";
    EXPECT_EQ(answer.rfind(ok, 0), 0u) << answer;
    return answer.size() > ok.size() ? answer.substr(ok.size()) : "0";
  }
  ULONG Signal(const WCHAR* path) {
    // The count starts at 99, so an answer that never writes it cannot pass for zero subscribers
    // signalled.
    ULONG n = 99;
    EXPECT_EQ(fake_->SignalAppData(path, &n), S_OK);
    return n;
  }
  // The trace texts of the client processes' libvlclient.so.
  static std::vector<std::string> ClientTrace() {
    // Reads every file in the log directory whose name holds both "vlclient" and ".trc3", using
    // the loaded trace key. An empty result counts as a failure because AddComponents turned
    // tracing on.
    std::vector<std::string> out;
    VLTraceNS::TraceKey key;
    EXPECT_EQ(VLTraceNS::LoadTraceKey(key), S_OK);
    const std::string dir = vl::paths::LogDir();
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.find("vlclient") == std::string::npos || n.find(".trc3") == std::string::npos) continue;
        VLTraceNS::Trc3File f;
        EXPECT_EQ(VLTraceNS::ReadTrc3File(dir + "/" + n, key, f), S_OK) << n;
        for (const auto& r : f.records) out.push_back(r.text);
      }
      closedir(d);
    }
    if (out.empty()) ADD_FAILURE() << "no client trace in " << dir;
    return out;
  }
};

// Each answer gives the call's result and then, for each item, its result, a type tag and the
// value. A missing name answers 0x80070002/t0 without failing the other items or the call.
TEST_F(ClientSettingsTest, ReadsOfPolicyAndServerValues) {
  OutsideServerUser spec;
  ASSERT_EQ(fake_->SetServerUser(u"alice", 3, spec), S_OK);
  CVLVariant guid, dbl, time, blob, port, host;
  guid.SetGuid(kPolicySettings);
  dbl.SetDouble(2.5);
  time.SetFileTime(vl::U64ToFileTime(132000000000000000ull));
  blob.SetBlob(3, "xyz");
  port.SetULong(443, VLVAR_DWORD);
  CVLVariant names, one, two;
  one.SetString(u"one");
  two.SetString(u"two");
  names.Append(one);
  names.Append(two);
  host.SetString(u"srv");
  // Seven server values of different variant types are stored for alice at 3; in the cases below,
  // only the DWORD, the string and the array come back decoded.
  ASSERT_EQ(fake_->SetServerSettings(u"alice", 3,
                                     {{u"Guid", Der(guid)}, {u"Double", Der(dbl)}, {u"Time", Der(time)},
                                      {u"Blob", Der(blob)}, {u"Port", Der(port)}, {u"Host", Der(host)}, {u"Names", Der(names)}}),
            S_OK);
  {
    auto c = Client();
    struct Case {
      const char* cmd;
      const char* answer;
    } cases[] = {
        {"getpolicy NetworkSupport", "getpolicy 0x00000000 0x00000000/d:1"},
        {"getpolicy SMTPServerHost UserCacheSize", "getpolicy 0x00000000 0x00000000/s:mail.example 0x00000000/q:4294967298"},
        {"getpolicy STSPath NetworkSupport", "getpolicy 0x00000000 0x80070002/t0 0x00000000/d:1"},
        {"getserver alice 3 Guid Double Time Blob Port Host Missing",
         "getserver 0x00000000 0x8000FFFF/t0 0x8000FFFF/t0 0x8000FFFF/t0 0x8000FFFF/t0 0x00000000/d:443 "
         "0x00000000/s:srv 0x80070002/t0"},
        {"getserver alice 3 Names", "getserver 0x00000000 0x00000000/a:[s:one,s:two]"},
        {"getnone", "getnone 0x00000000 0x00000000 untouched"},
    };
    for (const Case& k : cases) EXPECT_EQ(c->Do(k.cmd), k.answer) << k.cmd;
    c->Say("quit");
    // The client has exited here, before ClientTrace reads its trace below.
    EXPECT_EQ(c->Wait(30000), 0);
  }
  // Four items were refused in getserver, and the client traced one "Unexpected data type" line
  // for each. The list is compared whole, so any other value type that adds such a line fails the
  // test.
  std::vector<std::string> unexpected;
  for (const std::string& t : ClientTrace())
    if (t.rfind("Unexpected data type", 0) == 0) unexpected.push_back(t);
  EXPECT_EQ(unexpected, (std::vector<std::string>{"Unexpected data type 5", "Unexpected data type 6",
                                                  "Unexpected data type 7", "Unexpected data type 8"}));
}

TEST_F(ClientSettingsTest, ServerFailuresPokeAndApplicationPolicy) {
  auto c = Client();
  // No server for the user: the failure of GetServerByUserName, items untouched.
  fake_->Script("GetServerByUserName", HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER), "", 0);
  // With the lookup scripted to fail, getserver answers with the fake's error, while the item
  // keeps its initial 0x00000000/t0.
  EXPECT_EQ(c->Do("getserver bob 3 Port"), "getserver 0x80070525 0x00000000/t0");
  // Reset drops the script, so the next call goes through and finds no server object for bob.
  fake_->Reset();
  // A user the server does not know: no server object.
  EXPECT_EQ(c->Do("getserver bob 3 Port"), "getserver 0x80004003 0x00000000/t0");

  struct Case {
    HRESULT scripted;
    const char* answer;
  } pokes[] = {{S_OK, "poke 0x00000000"}, {S_FALSE, "poke 0x8007051F"}, {E_FAIL, "poke 0x8007051F"}};
  // A scripted S_FALSE from Poke gives the client the same 0x8007051F as E_FAIL does, so only S_OK
  // counts as success.
  for (const Case& k : pokes) {
    fake_->Script("Poke", k.scripted, "", 0);
    EXPECT_EQ(c->Do("poke alice 3"), k.answer);
  }
  fake_->Script("PolicyChanged", E_ACCESSDENIED, "", 0);
  EXPECT_EQ(c->Do("apppolicy 7 Mail"), "apppolicy 0x80070005");
  // Once the fake no longer answers for IVLServerPoke, the fourth poke fails before any Poke call;
  // that is why the history below holds only three.
  fake_->Answer(vl::IidOf<IVLServerPoke>(), false);
  EXPECT_EQ(c->Do("poke alice 3"), "poke 0x80004003");
  std::vector<std::string> calls;
  for (const OutsideCall& call : History())
    if (call.method == "Poke" || call.method == "PolicyChanged") calls.push_back(call.method + " " + call.args);
  EXPECT_EQ(calls, (std::vector<std::string>{"Poke alice 3", "Poke alice 3", "Poke alice 3", "PolicyChanged 7 Mail"}));
}

// waitevent answers with the wait's result: 258 when the wait times out and 0 when the event was
// set. Signal returns how many subscribers the fake signalled for the path.
TEST_F(ClientSettingsTest, ApplicationDataChangesReachTheSubscribersEvent) {
  auto c = Client();
  const std::string cookie = Cookie(c->Do("subscribe CommonSettings\\Mail"));
  EXPECT_NE(cookie, "0");
  EXPECT_EQ(c->Do("waitevent 0"), "waitevent 258");
  EXPECT_EQ(Signal(u"Applications\\Other"), 0u);
  EXPECT_EQ(Signal(u"CommonSettings\\Mail"), 1u);
  EXPECT_EQ(c->Do("waitevent 30000"), "waitevent 0");
  // The previous wait consumed the signal, so the event is clear again without any reset by the
  // client.
  EXPECT_EQ(c->Do("waitevent 0"), "waitevent 258");  // auto-reset
  // The host's copy outlives the client's descriptor.
  EXPECT_EQ(c->Do("closeevent"), "closeevent");
  EXPECT_EQ(Signal(u"CommonSettings\\Mail"), 1u);
  EXPECT_EQ(c->Do("unsubscribe " + cookie), "unsubscribe 0x00000000");
  // After unsubscribe nothing is signalled, and a second unsubscribe of the same cookie is refused
  // as an invalid argument.
  EXPECT_EQ(Signal(u"CommonSettings\\Mail"), 0u);
  EXPECT_EQ(c->Do("unsubscribe " + cookie), "unsubscribe 0x80070057");
}

TEST_F(ClientSettingsTest, SubscriptionsWithoutAnEventOrTheCallersPidAreRefusedAndLeaveNothing) {
  auto c = Client();
  // "none" sends no event and "pipe" sends a pipe end instead of one. Both are refused with
  // 0x80070006 and cookie 0, and the pipe answer ends with the pipe's inode.
  EXPECT_EQ(c->Do("subscribe Applications\\Mail none"), "subscribe 0x80070006 0");
  const std::string piped = c->Do("subscribe Applications\\Mail pipe");
  const std::string refused = "subscribe 0x80070006 0 pipe:";
  ASSERT_EQ(piped.rfind(refused, 0), 0u) << piped;
  // No end of that pipe is open in this process, so the host kept no copy of the refused
  // descriptor.
  EXPECT_EQ(HeldPipeEnds(std::stoull(piped.substr(refused.size()))), 0);

  // A transport client that names another process: refused before its descriptor is
  // looked at, and the host keeps no copy of it.
  RPC_BINDING_HANDLE h = nullptr;
  WCHAR* sb = nullptr;
  // A binding of the test's own lets it call the subscribe procedure directly, with a pid of
  // getpid() + 1 that names another process.
  ASSERT_EQ(RpcStringBindingComposeW(nullptr, u"ncalrpc", nullptr, nullptr, nullptr, &sb), RPC_S_OK);
  ASSERT_EQ(RpcBindingFromStringBindingW(sb, &h), RPC_S_OK);
  RpcStringFreeW(&sb);
  ASSERT_EQ(RpcEpResolveBinding(h, vlclient::rpc::Interface()), RPC_S_OK);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  vl::SharedEvent event;
  // The inode is taken before the loop, so the ends can still be counted after both refusals.
  struct stat st {};
  ASSERT_EQ(fstat(p[1], &st), 0);
  for (int fd : {p[1], event.Descriptor()}) {
    vl::rpc::CallDescriptorsScope fds(&fd, 1);
    // Starting the cookie at 7 shows that a refusal writes it back to 0 instead of leaving it
    // alone.
    ULONG cookie = 7;
    EXPECT_EQ(vlclient::rpc::HResultFromWire(vlclient::rpc::SubscribeAppDataChanged(
                  h, u"Applications\\Mail", static_cast<ULONG>(getpid()) + 1, static_cast<ULONG>(fd), &cookie)),
              E_ACCESSDENIED);
    EXPECT_EQ(cookie, 0u);
  }
  EXPECT_EQ(HeldPipeEnds(st.st_ino), 2);  // this test's own two ends
  close(p[0]);
  close(p[1]);
  RpcBindingFree(&h);
  // The refusal happens before the fake's SubscribeAppData is ever called.
  for (const OutsideCall& call : History()) EXPECT_NE(call.method, "SubscribeAppData") << call.args;
}

// This variant runs clients under other uids, which needs root; without root each test is skipped
// before the host is set up.
class ClientSettingsCallersTest : public ClientSettingsTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uids 1 and 65534";
    ClientSettingsTest::SetUp();
  }
};

// A user's read of the password item is denied for that item only, and the other item still
// answers; the administrator and the system account can both read it.
TEST_F(ClientSettingsCallersTest, SecretsAndWritesByCaller) {
  auto system = Client();
  auto admin = Client(kDaemon);
  auto user = Client(vltest::kNobody);
  const std::string read = "getpolicy SMTPLogonPassword NetworkSupport";
  EXPECT_EQ(user->Do(read), "getpolicy 0x00000000 0x80070005/t0 0x00000000/d:1");
  EXPECT_EQ(admin->Do(read), "getpolicy 0x00000000 0x00000000/s:smtp-secret 0x00000000/d:1");
  EXPECT_EQ(system->Do(read), "getpolicy 0x00000000 0x00000000/s:smtp-secret 0x00000000/d:1");

  // A user's write of two items: refused, neither changed.
  EXPECT_EQ(user->Do("setpolicy ServerPingTimeout=d:30 LogonPolicy=a:5,9"), "setpolicy 0x80070005");
  // The refused write left both names unset.
  EXPECT_EQ(system->Do("getpolicy ServerPingTimeout LogonPolicy"), "getpolicy 0x00000000 0x80070002/t0 0x80070002/t0");
  // An administrator writes and deletes machine values.
  EXPECT_EQ(admin->Do("setpolicy ServerPingTimeout=d:30 LogonPolicy=a:5,9"), "setpolicy 0x00000000");
  // Values written through setpolicy read back with item result 0x00000001, unlike the 0x00000000
  // of the values set in AddComponents. The a:5,9 list comes back as 64-bit q elements.
  EXPECT_EQ(system->Do("getpolicy ServerPingTimeout LogonPolicy"),
            "getpolicy 0x00000000 0x00000001/d:30 0x00000001/a:[q:5,q:9]");
  EXPECT_EQ(admin->Do("setpolicy LogonPolicy=del"), "setpolicy 0x00000000");
  EXPECT_EQ(system->Do("getpolicy LogonPolicy"), "getpolicy 0x00000000 0x80070002/t0");
  // A blob reaches the provider, which stores none; no items at all is refused.
  EXPECT_EQ(admin->Do("setpolicy FromMessage=b:hello"), "setpolicy 0x80070057");
  EXPECT_EQ(admin->Do("setpolicy"), "setpolicy 0x80070057");
}

// An administrator cannot end a user's subscription, since the event is still signalled
// afterwards. The user can end it, a new subscription gets a different cookie, and the system
// account can end that one.
TEST_F(ClientSettingsCallersTest, OnlyTheSubscriberOrTheSystemEndsASubscription) {
  auto system = Client();
  auto admin = Client(kDaemon);
  auto user = Client(vltest::kNobody);
  const std::string first = Cookie(user->Do("subscribe Applications\\Mail"));
  EXPECT_EQ(admin->Do("unsubscribe " + first), "unsubscribe 0x80070005");
  EXPECT_EQ(Signal(u"Applications\\Mail"), 1u);
  EXPECT_EQ(user->Do("unsubscribe " + first), "unsubscribe 0x00000000");
  const std::string second = Cookie(user->Do("subscribe Applications\\Mail"));
  EXPECT_NE(second, first);
  EXPECT_EQ(system->Do("unsubscribe " + second), "unsubscribe 0x00000000");
  EXPECT_EQ(Signal(u"Applications\\Mail"), 0u);
}

}  // namespace
