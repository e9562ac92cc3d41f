// A print compressed to 0.75 bits per pixel and decoded again still matches the original
// through the extraction and matching libraries.
#include <gtest/gtest.h>

#include "vlfeatlib/src/wsq_codec.h"
#include "vlmatchx/tools/prints.h"
#include "vlmatchx/vlmatchx.h"

namespace {

TEST(WsqMatching, PrintDecodedAtLowRateMatchesItsOriginal) {
  struct Size {
    int w, h;
  };
  FX_init();
  ASSERT_EQ(MC_init(), MC_OK);
  MC_CONTEXT ctx = nullptr;
  ASSERT_EQ(MC_createContext(&ctx), MC_OK);
  for (const Size s : {Size{256, 360}, Size{357, 392}, Size{500, 500}}) {
    const fpsynth::Master master = fpsynth::MakeMaster(7100 + uint64_t(s.w));
    fpsynth::ImpressionOptions o;
    o.width = s.w, o.height = s.h;
    fpsynth::Impression imp = fpsynth::MakeImpression(master, 1, o);
    fpsynth::ReaderWords rw;
    rw.format.Width = uint32_t(s.w), rw.format.Height = uint32_t(s.h);
    const std::vector<uint8_t> original = vlprints::Extract(fpsynth::RawImage(imp.image, rw));

    vlwsq::EncodeOptions eo;
    eo.bitrate = 0.75;
    std::vector<uint8_t> stream;
    ASSERT_EQ(vlwsq::Encode(imp.image.pixels.data(), s.w, s.h, size_t(s.w), eo, stream), vlwsq::Status::Ok);
    vlwsq::Image back;
    ASSERT_EQ(vlwsq::Decode(stream.data(), stream.size(), back), vlwsq::Status::Ok);
    ASSERT_EQ(back.width, s.w);
    ASSERT_EQ(back.height, s.h);
    imp.image.pixels = back.pixels;
    const std::vector<uint8_t> decoded = vlprints::Extract(fpsynth::RawImage(imp.image, rw));
    ASSERT_FALSE(original.empty()) << s.w << "x" << s.h;
    ASSERT_FALSE(decoded.empty()) << s.w << "x" << s.h;

    double fap = 1;
    int32_t matched = 0;
    ASSERT_EQ(MC_verifyFeaturesEx(ctx, uint32_t(decoded.size()), decoded.data(), uint32_t(original.size()),
                                  original.data(), 0, 0, 0, 0, &fap, &matched),
              MC_OK);
    EXPECT_LT(fap, 1e-6) << s.w << "x" << s.h << ", " << stream.size() << " bytes";
  }
  MC_closeContext(ctx);
  MC_terminate();
  FX_terminate();
}

}  // namespace
