// The record decoders and the obfuscation container reader on outside bytes. A record
// that decodes must encode again.
#include <cstdint>
#include <cstdlib>

#include "vlcommon/obfuscate.h"
#include "vlcommon/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  CRYPTOAPI_BLOB in{static_cast<DWORD>(size), const_cast<uint8_t*>(data)};
  try {
    CPersistentBlob p;
    if (SUCCEEDED(p.Decode(&in))) {
      CHeapBlob e;
      p.Encode(e);
      CPersistentBlob q;
      if (FAILED(q.Decode(&e)) || q.dwVersion != p.dwVersion || q.Data.cbData != p.Data.cbData) std::abort();
    } else if (p.pwszName || p.pwszOwner || p.Data.pbData || p.dwVersion) {
      std::abort();  // a failure leaves nothing behind
    }
    CVLBioSample s;
    if (SUCCEEDED(s.Decode(&in))) {
      CHeapBlob e;
      s.Encode(e);
    }
    CVLCredential c;
    if (SUCCEEDED(c.Decode(&in))) {
      CHeapBlob e;
      c.Encode(e);
    }
    CVLFPSample f;
    (void)f.Decode(&in);
    CBIDataObjectInfo h(&in);
    CVLAIObjectInfo ai(&in);
    VL_SECRET_INFO si;
    if (DecodeSecretInfo(si, &in) && si.szName[VL_SECRET_NAME_CHARS - 1] != 0) std::abort();
  } catch (const vl::com_error&) {
    std::abort();  // decoders report failures as results, never by throwing
  }
  CHeapBlob blob(static_cast<DWORD>(size), data);
  try {
    blob.Deobfuscate(GUID{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}});
  } catch (const vl::com_error& e) {
    if (e.Error() != NTE_BAD_DATA) std::abort();
  }
  return 0;
}
