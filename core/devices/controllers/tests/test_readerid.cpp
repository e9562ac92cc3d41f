// Reader identifiers: the parsed VID, PID and REV in the high words, a process-wide
// sequence from 0 in the low bits (this process makes no other identifier).
#include <gtest/gtest.h>

#include "vldevfw/hardwarevendors.h"

TEST(ReaderIdTest, IdsCarryTheDeviceAndASequence) {
  CDeviceStrings rec(u"USB\\VID_147E&PID_2016\\ABC123", u"USB\\VID_147E&PID_2016&REV_0002", nullptr);
  EXPECT_EQ(MakeReaderId(&rec), 0x147E201600020000ull);
  EXPECT_EQ(MakeReaderId(&rec), 0x147E201600020001ull);
  CDeviceStrings unreadable(nullptr, u"vid_zzzzpid_12&xrev_", nullptr);
  EXPECT_EQ(MakeReaderId(&unreadable), 0x0000001200000002ull);
}

// A long-lived host sees more than 0xFFFF arrivals: the sequence wraps in its 16 bits and
// the device bits stay as they are.
TEST(ReaderIdTest, SequenceWrapsInsideItsField) {
  CDeviceStrings rec(u"USB\\VID_147E&PID_2016\\ABC123", u"USB\\VID_147E&PID_2016&REV_0002", nullptr);
  const ULONGLONG first = MakeReaderId(&rec);
  ULONGLONG id = first;
  for (ULONG i = 0; i < 0x10000; ++i) {
    id = MakeReaderId(&rec);
    ASSERT_EQ(id & ~0xFFFFull, 0x147E201600020000ull) << "call " << i;
  }
  EXPECT_EQ(id, first) << "65536 calls later the sequence is where it started";
  EXPECT_EQ(MakeReaderId(nullptr) & ~0xFFFFull, 0u);
}
