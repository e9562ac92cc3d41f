// The capture thread's grab mode from the smart-suspend policy, read through the real
// host object in this process with the real policy provider.
#include <stdlib.h>

#include <fstream>
#include <optional>

#include "vlserverinfo/tests/support/policytest.h"
#include "tfmcontrol.h"
#include "vlupekdev/src/upekdevice.h"
#include "vlplatform/paths.h"
#include "vltest/wait.h"

namespace {

using upektest::Called;
using upektest::Tfm;

class UpekPolicyTest : public vltest::PolicyTest {
 protected:
  void SetUp() override {
    // Any earlier VL_MODULE_DIR is saved for TearDown. Then the folder is pointed at the simulated
    // library before the base SetUp runs.
    if (const char* m = getenv("VL_MODULE_DIR")) savedModuleDir_ = m;
    setenv("VL_MODULE_DIR", upektest::TfmFolder().c_str(), 1);
    PolicyTest::SetUp();
    // The simulated library's script lives in this folder, which the cases write into.
    vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700);
  }
  void TearDown() override {
    PolicyTest::TearDown();
    // Restores the saved value, or removes the variable when none was set before.
    if (savedModuleDir_)
      setenv("VL_MODULE_DIR", savedModuleDir_->c_str(), 1);
    else
      unsetenv("VL_MODULE_DIR");
  }
  // Empty when VL_MODULE_DIR was unset, which is different from a set but empty value.
  std::optional<std::string> savedModuleDir_;
};

TEST_F(UpekPolicyTest, GrabModeFollowsThePolicy) {
  struct Case {
    DWORD policy;
    const char* firstGrab;  // the entry point of the first grab, null: none
  };
  // 0: grab without a time-out; 2: sleep, then grab; 3: no such mode, a device error.
  const Case cases[] = {{0, "PTGrab"}, {2, "PTSleepThenGrab"}, {3, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    // The local policy source is set before the reader exists, so the capture thread reads this
    // case's value when it starts.
    SetDword(vltest::Source::Of(vltest::Source::Local), u"EnableSmartSelectiveSuspend", c.policy);
    // The sensor list is written before wrapper.Load(), which loads the library.
    std::ofstream(vl::paths::StateDir() + "/simreader/libtfm.script") << "attach fw=0x05000000\n";
    CUpekEventQueue queue;
    CDeviceUpekPtDLLWrapper wrapper;
    ASSERT_EQ(wrapper.Load(), S_OK);
    vl::ComObject<CUpekDevice>* p = nullptr;
    ASSERT_EQ(vl::ComObject<CUpekDevice>::CreateInstance(&p), S_OK);
    vl::ComPtr<vl::ComObject<CUpekDevice>> reader(p);
    const std::string dsn = "usb,vid=147e,pid=2016,sn=1";
    ASSERT_EQ(reader->Init(dsn, 1, CDeviceStrings(u"1", nullptr, u"UPEK"), &queue, &wrapper), 0);
    ASSERT_EQ(reader->ResumePendingOperation(), S_OK);
    if (c.firstGrab) {
      ASSERT_EQ(Tfm("wait-capture timeout=20000"), "OK");
      EXPECT_TRUE(Called(c.firstGrab));
      // In sleep-then-grab mode the first wait must not be preceded by a plain PTGrab.
      EXPECT_EQ(Called("PTGrab"), std::string(c.firstGrab) == "PTGrab");
      EXPECT_TRUE(reader->IsCapturing());
    } else {
      UPEK_EVENT e;
      // Pops events until the device error appears; any earlier events are discarded.
      ASSERT_TRUE(vltest::WaitFor([&] { return queue.Pop(&e) && e.uCode == VL_UPEK_EVENT_DEVICE_ERROR; }));
      EXPECT_TRUE(vl::GuidEquals(e.DevUID, reader->ReaderGuid()));
      // After the error the capture thread stops by itself, without a suspend.
      ASSERT_TRUE(vltest::WaitFor([&] { return !reader->IsCapturing(); }));
      EXPECT_FALSE(Called("PTGrab"));
      EXPECT_FALSE(Called("PTSleepThenGrab"));
    }
    EXPECT_EQ(reader->SuspendPendingOperation(), S_OK);
    reader.Reset();
    wrapper.Unload();
  }
}

}  // namespace
