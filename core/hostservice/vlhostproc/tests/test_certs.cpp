// The local certificate authority and the loopback certificate: what is made, where it
// is kept and with which access, how it is found again, and a real TLS handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "vlhostproc/src/certs_ca.h"
#include "vlhostproc/src/certs_store.h"
#include "vlhostproc/src/hostkeys.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

// environ is handed to posix_spawnp so the openssl children inherit this process's environment,
// and "openssl" is looked up through its PATH.
extern char** environ;
using namespace vlhost::certs;

namespace {

// Deleter so that certificates decoded by d2i_X509 are released with X509_free when their Cert is
// destroyed.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One store entry: the id the store gave it, which later checks compare to tell a recreated
// certificate from the old one, and the decoded certificate.
struct Cert {
  std::string id;
  X509Ptr x;
};

// Opens a store, enumerates it and decodes each DER blob. Failures are only EXPECTed, so a failed
// open or enumeration returns an empty or short list and callers catch that with their size
// checks. A blob that does not decode stays in the list as a null X509Ptr rather than being
// dropped.
std::vector<Cert> Load(const char* store) {
  CCertStore s;
  EXPECT_EQ(CCertStore::Open(store, s), S_OK);
  std::vector<CCertStore::Entry> entries;
  EXPECT_EQ(s.Enum(entries), S_OK);
  std::vector<Cert> out;
  for (auto& e : entries) {
    // d2i_X509 advances the pointer it is given, so a local copy of the data pointer is passed
    // rather than anything that must stay put.
    const unsigned char* p = e.der.data();
    out.push_back({e.id, X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(e.der.size())))});
  }
  return out;
}

// Returns the content octets of the first extension with this NID, without the OCTET STRING
// wrapper, so callers can compare them byte for byte. An absent extension gives an empty vector
// and leaves *critical untouched.
std::vector<uint8_t> ExtValue(X509* x, int nid, bool* critical = nullptr) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  if (i < 0) return {};
  X509_EXTENSION* e = X509_get_ext(x, i);
  if (critical) *critical = X509_EXTENSION_get_critical(e);
  ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
  return std::vector<uint8_t>(v->data, v->data + v->length);
}

// Re-encodes a name to DER so it can be compared with EncodeNameReversed output byte for byte;
// this checks attribute order and string types, which a text comparison would miss. i2d_X509_NAME
// allocates d, and OPENSSL_free releases it.
std::vector<uint8_t> NameDer(X509_NAME* n) {
  unsigned char* d = nullptr;
  int len = i2d_X509_NAME(n, &d);
  std::vector<uint8_t> v(d, d + len);
  OPENSSL_free(d);
  return v;
}

// ASSERT_NE in a void helper returns only from the helper, so the calling test goes on with the
// file missing.
void WritePem(const std::string& path, X509* x) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, x);
  fclose(f);
}

// A certificate of another issuer, self-signed with a fresh key, added to "My".
std::string AddForeign(const std::u16string& issuer) {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  CCertInfo info;
  info.SetIssuer(EncodeNameReversed(issuer));
  info.SetSubject(EncodeNameReversed(u"CN=127.0.0.1"));
  uint64_t now = vl::CurrentClock().FileTimeNow();
  EXPECT_EQ(info.SetValidity(now, now + 864000000000ull), S_OK);
  EXPECT_EQ(info.SetPublicKey(k), S_OK);
  info.SetSignatureAlgorithm(kOidSha256Rsa);
  info.AddExtension("2.5.29.17", false, {0x30, 0x06, 0x87, 0x04, 127, 0, 0, 1});
  std::vector<uint8_t> der;
  EXPECT_EQ(info.SignAndEncode(k, der), S_OK);
  EVP_PKEY_free(k);
  CCertStore my;
  EXPECT_EQ(CCertStore::Open("My", my), S_OK);
  std::string id;
  // The id from AddNew lets the caller check later which entries survived a delete.
  EXPECT_EQ(my.AddNew(der, &id), S_OK);
  return id;
}

// Starts args[0] found on PATH. Its stdin is /dev/null, so a tool that reads input sees end of
// file at once, and its stdout is the file out, created 0600 and truncated. Returns -1 when the
// spawn fails. argv points into the strings of args, which stay alive until posix_spawnp returns.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order, so fd 1 is already the log file when it is duplicated onto 2, and
  // stderr goes to the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Blocks until the child ends. A normal exit returns its status; death by a signal returns 128
// plus the signal number, so SIGTERM (15) gives 143. Either way a nonzero result means failure.
int Wait(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Binding loopback port 0 makes the kernel choose a free port. getsockname reads that port back,
// and the socket is closed before the port is returned.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A successful connect means something is accepting on the port; the handshake test polls this
// until s_server is up.
bool Listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

class CertsTest : public vltest::RootTest {};

}  // namespace

TEST_F(CertsTest, CreateMakesTheAuthorityAndTheLoopbackCertificate) {
  // Delete succeeds even when there is nothing to delete. Create returns 0 when it built
  // everything and 1 when it finds the root container already there.
  EXPECT_EQ(CvltrayCerts::DeletevltrayCertificate(), S_OK);  // nothing there yet
  EXPECT_FALSE(CvltrayCerts::CheckvltrayCertificate());
  ASSERT_EQ(CvltrayCerts::CreatevltrayCertificate(), 0);
  EXPECT_TRUE(CvltrayCerts::CheckvltrayCertificate());
  EXPECT_EQ(CvltrayCerts::CreatevltrayCertificate(), 1);  // root container present: nothing made

  // After one Create, "My" holds only the loopback certificate and "Root" only the authority's.
  auto my = Load("My");
  auto roots = Load("Root");
  ASSERT_EQ(my.size(), 1u);
  ASSERT_EQ(roots.size(), 1u);
  X509* loop = my[0].x.get();
  X509* ca = roots[0].x.get();

  // X509_get_version is zero-based, so 2 is X.509 version 3.
  EXPECT_EQ(X509_get_version(loop), 2);  // version 3: it carries extensions
  EXPECT_EQ(X509_get_version(ca), 2);
  // The loopback issuer and the authority subject must be the same DER bytes, since chain building
  // matches issuer to subject by name.
  EXPECT_EQ(NameDer(X509_get_issuer_name(loop)), EncodeNameReversed(kAuthorityName));
  EXPECT_EQ(NameDer(X509_get_subject_name(ca)), EncodeNameReversed(kAuthorityName));
  EXPECT_EQ(NameDer(X509_get_subject_name(loop)), EncodeNameReversed(kLoopbackName));
  // Reverse order: O first, then CN; printable strings.
  X509_NAME_ENTRY* first = X509_NAME_get_entry(X509_get_subject_name(ca), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(first)), NID_organizationName);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(first)), V_ASN1_PRINTABLESTRING);

  EXPECT_EQ(OBJ_obj2nid(X509_get0_tbs_sigalg(loop)->algorithm), NID_sha256WithRSAEncryption);
  // The serial, read as a positive integer, fits in at most 16 bytes.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(loop), nullptr);
  EXPECT_LE(BN_num_bytes(serial), 16);
  BN_free(serial);
  int days = 0, secs = 0;
  // ASN1_TIME_diff splits the span into whole days and leftover seconds. 7300 days and 0 seconds
  // is exactly 20 × 365 days. The authority is checked by calendar instead: the same month and day
  // twenty years on, so its span also covers leap days.
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(loop), X509_get0_notAfter(loop)));
  EXPECT_EQ(days, 7300);
  EXPECT_EQ(secs, 0);
  struct tm b {}, a {};
  ASN1_TIME_to_tm(X509_get0_notBefore(ca), &b);
  ASN1_TIME_to_tm(X509_get0_notAfter(ca), &a);
  EXPECT_EQ(a.tm_year, b.tm_year + 20);
  EXPECT_EQ(a.tm_mon, b.tm_mon);
  EXPECT_EQ(a.tm_mday, b.tm_mday);

  // Extensions in order; the alternative name is the IP 127.0.0.1 and nothing else.
  ASSERT_EQ(X509_get_ext_count(loop), 3);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(loop, 0))), NID_key_usage);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(loop, 1))), NID_ext_key_usage);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(loop, 2))), NID_subject_alt_name);
  // critical starts as true, so EXPECT_FALSE can only pass if ExtValue actually wrote the flag.
  bool critical = true;
  EXPECT_EQ(ExtValue(loop, NID_key_usage, &critical), (std::vector<uint8_t>{0x03, 0x02, 0x05, 0xA0}));
  EXPECT_FALSE(critical);
  EXPECT_EQ(ExtValue(loop, NID_subject_alt_name), (std::vector<uint8_t>{0x30, 0x06, 0x87, 0x04, 127, 0, 0, 1}));
  EXPECT_EQ(ExtValue(ca, NID_basic_constraints, &critical), (std::vector<uint8_t>{0x30, 0x03, 0x01, 0x01, 0xFF}));
  EXPECT_TRUE(critical);
  // X509_verify returns 1 only for a valid signature: the loopback certificate is signed with the
  // authority key, and the authority signs itself.
  EXPECT_EQ(X509_verify(loop, X509_get0_pubkey(ca)), 1);
  EXPECT_EQ(X509_verify(ca, X509_get0_pubkey(ca)), 1);

  // Properties are looked up by store id. The loopback entry names its key container and key spec,
  // which is how its private key is found again.
  std::map<std::string, std::string> props;
  CCertStore s;
  ASSERT_EQ(CCertStore::Open("Root", s), S_OK);
  ASSERT_EQ(s.GetProperties(roots[0].id, props), S_OK);
  EXPECT_EQ(props["FriendlyName"], "Veltrane Local root");
  ASSERT_EQ(CCertStore::Open("My", s), S_OK);
  ASSERT_EQ(s.GetProperties(my[0].id, props), S_OK);
  EXPECT_EQ(props["KeyProvInfo.Container"], kLoopbackContainer);
  EXPECT_EQ(props["KeyProvInfo.KeySpec"], "2");

  // Key containers: the root key is the system account's alone; the loopback key is
  // readable by the users whose tray agent serves it, writable by nobody else.
  struct stat rs {}, ls {};
  ASSERT_EQ(stat(KeyContainerPath(kRootContainer).c_str(), &rs), 0);
  ASSERT_EQ(stat(KeyContainerPath(kLoopbackContainer).c_str(), &ls), 0);
  EXPECT_EQ(rs.st_mode & 07777, 0600u);
  EXPECT_EQ(ls.st_mode & 07777, 0644u);
  // The root key file belongs to the effective user this test runs as.
  EXPECT_EQ(rs.st_uid, geteuid());
  // OpenKeyContainer returns a key the caller owns. EVP_PKEY_eq returning 1 shows that the
  // container holds the private half of the key in the certificate.
  EVP_PKEY* lk = OpenKeyContainer(kLoopbackContainer);
  ASSERT_NE(lk, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(lk, X509_get0_pubkey(loop)), 1);
  EVP_PKEY_free(lk);

  // With a group configured, only that group may read it.
  group* g = getgrgid(getegid());
  ASSERT_NE(g, nullptr);
  // The group setting only affects containers when they are created, so everything is deleted and
  // created again. The delete is also checked to remove the root container and empty both stores.
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vlhost::kHostKey, u"LoopbackKeyGroup", vl::W(g->gr_name)),
            ERROR_SUCCESS);
  ASSERT_EQ(CvltrayCerts::DeletevltrayCertificate(), S_OK);
  EXPECT_FALSE(KeyContainerExists(kRootContainer));
  EXPECT_TRUE(Load("My").empty());
  EXPECT_TRUE(Load("Root").empty());
  ASSERT_EQ(CvltrayCerts::CreatevltrayCertificate(), 0);
  ASSERT_EQ(stat(KeyContainerPath(kLoopbackContainer).c_str(), &ls), 0);
  // 0640 with the configured group: the owner can write, the group can only read, and others have
  // no access.
  EXPECT_EQ(ls.st_mode & 07777, 0640u);
  EXPECT_EQ(ls.st_gid, getegid());
}

TEST_F(CertsTest, TlsHandshakeVerifiesTheLoopbackCertificateAgainstTheLocalRoot) {
  ASSERT_EQ(CvltrayCerts::CreatevltrayCertificate(), 0);
  auto my = Load("My");
  auto roots = Load("Root");
  ASSERT_EQ(my.size(), 1u);
  // The openssl command-line tools read files rather than the stores, so PEM copies are written
  // under root_.
  std::string certPem = root_ + "/loop.pem", keyPem = root_ + "/loop.key", caPem = root_ + "/root.pem";
  WritePem(certPem, my[0].x.get());
  WritePem(caPem, roots[0].x.get());
  {
    EVP_PKEY* k = OpenKeyContainer(kLoopbackContainer);
    ASSERT_NE(k, nullptr);
    FILE* f = fopen(keyPem.c_str(), "w");
    // The key is written with no cipher and no passphrase, so s_server can load it without
    // prompting.
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    EVP_PKEY_free(k);
  }
  // Another authority's root, to show that verification really takes place.
  std::string otherCa = root_ + "/other.pem";
  {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    CCertInfo info;
    info.SetIssuer(EncodeNameReversed(kAuthorityName));
    info.SetSubject(EncodeNameReversed(kAuthorityName));
    uint64_t now = vl::CurrentClock().FileTimeNow();
    ASSERT_EQ(info.SetValidity(now, now + 864000000000ull), S_OK);
    ASSERT_EQ(info.SetPublicKey(k), S_OK);
    info.SetSignatureAlgorithm(kOidSha256Rsa);
    info.AddExtension("2.5.29.19", true, {0x30, 0x03, 0x01, 0x01, 0xFF});
    std::vector<uint8_t> der;
    ASSERT_EQ(info.SignAndEncode(k, der), S_OK);
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    WritePem(otherCa, x.get());
    EVP_PKEY_free(k);
  }

  // The server and both clients use the same loopback address and port.
  int port = FreePort();
  std::string accept = "127.0.0.1:" + std::to_string(port), connect = accept;
  pid_t server = Spawn({"openssl", "s_server", "-accept", accept, "-cert", certPem, "-key", keyPem, "-quiet"},
                       root_ + "/server.log");
  ASSERT_GT(server, 0);
  bool up = false;
  // 200 polls of 50 ms give about 10 s before the test gives up.
  for (int i = 0; i < 200 && !up; ++i) {  // at most 10 s
    up = Listening(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  auto client = [&](const std::string& ca, const std::string& log) {
    pid_t c = Spawn({"openssl", "s_client", "-connect", connect, "-CAfile", ca, "-verify_return_error", "-verify_ip",
                     "127.0.0.1", "-brief"},
                    log);
    return c > 0 ? Wait(c) : -1;
  };
  int good = client(caPem, root_ + "/client.log");
  int bad = client(otherCa, root_ + "/client-bad.log");
  // The server is stopped and reaped before the results are checked, so it does not outlive the
  // test.
  kill(server, SIGTERM);
  Wait(server);
  // Streaming rdbuf prints the client's log when the good handshake fails.
  EXPECT_EQ(good, 0) << std::ifstream(root_ + "/client.log").rdbuf();
  EXPECT_NE(bad, 0);
}

TEST_F(CertsTest, TwoIssuedCertificatesAreBothDeletedAndRecreated) {
  ASSERT_EQ(CvltrayCerts::CreatevltrayCertificate(), 0);
  auto first = Load("My");
  auto firstRoot = Load("Root");
  ASSERT_EQ(first.size(), 1u);
  // A second loopback certificate of the same authority, signed with its key.
  {
    // The second certificate is signed with the authority's own key and has no extensions.
    EVP_PKEY* rootKey = OpenKeyContainer(kRootContainer);
    EVP_PKEY* k = EVP_RSA_gen(2048);
    CCertInfo info;
    info.SetIssuer(EncodeNameReversed(kAuthorityName));
    info.SetSubject(EncodeNameReversed(kLoopbackName));
    uint64_t now = vl::CurrentClock().FileTimeNow();
    ASSERT_EQ(info.SetValidity(now, now + 864000000000ull), S_OK);
    ASSERT_EQ(info.SetPublicKey(k), S_OK);
    info.SetSignatureAlgorithm(kOidSha256Rsa);
    std::vector<uint8_t> der;
    ASSERT_EQ(info.SignAndEncode(rootKey, der), S_OK);
    CCertStore my;
    ASSERT_EQ(CCertStore::Open("My", my), S_OK);
    // Adding identical DER a second time returns CRYPT_E_EXISTS, so the store keeps two
    // certificates rather than three.
    ASSERT_EQ(my.AddNew(der), S_OK);
    EXPECT_EQ(my.AddNew(der), CRYPT_E_EXISTS);
    EVP_PKEY_free(k);
    EVP_PKEY_free(rootKey);
  }
  ASSERT_EQ(Load("My").size(), 2u);

  // What the host does at construction.
  ASSERT_FALSE(CvltrayCerts::CheckvltrayCertificate());
  ASSERT_EQ(CvltrayCerts::DeletevltrayCertificate(), S_OK);
  EXPECT_TRUE(Load("My").empty());
  ASSERT_EQ(CvltrayCerts::CreatevltrayCertificate(), 0);
  auto now = Load("My");
  auto nowRoot = Load("Root");
  ASSERT_EQ(now.size(), 1u);
  ASSERT_EQ(nowRoot.size(), 1u);
  EXPECT_NE(now[0].id, first[0].id);
  EXPECT_NE(nowRoot[0].id, firstRoot[0].id);  // a new root too
  EXPECT_TRUE(CvltrayCerts::CheckvltrayCertificate());
}

TEST_F(CertsTest, OnlyTheExactIssuerCounts) {
  // Both certificates have issuers other than kAuthorityName. Check ignores them, Create adds its
  // own alongside them, and Delete removes only its own, so exactly these two ids remain.
  std::string lookalike = AddForeign(u"CN=Veltrane Local client Certificate Authority Test,O=Harrowby");
  std::string prefixed = AddForeign(u"CN=Not the Veltrane Local client Certificate Authority,O=Harrowby");
  EXPECT_FALSE(CvltrayCerts::CheckvltrayCertificate());  // not ours, though they have the extension
  ASSERT_EQ(CvltrayCerts::CreatevltrayCertificate(), 0);
  EXPECT_TRUE(CvltrayCerts::CheckvltrayCertificate());  // exactly one of ours
  ASSERT_EQ(CvltrayCerts::DeletevltrayCertificate(), S_OK);
  auto left = Load("My");
  ASSERT_EQ(left.size(), 2u);
  std::set<std::string> ids{left[0].id, left[1].id};
  EXPECT_EQ(ids, (std::set<std::string>{lookalike, prefixed}));
}

TEST_F(CertsTest, MissingRootContainerRemakesEverything) {
  ASSERT_EQ(CvltrayCerts::CreatevltrayCertificate(), 0);
  auto oldLoop = Load("My");
  auto oldRoot = Load("Root");
  // Only the root key container is removed. Check looks at "My" alone, so it still passes, but
  // Create sees that the root container is missing, returns 0 and replaces both certificates. The
  // new loopback certificate verifies against the new root.
  ASSERT_EQ(DeleteKeyContainer(kRootContainer), S_OK);
  EXPECT_TRUE(CvltrayCerts::CheckvltrayCertificate());  // the check looks at "My" only
  ASSERT_EQ(CvltrayCerts::CreatevltrayCertificate(), 0);
  auto newLoop = Load("My");
  auto newRoot = Load("Root");
  ASSERT_EQ(newLoop.size(), 1u);
  ASSERT_EQ(newRoot.size(), 1u);  // the old root was deleted first
  EXPECT_NE(newRoot[0].id, oldRoot[0].id);
  EXPECT_NE(newLoop[0].id, oldLoop[0].id);
  EXPECT_EQ(X509_verify(newLoop[0].x.get(), X509_get0_pubkey(newRoot[0].x.get())), 1);
}
