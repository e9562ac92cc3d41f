// The transport form of a VARIANT between the client API and its server half: one DER
// SEQUENCE OF ANY.
//   scalar: {vt as a 2-byte unsigned INTEGER, OCTET STRING stream image}; the image is
//           the 2-byte little-endian vt, then 1, 2, 4 or 8 value bytes by type, or for
//           VT_EMPTY, VT_NULL and VT_BSTR a 4-byte byte count (the characters and their
//           terminator; 0 for a null BSTR) and the characters with the terminator.
//   array:  {vt | VT_ARRAY, element count (unsigned INTEGER), then for VT_UI1 one OCTET
//           STRING of all bytes, for any other element type one OCTET STRING per element
//           holding the scalar form of a VT_BSTR variant (BSTR elements), of the element
//           itself (VARIANT elements) or of an empty variant (every other type)}.
//           First dimension only; the reader makes a zero-based array of the count, and
//           elements of other types stay zero.
// Object values (VT_UNKNOWN, VT_DISPATCH, also as array elements) are refused both ways
// with DISP_E_BADVARTYPE: a value never names a class to create. Types without a stream
// image here (VT_DECIMAL, VT_BYREF, unknown types) are refused the same way.
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"
#include "vlplatform/variant.h"

namespace vlclient {

// The encoding of v into out (replaced). DISP_E_BADVARTYPE as above; out is then empty.
HRESULT EncodeVariant(const VARIANT& v, CHeapBlob& out);

// Clears v, then decodes the bytes into it. No bytes give VT_EMPTY and S_OK; malformed
// bytes give E_FAIL, refused types DISP_E_BADVARTYPE, and v is then VT_EMPTY.
HRESULT DecodeVariant(const BYTE* p, ULONG cb, VARIANT* v);

}  // namespace vlclient
