// WSQ images through the WSQ library libvlfeatlib.so (standins/vlfeatlib/vlfeatlib.h).
//
// The library is loaded at first use by its absolute path in the configured library
// folder (MakeSystemPath), once per process under a lock, and kept loaded; each entry
// point is looked up by name on every call. A failed load or lookup gives the loader's
// HRESULT (0x8007007E, 0x8007007F).
//
// A compression run is per thread and lives in one CVLWSQCompression: Start begins it
// (start, bit rate 100), the destructor or Finish ends it, also after a failed step.
// Failures the library reports are 0x8007054F; an empty result is E_UNEXPECTED.
//
// Compress takes a raw image (checked view) and passes the library its pixels with the
// rows zero-padded to the 32-bit stride, from a copy: pixel bytes = height x ((width x
// bits + 31) / 32) x 4, never more than the image holds behind it. Only 8 bits per pixel
// are accepted (the raw image layout); another value in word 20 is E_INVALIDARG.
// Expand takes a WSQ image (checked header) and expands the stream from its offset word
// to its total size into unpadded rows.
// Both results carry a new header (samplelayout.h, DerivedImageHeader).
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"

namespace vlfingerops {

inline constexpr char16_t kWsqLibraryName[] = u"libvlfeatlib.so";
inline constexpr int kWsqBitRate = 100;

class CVLWSQCompression {
 public:
  CVLWSQCompression() = default;
  ~CVLWSQCompression() { Finish(); }
  CVLWSQCompression(const CVLWSQCompression&) = delete;
  CVLWSQCompression& operator=(const CVLWSQCompression&) = delete;

  HRESULT Start();
  // Ends the run when one was started; the library's answer is not used.
  void Finish();
  // out receives header and WSQ stream (replaced).
  HRESULT Compress(const BYTE* rawImage, DWORD cb, CHeapBlob& out);
  // out receives header and pixels (replaced).
  HRESULT Expand(const BYTE* wsqImage, DWORD cb, CHeapBlob& out);

 private:
  HRESULT FetchResult(DWORD reserve, CHeapBlob& out, DWORD& length);
  bool m_started = false;
};

// The library's entry point by name: S_OK, or the load or lookup error.
HRESULT WsqProc(const char* name, void** proc);

}  // namespace vlfingerops
