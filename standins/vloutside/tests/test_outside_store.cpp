// The stand-in's user database: what is stored survives a host restart, a damaged
// file is refused and kept, and a folder that is a link or another account's is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "vlplatform/bstr.h"
#include "vlplatform/variant.h"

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

TEST_F(OutsideStoreTest, AttributesAndSecretsSurviveHostRestart) {
  {
    auto attrs = As<IVLUserAttributes>(User(u"alice"));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"blue");
    ASSERT_EQ(attrs->PutAttribute(u"color", 0, &v, nullptr), S_OK);
    VariantClear(&v);
    v.vt = VT_I4;
    v.lVal = 42;
    ASSERT_EQ(attrs->PutAttribute(u"answer", 0, &v, nullptr), S_OK);

    vl::ComPtr<IVLOperationList> list;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&list)), S_OK);
    ULONG h = 0;
    ASSERT_EQ(list->OpenContext(u"alice", VL_USER_NAME_SAM, &h), S_OK);
    vl::ComPtr<IUnknown> op;
    ASSERT_EQ(list->FindContext(h, op.GetAddressOf()), S_OK);
    auto secrets = As<IVLAuthOperationSecrets>(op);
    CRYPTOAPI_BLOB b = In("s3cret");
    ASSERT_EQ(secrets->WriteSecret(u"pin", &b), S_OK);
    b = In("gone");
    ASSERT_EQ(secrets->WriteSecret(u"old", &b), S_OK);
    ASSERT_EQ(secrets->DeleteSecret(u"old"), S_OK);
    ASSERT_EQ(list->CloseContext(h), S_OK);
  }
  StopHost();
  StartHost();
  ASSERT_FALSE(HasFatalFailure());

  auto u = User(u"ALICE");
  auto attrs = As<IVLUserAttributes>(u);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(attrs->GetAttribute(u"color", &v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal), u"blue");
  VariantClear(&v);
  ASSERT_EQ(attrs->GetAttribute(u"answer", &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);
  EXPECT_EQ(attrs->GetAttribute(u"size", &v), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  auto secrets = As<IVLUserSecrets>(u);
  EXPECT_EQ(secrets->SecretExists(u"pin"), S_OK);
  EXPECT_EQ(secrets->SecretExists(u"old"), S_FALSE);

  vl::ComPtr<IVLOperationList> list;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&list)), S_OK);
  ULONG h = 0;
  ASSERT_EQ(list->OpenContext(u"alice", VL_USER_NAME_SAM, &h), S_OK);
  vl::ComPtr<IUnknown> op;
  ASSERT_EQ(list->FindContext(h, op.GetAddressOf()), S_OK);
  VL_SECRET_REQUEST req{};
  WCHAR pin[] = u"pin";
  req.name = pin;
  ASSERT_EQ(As<IVLAuthOperationSecrets>(op)->ReadSecrets(1, &req), S_OK);
  ASSERT_EQ(req.status, S_OK);
  EXPECT_EQ(Take(req.content), "s3cret");
  ASSERT_EQ(list->CloseContext(h), S_OK);
}

// The folder of the file: a link (to a folder of this account) and a folder of another
// account are neither read nor written, and every change is refused.
TEST_F(OutsideStoreTest, LinkedOrForeignFolderIsRefused) {
  CRYPTOAPI_BLOB b = In("template");
  ASSERT_EQ(As<IVLUserFingerprints>(User(u"alice"))->SetFingerprint(1, &b), S_OK);
  const std::string path = StoreFile();
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string file = path.substr(path.rfind('/'));
  const std::string elsewhere = dir + ".elsewhere";
  StopHost();
  ASSERT_EQ(rename(dir.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
  const std::string kept = ReadFile(elsewhere + file);
  ASSERT_FALSE(kept.empty());

  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "foreign" : "link");
    if (foreign) {
      if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to uid 65534";
      ASSERT_EQ(unlink(dir.c_str()), 0);
      ASSERT_EQ(rename(elsewhere.c_str(), dir.c_str()), 0);
      ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    }
    StartHost();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(users_->CheckDatabase(u"", 0), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    auto u = User(u"alice");
    DWORD mask = 7;
    ASSERT_EQ(As<IVLUserFingerprints>(u)->GetFingerMask(&mask), S_OK);
    EXPECT_EQ(mask, 0u) << "nothing is read from it";
    EXPECT_EQ(As<IVLUserFingerprints>(u)->SetFingerprint(2, &b), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    StopHost();
    EXPECT_EQ(ReadFile((foreign ? dir : elsewhere) + file), kept) << "nothing is written to it";
  }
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
