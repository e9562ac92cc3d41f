/*
 * Compresses raw fingerprint images to WSQ and expands WSQ images back to raw, by calling a
 * feature library that is loaded at first use. The library is loaded once per process under a
 * lock, and each entry point is looked up by name whenever it is used. A CVLWSQCompression session
 * must succeed in Start before Compress or Expand, which otherwise return E_UNEXPECTED. Both feed
 * the library and then FetchImage, which asks the library for its output size and puts a header
 * derived from the source image in front of the bytes. CompressWsqImage and ExpandWsqImage each
 * run one session.
 */
#include "wsqcompression.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "samplelayout.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlfeatlib/vlfeatlib.h"
#include "vlplatform/module.h"
#include "vlplatform/text.h"

namespace vlfingerops {

namespace {

constexpr DWORD kErrorInternalError = 1359;  // ERROR_INTERNAL_ERROR
// Every nonzero return from a library function is reported as this one result.
constexpr HRESULT kWsqFailure = HRESULT_FROM_WIN32(kErrorInternalError);  // 0x8007054F

struct WsqLibrary {
  std::mutex lock;
  vl::Module module;
  HRESULT loadResult = S_OK;
};

WsqLibrary& Library() {
  // A function-local static, so all sessions in the process share one module, lock and load
  // result.
  static WsqLibrary lib;
  return lib;
}

template <class Fn>
HRESULT Bind(const char* name, Fn& fn) {
  void* p = nullptr;
  HRESULT hr = WsqProc(name, &p);
  // fn is assigned even when the lookup fails, in which case it is null.
  fn = reinterpret_cast<Fn>(p);
  return hr;
}

}  // namespace

HRESULT WsqProc(const char* name, void** proc) {
  *proc = nullptr;
  WsqLibrary& lib = Library();
  {
    std::lock_guard<std::mutex> g(lib.lock);
    // Checking and loading under the lock means that concurrent first uses load the module only
    // once.
    if (!lib.module) {
      // A failed load is tried again at the next use.
      lib.loadResult = vl::LoadModule(vl::U8(MakeSystemPath(kWsqLibraryName)), lib.module, vl::kModuleResident);
      if (FAILED(lib.loadResult)) return lib.loadResult;
    }
  }
  return lib.module.GetProc(name, proc);
}

HRESULT CVLWSQCompression::Start() {
  VL_TRACE_SCOPE("CVLWSQCompression::Start");
  // Any previous session is finished first, so calling Start again begins a fresh one.
  Finish();
  PFN_vlfeatlib_start_compression start = nullptr;
  PFN_vlfeatlib_set_wsq_bitrate rate = nullptr;
  HRESULT hr = Bind("vlfeatlib_start_compression", start);
  if (SUCCEEDED(hr)) hr = Bind("vlfeatlib_set_wsq_bitrate", rate);
  if (FAILED(hr)) {
    _vlScope.TraceResult("bind", hr);
    return hr;
  }
  if (start() != 0) return kWsqFailure;
  m_started = true;
  // A failure to set the bit rate finishes the session that was just started, so Start never
  // leaves a session half set up.
  if (rate(kWsqBitRate, 0) != 0) {
    Finish();
    return kWsqFailure;
  }
  return S_OK;
}

void CVLWSQCompression::Finish() {
  if (!m_started) return;
  // m_started is cleared before the library call, so a second Finish does nothing.
  m_started = false;
  PFN_vlfeatlib_finish_compression finish = nullptr;
  if (SUCCEEDED(Bind("vlfeatlib_finish_compression", finish))) finish();
}

HRESULT CVLWSQCompression::FetchImage(const VL_IMAGE_HEADER& source, CHeapBlob& out) {
  PFN_vlfeatlib_get_processed_data get = nullptr;
  HRESULT hr = Bind("vlfeatlib_get_processed_data", get);
  if (FAILED(hr)) return hr;
  unsigned int n = 0;
  get(nullptr, &n);
  if (n == 0) return E_UNEXPECTED;
  if (static_cast<uint64_t>(n) + vlimage::kHeaderSize > 0xFFFFFFFFull) return E_OUTOFMEMORY;
  std::vector<BYTE> buffer(vlimage::kHeaderSize + static_cast<size_t>(n));
  unsigned int got = n;
  // The library must report between 1 and n bytes. The header then records got, the actual size,
  // not n.
  if (get(buffer.data() + vlimage::kHeaderSize, &got) != 0 || got == 0 || got > n) return kWsqFailure;
  const VL_IMAGE_HEADER h = DerivedImageHeader(source, got);
  std::memcpy(buffer.data(), &h, sizeof h);
  out.Set(vlimage::kHeaderSize + got, buffer.data());
  return S_OK;
}

HRESULT CVLWSQCompression::Compress(const BYTE* rawImage, DWORD cb, CHeapBlob& out) {
  VL_TRACE_SCOPE("CVLWSQCompression::Compress");
  if (!m_started) return E_UNEXPECTED;
  vlimage::RawImageView view;
  HRESULT hr = CheckRawImage(rawImage, cb, view);
  if (FAILED(hr)) return hr;
  const VL_IMAGE_HEADER& h = view.Header();
  // Only 8 bits per pixel are accepted. The stride rounds each row up to whole 32-bit words: a
  // width of 250 gives (2000+31)/32*4 = 252 bytes.
  const uint32_t bits = h.FormatWords[2];  // word 20
  if (bits != 8) return E_INVALIDARG;
  const uint64_t stride = (static_cast<uint64_t>(h.Width) * bits + 31) / 32 * 4;
  const uint64_t pixelBytes = static_cast<uint64_t>(h.Height) * stride;
  if (pixelBytes > 0xFFFFFFFFull) return E_INVALIDARG;

  std::vector<BYTE> padded(static_cast<size_t>(pixelBytes), 0);
  // Source rows are read as tightly packed Width-byte rows and copied into the padded rows, whose
  // tail bytes stay zero.
  for (uint32_t y = 0; y < h.Height; ++y)
    std::memcpy(padded.data() + y * stride, view.Pixels() + static_cast<size_t>(y) * h.Width, h.Width);

  PFN_vlfeatlib_compress_raw compress = nullptr;
  hr = Bind("vlfeatlib_compress_raw", compress);
  if (FAILED(hr)) return hr;
  if (compress(padded.empty() ? nullptr : padded.data(), static_cast<unsigned>(pixelBytes), static_cast<int>(h.Width),
               static_cast<int>(h.Height), static_cast<int>(h.FormatWords[0]), static_cast<int>(bits), 1) != 0)
    return kWsqFailure;
  return FetchImage(h, out);
}

HRESULT CVLWSQCompression::Expand(const BYTE* wsqImage, DWORD cb, CHeapBlob& out) {
  VL_TRACE_SCOPE("CVLWSQCompression::Expand");
  if (!m_started) return E_UNEXPECTED;
  VL_IMAGE_HEADER h;
  HRESULT hr = CheckWsqImage(wsqImage, cb, h);
  if (FAILED(hr)) return hr;
  _vlScope.Trace(0, "Gor compress image, size %d", static_cast<int>(h.TotalSize));

  PFN_vlfeatlib_expand_raw expand = nullptr;
  hr = Bind("vlfeatlib_expand_raw", expand);
  if (FAILED(hr)) return hr;
  int width = 0, height = 0, depth = 0, ppi = 0;
  // Only the bytes after the header's pixel offset are handed to the library.
  if (expand(wsqImage + h.PixelOffset, h.TotalSize - h.PixelOffset, 1, &width, &height, &depth, &ppi) != 0)
    return kWsqFailure;
  return FetchImage(h, out);
}

HRESULT CompressWsqImage(const BYTE* rawImage, DWORD cb, CHeapBlob& out) {
  CVLWSQCompression run;
  HRESULT hr = run.Start();
  return SUCCEEDED(hr) ? run.Compress(rawImage, cb, out) : hr;
}

HRESULT ExpandWsqImage(const BYTE* wsqImage, DWORD cb, CHeapBlob& out) {
  CVLWSQCompression run;
  HRESULT hr = run.Start();
  return SUCCEEDED(hr) ? run.Expand(wsqImage, cb, out) : hr;
}

}  // namespace vlfingerops
