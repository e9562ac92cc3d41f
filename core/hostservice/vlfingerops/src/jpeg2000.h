// JPEG-2000 images through libvljpeg2k.so (standins/vljpeg2k/vljpeg2k.h), loaded for each
// conversion and freed after it.
//
// Where it is loaded from: the folder in the REG_SZ value BinDir of HKLM
// SOFTWARE\Veltrane\Core (at most 520 bytes read, REG_SZ or REG_EXPAND_SZ, not expanded),
// or, when the key or value is missing or empty, the configured library folder
// (MakeSystemPath). The path is always absolute: a BinDir that is not an absolute folder
// loads nothing. Never a bare file name through a search path.
#pragma once
#include <string>

#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"

namespace vlfingerops {

inline constexpr char16_t kJpeg2000LibraryName[] = u"libvljpeg2k.so";
inline constexpr char16_t kBinDirValue[] = u"BinDir";

// The path the library is loaded from.
std::string Jpeg2000LibraryPath();

// Decompresses a JPEG-2000 image into raw (replaced): the library's raw image with its
// own header. E_POINTER when the library or its entry point cannot be had; a negative
// status of the library is returned as the failure.
HRESULT DecompressJpeg2000(const BYTE* data, DWORD cb, CHeapBlob& raw);

}  // namespace vlfingerops
