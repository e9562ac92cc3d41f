// The exports of libvlactivid.so, the wrapper of the Seos card SDK (C linkage). Callers
// load the library by name and bind these with dlsym. VLActivIdInit before any card call;
// the card calls answer E_FAIL before a successful VLActivIdInit and after VLActivIdTerm.
//
// VLActivIdGetData: in, a SeosData exchange record; on success the blob is replaced by a
// new CoTaskMemAlloc buffer (the caller frees it with CoTaskMemFree, and still owns and
// frees the buffer it passed in); on failure the blob is left as it was.
// VLActivIdPutData only reads the blob.
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"

using DATA_BLOB = CRYPTOAPI_BLOB;

extern "C" {
HRESULT VLActivIdInit();
void VLActivIdTerm();
HRESULT VLActivIdAnalyzeCard(const WCHAR* reader);
HRESULT VLActivIdGetData(DATA_BLOB* pdbOutData);
HRESULT VLActivIdPutData(DATA_BLOB* pdbOutData);
}

using PFN_VLActivIdInit = HRESULT (*)();
using PFN_VLActivIdTerm = void (*)();
using PFN_VLActivIdAnalyzeCard = HRESULT (*)(const WCHAR*);
using PFN_VLActivIdGetData = HRESULT (*)(DATA_BLOB*);
using PFN_VLActivIdPutData = HRESULT (*)(DATA_BLOB*);
