#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numeric>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "fpsynth/fpsynth.h"
#include "vlinterfaces/rawimage.h"

using namespace fpsynth;

namespace {

// Masters take a moment to grow: each test's are made once.
const Master& MasterOf(uint64_t seed) {
  static std::vector<std::unique_ptr<Master>> cache;
  for (auto& m : cache)
    if (m->fingerSeed == seed) return *m;
  cache.push_back(std::make_unique<Master>(MakeMaster(seed)));
  return *cache.back();
}

ImpressionOptions Options(Preset p, int w = 256, int h = 360, bool clean = false) {
  ImpressionOptions o;
  o.preset = p;
  o.width = w;
  o.height = h;
  o.clean = clean;
  return o;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/fpsynth-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

}  // namespace

TEST(FpSynth, SameSeedsSameBytesAndImpressionsDiffer) {
  ReaderWords reader;
  reader.identity = {1, 0x0001000200030004ull, 0x00AF123456789ABCull};
  const auto a = MakeRawImage(7, 1, Preset::Standard, 256, 360, reader);
  const auto b = MakeRawImage(7, 1, Preset::Standard, 256, 360, reader);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);

  // Two impressions of one finger: different pixels, the same master underneath (the
  // ground truth of both maps back onto it).
  const Master& m = MasterOf(7);
  const Impression i1 = MakeImpression(m, 1, Options(Preset::Standard));
  const Impression i2 = MakeImpression(m, 2, Options(Preset::Standard));
  EXPECT_NE(i1.image.pixels, i2.image.pixels);
  EXPECT_EQ(RawImage(i1.image, reader), a);
  EXPECT_NE(MasterOf(11).field, m.field);
}

TEST(FpSynth, RawImageHeaderAsReadersDeliverIt) {
  ReaderWords reader;
  reader.identity = {1, 0x1122334455667788ull, 0x00AF0BDA01230456ull};
  reader.format = {2, 1, 1, 96, 96, 1, {2, 8, 2, 0, 1}};  // the generator sets size, resolution, depth
  struct {
    uint32_t w, h;
  } sizes[] = {{256, 360}, {357, 392}, {97, 61}};
  for (auto s : sizes) {
    const auto raw = RawImage(MakeImpression(MasterOf(11), 5, Options(Preset::Hard, int(s.w), int(s.h))).image, reader);
    vlimage::RawImageView v(raw.data(), raw.size());
    ASSERT_TRUE(v.IsValid()) << s.w;
    EXPECT_EQ(raw.size(), 112u + s.w * s.h);
    // Image words, then the reader's identity and format words.
    const uint32_t words[][2] = {{0, 112 + s.w * s.h}, {10, 112}, {16, s.w}, {17, s.h}, {18, 500}, {19, 500},
                                 {20, 8}, {2, 1}, {4, 0x55667788}, {5, 0x11223344}, {6, 0x01230456},
                                 {7, 0x00AF0BDA}, {15, 2}, {21, 2}, {22, 8}, {25, 1}};
    for (auto w : words) EXPECT_EQ(v.Word(w[0]), w[1]) << "word " << w[0] << " of " << s.w << "x" << s.h;
  }
  // Refused before any master is grown.
  EXPECT_TRUE(MakeRawImage(3, 5, Preset::Standard, 0, 360, reader).empty());
  EXPECT_TRUE(MakeRawImage(3, 5, Preset::Standard, 256, 5000, reader).empty());
  EXPECT_TRUE(MakeImpression(MasterOf(11), 5, Options(Preset::Standard, -1, 360)).image.pixels.empty());
}

// The ground truth follows the transform the pixels were drawn with: mapped back it lands
// on the master's minutiae, every master minutia that falls in the window is there, and
// the master's ridges land on dark pixels.
TEST(FpSynth, GroundTruthFollowsTheImpression) {
  struct {
    uint64_t finger, impression;
    Preset preset;
    int w, h;
  } cases[] = {{11, 1, Preset::Standard, 256, 360}, {11, 2, Preset::Hard, 256, 360}, {12, 3, Preset::Hard, 357, 392}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.finger << "/" << c.impression << " " << PresetName(c.preset));
    const Master& m = MasterOf(c.finger);
    ASSERT_GT(m.minutiae.size(), 15u);
    const Impression imp = MakeImpression(m, c.impression, Options(c.preset, c.w, c.h, true));
    size_t expected = 0;
    for (const Minutia& mn : m.minutiae) {
      const Point q = imp.transform.Forward({mn.x, mn.y});
      expected += q.x >= 0 && q.y >= 0 && q.x <= c.w - 1 && q.y <= c.h - 1;
    }
    EXPECT_EQ(imp.minutiae.size(), expected);
    EXPECT_GT(expected, 0u);
    for (const Minutia& g : imp.minutiae) {
      const Point back = imp.transform.Inverse({g.x, g.y});
      double best = 1e9;
      for (const Minutia& mn : m.minutiae) best = std::min(best, std::hypot(back.x - mn.x, back.y - mn.y));
      EXPECT_LE(best, 2.0) << g.x << "," << g.y;
    }
    double ridge = 0, valley = 0;
    int nr = 0, nv = 0;
    for (int y = 0; y < m.height; y += 2)
      for (int x = 0; x < m.width; x += 2) {
        const size_t i = size_t(y) * m.width + x;
        if (m.softMask[i] < 1 || std::fabs(m.field[i]) < 0.9f) continue;
        const Point q = imp.transform.Forward({double(x), double(y)});
        const long qx = std::lround(q.x), qy = std::lround(q.y);
        if (qx < 0 || qy < 0 || qx >= c.w || qy >= c.h) continue;
        const double v = imp.image.pixels[size_t(qy) * c.w + qx];
        if (m.field[i] > 0) ridge += v, ++nr;
        else valley += v, ++nv;
      }
    ASSERT_GT(nr, 1000);
    ASSERT_GT(nv, 1000);
    EXPECT_LT(ridge / nr + 40, valley / nv);
  }
}

// In-place radix-2 transform of n complex values (n a power of two).
void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> u(1);
      for (size_t k = 0; k < len / 2; ++k, u *= w) {
        const auto x = a[i + k], y = a[i + k + len / 2] * u;
        a[i + k] = x + y;
        a[i + k + len / 2] = x - y;
      }
    }
  }
}

// Period at the peak of the radially summed power spectrum of the print (the image less
// its mean inside the print, zero outside, padded to 512 x 512).
double SpectralPeriod(const Master& m, const Image& img) {
  const size_t n = 512;
  double mean = 0;
  for (size_t i = 0; i < img.pixels.size(); ++i) mean += m.mask[i] ? img.pixels[i] : 0;
  mean /= m.area;
  std::vector<std::vector<std::complex<double>>> rows(n, std::vector<std::complex<double>>(n));
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const size_t i = size_t(y) * img.width + x;
      rows[y][x] = m.softMask[i] * (img.pixels[i] - mean);
    }
  for (auto& r : rows) Fft(r);
  std::vector<double> radial(n / 2, 0);
  std::vector<std::complex<double>> col(n);
  for (size_t x = 0; x < n; ++x) {
    for (size_t y = 0; y < n; ++y) col[y] = rows[y][x];
    Fft(col);
    for (size_t y = 0; y < n; ++y) {
      const double fx = x < n / 2 ? double(x) : double(x) - n, fy = y < n / 2 ? double(y) : double(y) - n;
      const size_t r = size_t(std::lround(std::hypot(fx, fy)));
      if (r < n / 2) radial[r] += std::norm(col[y]);
    }
  }
  // Power-weighted mean frequency between periods of 6 and 14 pixels.
  double power = 0, moment = 0;
  for (size_t r = n / 14; r <= n / 6; ++r) {
    power += radial[r];
    moment += radial[r] * double(r);
  }
  return double(n) * power / moment;
}

// Within 10 % of the map's mean for each finger, and following the map from finger to
// finger (the maps' means spread over about as much as the tolerance).
TEST(FpSynth, RidgePeriodMatchesThePeriodMap) {
  std::vector<double> mapped, measured;
  for (uint64_t seed : {11, 12, 13, 17, 18}) {
    const Master& m = MasterOf(seed);
    double inverse = 0;
    for (size_t i = 0; i < m.mask.size(); ++i) inverse += m.mask[i] ? 1 / m.period[i] : 0;
    mapped.push_back(m.area / inverse);
    measured.push_back(SpectralPeriod(m, m.RidgeImage()));
    EXPECT_NEAR(measured.back(), mapped.back(), 0.1 * mapped.back()) << "finger " << seed;
  }
  const size_t n = mapped.size();
  const double ma = std::accumulate(mapped.begin(), mapped.end(), 0.0) / n;
  const double mb = std::accumulate(measured.begin(), measured.end(), 0.0) / n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    sab += (mapped[i] - ma) * (measured[i] - mb);
    saa += (mapped[i] - ma) * (mapped[i] - ma);
    sbb += (measured[i] - mb) * (measured[i] - mb);
  }
  EXPECT_GT(sab / std::sqrt(saa * sbb), 0.8);
}

TEST(FpSynth, PresetsBoundRotationAndPrintShare) {
  struct {
    Preset preset;
    double maxAngle, minShare;
    int w, h;
  } cases[] = {{Preset::Standard, 20, 0.8, 256, 360}, {Preset::Standard, 20, 0.8, 357, 392}, {Preset::Hard, 45, 0.5, 256, 360}};
  for (auto c : cases) {
    double widest = 0;
    for (uint64_t seed : {11, 12})
      for (uint64_t i = 1; i <= 6; ++i) {
        const Impression imp = MakeImpression(MasterOf(seed), i, Options(c.preset, c.w, c.h));
        EXPECT_LE(std::fabs(imp.transform.angle), c.maxAngle * M_PI / 180);
        EXPECT_GE(imp.printFraction, c.minShare) << PresetName(c.preset) << " " << seed << "/" << i;
        widest = std::max(widest, std::fabs(imp.transform.angle));
      }
    // Rotations use the preset's range, not a fraction of it.
    EXPECT_GT(widest, c.maxAngle * 0.4 * M_PI / 180) << PresetName(c.preset);
  }
}

TEST(FpSynth, GroundTruthText) {
  std::vector<Minutia> in = {{10.25, 20.5, M_PI / 2, MinutiaType::Ending}, {0, 359, 3 * M_PI / 2, MinutiaType::Bifurcation}};
  std::vector<Minutia> back;
  ASSERT_TRUE(ParseGroundTruth(GroundTruthText(in), &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_DOUBLE_EQ(back[0].x, 10.25);
  EXPECT_NEAR(back[0].direction, M_PI / 2, 1e-3);
  EXPECT_EQ(back[1].type, MinutiaType::Bifurcation);
  for (const char* bad : {"1 2 3\n", "1 2 3 loop\n", "1 2 3 ending extra\n", "x 2 3 ending\n", "nan 2 3 ending\n"})
    EXPECT_FALSE(ParseGroundTruth(bad, &back)) << bad;
}

TEST(FpSynth, DataSetAndTool) {
  TempDir dir;
  DataSetOptions o;
  o.fingers = 1;
  o.impressions = 2;
  o.firstFingerSeed = 12;
  o.firstImpressionSeed = 4;
  o.impression = Options(Preset::Standard, 120, 150);
  std::vector<DataSetEntry> entries;
  std::string error;
  ASSERT_TRUE(BuildDataSet(dir.path, o, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].fingerSeed, 12u);
  EXPECT_EQ(entries[1].impressionSeed, 5u);
  const Impression imp = MakeImpression(MasterOf(12), 5, o.impression);
  const std::string raw = ReadFile(dir.path + "/" + entries[1].stem + ".raw");
  EXPECT_EQ(raw, std::string(reinterpret_cast<const char*>(RawImage(imp.image, o.reader).data()), 112 + 120 * 150));
  EXPECT_EQ(ReadFile(dir.path + "/" + entries[1].stem + ".pgm"), Pgm(imp.image));
  std::vector<Minutia> gt;
  ASSERT_TRUE(ParseGroundTruth(ReadFile(dir.path + "/" + entries[1].stem + ".txt"), &gt));
  EXPECT_EQ(gt.size(), imp.minutiae.size());
  ASSERT_TRUE(ParseGroundTruth(ReadFile(dir.path + "/master-f000.txt"), &gt));
  EXPECT_EQ(gt.size(), MasterOf(12).minutiae.size());
  EXPECT_EQ(ReadFile(dir.path + "/master-f000.pgm"), Pgm(MasterOf(12).RidgeImage()));
  EXPECT_NE(ReadFile(dir.path + "/seeds.txt").find(entries[1].stem + " 12 5 standard 120 150"), std::string::npos);
  EXPECT_FALSE(BuildDataSet(dir.path + "/missing", o, &entries, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);

  const char* bin = std::getenv("VL_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string tool = std::string(bin) + "/fpsynth";
  auto run = [&](const std::string& args, std::string* out) {
    FILE* p = popen((tool + " " + args + " 2>/dev/null").c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) *out += buf;
    const int st = p ? pclose(p) : -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  std::string out;
  ASSERT_EQ(run("--out '" + dir.path + "/set' --fingers 1 --impressions 2 --finger-seed 12 --impression-seed 4 --width 120 --height 150", &out), 0);
  EXPECT_NE(out.find("f000_i01 12 5 standard 120 150"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(dir.path + "/set/f000_i01.raw"), raw);
  for (const char* bad : {"--out x --preset soft", "--out x --width 0", "--out x --fingers -1", "--fingers 2", "--out"}) {
    std::string ignored;
    EXPECT_EQ(run(bad, &ignored), 2) << bad;
  }
}

// Kept images: the first call grows the master and keeps the image, later calls read it
// back without the master; a torn or foreign entry is made again, and other options are
// other entries.
TEST(FpSynth, KeptImagesReadBackAsMade) {
  TempDir dir;
  ASSERT_EQ(setenv("FPSYNTH_CACHE_DIR", dir.path.c_str(), 1), 0);
  int grown = 0;
  const auto master = [&]() -> const Master& {
    ++grown;
    return MasterOf(7);
  };
  const Image made = MakeImpression(MasterOf(7), 3, Options(Preset::Standard)).image;
  const auto pixelsOf = [&](const ImpressionOptions& o) { return ImpressionImage(7, 3, o, master).pixels; };

  EXPECT_EQ(pixelsOf(Options(Preset::Standard)), made.pixels);
  EXPECT_EQ(grown, 1);
  EXPECT_EQ(pixelsOf(Options(Preset::Standard)), made.pixels);
  EXPECT_EQ(grown, 1);

  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path))
    if (e.is_regular_file()) entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 1u);
  for (const std::string& torn : {ReadFile(entries[0]).substr(0, 100), std::string("not an image")}) {
    std::ofstream(entries[0], std::ios::binary | std::ios::trunc) << torn;
    EXPECT_EQ(pixelsOf(Options(Preset::Standard)), made.pixels);
  }
  EXPECT_EQ(grown, 3);

  EXPECT_EQ(pixelsOf(Options(Preset::Hard)), MakeImpression(MasterOf(7), 3, Options(Preset::Hard)).image.pixels);
  EXPECT_EQ(pixelsOf(Options(Preset::Standard, 200, 300)).size(), 200u * 300u);
  EXPECT_EQ(grown, 5);

  ASSERT_EQ(unsetenv("FPSYNTH_CACHE_DIR"), 0);
  EXPECT_EQ(pixelsOf(Options(Preset::Standard)), made.pixels);
  EXPECT_EQ(grown, 6);
}
