// The agent's command line and command words.
//
// A command line is scanned character by character: at every '-' or '/' the rest of the
// line is a token. A token that is a whole command word (any case) is performed and the
// start ends; otherwise its start is compared with "RegServer", "UnRegServer" (the last
// one decides) and "NoWizard". Command words run under the session's command lock, so
// one command runs at a time in a session; they never touch the agent's own lock.
#pragma once
#include <string>
#include <string_view>
#include "vlplatform/types.h"

namespace vltray {

// The companion programs LaunchApp starts.
enum class AppId { Agent = 0, Console = 1 };
// Starts the program, detached, with args as its one argument (none when empty). The
// console is "vlconsole" in the product's program folder. S_OK once it runs, else the
// reason (the errno of its start as a Win32 code).
HRESULT LaunchApp(int id, std::u16string_view args);

// The console argument of a credential bit; empty for any other value.
std::u16string CredentialTileId(DWORD credentialBit);
HRESULT LaunchConsoleForCredential(DWORD credentialBit);

// The start is not in a user session (no private runtime folder).
inline constexpr HRESULT kNotInUserSession = static_cast<HRESULT>(0x80070520);

namespace CLI {

enum class Outcome {
  NotACommand,  // no command word
  Done,         // performed
  Busy,         // another command runs in this session
  Failed,       // recognised, its action failed (hr)
};

struct Result {
  Outcome outcome = Outcome::NotACommand;
  HRESULT hr = S_OK;
};

// Performs the command word that the whole text is (any case).
Result Perform(std::u16string_view command);
// True when the command was recognised and performed.
bool Handle(std::u16string_view command);

// What a command line asks for.
struct Scan {
  Result command;           // a performed (or refused) command word ends the scan
  bool regServer = false;
  bool unregServer = false;
  bool noWizard = false;
  std::u16string badWord;   // the first word that is no switch of ours ("" when none)
};
Scan ScanCommandLine(std::u16string_view line);

}  // namespace CLI
}  // namespace vltray
