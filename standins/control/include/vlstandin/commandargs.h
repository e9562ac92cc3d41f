#pragma once
// Command lines of the simulated libraries' control sockets: a verb, key=value arguments
// and a few plain words; "quoted" parts keep their blanks.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::standin {

using CommandArgs = std::map<std::string, std::string>;

// Words of a line; a double-quoted part keeps its blanks (no escapes). False for an open quote.
bool Tokenize(const std::string& line, std::vector<std::string>* out);

// An unsigned number up to max; base 16 also takes a 0x prefix.
bool ParseUnsigned(const std::string& s, unsigned base, uint64_t max, uint64_t* out);

// Splits a command line into its verb and arguments; empty on success, else the "ERR ..."
// reply. Plain words are allowed in two forms only: "fail <entry point>", one of
// entryPoints, optionally written with namePrefix before it (entry=, without the prefix),
// and "history clear" (clear=1).
std::string ParseCommand(const std::string& line, std::span<const char* const> entryPoints, std::string* verb,
                         CommandArgs* args, std::string_view namePrefix = {});

// Moves the argument key to out when it is there.
bool TakeArg(CommandArgs& args, const char* key, std::string* out);
// The reply for an argument no command took, or empty when all were.
std::string LeftoverArg(const CommandArgs& args);

// The attached reader that reader=N (decimal, taken off args) names, or the first
// attached one without it; null with the reason in error otherwise. R has attached and id.
template <class R>
std::shared_ptr<R> SelectReader(const std::vector<std::shared_ptr<R>>& readers, CommandArgs& args,
                                std::string* error) {
  uint64_t id = 0;
  std::string v;
  if (TakeArg(args, "reader", &v) && !ParseUnsigned(v, 10, 0xFFFFFFFFu, &id)) {
    *error = "bad reader number";
    return nullptr;
  }
  for (auto& r : readers)
    if (r->attached && (id == 0 || r->id == id)) return r;
  *error = "no such reader";
  return nullptr;
}

}  // namespace vl::standin
