// The bridge's loopback web servers: HTTP (wsServer_t) and HTTPS (wsSecureServer_t) over
// POCO's HTTPServer on a socket from vlcore::wsa::allocateSocket.
//
// Factory is the request handler factory: a Poco::Net::HTTPRequestHandlerFactory with a
// type callback_t and a constructor from it; the server makes one from the callback that
// start receives and keeps it until an HTTP server has taken it.
//
// Each open WebSocket holds a pool thread, so a server runs its connections on a pool of
// its own of at most MaxConnections threads (REG_DWORD under HKLM\SOFTWARE\Veltrane\WebSdk,
// default 256), with 64 more connections queued; keep-alive is on and a request must
// arrive within 10 s. TLS: no client certificate is asked for, TLS 1.2 at least, the
// cipher list kCipherList, ECDH on P-256; certificate and key must belong together.
// POCO's TLS layer is initialised once per process and never torn down (the tray process
// shares OpenSSL with others).
#pragma once
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/Socket.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "vlcore/certificate.h"
#include "vlcore/wsa.h"

namespace vlcore::poco {

inline constexpr int kDefaultStartPort = 9001;
inline constexpr int kListenBacklog = 64;
inline constexpr char kCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH:!aNULL:!eNULL:!3DES:!RC4";
inline constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Veltrane\\WebSdk";
inline constexpr unsigned kDefaultMaxConnections = 256;

namespace detail {

// A plain listening socket implementation over a bound descriptor (which it owns).
class adoptedSocketImpl_t : public Poco::Net::ServerSocketImpl {
 public:
  explicit adoptedSocketImpl_t(int fd) { reset(fd); }
};

// The same, whose accepted connections speak TLS with context (the handshake runs on the
// connection's thread at its first read).
class adoptedSecureSocketImpl_t : public Poco::Net::ServerSocketImpl {
 public:
  adoptedSecureSocketImpl_t(int fd, Poco::Net::Context::Ptr context) : m_context(std::move(context)) { reset(fd); }
  Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override;
  bool secure() const override { return true; }

 private:
  Poco::Net::Context::Ptr m_context;
};

// A socket object over an implementation (Poco::Net::Socket's constructor is protected).
class socketOver_t : public Poco::Net::Socket {
 public:
  explicit socketOver_t(Poco::Net::SocketImpl* impl) : Poco::Net::Socket(impl) {}
};

// Poco::Net::initializeSSL, once per process.
void initializeSslOnce();
// The TLS server context with certificate and key installed and checked; throws
// vlcore::openssl::certificateException_t when they do not belong together.
Poco::Net::Context::Ptr createServerContext(X509* certificate, EVP_PKEY* key);
// MaxConnections from the settings key (default kDefaultMaxConnections).
unsigned maxConnections();
Poco::Net::HTTPServerParams::Ptr createServerParams(unsigned maxThreads);

}  // namespace detail

template <class Factory>
class IWebSocketServer {
 public:
  using callback_t = typename Factory::callback_t;

  explicit IWebSocketServer(int startPort) : m_startPort(startPort) {}
  virtual ~IWebSocketServer() = default;
  IWebSocketServer(const IWebSocketServer&) = delete;
  IWebSocketServer& operator=(const IWebSocketServer&) = delete;

  // Starts listening (nothing when running); throws on failure, leaving nothing running.
  virtual void start(callback_t callback) = 0;
  // Stops accepting, aborts the connections in progress, releases the listener.
  virtual void stop() = 0;

  bool running() const { return m_running; }
  Factory* factory() const { return m_factory.get(); }
  int startPort() const { return m_startPort; }
  int allocatedPort() const { return m_allocatedPort; }
  const std::string& url() const { return m_url; }
  // The owner rewrites the URL in place ("localhost" to "127.0.0.1").
  std::string& url() { return m_url; }

 protected:
  Poco::SharedPtr<Factory> m_factory;
  bool m_running = false;
  int m_startPort;
  int m_allocatedPort = 0;
  std::string m_url;
};

// What both variants share: the bound socket, the listening socket, the pool and the
// HTTP server, created and released in the same order.
template <class Factory>
class wsServerBase_t : public IWebSocketServer<Factory> {
 protected:
  using Base = IWebSocketServer<Factory>;
  using Base::Base;

  ~wsServerBase_t() override { releaseListener(); }

  void allocate(const char* scheme) {
    if (!wsa::allocateSocket(this->m_startPort, m_fd, this->m_allocatedPort))
      throw std::runtime_error("Cannot allocate socket");
    this->m_url = std::string(scheme) + "localhost:" + std::to_string(this->m_allocatedPort);
  }
  void makeFactory(typename Base::callback_t callback) {
    if (!this->m_factory) this->m_factory = new Factory(std::move(callback));
  }
  // impl has adopted m_fd.
  void listenAndServe(Poco::Net::ServerSocketImpl* impl) {
    m_fd = -1;
    m_socket = std::make_unique<Poco::Net::ServerSocket>(detail::socketOver_t(impl));
    m_socket->listen(kListenBacklog);
    const unsigned threads = detail::maxConnections();
    m_pool = std::make_unique<Poco::ThreadPool>(2, static_cast<int>(threads), 60);
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory = this->m_factory;
    m_http = std::make_unique<Poco::Net::HTTPServer>(factory, *m_pool, *m_socket, detail::createServerParams(threads));
  }
  void startServing() {
    m_http->start();
    this->m_running = true;
  }
  void stopServing() {
    if (!this->m_running) return;
    this->m_running = false;
    m_http->stopAll(true);
  }
  void releaseListener() {
    m_socket.reset();
    if (m_http) {
      m_http.reset();
      this->m_factory = nullptr;
    }
    if (m_pool) {
      m_pool->joinAll();
      m_pool.reset();
    }
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;  // bound, not yet adopted by a server socket
  std::unique_ptr<Poco::Net::ServerSocket> m_socket;
  std::unique_ptr<Poco::ThreadPool> m_pool;
  std::unique_ptr<Poco::Net::HTTPServer> m_http;

 protected:
  int boundSocket() const { return m_fd; }
};

// Plain HTTP (nothing in the bridge creates it).
template <class Factory>
class wsServer_t : public wsServerBase_t<Factory> {
 public:
  using socketImpl_t = detail::adoptedSocketImpl_t;
  using serverSocket_t = Poco::Net::ServerSocket;
  using callback_t = typename IWebSocketServer<Factory>::callback_t;

  explicit wsServer_t(int startPort = kDefaultStartPort) : wsServerBase_t<Factory>(startPort) {}
  ~wsServer_t() override { stop(); }

  void start(callback_t callback) override {
    if (this->m_running) return;
    try {
      this->allocate("http://");
      this->makeFactory(std::move(callback));
      this->listenAndServe(new socketImpl_t(this->boundSocket()));
      this->startServing();
    } catch (...) {
      this->releaseListener();
      throw;
    }
  }
  void stop() override {
    if (!this->m_running) return;
    this->stopServing();
    this->releaseListener();
  }
};

// HTTPS with the loopback certificate that the local authority named issuer issued.
template <class Factory>
class wsSecureServer_t : public wsServerBase_t<Factory> {
 public:
  using socketImpl_t = detail::adoptedSecureSocketImpl_t;
  using socket_t = detail::socketOver_t;
  using serverSocket_t = Poco::Net::ServerSocket;
  using callback_t = typename IWebSocketServer<Factory>::callback_t;

  wsSecureServer_t(int startPort, std::string issuer)
      : wsServerBase_t<Factory>(startPort), m_issuer(std::move(issuer)) {}
  ~wsSecureServer_t() override { stop(); }

  void start(callback_t callback) override {
    if (this->m_running) return;
    detail::initializeSslOnce();
    try {
      createServer(std::move(callback));
      this->startServing();
    } catch (...) {
      releaseServer();
      throw;
    }
  }
  void stop() override {
    if (!this->m_running) return;
    this->stopServing();
    releaseServer();
  }
  const std::string& issuer() const { return m_issuer; }

 private:
  void createServer(callback_t callback) {
    this->allocate("https://");
    this->makeFactory(std::move(callback));
    openssl::loadServerCertificate(m_issuer, m_certificate, m_key);
    Poco::Net::Context::Ptr context = detail::createServerContext(m_certificate.get(), m_key.get());
    this->listenAndServe(new socketImpl_t(this->boundSocket(), context));
  }
  void releaseServer() {
    m_certificate.reset();
    m_key.reset();
    this->releaseListener();
  }

  std::string m_issuer;
  openssl::opensslContainer_t<x509_st, openssl::X509factory_t> m_certificate;
  openssl::keyPair_t m_key;
};

}  // namespace vlcore::poco
