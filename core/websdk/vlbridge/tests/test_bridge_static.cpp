// Static content of the plug-ins served by a real server to a real HTTP client, and the
// request utilities.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>

#include <filesystem>

#include "vlcore/httpstatic.h"
#include "vlcore/wsserver.h"
#include "vltest/files.h"
#include "vltest/root.h"

namespace {

using vlcore::http::httpStaticRequestHandler_t;

std::string g_folder;  // the plug-in's content folder, set before the server starts

// Serves "/plug" from g_folder as the bridge's handler does; 404 when nothing was served,
// 500 when serving failed.
class staticFactory_t : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  using callback_t = std::function<void()>;
  explicit staticFactory_t(callback_t) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    struct handler_t : Poco::Net::HTTPRequestHandler, httpStaticRequestHandler_t {
      void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        bool handled = false;
        try {
          serveStaticContent(Poco::URI(request.getURI()), request, response, handled, "/plug", g_folder,
                             vlcore::http::defaultTemplateVariables());
        } catch (const std::exception&) {
          response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
          response.send();
          return;
        }
        if (!handled) {
          response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
          response.send();
        }
      }
    };
    return new handler_t;
  }
};

struct Reply {
  int status = 0;
  std::string type, body;
};

class StaticContent : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    g_folder = root_ + "/content";
    std::filesystem::create_directories(g_folder + "/sub");
    std::filesystem::create_directories(root_ + "/outside");
    Write("index.html", "<p>A<%=  %>B</p>\r\n<%= name %>\r\n");
    Write("pic.PNG", "line\r\nnext\r\n");
    Write("img.png", std::string("\x89PNG\r\n\x1A\n\0\r\n", 11));
    Write("data.json", "{\n  \"b\": 1,\r\n\r\n  \"a\": [1,   2]\n}\n");
    Write("bad.json", "{ \"a\": ");
    Write("style.css", "p { }\r\n");
    Write("notes.txt", "a\r\nb\r\n\x1A" "after");
    Write("app.js", "x();\r\n");
    Write("sub/page.html", "sub page");
    ASSERT_TRUE(vltest::WriteFile(root_ + "/secret.txt", "SECRET"));
    ASSERT_TRUE(vltest::WriteFile(root_ + "/outside/also.txt", "SECRET"));
    std::filesystem::create_symlink(root_ + "/secret.txt", g_folder + "/out.txt");
    std::filesystem::create_symlink(root_ + "/outside", g_folder + "/linked");
    std::filesystem::create_symlink(g_folder + "/notes.txt", g_folder + "/inside.txt");
    // Above the size limit (sparse).
    std::filesystem::resize_file(Path("big.txt", true), vlcore::http::kMaxStaticFile + 1);
    server.start({});
  }
  void TearDown() override {
    server.stop();
    RootTest::TearDown();
  }
  std::string Path(const std::string& name, bool create = false) {
    const std::string p = g_folder + "/" + name;
    if (create) vltest::WriteFile(p, "");
    return p;
  }
  void Write(const std::string& name, const std::string& data) { ASSERT_TRUE(vltest::WriteFile(Path(name), data)); }

  Reply Get(const std::string& uri, const std::string& method = Poco::Net::HTTPRequest::HTTP_GET) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.allocatedPort()));
    Poco::Net::HTTPRequest request(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply r;
    r.status = response.getStatus();
    r.type = response.getContentType();
    Poco::StreamCopier::copyToString(in, r.body);
    return r;
  }

  vlcore::poco::wsServer_t<staticFactory_t> server{20000 + static_cast<int>(getpid() % 20000)};
};

TEST_F(StaticContent, ServesTheFolder) {
  struct Case {
    std::string uri;
    const char* type;
    std::string body;
  };
  const Case cases[] = {
      {"/plug", "text/html; charset=utf-8", "<p>AB</p>\n<%= name %>\n"},
      {"/plug/", "text/html; charset=utf-8", "<p>AB</p>\n<%= name %>\n"},
      {"/plug/index.html", "text/html; charset=utf-8", "<p>AB</p>\n<%= name %>\n"},
      {"/plug/sub/page.html", "text/html; charset=utf-8", "sub page"},
      {"/plug/pic.PNG", "text/plain; charset=utf-8", "line\nnext\n"},  // the table's keys are lower case
      {"/plug/img.png", "image/png", std::string("\x89PNG\r\n\x1A\n\0\r\n", 11)},
      {"/plug/data.json", "application/json; charset=utf-8", "{\"a\":[1,2],\"b\":1}"},
      {"/plug/style.css", "text/css; charset=utf-8", "p { }\n"},
      {"/plug/notes.txt", "text/plain; charset=utf-8", "a\nb\n"},
      {"/plug/inside.txt", "text/plain; charset=utf-8", "a\nb\n"},  // a link that stays inside
      {"/plug/app.js", "text/plain; charset=utf-8", "x();\n"},
      {"/plug/%69ndex.html", "text/html; charset=utf-8", "<p>AB</p>\n<%= name %>\n"},
  };
  for (const Case& c : cases) {
    const Reply r = Get(c.uri);
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(r.type, c.type) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
  }
}

TEST_F(StaticContent, ServesNothingOutsideTheFolderOrOtherwiseRefused) {
  const std::pair<std::string, int> cases[] = {
      {"/plug/../secret.txt", 404},
      {"/plug/%2e%2e/secret.txt", 404},
      {"/plug/%2E%2E%2Fsecret.txt", 404},
      {"/plug/..%5csecret.txt", 404},
      {"/plug/sub/..\\..\\secret.txt", 404},
      {"/plug/sub/%2e%2e/index.html", 404},  // inside, but a ".." segment all the same
      {"/plug/out.txt", 404},
      {"/plug/linked/also.txt", 404},
      {"/plug/missing.html", 404},
      {"/plug/sub", 404},  // a folder
      {"/plug/big.txt", 404},
      {"/plug/bad.json", 500},
  };
  for (const auto& [uri, status] : cases) {
    const Reply r = Get(uri);
    EXPECT_EQ(r.status, status) << uri;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << uri;
  }
  EXPECT_EQ(Get("/plug/index.html", Poco::Net::HTTPRequest::HTTP_POST).status, 404);
  EXPECT_EQ(Get("/plug/index.html", Poco::Net::HTTPRequest::HTTP_HEAD).status, 404);
  // A plug-in without a content folder serves nothing.
  g_folder.clear();
  EXPECT_EQ(Get("/plug").status, 404);
}

TEST(StaticHelpers, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html; charset=utf-8"},         {"/a.css", "text/css; charset=utf-8"},
      {"/a.png", "image/png"},                         {"/a.PNG", "text/plain; charset=utf-8"},
      {"/a.jpg", "image/jpg"},                         {"/a.svg", "image/svg+xml"},
      {"/a.otf", "application/x-font-opentype"},       {"/a.eot", "application/vnd.ms-fontobject"},
      {"/a.ttf", "application/x-font-ttf"},            {"/a.woff", "application/font-woff"},
      {"/a.json", "application/json; charset=utf-8"},  {"/a.js", "text/plain; charset=utf-8"},
      {"/noext", "text/plain; charset=utf-8"},         {"/dir.html/file", "text/plain; charset=utf-8"},
      {"/a.tar.css", "text/css; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    std::string out;
    vlcore::http::getMimeType(path, out);
    EXPECT_EQ(out, type) << path;
  }
}

TEST(StaticHelpers, TemplateVariables) {
  const vlcore::http::templateVariables_t vars = {{"", ""}, {"name", "<%= name %>!"}, {"x", "1"}};
  std::istringstream in("<%=  %>a <%= name %> <%= x %><%= x %> <%=x%> <%= other %>");
  std::ostringstream out;
  vlcore::http::substituteTemplateVariables(vars, in, out);
  EXPECT_EQ(out.str(), "a <%= name %>! 11 <%=x%> <%= other %>");
}

TEST(RequestHelpers, QueryParameters) {
  const Poco::URI uri("/plug?M1=&M1=abc&m1=low&name=%C3%A9%E2%82%AC&M1=late");
  std::string v = "old";
  EXPECT_TRUE(vlcore::http::getQueryParameter(uri, "M1", v));
  EXPECT_EQ(v, "abc");
  EXPECT_TRUE(vlcore::http::getQueryParameter(uri, "m1", v));
  EXPECT_EQ(v, "low");
  EXPECT_FALSE(vlcore::http::getQueryParameter(uri, "M2", v));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(vlcore::http::getQueryParameter(Poco::URI("/plug?M1="), "M1", v));
  std::u16string w;
  EXPECT_TRUE(vlcore::http::getQueryParameterW(uri, "name", w));
  EXPECT_EQ(w, u"\u00e9\u20ac");
}

TEST(RequestHelpers, NameValues) {
  Poco::Net::NameValueCollection c;
  c.add("Origin", "first");
  c.add("origin", "second");
  c.add("Empty", "");
  std::string v;
  EXPECT_TRUE(vlcore::http::getNameValueExact(c, "origin", v));
  EXPECT_EQ(v, "second");
  EXPECT_FALSE(vlcore::http::getNameValueExact(c, "ORIGIN", v));
  EXPECT_FALSE(vlcore::http::getNameValueExact(c, "Empty", v));
  v = "untouched";
  vlcore::http::getNameValue(c, "missing", v);
  EXPECT_EQ(v, "untouched");
  vlcore::http::getNameValue(c, "ORIGIN", v);
  EXPECT_EQ(v, "first");
  c.add("Origin", "third");
  std::map<std::string, std::string> m;
  vlcore::http::copyNameValues(c, m);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"Empty", ""}, {"Origin", "first"}, {"origin", "second"}}));
}

TEST(RequestHelpers, WebSocketUpgrade) {
  struct Case {
    const char *connection, *upgrade;
    bool is;
  };
  const Case cases[] = {
      {"keep-alive, Upgrade", "WebSocket", true},
      {"upgrade", "websocket", true},
      {" ,UPGRADE , ", "websocket", true},
      {"keep-alive, Upgrade", nullptr, false},
      {"keep-alive", "websocket", false},
      {"upgraded", "websocket", false},
      {nullptr, "websocket", false},
      {"Upgrade", "h2c", false},
  };
  for (const Case& c : cases) {
    Poco::Net::HTTPRequest r(Poco::Net::HTTPRequest::HTTP_GET, "/plug");
    if (c.connection) r.set("Connection", c.connection);
    if (c.upgrade) r.set("Upgrade", c.upgrade);
    EXPECT_EQ(vlcore::http::isWebSocketUpgrade(r), c.is) << (c.connection ? c.connection : "-") << " / "
                                                          << (c.upgrade ? c.upgrade : "-");
  }
}

}  // namespace
