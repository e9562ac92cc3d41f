#include "samplelayout.h"

#include <cstring>

#include "vlcommon/asn.h"
#include "vlplatform/error.h"

namespace vlfingerops {

namespace {

// The signed value of an INTEGER element of 1 to 4 content bytes.
bool ReadInteger(const CRYPTOAPI_BLOB* item, int32_t& out) {
  vl::der::Tlv tlv;
  if (!item || !vl::der::ParseSingle(item->pbData, item->cbData, tlv)) return false;
  if (tlv.ident != vl::der::kInteger || tlv.length < 1 || tlv.length > 4) return false;
  uint32_t v = (tlv.content[0] & 0x80) ? 0xFFFFFFFFu : 0;
  for (size_t i = 0; i < tlv.length; ++i) v = (v << 8) | tlv.content[i];
  out = static_cast<int32_t>(v);
  return true;
}

bool ReadOctetString(const CRYPTOAPI_BLOB* item, const BYTE*& p, size_t& n) {
  vl::der::Tlv tlv;
  if (!item || !vl::der::ParseSingle(item->pbData, item->cbData, tlv)) return false;
  if (tlv.ident != vl::der::kOctetString) return false;
  p = tlv.content;
  n = tlv.length;
  return true;
}

}  // namespace

HRESULT DecodeMultiSample(const BYTE* data, DWORD cb, std::vector<VLMultiSampleEntry>& entries) {
  entries.clear();
  CVLAsnSequence seq;
  if (!data || !cb || !seq.Decode(data, cb)) return E_INVALIDARG;
  int32_t count = 0;
  if (!ReadInteger(seq.Item(0), count) || count < 0) return E_INVALIDARG;
  const DWORD present = seq.Count() > 0 ? seq.Count() / 2 : 0;  // entries whose data item exists
  if (static_cast<DWORD>(count) > present) return E_INVALIDARG;
  entries.resize(static_cast<size_t>(count));
  for (DWORD i = 0; i < static_cast<DWORD>(count); ++i) {
    const BYTE* p = nullptr;
    size_t n = 0;
    if (!ReadOctetString(seq.Item(1 + 2 * i), p, n)) {
      entries.clear();
      return E_INVALIDARG;
    }
    entries[i].data.Set(static_cast<DWORD>(n), p);
    int32_t finger = -1;
    if (!ReadInteger(seq.Item(2 + 2 * i), finger)) finger = -1;
    entries[i].finger = finger;
  }
  return S_OK;
}

void EncodeMultiSample(const std::vector<VLMultiSampleEntry>& entries, CHeapBlob& out) {
  CVLAsnSequence seq;
  seq.AddInt(static_cast<int32_t>(entries.size()));
  for (const VLMultiSampleEntry& e : entries) seq.AddBlob(e.data.cbData, e.data.pbData).AddInt(e.finger);
  if (!seq.Encode(out)) vl::ThrowHr(E_OUTOFMEMORY);
}

HRESULT CheckRawImage(const BYTE* data, DWORD cb, vlimage::RawImageView& view) {
  return view.Open(data, cb) == vlimage::RawImageStatus::Ok ? S_OK : E_INVALIDARG;
}

HRESULT CheckWsqImage(const BYTE* data, DWORD cb, VL_IMAGE_HEADER& header) {
  if (!data || cb < vlimage::kHeaderSize) return E_INVALIDARG;
  VL_IMAGE_HEADER h;
  std::memcpy(&h, data, sizeof h);
  if (h.TotalSize > cb || h.PixelOffset < vlimage::kHeaderSize || h.PixelOffset > h.TotalSize) return E_INVALIDARG;
  header = h;
  return S_OK;
}

VL_IMAGE_HEADER DerivedImageHeader(const VL_IMAGE_HEADER& source, uint32_t payloadBytes) {
  uint32_t in[vlimage::kHeaderWords], out[vlimage::kHeaderWords] = {};
  std::memcpy(in, &source, sizeof in);
  for (int w = 2; w <= 9; ++w) out[w] = in[w];
  for (int w = 11; w <= 25; ++w) out[w] = in[w];
  out[0] = vlimage::kHeaderSize + payloadBytes;
  out[10] = vlimage::kHeaderSize;
  VL_IMAGE_HEADER h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

ULONG QualityCodeOf(ULONG featureQuality) {
  switch (featureQuality) {
    case 0:
      return 0;
    case 1:
      return 6;
    case 2:
      return 7;
    default:
      return 1;
  }
}

}  // namespace vlfingerops
