#pragma once
// Command lines of the simulated libraries' control sockets: a verb, key=value arguments
// and a few plain words; "quoted" parts keep their blanks.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vl::standin {

using CommandArgs = std::map<std::string, std::string>;

// Words of a line; a double-quoted part keeps its blanks (no escapes). False for an open quote.
bool Tokenize(const std::string& line, std::vector<std::string>* out);

// An unsigned number up to max; base 16 also takes a 0x prefix.
bool ParseUnsigned(const std::string& s, unsigned base, uint64_t max, uint64_t* out);

// Splits a command line into its verb and arguments; empty on success, else the "ERR ..."
// reply. Plain words are allowed in two forms only: "fail <entry point>" (entry may
// rewrite the name and says whether it is known; it becomes entry=) and "history clear"
// (clear=1).
std::string ParseCommand(const std::string& line, const std::function<bool(std::string&)>& entry, std::string* verb,
                         CommandArgs* args);

// Moves the argument key to out when it is there.
bool TakeArg(CommandArgs& args, const char* key, std::string* out);
// The reply for an argument no command took, or empty when all were.
std::string LeftoverArg(const CommandArgs& args);

}  // namespace vl::standin
