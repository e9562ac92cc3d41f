/*
 * Serves plug-in files for the bridge's HTTP handler and provides helpers for query parameters,
 * header collections and WebSocket upgrade detection. serveStaticContent rejects unsafe paths,
 * maps the prefix onto the folder, resolves the real file with ResolveInside and picks its type
 * with getMimeType. It then reads the file as bytes or through TextMode. HTML passes through
 * substituteTemplateVariables and JSON is re-serialised before sending. Every rejection leaves
 * handled false and sends nothing.
 */
#include "vlcore/httpstatic.h"

#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "vlcommon/trace.h"
#include "vlplatform/text.h"

namespace vlcore::http {

namespace {

// Keys are extensions without the dot, compared case-sensitively.
const std::map<std::string, std::string>& MimeTable() {
  static const std::map<std::string, std::string> table = {
      {"html", "text/html"},
      {"css", "text/css"},
      {"png", "image/png"},
      {"jpg", "image/jpg"},
      {"svg", "image/svg+xml"},
      {"otf", "application/x-font-opentype"},
      {"eot", "application/vnd.ms-fontobject"},
      {"ttf", "application/x-font-ttf"},
      {"woff", "application/font-woff"},
      {"json", "application/json; charset=utf-8"},
  };
  return table;
}

// Tests every segment between "/" or "\", the last included: "/a/.." matches, "/a..b" does not.
bool HasDotDotSegment(const std::string& path) {
  size_t start = 0;
  for (;;) {
    size_t sep = path.find_first_of("/\\", start);
    if (path.compare(start, sep == std::string::npos ? std::string::npos : sep - start, "..") == 0) return true;
    if (sep == std::string::npos) return false;
    start = sep + 1;
  }
}

// What the platform's text mode reads: CR LF as LF, nothing from a byte 0x1A on.
std::string TextMode(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1A') break;
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

// The file below folder that path names, resolved; empty when it is not a regular file
// inside the folder's real path, or too large.
std::string ResolveInside(const std::string& folder, const std::string& path) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(folder, ec);
  if (ec) return {};
  // canonical requires the file to exist and follows links, so a missing file fails here.
  const std::filesystem::path file = std::filesystem::canonical(folder + path, ec);
  if (ec) return {};
  const std::string b = base.string(), f = file.string();
  // The byte after the base must be "/", so base "/srv/web" rejects "/srv/website/x". The length
  // test rejects the base itself.
  if (f.size() <= b.size() || f.compare(0, b.size(), b) != 0 || (b != "/" && f[b.size()] != '/')) return {};
  if (!std::filesystem::is_regular_file(file, ec) || ec) return {};
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxStaticFile) return {};
  return f;
}

}  // namespace

const templateVariables_t& defaultTemplateVariables() {
  static const templateVariables_t variables = {{"", ""}};
  return variables;
}

void httpStaticRequestHandler_t::serveStaticContent(const Poco::URI& uri, Poco::Net::HTTPServerRequest& request,
                                                    Poco::Net::HTTPServerResponse& response, bool& handled,
                                                    std::string prefix, std::string folder,
                                                    templateVariables_t variables) {
  VL_TRACE_SCOPE("vlcore::http::httpStaticRequestHandler_t::serveStaticContent");
  // Set first so that every early return reports the request as unanswered.
  handled = false;
  if (request.getMethod() != "GET") return;
  std::string path = uri.getPath();
  if (HasDotDotSegment(path) || path.find('\0') != std::string::npos) return;
  if (prefix != "/") {
    size_t at = path.find(prefix);
    // Replaces the first occurrence of prefix with "/": with prefix "/p", "/p/a.html" becomes
    // "//a.html", which canonical collapses. "/p" or "/p/" leave only slashes.
    if (at != std::string::npos) path.replace(at, prefix.size(), "/");
  }
  // The prefix alone, with or without its slash, names the index page.
  if (path.find_first_not_of('/') == std::string::npos) path = "/index.html";
  if (folder.empty()) return;
  const std::string file = ResolveInside(folder, path);
  if (file.empty()) return;

  std::string type;
  getMimeType(path, type);
  // svg counts as an image and ms-fontobject contains "font", so both are sent as bytes. JSON goes
  // through TextMode.
  const bool binary =
      type.find("image/") != std::string::npos ||
      (type.find("application/") != std::string::npos && type.find("font") != std::string::npos);
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error answers nothing rather than sending partial content.
  if (in.bad()) return;
  if (!binary) content = TextMode(content);

  std::string body;
  // Types carry "; charset=utf-8", hence the prefix tests.
  if (type.rfind("text/html", 0) == 0 && !variables.empty()) {
    std::istringstream src(content);
    std::ostringstream dst;
    substituteTemplateVariables(variables, src, dst);
    body = dst.str();
  } else if (type.rfind("application/json", 0) == 0) {
    Json::CharReaderBuilder reader;
    Json::Value value;
    std::string errors;
    std::istringstream src(content);
    // Thrown before the response is touched.
    if (!Json::parseFromStream(reader, src, &value, &errors)) throw std::runtime_error("Invalid JSON in " + path);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    body = Json::writeString(writer, value);
  } else {
    body = std::move(content);
  }
  response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
  response.setContentType(type);
  response.sendBuffer(body.data(), body.size());
  handled = true;
}

void getMimeType(const std::string& path, std::string& out) {
  const std::string ext = Poco::Path(path, Poco::Path::PATH_UNIX).getExtension();
  auto it = MimeTable().find(ext);
  out = it == MimeTable().end() ? "text/plain" : it->second;
  // An unknown extension gives "text/plain; charset=utf-8".
  if (out.find("text/") != std::string::npos) out += "; charset=utf-8";
}

void substituteTemplateVariables(const templateVariables_t& variables, std::istream& in, std::ostream& out) {
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& [name, value] : variables) {
    const std::string marker = "<%= " + name + " %>";
    // The search resumes after the inserted value, so a value containing its own marker is not
    // expanded again. A later variable still sees text that earlier variables inserted.
    for (size_t at = content.find(marker); at != std::string::npos; at = content.find(marker, at + value.size()))
      content.replace(at, marker.size(), value);
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void copyStream(std::istream& in, std::ostream& out) {
  char c;
  while (in.get(c)) out.put(c);
}

bool getQueryParameter(const Poco::URI& uri, const std::string& name, std::string& out) {
  out.clear();
  for (const auto& [key, value] : uri.getQueryParameters()) {
    // Empty values are skipped: "?a=&a=x" yields "x".
    if (key == name && !value.empty()) {
      out = value;
      break;
    }
  }
  return !out.empty();
}

bool getQueryParameterW(const Poco::URI& uri, const std::string& name, std::u16string& out) {
  std::string value;
  // Its result is ignored; the converted text decides.
  getQueryParameter(uri, name, value);
  out = vl::Utf8ToUtf16(value);
  return !out.empty();
}

bool getNameValueExact(const Poco::Net::NameValueCollection& values, const std::string& name, std::string& out) {
  out.clear();
  for (const auto& [key, value] : values) {
    // Unlike getQueryParameter, this stops at an empty first match and returns false.
    if (key == name) {
      out = value;
      break;
    }
  }
  return !out.empty();
}

void getNameValue(const Poco::Net::NameValueCollection& values, const std::string& name, std::string& out) {
  // Guards get, which throws for an absent name.
  if (values.has(name)) out = values.get(name);
}

void copyNameValues(const Poco::Net::NameValueCollection& values, std::map<std::string, std::string>& out) {
  for (const auto& [key, value] : values) out.emplace(key, value);
}

bool isWebSocketUpgrade(const Poco::Net::HTTPRequest& request) {
  bool upgrade = false;
  // Comma-separated and trimmed, so "keep-alive, Upgrade" counts.
  Poco::StringTokenizer tokens(request.get("Connection", ""), ",",
                               Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
  for (const std::string& t : tokens)
    if (Poco::icompare(t, "upgrade") == 0) upgrade = true;
  return upgrade && Poco::icompare(request.get("Upgrade", ""), "websocket") == 0;
}

}  // namespace vlcore::http
