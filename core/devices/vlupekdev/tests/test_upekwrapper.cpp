// The sensor-library binding against the simulated library: the load checks as a table,
// a second load, and calls while unbound.
#include "controllers/tests/drvtest.h"
#include "vlupekdev/src/upekwrapper.h"
#include "vlplatform/text.h"

namespace {

class UpekWrapperTest : public vltest::DriverTest {};

TEST_F(UpekWrapperTest, LoadChecks) {
  struct Case {
    const char* name;
    const char* script;
    std::string moduleDir;
    HRESULT expected;
    std::string trace;
  };
  // A folder with no library in it, for the load-failure case.
  const std::string empty = EmptyDir("empty");
  const std::vector<Case> cases = {
      {"loads", "", vltest::Folder(VL_TFM_LIBRARY), S_OK, "loaded " + vltest::Folder(VL_TFM_LIBRARY)},
      {"no library", "", empty, static_cast<HRESULT>(0x8007007E), "cannot load " + empty + "/libtfm.so"},
      {"entry point missing", "", vltest::Folder(VL_TFM_NOCFG_LIBRARY), static_cast<HRESULT>(0x8007007F),
       "!!! cannot find PTFirmwareGetCfg"},
      {"initialisation fails", "fail PTInitializeEx code=-1030\n", vltest::Folder(VL_TFM_LIBRARY), E_FAIL,
       "PTInitializeEx() returned error: -1030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    // Each case gets its own start-up script, which injects the failure for the initialisation
    // case.
    Script(c.script, "libtfm");
    UseModuleDir(c.moduleDir);
    {
      CDeviceUpekPtDLLWrapper w;
      EXPECT_EQ(w.Load(), c.expected);
      EXPECT_EQ(w.IsLoaded(), c.expected == S_OK ? TRUE : FALSE);
      if (c.expected == S_OK) {
        EXPECT_EQ(vl::U8(w.LibraryText()), "libtfm.so (4.2.1.3)");
        EXPECT_EQ(vl::U8(w.VersionText()), "4.2.1.3");
        // A second Load on a bound wrapper answers S_FALSE and leaves it bound.
        EXPECT_EQ(w.Load(), S_FALSE);
        void* list = nullptr;
        // The enumeration's block is given back through the same wrapper's Free.
        ASSERT_EQ(w.EnumerateDevices(&list), PT_STATUS_OK);
        w.Free(list);
      } else {
        EXPECT_FALSE(Mapped("libtfm.so")) << "a failed load keeps nothing loaded";
      }
    }
    std::string trace = TraceText();
    EXPECT_NE(trace.find(c.trace), std::string::npos) << c.trace << "\n" << trace;
    EXPECT_FALSE(Mapped("libtfm.so")) << "the wrapper keeps no module once it is gone";
  }
}

TEST_F(UpekWrapperTest, UnboundCallsAnswerNotInitialised) {
  UseModuleDir(vltest::Folder(VL_TFM_LIBRARY));
  CDeviceUpekPtDLLWrapper w;
  PT_CONNECTION c = 0;
  void* block = nullptr;
  // Before Load, every call answers PT_STATUS_NOT_INITIALIZED without reaching a library.
  EXPECT_EQ(w.Open("usb", &c), PT_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(w.EnumerateDevices(&block), PT_STATUS_NOT_INITIALIZED);
  ASSERT_EQ(w.Load(), S_OK);
  // Once bound, an unknown connection string reaches the library and comes back as not found.
  EXPECT_EQ(w.Open("usb,nothing", &c), PT_STATUS_DEVICE_NOT_FOUND);
  EXPECT_EQ(w.Unload(), S_OK);
  // Unload returns the wrapper to the unbound answers.
  EXPECT_EQ(w.Info(1, &block), PT_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(w.IsLoaded(), FALSE);
  // Free on null is called while unbound, and the test expects it to return quietly.
  w.Free(nullptr);
}

}  // namespace
