// What the bridge's tests share: a private root whose host issued the local authority (in
// "Root") and the loopback certificate (in "My", key container {039BB58F-...}) with the
// host's own certificate code, a request handler factory that answers every request, and
// helpers around the stores.
#pragma once
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <functional>
#include <string>

#include "vlcommon/certstore.h"
#include "vlhostproc/src/certs_ca.h"
#include "vltest/root.h"

namespace bridgetest {

inline constexpr char kIssuer[] = "Veltrane Local client Certificate Authority";

// Answers every request with 200 "ok" (the bridge's own factory comes later).
class okFactory_t : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  using callback_t = std::function<void()>;
  explicit okFactory_t(callback_t) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    struct handler_t : Poco::Net::HTTPRequestHandler {
      void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.setContentType("text/plain");
        response.sendBuffer("ok", 2);
      }
    };
    return new handler_t;
  }
};

class BridgeTest : public vltest::RootTest {
 protected:
  // The host's authority issues the root and the loopback certificate.
  void Issue() { ASSERT_EQ(vlhost::certs::CvltrayCerts::CreatevltrayCertificate(), 0); }

  // The authority's certificate, exported from the Root store as PEM to path.
  void ExportRoot(const std::string& path) {
    vl::certstore::Certificate root;
    ASSERT_EQ(vl::certstore::FindBySubject("Root", kIssuer, root), S_OK);
    const unsigned char* p = root.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(root.der.size()));
    ASSERT_NE(x, nullptr);
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, x);
    fclose(f);
    X509_free(x);
  }
};

}  // namespace bridgetest
