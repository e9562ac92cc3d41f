#include <gtest/gtest.h>

#include "vlplatform/security.h"
#include "vlplatform/token.h"

using namespace vl::sec;

namespace {

SecurityDescriptor Sd(const char* sddl) {
  SecurityDescriptor sd;
  EXPECT_EQ(SecurityDescriptor::FromSddl(std::string_view(sddl), sd), ERROR_SUCCESS) << sddl;
  return sd;
}

const GenericMapping kMap{0x9, 0x1B, 0x20000, 0xF0000};

}  // namespace

TEST(Descriptor, SddlRoundTripAndAbbreviations) {
  const char* launch = "O:BAG:BAD:(A;;CCDCLCSWRP;;;SY)(A;;CCDCLCSWRP;;;BA)(A;;CCSW;;;WD)(A;;CCDCLCSWRP;;;IU)";
  SecurityDescriptor sd = Sd(launch);
  EXPECT_EQ(sd.owner, wk::Administrators());
  ASSERT_TRUE(sd.dacl.has_value());
  ASSERT_EQ(sd.dacl->size(), 4u);
  EXPECT_EQ((*sd.dacl)[0].mask, 0x1Fu);
  EXPECT_EQ((*sd.dacl)[2].mask, 0x9u);
  EXPECT_EQ((*sd.dacl)[3].sid, wk::Interactive());
  EXPECT_EQ(sd.ToSddl(), launch);

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)(A;OICI;KR;;;BU)", "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)(A;OICI;KR;;;BU)"},
      {"D:(A;;GA;;;WD)", "D:(A;;GA;;;WD)"},
      {"D:(D;;0x2;;;S-1-5-21-1-2-3-1000)(A;;0x1f0003;;;WD)", "D:(D;;DC;;;S-1-5-21-1-2-3-1000)(A;;0x1f0003;;;WD)"},
      {"O:SYD:", "O:SYD:"},
      {"O:SY", "O:SYD:NO_ACCESS_CONTROL"},
      {"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL"},
      {"D:AI(A;ID;FA;;;PS)S:(ML;;NW;;;LW)", "D:AI(A;ID;FA;;;PS)S:(ML;;NW;;;LW)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sd(c.in).ToSddl(), c.out) << c.in;

  for (const char* bad : {"X:SY", "O:XX", "D:(A;;GA;;;WD", "D:(Q;;GA;;;WD)", "D:(A;;ZZ;;;WD)", "D:(A;XX;GA;;;WD)",
                          "D:(A;;GA;;;WD)D:(A;;GA;;;WD)", "D:(A;;GA;{0};;WD)", "D:NO_ACCESS_CONTROL(A;;GA;;;WD)",
                          "D:(ML;;NW;;;LW)", "O:SYO:BA"}) {
    SecurityDescriptor sd;
    EXPECT_EQ(SecurityDescriptor::FromSddl(std::string_view(bad), sd), ERROR_INVALID_PARAMETER) << bad;
  }
}

TEST(Descriptor, SelfRelativeForm) {
  SecurityDescriptor sd = Sd("O:SYG:BAD:P(A;;GA;;;WD)(D;OI;0x2;;;S-1-22-2-100)S:(ML;;NW;;;HI)");
  std::vector<uint8_t> b = sd.ToSelfRelative();
  ASSERT_GE(b.size(), 20u);
  EXPECT_EQ(b[0], 1);
  uint16_t control = static_cast<uint16_t>(b[2] | (b[3] << 8));
  EXPECT_EQ(control, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_SACL_PRESENT | SE_DACL_PROTECTED);
  // SACL first, then the DACL, owner and group.
  EXPECT_EQ(b[12], 20);
  size_t dacl = b[16];
  EXPECT_EQ(b[dacl], 2);      // ACL revision
  EXPECT_EQ(b[dacl + 4], 2);  // two entries
  EXPECT_EQ(b[dacl + 8], ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(b[dacl + 10], 20);  // ACE size with S-1-1-0
  EXPECT_EQ(b[dacl + 15], 0x10);  // GENERIC_ALL, high byte

  SecurityDescriptor back;
  ASSERT_EQ(SecurityDescriptor::FromSelfRelative(b.data(), b.size(), back), ERROR_SUCCESS);
  EXPECT_EQ(back, sd);

  // A null DACL and an empty one stay distinct.
  for (const char* s : {"O:SY", "O:SYD:"}) {
    SecurityDescriptor in = Sd(s), out;
    auto bin = in.ToSelfRelative();
    ASSERT_EQ(SecurityDescriptor::FromSelfRelative(bin.data(), bin.size(), out), ERROR_SUCCESS);
    EXPECT_EQ(out.dacl.has_value(), in.dacl.has_value()) << s;
  }

  // Every truncation and some corruptions are refused, never read past the end.
  for (size_t n = 0; n < b.size(); ++n) {
    SecurityDescriptor x;
    EXPECT_NE(SecurityDescriptor::FromSelfRelative(b.data(), n, x), ERROR_SUCCESS) << n;
  }
  auto corrupt = b;
  corrupt[dacl + 10] = 0xF0;  // ACE larger than its ACL
  SecurityDescriptor x;
  EXPECT_EQ(SecurityDescriptor::FromSelfRelative(corrupt.data(), corrupt.size(), x), ERROR_INVALID_ACL);
  corrupt = b;
  corrupt[4] = 0xFF;  // owner offset outside
  EXPECT_EQ(SecurityDescriptor::FromSelfRelative(corrupt.data(), corrupt.size(), x), ERROR_INVALID_SECURITY_DESCR);
  corrupt = b;
  corrupt[3] = 0;  // not self-relative
  EXPECT_EQ(SecurityDescriptor::FromSelfRelative(corrupt.data(), corrupt.size(), x), ERROR_INVALID_SECURITY_DESCR);
}

TEST(Descriptor, Inheritance) {
  Sid owner = *Sid::Parse(std::string_view("S-1-5-21-1-2-3-1000"));
  Sid group = wk::UnixGroup(1000);
  SecurityDescriptor parent = Sd("D:(A;OICI;GA;;;SY)(A;OI;GR;;;CO)(A;CI;KR;;;BU)(A;;GA;;;WD)(A;CINP;0x1;;;AU)");
  SecurityDescriptor child = Sd("D:(D;;0x2;;;BU)");

  SecurityDescriptor obj = InheritDescriptor(parent, child, false, owner, group, kMap);
  EXPECT_EQ(obj.ToSddl(), "O:S-1-5-21-1-2-3-1000G:S-1-22-2-1000D:AI(D;;DC;;;BU)(A;ID;SDRCWDWO;;;SY)(A;ID;CCSW;;;"
                          "S-1-5-21-1-2-3-1000)");

  SecurityDescriptor key = InheritDescriptor(parent, child, true, owner, group, kMap);
  EXPECT_EQ(key.ToSddl(), "O:S-1-5-21-1-2-3-1000G:S-1-22-2-1000D:AI(D;;DC;;;BU)(A;OICIID;SDRCWDWO;;;SY)"
                          "(A;OIIOID;CCSW;;;S-1-5-21-1-2-3-1000)(A;CIID;KR;;;BU)(A;ID;CC;;;AU)");

  // A protected child takes nothing.
  SecurityDescriptor prot = InheritDescriptor(parent, Sd("D:P(A;;0x1;;;SY)"), true, owner, group, kMap);
  EXPECT_EQ(prot.ToSddl(), "O:S-1-5-21-1-2-3-1000G:S-1-22-2-1000D:P(A;;CC;;;SY)");

  // Inherit-only entries do not apply to the container itself.
  Token user;
  user.user = owner;
  user.groups = {wk::Everyone()};
  EXPECT_EQ(AccessCheck(key, user, 0x1, kMap).status, ERROR_ACCESS_DENIED);  // OIIO entry skipped
  EXPECT_EQ(AccessCheck(obj, user, 0x1, kMap).status, ERROR_SUCCESS);
}

TEST(Descriptor, MaximumAllowedAndGenericMapping) {
  EXPECT_EQ(MapGenericMask(GENERIC_READ | GENERIC_WRITE | 0x100, kMap), 0x11Bu);
  EXPECT_EQ(MapGenericMask(GENERIC_ALL, kMap), 0xF0000u);
  Token user;
  user.user = *Sid::Parse(std::string_view("S-1-5-21-1-2-3-1000"));
  user.groups = {wk::Everyone()};
  auto r = AccessCheck(Sd("D:(D;;0x8;;;WD)(A;;0xF;;;WD)"), user, MAXIMUM_ALLOWED, kMap);
  EXPECT_EQ(r.status, ERROR_SUCCESS);
  EXPECT_EQ(r.granted, 0x7u);
  EXPECT_EQ(AccessCheck(Sd("D:"), user, MAXIMUM_ALLOWED, kMap).status, ERROR_ACCESS_DENIED);
  EXPECT_EQ(AccessCheck(Sd("D:(A;;0xF;;;WD)"), user, 0, kMap).status, ERROR_ACCESS_DENIED);
  // The owner may always read and change the descriptor.
  auto own = Sd("O:S-1-5-21-1-2-3-1000D:");
  EXPECT_EQ(AccessCheck(own, user, READ_CONTROL | WRITE_DAC, kMap).status, ERROR_SUCCESS);
  EXPECT_EQ(AccessCheck(own, user, 0x1, kMap).status, ERROR_ACCESS_DENIED);
}
