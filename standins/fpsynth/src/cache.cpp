// Impression images kept on disk between processes (FPSYNTH_CACHE_DIR). An entry is one
// file: a magic line, width and height as 32-bit little-endian words, then the pixels. It
// is written to a file of its own and renamed into place, so a reader sees a whole entry
// or none; a short or foreign file is made again. The folder of a generator build is named
// by FPSYNTH_SOURCE_ID, a digest of the generator's sources that the build computes.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>

#include "fpsynth/fpsynth.h"

#ifndef FPSYNTH_SOURCE_ID
#error FPSYNTH_SOURCE_ID names the generator build
#endif

namespace fpsynth {
namespace {

constexpr char kMagic[8] = {'F', 'P', 'S', 'Y', 'I', 'M', 'G', '1'};
constexpr size_t kHeader = sizeof(kMagic) + 8;

std::string EntryPath(const std::string& folder, uint64_t finger, uint64_t impression, const ImpressionOptions& o) {
  return folder + "/" + PresetName(o.preset) + (o.clean ? "-clean-" : "-") + std::to_string(o.width) + "x" +
         std::to_string(o.height) + "-" + std::to_string(finger) + "-" + std::to_string(impression) + ".img";
}

uint32_t Word(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

void PutWord(std::string* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(char(uint8_t(v >> (8 * i))));
}

bool Read(const std::string& path, const ImpressionOptions& o, Image* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < kHeader || std::memcmp(b.data(), kMagic, sizeof(kMagic)) != 0) return false;
  const uint32_t w = Word(b, sizeof(kMagic)), h = Word(b, sizeof(kMagic) + 4);
  if (int64_t(w) != o.width || int64_t(h) != o.height || b.size() != kHeader + size_t(w) * size_t(h)) return false;
  out->width = int(w);
  out->height = int(h);
  out->pixels.assign(b.begin() + kHeader, b.end());
  return true;
}

void Write(const std::string& folder, const std::string& path, const Image& image) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  static std::atomic<unsigned> serial{0};
  const std::string tmp = path + "." + std::to_string(getpid()) + "." + std::to_string(serial++) + ".tmp";
  std::string b(kMagic, sizeof(kMagic));
  PutWord(&b, uint32_t(image.width));
  PutWord(&b, uint32_t(image.height));
  b.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f.write(b.data(), std::streamsize(b.size())) || !f.flush()) {
      f.close();
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace

Image ImpressionImage(uint64_t fingerSeed, uint64_t impressionSeed, const ImpressionOptions& options,
                      const std::function<const Master&()>& master) {
  const char* root = std::getenv("FPSYNTH_CACHE_DIR");
  if (!root || !*root || options.width <= 0 || options.height <= 0)
    return MakeImpression(master(), impressionSeed, options).image;
  const std::string folder = std::string(root) + "/" FPSYNTH_SOURCE_ID;
  const std::string path = EntryPath(folder, fingerSeed, impressionSeed, options);
  Image image;
  if (Read(path, options, &image)) return image;
  image = MakeImpression(master(), impressionSeed, options).image;
  if (!image.pixels.empty()) Write(folder, path, image);
  return image;
}

}  // namespace fpsynth
