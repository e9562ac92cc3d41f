#include "vlcore/wsserver.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "vlcommon/trace.h"
#include "vlplatform/registry.h"

namespace vlcore::poco::detail {

namespace {

// Gives the server side's setup of a connection's TLS state (protected in POCO).
class acceptedSocketImpl_t : public Poco::Net::SecureStreamSocketImpl {
 public:
  using Poco::Net::SecureStreamSocketImpl::SecureStreamSocketImpl;
  void accept() { acceptSSL(); }
};

constexpr unsigned kMaxConnectionsLimit = 4096;
constexpr int kQueued = 64;
constexpr int kRequestTimeoutSeconds = 10;

}  // namespace

Poco::Net::SocketImpl* adoptedSecureSocketImpl_t::acceptConnection(Poco::Net::SocketAddress& clientAddr) {
  Poco::Net::StreamSocket plain(Poco::Net::ServerSocketImpl::acceptConnection(clientAddr));
  Poco::AutoPtr<acceptedSocketImpl_t> secure(
      new acceptedSocketImpl_t(static_cast<Poco::Net::StreamSocketImpl*>(plain.impl()), m_context));
  secure->accept();
  secure->duplicate();
  return secure.get();
}

void initializeSslOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

Poco::Net::Context::Ptr createServerContext(X509* certificate, EVP_PKEY* key) {
  VL_TRACE_SCOPE("vlcore::poco::createServerContext");
  Poco::Net::Context::Params params;
  params.verificationMode = Poco::Net::Context::VERIFY_NONE;
  params.verificationDepth = 9;
  params.loadDefaultCAs = false;
  params.cipherList = kCipherList;
  params.ecdhCurve = "prime256v1";
  Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, params);
  if (!context) throw Poco::NullPointerException("TLS context");
  SSL_CTX* ctx = context->sslContext();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set1_groups_list(ctx, "P-256") != 1)
    openssl::raiseCertificateError("Cannot configure TLS", static_cast<uint32_t>(ERR_get_error()));
  if (SSL_CTX_use_certificate(ctx, certificate) != 1)
    openssl::raiseCertificateError("Cannot install certificate", static_cast<uint32_t>(ERR_get_error()));
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    openssl::raiseCertificateError("Certificate and private key do not match", static_cast<uint32_t>(e));
  }
  return context;
}

unsigned maxConnections() {
  DWORD v = 0;
  if (vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, kSettingsKey, u"MaxConnections", v) != ERROR_SUCCESS || v == 0)
    return kDefaultMaxConnections;
  return v > kMaxConnectionsLimit ? kMaxConnectionsLimit : v;
}

Poco::Net::HTTPServerParams::Ptr createServerParams(unsigned maxThreads) {
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(static_cast<int>(maxThreads));
  params->setMaxQueued(kQueued);
  params->setKeepAlive(true);
  params->setTimeout(Poco::Timespan(kRequestTimeoutSeconds, 0));
  return params;
}

}  // namespace vlcore::poco::detail
