// The level-1 information of an authentication context: the reply's encoding and the
// client's VL_AUTH_INFO_1 block built from it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vlclient/src/authcontextinfo.h"
#include "vlcommon/asn.h"
#include "vlplatform/alloc.h"
#include "vlplatform/com.h"

namespace {

constexpr GUID kGuid = vl::GuidLiteral("0D5E3C2A-7B41-4F09-A6E8-31C4B2A9F017");

// Copies auth1_policy_count values out of the block and skips memcpy when the count is zero, so a
// possibly null pointer from either side is never passed to it.
std::vector<uint64_t> Policies(const VL_AUTH_INFO_1& r) {
  std::vector<uint64_t> out(r.auth1_policy_count);
  if (!out.empty()) std::memcpy(out.data(), r.auth1_policies, out.size() * sizeof(uint64_t));
  return out;
}

TEST(AuthInfo1, BlockLayoutOverNameLengthAndPolicyCount) {
  // The name lengths cover an empty name, one character, an odd length and 300 characters, and
  // each is paired with zero, one and three policies.
  for (size_t n : {0u, 1u, 7u, 300u}) {
    for (ULONG k : {0u, 1u, 3u}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " k=" + std::to_string(k));
      std::u16string user(n, u'u');
      std::vector<uint64_t> policies;
      // The shift binds tighter than the bitwise or, so the values are 0x8000000000000001, then
      // 0x3 (the high bit shifts out), then 0x6; the first checks that a top-bit value survives
      // the round trip.
      for (ULONG i = 0; i < k; ++i) policies.push_back(0x8000000000000001ull << i | i);
      vlclient::AuthInfo1 in;
      in.user = user.c_str();
      in.nameType = 3;
      in.verified = 0xFEDCBA9876543210ull;
      in.policyApplies = 1;
      in.guid = kGuid;
      in.count = k;
      in.policies = policies.data();
      CHeapBlob reply;
      vlclient::EncodeAuthInfo1(in, reply);

      VL_AUTH_INFO_1* block = nullptr;
      ASSERT_EQ(vlclient::DecodeAuthInfo1(reply.pbData, reply.cbData, &block), S_OK);
      auto* base = reinterpret_cast<BYTE*>(block);
      // The block is the header followed by the name as 2n bytes, its 2-byte NUL and 8 bytes per
      // policy; for n=7, k=3 that is the header size plus 14+2+24 = 40.
      EXPECT_EQ(vl::TaggedSize(block), sizeof(VL_AUTH_INFO_1) + 2 * n + 2 + 8 * k);
      EXPECT_EQ(reinterpret_cast<BYTE*>(block->auth1_user_name), base + sizeof(VL_AUTH_INFO_1));
      EXPECT_EQ(std::u16string(block->auth1_user_name), user);
      // The policies start right after the name's NUL, also when there are none.
      EXPECT_EQ(reinterpret_cast<BYTE*>(block->auth1_policies), base + sizeof(VL_AUTH_INFO_1) + 2 * n + 2);
      EXPECT_EQ(block->auth1_name_type, 3);
      EXPECT_EQ(block->auth1_verified_credentials, 0xFEDCBA9876543210ull);
      EXPECT_EQ(block->auth1_policy_applies, 1u);
      EXPECT_TRUE(vl::GuidEquals(block->auth1_guid, kGuid));
      EXPECT_EQ(block->auth1_policy_count, k);
      EXPECT_EQ(Policies(*block), policies);
      // Name and policies live inside the one allocation, so a single Free releases the whole
      // block.
      _vlfp_allocator::Free(block);
    }
  }
}

// A reply whose count says more than it holds gives only the policies present.
TEST(AuthInfo1, CountBoundedByTheReply) {
  const uint64_t policies[] = {0x3, 0x5};
  vlclient::AuthInfo1 in;
  in.user = u"alice";
  in.count = 2;
  in.policies = policies;
  CHeapBlob honest;
  vlclient::EncodeAuthInfo1(in, honest);
  // The same items with the count replaced by 1000.
  CVLAsnSequence seq;
  ASSERT_TRUE(seq.Decode(honest.pbData, honest.cbData));
  CVLAsnSequence lying;
  for (DWORD i = 0; i < seq.Count(); ++i) {
    // Item 5 is the one this test rewrites as the count. Every other item is copied in its encoded
    // form, so only the count disagrees with the policies actually present.
    if (i == 5)
      lying.AddULong(1000);
    else
      lying.AddEncoded(seq.Item(i));
  }
  CHeapBlob reply;
  ASSERT_TRUE(lying.Encode(reply));
  VL_AUTH_INFO_1* block = nullptr;
  ASSERT_EQ(vlclient::DecodeAuthInfo1(reply.pbData, reply.cbData, &block), S_OK);
  EXPECT_EQ(block->auth1_policy_count, 2u);
  // "alice" takes 5×2 bytes plus a 2-byte NUL, which is 12. The two policies that are really
  // present take 16.
  EXPECT_EQ(vl::TaggedSize(block), sizeof(VL_AUTH_INFO_1) + 12 + 16);
  EXPECT_EQ(Policies(*block), (std::vector<uint64_t>{0x3, 0x5}));
  _vlfp_allocator::Free(block);
}

TEST(AuthInfo1, MalformedRepliesAreRefused) {
  CVLAsnSequence shortSeq;
  // A sequence of only two items, far fewer than an encoded AuthInfo1 carries.
  shortSeq.AddString(u"alice").AddInt(3);
  CHeapBlob tooShort;
  ASSERT_TRUE(shortSeq.Encode(tooShort));
  const BYTE notDer[] = {0x30, 0x85, 0x01};
  const BYTE octets[] = {0x04, 0x01, 0x00};
  struct Case {
    const BYTE* p;
    ULONG n;
  } cases[] = {{nullptr, 0}, {notDer, sizeof notDer}, {octets, sizeof octets}, {tooShort.pbData, tooShort.cbData}};
  for (const Case& c : cases) {
    // Starting from a non-null value shows that the decoder writes nullptr on failure and does not
    // just leave the out-parameter untouched.
    VL_AUTH_INFO_1* block = reinterpret_cast<VL_AUTH_INFO_1*>(1);
    EXPECT_EQ(vlclient::DecodeAuthInfo1(c.p, c.n, &block), NTE_BAD_DATA);
    EXPECT_EQ(block, nullptr);
  }
}

}  // namespace
