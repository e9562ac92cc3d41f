// WSQ codec after the published WSQ gray-scale fingerprint compression standard
// (IAFIS-IC-0110, version 3): an encoder with the standard's bit allocation (the FBI
// parameter settings, encoder number one, or weights for the least squared error) and a
// decoder of every stream a compliant encoder may write.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlwsq {

enum class Status { Ok = 0, BadArgument, BadStream, Unsupported };

// Dimensions the codec accepts (the decomposition needs 32 samples a side; the cap bounds
// what an outside stream can make us allocate).
constexpr int kMinDim = 32;
constexpr int kMaxDim = 8192;
constexpr size_t kMaxPixels = size_t(16) << 20;

// Filter banks an encoder may use: the standard odd-length 9/7 pair, or an
// even-length pair (2/6 spline) written to show that the decoder reads both kinds.
enum class FilterBank { Odd97, Even26 };

// How the encoder chooses the bin widths; the zero bin is 1.2 bin widths in both.
//  - Fbi (the default): the standard's allocation, the FBI parameter settings (encoder
//    number one): relative widths 10 / (A_k ln variance), variances over each subband's
//    central part, the rate model solved once for the requested rate (the coded rate comes
//    out somewhat below it, as with every encoder that follows the standard), subbands 60
//    to 63 never coded.
//  - MinimumError: the same bin width in every subband (least squared error for the nearly
//    orthonormal transform), variances over whole subbands, all 64 subbands, the rate met
//    to about 1 % by correcting the model with the measured rate. Decoders that follow the
//    FBI settings only may not read subbands 60 to 63.
enum class Allocation { MinimumError, Fbi };

struct EncodeOptions {
  double bitrate = 0.75;          // bits per pixel
  Allocation allocation = Allocation::Fbi;
  unsigned restartInterval = 0;   // Huffman symbols between restart markers; 0: none
  FilterBank filters = FilterBank::Odd97;
  int ppi = -1;                   // written into a comment when positive
};

struct Image {
  int width = 0;
  int height = 0;
  int ppi = -1;  // from the stream's comment, -1 when absent
  std::vector<uint8_t> pixels;  // width * height, rows unpadded
};

// Pixels: height rows of stride bytes (stride >= width), 8 bits each.
Status Encode(const uint8_t* pixels, int width, int height, size_t stride, const EncodeOptions& options,
              std::vector<uint8_t>& out);
Status Decode(const uint8_t* data, size_t size, Image& out);

}  // namespace vlwsq
