/*
 * Turns the agent's command line into actions. ScanCommandLine tries each switch token as a
 * command word through Perform, which looks the word up in kWords and runs its action under the
 * session command lock; tokens that are no command word are tested as RegServer, UnRegServer and
 * NoWizard prefixes. A second pass then checks that every blank-separated word is exactly one
 * known switch. The command actions start the console through LaunchApp, which runs a program
 * detached via setsid.
 */
#include "cli.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "vltraycore/instance.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/process.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vltraycore/settings.h"

namespace vltray {
namespace {

// Compares one UTF-16 unit at a time through vl::ToLower, ignoring case; strings of different
// lengths never match.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (vl::ToLower(a[i]) != vl::ToLower(b[i])) return false;
  return true;
}

bool StartsNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Agent maps to this executable. Console maps to vlconsole in the common bin folder, or in BinDir
// when that folder is empty. Any other id gives "", which LaunchApp turns into E_INVALIDARG.
std::string ProgramOf(int id) {
  if (id == static_cast<int>(AppId::Agent)) return vl::paths::ExecutablePath();
  if (id == static_cast<int>(AppId::Console)) {
    std::string bin = vl::U8(GetCommonBinDir());
    if (bin.empty()) bin = vl::paths::BinDir() + "/";
    return bin + "vlconsole";
  }
  return {};
}

// Starts program in a session of its own without waiting for it (setsid --fork: the
// program is a grandchild, nothing has to reap it); 0 or the errno of the start.
int SpawnDetached(const std::string& program, const std::string& arg) {
  // The executable check fails early with the errno of access, before setsid is run at all.
  if (access(program.c_str(), X_OK) != 0) return errno;
  std::vector<std::string> args{"setsid", "--fork", program};
  if (!arg.empty()) args.push_back(arg);
  int status = 0;
  int e = vl::process::RunAndWait("/usr/bin/setsid", args, &status);
  if (e != 0) return e;
  // Any outcome of setsid other than a normal exit with 0, including death by a signal, becomes
  // ECHILD.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

}  // namespace

HRESULT LaunchApp(int id, std::u16string_view args) {
  VL_TRACE_SCOPE("LaunchApp");
  std::string program = ProgramOf(id);
  if (program.empty()) {
    _vlScope.TraceW(0, "Invalid process name for ID: %d", id);
    return E_INVALIDARG;
  }
  int err = SpawnDetached(program, vl::U8(args));
  // Example: a console without execute permission fails access with EACCES, which is returned here
  // as the HRESULT of its Win32 counterpart.
  if (err != 0) return HRESULT_FROM_WIN32(vl::Win32FromErrno(err));
  return S_OK;
}

std::u16string CredentialTileId(DWORD bit) {
  switch (bit) {
    case 1: return u"{92BF868E-7C95-4dba-810F-158A10350477}";
    case 2: return u"{FF45399C-4E0E-4D88-A3D4-7CBB2B09681F}";
    // The three card bits share one console argument. 0 and any unlisted value give "", so
    // EnrollCredentials starts the console with no argument.
    case 4:
    case 32:
    case 256: return u"{997948C3-DC26-46A5-AE18-83CB201C097F}";
    case 8: return u"{C3D91C3D-AD9A-4CFD-BFD0-7BCBE70B87E0}";
    case 128: return u"{9F5C6C1F-1E53-44B0-ADB1-CB6E346A4837}";
    case 512: return u"{3FF58389-4A53-48C0-AFED-CA31A432DEF8}";
    case 2048: return u"{DC721D64-CBB2-4C73-AA43-3C99D11152EA}";
    default: return {};
  }
}

HRESULT LaunchConsoleForCredential(DWORD bit) {
  // Any launch failure is collapsed to E_FAIL, so the specific reason from LaunchApp is not passed
  // on.
  return SUCCEEDED(LaunchApp(static_cast<int>(AppId::Console), CredentialTileId(bit))) ? S_OK : E_FAIL;
}

namespace CLI {
namespace {

// The About dialog is not part of this program yet.
HRESULT ShowAbout() { return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); }

HRESULT Console(std::u16string_view args) { return LaunchApp(static_cast<int>(AppId::Console), args); }

struct Word {
  std::u16string_view word;
  HRESULT (*action)();
};

// The command words and their actions. FindWord compares them ignoring case, so "openconsole"
// matches. RunSetupWizard and OpenConsole both start the console without an argument.
constexpr std::array<Word, 7> kWords{{
    {u"ShowAbout", &ShowAbout},
    {u"RunSetupWizard", [] { return Console(u""); }},
    {u"OpenConsole", [] { return Console(u""); }},
    {u"EnrollCredentials", [] { return LaunchConsoleForCredential(0); }},
    {u"ManageCredentials", [] { return Console(u"-tile:72AF293F-9D47-4B71-9C71-97232B991A83"); }},
    {u"ResetCredentials", [] { return Console(u"-mode:UserReset"); }},
    {u"StartRecovery", [] { return Console(u"{77CEA7E9-B930-4DBD-953F-BCFE32667182}"); }},
}};

const Word* FindWord(std::u16string_view command) {
  for (const Word& w : kWords)
    if (EqualsNoCase(command, w.word)) return &w;
  return nullptr;
}

constexpr std::u16string_view kRegServer = u"RegServer";
constexpr std::u16string_view kUnRegServer = u"UnRegServer";
constexpr std::u16string_view kNoWizard = u"NoWizard";

// A word of the line (after its switch character) that names one of our switches.
bool KnownSwitch(std::u16string_view word) {
  // This is an exact match, ignoring case, unlike the prefix tests of the first scan pass, so
  // "-RegServerX" becomes the bad word.
  for (std::u16string_view s : {kRegServer, kUnRegServer, kNoWizard})
    if (EqualsNoCase(word, s)) return true;
  return FindWord(word) != nullptr;
}

}  // namespace

Result Perform(std::u16string_view command) {
  VL_TRACE_SCOPE("CLI::Handle");
  std::string text = vl::U8(command);
  _vlScope.Trace(0, "%s", text.empty() ? "<empty>" : text.c_str());
  const Word* w = FindWord(command);
  // A text that is no command word returns NotACommand without touching the lock.
  if (!w) return {};
  SessionLock lock;
  // The lock is acquired for this process's session id. Busy, NoRuntime and any other result that
  // is not Held each return before the action runs.
  LockResult lr = lock.Acquire(kCommandLock, vl::session::ProcessSessionId());
  if (lr == LockResult::Busy) {
    _vlScope.Trace(0, "This is a second instance, ignoring.");
    return {Outcome::Busy, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)};
  }
  if (lr == LockResult::NoRuntime) return {Outcome::Failed, kNotInUserSession};
  if (lr != LockResult::Held) return {Outcome::Failed, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)};
  HRESULT hr = w->action();
  // A Failed result carries the action's own HRESULT.
  return {SUCCEEDED(hr) ? Outcome::Done : Outcome::Failed, hr};
}

bool Handle(std::u16string_view command) { return Perform(command).outcome == Outcome::Done; }

Scan ScanCommandLine(std::u16string_view line) {
  Scan scan;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != u'-' && line[i] != u'/') continue;
    // The token is the whole rest of the line, so Perform matches only when the command word ends
    // the line. "-OpenConsole" alone starts the console; "-OpenConsole /NoWizard" does not, and
    // only NoWizard is recorded.
    std::u16string_view token = line.substr(i + 1);
    scan.command = Perform(token);
    // Busy and Failed end the scan just as Done does, so the second pass is skipped.
    if (scan.command.outcome != Outcome::NotACommand) return scan;
    // These are prefix tests. For "/regserver /unregserver", the first token sets regServer; the
    // second sets unregServer and clears regServer.
    if (StartsNoCase(token, kRegServer)) {
      scan.regServer = true;
      scan.unregServer = false;
    } else {
      scan.unregServer = StartsNoCase(token, kUnRegServer);
      if (scan.unregServer) scan.regServer = false;
    }
    if (StartsNoCase(token, kNoWizard)) scan.noWizard = true;
  }
  // Every blank-separated word must be one switch of ours.
  size_t i = 0;
  // This second pass is reached only when every token came back NotACommand.
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // A line of blanks only, or its trailing blanks, ends the pass with badWord left empty.
    if (start == i) break;
    std::u16string_view word = line.substr(start, i - start);
    // A lone "-" or "/" fails the length test and becomes the bad word.
    bool ok = word.size() > 1 && (word[0] == u'-' || word[0] == u'/') && KnownSwitch(word.substr(1));
    if (!ok) {
      scan.badWord = std::u16string(word);
      // Only the first bad word is kept.
      break;
    }
  }
  return scan;
}

}  // namespace CLI
}  // namespace vltray
