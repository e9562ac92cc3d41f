/*
 * Helpers for systemd units. QuoteExecArg escapes one argument for an Exec line, Running tests for
 * systemd's runtime directory, and Systemctl runs /bin/systemctl with the given arguments and
 * returns its exit code, or -1 when systemd is not running or the tool is missing, fails to run or
 * does not exit normally.
 */
#include "vlcommon/systemdunit.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlplatform/process.h"

namespace vl::systemd {

std::string QuoteExecArg(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return {};
    // '%' and '$' are doubled, and a backslash or double quote gets a backslash before it. For
    // example, a$b becomes "a$$b"; any control character makes the whole result empty.
    if (c == '%' || c == '$') quoted += c;
    else if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

bool Running() {
  struct stat st{};
  return stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

int Systemctl(const std::vector<std::string>& args) {
  if (!Running() || access("/bin/systemctl", X_OK) != 0) return -1;
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  if (vl::process::RunAndWait("/bin/systemctl", argv, &status) != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vl::systemd
