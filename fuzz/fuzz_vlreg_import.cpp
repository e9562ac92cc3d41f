// vlreg import on outside text: parsed into a batch and, when it parses, committed to a
// private root that starts empty for every input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlreg/import.h"

namespace {

const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/vlfuzz-import.XXXXXX";
    std::string r = mkdtemp(tmpl) ? tmpl : "/tmp";
    setenv("VL_ROOT", r.c_str(), 1);
    setenv("VL_REG_NOSYNC", "1", 1);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(getenv("VL_ROOT"), ec);
    });
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = Root();
  std::error_code ec;
  std::filesystem::remove_all(root + "/var", ec);
  vl::RegResetCache();
  vl::RegBatch batch;
  std::string err;
  if (vlreg::PrepareImport(std::string_view(reinterpret_cast<const char*>(data), size), batch, err))
    (void)batch.Commit();
  else if (err.empty())
    abort();  // a refusal always says why
  return 0;
}
