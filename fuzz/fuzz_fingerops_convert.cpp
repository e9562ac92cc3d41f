// The capture operation's sample conversion (ConvertSample) on outside bytes, with the
// real engine, WSQ and JPEG-2000 libraries from the library folder. The first byte picks
// the requested type, the rest is the captured blob as a reader event carries it. Every
// result must be a clean HRESULT, and a raw image that a conversion produces must be a
// valid raw image.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vlfingerops/src/commongettemplateop.h"
#include "vlinterfaces/rawimage.h"
#include "vlplatform/comptr.h"

namespace {

class CFuzzOp : public vlfingerops::CCommonGetTemplateOp {
 public:
  HRESULT Run(LONG requested, const CRYPTOAPI_BLOB& captured) {
    m_requestedType = requested;
    m_sample.Clear();
    m_qualityCode = vlfingerops::kNoQualityCode;
    return ConvertSample(nullptr, captured);
  }
  void SetExtractor(IVLFPExtractor* e) { m_extractor = e; }
  const CVLFPSample& Sample() const { return m_sample; }
};

std::string g_root;

void RemoveRoot() {
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

CFuzzOp* Setup() {
  char tmpl[] = "/tmp/vlfuzzops.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_root = tmpl;
  std::atexit(RemoveRoot);
  setenv("VL_ROOT", g_root.c_str(), 1);
  if (!std::getenv("VL_MODULE_DIR")) setenv("VL_MODULE_DIR", VL_FUZZ_MODULE_DIR, 1);
  const std::string engine = std::string(std::getenv("VL_MODULE_DIR")) + "/libvlmatcher.so";
  void* lib = dlopen(engine.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib) std::abort();
  auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(lib, "DllGetClassObject"));
  vl::ComPtr<IClassFactory> factory;
  vl::ComPtr<IVLFPEngine> e;
  vl::ComPtr<IVLFPExtractor> x;
  if (!get || FAILED(get(CLSID_vlmatcher, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()))) ||
      FAILED(factory->CreateInstance(nullptr, IID_IVLFPEngine, reinterpret_cast<void**>(e.ReleaseAndGetAddressOf()))) ||
      FAILED(e->CreateExtractor(x.ReleaseAndGetAddressOf())))
    std::abort();
  IVLGetTemplateOp* op = nullptr;
  if (FAILED(vl::CreateComInstance<CFuzzOp>(&op))) std::abort();
  auto* raw = static_cast<CFuzzOp*>(op);  // kept for the life of the process
  raw->SetExtractor(x.Get());
  return raw;
}

constexpr LONG kRequested[] = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CFuzzOp* op = Setup();
  if (size < 1 || size > 0xFFFFFFFFu) return 0;
  const LONG requested = kRequested[data[0] % (sizeof kRequested / sizeof kRequested[0])];
  const CRYPTOAPI_BLOB captured{static_cast<DWORD>(size - 1), const_cast<uint8_t*>(data + 1)};
  const HRESULT hr = op->Run(requested, captured);
  if (hr != S_OK && hr != S_FALSE && SUCCEEDED(hr)) std::abort();
  if (hr == S_OK && op->Sample().SampleType == 4 && requested == 4 &&
      !vlimage::RawImageView(op->Sample().Data.pbData, op->Sample().Data.cbData).IsValid())
    std::abort();
  return 0;
}
