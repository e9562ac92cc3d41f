// Huffman table construction (code lengths from frequencies, limited to 16 bits, the
// all-ones code reserved), canonical codes, the decoding tables, and scaled numbers.
#include <cmath>

#include "wsq_internal.h"

namespace vlwsq {

HuffTable BuildTable(const std::array<uint32_t, 256>& counts) {
  constexpr int kSyms = 257;  // 256 is the reserved symbol
  std::array<uint64_t, kSyms> freq{};
  for (int i = 0; i < 256; ++i) freq[i] = counts[i];
  freq[256] = 1;
  std::array<int, kSyms> size{};
  std::array<int, kSyms> others;
  others.fill(-1);
  // The symbols still in the tree, in increasing order (ties go to the larger symbol).
  std::array<int, kSyms> live;
  int nlive = 0;
  for (int i = 0; i < kSyms; ++i)
    if (freq[i]) live[nlive++] = i;
  for (;;) {
    int v1 = -1, v2 = -1, at2 = -1;
    for (int j = 0; j < nlive; ++j)
      if (v1 < 0 || freq[live[j]] <= freq[v1]) v1 = live[j];
    for (int j = 0; j < nlive; ++j)
      if (live[j] != v1 && (v2 < 0 || freq[live[j]] <= freq[v2])) v2 = live[j], at2 = j;
    if (v2 < 0) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    for (int j = at2 + 1; j < nlive; ++j) live[j - 1] = live[j];
    --nlive;
    for (int v = v1;; v = others[v]) {
      ++size[v];
      if (others[v] < 0) {
        others[v] = v2;
        break;
      }
    }
    for (int v = v2; v >= 0; v = others[v]) ++size[v];
  }
  std::array<int, 64> bits{};
  for (int i = 0; i < kSyms; ++i)
    if (size[i]) ++bits[size[i]];
  HuffTable t;
  t.defined = true;
  int top = 63;
  while (top > 0 && bits[top] == 0) --top;
  if (top == 0) return t;  // nothing to code
  for (int i = top; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int i = 16;
  while (bits[i] == 0) --i;
  bits[i] -= 1;  // the reserved code
  for (int l = 1; l <= 16; ++l) t.bits[l - 1] = uint8_t(bits[l]);
  for (int l = 1; l < 64; ++l)
    for (int s = 0; s < 256; ++s)
      if (size[s] == l) t.values.push_back(uint8_t(s));
  return t;
}

HuffCodes MakeCodes(const HuffTable& t) {
  HuffCodes c;
  uint32_t code = 0;
  size_t k = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int n = 0; n < t.bits[l - 1] && k < t.values.size(); ++n, ++k) {
      c.code[t.values[k]] = uint16_t(code++);
      c.size[t.values[k]] = uint8_t(l);
    }
    code <<= 1;
  }
  return c;
}

bool HuffDecoder::Build(const HuffTable& t) {
  int32_t code = 0;
  size_t k = 0;
  for (int l = 1; l <= 16; ++l) {
    valptr[l] = int32_t(k);
    mincode[l] = code;
    code += t.bits[l - 1];
    k += t.bits[l - 1];
    if (code > (int32_t(1) << l)) return false;  // over-full
    maxcode[l] = t.bits[l - 1] ? code - 1 : -1;
    code <<= 1;
  }
  if (k != t.values.size()) return false;
  values = t.values;
  fast.fill(0);
  const HuffCodes c = MakeCodes(t);
  for (uint8_t v : values) {
    int len = c.size[v];
    if (len == 0 || len > kFastBits) continue;
    uint32_t first = uint32_t(c.code[v]) << (kFastBits - len);
    for (uint32_t s = 0; s < (1u << (kFastBits - len)); ++s) fast[first | s] = uint16_t(len << 8 | v);
  }
  return true;
}

double Scaled::value() const {
  double d = double(v);
  for (int i = 0; i < e && d != 0.0; ++i) d /= 10.0;
  return d;
}

Scaled ToScaled(double x, uint32_t maxv) {
  Scaled s;
  if (!(x > 0)) return s;
  double p = 1.0;
  while (s.e < 20 && std::llround(x * p * 10.0) <= int64_t(maxv)) {
    p *= 10.0;
    ++s.e;
  }
  long long v = std::llround(x * p);
  s.v = uint32_t(v > int64_t(maxv) ? maxv : v);
  return s;
}

}  // namespace vlwsq
