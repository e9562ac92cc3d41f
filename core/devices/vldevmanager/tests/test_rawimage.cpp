// The raw image: a 320 x 350 capture built, read back through the view and carried as
// the controller sample; the view refusing headers that do not describe their bytes.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/tests/testutil.h"
#include "vlcommon/records.h"
#include "vlinterfaces/rawimage.h"

namespace {

constexpr uint32_t kW = 320, kH = 350;

VL_DATA_FORMAT ReaderFormat(uint32_t w, uint32_t h) { return VL_DATA_FORMAT{2, w, h, 500, 500, 8, {2, 8, 2, 0, 1}}; }

vlimage::RawImageIdentity ReaderIdentity() {
  vlimage::RawImageIdentity id;
  id.deviceKind = 1;
  id.readerId = (0x147EULL << 48) | (0x2016ULL << 32) | (0x0002ULL << 16) | 1;
  id.readerIdentity = (0xAFULL << 48) | (0x147EULL << 32) | (0x2016ULL << 16) | 0x0002;
  return id;
}

std::vector<uint8_t> Pixels(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p[size_t{y} * w + x] = static_cast<uint8_t>(x + 2 * y);
  return p;
}

std::string Sha256(const uint8_t* p, size_t n) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(p, n, md, &len, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += "0123456789abcdef"[md[i] >> 4], s += "0123456789abcdef"[md[i] & 15];
  return s;
}

TEST(RawImage, CaptureBuiltReadBackAndCarriedAsTheControllerSample) {
  std::vector<uint8_t> pixels = Pixels(kW, kH);
  std::vector<uint8_t> image(vlimage::RawImageSize(kW, kH) + 5);  // a larger buffer than needed
  uint64_t written = 0;
  ASSERT_TRUE(vlimage::BuildRawImage(ReaderFormat(kW, kH), ReaderIdentity(), pixels.data(), pixels.size(),
                                     image.data(), image.size(), &written));
  ASSERT_EQ(written, 112u + 112000u);

  // Read back from an odd address: the view needs no alignment.
  std::vector<uint8_t> shifted(1);
  shifted.insert(shifted.end(), image.begin(), image.begin() + std::ptrdiff_t(written));
  vlimage::RawImageView view(shifted.data() + 1, written);
  ASSERT_TRUE(view.IsValid());
  EXPECT_EQ(view.Word(0), 112112u);
  EXPECT_EQ(view.Word(10), 112u);
  EXPECT_EQ(view.Word(16), kW);
  EXPECT_EQ(view.Word(17), kH);
  EXPECT_EQ(view.Size(), written);
  ASSERT_EQ(view.PixelCount(), pixels.size());
  EXPECT_EQ(std::memcmp(view.Pixels(), pixels.data(), pixels.size()), 0);

  // The whole header, word by word.
  EXPECT_EQ(vltest::ToHex(image.data(), 112),
            "F0 B5 01 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 02 00 16 20 7E 14 02 00 16 20 7E 14 AF 00 "
            "64 00 00 00 00 00 00 00 70 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 "
            "40 01 00 00 5E 01 00 00 F4 01 00 00 F4 01 00 00 08 00 00 00 02 00 00 00 08 00 00 00 02 00 00 00 "
            "00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00");

  // The controller sample: SEQUENCE { INTEGER 4, OCTET STRING image }.
  CRYPTOAPI_BLOB blob{static_cast<DWORD>(written), image.data()};
  CVLFPSample sample(VL_SAMPLE_TYPE_IMAGE, blob);
  CHeapBlob der;
  sample.Encode(der);
  ASSERT_EQ(der.cbData, 112125u);
  EXPECT_EQ(vltest::ToHex(der.pbData, 13), "30 83 01 B5 F8 02 01 04 04 83 01 B5 F0");
  EXPECT_EQ(Sha256(der.pbData, der.cbData), "aa228958f59e3456a622048e72bffe2a2e12b9cf03098ecd1d8b4bd9512a93e0");
}

TEST(RawImage, BuilderRefusesWhatDoesNotFit) {
  std::vector<uint8_t> pixels = Pixels(4, 3);
  std::vector<uint8_t> out(200);
  uint64_t written = 1;
  // Buffer one byte short, pixels one short, a total beyond 32 bits.
  EXPECT_FALSE(vlimage::BuildRawImage(ReaderFormat(4, 3), {}, pixels.data(), 12, out.data(), 123, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(vlimage::BuildRawImage(ReaderFormat(4, 3), {}, pixels.data(), 11, out.data(), out.size()));
  EXPECT_FALSE(vlimage::BuildRawImage(ReaderFormat(0x10000, 0x10000), {}, pixels.data(), UINT64_MAX, out.data(),
                                      UINT64_MAX));
  EXPECT_TRUE(vlimage::BuildRawImage(ReaderFormat(4, 3), {}, pixels.data(), 12, out.data(), 124, &written));
  EXPECT_EQ(written, 124u);
}

TEST(RawImage, ViewRefusesHeadersThatDoNotDescribeTheirBytes) {
  std::vector<uint8_t> good(vlimage::RawImageSize(4, 3));
  std::vector<uint8_t> pixels = Pixels(4, 3);
  ASSERT_TRUE(vlimage::BuildRawImage(ReaderFormat(4, 3), {}, pixels.data(), 12, good.data(), good.size()));
  auto set = [](std::vector<uint8_t> b, size_t word, uint32_t v) {
    std::memcpy(b.data() + 4 * word, &v, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint64_t size;
    vlimage::RawImageStatus status;
  } cases[] = {
      {"short header", good, 111, vlimage::RawImageStatus::ShortHeader},
      {"pixel offset", set(good, 10, 113), good.size(), vlimage::RawImageStatus::BadPixelOffset},
      {"wrong size word", set(good, 0, 125), good.size(), vlimage::RawImageStatus::BadTotalSize},
      {"beyond the buffer", good, good.size() - 1, vlimage::RawImageStatus::Truncated},
      // 0x10000 x 0x10001 = 2^32 + 0x10000: word 0 holds what the product gives modulo 2^32.
      {"wrapping product", set(set(set(good, 16, 0x10000), 17, 0x10001), 0, 112 + 0x10000), good.size(),
       vlimage::RawImageStatus::BadTotalSize},
      {"good", good, good.size(), vlimage::RawImageStatus::Ok},
  };
  for (const Case& c : cases) {
    vlimage::RawImageView v(c.bytes.data(), c.size);
    EXPECT_EQ(v.Status(), c.status) << c.what;
    if (c.status != vlimage::RawImageStatus::Ok) {
      EXPECT_EQ(v.Pixels(), nullptr) << c.what;
      EXPECT_EQ(v.Width(), 0u) << c.what;
    }
  }
  EXPECT_EQ(vlimage::RawImageView(nullptr, 500).Status(), vlimage::RawImageStatus::ShortHeader);
}

}  // namespace
