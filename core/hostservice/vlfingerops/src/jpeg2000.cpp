#include "jpeg2000.h"

#include <vector>

#include "vlcommon/regkeys.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vljpeg2k/vljpeg2k.h"
#include "vlplatform/alloc.h"
#include "vlplatform/module.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vlfingerops {

namespace {

constexpr DWORD kBinDirMaxBytes = 520;

// The BinDir folder, "" when the key or the value is missing, not a string or empty.
std::u16string BinDir() {
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kCoreKey, vl::KEY_READ, key) != ERROR_SUCCESS) return {};
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(kBinDirValue, &type, &data) != ERROR_SUCCESS) return {};
  if (type != vl::REG_SZ && type != vl::REG_EXPAND_SZ) return {};
  if (data.size() > kBinDirMaxBytes) data.resize(kBinDirMaxBytes);
  std::u16string dir(data.size() / 2, u'\0');
  for (size_t i = 0; i < dir.size(); ++i) dir[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  const size_t nul = dir.find(u'\0');
  if (nul != std::u16string::npos) dir.resize(nul);
  return dir;
}

}  // namespace

std::string Jpeg2000LibraryPath() {
  std::u16string dir = BinDir();
  if (dir.empty()) return vl::U8(MakeSystemPath(kJpeg2000LibraryName));
  if (dir.back() != u'/') dir += u'/';
  return vl::U8(dir + kJpeg2000LibraryName);
}

HRESULT DecompressJpeg2000(const BYTE* data, DWORD cb, CHeapBlob& raw) {
  VL_TRACE_SCOPE("DecompressJpeg2000");
  raw.Free();
  vl::Module lib;
  const std::string path = Jpeg2000LibraryPath();
  HRESULT hr = vl::LoadModule(path, lib);
  if (FAILED(hr)) {
    _vlScope.Trace(0, "Cannot load %s, 0x%X", path.c_str(), static_cast<unsigned>(hr));
    return E_POINTER;
  }
  auto decompress = reinterpret_cast<PFN_vljpeg2kDecompress>(lib.Proc("vljpeg2kDecompress"));
  if (!lib.Proc("vljpeg2kCompress")) _vlScope.Trace(0, "vljpeg2kCompress is missing");
  if (!decompress) return E_POINTER;

  unsigned char* out = nullptr;
  unsigned int outSize = 0;
  const int status = decompress(data, cb, &out, &outSize);
  if (status < 0) {
    if (out) LocalFree(out);
    return static_cast<HRESULT>(status);
  }
  _vlScope.Trace(0, "Compressed size %d, Uncompressed size %d", static_cast<int>(cb), static_cast<int>(outSize));
  hr = vl::Guard([&] { raw.Set(out ? outSize : 0, out); });
  if (out) LocalFree(out);
  return hr;
}

}  // namespace vlfingerops
