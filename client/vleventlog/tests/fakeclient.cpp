// A client API stand-in: VLFPInit and VLFPTerm append "init" / "term" lines to the file
// named by VL_FAKECLIENT_FILE, and VLFPInit returns VL_FAKECLIENT_INIT (default S_OK); VLFPGetPolicySettingsEx answers every record with the
// status VL_FAKECLIENT_STATUS (default 0) and the DWORD VL_FAKECLIENT_LEVEL.
#include <cstdio>
#include <cstdlib>

#include "vlinterfaces/serverinfo.h"

namespace {
void Note(const char* what) {
  if (const char* path = std::getenv("VL_FAKECLIENT_FILE"))
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", what);
      std::fclose(f);
    }
}
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT VLFPInit() {
  Note("init");
  const char* init = std::getenv("VL_FAKECLIENT_INIT");
  return init ? static_cast<HRESULT>(std::strtoul(init, nullptr, 0)) : S_OK;
}
extern "C" __attribute__((visibility("default"))) void VLFPTerm() { Note("term"); }
extern "C" __attribute__((visibility("default"))) HRESULT VLFPGetPolicySettingsEx(ULONG count,
                                                                                  VL_SERVER_INFO_EX* items) {
  const char* level = std::getenv("VL_FAKECLIENT_LEVEL");
  const char* status = std::getenv("VL_FAKECLIENT_STATUS");
  for (ULONG i = 0; i < count; ++i) {
    items[i].hr = status ? static_cast<HRESULT>(std::strtoul(status, nullptr, 0)) : 0;
    items[i].value.type = VL_VALUE_DWORD;
    items[i].value.dwValue = level ? static_cast<DWORD>(std::strtoul(level, nullptr, 0)) : 1;
  }
  return S_OK;
}
