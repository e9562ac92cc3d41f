// What the WSQ library is given when a raw image is compressed: the pixels with their rows
// zero-padded to the 32-bit stride, from a copy that never reaches past the image. The
// library folder of this test holds a spy build of the library that records the call.
#include <dlfcn.h>

#include <string>

#include "opsamples.h"
#include "vltest/root.h"

namespace fotest {
namespace {

using PFN_SpyLastCompress = int (*)(unsigned char*, unsigned int, unsigned int*, int*);

class WsqSpyTest : public vltest::RootTest {
 protected:
  PFN_SpyLastCompress Spy() {
    const std::string path = std::string(std::getenv("VL_MODULE_DIR")) + "/libvlfeatlib.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);  // loaded by the conversion
    EXPECT_NE(lib, nullptr) << path;
    return lib ? reinterpret_cast<PFN_SpyLastCompress>(dlsym(lib, "vlfeatlib_spy_last_compress")) : nullptr;
  }
};

TEST_F(WsqSpyTest, RowsPaddedFromACopy) {
  CTestCaptureOp* op = nullptr;
  auto keep = NewOp(&op);
  op->SetRequested(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE);
  struct Case {
    uint32_t width, height, stride;
  } cases[] = {{357, 392, 360}, {256, 360, 256}, {129, 64, 132}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // The image alone in an allocation of its own size: any read past it is a sanitizer report.
    const Bytes image = Capture(7, c.width, c.height);
    ASSERT_EQ(image.size(), 112u + c.width * c.height);
    EXPECT_EQ(op->Convert(image), S_OK);
    EXPECT_EQ(op->Sample().SampleType, VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE);

    auto spy = Spy();
    ASSERT_NE(spy, nullptr);
    Bytes seen(size_t(c.stride) * c.height);
    unsigned int bytes = 0;
    int args[5] = {};
    ASSERT_GT(spy(seen.data(), unsigned(seen.size()), &bytes, args), 0);
    EXPECT_EQ(bytes, c.stride * c.height);
    if (c.width == 357) {
      EXPECT_EQ(bytes, 141120u);
    }
    EXPECT_EQ(args[0], int(c.width));
    EXPECT_EQ(args[1], int(c.height));
    EXPECT_EQ(args[2], 500);
    EXPECT_EQ(args[3], 8);
    EXPECT_EQ(args[4], 1);  // padded rows
    for (uint32_t y = 0; y < c.height; ++y) {
      const uint8_t* row = seen.data() + size_t(y) * c.stride;
      ASSERT_TRUE(std::equal(row, row + c.width, image.data() + 112 + size_t(y) * c.width)) << "row " << y;
      ASSERT_TRUE(std::all_of(row + c.width, row + c.stride, [](uint8_t b) { return b == 0; })) << "row " << y;
    }
  }
}

}  // namespace
}  // namespace fotest
