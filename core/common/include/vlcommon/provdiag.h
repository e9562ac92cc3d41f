// Diagnostic helpers of the card and reader modules: a hex dump into the trace, and the
// file and product versions of a module.
//
// Linux choice for _getModuleVersion: a shared object carries no version resource; its
// version is the numeric suffix of its resolved file name ("libx.so.1.2.3" is 1.2.3.0 as
// file and product version, at most four parts of 0 to 65535). A file without one (or a
// path that does not resolve) gives false and leaves the outs untouched.
#pragma once
#include <cstddef>

#include "vlplatform/types.h"

// Writes n bytes in lines of up to 16 (" %02x" each) into a scope " " at the level;
// nothing, not even the scope, for n == 0.
void TraceHexDump(size_t n, const BYTE* bytes, int level);

bool _getModuleVersion(const WCHAR* modulePath, DWORD* fileVersionMS = nullptr, DWORD* fileVersionLS = nullptr,
                       DWORD* productVersionMS = nullptr, DWORD* productVersionLS = nullptr);
