// JPEG-2000 decoding and encoding of raw images over OpenJPEG, from and to memory.
#include <openjpeg.h>

#include <cstring>
#include <vector>

#include "vlinterfaces/rawimage.h"
#include "vljpeg2k/vljpeg2k.h"
#include "vlplatform/alloc.h"

#define VL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kMaxPixels = uint64_t(16) << 20;

// An 8-bit grey image at 500 dpi in the reader-driver readers' format words.
VL_DATA_FORMAT GreyFormat(uint32_t width, uint32_t height) {
  return VL_DATA_FORMAT{2, width, height, 500, 500, 8, {2, 8, 2, 0, 1}};
}

// Decoded images come from no reader: every reader word stays 0.
vlimage::RawImageIdentity ReaderWordsZero() {
  vlimage::RawImageIdentity id;
  id.deviceKind = 0;
  return id;
}

struct Input {
  const uint8_t* data;
  size_t size, pos;
};

OPJ_SIZE_T Read(void* buf, OPJ_SIZE_T n, void* user) {
  auto* in = static_cast<Input*>(user);
  if (in->pos >= in->size) return OPJ_SIZE_T(-1);
  size_t k = n < in->size - in->pos ? n : in->size - in->pos;
  std::memcpy(buf, in->data + in->pos, k);
  in->pos += k;
  return k;
}
OPJ_OFF_T Skip(OPJ_OFF_T n, void* user) {
  auto* in = static_cast<Input*>(user);
  if (n < 0) {
    if (OPJ_OFF_T(in->pos) + n < 0) return -1;
  } else if (uint64_t(n) > in->size - in->pos) {
    n = OPJ_OFF_T(in->size - in->pos);
  }
  in->pos = size_t(OPJ_OFF_T(in->pos) + n);
  return n;
}
OPJ_BOOL Seek(OPJ_OFF_T n, void* user) {
  auto* in = static_cast<Input*>(user);
  if (n < 0 || uint64_t(n) > in->size) return OPJ_FALSE;
  in->pos = size_t(n);
  return OPJ_TRUE;
}

struct Output {
  std::vector<uint8_t> data;
  size_t pos = 0;
};

OPJ_SIZE_T Write(void* buf, OPJ_SIZE_T n, void* user) {
  auto* out = static_cast<Output*>(user);
  if (out->pos + n > out->data.size()) out->data.resize(out->pos + n);
  std::memcpy(out->data.data() + out->pos, buf, n);
  out->pos += n;
  return n;
}
OPJ_OFF_T SkipOut(OPJ_OFF_T n, void* user) {
  auto* out = static_cast<Output*>(user);
  if (OPJ_OFF_T(out->pos) + n < 0) return -1;
  out->pos = size_t(OPJ_OFF_T(out->pos) + n);
  return n;
}
OPJ_BOOL SeekOut(OPJ_OFF_T n, void* user) {
  if (n < 0) return OPJ_FALSE;
  static_cast<Output*>(user)->pos = size_t(n);
  return OPJ_TRUE;
}

void Quiet(const char*, void*) {}

struct Codec {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~Codec() {
    if (image) opj_image_destroy(image);
    if (stream) opj_stream_destroy(stream);
    if (codec) opj_destroy_codec(codec);
  }
  void Silence() {
    opj_set_error_handler(codec, Quiet, nullptr);
    opj_set_warning_handler(codec, Quiet, nullptr);
    opj_set_info_handler(codec, Quiet, nullptr);
  }
};

bool IsJp2(const uint8_t* d, size_t n) {
  static const uint8_t sig[12] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return n >= 12 && std::memcmp(d, sig, 12) == 0;
}
bool IsJ2k(const uint8_t* d, size_t n) { return n >= 4 && d[0] == 0xFF && d[1] == 0x4F && d[2] == 0xFF && d[3] == 0x51; }

}  // namespace

VL_EXPORT int vljpeg2kDecompress(const unsigned char* data, unsigned int size, unsigned char** outData,
                                 unsigned int* outSize) {
  if (!data || !outData || !outSize) return VLJPEG2K_E_ARGUMENT;
  *outData = nullptr;
  *outSize = 0;
  OPJ_CODEC_FORMAT format;
  if (IsJp2(data, size))
    format = OPJ_CODEC_JP2;
  else if (IsJ2k(data, size))
    format = OPJ_CODEC_J2K;
  else
    return VLJPEG2K_E_FORMAT;

  Input in{data, size, 0};
  Codec c;
  c.codec = opj_create_decompress(format);
  c.stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
  if (!c.codec || !c.stream) return VLJPEG2K_E_NO_MEMORY;
  c.Silence();
  opj_stream_set_user_data(c.stream, &in, nullptr);
  opj_stream_set_user_data_length(c.stream, size);
  opj_stream_set_read_function(c.stream, Read);
  opj_stream_set_skip_function(c.stream, Skip);
  opj_stream_set_seek_function(c.stream, Seek);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(c.codec, &params) || !opj_read_header(c.stream, c.codec, &c.image) || !c.image)
    return VLJPEG2K_E_FORMAT;
  // Refuse what we do not return before decoding anything.
  const opj_image_t* im = c.image;
  if (im->numcomps != 1 || !im->comps || im->x1 <= im->x0 || im->y1 <= im->y0) return VLJPEG2K_E_UNSUPPORTED;
  const opj_image_comp_t& comp = im->comps[0];
  if (comp.prec != 8 || comp.sgnd || comp.dx != 1 || comp.dy != 1) return VLJPEG2K_E_UNSUPPORTED;
  uint32_t w = im->x1 - im->x0, h = im->y1 - im->y0;
  if (w > kMaxSide || h > kMaxSide || uint64_t(w) * h > kMaxPixels) return VLJPEG2K_E_UNSUPPORTED;
  if (!opj_decode(c.codec, c.stream, c.image) || !opj_end_decompress(c.codec, c.stream)) return VLJPEG2K_E_FORMAT;
  // A JP2 palette is applied while decoding and may change the components.
  if (c.image->numcomps != 1 || c.image->comps[0].prec != 8 || c.image->comps[0].sgnd) return VLJPEG2K_E_UNSUPPORTED;
  const opj_image_comp_t& dc = c.image->comps[0];
  if (!dc.data || dc.w != w || dc.h != h) return VLJPEG2K_E_FORMAT;

  const VL_DATA_FORMAT grey = GreyFormat(w, h);
  const size_t total = size_t(vlimage::RawImageSize(w, h));
  auto* out = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, total));
  if (!out) return VLJPEG2K_E_NO_MEMORY;
  const VL_IMAGE_HEADER header = vlimage::MakeImageHeader(grey, ReaderWordsZero());
  std::memcpy(out, &header, sizeof header);
  uint8_t* px = out + vlimage::kHeaderSize;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    OPJ_INT32 v = dc.data[i];
    px[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  *outData = out;
  *outSize = unsigned(total);
  return VLJPEG2K_OK;
}

VL_EXPORT int vljpeg2kCompress(const unsigned char* rawImage, unsigned int size, unsigned char** outData,
                               unsigned int* outSize) {
  if (!outData || !outSize) return VLJPEG2K_E_ARGUMENT;
  *outData = nullptr;
  *outSize = 0;
  const vlimage::RawImageView raw(rawImage, size);
  if (!raw.IsValid() || raw.PixelCount() == 0 || raw.Word(20) != 8) return VLJPEG2K_E_ARGUMENT;
  if (raw.Width() > kMaxSide || raw.Height() > kMaxSide) return VLJPEG2K_E_UNSUPPORTED;

  opj_image_cmptparm_t cp{};
  cp.dx = cp.dy = 1;
  cp.w = raw.Width();
  cp.h = raw.Height();
  cp.prec = 8;
  cp.sgnd = 0;
  Codec c;
  c.image = opj_image_create(1, &cp, OPJ_CLRSPC_GRAY);
  if (!c.image) return VLJPEG2K_E_NO_MEMORY;
  c.image->x1 = raw.Width();
  c.image->y1 = raw.Height();
  for (size_t i = 0; i < size_t(raw.Width()) * raw.Height(); ++i) c.image->comps[0].data[i] = raw.Pixels()[i];

  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);  // one layer, reversible 5/3: lossless
  params.tcp_numlayers = 1;
  params.tcp_rates[0] = 0;
  params.cp_disto_alloc = 1;
  Output stream;
  c.codec = opj_create_compress(OPJ_CODEC_J2K);
  c.stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
  if (!c.codec || !c.stream) return VLJPEG2K_E_NO_MEMORY;
  c.Silence();
  opj_stream_set_user_data(c.stream, &stream, nullptr);
  opj_stream_set_write_function(c.stream, Write);
  opj_stream_set_skip_function(c.stream, SkipOut);
  opj_stream_set_seek_function(c.stream, SeekOut);
  if (!opj_setup_encoder(c.codec, &params, c.image) || !opj_start_compress(c.codec, c.image, c.stream) ||
      !opj_encode(c.codec, c.stream) || !opj_end_compress(c.codec, c.stream))
    return VLJPEG2K_E_FORMAT;
  auto* out = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, stream.data.size()));
  if (!out) return VLJPEG2K_E_NO_MEMORY;
  std::memcpy(out, stream.data.data(), stream.data.size());
  *outData = out;
  *outSize = unsigned(stream.data.size());
  return VLJPEG2K_OK;
}
