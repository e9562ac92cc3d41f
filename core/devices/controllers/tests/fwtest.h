// Shared helpers of the framework tests: a fresh VL_ROOT (TraceFixture) and vlreg run
// as a program against it.
#pragma once
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/trace_fixture.h"
#include "vltest/wait.h"

namespace vltest {

// Runs vlreg with args; its exit code (-1 when it could not run).
inline int Vlreg(std::vector<std::string> args) {
  const char* dir = std::getenv("VL_BIN_DIR");
  std::string prog = std::string(dir ? dir : "bin") + "/vlreg";
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  vl::RegResetCache();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline const std::string kSupportedKey = "HKLM\\SOFTWARE\\Veltrane\\Core\\HardwareSupport\\Supported";
inline const std::string kNotSupportedKey = "HKLM\\SOFTWARE\\Veltrane\\Core\\HardwareSupport\\NotSupported";

// A REG_MULTI_SZ value under key.
inline int SetList(const std::string& key, const std::string& name, const std::vector<std::string>& entries) {
  std::vector<std::string> args{"set", key, "/v", name, "/t", "REG_MULTI_SZ"};
  for (const auto& e : entries) {
    args.push_back("/d");
    args.push_back(e);
  }
  return Vlreg(args);
}


}  // namespace vltest
