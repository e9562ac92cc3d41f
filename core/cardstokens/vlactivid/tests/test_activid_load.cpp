// The wrapper needs the SDK next to it: without it the library does not load.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vltest/root.h"

namespace fs = std::filesystem;

TEST(ActivIdLoad, LoadsOnlyNextToTheSdk) {
  vltest::PrivateRoot root;
  const fs::path dir = root.Sub("lib");
  fs::create_directories(dir);
  // The module is copied alone into a fresh private folder, so nothing beside it supplies the SDK
  // for the first load.
  const fs::path lib = dir / fs::path(VL_ACTIVID_MODULE).filename();
  fs::copy_file(VL_ACTIVID_MODULE, lib);

  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_EQ(h, nullptr);
  // The load error must name the SDK library, showing the failure comes from the missing
  // dependency.
  EXPECT_NE(std::string(dlerror()).find("libac.scapi.seos.so"), std::string::npos);

  // Only the SDK copy changes between the two loads; after it, all five exports must resolve.
  fs::copy_file(VL_SEOS_SDK, dir / fs::path(VL_SEOS_SDK).filename());
  h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const char* name : {"VLActivIdInit", "VLActivIdTerm", "VLActivIdAnalyzeCard", "VLActivIdGetData",
                           "VLActivIdPutData"})
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  dlclose(h);
}
