// A fixture with a umockdev test bed (tb_) for tests registered with UMOCKDEV: run under
// umockdev-wrapper, libudev sees the devices the test adds to it; run without it, the
// test is skipped. Header only, as only those tests link libumockdev.
#pragma once
#include <gtest/gtest.h>
#include <umockdev.h>

#include <cstdlib>
#include <cstring>

#include "vltest/root.h"

namespace vltest {

class UdevTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload")) GTEST_SKIP() << "not run under umockdev-wrapper";
    tb_ = umockdev_testbed_new();
  }
  void TearDown() override {
    if (tb_) g_object_unref(tb_);
    tb_ = nullptr;
    RootTest::TearDown();
  }
  UMockdevTestbed* tb_ = nullptr;
};

}  // namespace vltest
