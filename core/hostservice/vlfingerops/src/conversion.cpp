// Sample conversion: the captured sample into the type the client asked for.
//
// Dispatch on the captured type: 4 ConvertImage, 5 ConvertAnyPurposeFeatures, 6
// ConvertCompressedJasPer, 11 ConvertMultiImages, 13 ConvertCompressedWSQ, 14
// ConvertMultiImagesWSQ; 1, 2, 3, 7 to 10 stay as they are; 0, 12 and above 14 are
// E_INVALIDARG. Feature sets leave the host protected (CVLBioSample::Protect), and those
// of type 5 obfuscated with the installation's feature-set key.
#include <vector>

#include "commongettemplateop.h"
#include "jpeg2000.h"
#include "samplelayout.h"
#include "vlcommon/asn.h"
#include "vlcommon/obfuscate.h"
#include "vlcommon/trace.h"
#include "wsqcompression.h"

namespace vlfingerops {

namespace {

// Extraction purpose of a requested feature type (0: not a feature request).
LONG PurposeOf(LONG requested) {
  switch (requested) {
    case VL_SAMPLE_TYPE_REG:
    case VL_SAMPLE_TYPE_ENROLL:
      return VL_EXTRACT_PURPOSE_ENROLL;
    case VL_SAMPLE_TYPE_VERIFY:
      return VL_EXTRACT_PURPOSE_VERIFY;
    case VL_SAMPLE_TYPE_ALL_PURPOSE:
      return VL_EXTRACT_PURPOSE_ANY;
    default:
      return 0;
  }
}

// The captured blob: a sequence {UINT type, OCTETS data}, or a bare raw image.
void DecodeCaptured(const CRYPTOAPI_BLOB& blob, CVLFPSample& out) {
  out.Clear();
  CVLAsnSequence seq;
  if (seq.Decode(&blob) && seq.Count() >= 1) {
    uint32_t type = 0;
    CHeapBlob data;
    seq.ReadULong(type).ReadBlob(data);
    out.SampleType = static_cast<int32_t>(type);
    out.Data.cbData = data.Size();
    out.Data.pbData = data.Detach();
    return;
  }
  CVLFPSample raw(VL_SAMPLE_TYPE_IMAGE, blob);
  out = raw;
}

}  // namespace

void CCommonGetTemplateOp::ReplaceSample(int32_t type, CHeapBlob& data) {
  m_sample.Clear();
  m_sample.SampleType = type;
  m_sample.Data.cbData = data.Size();
  m_sample.Data.pbData = data.Detach();
}

HRESULT CCommonGetTemplateOp::ConvertSample(const VL_OPER_EVENT*, const CRYPTOAPI_BLOB& captured) {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::ConvertSample");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    DecodeCaptured(captured, m_sample);
    _vlScope.Trace(0, "Sample type is %d, requested type is %d", static_cast<int>(m_sample.SampleType),
                   static_cast<int>(m_requestedType));
    switch (m_sample.SampleType) {
      case VL_SAMPLE_TYPE_IMAGE:
        return ConvertImage();
      case VL_SAMPLE_TYPE_ALL_PURPOSE:
        return ConvertAnyPurposeFeatures();
      case VL_SAMPLE_TYPE_JPEG2000_IMAGE:
        return ConvertCompressedJasPer();
      case VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS:
        return ConvertMultiImages();
      case VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE:
        return ConvertCompressedWSQ();
      case VL_SAMPLE_TYPE_WSQ_COMPRESSED_MULTI_IMAGE:
        return ConvertMultiImagesWSQ();
      case 1:
      case 2:
      case 3:
      case 7:
      case 8:
      case 9:
      case 10:
        return S_OK;
      default:
        return E_INVALIDARG;
    }
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CCommonGetTemplateOp::ExtractFeatures(const CRYPTOAPI_BLOB& image, LONG purpose, bool obfuscate,
                                              CHeapBlob& features) {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::ExtractFeatures");
  CVLBioSample in(image, VL_SAMPLE_TYPE_IMAGE);
  CVLBioSample out;
  if (!m_extractor) return E_POINTER;
  VLExtractQuality q{};
  HRESULT hr = m_extractor->Extract(&in, purpose, &q, &out);
  _vlScope.Trace(0, "extractFeatures, ret=0x%X, ftrOk=%d, imgQual=%d, ftrQual=%d", static_cast<unsigned>(hr),
                 static_cast<int>(q.FeaturesCreated), static_cast<int>(q.ImageQuality),
                 static_cast<int>(q.FeatureQuality));
  if (FAILED(hr)) {
    _vlScope.Trace(0, "Feature extraction failed for unknown reason...");
    q.FeaturesCreated = 0;
    q.FeatureQuality = 1;
  }
  m_qualityCode = QualityCodeOf(q.FeatureQuality);
  if (!q.FeaturesCreated || !out.Data.pbData) return S_FALSE;
  out.Protect();
  out.Encode(features);
  if (obfuscate) features.Obfuscate(vl::ObfuscationKey(vl::ObfuscationRole::FeatureSet));
  return S_OK;
}

HRESULT CCommonGetTemplateOp::ConvertImage() {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::ConvertImage");
  if (m_sample.SampleType != VL_SAMPLE_TYPE_IMAGE) return E_INVALIDARG;
  const LONG purpose = PurposeOf(m_requestedType);
  if (m_requestedType != VL_SAMPLE_TYPE_IMAGE && m_requestedType != VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE && !purpose)
    return E_INVALIDARG;
  vlimage::RawImageView view;
  HRESULT hr = CheckRawImage(m_sample.Data.pbData, m_sample.Data.cbData, view);
  if (FAILED(hr)) return hr;

  if (m_requestedType == VL_SAMPLE_TYPE_IMAGE) {
    m_qualityCode = 0;
    return S_OK;
  }
  if (m_requestedType == VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE) {
    CVLWSQCompression wsq;
    CHeapBlob compressed;
    hr = wsq.Start();
    if (SUCCEEDED(hr)) hr = wsq.Compress(m_sample.Data.pbData, m_sample.Data.cbData, compressed);
    wsq.Finish();
    if (FAILED(hr)) return hr;
    ReplaceSample(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE, compressed);
    m_qualityCode = 0;
    return S_OK;
  }

  CHeapBlob features;
  hr = ExtractFeatures(m_sample.Data, purpose, m_requestedType == VL_SAMPLE_TYPE_ALL_PURPOSE, features);
  if (hr != S_OK) return hr;
  ReplaceSample(m_requestedType, features);
  return S_OK;
}

HRESULT CCommonGetTemplateOp::ConvertAnyPurposeFeatures() {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::ConvertAnyPurposeFeatures");
  if (m_sample.SampleType != VL_SAMPLE_TYPE_ALL_PURPOSE) return E_INVALIDARG;
  switch (m_requestedType) {
    case VL_SAMPLE_TYPE_VERIFY:
    case VL_SAMPLE_TYPE_ENROLL: {
      CHeapBlob data(m_sample.Data.cbData, m_sample.Data.pbData);
      data.Deobfuscate(vl::ObfuscationKey(vl::ObfuscationRole::FeatureSet));
      ReplaceSample(m_requestedType, data);
      m_qualityCode = 0;
      return S_OK;
    }
    case VL_SAMPLE_TYPE_ALL_PURPOSE:
      m_qualityCode = 0;
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT CCommonGetTemplateOp::ConvertCompressedJasPer() {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::ConvertCompressedJasPer");
  if (m_sample.SampleType != VL_SAMPLE_TYPE_JPEG2000_IMAGE) return E_INVALIDARG;
  CHeapBlob raw;
  HRESULT hr = DecompressJpeg2000(m_sample.Data.pbData, m_sample.Data.cbData, raw);
  if (FAILED(hr)) return hr;
  ReplaceSample(VL_SAMPLE_TYPE_IMAGE, raw);
  return ConvertImage();
}

HRESULT CCommonGetTemplateOp::ConvertCompressedWSQ() {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::ConvertCompressedWSQ");
  if (m_sample.SampleType != VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE) return E_INVALIDARG;
  if (m_requestedType == VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE) {
    m_qualityCode = 0;
    return S_OK;
  }
  CVLWSQCompression wsq;
  CHeapBlob raw;
  HRESULT hr = wsq.Start();
  if (SUCCEEDED(hr)) hr = wsq.Expand(m_sample.Data.pbData, m_sample.Data.cbData, raw);
  wsq.Finish();
  if (FAILED(hr)) return hr;
  _vlScope.Trace(0, "Compressed size %d, Uncompressed size %d", static_cast<int>(m_sample.Data.cbData),
                 static_cast<int>(raw.Size()));
  ReplaceSample(VL_SAMPLE_TYPE_IMAGE, raw);
  return ConvertImage();
}

HRESULT CCommonGetTemplateOp::ConvertMultiImages() {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::ConvertMultiImages");
  if (m_sample.SampleType != VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS) return E_INVALIDARG;
  if (m_requestedType == VL_SAMPLE_TYPE_IMAGE) {
    m_qualityCode = 0;
    return S_OK;
  }
  // The get-template operation compresses each image itself.
  if (m_requestedType == VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE) return S_OK;

  std::vector<VLMultiSampleEntry> images;
  HRESULT hr = DecodeMultiSample(m_sample.Data.pbData, m_sample.Data.cbData, images);
  if (FAILED(hr)) return hr;
  _vlScope.Trace(0, "We have %d fingerprint images here...", static_cast<int>(images.size()));
  std::vector<VLMultiSampleEntry> features(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    vlimage::RawImageView view;
    hr = CheckRawImage(images[i].data.pbData, images[i].data.cbData, view);
    if (FAILED(hr)) return hr;
    hr = ExtractFeatures(images[i].data, VL_EXTRACT_PURPOSE_ANY, m_requestedType == VL_SAMPLE_TYPE_ALL_PURPOSE,
                         features[i].data);
    if (hr != S_OK) return hr;  // the captured sample stays
    features[i].finger = images[i].finger;
  }
  CHeapBlob encoded;
  EncodeMultiSample(features, encoded);
  ReplaceSample(VL_SAMPLE_TYPE_FTRS_MULTI_FINGERS, encoded);
  return S_OK;
}

HRESULT CCommonGetTemplateOp::ConvertMultiImagesWSQ() {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::ConvertMultiImagesWSQ");
  if (m_sample.SampleType != VL_SAMPLE_TYPE_WSQ_COMPRESSED_MULTI_IMAGE) return E_INVALIDARG;
  if (m_requestedType == VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE ||
      m_requestedType == VL_SAMPLE_TYPE_WSQ_COMPRESSED_MULTI_IMAGE) {
    m_qualityCode = 0;
    return S_OK;
  }
  std::vector<VLMultiSampleEntry> entries;
  HRESULT hr = DecodeMultiSample(m_sample.Data.pbData, m_sample.Data.cbData, entries);
  if (FAILED(hr)) return hr;
  for (VLMultiSampleEntry& e : entries) {
    CVLWSQCompression wsq;
    CHeapBlob raw;
    hr = wsq.Start();
    if (SUCCEEDED(hr)) hr = wsq.Expand(e.data.pbData, e.data.cbData, raw);
    wsq.Finish();
    if (FAILED(hr)) return hr;
    e.data.Swap(raw);
  }
  CHeapBlob images;
  EncodeMultiSample(entries, images);
  ReplaceSample(VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS, images);
  return ConvertMultiImages();
}

}  // namespace vlfingerops
