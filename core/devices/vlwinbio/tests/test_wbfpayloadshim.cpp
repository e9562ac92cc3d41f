// The payload messages against a scripted library: replies that do not fit are refused,
// a failed lock stops the call, and every locked call unlocks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "vlwinbio/src/winbiosession.h"

namespace {

// Points the session code at the scripted library and binds its two test exports; dlopen of a path
// already loaded hands back the same handle, so history and reset act on the library the calls
// under test use.
struct Shim {
  Shim() {
    vlwbf::SetWinBioLibrary(VL_WINBIO_SHIM);
    void* h = dlopen(VL_WINBIO_SHIM, RTLD_NOW);
    history = reinterpret_cast<const char* (*)()>(dlsym(h, "VlShimHistory"));
    reset = reinterpret_cast<void (*)()>(dlsym(h, "VlShimReset"));
  }
  const char* (*history)();
  void (*reset)();
};

// Packs a reply script into the identity's GUID: Data1 is the reply length, Data2 the bytes
// received (0 in the cases that fit) and Data3 a failure code, as the case names below use them.
WINBIO_IDENTITY Script(uint32_t length, uint16_t received, uint16_t failure) {
  WINBIO_IDENTITY id{};
  id.Type = WINBIO_ID_TYPE_GUID;
  id.Value.TemplateGuid.Data1 = length;
  id.Value.TemplateGuid.Data2 = received;
  id.Value.TemplateGuid.Data3 = failure;
  return id;
}

TEST(WbfPayloadShim, ReadRefusesRepliesThatDoNotFit) {
  static Shim shim;
  const struct {
    const char* name;
    WINBIO_SESSION_HANDLE session;
    WINBIO_IDENTITY id;
    HRESULT hr;
    size_t bytes;
    const char* history;
  } cases[] = {
      {"fits", 1, Script(10, 0, 0), S_OK, 10, "LCU"},
      {"the whole buffer", 1, Script(2048, 0, 0), S_OK, 2048, "LCU"},
      {"over 2048", 1, Script(2049, 0, 0), WINBIO_E_INVALID_BUFFER, 0, "LCU"},
      {"huge length", 1, Script(0xFFFFFFF0u, 0, 0), WINBIO_E_INVALID_BUFFER, 0, "LCU"},
      {"beyond the bytes received", 1, Script(100, 200, 0), WINBIO_E_INVALID_BUFFER, 0, "LCU"},
      {"control fails", 1, Script(10, 0, 0x1234), HRESULT(0x80001234u), 0, "LCU"},
      {"lock fails", 99, Script(10, 0, 0), WINBIO_E_DEVICE_BUSY, 0, "L"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shim.reset();
    // Brace initialisation makes this one byte holding 7, not seven bytes; a refused reply must
    // leave exactly that.
    std::vector<uint8_t> out{7};
    EXPECT_EQ(WBFReadPayload(c.session, 1, c.id, 2, out), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(out, std::vector<uint8_t>(c.bytes, 0xEE));
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>{7});
    }
    EXPECT_STREQ(shim.history(), c.history);
  }
}

TEST(WbfPayloadShim, WriteStopsAtAFailedLock) {
  static Shim shim;
  shim.reset();
  EXPECT_EQ(WBFWritePayload(1, 1, u"S-1-5-21-1", 2, {1, 2}), S_OK);
  EXPECT_STREQ(shim.history(), "LCU");
  shim.reset();
  EXPECT_EQ(WBFWritePayload(99, 1, u"S-1-5-21-1", 2, {1, 2}), WINBIO_E_DEVICE_BUSY);
  EXPECT_STREQ(shim.history(), "L");
  // An empty user is refused only after the lock is taken, and the recorded history shows the
  // unlock still happens.
  shim.reset();
  EXPECT_EQ(WBFWritePayload(1, 1, u"", 2, {1, 2}), E_INVALIDARG);  // nothing to write
  EXPECT_STREQ(shim.history(), "LU");
}

}  // namespace
