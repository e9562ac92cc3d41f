// The support tool's tracing settings: the values of HKLM SOFTWARE\Veltrane\Tracing that
// the trace client of every deliverable reads, the trace folder, and the autostart entry.
//
// This registry has one view, so both folder fields hold the one TracePath, settings are
// read in one pass and written in one batch (all values or none). The trace folder
// defaults to <log folder>/Tracing. Autostart is the XDG entry
// <root>/etc/xdg/autostart/veltrane-trace-utility.desktop.
#pragma once
#include <cstdint>
#include <string>

#include "vlplatform/registry.h"
#include "vlplatform/types.h"

namespace vldiag {

inline constexpr char16_t kTracingKey[] = u"SOFTWARE\\Veltrane\\Tracing";
inline constexpr char16_t kVeltraneKey[] = u"SOFTWARE\\Veltrane";

// The five module values of the single-sign-on product and their masks when its traces
// are on.
struct ZephModule {
  const char16_t* name;
  DWORD mask;
};
inline constexpr ZephModule kZephModules[5] = {
    {u"KfLogon", 0x1FFF003F}, {u"KfAgent", 0x000003FF}, {u"KfCred", 0x000007FF},
    {u"KfSync", 0x003F003F},  {u"KfTray", 0x000001FF},
};

struct TraceSettings {
  bool tracingOn = false;
  bool zephTraces = false;
  bool traceToFile = true;
  bool newFileAlways = true;
  uint32_t verbosity = 4;
  std::u16string tracePath32;
  std::u16string tracePath64;
};

// Fills the record from the registry; absent or malformed values give the defaults.
TraceSettings ReadTraceSettings();
// Writes every value (and DeleteAtEnd = 1) in one registry batch: S_OK, or
// HRESULT_FROM_WIN32 of the registry error with nothing written.
HRESULT WriteTraceSettings(const TraceSettings& s);

// TracePath of an open key (REG_SZ or REG_EXPAND_SZ taken literally, even length, NUL
// terminated, at most 260 characters with the NUL); empty when absent or malformed.
std::u16string ReadTracePath(const vl::RegKey& key);
// ZephTrace is a REG_DWORD 1 and each module value a REG_DWORD other than 0.
bool ReadZephTrace(const vl::RegKey& key);
// The default trace folder, <log folder>/Tracing.
std::u16string DefaultTraceFolder();

// Creates the trace folder: missing levels above it 0755, the folder 0700 (0750 and the
// group when the key names a TraceGroup). An existing folder is used when the trace client
// would write there (a real folder of the caller that no one else can write), else
// E_ACCESSDENIED; a link on the way fails. E_INVALIDARG for an empty or relative path.
HRESULT CreateTraceFolder(const std::u16string& path);
// A folder that can be listed, the last level not being a link.
bool FolderExists(const std::u16string& path);

// The tool's own path in double quotes.
std::u16string QuotedModulePath();
// S_OK when program (absolute) and its folder are the system account's (or root's) and
// no one else can write them, so a registration may run it; else E_ACCESSDENIED (or the
// error of the stat).
HRESULT CheckTrustedProgram(const std::string& program);

// The XDG autostart entry: written only for a trusted tool (else its HRESULT).
std::string AutoStartFile();
HRESULT SetAutoStart();
HRESULT SetAutoStart(const std::string& program);
void RemoveAutoStart();

// Deletes the Tracing key (refused while it holds a subkey) and logs the result.
void DeleteTracingKey();

}  // namespace vldiag
