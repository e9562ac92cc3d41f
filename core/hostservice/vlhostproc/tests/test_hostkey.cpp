// The host key container and the security context's signed envelopes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "hosttest.h"
#include "vlcommon/hostinterfaces.h"
#include "vlhostproc/src/certs_ca.h"
#include "vlhostproc/src/keycontainer.h"
#include "vlplatform/token.h"

using vl::ComPtr;
using Bytes = std::vector<uint8_t>;

namespace {

class HostKeyTest : public vltest::HostTest {
 protected:
  ComPtr<IUnknown> NewHost() {
    RegisterHost();
    ComPtr<IUnknown> host;
    EXPECT_EQ(CreateHost(host), S_OK);
    return host;
  }
  // Copies a CoTaskMem blob into a vector, frees the original and zeroes the blob so it cannot be
  // freed twice.
  static Bytes Take(CRYPTOAPI_BLOB& b) {
    Bytes v(b.pbData, b.pbData + b.cbData);
    CoTaskMemFree(b.pbData);
    b = {};
    return v;
  }
  // Borrows v's bytes without copying, so v must outlive the blob. An empty vector gives a null
  // pointer with size 0.
  static CRYPTOAPI_BLOB View(Bytes& v) { return {static_cast<DWORD>(v.size()), v.empty() ? nullptr : v.data()}; }
  static Bytes PublicKey(IUnknown* host) {
    ComPtr<IVLSecurity> sec;
    EXPECT_EQ(host->QueryInterface(IID_PPV_ARGS(&sec)), S_OK);
    CRYPTOAPI_BLOB b{};
    // The helper expects S_FALSE from GetPublicKey when the key is returned.
    EXPECT_EQ(sec->GetPublicKey(&b), S_FALSE);
    return Take(b);
  }
  // data is taken by value so that View can point into this local copy.
  static Bytes Export(IUnknown* host, const GUID& id, Bytes data) {
    ComPtr<IVLExportImport> ei;
    EXPECT_EQ(host->QueryInterface(IID_PPV_ARGS(&ei)), S_OK);
    CRYPTOAPI_BLOB in = View(data), out{};
    EXPECT_EQ(ei->Export(&id, &in, &out), S_OK);
    return Take(out);
  }
  // Host key containers are named by a HostId; the certificate authority keeps its own.
  size_t ContainerCount() const {
    // Counts the host key containers only: regular files whose stem is neither
    // certificate-authority container. Each bool adds 0 or 1.
    size_t n = 0;
    for (auto& e : vltest::fs::directory_iterator(root_ + "/var/lib/veltrane/keys"))
      n += e.is_regular_file() && e.path().stem() != vlhost::certs::kRootContainer &&
           e.path().stem() != vlhost::certs::kLoopbackContainer;
    return n;
  }
};

// A fixed caller GUID that Export puts into envelopes and Import returns.
const GUID kCaller = vl::GuidLiteral("0B5E3C2A-1111-4222-8333-944455556666");

TEST_F(HostKeyTest, HostKeyIsReusedAcrossStartsAndRenewedWithANewHostId) {
  // While the HostId stays the same, a revoke and restart reuse the same container and key, so
  // both public keys match and only one container exists.
  Bytes first = PublicKey(NewHost().Get());
  RevokeHost();
  Bytes second = PublicKey(NewHost().Get());
  EXPECT_EQ(first, second);
  EXPECT_EQ(ContainerCount(), 1u);
  GUID id = vlhost::ReadHostId();
  struct stat st{};
  ASSERT_EQ(stat(vlhost::KeyContainerPath(vl::GuidToWString(id)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  RevokeHost();

  // A HostId of the wrong size is replaced: a new id names a new container and key.
  {
    vl::RegKey key = vlhost::OpenHostKey();
    // Fifteen bytes is the wrong size for a HostId, so the next start writes a new id with a new
    // container and key. The old container stays, which makes two.
    uint8_t fifteen[15] = {1};
    ASSERT_EQ(key.SetBinary(vlhost::kHostIdValue, fifteen, sizeof fifteen), ERROR_SUCCESS);
  }
  Bytes third = PublicKey(NewHost().Get());
  EXPECT_NE(vlhost::ReadHostId(), id);
  EXPECT_NE(third, first);
  EXPECT_EQ(ContainerCount(), 2u);
}

// Keys kept for tests: a container takes the kept key of its name and size and keeps the
// key it makes; a folder others may write is not used.
TEST_F(HostKeyTest, KeptTestKeysComeOnlyFromAPrivateFolder) {
  // VL_TEST_KEY_POOL names the folder for kept keys. A key is kept as name-bits.pem with mode
  // 0600, and a container recreated under the same name gets the same key back.
  const std::string pool = NewRoot();
  const std::string kept = pool + "/keys";
  ASSERT_EQ(setenv("VL_TEST_KEY_POOL", kept.c_str(), 1), 0);
  vlhost::EvpPkeyPtr first, again, other;
  ASSERT_EQ(vlhost::CreateKeyContainer(u"pooled", 2048, {}, &first), S_OK);
  struct stat st{};
  ASSERT_EQ(stat((kept + "/pooled-2048.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(vlhost::DeleteKeyContainer(u"pooled"), S_OK);
  ASSERT_EQ(vlhost::CreateKeyContainer(u"pooled", 2048, {}, &again), S_OK);
  EXPECT_EQ(EVP_PKEY_eq(first.get(), again.get()), 1);
  // Host keys are named by each root's HostId: they share one kept key.
  vlhost::EvpPkeyPtr hostA, hostB;
  // The two GUID-named containers share one kept key, which differs from the "pooled" key.
  ASSERT_EQ(vlhost::CreateKeyContainer(u"{0B5E3C2A-1111-4222-8333-944455556666}", 2048, {}, &hostA), S_OK);
  ASSERT_EQ(vlhost::CreateKeyContainer(u"{0B5E3C2A-1111-4222-8333-944455556667}", 2048, {}, &hostB), S_OK);
  EXPECT_EQ(EVP_PKEY_eq(hostA.get(), hostB.get()), 1);
  EXPECT_NE(EVP_PKEY_eq(hostA.get(), first.get()), 1);

  // Once the folder can be written by anyone, it is ignored: the new key differs and a new name is
  // not kept. The variable is unset so later tests do not use the pool.
  ASSERT_EQ(chmod(kept.c_str(), 0777), 0);
  ASSERT_EQ(vlhost::DeleteKeyContainer(u"pooled"), S_OK);
  ASSERT_EQ(vlhost::CreateKeyContainer(u"pooled", 2048, {}, &other), S_OK);
  EXPECT_NE(EVP_PKEY_eq(first.get(), other.get()), 1);
  ASSERT_EQ(vlhost::CreateKeyContainer(u"unkept", 2048), S_OK);
  EXPECT_FALSE(vltest::fs::exists(kept + "/unkept-2048.pem"));
  unsetenv("VL_TEST_KEY_POOL");
  std::error_code ec;
  vltest::fs::remove_all(pool, ec);
}

TEST_F(HostKeyTest, ExportImportVerifyRoundTrip) {
  ComPtr<IUnknown> host = NewHost();
  ComPtr<IVLExportImport> ei;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&ei)), S_OK);
  Bytes env = Export(host.Get(), kCaller, {1, 2, 3, 0xFF});
  CRYPTOAPI_BLOB envBlob = View(env), data{}, empty{};
  GUID id{}, hostId{};
  // Import returns the data, the caller GUID and the HostId, and accepts null for any
  // out-parameter. Verify accepts an empty key blob, a null one, or this host's own public key.
  ASSERT_EQ(ei->Import(&envBlob, &data, &id, &hostId), S_OK);
  EXPECT_EQ(Take(data), (Bytes{1, 2, 3, 0xFF}));
  EXPECT_EQ(id, kCaller);
  EXPECT_EQ(hostId, vlhost::ReadHostId());
  EXPECT_EQ(ei->Import(&envBlob, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(ei->Verify(&envBlob, &empty), S_OK);
  EXPECT_EQ(ei->Verify(&envBlob, nullptr), S_OK);
  Bytes own = PublicKey(host.Get());
  CRYPTOAPI_BLOB ownBlob = View(own);
  EXPECT_EQ(ei->Verify(&envBlob, &ownBlob), S_OK);

  // Empty data travels as an empty OCTET STRING.
  Bytes env2 = Export(host.Get(), kCaller, {});
  CRYPTOAPI_BLOB env2Blob = View(env2);
  ASSERT_EQ(ei->Import(&env2Blob, &data, nullptr, nullptr), S_OK);
  EXPECT_EQ(data.cbData, 0u);
  EXPECT_EQ(data.pbData, nullptr);
}

TEST_F(HostKeyTest, TamperedOrMalformedEnvelopesAreRefused) {
  ComPtr<IUnknown> host = NewHost();
  ComPtr<IVLExportImport> ei;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&ei)), S_OK);
  const Bytes payload = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  Bytes env = Export(host.Get(), kCaller, payload);
  // The payload is found in the envelope so that exactly one of its bytes can be flipped.
  auto at = std::search(env.begin(), env.end(), payload.begin(), payload.end()) - env.begin();
  ASSERT_LT(static_cast<size_t>(at), env.size());

  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes tamperedData = env, tamperedSig = env, truncated(env.begin(), env.end() - 1), trailing = env;
  tamperedData[at] ^= 1;
  // Flipping the high bit of the last byte changes the signature.
  tamperedSig.back() ^= 0x80;
  trailing.push_back(0);
  const Case cases[] = {{"data byte", tamperedData}, {"signature byte", tamperedSig}, {"truncated", truncated},
                        {"trailing byte", trailing},   {"garbage", {0x30, 0x03, 0x02, 0x01, 0x00}}, {"empty", {}}};
  for (const Case& c : cases) {
    Bytes b = c.bytes;
    CRYPTOAPI_BLOB blob = View(b), data{};
    // id starts as kCaller, so the check below shows that a failed Import resets it to the zero
    // GUID and leaves data null.
    GUID id = kCaller;
    EXPECT_TRUE(FAILED(ei->Verify(&blob, nullptr))) << c.what;
    EXPECT_TRUE(FAILED(ei->Import(&blob, &data, &id, nullptr))) << c.what;
    EXPECT_EQ(data.pbData, nullptr) << c.what;
    EXPECT_EQ(id, GUID{}) << c.what;
  }
  Bytes b = tamperedData;
  CRYPTOAPI_BLOB blob = View(b);
  // A changed data byte is reported as NTE_BAD_SIGNATURE in particular.
  EXPECT_EQ(ei->Verify(&blob, nullptr), NTE_BAD_SIGNATURE);
  // A public-key blob that does not decode is an error, not this host's key.
  Bytes junk = {1, 2, 3};
  CRYPTOAPI_BLOB good = View(env), junkKey = View(junk);
  EXPECT_TRUE(FAILED(ei->Verify(&good, &junkKey)));
}

TEST_F(HostKeyTest, AnotherHostsKeyAndEnvelopesAreRefused) {
  ComPtr<IUnknown> host1 = NewHost();
  Bytes env1 = Export(host1.Get(), kCaller, {7, 7});
  Bytes key1 = PublicKey(host1.Get());
  host1.Reset();
  RevokeHost();

  // host2 runs on a new root with its own key. A foreign envelope fails against host2's key,
  // whether implicit or explicit, and passes only with key1. Import always uses the host's own
  // key.
  UseRoot(NewRoot());
  ComPtr<IUnknown> host2 = NewHost();
  ComPtr<IVLExportImport> ei;
  ASSERT_EQ(host2->QueryInterface(IID_PPV_ARGS(&ei)), S_OK);
  Bytes key2 = PublicKey(host2.Get());
  ASSERT_NE(key1, key2);
  CRYPTOAPI_BLOB env = View(env1), k1 = View(key1), k2 = View(key2), data{};
  EXPECT_EQ(ei->Verify(&env, nullptr), NTE_BAD_SIGNATURE);
  EXPECT_EQ(ei->Verify(&env, &k2), NTE_BAD_SIGNATURE);
  EXPECT_EQ(ei->Verify(&env, &k1), S_OK);
  EXPECT_EQ(ei->Import(&env, &data, nullptr, nullptr), NTE_BAD_SIGNATURE);
  EXPECT_EQ(data.pbData, nullptr);
}

TEST_F(HostKeyTest, ExportSignsOnlyForCallersInsideTheHost) {
  ComPtr<IUnknown> host = NewHost();
  ComPtr<IVLExportImport> ei;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&ei)), S_OK);
  Bytes d = {1};
  CRYPTOAPI_BLOB in = View(d), out{};
  {
    // A caller token with a different pid under an Rpc call is refused with E_ACCESSDENIED, and
    // out stays null. This process's own pid under a Com call is served.
    vl::sec::CallerTokenScope call(vl::sec::TokenForUnixIdentity(geteuid(), getegid(), getpid() + 1),
                                   vl::sec::CallKind::Rpc);
    EXPECT_EQ(ei->Export(&kCaller, &in, &out), E_ACCESSDENIED);
    EXPECT_EQ(out.pbData, nullptr);
  }
  {
    vl::sec::CallerTokenScope call(vl::sec::TokenForUnixIdentity(geteuid(), getegid(), getpid()),
                                   vl::sec::CallKind::Com);
    EXPECT_EQ(ei->Export(&kCaller, &in, &out), S_OK);
    CoTaskMemFree(out.pbData);
  }
  // The key handle is for code inside the process.
  ComPtr<IVLSecurity> sec;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&sec)), S_OK);
  VL_HOST_KEY prov = nullptr;
  // GetContext hands out the host key itself, which is 2048 bits.
  ASSERT_EQ(sec->GetContext(&prov), S_OK);
  EXPECT_EQ(EVP_PKEY_get_bits(prov), 2048);
}

}  // namespace
