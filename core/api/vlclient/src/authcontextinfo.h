// The level-1 information of an authentication context on the wire (one DER sequence:
// user, name type, verified mask, policy-applies value, GUID, policy count, policies)
// and as the client's VL_AUTH_INFO_1 block.
#pragma once
#include <cstdint>

#include "vlclient/auth.h"
#include "vlcommon/cryptblob.h"

namespace vlclient {

struct AuthInfo1 {
  const WCHAR* user = nullptr;
  LONG nameType = 0;
  uint64_t verified = 0;
  ULONG policyApplies = 0;
  GUID guid{};
  ULONG count = 0;
  const uint64_t* policies = nullptr;
};

// Raises the encoding's COM error.
void EncodeAuthInfo1(const AuthInfo1& info, CHeapBlob& out);

// A VL_AUTH_INFO_1 block (VLFPBufferAlloc memory) from the reply bytes; the policy count
// is bounded by the policies the reply holds. NTE_BAD_DATA for a reply that is not the
// sequence, E_OUTOFMEMORY.
HRESULT DecodeAuthInfo1(const BYTE* reply, ULONG size, VL_AUTH_INFO_1** block);

}  // namespace vlclient
