// WSQ encode and decode of the shared real prints (500 ppi) at 0.75 and 2.25 bit/pixel, with
// ms per megapixel, size and PSNR as counters; the independent codec's streams of the same
// prints decoded; OpenJPEG's lossy coder (irreversible 9/7) at the WSQ stream's size for
// comparison; a synthetic print when the shared data is absent. A build configured with
// VL_WSQ_BASELINE also runs the codec of that checkout beside today's ("baseline" rows).
#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "vlfeatlib/src/wsq_codec.h"
#include "vlfeatlib/tests/ridge_print.h"
#ifdef VL_WSQ_BASELINE_HEADER
// While the baseline header is read, the token vlwsq is replaced by vlwsq_baseline, so its
// declarations land in a namespace of their own and sit beside today's vlwsq; the #undef ends the
// renaming before today's names are used below.
#define vlwsq vlwsq_baseline
#include VL_WSQ_BASELINE_HEADER
#undef vlwsq
#endif

namespace {

// One test image: 8-bit grey pixels in rows of exactly w bytes with no padding, so px holds w*h
// values in row order.
struct Print {
  std::string name;
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  std::string data;  // prefix of the independent codec's files, empty for the synthetic print
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Accepts only a binary 8-bit PGM; a missing or short file, another magic or a maxval other than
// 255 gives false.
bool ReadPgm(const std::string& path, Print& p) {
  std::vector<uint8_t> d = ReadFile(path);
  int maxval = 0, used = 0;
  // Only the first 64 bytes are parsed as the header; a missing file gives an empty d, so sscanf
  // cannot match and the read fails.
  std::string head(d.begin(), d.begin() + long(std::min<size_t>(d.size(), 64)));
  if (std::sscanf(head.c_str(), "P5 %d %d %d%n", &p.w, &p.h, &maxval, &used) != 3 || maxval != 255) return false;
  // %n gives the offset just past maxval, and +1 skips the single whitespace byte that ends the
  // header: "P5 357 392 255\n" gives used 14, so pixels start at byte 15.
  size_t n = size_t(p.w) * size_t(p.h), at = size_t(used) + 1;
  // Rejects a file whose pixel block is shorter than w*h bytes.
  if (d.size() < at + n) return false;
  p.px.assign(d.begin() + long(at), d.begin() + long(at + n));
  return true;
}

// Only prints whose PGM reads are kept; each also gets the path prefix of its reference streams
// under wsq/.
std::vector<Print> Prints() {
  std::vector<Print> out;
  const std::string data = VL_SHARED_DATA;
  for (const char* name : {"card0002_01", "card0003_05", "card0003_07", "card0005_07"}) {
    Print p;
    p.name = name;
    p.data = data + "/wsq/" + name;
    if (ReadPgm(data + "/prints/" + name + ".pgm", p)) out.push_back(std::move(p));
  }
  if (out.empty()) {
    std::fprintf(stderr, "no prints in %s: a synthetic print only\n", data.c_str());
    // The synthetic print has an empty data prefix, so no reference-decode benchmark is registered
    // for it.
    out.push_back(Print{"synthetic", 357, 392, vltest::RidgePrint(357, 392, 21), ""});
  }
  return out;
}

// Peak value 255; identical images (RMSE 0) give 99 dB instead of infinity. An RMSE of 2.55 gives
// 20·log10(100) = 40 dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double r = vltest::Rmse(a, b);
  return r > 0 ? 20.0 * std::log10(255.0 / r) : 99.0;
}

// Time per megapixel of the image, in ms.
void PerMegapixel(benchmark::State& st, const Print& p) {
  // The value is megapixels/1000; as an iteration-invariant rate it becomes value × iterations /
  // seconds, and kInvert turns that into ms per megapixel. For the 357×392 print (0.139944 MP) at
  // 7 ms per iteration: 0.007 / 0.000139944 ≈ 50 ms/MP.
  st.counters["ms_per_MP"] = benchmark::Counter(
      double(p.w) * p.h / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A codec as the benchmarks call it, with its default options.
struct Codec {
  const char* name;
  std::function<bool(const Print&, double, std::vector<uint8_t>&)> encode;
  std::function<bool(const std::vector<uint8_t>&, std::vector<uint8_t>&)> decode;
};

// Wraps a namespace's Encode and Decode in one call shape so today's and the baseline codec fit
// the same Codec; encoding uses default options with only bitrate and 500 ppi set, passes w as the
// row stride, and treats a return of 0 as success.
template <class Options, class Image, class EncodeFn, class DecodeFn>
Codec MakeCodec(const char* name, EncodeFn enc, DecodeFn dec) {
  return Codec{name,
               [enc](const Print& p, double bpp, std::vector<uint8_t>& out) {
                 Options o;
                 o.bitrate = bpp;
                 o.ppi = 500;
                 return int(enc(p.px.data(), p.w, p.h, size_t(p.w), o, out)) == 0;
               },
               [dec](const std::vector<uint8_t>& s, std::vector<uint8_t>& px) {
                 Image img;
                 if (int(dec(s.data(), s.size(), img)) != 0) return false;
                 // The swap hands the decoded pixels over without a copy; px's old contents leave
                 // with img.
                 px.swap(img.pixels);
                 return true;
               }};
}

// "today" is always element 0; the reference and OpenJPEG benchmarks use codecs[0] as today's
// codec.
std::vector<Codec> Codecs() {
  std::vector<Codec> c;
  c.push_back(MakeCodec<vlwsq::EncodeOptions, vlwsq::Image>("today", vlwsq::Encode, vlwsq::Decode));
#ifdef VL_WSQ_BASELINE_HEADER
  c.push_back(MakeCodec<vlwsq_baseline::EncodeOptions, vlwsq_baseline::Image>("baseline", vlwsq_baseline::Encode,
                                                                             vlwsq_baseline::Decode));
#endif
  return c;
}

// ---- OpenJPEG from and to memory ----
struct Mem {
  // The stream's bytes, plus a cursor; no free function is given to the stream, so the Mem must
  // outlive it.
  std::vector<uint8_t> data;
  size_t pos = 0;
};
OPJ_SIZE_T MemRead(void* buf, OPJ_SIZE_T n, void* u) {
  auto* m = static_cast<Mem*>(u);
  // Returning (OPJ_SIZE_T)-1 tells OpenJPEG that the end of the stream is reached.
  if (m->pos >= m->data.size()) return OPJ_SIZE_T(-1);
  size_t k = std::min(n, m->data.size() - m->pos);
  std::memcpy(buf, m->data.data() + m->pos, k);
  m->pos += k;
  return k;
}
OPJ_SIZE_T MemWrite(void* buf, OPJ_SIZE_T n, void* u) {
  auto* m = static_cast<Mem*>(u);
  // A write past the end grows the buffer; a write after a seek back overwrites in place.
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
// input selects reading from m.data, with its length given so the decoder knows the stream's size,
// or writing into it; skip and seek move m.pos in both cases.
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

std::vector<uint8_t> OpjEncode(const Print& pr, double ratio) {
  opj_image_cmptparm_t cp{};
  cp.dx = cp.dy = 1;
  cp.w = OPJ_UINT32(pr.w);
  cp.h = OPJ_UINT32(pr.h);
  cp.prec = 8;
  // A single grey component of 8-bit precision with every pixel sampled.
  opj_image_t* img = opj_image_create(1, &cp, OPJ_CLRSPC_GRAY);
  img->x1 = OPJ_UINT32(pr.w);
  img->y1 = OPJ_UINT32(pr.h);
  // Relies on px holding w*h values in row order, as ReadPgm and the synthetic print provide.
  for (size_t i = 0; i < pr.px.size(); ++i) img->comps[0].data[i] = pr.px[i];
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  // irreversible selects the 9/7 wavelet; a single quality layer whose rate is a compression ratio
  // over the raw size, with cp_disto_alloc making allocation follow that rate.
  p.irreversible = 1;
  p.tcp_numlayers = 1;
  p.tcp_rates[0] = float(ratio);
  p.cp_disto_alloc = 1;
  Mem m;
  opj_codec_t* c = opj_create_compress(OPJ_CODEC_J2K);
  opj_stream_t* s = MemStream(m, false);
  bool ok = opj_setup_encoder(c, &p, img) && opj_start_compress(c, img, s) && opj_encode(c, s) &&
            opj_end_compress(c, s);
  // The stream goes before m leaves scope; the result is m.data, or empty if any step failed.
  opj_stream_destroy(s);
  opj_destroy_codec(c);
  opj_image_destroy(img);
  return ok ? m.data : std::vector<uint8_t>{};
}

// pixels should be w*h; decoded values are clamped because lossy reconstruction can fall outside
// 0..255, and the result is empty if any decoding step fails.
std::vector<uint8_t> OpjDecode(const std::vector<uint8_t>& j2k, size_t pixels) {
  Mem m{j2k, 0};
  opj_codec_t* c = opj_create_decompress(OPJ_CODEC_J2K);
  opj_stream_t* s = MemStream(m, true);
  opj_dparameters_t p;
  opj_set_default_decoder_parameters(&p);
  opj_image_t* img = nullptr;
  std::vector<uint8_t> out;
  if (opj_setup_decoder(c, &p) && opj_read_header(s, c, &img) && opj_decode(c, s, img) && opj_end_decompress(c, s)) {
    out.resize(pixels);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::clamp(img->comps[0].data[i], 0, 255));
  }
  if (img) opj_image_destroy(img);
  opj_stream_destroy(s);
  opj_destroy_codec(c);
  return out;
}

// OpenJPEG's ratio that lands at a given size (its rate control counts a little
// differently, so a few tries close the gap).
double OpjRatioFor(const Print& p, size_t target) {
  // Starts from raw size over target (one byte per pixel), then scales by how far each try lands:
  // 139944 pixels at 0.75 bpp target about 13119 bytes, a start ratio of about 10.67; a 14000-byte
  // result raises it by 14000/13119 to about 11.38, shrinking the next file. At most six encodes;
  // a failed encode keeps the last ratio.
  double ratio = double(p.w) * p.h / double(target);
  for (int i = 0; i < 6; ++i) {
    auto j2k = OpjEncode(p, ratio);
    if (j2k.empty()) break;
    ratio *= double(j2k.size()) / double(target);
  }
  return ratio;
}

void Register() {
  // Static so prints and codecs outlive Register: the lambdas capture p and c by reference and run
  // later, inside RunSpecifiedBenchmarks.
  static const std::vector<Print> prints = Prints();
  static const std::vector<Codec> codecs = Codecs();
  for (const Print& p : prints)
    for (double bpp : {0.75, 2.25}) {
      char rate[16];
      std::snprintf(rate, sizeof rate, "%.2f", bpp);
      // Gives names such as WsqEncode/today/card0002_01/0.75.
      const std::string tail = "/" + p.name + "/" + rate;
      for (const Codec& c : codecs) {
        benchmark::RegisterBenchmark(("WsqEncode/" + std::string(c.name) + tail).c_str(),
                                     [&p, &c, bpp](benchmark::State& st) {
                                       std::vector<uint8_t> out;
                                       for (auto _ : st) {
                                         if (!c.encode(p, bpp, out)) return st.SkipWithError("encode failed");
                                         benchmark::DoNotOptimize(out.data());
                                       }
                                       // The counters come from the last iteration's stream; bpp
                                       // is the achieved rate, 8 × bytes / pixels, and a PSNR of 0
                                       // marks a failed decode.
                                       std::vector<uint8_t> back;
                                       st.counters["bytes"] = double(out.size());
                                       st.counters["bpp"] = 8.0 * double(out.size()) / (double(p.w) * p.h);
                                       st.counters["PSNR_dB"] = c.decode(out, back) ? Psnr(p.px, back) : 0.0;
                                       PerMegapixel(st, p);
                                     })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("WsqDecode/" + std::string(c.name) + tail).c_str(),
                                     [&p, &c, bpp](benchmark::State& st) {
                                       std::vector<uint8_t> s, px;
                                       // The stream is made once, outside the timed loop, so only
                                       // decoding is timed.
                                       if (!c.encode(p, bpp, s)) return st.SkipWithError("encode failed");
                                       for (auto _ : st) {
                                         if (!c.decode(s, px)) return st.SkipWithError("decode failed");
                                         benchmark::DoNotOptimize(px.data());
                                       }
                                       st.counters["bytes"] = double(s.size());
                                       PerMegapixel(st, p);
                                     })
            ->Unit(benchmark::kMillisecond);
      }
      if (!p.data.empty())
        benchmark::RegisterBenchmark(("WsqDecodeReference/today" + tail).c_str(),
                                     [&p, bpp](benchmark::State& st) {
                                       // A rate below 1 picks the 0.75 bit/pixel stream, otherwise
                                       // the 2.25 one; a missing file reads as an empty stream.
                                       const auto s = ReadFile(p.data + (bpp < 1 ? ".nbis_075.wsq" : ".nbis_225.wsq"));
                                       std::vector<uint8_t> px;
                                       for (auto _ : st) {
                                         if (!codecs[0].decode(s, px)) return st.SkipWithError("decode failed");
                                         benchmark::DoNotOptimize(px.data());
                                       }
                                       st.counters["bytes"] = double(s.size());
                                       st.counters["PSNR_dB"] = Psnr(p.px, px);
                                       PerMegapixel(st, p);
                                     })
            ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("OpjEncode" + tail).c_str(),
                                   [&p, bpp](benchmark::State& st) {
                                     std::vector<uint8_t> s;
                                     // OpenJPEG is aimed at the size of today's WSQ stream at the
                                     // same rate; the ratio search is set-up, outside the timed
                                     // loop.
                                     codecs[0].encode(p, bpp, s);
                                     const double ratio = OpjRatioFor(p, s.size());
                                     std::vector<uint8_t> out;
                                     for (auto _ : st) {
                                       out = OpjEncode(p, ratio);
                                       benchmark::DoNotOptimize(out.data());
                                     }
                                     st.counters["bytes"] = double(out.size());
                                     st.counters["PSNR_dB"] = Psnr(p.px, OpjDecode(out, p.px.size()));
                                     PerMegapixel(st, p);
                                   })
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("OpjDecode" + tail).c_str(),
                                   [&p, bpp](benchmark::State& st) {
                                     std::vector<uint8_t> s;
                                     codecs[0].encode(p, bpp, s);
                                     // The same size-matched ratio as OpjEncode, encoded once
                                     // before timing so only decoding is measured.
                                     const auto j2k = OpjEncode(p, OpjRatioFor(p, s.size()));
                                     std::vector<uint8_t> px;
                                     for (auto _ : st) {
                                       px = OpjDecode(j2k, p.px.size());
                                       benchmark::DoNotOptimize(px.data());
                                     }
                                     st.counters["bytes"] = double(j2k.size());
                                     PerMegapixel(st, p);
                                   })
          ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Registration must happen before RunSpecifiedBenchmarks, which runs only the benchmarks
  // registered by then.
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
