// WSQ encode and decode of a 357 x 392 print against OpenJPEG's lossy coder (irreversible
// 9/7) at the same compressed size, with each coder's PSNR as a counter.
#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "vlfeatlib/src/wsq_codec.h"
#include "vlfeatlib/tests/ridge_print.h"

namespace {

constexpr int kW = 357, kH = 392;

const std::vector<uint8_t>& Print() {
  static const std::vector<uint8_t> p = vltest::RidgePrint(kW, kH, 21);
  return p;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double r = vltest::Rmse(a, b);
  return r > 0 ? 20.0 * std::log10(255.0 / r) : 99.0;
}

// ---- OpenJPEG from and to memory ----
struct Mem {
  std::vector<uint8_t> data;
  size_t pos = 0;
};
OPJ_SIZE_T MemRead(void* buf, OPJ_SIZE_T n, void* u) {
  auto* m = static_cast<Mem*>(u);
  if (m->pos >= m->data.size()) return OPJ_SIZE_T(-1);
  size_t k = std::min(n, m->data.size() - m->pos);
  std::memcpy(buf, m->data.data() + m->pos, k);
  m->pos += k;
  return k;
}
OPJ_SIZE_T MemWrite(void* buf, OPJ_SIZE_T n, void* u) {
  auto* m = static_cast<Mem*>(u);
  if (m->pos + n > m->data.size()) m->data.resize(m->pos + n);
  std::memcpy(m->data.data() + m->pos, buf, n);
  m->pos += n;
  return n;
}
OPJ_OFF_T MemSkip(OPJ_OFF_T n, void* u) {
  auto* m = static_cast<Mem*>(u);
  m->pos = size_t(OPJ_OFF_T(m->pos) + n);
  return n;
}
OPJ_BOOL MemSeek(OPJ_OFF_T n, void* u) {
  static_cast<Mem*>(u)->pos = size_t(n);
  return OPJ_TRUE;
}
opj_stream_t* MemStream(Mem& m, bool input) {
  opj_stream_t* s = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE);
  opj_stream_set_user_data(s, &m, nullptr);
  if (input) {
    opj_stream_set_user_data_length(s, m.data.size());
    opj_stream_set_read_function(s, MemRead);
  } else {
    opj_stream_set_write_function(s, MemWrite);
  }
  opj_stream_set_skip_function(s, MemSkip);
  opj_stream_set_seek_function(s, MemSeek);
  return s;
}

std::vector<uint8_t> OpjEncode(const std::vector<uint8_t>& px, double ratio) {
  opj_image_cmptparm_t cp{};
  cp.dx = cp.dy = 1;
  cp.w = kW;
  cp.h = kH;
  cp.prec = 8;
  opj_image_t* img = opj_image_create(1, &cp, OPJ_CLRSPC_GRAY);
  img->x1 = kW;
  img->y1 = kH;
  for (size_t i = 0; i < px.size(); ++i) img->comps[0].data[i] = px[i];
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.irreversible = 1;
  p.tcp_numlayers = 1;
  p.tcp_rates[0] = float(ratio);
  p.cp_disto_alloc = 1;
  Mem m;
  opj_codec_t* c = opj_create_compress(OPJ_CODEC_J2K);
  opj_stream_t* s = MemStream(m, false);
  bool ok = opj_setup_encoder(c, &p, img) && opj_start_compress(c, img, s) && opj_encode(c, s) &&
            opj_end_compress(c, s);
  opj_stream_destroy(s);
  opj_destroy_codec(c);
  opj_image_destroy(img);
  return ok ? m.data : std::vector<uint8_t>{};
}

std::vector<uint8_t> OpjDecode(const std::vector<uint8_t>& j2k) {
  Mem m{j2k, 0};
  opj_codec_t* c = opj_create_decompress(OPJ_CODEC_J2K);
  opj_stream_t* s = MemStream(m, true);
  opj_dparameters_t p;
  opj_set_default_decoder_parameters(&p);
  opj_image_t* img = nullptr;
  std::vector<uint8_t> out;
  if (opj_setup_decoder(c, &p) && opj_read_header(s, c, &img) && opj_decode(c, s, img) && opj_end_decompress(c, s)) {
    out.resize(size_t(kW) * kH);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::clamp(img->comps[0].data[i], 0, 255));
  }
  if (img) opj_image_destroy(img);
  opj_stream_destroy(s);
  opj_destroy_codec(c);
  return out;
}

std::vector<uint8_t> WsqEncode(double bpp) {
  vlwsq::EncodeOptions o;
  o.bitrate = bpp;
  std::vector<uint8_t> out;
  vlwsq::Encode(Print().data(), kW, kH, kW, o, out);
  return out;
}

// OpenJPEG's ratio that lands at the WSQ stream's size (its rate control counts a little
// differently, so a few tries close the gap).
std::vector<uint8_t> OpjAtSize(size_t target) {
  double ratio = double(kW) * kH / double(target);
  std::vector<uint8_t> j2k;
  for (int i = 0; i < 6; ++i) {
    j2k = OpjEncode(Print(), ratio);
    if (j2k.empty()) break;
    ratio *= double(j2k.size()) / double(target);
  }
  return j2k;
}

void WsqEncodeBench(benchmark::State& st) {
  const double bpp = st.range(0) / 100.0;
  std::vector<uint8_t> out;
  for (auto _ : st) {
    out = WsqEncode(bpp);
    benchmark::DoNotOptimize(out.data());
  }
  vlwsq::Image img;
  vlwsq::Decode(out.data(), out.size(), img);
  st.counters["bytes"] = double(out.size());
  st.counters["PSNR_dB"] = Psnr(Print(), img.pixels);
}

void WsqDecodeBench(benchmark::State& st) {
  const auto s = WsqEncode(st.range(0) / 100.0);
  vlwsq::Image img;
  for (auto _ : st) {
    vlwsq::Decode(s.data(), s.size(), img);
    benchmark::DoNotOptimize(img.pixels.data());
  }
  st.counters["bytes"] = double(s.size());
}

void OpjEncodeBench(benchmark::State& st) {
  const size_t target = WsqEncode(st.range(0) / 100.0).size();
  const auto ref = OpjAtSize(target);
  const double ratio = double(kW) * kH / double(target) * double(ref.size()) / double(target);
  std::vector<uint8_t> out;
  for (auto _ : st) {
    out = OpjEncode(Print(), ratio);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["bytes"] = double(ref.size());
  st.counters["PSNR_dB"] = Psnr(Print(), OpjDecode(ref));
}

void OpjDecodeBench(benchmark::State& st) {
  const auto ref = OpjAtSize(WsqEncode(st.range(0) / 100.0).size());
  std::vector<uint8_t> px;
  for (auto _ : st) {
    px = OpjDecode(ref);
    benchmark::DoNotOptimize(px.data());
  }
  st.counters["bytes"] = double(ref.size());
}

}  // namespace

BENCHMARK(WsqEncodeBench)->Arg(75)->Arg(225)->Unit(benchmark::kMillisecond);
BENCHMARK(OpjEncodeBench)->Arg(75)->Arg(225)->Unit(benchmark::kMillisecond);
BENCHMARK(WsqDecodeBench)->Arg(75)->Arg(225)->Unit(benchmark::kMillisecond);
BENCHMARK(OpjDecodeBench)->Arg(75)->Arg(225)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
