// Registration of the agent for every user's graphical session (system account only).
//
// Linux forms, all below the root (VL_ROOT for a private root):
//   etc/xdg/autostart/veltrane-agent.desktop         start with each graphical session
//   usr/share/applications/veltrane-agent.desktop    the menu entry ("-OpenConsole")
//   usr/share/applications/veltrane-agent-settings.desktop   the settings entry
//   usr/lib/environment.d/60-veltrane.conf           KORVINSTALLPATH, KORVINSTALLPATH_X86
// Autostart, not a user unit: it runs once per graphical session, with its display and
// session bus. The Winlogon list and the log-off module list are kept as registry values.
#pragma once
#include <string>
#include "vlplatform/types.h"

namespace vltray {

struct AgentFiles {
  std::string autostart, menu, settings, environment;
};
AgentFiles AgentFilePaths();

class CvltrayModule {
 public:
  // The running program's path.
  CvltrayModule();
  explicit CvltrayModule(std::string agentPath) : path_(std::move(agentPath)) {}

  HRESULT RegisterServer(bool lowProfile);
  HRESULT UnregisterServer(bool lowProfile);
  HRESULT InstallShortcut();
  HRESULT UninstallShortcut();
  HRESULT InstallEnvironment();
  HRESULT RegisterCPL(bool doRegister);
  // The clean-up list of the agent's settings for the uninstaller.
  static HRESULT WriteCleanupList();

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The installed product is a low-profile one.
bool IsLowProfileProduct();

// The desktop-entry form of a command line: every argument quoted. E_INVALIDARG for a
// path with a line break or another control character.
HRESULT DesktopExec(const std::string& program, const std::string& args, std::string& out);

}  // namespace vltray
