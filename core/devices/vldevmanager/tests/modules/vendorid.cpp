// The number and class of one build of the test vendor (VLTEST_VENDOR_ID 1, 2 or 3).
#include "testvendor.h"

namespace vltestvendor {
extern const int kId = VLTEST_VENDOR_ID;
extern const CLSID kClsid = VLTEST_VENDOR_ID == 1   ? CLSID_TestVendor1
                            : VLTEST_VENDOR_ID == 2 ? CLSID_TestVendor2
                                                    : CLSID_TestVendor3;
}  // namespace vltestvendor
