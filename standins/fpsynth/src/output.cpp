// Raw images, PGM, ground-truth text and the data-set builder.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>

#include "fpsynth/fpsynth.h"
#include "tuning.h"

namespace fpsynth {

const char* PresetName(Preset p) { return p == Preset::Hard ? "hard" : "standard"; }

bool ParsePreset(const std::string& name, Preset* out) {
  if (name == "standard") *out = Preset::Standard;
  else if (name == "hard") *out = Preset::Hard;
  else return false;
  return true;
}

std::vector<uint8_t> RawImage(const Image& image, const ReaderWords& reader) {
  VL_DATA_FORMAT f = reader.format;
  f.Width = static_cast<uint32_t>(image.width);
  f.Height = static_cast<uint32_t>(image.height);
  f.XResolution = f.YResolution = 500;
  f.BitsPerPixel = 8;
  std::vector<uint8_t> out(static_cast<size_t>(vlimage::RawImageSize(f.Width, f.Height)));
  if (!vlimage::BuildRawImage(f, reader.identity, image.pixels.data(), image.pixels.size(), out.data(), out.size()))
    return {};
  return out;
}

namespace {

// Growing a master dominates an impression's cost, and callers take many impressions of
// the same few fingers: the latest masters are kept.
std::shared_ptr<const Master> RecentMaster(uint64_t fingerSeed) {
  constexpr size_t kKept = 8;
  static std::mutex lock;
  static std::list<std::shared_ptr<const Master>> recent;  // most recent first
  {
    std::lock_guard<std::mutex> g(lock);
    for (auto it = recent.begin(); it != recent.end(); ++it)
      if ((*it)->fingerSeed == fingerSeed) {
        recent.splice(recent.begin(), recent, it);
        return recent.front();
      }
  }
  auto made = std::make_shared<const Master>(MakeMaster(fingerSeed));
  std::lock_guard<std::mutex> g(lock);
  recent.push_front(made);
  if (recent.size() > kKept) recent.pop_back();
  return made;
}

}  // namespace

std::vector<uint8_t> MakeRawImage(uint64_t fingerSeed, uint64_t impressionSeed, Preset preset, uint32_t width,
                                  uint32_t height, const ReaderWords& reader) {
  if (width == 0 || height == 0 || width > uint32_t(tuning::kMaxWindow) || height > uint32_t(tuning::kMaxWindow)) return {};
  std::shared_ptr<const Master> m;
  ImpressionOptions o;
  o.preset = preset;
  o.width = static_cast<int>(width);
  o.height = static_cast<int>(height);
  return RawImage(ImpressionImage(fingerSeed, impressionSeed, o,
                                  [&]() -> const Master& {
                                    if (!m) m = RecentMaster(fingerSeed);
                                    return *m;
                                  }),
                  reader);
}

std::string Pgm(const Image& image) {
  std::string s = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  s.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
  return s;
}

std::string GroundTruthText(const std::vector<Minutia>& minutiae) {
  std::string s = "# x y direction type\n";
  char line[96];
  for (const Minutia& m : minutiae) {
    std::snprintf(line, sizeof line, "%.2f %.2f %.1f %s\n", m.x, m.y, m.direction * 180 / M_PI,
                  m.type == MinutiaType::Ending ? "ending" : "bifurcation");
    s += line;
  }
  return s;
}

bool ParseGroundTruth(const std::string& text, std::vector<Minutia>* out) {
  out->clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    Minutia m;
    double deg;
    std::string type, rest;
    if (!(l >> m.x >> m.y >> deg >> type) || (l >> rest)) return false;
    if (!std::isfinite(m.x) || !std::isfinite(m.y) || !std::isfinite(deg)) return false;
    if (type == "ending") m.type = MinutiaType::Ending;
    else if (type == "bifurcation") m.type = MinutiaType::Bifurcation;
    else return false;
    m.direction = deg * M_PI / 180;
    out->push_back(m);
  }
  return true;
}

namespace {

bool WriteFile(const std::string& path, const void* data, size_t size, std::string* error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (f) f.close();
  if (!f) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& s, std::string* error) {
  return WriteFile(path, s.data(), s.size(), error);
}

}  // namespace

bool BuildDataSet(const std::string& folder, const DataSetOptions& o, std::vector<DataSetEntry>* entries,
                  std::string* error) {
  if (entries) entries->clear();
  std::string seeds = "# stem finger_seed impression_seed preset width height print_share minutiae\n";
  // An unwritable folder fails before any print is grown.
  if (!WriteFile(folder + "/seeds.txt", seeds, error)) return false;
  char buf[200];
  for (int f = 0; f < o.fingers; ++f) {
    const uint64_t fs = o.firstFingerSeed + uint64_t(f);
    const Master m = MakeMaster(fs);
    std::snprintf(buf, sizeof buf, "%s/master-f%03d", folder.c_str(), f);
    if (!WriteFile(std::string(buf) + ".pgm", Pgm(m.RidgeImage()), error) ||
        !WriteFile(std::string(buf) + ".txt", GroundTruthText(m.minutiae), error))
      return false;
    for (int i = 0; i < o.impressions; ++i) {
      DataSetEntry e;
      e.finger = f;
      e.impression = i;
      e.fingerSeed = fs;
      e.impressionSeed = o.firstImpressionSeed + uint64_t(i);
      std::snprintf(buf, sizeof buf, "f%03d_i%02d", f, i);
      e.stem = buf;
      const Impression imp = MakeImpression(m, e.impressionSeed, o.impression);
      const std::vector<uint8_t> raw = RawImage(imp.image, o.reader);
      const std::string base = folder + "/" + e.stem;
      if (!WriteFile(base + ".raw", raw.data(), raw.size(), error) || !WriteFile(base + ".pgm", Pgm(imp.image), error) ||
          !WriteFile(base + ".txt", GroundTruthText(imp.minutiae), error))
        return false;
      std::snprintf(buf, sizeof buf, "%s %llu %llu %s %d %d %.3f %zu\n", e.stem.c_str(), (unsigned long long)e.fingerSeed,
                    (unsigned long long)e.impressionSeed, PresetName(o.impression.preset), o.impression.width,
                    o.impression.height, imp.printFraction, imp.minutiae.size());
      seeds += buf;
      if (entries) entries->push_back(e);
    }
  }
  return WriteFile(folder + "/seeds.txt", seeds, error);
}

}  // namespace fpsynth
