// Sample conversion with the real engine, the WSQ and JPEG-2000 stand-ins: captured type x
// requested type -> result, working sample and quality code; then the header checks.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fingeropstest.h"
#include "vlplatform/registry.h"

namespace fotest {
namespace {

using vlfingerops::kNoQualityCode;

class ConvertTest : public FingerOpsTest {
 protected:
  void SetUp() override {
    FingerOpsTest::SetUp();
    if (HasFatalFailure()) return;
    SetPolicy(u"AllowFPRedirect", 1);
  }
  // The operations hold extractors of the engine, which goes with the host.
  void TearDown() override {
    ops_.clear();
    keep_.clear();
    FingerOpsTest::TearDown();
  }
  // One operation per requested type, kept for the test.
  CTestCaptureOp* Op(LONG requested) {
    for (auto& [type, op] : ops_)
      if (type == requested) return op;
    CTestCaptureOp* raw = nullptr;
    keep_.push_back(Prepared(requested, &raw));
    ops_.push_back({requested, raw});
    return raw;
  }
  // A WSQ image of a raw image, made by the conversion.
  Bytes Wsq(const Bytes& raw) {
    CTestCaptureOp* op = Op(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE);
    EXPECT_EQ(op->Convert(Framed(4, raw)), S_OK);
    return op->SampleBytes();
  }
  // A JPEG-2000 codestream of a raw image's pixels, made by opj_compress.
  Bytes Jpeg2000(const Bytes& raw) {
    const uint32_t w = Word(raw, 16), h = Word(raw, 17);
    const std::string pgm = root_ + "/in.pgm", j2k = root_ + "/out.j2k";
    {
      std::ofstream f(pgm, std::ios::binary);
      f << "P5\n" << w << " " << h << "\n255\n";
      f.write(reinterpret_cast<const char*>(raw.data() + 112), std::streamsize(raw.size() - 112));
    }
    // Appended piece by piece: g++ 12 warns falsely about the inlined operator+ chain.
    std::string cmd = VL_OPJ_COMPRESS;
    cmd.append(" -i '").append(pgm).append("' -o '").append(j2k).append("' >/dev/null 2>&1");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(j2k, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  std::vector<vl::ComPtr<IVLGetTemplateOp>> keep_;
  std::vector<std::pair<LONG, CTestCaptureOp*>> ops_;
};

TEST_F(ConvertTest, CapturedImages) {
  const Bytes image = Capture(11);
  struct Case {
    LONG requested;
    LONG purpose;  // features expected (0: none)
    int32_t type;  // working sample type after the conversion
    bool obfuscated;
  } cases[] = {
      {VL_SAMPLE_TYPE_VERIFY, VL_EXTRACT_PURPOSE_VERIFY, VL_SAMPLE_TYPE_VERIFY, false},
      {VL_SAMPLE_TYPE_ENROLL, VL_EXTRACT_PURPOSE_ENROLL, VL_SAMPLE_TYPE_ENROLL, false},
      {VL_SAMPLE_TYPE_REG, VL_EXTRACT_PURPOSE_ENROLL, VL_SAMPLE_TYPE_REG, false},
      {VL_SAMPLE_TYPE_ALL_PURPOSE, VL_EXTRACT_PURPOSE_ANY, VL_SAMPLE_TYPE_ALL_PURPOSE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    CTestCaptureOp* op = Op(c.requested);
    EXPECT_EQ(op->Convert(Framed(4, image)), S_OK);
    EXPECT_EQ(op->Sample().SampleType, c.type);
    EXPECT_EQ(op->Quality(), 0u);
    EXPECT_EQ(OpenFeatures(op->SampleBytes(), c.obfuscated), EngineFeatures(image, c.purpose));
  }

  // A bare raw image (no sequence) is a captured type 4; requested 4 leaves it as it is.
  CTestCaptureOp* op4 = Op(VL_SAMPLE_TYPE_IMAGE);
  EXPECT_EQ(op4->Convert(image), S_OK);
  EXPECT_EQ(op4->Sample().SampleType, VL_SAMPLE_TYPE_IMAGE);
  EXPECT_EQ(op4->SampleBytes(), image);
  EXPECT_EQ(op4->Quality(), 0u);

  // Captured 4 as 13: a WSQ image whose header keeps the image's words.
  const Bytes wsq = Wsq(image);
  CTestCaptureOp* op13 = Op(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE);
  EXPECT_EQ(op13->Sample().SampleType, VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE);
  EXPECT_EQ(op13->Quality(), 0u);
  ASSERT_GT(wsq.size(), 112u);
  EXPECT_LT(wsq.size(), image.size() / 2);
  EXPECT_EQ(Word(wsq, 0), wsq.size());
  EXPECT_EQ(Word(wsq, 10), 112u);
  for (int w : {1, 26, 27}) EXPECT_EQ(Word(wsq, w), 0u) << w;
  for (int w = 2; w <= 25; ++w) {
    if (w != 10) {
      EXPECT_EQ(Word(wsq, w), Word(image, w)) << w;
    }
  }

  // Captured 13: as 13 unchanged; as 4 a raw image of the WSQ header's size.
  EXPECT_EQ(op13->Convert(Framed(13, wsq)), S_OK);
  EXPECT_EQ(op13->SampleBytes(), wsq);
  EXPECT_EQ(op4->Convert(Framed(13, wsq)), S_OK);
  EXPECT_EQ(op4->Sample().SampleType, VL_SAMPLE_TYPE_IMAGE);
  const Bytes expanded = op4->SampleBytes();
  EXPECT_EQ(Word(expanded, 16), 256u);
  EXPECT_EQ(Word(expanded, 17), 360u);
  EXPECT_EQ(Word(expanded, 0), 112u + 256u * 360u);
  EXPECT_EQ(expanded.size(), 112u + 256u * 360u);
  EXPECT_TRUE(vlimage::RawImageView(expanded.data(), expanded.size()).IsValid());
  // ...and as features through the expanded image.
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_VERIFY)->Convert(Framed(13, wsq)), S_OK);
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_VERIFY)->Sample().SampleType, VL_SAMPLE_TYPE_VERIFY);

  // Captured 6 (made by opj_compress) as 4: the same pixels with a raw image header.
  EXPECT_EQ(op4->Convert(Framed(6, Jpeg2000(image))), S_OK);
  EXPECT_EQ(op4->Sample().SampleType, VL_SAMPLE_TYPE_IMAGE);
  const Bytes decoded = op4->SampleBytes();
  ASSERT_EQ(decoded.size(), image.size());
  EXPECT_TRUE(std::equal(decoded.begin() + 112, decoded.end(), image.begin() + 112));
  EXPECT_EQ(Word(decoded, 16), 256u);
  // No request keeps the JPEG-2000 form.
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_JPEG2000_IMAGE)->Convert(Framed(6, Jpeg2000(image))), E_INVALIDARG);
}

TEST_F(ConvertTest, FeatureSetsAndPassThrough) {
  const Bytes image = Capture(12);
  // Captured 5: relabelled as 2 or 3 after deobfuscation; as 5 unchanged.
  CTestCaptureOp* op5 = Op(VL_SAMPLE_TYPE_ALL_PURPOSE);
  ASSERT_EQ(op5->Convert(Framed(4, image)), S_OK);
  const Bytes any = op5->SampleBytes();
  EXPECT_EQ(op5->Convert(Framed(5, any)), S_OK);
  EXPECT_EQ(op5->SampleBytes(), any);
  EXPECT_EQ(op5->Quality(), 0u);
  for (LONG requested : {VL_SAMPLE_TYPE_VERIFY, VL_SAMPLE_TYPE_ENROLL}) {
    CTestCaptureOp* op = Op(requested);
    EXPECT_EQ(op->Convert(Framed(5, any)), S_OK);
    EXPECT_EQ(op->Sample().SampleType, requested);
    EXPECT_EQ(OpenFeatures(op->SampleBytes(), false), EngineFeatures(image, VL_EXTRACT_PURPOSE_ANY));
  }
  // A type-5 sample that is not an obfuscation container.
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_VERIFY)->Convert(Framed(5, Bytes{1, 2, 3, 4, 5})), NTE_BAD_DATA);

  // Types no conversion touches: unchanged, nothing to report.
  const Bytes data{9, 8, 7, 6};
  for (int32_t captured : {1, 2, 3, 7, 8, 9, 10}) {
    CTestCaptureOp* op = Op(VL_SAMPLE_TYPE_IMAGE);
    EXPECT_EQ(op->Convert(Framed(captured, data)), S_OK) << captured;
    EXPECT_EQ(op->Sample().SampleType, captured);
    EXPECT_EQ(op->SampleBytes(), data);
    EXPECT_EQ(op->Quality(), kNoQualityCode);
  }
  // Invalid captured types, and requests a raw image cannot serve.
  for (int32_t captured : {0, 12, 15, 1000})
    EXPECT_EQ(Op(VL_SAMPLE_TYPE_IMAGE)->Convert(Framed(captured, data)), E_INVALIDARG) << captured;
  for (LONG requested : {6, 11, 12, 14}) {
    CTestCaptureOp* op = Op(requested);
    EXPECT_EQ(op->Convert(Framed(4, image)), E_INVALIDARG) << requested;
    EXPECT_EQ(op->Quality(), kNoQualityCode);
  }
  // A captured 5 asked for as anything but 2, 3 or 5.
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_IMAGE)->Convert(Framed(5, any)), E_INVALIDARG);
}

TEST_F(ConvertTest, ExtractionWithoutFeatures) {
  // Too little print for verification: feature quality 2, code 7, the image stays.
  const Bytes small = Capture(13, 120, 120);
  CTestCaptureOp* op = Op(VL_SAMPLE_TYPE_VERIFY);
  EXPECT_EQ(op->Convert(Framed(4, small)), S_FALSE);
  EXPECT_EQ(op->Quality(), 7u);
  EXPECT_EQ(op->Sample().SampleType, VL_SAMPLE_TYPE_IMAGE);
  EXPECT_EQ(op->SampleBytes(), small);
  // No print at all: feature quality 1, code 6.
  EXPECT_EQ(op->Convert(Framed(4, BlankCapture())), S_FALSE);
  EXPECT_EQ(op->Quality(), 6u);
}

TEST_F(ConvertTest, MultiImages) {
  const Bytes a = Capture(21), b = Capture(22), c = Capture(23);
  const Bytes three = MultiSample({{a, 6}, {b, 7}, {c, 8}});
  for (LONG requested : {VL_SAMPLE_TYPE_VERIFY, VL_SAMPLE_TYPE_ALL_PURPOSE}) {
    SCOPED_TRACE(requested);
    CTestCaptureOp* op = Op(requested);
    EXPECT_EQ(op->Convert(Framed(11, three)), S_OK);
    EXPECT_EQ(op->Sample().SampleType, VL_SAMPLE_TYPE_FTRS_MULTI_FINGERS);
    std::vector<vlfingerops::VLMultiSampleEntry> out;
    const Bytes data = op->SampleBytes();
    ASSERT_EQ(vlfingerops::DecodeMultiSample(data.data(), DWORD(data.size()), out), S_OK);
    ASSERT_EQ(out.size(), 3u);
    const Bytes* images[] = {&a, &b, &c};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out[i].finger, int32_t(6 + i));
      const Bytes entry(out[i].data.pbData, out[i].data.pbData + out[i].data.cbData);
      // Always purpose 4, whatever was asked.
      EXPECT_EQ(OpenFeatures(entry, requested == VL_SAMPLE_TYPE_ALL_PURPOSE),
                EngineFeatures(*images[i], VL_EXTRACT_PURPOSE_ANY));
    }
  }
  // As 4 or 13 the images stay (13: compressed later, nothing reported now).
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_IMAGE)->Convert(Framed(11, three)), S_OK);
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_IMAGE)->SampleBytes(), three);
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_IMAGE)->Quality(), 0u);
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE)->Convert(Framed(11, three)), S_OK);
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE)->Sample().SampleType, VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS);
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE)->Quality(), kNoQualityCode);

  // The second image has no print: S_FALSE, the captured sample stays.
  const Bytes gap = MultiSample({{a, 1}, {BlankCapture(), 2}, {c, 3}});
  CTestCaptureOp* op = Op(VL_SAMPLE_TYPE_VERIFY);
  EXPECT_EQ(op->Convert(Framed(11, gap)), S_FALSE);
  EXPECT_EQ(op->Sample().SampleType, VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS);
  EXPECT_EQ(op->SampleBytes(), gap);
  EXPECT_EQ(op->Quality(), 6u);

  // Captured 14 goes through 11 to 12; as 13 or 14 it stays.
  const Bytes wsq14 = MultiSample({{Wsq(a), 6}, {Wsq(b), 7}, {Wsq(c), 8}});
  EXPECT_EQ(op->Convert(Framed(14, wsq14)), S_OK);
  EXPECT_EQ(op->Sample().SampleType, VL_SAMPLE_TYPE_FTRS_MULTI_FINGERS);
  std::vector<vlfingerops::VLMultiSampleEntry> out;
  const Bytes data = op->SampleBytes();
  ASSERT_EQ(vlfingerops::DecodeMultiSample(data.data(), DWORD(data.size()), out), S_OK);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].finger, 8);
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE)->Convert(Framed(14, wsq14)), S_OK);
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE)->SampleBytes(), wsq14);
  // As 4 it ends as the type-11 images.
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_IMAGE)->Convert(Framed(14, wsq14)), S_OK);
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_IMAGE)->Sample().SampleType, VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS);

  // A missing finger value reads as -1.
  CVLAsnSequence seq;
  seq.AddInt(1).AddBlob(DWORD(a.size()), a.data());
  CHeapBlob noFinger;
  ASSERT_TRUE(seq.Encode(noFinger));
  EXPECT_EQ(op->Convert(Framed(11, Bytes(noFinger.pbData, noFinger.pbData + noFinger.cbData))), S_OK);
  const Bytes one = op->SampleBytes();
  ASSERT_EQ(vlfingerops::DecodeMultiSample(one.data(), DWORD(one.size()), out), S_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].finger, -1);
}

// Every header check, for raw images, WSQ images and the images of multi-image samples.
TEST_F(ConvertTest, MalformedHeaders) {
  const Bytes image = Capture(31, 128, 128);
  const Bytes wsq = Wsq(image);
  auto with = [](Bytes b, int word, uint32_t v) {
    SetWord(b, word, v);
    return b;
  };
  const uint32_t total = Word(image, 0), wsqTotal = Word(wsq, 0);
  const std::vector<std::pair<const char*, Bytes>> raws = {
      {"shorter than the header", Bytes(image.begin(), image.begin() + 111)},
      {"header only, sized for pixels", Bytes(image.begin(), image.begin() + 112)},
      {"pixels cut short", Bytes(image.begin(), image.end() - 1)},
      {"word 0 past the end", with(image, 0, total + 1)},
      {"word 0 not 112 + pixels", with(image, 0, total - 1)},
      {"word 10 not 112", with(image, 10, 116)},
      {"width and height past word 0", with(with(image, 16, 0x10000), 17, 0x10001)},
  };
  const std::vector<std::pair<const char*, Bytes>> wsqs = {
      {"shorter than the header", Bytes(wsq.begin(), wsq.begin() + 100)},
      {"word 0 past the end", with(wsq, 0, wsqTotal + 1)},
      {"word 10 below 112", with(wsq, 10, 0)},
      {"word 10 past word 0", with(wsq, 10, wsqTotal + 1)},
  };
  for (LONG requested : {VL_SAMPLE_TYPE_IMAGE, VL_SAMPLE_TYPE_VERIFY, VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE}) {
    CTestCaptureOp* op = Op(requested);
    for (const auto& [what, bytes] : raws) {
      EXPECT_EQ(op->Convert(Framed(4, bytes)), E_INVALIDARG) << "raw, " << what << ", requested " << requested;
      EXPECT_EQ(op->Convert(Framed(11, MultiSample({{image, 1}, {bytes, 2}}))),
                requested == VL_SAMPLE_TYPE_VERIFY ? E_INVALIDARG : S_OK)
          << "multi, " << what;
    }
  }
  // The WSQ library takes 8-bit raw images only.
  EXPECT_EQ(Op(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE)->Convert(Framed(4, with(image, 20, 16))), E_INVALIDARG);
  CTestCaptureOp* op = Op(VL_SAMPLE_TYPE_IMAGE);
  for (const auto& [what, bytes] : wsqs) {
    EXPECT_EQ(op->Convert(Framed(13, bytes)), E_INVALIDARG) << "wsq, " << what;
    EXPECT_EQ(op->Convert(Framed(14, MultiSample({{wsq, 1}, {bytes, 2}}))), E_INVALIDARG) << "multi wsq, " << what;
  }
  // A WSQ header whose dimensions do not match the stream gives no raw image.
  EXPECT_EQ(op->Convert(Framed(13, with(wsq, 16, 64))), E_INVALIDARG);

  // Multi-image counts: more images announced than present, a negative count, no count.
  auto counted = [&](int32_t count, int images) {
    CVLAsnSequence seq;
    seq.AddInt(count);
    for (int i = 0; i < images; ++i) seq.AddBlob(DWORD(image.size()), image.data()).AddInt(i);
    CHeapBlob out;
    EXPECT_TRUE(seq.Encode(out));
    return Bytes(out.pbData, out.pbData + out.cbData);
  };
  CTestCaptureOp* verify = Op(VL_SAMPLE_TYPE_VERIFY);
  EXPECT_EQ(verify->Convert(Framed(11, counted(3, 2))), E_INVALIDARG);
  EXPECT_EQ(verify->Convert(Framed(11, counted(0x7FFFFFFF, 1))), E_INVALIDARG);
  EXPECT_EQ(verify->Convert(Framed(11, counted(-1, 1))), E_INVALIDARG);
  EXPECT_EQ(verify->Convert(Framed(11, Bytes{0x30, 0x00})), E_INVALIDARG);
  EXPECT_EQ(verify->Convert(Framed(11, Bytes{1, 2, 3})), E_INVALIDARG);
  EXPECT_EQ(verify->Convert(Framed(14, counted(2, 1))), E_INVALIDARG);
  EXPECT_EQ(verify->Convert(Framed(11, counted(1, 2))), S_OK);  // more present than announced: the count rules
}

// The JPEG-2000 library from BinDir when it is set, else from the library folder.
TEST_F(ConvertTest, Jpeg2000LibraryFolder) {
  const Bytes j2k = Jpeg2000(Capture(41, 128, 128));
  CTestCaptureOp* op = Op(VL_SAMPLE_TYPE_IMAGE);
  vl::RegKey core;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Core", vl::KEY_ALL_ACCESS, core),
            ERROR_SUCCESS);
  auto setBinDir = [&](const std::string& dir) {
    const std::u16string w = vl::W(dir);
    ASSERT_EQ(core.SetValue(u"BinDir", vl::REG_SZ, w.c_str(), (w.size() + 1) * 2), ERROR_SUCCESS);
  };
  setBinDir("");  // empty: the library folder
  EXPECT_EQ(op->Convert(Framed(6, j2k)), S_OK);
  setBinDir(root_ + "/nowhere");
  EXPECT_EQ(op->Convert(Framed(6, j2k)), E_POINTER);
  setBinDir("relative");  // never through a search path
  EXPECT_EQ(op->Convert(Framed(6, j2k)), E_POINTER);
  setBinDir(std::getenv("VL_MODULE_DIR"));
  EXPECT_EQ(op->Convert(Framed(6, j2k)), S_OK);
  ASSERT_EQ(core.DeleteValue(u"BinDir"), ERROR_SUCCESS);
  EXPECT_EQ(op->Convert(Framed(6, j2k)), S_OK);
  // A damaged codestream: the library's negative status.
  EXPECT_TRUE(FAILED(op->Convert(Framed(6, Bytes{0xFF, 0x4F, 0xFF, 0x51, 0, 0}))));
}

}  // namespace
}  // namespace fotest
