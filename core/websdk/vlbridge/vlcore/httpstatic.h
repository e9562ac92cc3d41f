// The static content of the plug-ins and the small request utilities of the bridge's
// request handler.
//
// serveStaticContent answers a GET below a plug-in's prefix from the plug-in's folder:
// a path with a ".." segment ("/" and "\" both separate, after percent-decoding), a file
// whose real path leaves the folder (through a link) and a file above kMaxStaticFile bytes
// are not served. HTML and text files are read as the platform's text mode would (CR LF
// becomes LF, a byte 0x1A ends the file); images and fonts as bytes. HTML passes through
// the template variables ("<%= name %>" markers), JSON is re-serialised compactly.
#pragma once
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/URI.h>

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>

namespace vlcore::http {

using templateVariables_t = std::map<std::string, std::string>;

inline constexpr uint64_t kMaxStaticFile = 16u << 20;

// The process-wide variables the request handler passes a copy of: one entry, whose name
// and value are empty (so an empty marker is removed from served HTML).
const templateVariables_t& defaultTemplateVariables();

class httpStaticRequestHandler_t {
 public:
  virtual ~httpStaticRequestHandler_t() = default;

  // handled is true only when a response was sent. prefix is "/" and the plug-in's name,
  // folder its content folder (empty: nothing is served). Throws std::runtime_error for
  // a JSON file that does not parse (before anything is sent).
  void serveStaticContent(const Poco::URI& uri, Poco::Net::HTTPServerRequest& request,
                          Poco::Net::HTTPServerResponse& response, bool& handled, std::string prefix,
                          std::string folder, templateVariables_t variables);
};

// The content type of a path by its extension (case-sensitive); "; charset=utf-8" after
// every text type.
void getMimeType(const std::string& path, std::string& out);
// Replaces every "<%= name %>" marker of each variable (in name order) and writes the text.
void substituteTemplateVariables(const templateVariables_t& variables, std::istream& in, std::ostream& out);
// Copies character by character until the input reports end of file or failure.
void copyStream(std::istream& in, std::ostream& out);

// The first non-empty value of the query parameter name (names compared byte for byte);
// whether one was found. out is cleared first.
bool getQueryParameter(const Poco::URI& uri, const std::string& name, std::string& out);
// The same, decoded from UTF-8 into UTF-16.
bool getQueryParameterW(const Poco::URI& uri, const std::string& name, std::u16string& out);
// The value of the first entry named exactly name (case-sensitive); whether it is not empty.
bool getNameValueExact(const Poco::Net::NameValueCollection& values, const std::string& name, std::string& out);
// The collection's own (case-insensitive) look-up; out untouched when name is absent.
void getNameValue(const Poco::Net::NameValueCollection& values, const std::string& name, std::string& out);
// Every pair in collection order; of a repeated name the first value stays.
void copyNameValues(const Poco::Net::NameValueCollection& values, std::map<std::string, std::string>& out);
// "Connection" holds the token "upgrade" and "Upgrade" is "websocket" (case-insensitive).
bool isWebSocketUpgrade(const Poco::Net::HTTPRequest& request);

}  // namespace vlcore::http
