// Pieces of the fingerprint operation tests that need no host: the capture base with its
// conversion state in reach, generated captures, and sample framing.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "fpsynth/fpsynth.h"
#include "vlcommon/asn.h"
#include "vlcommon/obfuscate.h"
#include "vlfingerops/src/commongettemplateop.h"
#include "vlfingerops/src/samplelayout.h"
#include "vlinterfaces/rawimage.h"

namespace fotest {


using Bytes = std::vector<uint8_t>;

// The capture base with its conversion state in reach of the tests.
class CTestCaptureOp : public vlfingerops::CCommonGetTemplateOp {
 public:
  using CCommonGetTemplateOp::ConvertSample;
  const CVLFPSample& Sample() const { return m_sample; }
  ULONG Quality() const { return m_qualityCode; }
  LONG Requested() const { return m_requestedType; }
  void SetRequested(LONG type) { m_requestedType = type; }
  // Conversion of one captured blob as HandleDeviceEvents runs it.
  HRESULT Convert(const Bytes& captured) {
    m_sample.Clear();
    m_qualityCode = vlfingerops::kNoQualityCode;
    const CRYPTOAPI_BLOB b{static_cast<DWORD>(captured.size()), const_cast<uint8_t*>(captured.data())};
    return ConvertSample(nullptr, b);
  }
  Bytes SampleBytes() const {
    return m_sample.Data.pbData ? Bytes(m_sample.Data.pbData, m_sample.Data.pbData + m_sample.Data.cbData) : Bytes();
  }
};

inline vl::ComPtr<IVLGetTemplateOp> NewOp(CTestCaptureOp** raw) {
  vl::ComPtr<IVLGetTemplateOp> op;
  EXPECT_EQ(vl::CreateComInstance<CTestCaptureOp>(op.ReleaseAndGetAddressOf()), S_OK);
  *raw = static_cast<CTestCaptureOp*>(op.Get());
  return op;
}

// A raw image as the reader delivers it (fpsynth, 500 dpi, 8 bits), what MakeRawImage
// gives. Growing a master is most of the cost and the cases of a program take the same
// fingers again: every master and image is made once per test program, and an image kept
// in FPSYNTH_CACHE_DIR by an earlier program is read back instead.
inline Bytes Capture(uint64_t finger, uint32_t width = 256, uint32_t height = 360, uint64_t impression = 1) {
  if (width == 0 || height == 0 || width > 4096 || height > 4096)
    return fpsynth::MakeRawImage(finger, impression, fpsynth::Preset::Standard, width, height, fpsynth::ReaderWords{});
  static std::mutex lock;
  static std::map<uint64_t, std::shared_ptr<const fpsynth::Master>> masters;
  static std::map<std::tuple<uint64_t, uint64_t, uint32_t, uint32_t>, Bytes> images;
  const auto key = std::make_tuple(finger, impression, width, height);
  std::shared_ptr<const fpsynth::Master> master;
  {
    std::lock_guard<std::mutex> g(lock);
    if (auto it = images.find(key); it != images.end()) return it->second;
    if (auto it = masters.find(finger); it != masters.end()) master = it->second;
  }
  fpsynth::ImpressionOptions o;
  o.width = static_cast<int>(width);
  o.height = static_cast<int>(height);
  Bytes image = fpsynth::RawImage(fpsynth::ImpressionImage(finger, impression, o,
                                                           [&]() -> const fpsynth::Master& {
                                                             if (!master)
                                                               master = std::make_shared<const fpsynth::Master>(
                                                                   fpsynth::MakeMaster(finger));
                                                             return *master;
                                                           }),
                                  fpsynth::ReaderWords{});
  std::lock_guard<std::mutex> g(lock);
  if (master) masters.emplace(finger, master);
  return images.emplace(key, std::move(image)).first->second;
}

// Makes the captures of many fingers ahead, a finger at a time on each CPU.
inline void PrepareCaptures(const std::vector<uint64_t>& fingers, std::initializer_list<uint64_t> impressions) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  const size_t n = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), fingers.size());
  for (size_t t = 0; t < n; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < fingers.size();)
        for (uint64_t impression : impressions) Capture(fingers[i], 256, 360, impression);
    });
  for (auto& t : threads) t.join();
}
// A raw image with every pixel white: no print.
inline Bytes BlankCapture(uint32_t width = 256, uint32_t height = 360) {
  Bytes b = Capture(1, width, height);
  std::fill(b.begin() + vlimage::kHeaderSize, b.end(), uint8_t(255));
  return b;
}

// The controller sample: DER {INTEGER type, OCTET STRING data}.
inline Bytes Framed(int32_t type, const Bytes& data) {
  CVLAsnSequence seq;
  seq.AddULong(static_cast<uint32_t>(type)).AddBlob(static_cast<DWORD>(data.size()), data.data());
  CHeapBlob out;
  EXPECT_TRUE(seq.Encode(out));
  return Bytes(out.pbData, out.pbData + out.cbData);
}

inline Bytes MultiSample(const std::vector<std::pair<Bytes, int32_t>>& entries) {
  std::vector<vlfingerops::VLMultiSampleEntry> e(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    e[i].data.Set(static_cast<DWORD>(entries[i].first.size()), entries[i].first.data());
    e[i].finger = entries[i].second;
  }
  CHeapBlob out;
  vlfingerops::EncodeMultiSample(e, out);
  return Bytes(out.pbData, out.pbData + out.cbData);
}

inline uint32_t Word(const Bytes& image, int i) {
  uint32_t w = 0;
  if (image.size() >= size_t(4 * i + 4)) std::memcpy(&w, image.data() + 4 * i, 4);
  return w;
}
inline void SetWord(Bytes& image, int i, uint32_t v) { std::memcpy(image.data() + 4 * i, &v, 4); }

// The feature sample inside an encoded, protected (and for type 5 obfuscated) sample.
inline Bytes OpenFeatures(Bytes encoded, bool obfuscated) {
  CHeapBlob blob(static_cast<DWORD>(encoded.size()), encoded.data());
  if (obfuscated) blob.Deobfuscate(vl::ObfuscationKey(vl::ObfuscationRole::FeatureSet));
  CVLBioSample s;
  EXPECT_EQ(s.Decode(&blob), S_OK);
  EXPECT_EQ(s.SampleType, VL_SAMPLE_TYPE_ALL_PURPOSE);
  s.Unprotect();
  return s.Data.pbData ? Bytes(s.Data.pbData, s.Data.pbData + s.Data.cbData) : Bytes();
}

}  // namespace fotest
