#include <unistd.h>

#include <cerrno>

#include "vlplatform/process.h"

namespace vl::process {

int ReplaceProcess(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return ENOENT;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp(program.c_str(), argv.data());
  return errno;
}

}  // namespace vl::process
