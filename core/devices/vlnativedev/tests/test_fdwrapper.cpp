// The native driver binding against the simulated driver and its variants.
#include <gtest/gtest.h>
#include <unistd.h>

#include "nativetest.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/text.h"

namespace vltest {
namespace {

class FdWrapperTest : public NativeTest {};

TEST_F(FdWrapperTest, LoadsBothLibrariesOnceByAbsolutePath) {
  CDeviceFDDLLWrapper& w = FDDriver();
  ASSERT_EQ(w.Load(), 0);
  EXPECT_EQ(w.Load(), 1);
  EXPECT_TRUE(w.IsLoaded());
  EXPECT_TRUE(w.IsDataLoaded());
  EXPECT_EQ(w.ControlPath(), FolderOf(VL_NATIVEDRV) + "/libvlDevCtlx64.so");
  EXPECT_EQ(w.DataPath(), FolderOf(VL_NATIVEDRV) + "/libvlDevDatx64.so");
  w.Unload();
  EXPECT_FALSE(w.IsLoaded());
  EXPECT_FALSE(w.IsDataLoaded());
  EXPECT_FALSE(MappedFrom(FolderOf(VL_NATIVEDRV)));
}

TEST_F(FdWrapperTest, RefusedLibrariesLeaveNothingLoaded) {
  struct Case {
    std::string folder;
    HRESULT expected;
  } cases[] = {
      {FolderOf(VL_NATIVEDRV_NOTEST), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},  // no FD_TestDevice
      {root_ + "/empty", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {root_ + "/control-only", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},  // no data library
  };
  vl::paths::MakeDirs(root_ + "/empty", 0700);
  vl::paths::MakeDirs(root_ + "/control-only", 0700);
  ASSERT_EQ(symlink(VL_NATIVEDRV, (root_ + "/control-only/libvlDevCtlx64.so").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    setenv("VL_MODULE_DIR", c.folder.c_str(), 1);
    EXPECT_EQ(FDDriver().Load(), c.expected);
    EXPECT_FALSE(FDDriver().IsLoaded());
    EXPECT_FALSE(FDDriver().IsDataLoaded());
    EXPECT_TRUE(FDDriver().ControlPath().empty());
    EXPECT_FALSE(MappedFrom(c.folder));
    EXPECT_FALSE(MappedFrom(FolderOf(VL_NATIVEDRV)));  // where the link points
  }
  EXPECT_NE(TraceText().find("!!! cannot find FD_TestDevice"), std::string::npos);
}

TEST_F(FdWrapperTest, DataLibraryWithoutGetDataIsAccepted) {
  UseDriver(VL_NATIVEDRV_NODATA);
  ASSERT_EQ(FDDriver().Load(), 0);
  EXPECT_TRUE(FDDriver().IsLoaded());
  EXPECT_FALSE(FDDriver().IsDataLoaded());
  uint8_t out[200] = {200}, in[200] = {};
  EXPECT_EQ(FDDriver().GetData(out, in, 0), FD_E_NOT_AVAILABLE);
}

TEST_F(FdWrapperTest, UnboundCallsFailWithoutCallingTheDriver) {
  uint64_t handle = 0;
  uint32_t capacity = 0, count = 0;
  uint8_t buf[FD_DEVICE_INFO_SIZE] = {};
  auto callAll = [&] {
    return std::vector<FD_RESULT>{
        FDDriver().OpenDeviceManager([](void*, uint64_t, uint32_t, const FD_MANAGER_EVENT*) { return 0; }, nullptr,
                                     &handle),
        FDDriver().CloseDeviceManager(1), FDDriver().EnumerateDevice(1, 1, nullptr, &capacity, &count),
        FDDriver().GetDeviceInfo(1, buf), FDDriver().GetDataFormat(1, buf, FD_DATA_FORMAT_SIZE, &count),
        FDDriver().OpenDevice(1, nullptr, nullptr, &handle), FDDriver().CloseDevice(1), FDDriver().GetParameter(1, buf),
        FDDriver().SetParameter(1, buf), FDDriver().TestDevice(1, 0), FDDriver().GetData(buf, buf, 0)};
  };
  // Never loaded, and after an unload.
  for (FD_RESULT r : callAll()) EXPECT_EQ(r, FD_E_NOT_AVAILABLE);
  ASSERT_EQ(FDDriver().Load(), 0);
  FDDriver().Unload();
  for (FD_RESULT r : callAll()) EXPECT_EQ(r, FD_E_NOT_AVAILABLE);
  EXPECT_EQ(handle, 0u);
}

TEST_F(FdWrapperTest, GuidTextGetsBracesOnlyWhenBare) {
  const std::string bare = "5C0FFEE0-0001-4ABC-8DEF-0123456789AB";
  struct Case {
    std::string text, expected;
  } cases[] = {
      {bare, "{" + bare + "}"},
      {"{" + bare + "}", "{" + bare + "}"},
      {bare.substr(1), bare.substr(1)},                 // 35 characters
      {bare + "C", bare + "C"},                         // 37 characters
      {"{" + bare.substr(1), "{" + bare.substr(1)},     // 36, opening brace
      {bare.substr(1) + "}", bare.substr(1) + "}"},     // 36, closing brace
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char16_t field[64];
    std::fill(std::begin(field), std::end(field), u'#');
    std::u16string t = vl::W(c.text);
    std::copy(t.begin(), t.end(), field);
    field[t.size()] = 0;
    VlBraceGuidText(field, 64);
    EXPECT_EQ(vl::U8(std::u16string(field)), c.expected);
  }
}

TEST_F(FdWrapperTest, DeviceRecordsCarryTheBracedGuid) {
  const std::string bare = "5C0FFEE0-0001-4ABC-8DEF-0123456789AB";
  Script("attach guid=" + bare + "\nattach guidtext=" + bare.substr(1) + "\n");
  ASSERT_EQ(FDDriver().Load(), 0);
  uint64_t manager = 0;
  ASSERT_EQ(FDDriver().OpenDeviceManager([](void*, uint64_t, uint32_t, const FD_MANAGER_EVENT*) { return 0; }, nullptr,
                                         &manager),
            FD_OK);
  uint64_t ids[2] = {};
  uint32_t capacity = 2, count = 0;
  ASSERT_EQ(FDDriver().EnumerateDevice(manager, 1, ids, &capacity, &count), FD_OK);
  ASSERT_EQ(count, 2u);
  VL_DEVICE_INFO info;
  ASSERT_EQ(FDDriver().GetDeviceInfo(ids[0], &info), FD_OK);
  EXPECT_EQ(vl::U8(std::u16string(info.szDevUID)), "{" + bare + "}");
  ASSERT_EQ(FDDriver().GetDeviceInfo(ids[1], &info), FD_OK);
  EXPECT_EQ(vl::U8(std::u16string(info.szDevUID)), bare.substr(1));
  EXPECT_EQ(FDDriver().CloseDeviceManager(manager), FD_OK);
}

}  // namespace
}  // namespace vltest
