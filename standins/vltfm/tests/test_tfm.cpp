// The simulated sensor library on its own: the enumeration layout, grabs that end by a
// touch, a cancel, a detach or a short image, the key checks, and the control socket.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "vlplatform/paths.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltfm/tfm.h"

namespace {

// VL_BIN_DIR when set, otherwise "bin" relative to the working directory.
std::string BinDir() {
  const char* d = getenv("VL_BIN_DIR");
  return d ? d : "bin";
}

class Tfm {
 public:
  // RTLD_NOW resolves every symbol at load, so a missing symbol makes dlopen fail there and SetUp
  // reports it.
  Tfm() { handle_ = dlopen(VL_TFM_LIBRARY, RTLD_NOW | RTLD_LOCAL); }
  ~Tfm() {
    if (handle_) dlclose(handle_);
  }
  template <class Fn>
  Fn Get(const char* name) const {
    // dlsym returns null for an unknown name; Control and the tests call the result without
    // checking it.
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  std::string Control(const std::string& command) const {
    // Holds the reply as written by vltfm_control.
    char reply[8192];
    Get<PFN_vltfm_control>("vltfm_control")(command.c_str(), reply, sizeof reply);
    return reply;
  }
  void* handle_ = nullptr;
};

class TfmTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    lib_ = std::make_unique<Tfm>();
    ASSERT_TRUE(lib_->handle_) << dlerror();
    // A null memory-function table is the only kind PTInitializeEx accepts.
    ASSERT_EQ(lib_->Get<PFN_PTInitializeEx>("PTInitializeEx")(nullptr, 1), PT_STATUS_OK);
  }
  void TearDown() override {
    // Terminates before unloading, so each test ends with no connections left.
    if (lib_) lib_->Get<PFN_PTTerminate>("PTTerminate")();
    lib_.reset();
    RootTest::TearDown();
  }
  // EXPECT rather than ASSERT: on failure it returns handle 0 and the test goes on.
  PT_CONNECTION Open(const char* dsn) {
    PT_CONNECTION c = 0;
    EXPECT_EQ(lib_->Get<PFN_PTOpen>("PTOpen")(dsn, &c), PT_STATUS_OK) << dsn;
    return c;
  }
  std::unique_ptr<Tfm> lib_;
};

TEST_F(TfmTest, EnumerationPlacesEachStringAndLeavesAFullOneUnterminated) {
  // A name exactly filling the name field, so it is stored without a terminator.
  const std::string full(PT_DEVICE_ENTRY_SIZE - PT_DEVICE_ENTRY_DSN_OFFSET, 'x');
  ASSERT_EQ(lib_->Control("attach"), "OK 1");
  ASSERT_EQ(lib_->Control("attach name=" + full), "OK 2");
  void* list = nullptr;
  auto enumerate = lib_->Get<PFN_PTEnumerateDevices>("PTEnumerateDevices");
  // Enumeration needs a dsn that starts with "usb".
  EXPECT_EQ(enumerate("serial", &list), PT_STATUS_INVALID_PARAMETER);
  ASSERT_EQ(enumerate("usb,timeout=1000", &list), PT_STATUS_OK);
  const auto* b = static_cast<const uint8_t*>(list);
  uint32_t count;
  std::memcpy(&count, b, 4);
  ASSERT_EQ(count, 2u);
  // The literal offsets 132 and 516 check the entry layout independently of the header constants.
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 132), "usb,vid=147e,pid=2016,sn=1");
  // Exactly full.size() bytes are compared, because the field has no terminator to stop at.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 132 + 516), full.size()), full);
  lib_->Get<PFN_PTFree>("PTFree")(list);
  // A detached sensor drops out of the count.
  EXPECT_EQ(lib_->Control("detach reader=1"), "OK");
  ASSERT_EQ(enumerate("usb,timeout=1000", &list), PT_STATUS_OK);
  std::memcpy(&count, list, 4);
  EXPECT_EQ(count, 1u);
  lib_->Get<PFN_PTFree>("PTFree")(list);
}

// Answers both kinds of callback from one stop flag; atomics, because the grab thread reads them
// while the test thread writes.
struct Cancel {
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastMessage{0};
  static PT_STATUS State(void* ctx, uint32_t state, uint8_t* response, uint32_t message, uint8_t, void*, PT_DATA*) {
    auto* c = static_cast<Cancel*>(ctx);
    ++c->calls;
    if (state & PT_GUI_STATE_MESSAGE) c->lastMessage = message;
    *response = c->stop ? 0 : 1;
    return 0;
  }
  static PT_STATUS Idle(void* ctx, uint8_t* response) {
    *response = static_cast<Cancel*>(ctx)->stop ? 0 : 1;
    return 0;
  }
};

TEST_F(TfmTest, GrabEndsByTouchCancelDetachOrShortImage) {
  ASSERT_EQ(lib_->Control("attach size=200x240 flags=8"), "OK 1");
  PT_CONNECTION c = Open("USB,VID=147E,PID=2016,SN=1");  // names compare without case
  Cancel cancel;
  ASSERT_EQ(lib_->Get<PFN_PTSetGUICallbacks>("PTSetGUICallbacks")(c, nullptr, nullptr, &Cancel::State, &cancel), 0);
  auto grab = lib_->Get<PFN_PTGrab>("PTGrab");
  auto sleepGrab = lib_->Get<PFN_PTSleepThenGrab>("PTSleepThenGrab");
  auto release = lib_->Get<PFN_PTFree>("PTFree");
  PT_DATA* data = nullptr;

  // A touch queued before the grab: three quarters of each side, quality reported first.
  ASSERT_EQ(lib_->Control("touch gen=3,1 quality=5"), "OK");
  // Type 2 gives three quarters of each side: 150 by 180 on a 200x240 sensor.
  ASSERT_EQ(grab(c, 2, 5000, 1, &data, nullptr, nullptr), PT_STATUS_OK);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Length, 150u * 180u);
  EXPECT_EQ(cancel.lastMessage.load(), 0x30000005u);
  release(data);
  // A bad touch: no image.
  ASSERT_EQ(lib_->Control("touch quality=2"), "OK");
  // A quality-only touch: the grab fails and data stays null.
  EXPECT_EQ(grab(c, 34, 5000, 1, &data, nullptr, nullptr), PT_STATUS_BIO_OPERATION_FAILED);
  EXPECT_EQ(data, nullptr);
  // The length claims more than was written.
  ASSERT_EQ(lib_->Control("touch gen=3,2 short=100"), "OK");
  ASSERT_EQ(grab(c, 34, 5000, 1, &data, nullptr, nullptr), PT_STATUS_OK);
  // Type 34 gives the full 200x240 window; Length adds the 100 claimed bytes.
  EXPECT_EQ(data->Length, 200u * 240u + 100u);
  release(data);
  // No finger within the time-out.
  EXPECT_EQ(grab(c, 34, 0, 1, &data, nullptr, nullptr), PT_STATUS_TIMEOUT);

  // A blocked grab is cancelled through the state callback, a sleeping one through the idle one.
  PT_STATUS status = 0;
  std::thread t([&] { status = grab(c, 34, 0x7FFFFFFF, 1, &data, nullptr, nullptr); });
  // wait-capture returns only once the grab is blocked, so stop is set while it waits, not before.
  ASSERT_EQ(lib_->Control("wait-capture"), "OK");
  cancel.stop = true;
  t.join();
  EXPECT_EQ(status, PT_STATUS_GO_TO_SLEEP);
  // stop is still true, so the idle callback cancels on the first pass; the 500 passed here is not
  // used as a time-out.
  EXPECT_EQ(sleepGrab(c, &Cancel::Idle, &cancel, 34, 500, 1, nullptr, nullptr, &data, nullptr, nullptr),
            PT_STATUS_GO_TO_SLEEP);
  cancel.stop = false;

  // A detach inside the grab.
  std::thread t2([&] { status = grab(c, 34, 0x7FFFFFFF, 1, &data, nullptr, nullptr); });
  ASSERT_EQ(lib_->Control("wait-capture"), "OK");
  // The detach wakes the blocked grab, which returns PT_STATUS_COMM_ERROR with data null.
  ASSERT_EQ(lib_->Control("detach"), "OK");
  t2.join();
  EXPECT_EQ(status, PT_STATUS_COMM_ERROR);
  EXPECT_EQ(data, nullptr);
  PT_CONNECTION again = 0;
  EXPECT_EQ(lib_->Get<PFN_PTOpen>("PTOpen")("usb,vid=147e,pid=2016,sn=1", &again), PT_STATUS_DEVICE_NOT_FOUND);
}

TEST_F(TfmTest, InformationNvmAndKeys) {
  // The keydata bytes equal i * 0x11 for i from 0 to 15, which the key built below repeats.
  ASSERT_EQ(lib_->Control("attach fw=0x04020000 key=7 keydata=00112233445566778899aabbccddeeff nvm=bad extinfo=0"),
            "OK 1");
  ASSERT_EQ(lib_->Control("attach nvm=stuck strong=0"), "OK 2");
  EXPECT_EQ(lib_->Control("attach key=7"), "ERR key wants keydata");
  PT_CONNECTION c = Open("usb,vid=147e,pid=2016,sn=1");
  auto info = lib_->Get<PFN_PTInfo>("PTInfo");
  auto format = lib_->Get<PFN_PTFormatInternalNVM>("PTFormatInternalNVM");
  void* block = nullptr;
  // nvm=bad: unreadable until formatted, readable afterwards.
  EXPECT_EQ(info(c, &block), PT_STATUS_NVM_CANNOT_READ);
  EXPECT_EQ(format(c, 0, 0, 0), PT_STATUS_OK);
  ASSERT_EQ(info(c, &block), PT_STATUS_OK);
  uint32_t fw, key;
  std::memcpy(&fw, block, 4);
  std::memcpy(&key, static_cast<uint8_t*>(block) + 24, 4);
  EXPECT_EQ(fw, 0x04020000u);
  EXPECT_EQ(key, 7u);
  lib_->Get<PFN_PTFree>("PTFree")(block);
  EXPECT_NE(lib_->Get<PFN_PTExtendedInfo>("PTExtendedInfo")(c, &block), PT_STATUS_OK);

  uint8_t buffer[4 + 16];
  auto* k = reinterpret_cast<PT_DATA*>(buffer);
  k->Length = 16;
  for (int i = 0; i < 16; ++i) k->Data[i] = static_cast<uint8_t>(i * 0x11);
  auto secure = lib_->Get<PFN_PTSecureChannel>("PTSecureChannel");
  // No authentication yet on this handle.
  EXPECT_EQ(secure(c, 0x31, 256, 0), PT_STATUS_AUTHENTICATION_FAILED);
  // The key bytes match but key id 8 differs from key=7.
  EXPECT_EQ(lib_->Get<PFN_PTAuthentify>("PTAuthentify")(c, 8, k), PT_STATUS_AUTHENTICATION_FAILED);
  // One flipped bit in the last byte fails the comparison; flipping it back makes the key match.
  k->Data[15] ^= 1;
  EXPECT_EQ(lib_->Get<PFN_PTAuthentifyEx>("PTAuthentifyEx")(c, 1, k), PT_STATUS_AUTHENTICATION_FAILED);
  k->Data[15] ^= 1;
  EXPECT_EQ(lib_->Get<PFN_PTAuthentifyEx>("PTAuthentifyEx")(c, 1, k), PT_STATUS_OK);
  EXPECT_EQ(secure(c, 0x31, 256, 0), PT_STATUS_OK);

  PT_CONNECTION c2 = Open("usb,vid=147e,pid=2016,sn=2");
  EXPECT_EQ(format(c2, 0, 0, 0), PT_STATUS_OK);
  // nvm=stuck stays unreadable even after a format that answered OK.
  EXPECT_EQ(info(c2, &block), PT_STATUS_NVM_CANNOT_READ);
  ASSERT_EQ(lib_->Get<PFN_PTFirmwareGetCfg>("PTFirmwareGetCfg")(c2, 10, &block), PT_STATUS_OK);
  // strong=0 leaves bit 0 of byte 4 clear.
  EXPECT_EQ(static_cast<uint8_t*>(block)[4] & 1, 0);
  lib_->Get<PFN_PTFree>("PTFree")(block);

  ASSERT_EQ(lib_->Control("fail PTOpen count=1 code=-1050"), "OK");
  PT_CONNECTION c3 = 0;
  // The test expects the injected code -1050 to come back as PT_STATUS_TIMEOUT.
  EXPECT_EQ(lib_->Get<PFN_PTOpen>("PTOpen")("usb,vid=147e,pid=2016,sn=2", &c3), PT_STATUS_TIMEOUT);
  EXPECT_EQ(lib_->Control("fail PTBogus"), "ERR unknown entry point");
  std::string history = lib_->Control("history");
  // Entries read as the entry name, a space and the connection handle.
  EXPECT_NE(history.find("PTAuthentifyEx " + std::to_string(c)), std::string::npos) << history;
  lib_->Get<PFN_PTTerminate>("PTTerminate")();
  // After PTTerminate even a handle that was valid answers PT_STATUS_NOT_INITIALIZED.
  EXPECT_EQ(info(c, &block), PT_STATUS_NOT_INITIALIZED);
}

TEST_F(TfmTest, ToolReachesTheLibraryThroughItsSocket) {
  // The tool runs in a separate process and sends attach through the library's socket, so the
  // library loaded here lists sensor 1.
  vltest::PeerProcess p(BinDir() + "/vlsimreader", {"--library", "tfm", "attach", "fw=0x05000000"});
  vltest::PeerResult r = p.Communicate("", 20000);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "OK 1\n");
  EXPECT_EQ(lib_->Control("list"), "OK 1:usb,vid=147e,pid=2016,sn=1");
}

}  // namespace
