/*
 * Registers and unregisters the agent with the desktop. It writes and removes desktop entry files
 * and an environment file whose paths hang off vl::paths::Root(), and it updates the
 * registry-backed lists it keeps. RegisterServer writes the autostart entry and, except on
 * low-profile products, the environment, menu shortcut and settings entry in that order, stopping
 * at the first failure. UnregisterServer removes the same set and returns the first failing
 * HRESULT. Every Exec line goes through DesktopExec and every file through WriteWhole, while
 * WriteCleanupList records registry keys and values for removal.
 */
#include "module.h"

#include <cerrno>
#include <sstream>
#include <vector>

#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltraycore/branding.h"
#include "vltraycore/probes.h"
#include "vltraycore/settings.h"

namespace vltray {
namespace {

std::string Folder(const std::string& path) {
  // Everything before the last slash: "/a/b/c" gives "/a/b". A path without a slash, or a
  // top-level one such as "/x", gives an empty string.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool HasControl(const std::string& s) {
  // True for any byte below 0x20 or DEL. UTF-8 multi-byte sequences use bytes of 0x80 and above,
  // so they pass.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Writes the whole file through a temporary beside it, so a reader never sees half of it
// and a second registration replaces the entry.
HRESULT WriteWhole(const std::string& path, const std::string& text) {
  // Parent folders are made first, and a folder that cannot be made maps to ERROR_PATH_NOT_FOUND.
  // A write failure's errno is turned into an HRESULT.
  if (!vl::paths::MakeDirs(Folder(path), 0755)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  int e = vl::fs::WriteFileAtomic(path, text.data(), text.size(), {.mode = 0644});
  return e == 0 ? S_OK : vl::HResultFromErrno(e);
}

HRESULT RemoveFile(const std::string& path) {
  int e = vl::fs::RemoveFile(path);
  // A file already gone counts as removed, so unregistering twice still succeeds.
  return e == 0 || e == ENOENT ? S_OK : vl::HResultFromErrno(e);
}

std::string BrandedName() {
  std::u16string name = u"<<%MA%>>";
  // ApplyBranding replaces the placeholder. An empty or control-character result falls back to the
  // fixed name, so Name= stays one line.
  ApplyBranding(name);
  std::string out = vl::U8(name);
  if (out.empty() || HasControl(out)) out = "Veltrane";
  return out;
}

std::string DesktopEntry(const std::string& name, const std::string& exec, const std::string& extra) {
  std::ostringstream s;
  // extra is appended as it stands and must end each of its lines with a newline.
  s << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n"
    << "Comment=Protect your identity, data and communications.\n" << extra;
  return s.str();
}

std::u16string W(const std::string& s) { return vl::Utf8ToUtf16(s); }

}  // namespace

AgentFiles AgentFilePaths() {
  std::string root = vl::paths::Root();
  return {root + "/etc/xdg/autostart/veltrane-agent.desktop",
          root + "/usr/share/applications/veltrane-agent.desktop",
          root + "/usr/share/applications/veltrane-agent-settings.desktop",
          root + "/usr/lib/environment.d/60-veltrane.conf"};
}

CvltrayModule::CvltrayModule() : path_(vl::paths::ExecutablePath()) {}

bool IsLowProfileProduct() {
  vlcore::VLTriState a = vlcore::VLTriState::Unknown, b = vlcore::VLTriState::Unknown;
  // Either product key being installed makes the product low profile; the tri-states filled into a
  // and b are not read.
  return LibHelper::IsProductInstalled(u"SOFTWARE\\Veltrane\\Products\\Trillo", a) ||
         LibHelper::IsProductInstalled(u"SOFTWARE\\Veltrane\\Products\\Ostrel Voze", b);
}

HRESULT DesktopExec(const std::string& program, const std::string& args, std::string& out) {
  // An empty program, or control characters in either part, is refused so the Exec value stays a
  // single line.
  if (program.empty() || HasControl(program) || HasControl(args)) return E_INVALIDARG;
  // Inside the quotes '"', '`', '$' and a backslash take a backslash; the value level then
  // doubles every backslash, and '%' is written "%%".
  std::string quoted = "\"";
  for (char c : program) {
    // Example: /opt/a$b%c gives "/opt/a\\$b%%c", with two backslashes before the dollar, and each
    // backslash of the program becomes four.
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c == '\\' ? '\\' : c;
  }
  quoted += '"';
  // args follow after one space, unquoted and unescaped.
  out = args.empty() ? quoted : quoted + " " + args;
  return S_OK;
}

HRESULT CvltrayModule::InstallShortcut() {
  VL_TRACE_SCOPE("CvltrayModule::InstallShortcut");
  std::string exec;
  HRESULT hr = DesktopExec(path_, "-OpenConsole", exec);
  if (FAILED(hr)) return hr;
  AgentFiles f = AgentFilePaths();
  _vlScope.Trace(0, "Shortcut file: %s", f.menu.c_str());
  return WriteWhole(f.menu, DesktopEntry(BrandedName(), exec, "Categories=Utility;Security;\nTerminal=false\n"));
}

HRESULT CvltrayModule::UninstallShortcut() { return RemoveFile(AgentFilePaths().menu); }

HRESULT CvltrayModule::InstallEnvironment() {
  VL_TRACE_SCOPE("CvltrayModule::InstallEnvironment");
  std::string installDir;
  try {
    installDir = vl::U8(Configuration::BinDir());
  } catch (const std::exception& e) {
    _vlScope.Trace(0, "%s", e.what());
    // A BinDir that throws is reported as ERROR_FILE_NOT_FOUND after tracing the exception text.
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  // The second value is the executable's own folder plus a trailing slash; BinDir's value is
  // written as it is given.
  std::string installDir32 = Folder(path_);
  if (installDir32.empty() || HasControl(installDir) || HasControl(installDir32)) return E_INVALIDARG;
  installDir32 += '/';
  _vlScope.Trace(0, "installDir = %s", installDir.c_str());
  _vlScope.Trace(0, "installDir32 = %s", installDir32.c_str());
  return WriteWhole(AgentFilePaths().environment,
                    "KORVINSTALLPATH=" + installDir + "\nKORVINSTALLPATH_X86=" + installDir32 + "\n");
}

HRESULT CvltrayModule::RegisterCPL(bool doRegister) {
  AgentFiles f = AgentFilePaths();
  // Unregistering removes only the settings entry, and a missing file still succeeds.
  if (!doRegister) {
    return RemoveFile(f.settings);
  }
  std::string exec;
  HRESULT hr = DesktopExec(path_, "-OpenConsole", exec);
  if (FAILED(hr)) return hr;
  return WriteWhole(f.settings, DesktopEntry(BrandedName(), exec, "Categories=Settings;Security;\nTerminal=false\n"));
}

HRESULT CvltrayModule::RegisterServer(bool lowProfile) {
  VL_TRACE_SCOPE("CvltrayModule::RegisterServer");
  AgentFiles f = AgentFilePaths();
  std::string exec;
  // The autostart entry runs the agent with no arguments, which starts the per-session agent.
  HRESULT hr = DesktopExec(path_, "", exec);
  if (SUCCEEDED(hr))
    hr = WriteWhole(f.autostart, DesktopEntry(BrandedName(), exec, "NoDisplay=true\nX-GNOME-Autostart-Phase=Applications\n"));
  if (FAILED(hr)) {
    _vlScope.TraceResult("Registering module", hr);
  } else {
    userinitkey_t userinit;
    userinit.removeValue(W(path_), true);
    userinit.addUniqueValue(W(path_));
    citrixlogoffmodulecheck_t citrix;
    // The logoff-module entry is removed here and added back only on the branch where the
    // environment and the shortcut both succeeded.
    citrix.removeValue(W(path_));
    if (!lowProfile) {
      // Each step runs only after the one before it succeeded, so hr holds the first failure.
      if (FAILED(hr = InstallEnvironment())) {
        _vlScope.TraceResult("Setting environment strings", hr);
      } else if (FAILED(hr = InstallShortcut())) {
        _vlScope.TraceResult("Installing shortcut", hr);
      } else {
        hr = RegisterCPL(true);
        citrix.addUniqueValue(W(path_));
      }
    }
  }
  if (FAILED(hr)) _vlScope.TraceResult("Registering COM Server", hr);
  vl::RegKey resets;
  // The password-resets key is created whatever hr is, and its outcome does not change the value
  // returned.
  vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kPasswordResetsKey, vl::KEY_READ | vl::KEY_SET_VALUE | vl::KEY_WOW64_32KEY,
                     resets);
  _vlScope.Trace(0, "RegServer/UnRegServer done.");
  return hr;
}

HRESULT CvltrayModule::UnregisterServer(bool lowProfile) {
  VL_TRACE_SCOPE("CvltrayModule::UnregisterServer");
  userinitkey_t userinit;
  userinit.removeValue(W(path_), false);
  HRESULT hr = S_OK;
  if (!lowProfile) {
    citrixlogoffmodulecheck_t citrix;
    citrix.removeValue(W(path_));
    // RegisterCPL(false)'s result is not used. hr tracks the shortcut first, then the environment
    // file.
    RegisterCPL(false);
    if (FAILED(hr = UninstallShortcut())) _vlScope.TraceResult("Uninstalling shortcut", hr);
    HRESULT he = RemoveFile(AgentFilePaths().environment);
    if (SUCCEEDED(hr)) hr = he;
  }
  HRESULT ha = RemoveFile(AgentFilePaths().autostart);
  // The autostart file is removed in every case. Its failure is returned only when nothing failed
  // before.
  return SUCCEEDED(hr) ? ha : hr;
}

HRESULT CvltrayModule::WriteCleanupList() {
  // kind is passed to AddCleanupLine as it stands. A line with values gives one call per value,
  // and a line without values gives one call with a null value.
  struct Line {
    const char16_t* hive;
    const char16_t* key;
    DWORD kind;
    std::vector<const char16_t*> values = {};
  };
  const char16_t* kQuick = u"SOFTWARE\\Veltrane\\Applications\\ZephAppSettings\\QuickActions\\";
  const char16_t* kZeph = u"SOFTWARE\\Veltrane\\Applications\\ZephAppSettings";
  const char16_t* kAgent = u"SOFTWARE\\Veltrane\\Applications\\Agent";
  const char16_t* kApps = u"SOFTWARE\\Veltrane\\Applications";
  const char16_t* kVeltrane = u"SOFTWARE\\Veltrane";
  const std::vector<Line> lines{
      {u"HKU", kQuick, 1, {u"F+Shift", u"F+Ctrl", u"F+Alt"}},
      {u"HKU", kQuick, 4, {}},
      {u"HKU", kZeph, 1,
       {u"LastLogonPolicyTokens", u"ShowComplexFeedback", u"SoundFeedback", u"ShowTaskbarIcon", u"OpenSecurityManager",
        u"PostponeAdminWizard", u"LastPostponeSelection", u"OOBEPassed", u"LogonCount", u"NaggingPeriodTimestamp"}},
      {u"HK", kZeph, 1, {u"MachineConfigured"}},
      {u"HK", kZeph, 4, {}},
      {u"HK", kApps, 4, {}},
      {u"HK", kVeltrane, 4, {}},
      {u"HKU", kAgent, 1,
       {u"ShowUserWizard", u"UserFPDoNotBotherAgain", u"SaveFeedbackIconX", u"SaveFeedbackIconY",
        u"RegistrationBalloonCtr", u"FingerprintBalloonCtr", u"AdminSetupBalloonCtr", u"NoDriversBalloonCtr",
        u"ReenrollmentPromptDoNotBotherAgain", u"KeyfoldPriority"}},
      {u"HK", kAgent, 4, {}},
      {u"HK", kApps, 4, {}},
      {u"HK", kVeltrane, 4, {}},
      {u"HKU", kApps, 4, {}},
      {u"HKLM", u"SOFTWARE\\Veltrane\\Applications\\Agent\\PlugIns", 4, {}},
      {u"HKLM", kPasswordResetsKey, 2, {}},
      {u"HKLM", kAgent, 4, {}},
      {u"HKLM", kApps, 4, {}},
  };
  HRESULT first = S_OK;
  auto add = [&](const Line& l, const char16_t* value) {
    HRESULT hr = AddCleanupLine(l.hive, l.key, l.kind, value);
    // Only the first failing HRESULT is kept, and every line is still attempted.
    if (SUCCEEDED(first) && FAILED(hr)) first = hr;
  };
  for (const Line& l : lines) {
    if (l.values.empty()) add(l, nullptr);
    for (const char16_t* v : l.values) add(l, v);
  }
  return first;
}

}  // namespace vltray
