// Sample scrambling: the obfuscation container's cipher in 64-bit cipher feedback, keyed
// by the installation's sample protection key (16 key bytes, then the 8-byte starting
// value), a random value kept in the machine setting SampleProtectionKey beside the
// feature-set key, readable by every component that scrambles or restores samples.
#include <cstring>

#include "vlcommon/obfuscate.h"
#include "vlcommon/records.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"

namespace {

void Scramble(VL_BIO_SAMPLE& s, bool restore) {
  if (!s.Data.pbData) return;
  if (s.Data.cbData == 0) {
    CoTaskMemFree(s.Data.pbData);
    s.Data.pbData = nullptr;
    return;
  }
  std::vector<uint8_t> v = vl::MachineRandomValue(false, vl::kSampleProtectionValue, 24);
  vl::VlCipherKey key{};
  for (int i = 0; i < 4; ++i)
    key.k[i] = uint32_t(v[4 * i]) | uint32_t(v[4 * i + 1]) << 8 | uint32_t(v[4 * i + 2]) << 16 | uint32_t(v[4 * i + 3]) << 24;
  uint8_t iv[8];
  std::memcpy(iv, v.data() + 16, 8);
  vl::SecureWipe(v.data(), v.size());

  auto* n = static_cast<BYTE*>(CoTaskMemAlloc(s.Data.cbData));
  if (!n) {
    vl::TaggedFree(vl::AllocTag::CoTaskMem, s.Data.pbData, true);
    s.Data.pbData = nullptr;
    s.Data.cbData = 0;
    vl::SecureWipe(&key, sizeof key);
    vl::ThrowHr(E_OUTOFMEMORY);
  }
  std::memcpy(n, s.Data.pbData, s.Data.cbData);
  vl::CipherFeedback(key, iv, n, s.Data.cbData, restore);
  vl::SecureWipe(&key, sizeof key);
  vl::SecureWipe(iv, sizeof iv);
  vl::TaggedFree(vl::AllocTag::CoTaskMem, s.Data.pbData, true);
  s.Data.pbData = n;
}

}  // namespace

void CVLBioSample::Protect() {
  VL_TRACE_SCOPE("CVLBioSample::Protect");
  Scramble(*this, false);
}

void CVLBioSample::Unprotect() {
  VL_TRACE_SCOPE("CVLBioSample::Unprotect");
  Scramble(*this, true);
}
