// CVLOperEvent::Decode on outside bytes (events arrive from other processes); a decoded
// event must encode, decode and encode again to the same bytes. Its deep copy is made
// and encoded too (a copy drops kinds outside 1..11, so its bytes may differ).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vlcommon/operevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  CRYPTOAPI_BLOB in{static_cast<DWORD>(size), const_cast<uint8_t*>(data)};
  CVLOperEvent ev;
  HRESULT hr = ev.Decode(&in);
  if (FAILED(hr)) {
    if (ev.Count() != 0 || ev.Params() != nullptr) std::abort();
    return 0;
  }
  // Copies are deep and independent.
  CVLOperEvent copy(&ev.Header(), ev.Count(), ev.Params());
  CHeapBlob a, b;
  try {
    ev.Encode(&a);
  } catch (const vl::com_error&) {
    return 0;  // a decoded time that cannot be written back
  }
  copy.Encode(&b);
  CVLOperEvent again;
  if (FAILED(again.Decode(&a))) std::abort();
  CHeapBlob c;
  again.Encode(&c);
  if (a.cbData != c.cbData || std::memcmp(a.pbData, c.pbData, a.cbData) != 0) std::abort();
  return 0;
}
