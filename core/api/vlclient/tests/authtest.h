// Fixture of the tests of authentication contexts, identification and users: the host
// in this process (clienttest.h's HostProcessTest) with the fake outside services, the
// real credential storage and the client API's test components (modules/clientcomps.h).
#pragma once
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "clienttest.h"
#include "vlclient/tests/modules/clientcomps.h"
#include "vlcommon/records.h"
#include "vlinterfaces/storage.h"
#include "vlplatform/identity.h"
#include "vlplatform/token.h"

namespace cltest {

inline const std::string kTestComps = std::string(VL_CLIENT_TEST_MODULE_DIR) + "/libvlclienttestcomps.so";

class AuthTest : public HostProcessTest {
 protected:
  void AddComponents() override {
    AddSystem(u"CVLStorage", CLSID_VLStorage, vl::paths::ModuleDir() + "/libvlcredstore.so");
    AddSystem(u"VLTestAuthOp", CLSID_VLTestAuthOp, kTestComps);
  }
  void SetUp() override {
    HostProcessTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&store_)), S_OK);
  }
  void TearDown() override {
    store_.Reset();
    HostProcessTest::TearDown();
  }

  // The local account's name of type 3 ("<computer>\<account>").
  static std::string Sam(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return vl::sec::AccountDomainName() + "\\" + (pw ? pw->pw_name : std::to_string(uid));
  }
  // This thread as an RPC caller of the account uid.
  static std::unique_ptr<vl::sec::CallerTokenScope> As(uid_t uid) {
    return std::make_unique<vl::sec::CallerTokenScope>(vl::sec::TokenForUnixIdentity(uid, uid, getpid()),
                                                       vl::sec::CallKind::Rpc);
  }
  // Stores a credential as the system account; owner null: the system account only.
  DWORD StoreCredential(DWORD type, const std::u16string& user, DWORD value1, const vl::sec::Sid* owner = nullptr) {
    auto system = As(vl::paths::SystemUid());
    CVLCredential c;
    c.dwCredentialType = type;
    c.pwszUser = VlHeapStrDup(user.c_str());
    c.dwValue1 = value1;
    c.SetSecret(6, "secret");
    CHeapBlob encoded;
    c.Encode(encoded);
    DWORD handle = 0;
    EXPECT_EQ(store_->AddCredential(owner, &encoded, &handle), S_OK);
    return handle;
  }
  // The callback transport's folder, as an installation provides it (another account
  // cannot create it in the run folder).
  static void OpenMailslotFolder() {
    std::string mailslots = vl::paths::RunDir() + "/mailslot";
    mkdir(mailslots.c_str(), 01777);
    ASSERT_EQ(chmod(mailslots.c_str(), 01777), 0);
  }
  // The journal lines of the test components that start with prefix.
  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : JournalLines()) {
      if (l.rfind(prefix, 0) != 0) continue;
      out.push_back(l.substr(0, l.rfind(" event=")));
    }
    return out;
  }
  // The fake's calls of method, as "<method> <args>".
  std::vector<std::string> Calls(const std::string& method) {
    std::vector<std::string> out;
    for (const OutsideCall& c : History())
      if (c.method == method) out.push_back(c.method + " " + c.args);
    return out;
  }

  vl::ComPtr<IVLCredentialStorage> store_;
};

}  // namespace cltest
