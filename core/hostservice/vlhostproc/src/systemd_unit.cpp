#include "systemd_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "servicemodule.h"
#include "vlcommon/systemdunit.h"
#include "vlcommon/trace.h"
#include "vlplatform/datagram.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vlhost {

namespace {

constexpr char kUnitDir[] = "/etc/systemd/system";
constexpr char kUnitName[] = "vlhostproc.service";

void SystemdReload() { vl::systemd::Systemctl({"daemon-reload"}); }

}  // namespace

// sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET.
void NotifyServiceManager(const std::string& text) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  vl::SendDatagramTo(path, text.data(), text.size());
}

std::string SystemdUnitText(const std::string& executablePath) {
  return "[Unit]\n"
         "Description=" + vl::U8(kDisplayName) + "\n"
         "After=local-fs.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + vl::systemd::QuoteExecArg(executablePath) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

HRESULT InstallSystemdUnit(const std::string& executablePath) {
  VL_TRACE_SCOPE("InstallSystemdUnit");
  const std::string unit = std::string(kUnitDir) + "/" + kUnitName;
  const std::string text = SystemdUnitText(executablePath);
  vl::fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (int e = vl::fs::WriteFileAtomic(unit, text.data(), text.size(), opts)) return vl::HResultFromErrno(e);
  std::string wants = std::string(kUnitDir) + "/multi-user.target.wants";
  vl::paths::MakeDirs(wants, 0755);
  std::string link = wants + "/" + kUnitName;
  vl::fs::RemoveFile(link);
  if (symlink(unit.c_str(), link.c_str()) != 0) _vlScope.Trace(0, "Unit not enabled, errno %d", errno);
  SystemdReload();
  return S_OK;
}

void RemoveSystemdUnit() {
  vl::fs::RemoveFile(std::string(kUnitDir) + "/multi-user.target.wants/" + kUnitName);
  vl::fs::RemoveFile(std::string(kUnitDir) + "/" + kUnitName);
  SystemdReload();
}

}  // namespace vlhost
