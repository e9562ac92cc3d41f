// Image quality from ridge clarity over the print; feature quality and acceptance from the
// print area and minutia count against the mode's minimum.
#include "extractortuning.h"
#include "pipeline.h"

namespace vlfeatx {

using namespace tuning;

Quality Judge(const Fields& f, int minutiae, int mode) {
  Quality q;
  q.image = 4;
  if (f.foregroundPixels > 0)
    for (int i = 0; i < 4; ++i)
      if (f.meanCoherence >= kQualityCoherence[i]) { q.image = i; break; }
  if (f.foregroundPixels < kMinUsableArea || minutiae < kMinUsableMinutiae) {
    q.feature = 1;
    return q;
  }
  int area = kAreaComplete, count = kMinutiaeComplete;
  if (mode == 2) area = kAreaVerify, count = kMinutiaeVerify;
  if (mode == 4) area = kAreaPartial, count = kMinutiaePartial;
  if (f.foregroundPixels < area || minutiae < count) {
    q.feature = 2;
    return q;
  }
  q.ok = true;
  q.partial = mode == 4 && (f.foregroundPixels < kAreaComplete || minutiae < kMinutiaeComplete);
  q.feature = q.image >= 3 ? 4 : 0;
  return q;
}

}  // namespace vlfeatx
