// The driver wrapper over the biometric library: presence, Load, Unload.
#include <gtest/gtest.h>

#include "vlwinbio/src/winbioapi.h"

TEST(WbfWrapper, AbsentLibraryFailsEveryLoad) {
  // Covers no path, a missing file, and a library that opens but lacks a function; a second Load
  // must fail the same way and not report the first attempt as a load.
  for (const char* path : {"", "/nonexistent/libvlwinbio.so", VL_WINBIO_NOIDENTIFY}) {
    SCOPED_TRACE(path);
    CDeviceWBFDLLWrapper wrapper{std::string(path)};
    EXPECT_FALSE(wrapper.Present());
    EXPECT_EQ(wrapper.Load(), E_FAIL);
    EXPECT_EQ(wrapper.Load(), E_FAIL);
    EXPECT_FALSE(wrapper.IsLoaded());
  }
}

TEST(WbfWrapper, LoadsOnceAndStaysLoaded) {
  CDeviceWBFDLLWrapper wrapper{std::string(VL_WINBIO_LIB)};
  ASSERT_TRUE(wrapper.Present());
  EXPECT_FALSE(wrapper.IsLoaded());
  EXPECT_EQ(wrapper.Load(), S_OK);
  // S_FALSE marks a load already in place; after Unload the wrapper still reports loaded, so the
  // next Load is again S_FALSE.
  EXPECT_EQ(wrapper.Load(), S_FALSE);
  EXPECT_EQ(wrapper.Unload(), S_OK);
  EXPECT_TRUE(wrapper.IsLoaded());
  EXPECT_EQ(wrapper.Load(), S_FALSE);
}

TEST(WbfWrapper, ProbeNamesTheMissingFunction) {
  // The probe tells a library missing an export apart from one that cannot be opened at all.
  EXPECT_EQ(vlwbf::ProbeWinBioLibrary(VL_WINBIO_NOIDENTIFY), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(vlwbf::ProbeWinBioLibrary(""), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(vlwbf::ProbeWinBioLibrary(VL_WINBIO_LIB), S_OK);
}

// With the library absent, a bound call fails with a code instead of ending the process.
TEST(WbfWrapper, CallsWithoutLibraryFail) {
  vlwbf::SetWinBioLibrary(VL_WINBIO_NOIDENTIFY);
  WINBIO_UNIT_SCHEMA* units = nullptr;
  size_t count = 0;
  EXPECT_EQ(vlwbf::EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(vlwbf::CloseSession(1), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
}
