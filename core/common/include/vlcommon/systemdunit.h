// Unit files and systemctl: what the host service and the support tool share.
#pragma once
#include <string>
#include <vector>

namespace vl::systemd {

// One command-line argument of an Exec= line: double-quoted, with '\' and '"' escaped and
// '%' and '$' doubled, so systemd passes it on as it stands (blanks included). Empty when
// the text holds a control character (a line break would end the setting).
std::string QuoteExecArg(const std::string& arg);

// Whether systemd runs as the service manager of this machine.
bool Running();

// Runs /bin/systemctl with args (no shell) when systemd runs: its exit code, or -1 when it
// could not run (or systemd is not running).
int Systemctl(const std::vector<std::string>& args);

}  // namespace vl::systemd
