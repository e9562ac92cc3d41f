#include "vlstandin/commandargs.h"

#include <algorithm>
#include <utility>

#include "vlplatform/hex.h"
#include "vlstandin/controlserver.h"

namespace vl::standin {

bool Tokenize(const std::string& line, std::vector<std::string>* out) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      size_t end = line.find('"', i + 1);
      if (end == std::string::npos) return false;
      word += line.substr(i + 1, end - i - 1);
      i = end + 1;
    }
    out->push_back(word);
  }
  return true;
}

bool ParseUnsigned(const std::string& s, unsigned base, uint64_t max, uint64_t* out) {
  std::string t = s;
  if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 20) return false;
  return vl::ParseNumber(t, base, max, *out);
}

std::string ParseCommand(const std::string& line, std::span<const char* const> entryPoints, std::string* verb,
                         CommandArgs* args, std::string_view namePrefix) {
  if (line.size() > ControlServer::kMaxLine) return "ERR line too long";
  for (unsigned char c : line)
    if (c < 0x20 && c != '\t') return "ERR control character in command";
  std::vector<std::string> words;
  if (!Tokenize(line, &words)) return "ERR unterminated quote";
  if (words.empty()) return "ERR empty command";
  std::vector<std::string> plain;
  for (size_t i = 1; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    if (eq == std::string::npos) {
      plain.push_back(words[i]);
    } else {
      if (eq == 0) return "ERR empty argument name";
      if (!args->emplace(words[i].substr(0, eq), words[i].substr(eq + 1)).second) return "ERR repeated argument";
    }
  }
  *verb = words[0];
  if (*verb == "fail") {
    if (plain.size() != 1) return "ERR fail wants one entry point";
    std::string name = plain[0];
    if (!namePrefix.empty() && name.starts_with(namePrefix)) name.erase(0, namePrefix.size());
    if (std::none_of(entryPoints.begin(), entryPoints.end(), [&](const char* e) { return name == e; }))
      return "ERR unknown entry point";
    args->insert_or_assign("entry", std::move(name));
  } else if (*verb == "history" && plain.size() == 1 && plain[0] == "clear") {
    args->insert_or_assign("clear", std::string(1, '1'));
  } else if (!plain.empty()) {
    return "ERR unexpected word: " + plain[0];
  }
  return {};
}

bool TakeArg(CommandArgs& args, const char* key, std::string* out) {
  auto it = args.find(key);
  if (it == args.end()) return false;
  *out = it->second;
  args.erase(it);
  return true;
}

std::string LeftoverArg(const CommandArgs& args) {
  return args.empty() ? "" : "ERR unknown argument: " + args.begin()->first;
}

}  // namespace vl::standin
