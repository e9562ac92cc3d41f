// Identity of the module (executable or shared object) this copy of the core library is
// compiled into. Every deliverable links its own copy with hidden symbols, so the anchor
// resolves to an address inside the calling module.
#pragma once
#include <string>

namespace vlcore {

const void* ModuleAnchor();
// Absolute path of this module.
std::string ModulePath();
// File name without folder and extension ("vlserverinfo" for libvlserverinfo.so).
std::string ModuleBaseName();

}  // namespace vlcore
