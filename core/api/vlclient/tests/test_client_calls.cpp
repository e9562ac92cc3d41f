// The export of users from client processes against the host object in this process,
// with the fake outside services scripted directly: the status rule end to end, the
// caller the export interface sees, and the last VLFPTerm racing a call.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "clienttest.h"
#include "vlplatform/identity.h"
#include "hostbinding.h"
#include "vlclient/rpcvlclient.h"
#include "vlinterfaces/outside.h"

namespace {

using cltest::ClientPeer;

class ClientCallsTest : public cltest::HostProcessTest {
 protected:
  // Procedures 68 and 69 called from this process: their statuses on the wire.
  static std::pair<error_status_t, error_status_t> WireStatuses() {
    cltest::HostBinding binding;
    ULONG size = 0, value = 0;
    BYTE* bytes = nullptr;
    error_status_t user = vlclient::rpc::ExportVLUser(binding.Get(), u"alice", 1, 7, &size, &bytes);
    _vlfp_allocator::Free(bytes, true);
    bytes = nullptr;
    error_status_t all = vlclient::rpc::ExportAllVLUsers(binding.Get(), 9, &value, &size, &bytes);
    _vlfp_allocator::Free(bytes, true);
    return {user, all};
  }
};

TEST_F(ClientCallsTest, StatusRuleEndToEnd) {
  struct Case {
    HRESULT scripted;
    bool answered;
    error_status_t wire;
    HRESULT result;
    const char* user;  // the answer lines' tails
    const char* all;
  } cases[] = {
      {S_OK, true, 0x00FF0000u, S_OK, "2 u1", "4 2 a1"},
      {S_FALSE, true, 0x00FF0001u, S_FALSE, "2 u1", "4 2 a1"},
      {E_UNEXPECTED, true, 0x80FFFFFFu, E_UNEXPECTED, "7 same", "12345 7 same"},
      {E_ACCESSDENIED, true, 0x80070005u, E_ACCESSDENIED, "7 same", "12345 7 same"},
      {S_OK, false, 0x80FF4003u, E_POINTER, "7 same", "12345 7 same"},
  };
  ClientPeer client;
  ASSERT_TRUE(client.Ready());
  ASSERT_EQ(client.Do("init"), "VLFPInit 0x00000000");
  for (const Case& c : cases) {
    char hr[16];
    std::snprintf(hr, sizeof hr, "0x%08X", static_cast<unsigned>(c.result));
    SCOPED_TRACE(hr);
    fake_->Reset();
    fake_->Script("ExportUser", c.scripted, "u1", 0);
    fake_->Script("ExportAllUsers", c.scripted, "a1", 4);
    fake_->Answer(vl::IidOf<IVLUserExport>(), c.answered);
    EXPECT_EQ(WireStatuses(), std::make_pair(c.wire, c.wire));
    EXPECT_EQ(client.Do("export alice 1 7"), std::string("VLFPExportUser ") + hr + " " + c.user);
    EXPECT_EQ(client.Do("exportall 9"), std::string("VLFPExportAllUsers ") + hr + " " + c.all);
    // The arguments arrive unchanged; an interface nobody answers is never called.
    std::vector<std::string> args;
    for (auto& call : History()) args.push_back(call.method + " " + call.args);
    EXPECT_EQ(args, c.answered ? (std::vector<std::string>{"ExportUser alice 1 7", "ExportAllUsers 9",
                                                           "ExportUser alice 1 7", "ExportAllUsers 9"})
                               : std::vector<std::string>{});
  }
  // An empty success hands out an empty blob, not the caller's old one.
  fake_->Reset();
  fake_->Script("ExportUser", S_OK, "", 0);
  EXPECT_EQ(client.Do("export alice 1 7"), "VLFPExportUser 0x00000000 0 -");
  client.Say("term");
}

TEST_F(ClientCallsTest, TheExportInterfaceSeesTheCallerWithoutImpersonation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as uid 65534";
  // The callback transport's folder, as an installation provides it (another account
  // cannot create it in the run folder).
  std::string mailslots = vl::paths::RunDir() + "/mailslot";
  ASSERT_EQ(mkdir(mailslots.c_str(), 01777), 0);
  ASSERT_EQ(chmod(mailslots.c_str(), 01777), 0);
  ClientPeer client(vltest::kNobody, 5);
  ASSERT_TRUE(client.Ready());
  ASSERT_EQ(client.Do("init"), "VLFPInit 0x00000000");
  // Its own record: another user's is refused by the export interface.
  struct passwd* pw = getpwuid(vltest::kNobody);
  ASSERT_NE(pw, nullptr);
  const std::string self = vl::sec::AccountDomainName() + "\\" + pw->pw_name;
  EXPECT_EQ(client.Do("export " + self + " 3 0"),
            "VLFPExportUser 0x00000000 " + std::to_string(11 + self.size()) + " ExportUser:" + self);
  auto calls = History();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caller, vltest::kNobody);
  EXPECT_EQ(calls[0].session, 5u);
  // Neither export manager acts as its caller: the interface decides who may export.
  EXPECT_EQ(calls[0].thread, static_cast<uid_t>(-1));
}

TEST_F(ClientCallsTest, LastTermWhileAnotherThreadExports) {
  ClientPeer client;
  ASSERT_TRUE(client.Ready());
  ASSERT_EQ(client.Do("init"), "VLFPInit 0x00000000");
  std::string race = client.Do("race 300");
  unsigned ok = 0, unexpected = 0;
  ASSERT_EQ(std::sscanf(race.c_str(), "race %u %u", &ok, &unexpected), 2) << race;
  EXPECT_EQ(ok + unexpected, 300u);
  EXPECT_GE(ok, 1u);
  EXPECT_EQ(History().size(), ok);
  // The process is uninitialised afterwards and starts afresh.
  EXPECT_EQ(client.Do("export alice 1 0"), "VLFPExportUser 0x8000FFFF 7 same");
  EXPECT_EQ(client.Do("init"), "VLFPInit 0x00000000");
  client.Say("term");
}

}  // namespace
