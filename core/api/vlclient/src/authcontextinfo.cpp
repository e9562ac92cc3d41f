/*
 * Converts the level-1 information of an authentication context between the AuthInfo1 view and its
 * wire form, a single ASN sequence of six leading items followed by one item per policy.
 * EncodeAuthInfo1 runs on the server side and appends the items in a fixed order. DecodeAuthInfo1
 * reads them back in the same order into one VLFPBufferAlloc block that holds the VL_AUTH_INFO_1
 * header, the user name and the policy array. The policy count stored in the block is capped at
 * the number of policy items actually present in the sequence.
 */
#include "authcontextinfo.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vlcommon/asn.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"

namespace vlclient {

namespace {

// DecodeAuthInfo1 requires at least this many items, and every item after them counts as a policy.
constexpr DWORD kLeadingItems = 6;  // user, name type, mask, policy-applies, GUID, count

}  // namespace

void EncodeAuthInfo1(const AuthInfo1& info, CHeapBlob& out) {
  CVLAsnSequence seq;
  seq.AddString(info.user).AddInt(info.nameType);
  seq.AddULongLong(info.verified);
  seq.AddInt(static_cast<int32_t>(info.policyApplies)).AddGuid(info.guid).AddULong(info.count);
  // When policies is null, no policy items are written even though count has already been encoded.
  // The decoder's cap then brings the count down to zero.
  for (ULONG i = 0; info.policies && i < info.count; ++i) seq.AddULongLong(info.policies[i]);
  // Encoding failure is raised as an exception, not returned, so callers need an exception frame.
  if (!seq.Encode(out)) vl::ThrowHr(E_OUTOFMEMORY);
}

HRESULT DecodeAuthInfo1(const BYTE* reply, ULONG size, VL_AUTH_INFO_1** block) {
  VL_TRACE_SCOPE("DecodeAuthInfo1");
  *block = nullptr;
  CVLAsnSequence seq;
  // Rejects a null reply, bytes that do not decode, and a sequence shorter than the six leading
  // items. The subtraction on the next line depends on this check to stay non-negative.
  if (!reply || !seq.Decode(reply, size) || seq.Count() < kLeadingItems) return NTE_BAD_DATA;
  std::u16string user;
  int32_t nameType = 0, applies = 0;
  uint32_t count = 0;
  GUID guid{};
  seq.ReadString(user).ReadInt(nameType);
  uint64_t verified = 0;
  seq.ReadULongLong(verified);
  seq.ReadInt(applies).ReadGUID(guid).ReadULong(count);
  _vlScope.Trace(0, "Number of policies in the list is %d", static_cast<int>(count));
  // Only the policies the reply holds.
  count = std::min<uint32_t>(count, seq.Count() - kLeadingItems);

  // The block layout is the header, then the name with its terminator, then the policies. For
  // example, user "ab" with 2 policies needs sizeof(VL_AUTH_INFO_1) + 3 WCHARs + 16 bytes.
  const size_t nameBytes = (user.size() + 1) * sizeof(WCHAR);
  const size_t total = sizeof(VL_AUTH_INFO_1) + nameBytes + sizeof(uint64_t) * count;
  auto* p = static_cast<BYTE*>(_vlfp_allocator::Alloc(total));
  if (!p) return E_OUTOFMEMORY;
  // The block is zeroed so that any byte not written below reads as zero.
  std::memset(p, 0, total);
  auto* info = reinterpret_cast<VL_AUTH_INFO_1*>(p);
  BYTE* name = p + sizeof(VL_AUTH_INFO_1);
  std::memcpy(name, user.c_str(), nameBytes);
  BYTE* policies = name + nameBytes;
  info->auth1_user_name = reinterpret_cast<WCHAR*>(name);
  info->auth1_name_type = nameType;
  info->auth1_verified_credentials = verified;
  info->auth1_policy_applies = static_cast<ULONG>(applies);
  info->auth1_guid = guid;
  info->auth1_policy_count = count;
  // Stored as an address only; the array is written byte-wise.
  std::memcpy(&info->auth1_policies, &policies, sizeof policies);
  // The policies are read as the items that follow the six leading ones, and only the capped count
  // of them. For example, a count field of 10 in an 8-item sequence reads 2.
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t v = 0;
    seq.ReadULongLong(v);
    std::memcpy(policies + i * sizeof v, &v, sizeof v);
  }
  *block = info;
  return S_OK;
}

}  // namespace vlclient
