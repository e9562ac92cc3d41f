// Who may open a registration, with real identities: a small socket server in the test
// takes each request of a client process, sets the caller from the peer's kernel
// credentials as the RPC server does, and creates the registration for the named user.
// Needs root, to run the client as another uid.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "registertest.h"

namespace fotest {
namespace {

constexpr uid_t kNobody = 65534;

class RegisterCallerTest : public RegisterTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as uid 65534";
    RegisterTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    path_ = root_ + "/register.sock";
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof a.sun_path);
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0777), 0);
    ASSERT_EQ(listen(listen_, 4), 0);
  }
  void TearDown() override {
    ops_.clear();
    if (listen_ >= 0) close(listen_);
    RegisterTest::TearDown();
  }

  struct Outcome {
    HRESULT served = E_FAIL;  // what CreateOperation gave the peer
    std::string printed;      // what the peer printed
    CTestRegisterOp* op = nullptr;
  };
  // A client process of uid asks for a registration of user with authentication
  // operation auth; the server answers it with the peer's token as the caller.
  Outcome Ask(uid_t uid, const std::u16string& user, ULONG auth) {
    Outcome o;
    vltest::PeerOptions opts;
    if (uid != 0) opts = vltest::PeerOptions::AsUser(uid, uid);
    vltest::PeerProcess peer(VL_REGISTER_PEER, {path_, vl::U8(user), std::to_string(auth)}, opts);
    EXPECT_TRUE(peer.Started());
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
      ADD_FAILURE() << "the client did not connect";
      return o;
    }
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    vl::sec::TokenPtr caller;
    EXPECT_EQ(vl::sec::TokenFromPeerSocket(fd, caller), ERROR_SUCCESS);
    std::string request;
    char c;
    while (request.size() < 512 && read(fd, &c, 1) == 1 && c != '\n') request += c;
    const size_t sp = request.find(' ');
    EXPECT_NE(sp, std::string::npos);
    const std::u16string named = vl::W(request.substr(0, sp));
    const ULONG op = static_cast<ULONG>(std::stoul(request.substr(sp + 1)));
    ops_.push_back(NewRegisterOp(&o.op));
    {
      vl::sec::CallerTokenScope call(caller, vl::sec::CallKind::Rpc);
      OP_PARAMS_SUBSCRIBE params{4, static_cast<ULONG>(caller ? caller->pid : 0), kReader};
      o.served = ops_.back()->CreateOperation(nullptr, &params, named.c_str(), VL_USER_NAME_SID, op, 0);
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(o.served));
    EXPECT_EQ(write(fd, hex, 8), 8);
    close(fd);
    o.printed = peer.Communicate().out;
    return o;
  }

  std::string path_;
  int listen_ = -1;
  std::vector<vl::ComPtr<IVLRegisterOp>> ops_;
};

TEST_F(RegisterCallerTest, AnotherUidMayEnrolOnlyItselfUnlessAuthenticated) {
  const auto root = SidOf(0), nobody = SidOf(kNobody);
  Outcome refused = Ask(kNobody, root, 0);
  EXPECT_EQ(refused.served, E_ACCESSDENIED);
  EXPECT_EQ(refused.printed, "result 80070005\n");
  ASSERT_NE(refused.op, nullptr);
  EXPECT_FALSE(refused.op->Created());
  EXPECT_TRUE(refused.op->User().empty());
  EXPECT_TRUE(refused.op->Payload().empty());
  EXPECT_TRUE(StoredPayload(root).empty());

  EXPECT_EQ(Ask(kNobody, nobody, 0).served, S_OK);  // for itself
  EXPECT_EQ(Ask(0, nobody, 0).served, S_OK);        // root for another user

  // An authentication operation of that uid that authenticated root.
  const Bytes payload(48, 0x7E);
  StorePayload(root, payload);
  vl::ComPtr<IVLOperationList> contexts;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&contexts)), S_OK);
  ULONG handle = 0;
  {
    auto scope = As(UserCaller(kNobody));
    ASSERT_EQ(contexts->OpenContext(root.c_str(), VL_USER_NAME_SID, &handle), S_OK);
  }
  Outcome authenticated = Ask(kNobody, root, handle);
  EXPECT_EQ(authenticated.served, S_OK);
  ASSERT_NE(authenticated.op, nullptr);
  EXPECT_EQ(authenticated.op->Payload(), payload);
}

}  // namespace
}  // namespace fotest
