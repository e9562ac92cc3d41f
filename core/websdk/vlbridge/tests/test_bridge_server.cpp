// The loopback TLS server: ports, TLS settings seen by openssl s_client, the certificate
// and key from the machine store, and a second uid.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <random>

#include "bridgefixture.h"
#include "vlcore/wsa.h"
#include "vlcore/wsserver.h"
#include "vlhostproc/src/hostkeys.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/buildpath.h"
#include "vltest/files.h"
#include "vltest/peer.h"

using bridgetest::kIssuer;
using bridgetest::okFactory_t;
using Server = vlcore::poco::wsSecureServer_t<okFactory_t>;

namespace {

// A socket bound to 127.0.0.1:port (not listening), or -1.
int Hold(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) close(fd);
  }
};

// A port p with p ... p+count-1 bound by the test (p+count left free, checked).
int HoldRun(Held& held, int count) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Below the ephemeral range (32768 on), where outgoing connections take their ports.
    const int p = 10000 + static_cast<int>(rng() % 21000);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = Hold(p + i);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    int next = Hold(p + count);
    if (static_cast<int>(fds.size()) == count && next >= 0) {
      close(next);
      held.fds = fds;
      return p;
    }
    for (int fd : fds) close(fd);
    if (next >= 0) close(next);
  }
  return -1;
}

// A start port that is free now.
int FreePort() {
  Held none;
  return HoldRun(none, 0);
}

vltest::PeerResult SClient(int port, const std::vector<std::string>& flags, const std::string& ca) {
  std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", ca,
                                   "-verify_return_error", "-msg"};
  args.insert(args.end(), flags.begin(), flags.end());
  vltest::PeerOptions o;
  o.pipeStderr = true;
  vltest::PeerProcess p("/usr/bin/openssl", args, o);
  return p.Communicate("", 20000);
}

std::string StartError(Server& s) {
  try {
    s.start({});
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

class ServerTest : public bridgetest::BridgeTest {};

TEST_F(ServerTest, TakesTheFirstFreePortFromTheStartPort) {
  Issue();
  Held held;
  const int p = HoldRun(held, 5);
  ASSERT_GT(p, 0);
  Server s(p, kIssuer);
  s.start({});
  ASSERT_TRUE(s.running());
  EXPECT_EQ(s.allocatedPort(), p + 5);
  EXPECT_EQ(s.url(), "https://localhost:" + std::to_string(p + 5));
  s.start({});  // running: nothing
  EXPECT_EQ(s.allocatedPort(), p + 5);
  s.stop();
  EXPECT_FALSE(s.running());
  s.stop();
  // Started again, it binds anew from the start port.
  for (int fd : held.fds) close(fd);
  held.fds.clear();
  s.start({});
  EXPECT_EQ(s.allocatedPort(), p);
}

TEST_F(ServerTest, ThousandPortsHeldCannotAllocate) {
  Issue();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1200 && lim.rlim_max >= 1200) {
    lim.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  const int p = FreePort();
  ASSERT_GT(p, 0);
  Held held;
  // Ports of other processes are as taken as the test's own.
  for (int i = 0; i < vlcore::wsa::kMaxPortTries; ++i)
    if (int fd = Hold(p + i); fd >= 0) held.fds.push_back(fd);
  Server s(p, kIssuer);
  EXPECT_EQ(StartError(s), "Cannot allocate socket");
  EXPECT_FALSE(s.running());
  // The search stopped after 1000 ports: the next one was free.
  if (int next = Hold(p + vlcore::wsa::kMaxPortTries); next >= 0) close(next);
  else GTEST_SKIP() << "port " << p + vlcore::wsa::kMaxPortTries << " is in use elsewhere";
  // With the last of them free, the 1000th try takes it.
  close(held.fds.back());
  held.fds.pop_back();
  int fd = -1, port = 0;
  ASSERT_TRUE(vlcore::wsa::allocateSocket(p, fd, port));
  EXPECT_EQ(port, p + vlcore::wsa::kMaxPortTries - 1);
  close(fd);
}

TEST_F(ServerTest, BindsTheLoopbackAddressOnly) {
  int fd = -1, port = 0;
  ASSERT_TRUE(vlcore::wsa::allocateSocket(FreePort(), fd, port));
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n), 0);
  EXPECT_EQ(ntohl(sa.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(sa.sin_port), port);
  int reuse = -1;
  n = sizeof reuse;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &n), 0);
  EXPECT_EQ(reuse, 0);
  close(fd);

  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  // In a namespace of its own with a second address (on a dummy interface, or on lo where the
  // kernel has no dummy interfaces): a connection to it is refused.
  const std::string script =
      "ip link set lo up && { { ip link add vl0 type dummy && ip addr add 10.200.0.1/24 dev vl0 && ip link set vl0 up; } "
      "|| ip addr add 10.200.0.1/32 dev lo; } && exec \"$0\" netcheck 10.200.0.1";
  vltest::PeerOptions o;
  o.pipeStderr = true;
  vltest::PeerProcess p("/usr/bin/unshare", {"--net", "/bin/sh", "-c", script, VL_BUILD_PATH("tests/vlbridge_peer")}, o);
  auto r = p.Communicate("", 20000);
  if (r.rc != 0 && r.err.find("unshare") != std::string::npos) GTEST_SKIP() << "no network namespace: " << r.err;
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "loopback 0 other " + std::to_string(ECONNREFUSED) + "\n");
}

TEST_F(ServerTest, TlsAsOpensslSeesIt) {
  Issue();
  const std::string ca = root_ + "/root.pem";
  ExportRoot(ca);
  Server s(FreePort(), kIssuer);
  s.start({});
  struct Case {
    std::vector<std::string> flags;
    bool ok;
    const char* protocol;
  };
  const Case cases[] = {
      {{"-tls1_2"}, true, "TLSv1.2"},
      {{"-tls1_3"}, true, "TLSv1.3"},
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
      {{"-tls1_2", "-cipher", "aNULL@SECLEVEL=0"}, false, ""},
      {{"-tls1_2", "-cipher", "3DES@SECLEVEL=0"}, false, ""},
  };
  for (const Case& c : cases) {
    const auto r = SClient(s.allocatedPort(), c.flags, ca);
    const std::string all = r.out + r.err;
    if (c.ok) {
      EXPECT_EQ(r.rc, 0) << c.flags[0] << all;
      EXPECT_NE(all.find("Server certificate"), std::string::npos) << all;
      EXPECT_NE(all.find("Verify return code: 0 (ok)"), std::string::npos) << all;
      EXPECT_NE(all.find(std::string("New, ") + c.protocol + ", Cipher is "), std::string::npos) << all;
      EXPECT_EQ(all.find("CertificateRequest"), std::string::npos) << "a client certificate was asked for";
    } else {
      EXPECT_NE(r.rc, 0) << c.flags.back() << all;
      // Refused by the server, or (3DES) not even offered by this OpenSSL's client; what the
      // server offers is checked below.
      EXPECT_EQ(all.find("Server certificate"), std::string::npos) << all;
    }
  }
  // What the server offers for TLS 1.2, whatever a client could offer.
  vl::ossl::PkeyPtr key;
  ASSERT_EQ(vl::certstore::LoadKeyContainer(vl::W(vlhost::certs::kLoopbackContainer), key), S_OK);
  vl::certstore::Certificate cert, root;
  ASSERT_EQ(vl::certstore::FindBySubject("Root", kIssuer, root), S_OK);
  ASSERT_EQ(vl::certstore::FindIssuedBy("My", root.der, cert), S_OK);
  const unsigned char* der = cert.der.data();
  vl::ossl::X509Ptr x(d2i_X509(nullptr, &der, static_cast<long>(cert.der.size())));
  auto context = vlcore::poco::detail::createServerContext(x.get(), key.get());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context->sslContext()), TLS1_2_VERSION);
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context->sslContext());
  ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    const std::string name = SSL_CIPHER_get_name(c);
    EXPECT_NE(SSL_CIPHER_get_auth_nid(c), NID_auth_null) << name;
    EXPECT_NE(SSL_CIPHER_get_cipher_nid(c), NID_undef) << name;
    EXPECT_NE(SSL_CIPHER_get_cipher_nid(c), NID_des_ede3_cbc) << name;
    EXPECT_NE(SSL_CIPHER_get_cipher_nid(c), NID_rc4) << name;
  }
  EXPECT_EQ(SSL_CTX_get_verify_mode(context->sslContext()), SSL_VERIFY_NONE);
}

TEST_F(ServerTest, CertificateAndKeyFromTheStore) {
  // Nothing issued yet; then the host issues and a second start succeeds.
  Server s(FreePort(), kIssuer);
  EXPECT_EQ(StartError(s), "Certificate is not installed");
  EXPECT_FALSE(s.running());
  Issue();
  EXPECT_EQ(StartError(s), "");
  EXPECT_TRUE(s.running());
  s.stop();

  const std::string keyFile = vl::certstore::KeyContainerPath(vl::W(vlhost::certs::kLoopbackContainer));
  const std::string kept = vltest::ReadFile(keyFile);
  ASSERT_FALSE(kept.empty());
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  const Case cases[] = {
      {"missing container", [&] { ASSERT_EQ(unlink(keyFile.c_str()), 0); },
       "Cannot get private key CSP context: 0x80090016"},
      {"container is a link",
       [&] {
         ASSERT_TRUE(vltest::WriteFile(root_ + "/elsewhere.key", kept));
         ASSERT_EQ(unlink(keyFile.c_str()), 0);
         ASSERT_EQ(symlink((root_ + "/elsewhere.key").c_str(), keyFile.c_str()), 0);
       },
       "Cannot get private key CSP context: 0x80070005"},
      {"no key in the container", [&] { ASSERT_TRUE(vltest::WriteFile(keyFile, "not a key\n")); },
       "Cannot get key from CSP: 0x8009000d"},
      {"key of another pair",
       [&] {
         vl::ossl::PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
         vl::ossl::BioPtr mem(BIO_new(BIO_s_mem()));
         ASSERT_EQ(PEM_write_bio_PrivateKey(mem.get(), other.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
         char* pem = nullptr;
         long n = BIO_get_mem_data(mem.get(), &pem);
         ASSERT_TRUE(vltest::WriteFile(keyFile, std::string(pem, static_cast<size_t>(n))));
       },
       "Certificate and private key do not match"},
  };
  for (const Case& c : cases) {
    c.change();
    const std::string error = StartError(s);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    EXPECT_FALSE(s.running()) << c.name;
    unlink(keyFile.c_str());
    ASSERT_TRUE(vltest::WriteFile(keyFile, kept, 0644));
  }
  EXPECT_EQ(StartError(s), "");
}

TEST_F(ServerTest, ASecondUidReadsTheKeyOnlyWhenAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another uid needs root";
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  Issue();
  auto startAsNobody = [&] {
    vltest::PeerOptions o = vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody);
    o.env = {{"VL_ROOT", root_}};
    vltest::PeerProcess p(VL_BUILD_PATH("tests/vlbridge_peer"), {"secure", std::to_string(FreePort())}, o);
    std::string line = p.Line(20000);
    p.Say("stop");
    EXPECT_EQ(p.Wait(20000), line.rfind("started ", 0) == 0 ? 0 : 1) << line;
    return line;
  };
  EXPECT_EQ(startAsNobody().rfind("started https://localhost:", 0), 0u);

  // Readable by a group nobody is not in: refused.
  group* g = getgrgid(0);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, vlhost::kHostKey, u"LoopbackKeyGroup", vl::W(g->gr_name)),
            ERROR_SUCCESS);
  ASSERT_EQ(vlhost::certs::CvltrayCerts::DeletevltrayCertificate(), S_OK);
  Issue();
  EXPECT_EQ(vltest::ModeOf(vl::certstore::KeyContainerPath(vl::W(vlhost::certs::kLoopbackContainer))), 0640);
  EXPECT_EQ(startAsNobody(), "error Cannot get private key CSP context: 0x80070005");
}

TEST_F(ServerTest, PoolLimitFromTheSettings) {
  EXPECT_EQ(vlcore::poco::detail::maxConnections(), vlcore::poco::kDefaultMaxConnections);
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, vlcore::poco::kSettingsKey, u"MaxConnections", 7), ERROR_SUCCESS);
  EXPECT_EQ(vlcore::poco::detail::maxConnections(), 7u);
  auto params = vlcore::poco::detail::createServerParams(7);
  EXPECT_EQ(params->getMaxThreads(), 7);
  EXPECT_EQ(params->getMaxQueued(), 64);
  EXPECT_TRUE(params->getKeepAlive());
  EXPECT_EQ(params->getTimeout().totalSeconds(), 10);
}
