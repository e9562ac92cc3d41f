// The JPEG-2000 library against OpenJPEG's own command-line tools.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "vlfeatlib/tests/ridge_print.h"
#include "vlinterfaces/rawimage.h"
#include "vljpeg2k/vljpeg2k.h"
#include "vlplatform/alloc.h"

namespace {

class Jpeg2k : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen(VL_JPEG2K_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    decompress_ = reinterpret_cast<PFN_vljpeg2kDecompress>(dlsym(lib_, "vljpeg2kDecompress"));
    compress_ = reinterpret_cast<PFN_vljpeg2kCompress>(dlsym(lib_, "vljpeg2kCompress"));
    ASSERT_TRUE(decompress_ && compress_);
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vljpeg2k.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void WriteFile(const std::string& path, const std::string& header, const std::vector<uint8_t>& body) {
    std::ofstream f(path, std::ios::binary);
    f << header;
    f.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
  }
  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  static bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  // A PGM through opj_compress into the given output (.j2k or .jp2), read back.
  std::vector<uint8_t> OpjCompress(const std::string& header, const std::vector<uint8_t>& body,
                                   const std::string& in, const std::string& out, const std::string& args = "") {
    WriteFile(Path(in), header, body);
    // Appended piece by piece: g++ 12 warns falsely about the inlined operator+ chain.
    std::string cmd = VL_OPJ_COMPRESS;
    cmd.append(" -i '").append(Path(in)).append("' -o '").append(Path(out)).append("' ").append(args);
    EXPECT_TRUE(Run(cmd));
    return ReadFile(Path(out));
  }

  int Decompress(const std::vector<uint8_t>& s, std::vector<uint8_t>& raw) {
    unsigned char* out = nullptr;
    unsigned n = 0;
    int rc = decompress_(s.data(), unsigned(s.size()), &out, &n);
    if (rc == 0) {
      raw.assign(out, out + n);
      EXPECT_EQ(LocalFree(out), nullptr);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    return rc;
  }

  void* lib_ = nullptr;
  PFN_vljpeg2kDecompress decompress_ = nullptr;
  PFN_vljpeg2kCompress compress_ = nullptr;
  std::string dir_;
};

void ExpectRawImage(const std::vector<uint8_t>& raw, uint32_t w, uint32_t h, const std::vector<uint8_t>& px) {
  ASSERT_EQ(raw.size(), 112 + size_t(w) * h);
  const vlimage::RawImageView view(raw.data(), raw.size());
  ASSERT_TRUE(view.IsValid());
  EXPECT_EQ(view.Word(0), raw.size());
  EXPECT_EQ(view.Word(10), 112u);
  EXPECT_EQ(view.Word(16), w);
  EXPECT_EQ(view.Word(17), h);
  EXPECT_EQ(view.Word(18), 500u);
  EXPECT_EQ(view.Word(20), 8u);
  for (uint32_t i : {1, 2, 3, 4, 5, 6, 7, 14, 26, 27}) EXPECT_EQ(view.Word(i), 0u) << i;
  EXPECT_TRUE(std::equal(px.begin(), px.end(), raw.begin() + 112));
}

std::string PgmHeader(int w, int h, int maxval = 255) {
  return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
}

TEST_F(Jpeg2k, DecodesCodestreamsAndJp2FilesOfOpenJpeg) {
  const int w = 357, h = 392;
  auto px = vltest::RidgePrint(w, h, 11);
  for (const char* out : {"print.j2k", "print.jp2"}) {
    SCOPED_TRACE(out);
    auto s = OpjCompress(PgmHeader(w, h), px, "print.pgm", out);
    ASSERT_FALSE(s.empty());
    std::vector<uint8_t> raw;
    ASSERT_EQ(Decompress(s, raw), 0);
    ExpectRawImage(raw, w, h, px);
  }
}

TEST_F(Jpeg2k, OurCodestreamOpensWithOpenJpeg) {
  const int w = 256, h = 360;
  auto px = vltest::RidgePrint(w, h, 12);
  std::vector<uint8_t> raw(112 + px.size());
  const VL_DATA_FORMAT format{2, uint32_t(w), uint32_t(h), 500, 500, 8, {2, 8, 2, 0, 1}};
  ASSERT_TRUE(vlimage::BuildRawImage(format, {}, px.data(), px.size(), raw.data(), raw.size()));
  unsigned char* out = nullptr;
  unsigned n = 0;
  ASSERT_EQ(compress_(raw.data(), unsigned(raw.size()), &out, &n), 0);
  std::vector<uint8_t> j2k(out, out + n);
  EXPECT_EQ(LocalFree(out), nullptr);
  WriteFile(Path("ours.j2k"), "", j2k);
  std::string cmd = VL_OPJ_DECOMPRESS;
  cmd.append(" -i '").append(Path("ours.j2k")).append("' -o '").append(Path("ours.pgm")).append("'");
  ASSERT_TRUE(Run(cmd));
  // The tool's PGM: magic, a comment line it may add, dimensions, maximum, pixels.
  auto pgm = ReadFile(Path("ours.pgm"));
  ASSERT_GT(pgm.size(), px.size());
  std::string head(pgm.begin(), pgm.end() - long(px.size()));
  EXPECT_EQ(head.substr(0, 3), "P5\n");
  EXPECT_NE(head.find("\n256 360\n255\n"), std::string::npos) << head;
  EXPECT_TRUE(std::equal(px.begin(), px.end(), pgm.end() - long(px.size())));  // lossless
  // And through our own decoder.
  std::vector<uint8_t> back;
  ASSERT_EQ(Decompress(j2k, back), 0);
  ExpectRawImage(back, w, h, px);
  // A raw image whose header claims more pixels than it holds is refused.
  const uint32_t taller = h + 1;
  std::memcpy(raw.data() + 4 * 17, &taller, 4);
  EXPECT_EQ(compress_(raw.data(), unsigned(raw.size()), &out, &n), VLJPEG2K_E_ARGUMENT);
}

TEST_F(Jpeg2k, RefusesColourDeepAndDamagedInput) {
  const int w = 64, h = 48;
  auto grey = vltest::RidgePrint(w, h, 13);
  std::vector<uint8_t> rgb, deep;
  for (uint8_t v : grey) rgb.insert(rgb.end(), {v, uint8_t(255 - v), uint8_t(v / 2)});
  for (uint8_t v : grey) deep.insert(deep.end(), {v, uint8_t(v ^ 0x5A)});
  std::vector<uint8_t> raw;
  auto colour = OpjCompress("P6\n64 48\n255\n", rgb, "c.ppm", "c.j2k");
  EXPECT_EQ(Decompress(colour, raw), VLJPEG2K_E_UNSUPPORTED);
  auto sixteen = OpjCompress(PgmHeader(w, h, 65535), deep, "d.pgm", "d.jp2");
  EXPECT_EQ(Decompress(sixteen, raw), VLJPEG2K_E_UNSUPPORTED);

  auto good = OpjCompress(PgmHeader(w, h), grey, "g.pgm", "g.j2k");
  ASSERT_EQ(Decompress(good, raw), 0);
  for (size_t cut : {size_t(0), size_t(3), size_t(40), good.size() / 2, good.size() - 3}) {
    std::vector<uint8_t> part(good.begin(), good.begin() + long(cut));
    EXPECT_LT(Decompress(part, raw), 0) << cut;
  }
  EXPECT_EQ(Decompress({'P', '5', '\n', '1'}, raw), VLJPEG2K_E_FORMAT);
  unsigned char* out = nullptr;
  unsigned n = 0;
  EXPECT_EQ(decompress_(nullptr, 10, &out, &n), VLJPEG2K_E_ARGUMENT);
}

}  // namespace
