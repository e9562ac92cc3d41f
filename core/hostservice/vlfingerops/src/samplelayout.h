// Sample layouts the conversions read and write, and the checks every image header
// taken from a sample passes before it is used.
//
// Multi-image data (types 11 and 14) and multi-feature data (type 12): a SEQUENCE OF ANY
// { INTEGER count, then for each entry OCTET STRING data, INTEGER finger }. Entry i is
// read from items 1 + 2i and 2 + 2i; a finger item that is missing or not an INTEGER
// reads as -1. A count below 0 or above the entries present is E_INVALIDARG.
//
// Image headers (vlinterfaces/rawimage.h):
//   raw image (type 4)  the checked view: 112-byte header, word 10 = 112, word 0 =
//                       112 + width x height, word 0 within the bytes present
//   WSQ image (type 13) at least 112 bytes, word 0 within the bytes present, word 10
//                       (the stream's offset) from 112 up to word 0
// A header that fails gives E_INVALIDARG.
#pragma once
#include <cstdint>
#include <vector>

#include "vlcommon/cryptblob.h"
#include "vlinterfaces/rawimage.h"
#include "vlplatform/types.h"

namespace vlfingerops {

struct VLMultiSampleEntry {
  CHeapBlob data;
  int32_t finger = -1;
};

HRESULT DecodeMultiSample(const BYTE* data, DWORD cb, std::vector<VLMultiSampleEntry>& entries);
// The count, then each entry's data and finger. Throws its COM error.
void EncodeMultiSample(const std::vector<VLMultiSampleEntry>& entries, CHeapBlob& out);

HRESULT CheckRawImage(const BYTE* data, DWORD cb, vlimage::RawImageView& view);
// header receives the 28 words on success.
HRESULT CheckWsqImage(const BYTE* data, DWORD cb, VL_IMAGE_HEADER& header);

// The header of a converted image: words 2 to 9 and 11 to 25 of source, word 0 = 112 +
// payload bytes, word 10 = 112, words 1, 26 and 27 zero.
VL_IMAGE_HEADER DerivedImageHeader(const VL_IMAGE_HEADER& source, uint32_t payloadBytes);

// The code reported to the client for an extractor's feature quality: 0 -> 0, 1 -> 6,
// 2 -> 7, anything else 1 (nothing to report).
ULONG QualityCodeOf(ULONG featureQuality);

}  // namespace vlfingerops
