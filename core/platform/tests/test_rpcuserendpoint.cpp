// A server's user endpoint "u<uid>/<name>": only in the folder the system account made
// for that uid, for that uid's own process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vlplatform/paths.h"
#include "vlplatform/rpc.h"
#include "vltest/root.h"

namespace {

class UserEndpoint : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (!vl::paths::IsSystemAccount()) GTEST_SKIP() << "the system account makes the folders";
    me_ = "u" + std::to_string(geteuid());
    folder_ = vl::paths::RunDir() + "/rpc/" + me_;
  }
  static DWORD Use(const std::string& endpoint) {
    vl::rpc::Server server;
    return server.UseEndpoint(endpoint);
  }
  std::string me_, folder_;
};

TEST_F(UserEndpoint, FormsAndFolders) {
  const std::string other = "u" + std::to_string(geteuid() + 1);
  const std::vector<std::string> bad = {"u/x", "x5/x", "u01/x", me_ + "/a/b", me_ + "/..", me_ + "/", "/x", "u5x/y"};
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(Use(b), RPC_S_INVALID_ENDPOINT_FORMAT);
  }
  EXPECT_EQ(Use(me_ + "/svc"), ERROR_PATH_NOT_FOUND);  // not made yet
  ASSERT_EQ(vl::rpc::MakeUserEndpointFolder(geteuid()), ERROR_SUCCESS);
  {
    vl::rpc::Server server;
    ASSERT_EQ(server.UseEndpoint(me_ + "/svc"), ERROR_SUCCESS);
    struct stat st {};
    EXPECT_EQ(lstat(vl::rpc::EndpointPath(me_ + "/svc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(Use(me_ + "/svc"), RPC_S_DUPLICATE_ENDPOINT);
  }
  // Another uid's folder, though it exists.
  ASSERT_EQ(vl::rpc::MakeUserEndpointFolder(geteuid() + 1), ERROR_SUCCESS);
  EXPECT_EQ(Use(other + "/svc"), ERROR_ACCESS_DENIED);
  // A folder others may write, and a link in the folder's place.
  ASSERT_EQ(chmod(folder_.c_str(), 0775), 0);
  EXPECT_EQ(Use(me_ + "/svc"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  const std::string aside = folder_ + ".real";
  ASSERT_EQ(rename(folder_.c_str(), aside.c_str()), 0);
  ASSERT_EQ(symlink(aside.c_str(), folder_.c_str()), 0);
  EXPECT_EQ(Use(me_ + "/svc"), ERROR_ACCESS_DENIED);
}

}  // namespace
