// The stand-in's user database: what is stored survives a host restart, and a damaged
// file is refused and kept.
#include <fstream>
#include <sstream>

#include "outsidetest.h"

namespace vloutsidetest {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OutsideStoreTest : public OutsideTest {};

TEST_F(OutsideStoreTest, UserDataSurvivesHostRestart) {
  {
    auto u = User(u"alice");
    auto data = As<IVLUserData>(u);
    CRYPTOAPI_BLOB b = In("symkey");
    ASSERT_EQ(data->SetDataContentEx(u"UserSymKey", 4, &b), S_OK);
    b = In("gone");
    ASSERT_EQ(data->SetDataContent(u"UserPayloadRecovery", &b), S_OK);
    ASSERT_EQ(data->DeleteData(u"userpayloadrecovery"), S_OK);
    auto fp = As<IVLUserFingerprints>(u);
    b = In("template-3");
    ASSERT_EQ(fp->SetFingerprint(3, &b), S_OK);
    b = In("template-6");
    ASSERT_EQ(fp->SetFingerprint(6, &b), S_OK);
    EXPECT_EQ(fp->SetFingerprint(10, &b), E_INVALIDARG);
    b = In("payload");
    ASSERT_EQ(As<IVLUserPayload>(u)->SetPayload(&b), S_OK);
    b = In("public key");
    ASSERT_EQ(As<IVLUserKeys>(u)->SetPublicKey(&b), S_OK);
    // A second user with nothing but an item.
    b = In("x");
    ASSERT_EQ(As<IVLUserData>(User(u"bob"))->SetDataContent(u"Item", &b), S_OK);
  }
  StopHost();
  StartHost();
  ASSERT_FALSE(HasFatalFailure());

  auto u = User(u"ALICE");
  CRYPTOAPI_BLOB out{};
  ASSERT_EQ(As<IVLUserData>(u)->GetDataContent(u"usersymkey", &out), S_OK);
  EXPECT_EQ(Take(out), "symkey");
  EXPECT_EQ(As<IVLUserData>(u)->GetDataContent(u"UserPayloadRecovery", &out), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  auto fp = As<IVLUserFingerprints>(u);
  DWORD mask = 0;
  ASSERT_EQ(fp->GetFingerMask(&mask), S_OK);
  EXPECT_EQ(mask, (1u << 3) | (1u << 6));
  ASSERT_EQ(fp->GetFingerprint(6, &out), S_OK);
  EXPECT_EQ(Take(out), "template-6");
  ASSERT_EQ(As<IVLUserPayload>(u)->GetPayload(&out), S_OK);
  EXPECT_EQ(Take(out), "payload");
  ASSERT_EQ(As<IVLUserPublicKey>(u)->GetPublicKey(&out), S_OK);
  EXPECT_EQ(Take(out), "public key");
  ASSERT_EQ(As<IVLUserData>(User(u"bob"))->GetDataContent(u"ITEM", &out), S_OK);
  EXPECT_EQ(Take(out), "x");

  // Dropping the fingerprints keeps the rest; the file is the system account's alone.
  ASSERT_EQ(fp->DropFingerprints(), S_OK);
  ASSERT_EQ(fp->GetFingerMask(&mask), S_OK);
  EXPECT_EQ(mask, 0u);
  ASSERT_EQ(As<IVLUserPayload>(u)->GetPayload(&out), S_OK);
  EXPECT_EQ(Take(out), "payload");
  struct stat st {};
  ASSERT_EQ(stat(StoreFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OutsideStoreTest, DamagedFileIsRefusedAndKept) {
  CRYPTOAPI_BLOB b = In("template");
  ASSERT_EQ(As<IVLUserFingerprints>(User(u"alice"))->SetFingerprint(1, &b), S_OK);
  const std::string path = StoreFile();
  StopHost();
  std::string good = ReadFile(path);
  ASSERT_GT(good.size(), 20u);

  // A cut file and a changed byte are both damage.
  for (std::string bad : {good.substr(0, good.size() - 3), good}) {
    if (bad.size() == good.size()) bad[bad.size() - 2] ^= 0x40;
    SCOPED_TRACE(bad.size());
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bad;
    }
    StartHost();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(users_->CheckDatabase(u"", 0), VL_OUTSIDE_E_DAMAGED);
    auto u = User(u"alice");
    DWORD mask = 7;
    ASSERT_EQ(As<IVLUserFingerprints>(u)->GetFingerMask(&mask), S_OK);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(As<IVLUserFingerprints>(u)->SetFingerprint(2, &b), VL_OUTSIDE_E_DAMAGED);
    StopHost();
    EXPECT_EQ(ReadFile(path), bad);
  }
}

}  // namespace
}  // namespace vloutsidetest
