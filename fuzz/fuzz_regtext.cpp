// The registry's text form on outside bytes: the parser with both headers, and the hive
// reader the system account runs over a user's own hive file (public part, then the
// protected part grafted in).
#include <cstdint>
#include <string>

#include "platform/src/registry_store.h"
#include "vlplatform/regtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* header : {"VLREG 1", "VLREG HIVE 1"}) {
    for (bool allowRemove : {false, true}) {
      vl::RegTextFile f;
      std::string err;
      (void)vl::ParseRegText(text, header, allowRemove, f, err);
    }
  }
  vl::reg::HiveData d;
  if (vl::reg::ParseHive(text, d) == ERROR_SUCCESS) {
    uint64_t protGen = 0;
    (void)vl::reg::GraftProtected(text, d, protGen);
  }
  return 0;
}
