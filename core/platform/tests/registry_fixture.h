// A fresh private VL_ROOT for each registry test.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vlplatform/paths.h"
#include "vlplatform/registry.h"

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlreg-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    setenv("VL_ROOT", root_.c_str(), 1);
    setenv("VL_BOOT_ID", "boot-1", 1);
    vl::RegResetCache();
  }
  void TearDown() override {
    vl::RegResetCache();
    unsetenv("VL_ROOT");
    unsetenv("VL_BOOT_ID");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string RegDir() const { return vl::paths::StateDir() + "/registry"; }
  static std::string ReadFile(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string root_;
};
