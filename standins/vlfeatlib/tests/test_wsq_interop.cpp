// WSQ against an independent codec: real 500 ppi prints, that codec's streams at 0.75 and
// 2.25 bit/pixel and its decodes of them (shared/data/wsq, see its README). Our decoder
// must reproduce its decodes within one grey level, and our encoder its size and quality.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vlfeatlib/src/wsq_codec.h"

namespace {

const std::string kData = VL_SHARED_DATA;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Binary PGM (P5, maxval 255, no comments).
struct Pgm {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};
Pgm ReadPgm(const std::string& path) {
  Pgm p;
  std::vector<uint8_t> d = ReadFile(path);
  int maxval = 0, used = 0;
  std::string head(d.begin(), d.begin() + long(std::min<size_t>(d.size(), 64)));
  if (std::sscanf(head.c_str(), "P5 %d %d %d%n", &p.w, &p.h, &maxval, &used) != 3 || maxval != 255) return {};
  size_t n = size_t(p.w) * size_t(p.h), at = size_t(used) + 1;
  if (d.size() < at + n) return {};
  p.px.assign(d.begin() + long(at), d.begin() + long(at + n));
  return p;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return 10.0 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

const char* const kImages[] = {"card0002_01", "card0003_05", "card0003_07", "card0005_07"};
struct Rate {
  const char* tag;
  double bpp;
};
const Rate kRates[] = {{"075", 0.75}, {"225", 2.25}};

class WsqInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::ifstream(kData + "/wsq/README.md")) return;
#if VL_REQUIRE_SHARED_DATA
    FAIL() << "the shared test data is missing: " << kData << " (set VL_SHARED_DATA_DIR)";
#else
    GTEST_SKIP() << "the shared test data is not at " << kData << " (set VL_SHARED_DATA_DIR)";
#endif
  }
};

// Every stream decodes, to the reference decode within one grey level on 99 % of pixels.
TEST_F(WsqInterop, DecodesTheReferenceStreams) {
  for (const char* name : kImages)
    for (const Rate& r : kRates) {
      const std::string base = kData + "/wsq/" + name + ".nbis_" + r.tag;
      SCOPED_TRACE(base);
      const std::vector<uint8_t> stream = ReadFile(base + ".wsq");
      const Pgm ref = ReadPgm(base + ".decoded.pgm");
      ASSERT_FALSE(stream.empty());
      ASSERT_FALSE(ref.px.empty());
      vlwsq::Image img;
      ASSERT_EQ(vlwsq::Decode(stream.data(), stream.size(), img), vlwsq::Status::Ok);
      ASSERT_EQ(img.width, ref.w);
      ASSERT_EQ(img.height, ref.h);
      EXPECT_EQ(img.ppi, 500);
      size_t close = 0;
      int worst = 0;
      for (size_t i = 0; i < ref.px.size(); ++i) {
        int d = std::abs(int(img.pixels[i]) - int(ref.px[i]));
        close += d <= 1;
        worst = std::max(worst, d);
      }
      const double share = double(close) / double(ref.px.size());
      std::printf("%s.nbis_%s: %.3f %% within 1 grey level (worst %d)\n", name, r.tag, 100.0 * share, worst);
      EXPECT_GE(share, 0.99);
    }
}

// At the reference's target the encoder's size is within 10 % of the reference stream's and
// its quality within 0.5 dB of the reference decode's; our decoder reads the stream back.
TEST_F(WsqInterop, EncoderMatchesTheReferenceRateAndQuality) {
  for (const char* name : kImages) {
    const Pgm src = ReadPgm(kData + "/prints/" + name + ".pgm");
    ASSERT_FALSE(src.px.empty()) << name;
    for (const Rate& r : kRates) {
      const std::string base = kData + "/wsq/" + name + ".nbis_" + r.tag;
      SCOPED_TRACE(base);
      const size_t refBytes = ReadFile(base + ".wsq").size();
      const double refPsnr = Psnr(src.px, ReadPgm(base + ".decoded.pgm").px);
      vlwsq::EncodeOptions o;
      o.bitrate = r.bpp;
      o.ppi = 500;
      std::vector<uint8_t> out;
      ASSERT_EQ(vlwsq::Encode(src.px.data(), src.w, src.h, size_t(src.w), o, out), vlwsq::Status::Ok);
      vlwsq::Image back;
      ASSERT_EQ(vlwsq::Decode(out.data(), out.size(), back), vlwsq::Status::Ok);
      ASSERT_EQ(back.pixels.size(), src.px.size());
      const double psnr = Psnr(src.px, back.pixels);
      std::printf("%s at %.2f: %zu bytes (reference %zu, %+.1f %%), PSNR %.2f dB (reference %.2f)\n", name, r.bpp,
                  out.size(), refBytes, 100.0 * (double(out.size()) / double(refBytes) - 1.0), psnr, refPsnr);
      EXPECT_NEAR(double(out.size()) / double(refBytes), 1.0, 0.10);
      EXPECT_NEAR(psnr, refPsnr, 0.5);
    }
  }
}

}  // namespace
