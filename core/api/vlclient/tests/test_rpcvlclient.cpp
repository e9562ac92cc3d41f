// The client API's RPC interface over real server and client processes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "rpc_fixture.h"
#include "vltest/wait.h"
#include "vlclient/rpcvlclient.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace rpc = vlclient::rpc;
using rpctest::Peer;

namespace {

// Both peer paths come from build-time macros; kSlowPeer is used only by the short-read test. kOk
// is S_OK in wire form, so a call's returned wire status can be compared with it directly.
const std::string kPeer = VL_RPC_PEER;
const std::string kSlowPeer = VL_RPC_PEER_SLOW;
const uint32_t kOk = rpc::WireFromHResult(S_OK);

// The interface as it is documented: opnum | manager | parameters after the binding.
const char* const kDocumentedRows[] = {
    "0 | Rpc::GetUserInfo | p1 in wide string; p2 in 32-bit; p3 in 32-bit; p4 out 32-bit; p5 out bytes[p4]",
    "1 | Rpc::GetUserAttribute | p1 in wide string; p2 in 32-bit; p3 in wide string; p4 out 32-bit; p5 out bytes[p4]",
    "2 | Rpc::PutUserAttribute | p1 in wide string; p2 in 32-bit; p3 in wide string; p4 in 32-bit; p5 in 32-bit; p6 in 32-bit; p7 in bytes[p6]",
    "3 | Rpc::GetUserAttributeEx | p1 in wide string; p2 in 32-bit; p3 in wide string; p4 in 32-bit; p5 out 32-bit; p6 out bytes[p5]",
    "4 | Rpc::CreateUser | p1 in wide string; p2 in 32-bit; p3 in wide string",
    "5 | Rpc::IsSecretExists | p1 in wide string; p2 in 32-bit; p3 in wide string",
    "6 | Rpc::ReadSecret | p1 in 32-bit; p2 in 32-bit; p3 in wide string[p2]; p4 out 32-bit; p5 out bytes[p4]",
    "7 | Rpc::WriteSecret | p1 in 32-bit; p2 in wide string; p3 in 32-bit; p4 in bytes[p3]",
    "8 | Rpc::DeleteSecret | p1 in 32-bit; p2 in wide string",
    "9 | Rpc::CreateAuthentication | p1 in wide string; p2 in 32-bit; p3 out 32-bit",
    "10 | Rpc::DestroyAuthentication | p1 in 32-bit",
    "11 | Rpc::GetAuthenticationInfo | p1 in 32-bit; p2 in 32-bit; p3 out 32-bit; p4 out bytes[p3]",
    "12 | Rpc::AuthenticateOSL | p1 in 32-bit; p2 in 32-bit",
    "13 | Rpc::IdentifyUser | p1 in 32-bit; p2 in wide string; p3 in 32-bit",
    "14 | Rpc::Identify | p1 in 32-bit; p2 out wide string; p3 out 32-bit",
    "15 | Rpc::GetOSLInfo | p1 out wide string; p2 out 32-bit; p3 out 32-bit",
    "16 | Rpc::CreateOperation | p1 in 32-bit; p2 in bytes[p1]; p3 in 32-bit; p4 in 32-bit; p5 in bytes[p4]; p6 out 32-bit",
    "17 | Rpc::DestroyOperation | p1 in 32-bit",
    "18 | Rpc::StartOperation | p1 in 32-bit; p2 in 32-bit",
    "19 | Rpc::StopOperation | p1 in 32-bit",
    "20 | Rpc::CreateRegistration | p1 in 32-bit; p2 in bytes[p1]; p3 in 32-bit; p4 in bytes[p3]; p5 in wide string; p6 in 32-bit; p7 in 32-bit; p8 out 32-bit",
    "21 | Rpc::DeleteFinger | p1 in 32-bit; p2 in 32-bit",
    "22 | Rpc::SaveChanges | p1 in 32-bit",
    "23 | Rpc::GetServerInfo | p1 in 32-bit; p2 in bytes[p1]; p3 out 32-bit; p4 out bytes[p3]",
    "24 | Rpc::SetServerInfo | p1 in 32-bit; p2 in bytes[p1]",
    "25 | Rpc::PokeServer | p1 in wide string; p2 in 32-bit",
    "26 | Rpc::EnumerateDevices | p1 out 32-bit; p2 out GUID[p1]",
    "27 | Rpc::GetDeviceInfo | p1 in GUID; p2 in wide string; p3 in 32-bit; p4 in 32-bit; p5 out 32-bit; p6 out bytes[p5]",
    "28 | Rpc::ProtectData | p1 in wide string; p2 in 32-bit; p3 in bytes[p2]; p4 in 32-bit; p5 in 32-bit; p6 in bytes[p5]",
    "29 | Rpc::UnprotectData | p1 in wide string; p2 in 32-bit; p3 in bytes[p2]; p4 in 32-bit; p5 out 32-bit; p6 out bytes[p5]",
    "30 | Rpc::TestDesktop | p1 in 32-bit; p2 in 32-bit; p3 in 32-bit",
    "31 | Rpc::SetDeviceParameter | p1 in GUID; p2 in 32-bit; p3 in 32-bit; p4 in bytes[p3]",
    "32 | Rpc::GetDeviceParameter | p1 in GUID; p2 in 32-bit; p3 in 32-bit; p4 in,out bytes[p3]",
    "33 | Rpc::DomainsEnum | p1 out 32-bit; p2 out bytes[p1]",
    "34 | Rpc::DomainGetInfo | p1 in wide string; p2 in 32-bit; p3 out 32-bit; p4 out bytes[p3]",
    "35 | Rpc::DomainSetInfo | p1 in wide string; p2 in 32-bit; p3 in 32-bit; p4 in bytes[p3]; p5 out wide string",
    "36 | Rpc::DomainSetUser | p1 in wide string; p2 in wide string; p3 in 32-bit; p4 in 32-bit",
    "37 | Rpc::DomainEnumUsers | p1 in wide string; p2 out 32-bit; p3 out bytes[p2]",
    "38 | Rpc::TranslateUserName | p1 in wide string; p2 in 32-bit; p3 in 32-bit; p4 out wide string",
    "39 | Rpc::AuthTokenEnum | p1 out 32-bit; p2 out GUID[p1]",
    "40 | Rpc::AuthTokenGetInfo | p1 in GUID; p2 in 32-bit; p3 out 32-bit; p4 out bytes[p3]",
    "41 | Rpc::AuthTokenSetSetting | p1 in GUID; p2 in 32-bit; p3 in 32-bit; p4 in bytes[p3]",
    "42 | Rpc::AuthTokenGetSetting | p1 in GUID; p2 in 32-bit; p3 out 32-bit; p4 out bytes[p3]",
    "43 | Rpc::AuthTokenIsEnrolled | p1 in GUID; p2 in wide string; p3 in 32-bit",
    "44 | Rpc::AuthTokenEnroll | p1 in GUID; p2 in 32-bit; p3 in 32-bit; p4 in bytes[p3]; p5 out 32-bit; p6 out bytes[p5]",
    "45 | Rpc::AuthTokenAuthenticate | p1 in GUID; p2 in 32-bit; p3 in 32-bit; p4 in bytes[p3]; p5 out 32-bit; p6 out bytes[p5]",
    "46 | Rpc::AuthTokenExport | p1 in GUID; p2 in 32-bit; p3 out 32-bit; p4 out bytes[p3]",
    "47 | Rpc::AuthTokenImport | p1 in GUID; p2 in 32-bit; p3 in 32-bit; p4 in bytes[p3]",
    "48 | Rpc::AuthTokenPassthrough | p1 in GUID; p2 in 32-bit; p3 in 32-bit; p4 in bytes[p3]; p5 out 32-bit; p6 out bytes[p5]",
    "49 | Rpc::AuthTokenDelete | p1 in GUID; p2 in 32-bit; p3 in 32-bit",
    "50 | Rpc::AuthTokenAuthenticateAsync (asynchronous) | p1 in GUID; p2 in 32-bit; p3 in bytes[p2]; p4 in 32-bit; p5 in 32-bit; p6 in bytes[p5]",
    "51 | Rpc::AuthTokenEnrollAsync (asynchronous) | p1 in GUID; p2 in 32-bit; p3 in bytes[p2]; p4 in 32-bit; p5 in 32-bit; p6 in bytes[p5]",
    "52 | Rpc::AuthTokenIsEnrolledAsync (asynchronous) | p1 in GUID; p2 in 32-bit; p3 in bytes[p2]; p4 in wide string; p5 in 32-bit",
    "53 | Rpc::AuthTokenPassthroughAsync (asynchronous) | p1 in GUID; p2 in 32-bit; p3 in bytes[p2]; p4 in 32-bit; p5 in 32-bit; p6 in bytes[p5]",
    "54 | Rpc::SetDeviceLED | p1 in 32-bit; p2 in 32-bit",
    "55 | Rpc::SubscribeAppDataChanged | p1 in wide string; p2 in 32-bit; p3 in 32-bit; p4 out 32-bit",
    "56 | Rpc::UnsubscribeAppDataChanged | p1 in 32-bit",
    "57 | Rpc::AppPolicyChanged | p1 in 32-bit; p2 in wide string",
    "58 | Rpc::EnrollOTP | p1 in 32-bit; p2 in wide string; p3 out wide string",
    "59 | Rpc::DeleteOTP | p1 in 32-bit; p2 in wide string",
    "60 | Rpc::GetOTP | p1 in 32-bit; p2 in wide string; p3 out wide string",
    "61 | Rpc::IsOTPRegistered | none",
    "62 | Rpc::GetOTPApplicationName | p1 out wide string",
    "63 | Rpc::GetKioskGenericAccount | p1 out wide string; p2 out wide string",
    "64 | Rpc::VerifyKioskMembership | p1 in wide string; p2 in 32-bit",
    "65 | Rpc::FVEGet | p1 in 32-bit; p2 out wide string",
    "66 | Rpc::FVESet | p1 in 32-bit; p2 in wide string",
    "67 | Rpc::FVEGetMasterKey | p1 out 32-bit; p2 out bytes[p1]",
    "68 | Rpc::ExportVLUser | p1 in wide string; p2 in 32-bit; p3 in 32-bit; p4 out 32-bit; p5 out bytes[p4]",
    "69 | Rpc::ExportAllVLUsers | p1 in 32-bit; p2 out 32-bit; p3 out 32-bit; p4 out bytes[p3]",
    "70 | Rpc::RegisterEndpoint | p1 in wide string",
    "71 | Rpc::UnRegisterEndpoint | none",
    "72 | Rpc::WritePersistentData | p1 in wide string; p2 in 32-bit; p3 in wide string; p4 in 32-bit; p5 in bytes[p4]; p6 in 32-bit",
    "73 | Rpc::ReadPersistentData | p1 in wide string; p2 in 32-bit; p3 in wide string; p4 out 32-bit; p5 out bytes[p4]",
    "74 | Rpc::InstallFirefoxCert | p1 in 8-bit string",
    "75 | Rpc::GetServerSettings | p1 in wide string; p2 in 32-bit; p3 in 32-bit; p4 in bytes[p3]; p5 out 32-bit; p6 out bytes[p5]",
    "76 | Rpc::CreateContinuousAuth | p1 in 32-bit; p2 in GUID; p3 in 32-bit; p4 in bytes[p3]",
    "77 | Rpc::DestroyContinuousAuth | p1 in 32-bit",
    "78 | Rpc::AuthenticateContinuously | p1 in 32-bit; p2 in 32-bit; p3 in bytes[p2]; p4 out 32-bit; p5 out bytes[p4]",
};

// Rebuilds each procedure's row from the live table in the documented "opnum | name | params"
// shape and compares the two lists by index, so a reordered, renamed or retyped procedure fails
// here. The count is asserted first, so the loop never reads past either array.
TEST(RpcInterface, TableRowsEqualTheDocumentedOnes) {
  const vl::rpc::Interface& ifc = rpc::Interface();
  ASSERT_EQ(ifc.procCount, std::size(kDocumentedRows));
  EXPECT_EQ(vl::GuidToString(ifc.uuid), "{7DB05DF6-4BD3-44FF-907C-CB1A8DEA917F}");
  EXPECT_EQ(ifc.major, 1);
  EXPECT_EQ(ifc.minor, 0);
  EXPECT_STREQ(ifc.endpoint, "vlhostproc");
  EXPECT_EQ(vl::rpc::ValidateInterface(ifc), ERROR_SUCCESS);
  for (uint32_t i = 0; i < ifc.procCount; ++i) {
    const vl::rpc::Procedure& p = ifc.procs[i];
    // Asynchronous procedures get the " (asynchronous)" suffix after the name, as the documented
    // rows for 50 to 53 have it.
    std::string row = std::to_string(p.opnum) + " | " + p.name + ((p.flags & vl::rpc::kProcAsync) ? " (asynchronous)" : "") +
                      " | " + vl::rpc::DescribeParams(p);
    EXPECT_EQ(row, kDocumentedRows[i]);
    // Only opnums 62, 72 and 73 carry the communication-status flag. Such a procedure returns a
    // failed runtime status as its result instead of throwing it, and ServerGone relies on this
    // for 72 and 73.
    bool comm = i == 62 || i == 72 || i == 73;
    EXPECT_EQ((p.flags & vl::rpc::kProcCommStatus) != 0, comm) << i;
  }
}

// The cases show the mapping. An HRESULT with zero facility gets 0xFF in bits 16 to 23 on the
// wire: 0 becomes 0x00FF0000, and 0x80004003 becomes 0x80FF4003. One that already has a facility,
// such as 0x80070005, passes unchanged. Each case is checked in both directions.
TEST(RpcInterface, WireStatusBothWays) {
  struct Case {
    uint32_t hr, wire;
  } cases[] = {{0, 0x00FF0000}, {1, 0x00FF0001}, {0x8000FFFF, 0x80FFFFFF}, {0x80004003, 0x80FF4003},
               {0x80070005, 0x80070005}, {0x80004001, 0x80FF4001}, {0x800706BA, 0x800706BA}};
  for (const Case& c : cases) {
    EXPECT_EQ(rpc::WireFromHResult(static_cast<HRESULT>(c.hr)), c.wire) << std::hex << c.hr;
    EXPECT_EQ(static_cast<uint32_t>(rpc::HResultFromWire(c.wire)), c.hr) << std::hex << c.wire;
  }
  // A raw RPC status from the runtime, as a communication-status procedure returns it.
  EXPECT_EQ(static_cast<uint32_t>(rpc::HResultFromWire(1722)), 0x800706BAu);
}

class RpcCalls : public rpctest::RootFixture {
 protected:
  // Binds over ncalrpc with no endpoint, so RpcEpResolveBinding must fill it in from the
  // interface. With requireSystem the client refuses any server whose uid is not SystemUid, which
  // is how a server run as 65534 is rejected below. Every handle goes into bindings_ for TearDown
  // to free.
  RPC_BINDING_HANDLE Bind(bool requireSystem = true) {
    WCHAR* s = nullptr;
    EXPECT_EQ(RpcStringBindingComposeW(nullptr, u"ncalrpc", nullptr, nullptr, nullptr, &s), RPC_S_OK);
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(s, &h), RPC_S_OK);
    RpcStringFreeW(&s);
    EXPECT_EQ(RpcEpResolveBinding(h, rpc::Interface()), RPC_S_OK);
    EXPECT_EQ(RpcBindingSetAuthInfoW(h, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, 0), RPC_S_OK);
    if (requireSystem) vl::rpc::BindingRequireServerUid(h, vl::paths::SystemUid());
    bindings_.push_back(h);
    return h;
  }
  // Puts "server" before the peer's arguments and waits for its "ready " line. want is the text
  // after that prefix: "0" for a normal start, or the failure code a test expects.
  std::unique_ptr<Peer> StartServer(std::vector<std::string> args = {}, const std::string& exe = kPeer,
                                    const std::string& want = "0") {
    args.insert(args.begin(), "server");
    auto p = std::make_unique<Peer>(exe, args);
    EXPECT_EQ(p->Expect("ready "), want);
    return p;
  }
  // Bindings are freed before the base fixture tears down.
  void TearDown() override {
    for (auto& h : bindings_) RpcBindingFree(&h);
    rpctest::RootFixture::TearDown();
  }
  std::vector<RPC_BINDING_HANDLE> bindings_;
};

// Each parameter shape over the real signatures.
TEST_F(RpcCalls, RoundTripPerParameterShape) {
  auto server = StartServer();
  RPC_BINDING_HANDLE h = Bind();
  ASSERT_EQ(RpcMgmtIsServerListening(h), RPC_S_OK);

  // 6: string array in, sized bytes out, in a block of the client API's allocator.
  {
    // The third string is not ASCII, so the reply shows how wide strings are converted to UTF-8:
    // "été" arrives as C3 A9 74 C3 A9.
    const WCHAR* strs[] = {u"alpha", u"", u"\u00e9t\u00e9"};
    ULONG n = 0;
    BYTE* out = nullptr;
    EXPECT_EQ(rpc::ReadSecret(h, 42, 3, strs, &n, &out), kOk);
    ASSERT_NE(out, nullptr);
    // The test server joins p1 and each string with "|", so the empty middle string leaves two
    // bars side by side.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "42|alpha||\xC3\xA9t\xC3\xA9");
    // Out blocks come from the client API's allocator and must be released with
    // _vlfp_allocator::Free; the tag check proves which allocator the stub used.
    EXPECT_EQ(vl::TaggedTagOf(out), vl::AllocTag::ApiBuffer);
    _vlfp_allocator::Free(out);
    // An empty array still needs its pointer.
    EXPECT_EQ(rpc::ReadSecret(h, 1, 0, strs, &n, &out), kOk);
    // With a count of 0 only p1 comes back, as "1".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "1");
    _vlfp_allocator::Free(out);
  }
  // 32: in,out bytes come back changed; S_FALSE passes as its own code.
  {
    BYTE buf[5] = {0, 1, 2, 3, 0xFF};
    GUID g{9, 0, 0, {0}};
    // The test server XORs each byte with p2. Traced: 0x00^0x0F is 0x0F, 0x03^0x0F is 0x0C, and
    // 0xFF^0x0F is 0xF0.
    EXPECT_EQ(rpc::GetDeviceParameter(h, g, 0x0F, 5, buf), kOk);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 5), (std::vector<BYTE>{0x0F, 0x0E, 0x0D, 0x0C, 0xF0}));
    // With a length of 0 nothing is marshalled. The S_FALSE answer must come through the wire
    // mapping as 1, not folded into S_OK.
    EXPECT_EQ(rpc::HResultFromWire(rpc::GetDeviceParameter(h, GUID_NULL, 0, 0, buf)), S_FALSE);
  }
  // 74: 8-bit string.
  EXPECT_EQ(rpc::HResultFromWire(rpc::InstallFirefoxCert(h, "/tmp/cert.der")), 13);
  // The test server answers with the string's length. "/tmp/cert.der" has 13 characters and gave
  // 13 above; the empty string gives 0, which equals S_OK.
  EXPECT_EQ(rpc::HResultFromWire(rpc::InstallFirefoxCert(h, "")), S_OK);
  // 26: GUID array out.
  {
    ULONG n = 0;
    GUID* g = nullptr;
    EXPECT_EQ(rpc::EnumerateDevices(h, &n, &g), kOk);
    // Mixed all-ones and zero fields in the second GUID make the string comparison catch a swapped
    // byte order in any field.
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(vl::GuidToString(g[0]), "{00000001-0002-0003-0405-060708090A0B}");
    EXPECT_EQ(vl::GuidToString(g[1]), "{FFFFFFFF-0000-FFFF-0000-000000000000}");
    EXPECT_EQ(g[2].Data4[7], 7);
    _vlfp_allocator::Free(g);
  }
  // Empty outs come as null with a count of 0: 39 returns a block with count 0, 33 a count
  // without a block (and an error, which the outs do not change).
  {
    // n and g start as junk (99, and a pointer into n), so the checks prove the stub overwrites
    // both outs even when nothing comes back.
    ULONG n = 99;
    GUID* g = reinterpret_cast<GUID*>(&n);
    EXPECT_EQ(rpc::AuthTokenEnum(h, &n, &g), kOk);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(g, nullptr);
    BYTE* b = reinterpret_cast<BYTE*>(&n);
    // The outs read 0 and null even on this failing call, so a caller never sees stale values
    // after an error.
    EXPECT_EQ(rpc::HResultFromWire(rpc::DomainsEnum(h, &n, &b)), E_POINTER);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(b, nullptr);
  }
  // 62: out string through a communication-status procedure.
  {
    WCHAR* name = nullptr;
    // Opnum 62 is a communication-status procedure, yet a successful call still returns kOk like
    // any other.
    EXPECT_EQ(rpc::GetOTPApplicationName(h, &name), kOk);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), u"Veltrane OTP");
    _vlfp_allocator::Free(name);
  }
  // Procedures no component owns, and the asynchronous ones, answer E_NOTIMPL.
  EXPECT_EQ(rpc::HResultFromWire(rpc::IsOTPRegistered(h)), E_NOTIMPL);
  BYTE none = 0;
  // none is a one-byte buffer passed for both byte arrays, with both sizes 0.
  EXPECT_EQ(rpc::HResultFromWire(rpc::AuthTokenAuthenticateAsync(h, GUID_NULL, 0, &none, 0, 0, &none)), E_NOTIMPL);
}

// Raw frames against the server: each gets its error, and the server serves on.
class RawFrames : public RpcCalls {
 protected:
  // Connects straight to the socket file behind the "vlhostproc" endpoint, bypassing the RPC
  // runtime, so hand-made bytes reach the server as they are. The caller owns and closes the
  // returned fd.
  int Connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = vl::rpc::EndpointPath("vlhostproc");
    std::strcpy(sa.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  // Fills a request header with the interface id in memory byte order, major version 1, a fixed
  // call id, a bodyLength equal to the body, and the number of descriptors the frame claims to
  // carry. The cases then corrupt single fields of the result.
  static std::vector<uint8_t> Frame(uint32_t opnum, const std::vector<uint8_t>& body, uint16_t descriptors = 0) {
    vl::rpc::wire::FrameHeader h{};
    h.magic = vl::rpc::wire::kMagic;
    h.version = vl::rpc::wire::kProtocolVersion;
    h.kind = static_cast<uint8_t>(vl::rpc::wire::Kind::Request);
    auto id = vl::GuidToMemoryBytes(rpc::kInterfaceId);
    std::memcpy(h.iface, id.data(), 16);
    h.ifMajor = 1;
    h.opnum = opnum;
    h.callId = 7;
    h.bodyLength = static_cast<uint32_t>(body.size());
    h.descriptors = descriptors;
    std::vector<uint8_t> f(sizeof h + body.size());
    std::memcpy(f.data(), &h, sizeof h);
    if (!body.empty()) std::memcpy(f.data() + sizeof h, body.data(), body.size());
    return f;
  }
  // "closed" when the server closes the connection, else the fault code or "reply".
  // fds go with the bytes (SCM_RIGHTS).
  static std::string Answer(int fd, const std::vector<uint8_t>& bytes, bool halfClose = false,
                            const std::vector<int>& fds = {}) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // msg_control is set only when fds are given, so a frame without descriptors carries no
    // ancillary data at all.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    EXPECT_EQ(sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // Shutting the write side lets a server that is waiting for the rest of a short header see end
    // of stream at once, instead of waiting out its frame time-out.
    if (halfClose) shutdown(fd, SHUT_WR);
    vl::rpc::wire::FrameHeader h{};
    size_t got = 0;
    // recv may return part of the header, so it loops. End of stream or an error before the header
    // is whole reads as "closed", which is how rejected headers show.
    while (got < sizeof h) {
      ssize_t r = recv(fd, reinterpret_cast<char*>(&h) + got, sizeof h - got, 0);
      if (r <= 0) return "closed";
      got += static_cast<size_t>(r);
    }
    std::vector<uint8_t> body(h.bodyLength);
    if (h.bodyLength) {
      EXPECT_EQ(recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    }
    // A fault body begins with a 32-bit code in host order. It is returned as decimal text to
    // match the case table.
    if (h.kind == static_cast<uint8_t>(vl::rpc::wire::Kind::Fault)) {
      uint32_t code = 0;
      std::memcpy(&code, body.data(), 4);
      return std::to_string(code);
    }
    return "reply";
  }
};

// Packs each value in host byte order, the same way the header fields are copied in Frame.
std::vector<uint8_t> U32s(std::initializer_list<uint32_t> v) {
  std::vector<uint8_t> r;
  for (uint32_t x : v) {
    uint8_t b[4];
    std::memcpy(b, &x, 4);
    r.insert(r.end(), b, b + 4);
  }
  return r;
}

TEST_F(RawFrames, MalformedFramesGetTheirErrorAndTheServerServesOn) {
  // 4096 matches the limit that the "body over the limit" case passes by one, with 4097.
  auto server = StartServer({"1234", "3", "4096"});
  // Procedure 6: p1, p2, p3 wide string[p2]; 74: 8-bit string; 24: p1, bytes[p1].
  std::vector<uint8_t> good6 = U32s({1, 1, 1, 2});  // p1, p2, array count, string count
  // The string is UTF-16: 'a',0 and then 0,0 for the NUL, which is why the string count is 2.
  good6.insert(good6.end(), {'a', 0, 0, 0});  // "a" and its NUL
  auto truncatedHeader = Frame(6, good6);
  // 20 bytes stops inside the header. This case half-closes, so the server meets end of stream in
  // the middle of a header.
  truncatedHeader.resize(20);
  auto badMagic = Frame(6, good6);
  badMagic[0] ^= 1;
  auto badVersion = Frame(6, good6);
  // Byte 4 is the byte the case table labels as the wrong version.
  badVersion[4] = 9;
  auto overLimit = Frame(24, {});
  uint32_t big = 4097;
  // Only bodyLength is raised, with no body sent, so the server must reject the frame from its
  // header alone.
  std::memcpy(overLimit.data() + offsetof(vl::rpc::wire::FrameHeader, bodyLength), &big, 4);
  auto countPast = Frame(24, U32s({8, 8}));  // 8 bytes announced, none present
  std::vector<uint8_t> s8 = U32s({3});
  s8.insert(s8.end(), {'a', 'b', 'c'});
  // A 3-byte 8-bit string with no terminator, for procedure 74.
  auto noNul = Frame(74, s8);
  std::vector<uint8_t> arr = U32s({2, 1});
  arr.insert(arr.end(), {0xAA, 0xBB});  // an array of 1 where p1 says 2, and a stray byte
  // p1 announces 2 bytes while the array count says 1. One payload byte follows, plus one stray
  // byte.
  auto sizing = Frame(24, arr);
  auto unknownIf = Frame(6, good6);
  // Flipping byte 8 changes the interface id. The server answers with a fault code instead of
  // closing the connection.
  unknownIf[8] ^= 0xFF;
  // 79 is one past the last opnum, 78.
  auto opnum79 = Frame(79, {});
  auto trailing = Frame(6, good6);
  trailing.push_back(0);
  // One zero byte after a valid body, with bodyLength raised to cover it. Only the parameter
  // decoder can catch this, not the header check.
  reinterpret_cast<vl::rpc::wire::FrameHeader*>(trailing.data())->bodyLength += 1;

  // Header-level errors end in "closed"; body-level errors get a fault frame with the expected
  // code.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string want;
    bool halfClose;
  } cases[] = {
      {"good", Frame(6, good6), "reply", false},
      {"truncated header", truncatedHeader, "closed", true},
      {"wrong magic", badMagic, "closed", false},
      {"wrong version", badVersion, "closed", false},
      {"body over the limit", overLimit, "closed", false},
      {"count past the bytes", countPast, "1783", false},
      {"string without NUL", noNul, "1783", false},
      {"array count against its sizing parameter", sizing, "1783", false},
      {"bytes after the last parameter", trailing, "1783", false},
      {"unknown interface", unknownIf, "1717", false},
      {"opnum 79", opnum79, "1745", false},
  };
  for (const Case& c : cases) {
    // A fresh connection per case, because a case that closes the connection would spoil the next
    // one.
    int fd = Connect();
    EXPECT_EQ(Answer(fd, c.bytes, c.halfClose), c.want) << c.what;
    close(fd);
  }
  // Descriptors: only procedure 55 takes one, and exactly as many as the header says
  // must come. Whatever the answer, the server keeps none of them (one it did not take
  // is closed when the call ends), and serves on over the same connection.
  std::vector<uint8_t> good55 = U32s({2});
  good55.insert(good55.end(), {'a', 0, 0, 0});
  const std::vector<uint8_t> tail55 = U32s({1, 0});
  // good55 is p1, the wide string "a" (count 2, 'a' and NUL), followed by p2 = 1 and p3 = 0,
  // matching the row for opnum 55.
  good55.insert(good55.end(), tail55.begin(), tail55.end());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    std::string want;
  } withFds[] = {
      {"the descriptor its procedure takes", Frame(55, good55, 1), {p[1]}, "reply"},
      {"a descriptor announced, none sent", Frame(55, good55, 1), {}, "1783"},
      {"two descriptors sent, one announced", Frame(55, good55, 1), {p[0], p[1]}, "1783"},
      {"a descriptor sent, none announced", Frame(55, good55), {p[1]}, "1783"},
      {"a descriptor to a procedure that takes none", Frame(6, good6, 1), {p[1]}, "1783"},
  };
  struct stat st {};
  ASSERT_EQ(fstat(p[1], &st), 0);
  // A pipe's links under /proc/<pid>/fd read "pipe:[inode]", and both ends share one inode, so
  // this matches a copy of either end.
  const std::string pipeLink = "pipe:[" + std::to_string(st.st_ino) + "]";
  // Counts the server's descriptors that point at this pipe. The count must stay 0 after every
  // case, including the accepted one.
  auto serverHolds = [&] {
    int n = 0;
    const std::string dir = "/proc/" + std::to_string(server->Pid()) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == pipeLink) ++n;
    }
    return n;
  };
  // One connection serves all the descriptor cases, so each answer also shows that the connection
  // outlived the fault before it.
  int fd = Connect();
  for (const auto& c : withFds) {
    EXPECT_EQ(Answer(fd, c.bytes, false, c.fds), c.want) << c.what;
    EXPECT_EQ(serverHolds(), 0) << c.what;
  }
  EXPECT_EQ(Answer(fd, Frame(6, good6)), "reply");
  close(fd);
  close(p[0]);
  close(p[1]);
  // A null in-pointer never leaves the client.
  RPC_BINDING_HANDLE h = Bind();
  ULONG n = 0;
  BYTE* out = nullptr;
  try {
    // The refusal arrives as an exception with the null-reference code, not as a returned status.
    rpc::ReadSecret(h, 1, 1, nullptr, &n, &out);
    ADD_FAILURE() << "no exception";
  } catch (const vl::rpc::RpcException& e) {
    EXPECT_EQ(e.Code(), RPC_X_NULL_REF_POINTER);
  }
  const WCHAR* withNull[] = {nullptr};
  // The array pointer is valid here but its only entry is null; that is refused too.
  EXPECT_THROW(rpc::ReadSecret(h, 1, 1, withNull, &n, &out), vl::rpc::RpcException);
  // A reply over the client's limit fails the call; the server is fine.
  vl::rpc::BindingSetMaxReply(h, 64);
  const WCHAR* one[] = {u"0123456789012345678901234567890123456789012345678901234567890123456789"};
  try {
    rpc::ReadSecret(h, 1, 1, one, &n, &out);
    ADD_FAILURE() << "no exception";
  } catch (const vl::rpc::RpcException& e) {
    EXPECT_EQ(e.Code(), RPC_S_PROTOCOL_ERROR);
  }
  // out stays null after the failed call, so nothing is left to free.
  EXPECT_EQ(out, nullptr);
  // With the default limit restored, the next call shows the same binding still works.
  vl::rpc::BindingSetMaxReply(h, vl::rpc::wire::kDefaultMaxBody);
  const WCHAR* ok[] = {u"x"};
  EXPECT_EQ(rpc::ReadSecret(h, 5, 1, ok, &n, &out), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "5|x");
  _vlfp_allocator::Free(out);
}

TEST_F(RpcCalls, CallerIdentityFromTheKernelAndClearedAfterAThrow) {
  auto server = StartServer({"1", "1"});  // one call at a time on one thread
  RPC_BINDING_HANDLE h = Bind();
  // The manager impersonates and throws: the call fails, the thread keeps nothing.
  try {
    rpc::AuthenticateOSL(h, 1, 0);
    ADD_FAILURE() << "no exception";
  } catch (const vl::rpc::RpcException& e) {
    EXPECT_EQ(e.Code(), RPC_S_CALL_FAILED);
  }
  // With one call at a time on one thread, this call runs where the throw happened, so its success
  // shows nothing was left behind there.
  EXPECT_EQ(rpc::AuthenticateOSL(h, 2, static_cast<ULONG>(getpid())), kOk);
  // A second process is seen as itself.
  {
    // The peer prints hr, then the uid and pid as the server saw them, then its own pid. All must
    // agree with the kernel's view of the child.
    Peer client(kPeer, {"ident"});
    std::string r = client.Expect("ident ");
    ASSERT_NE(r, "<none>");
    std::istringstream in(r);
    long hr, uid, pid, self;
    in >> hr >> uid >> pid >> self;
    EXPECT_EQ(hr, 0) << r;
    EXPECT_EQ(uid, static_cast<long>(geteuid()));
    EXPECT_EQ(pid, self);
    EXPECT_EQ(pid, client.Pid());
  }
  // Starting a peer as nobody needs root.
  if (geteuid() != 0) {
    GTEST_SKIP() << "a client as nobody needs root";
  }
  Peer nobody(kPeer, {"ident", "nobody"});
  std::string r = nobody.Expect("ident ");
  ASSERT_NE(r, "<none>");
  std::istringstream in(r);
  long hr, uid, pid, self;
  std::string sid;
  in >> hr >> uid >> pid >> self >> sid;
  EXPECT_EQ(hr, 0) << r;
  EXPECT_EQ(uid, 65534);
  EXPECT_EQ(pid, nobody.Pid());
  // The last part of the SID carries the uid.
  EXPECT_EQ(sid.substr(sid.rfind('-') + 1), "65534");
}

TEST_F(RpcCalls, ServerGone) {
  RPC_BINDING_HANDLE h = Bind();
  // No server has been started yet.
  EXPECT_EQ(RpcMgmtIsServerListening(h), static_cast<RPC_STATUS>(RPC_S_NOT_LISTENING));
  BYTE b = 0;
  // Opnum 72 is a communication-status procedure, so the unavailable server comes back as the
  // return value, and that value maps to 0x800706BA.
  error_status_t st = rpc::WritePersistentData(h, u"app", 0, u"value", 1, &b, 0);
  EXPECT_EQ(st, RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(static_cast<uint32_t>(rpc::HResultFromWire(st)), 0x800706BAu);
  try {
    // Opnum 61 is not a communication-status procedure, so the same failure is thrown.
    rpc::IsOTPRegistered(h);
    ADD_FAILURE() << "no exception";
  } catch (const vl::rpc::RpcException& e) {
    EXPECT_EQ(e.Code(), RPC_S_SERVER_UNAVAILABLE);
  }
  // A server that went away under an idle connection: the next call reconnects.
  {
    // The binding h, made while no server ran, is served once this server is up. After Kill, its
    // idle connection is dead.
    auto server = StartServer();
    EXPECT_EQ(rpc::HResultFromWire(rpc::IsOTPRegistered(h)), E_NOTIMPL);
    server->Kill();
  }
  ULONG n = 0;
  BYTE* out = nullptr;
  // Opnum 73 also returns the status instead of throwing.
  EXPECT_EQ(rpc::ReadPersistentData(h, u"a", 0, u"b", &n, &out), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(RpcCalls, StopListeningWhileCallsRun) {
  // The server reports "arrived 3" once the three calls are in, and answers none of them until
  // told "release".
  auto server = StartServer({"16", "1", "65536", "3"});
  RPC_BINDING_HANDLE h = Bind();
  std::vector<std::thread> calls;
  std::atomic<int> good{0};
  for (ULONG i = 0; i < 3; ++i) {
    calls.emplace_back([&, i] {
      ULONG out = 0;
      std::u16string name = vl::W("c" + std::to_string(i));
      // The test server returns p2 XOR 0x5A5A5A5A, so call 2 expects 0x5A5A5A58. good counts only
      // calls with the right answer.
      if (rpc::CreateAuthentication(h, name.c_str(), i, &out) == kOk && out == (i ^ 0x5A5A5A5Au)) good++;
    });
  }
  EXPECT_EQ(server->Expect("arrived "), "3");
  // Listening stops while the three calls are held. A new binding is then refused, while the calls
  // already accepted still finish after "release".
  server->Say("stop");
  EXPECT_EQ(server->Expect(""), "stopped");
  EXPECT_EQ(RpcMgmtIsServerListening(h), static_cast<RPC_STATUS>(RPC_S_NOT_LISTENING));
  RPC_BINDING_HANDLE other = Bind();
  EXPECT_THROW(rpc::IsOTPRegistered(other), vl::rpc::RpcException);
  server->Say("release");
  server->Say("wait");
  // An empty remainder after "waited" means the server's wait for outstanding calls finished once
  // the released calls were done.
  EXPECT_EQ(server->Expect("waited"), "");
  for (auto& t : calls) t.join();
  EXPECT_EQ(good.load(), 3);
}

TEST_F(RpcCalls, DuplicateEndpointStaleSocketAndForeignServer) {
  // The second server must fail to start, with the code given as want, while the first holds the
  // endpoint.
  auto first = StartServer();
  auto second = StartServer({}, kPeer, "1740");
  second.reset();
  first->Kill();  // leaves its socket behind
  ASSERT_TRUE(std::filesystem::exists(vl::rpc::EndpointPath("vlhostproc")));
  // A new server starts over the socket file left by the killed one.
  auto third = StartServer();
  RPC_BINDING_HANDLE h = Bind();
  EXPECT_EQ(rpc::HResultFromWire(rpc::IsOTPRegistered(h)), E_NOTIMPL);
  third.reset();

  if (geteuid() != 0) GTEST_SKIP() << "a server of another uid needs root";
  // A server run as 65534 holds the endpoint. Bind demands the system uid, so the call is refused
  // with ERROR_ACCESS_DENIED.
  Peer fake(kPeer, {"fake-server", "65534"});
  ASSERT_EQ(fake.Expect("ready "), "0");
  RPC_BINDING_HANDLE h2 = Bind();
  try {
    rpc::IsOTPRegistered(h2);
    ADD_FAILURE() << "no exception";
  } catch (const vl::rpc::RpcException& e) {
    EXPECT_EQ(e.Code(), ERROR_ACCESS_DENIED);
  }
}

// 64 processes hold 1,234 calls at once; one more is refused as too busy.
TEST_F(RpcCalls, LoadOf1234CallsInFlight) {
  auto server = StartServer({"1234", "3", "65536", "1234"});
  std::vector<std::unique_ptr<Peer>> clients;
  unsigned base = 0;
  for (unsigned i = 0; i < 64; ++i) {
    // 1234 = 64*19 + 18, so clients 0 to 17 make 20 calls and clients 18 to 63 make 19: 18*20 +
    // 46*19 = 1234.
    unsigned n = 1234 / 64 + (i < 1234 % 64 ? 1 : 0);
    clients.push_back(std::make_unique<Peer>(kPeer, std::vector<std::string>{"load", std::to_string(n), std::to_string(base)}));
    // Base values are 1000 apart, more than any one client's 20 calls span.
    base += 1000;
  }
  // The long wait allows for 64 processes to start and place their calls.
  ASSERT_EQ(server->Expect("arrived ", 120000), "1234");
  RPC_BINDING_HANDLE h = Bind();
  ULONG out = 0;
  try {
    // This call from the test process itself is the 1235th.
    rpc::CreateAuthentication(h, u"c1", 1, &out);
    ADD_FAILURE() << "no exception";
  } catch (const vl::rpc::RpcException& e) {
    EXPECT_EQ(e.Code(), RPC_S_SERVER_TOO_BUSY);
  }
  server->Say("release");
  unsigned total = 0;
  for (unsigned i = 0; i < 64; ++i) {
    unsigned n = 1234 / 64 + (i < 1234 % 64 ? 1 : 0);
    EXPECT_EQ(clients[i]->Expect("done ", 120000), "ok=" + std::to_string(n) + " bad=0") << i;
    total += n;
  }
  // The per-client counts must add back up to 1234.
  EXPECT_EQ(total, 1234u);
}

TEST_F(RpcCalls, ShortReadsWritesAndInterruptsOnBothSides) {
  // Both server and client are the slow peer variant; the client reports "ok" after its round
  // trip.
  auto server = StartServer({}, kSlowPeer);
  Peer client(kSlowPeer, {"roundtrip"});
  EXPECT_EQ(client.Expect("roundtrip ", 60000), "ok");
}

// Hostile connections of one account (nobody) against a server: while each attack runs,
// a client of another account is answered, and the server's threads and memory stay low.
class Attacks : public RpcCalls {
 protected:
  void SetUp() override {
    RpcCalls::SetUp();
    // The skip comes after the base SetUp, so the base teardown still runs.
    if (geteuid() != 0) GTEST_SKIP() << "an attacker as nobody needs root";
  }
  // VmRSS in kB or Threads of a process.
  static long Status(pid_t pid, const std::string& field) {
    // Lines look like "Threads:\t7" or "VmRSS:\t 1234 kB". stol skips the leading whitespace and
    // stops before " kB". Returns -1 when the field is missing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  // 20 calls of procedure 26 by a client of uid (the test's own when empty).
  static std::string Victim(const std::string& uid = "") {
    std::vector<std::string> args{"enum", "20"};
    if (!uid.empty()) args.push_back(uid);
    Peer client(kPeer, args);
    std::string r = client.Expect("enum ");
    std::cout << "[ client  ] " << r << std::endl;
    // Drops the " max_ms" part, so only the ok and bad counts are compared; the whole line is
    // printed above.
    return r.substr(0, r.find(" max_ms"));
  }
  static std::unique_ptr<Peer> Attacker(const std::string& kind, unsigned conns, const std::string& opened) {
    // Starts a hostile peer with its kind, connection count, "100" and uid 65534. Returns once the
    // peer reports how many connections it opened.
    auto a = std::make_unique<Peer>(kPeer, std::vector<std::string>{"attack", kind, std::to_string(conns), "100", "65534"});
    EXPECT_EQ(a->Expect("opened "), opened);
    return a;
  }
};

// Connections that send a request a byte at a time hold no thread, and are closed when
// their request is not whole within the frame time-out.
TEST_F(Attacks, SlowSendersHoldNoThreadAndAreClosed) {
  // frame_ms=1500 is the time a request has to arrive whole before its connection is closed.
  auto server = StartServer({"4", "1", "frame_ms=1500"});
  EXPECT_EQ(Victim(), "ok=20 bad=0");
  // Thread count taken before any slow connection exists, as the bound for afterwards.
  const long threads = Status(server->Pid(), "Threads");
  auto attacker = Attacker("slow", 12, "12");
  // "drained 12" means all 12 slow connections were closed by the server.
  EXPECT_EQ(attacker->Ask("drained", "drained "), "12");
  EXPECT_EQ(Victim(), "ok=20 bad=0");
  EXPECT_LE(Status(server->Pid(), "Threads"), threads);
  EXPECT_EQ(attacker->Ask("open<= 0", "open "), "0");
}

// After a burst of calls the workers beyond the minimum end.
TEST_F(Attacks, WorkersEndAfterABurst) {
  // idle_ms=200 lets workers beyond the minimum end after that much idleness. The fourth argument
  // makes the server hold calls until 24 have arrived.
  auto server = StartServer({"64", "1", "65536", "24", "idle_ms=200"});
  Peer load(kPeer, {"load", "24", "0"});
  ASSERT_EQ(server->Expect("arrived "), "24");
  // Each held call occupies a thread, so there are at least 24.
  EXPECT_GE(Status(server->Pid(), "Threads"), 24);
  server->Say("release");
  EXPECT_EQ(load.Expect("done "), "ok=24 bad=0");
  // The main thread, the dispatcher and the one worker kept.
  EXPECT_TRUE(vltest::WaitFor([&] { return Status(server->Pid(), "Threads") <= 3; }))
      << Status(server->Pid(), "Threads");
}

// Headers that claim 64 MiB take memory only as their bytes arrive, within the account's
// budget of request bytes: of 8 such connections 6 fit in 6 first steps of 64 KiB.
TEST_F(Attacks, LargeClaimsTakeMemoryAsBytesArriveWithinTheAccountsBudget) {
  // buffered=393216 is 6 * 65536, room for six first steps of 64 KiB. frame_ms=60000 keeps the
  // slow connections from being closed on time during the test.
  auto server = StartServer({"1234", "1", "frame_ms=60000", "buffered=393216"});
  EXPECT_EQ(Victim(), "ok=20 bad=0");
  const long rss = Status(server->Pid(), "VmRSS");
  auto attacker = Attacker("big", 8, "8");
  // Two of the eight connections are closed for lack of budget.
  EXPECT_EQ(attacker->Ask("open<= 6", "open "), "6");
  EXPECT_EQ(attacker->Ask("drained", "drained "), "6");
  // VmRSS is in kB, so growth must stay under 16 MiB, far below the 8 claims of 64 MiB each.
  EXPECT_LT(Status(server->Pid(), "VmRSS") - rss, 16 * 1024);
  EXPECT_EQ(Victim(), "ok=20 bad=0");
}

// One account's connections beyond its limit are closed at once, so it cannot take the
// server's descriptors (here 128); another account is served.
TEST_F(Attacks, OneAccountCannotTakeTheDescriptors) {
  // per_uid=32 caps one account at 32 connections, out of a descriptor limit of 128 for the
  // server.
  auto server = StartServer({"1234", "1", "per_uid=32", "nofile=128"});
  auto attacker = Attacker("idle", 200, "200");
  EXPECT_EQ(attacker->Ask("open<= 32", "open "), "32");
  // A client of uid 1 and one of the test's own uid are both served while the 32 connections stay
  // open.
  EXPECT_EQ(Victim("1"), "ok=20 bad=0");
  EXPECT_EQ(Victim(), "ok=20 bad=0");
}

TEST_F(RpcCalls, StringBindings) {
  WCHAR* s = nullptr;
  // All five parts are given, so the expected text shows the full uuid@protseq:[endpoint,options]
  // form.
  ASSERT_EQ(RpcStringBindingComposeW(u"7DB05DF6-4BD3-44FF-907C-CB1A8DEA917F", u"ncalrpc", nullptr, u"vlhostproc",
                                     u"security=x", &s),
            RPC_S_OK);
  EXPECT_EQ(std::u16string(s), u"7DB05DF6-4BD3-44FF-907C-CB1A8DEA917F@ncalrpc:[vlhostproc,security=x]");
  RPC_BINDING_HANDLE h = nullptr;
  EXPECT_EQ(RpcBindingFromStringBindingW(s, &h), RPC_S_OK);
  RpcStringFreeW(&s);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(RpcBindingSetAuthInfoW(h, nullptr, 7, RPC_C_AUTHN_WINNT, nullptr, 0),
            static_cast<RPC_STATUS>(RPC_S_UNKNOWN_AUTHN_LEVEL));
  // RpcBindingFree and RpcStringFreeW both null the caller's pointer.
  EXPECT_EQ(RpcBindingFree(&h), RPC_S_OK);
  EXPECT_EQ(h, nullptr);
  struct Case {
    const char16_t* text;
    DWORD want;
  } cases[] = {{u"ncacn_ip_tcp:host[80]", RPC_S_PROTSEQ_NOT_SUPPORTED}, {u"vlhostproc", RPC_S_INVALID_STRING_BINDING},
               {u"ncalrpc:[../x]", RPC_S_INVALID_ENDPOINT_FORMAT}, {u"zz@ncalrpc:", RPC_S_INVALID_STRING_BINDING}};
  for (const Case& c : cases) {
    EXPECT_EQ(RpcBindingFromStringBindingW(c.text, &h), static_cast<RPC_STATUS>(c.want));
    EXPECT_EQ(h, nullptr);
  }
}

}  // namespace
