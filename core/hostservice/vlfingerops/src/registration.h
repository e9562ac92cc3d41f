// CVLRegistration: the enrollers of one registration, one per finger 0 to 9, created from
// the host's engine when the set is constructed. An entry stays empty when the engine
// could not be reached or refused an enroller; such a finger answers E_UNEXPECTED.
#pragma once
#include <array>

#include "vlinterfaces/fpengine.h"
#include "vlplatform/comptr.h"

namespace vlfingerops {

class CVLRegistration {
 public:
  static constexpr ULONG kFingers = 10;

  CVLRegistration();
  ~CVLRegistration();
  CVLRegistration(const CVLRegistration&) = delete;
  CVLRegistration& operator=(const CVLRegistration&) = delete;

  // The finger's enroller takes a feature set: its AddToEnrollment result (S_OK once the
  // template is built). E_INVALIDARG for a finger above 9, E_UNEXPECTED without an enroller.
  HRESULT AddToRegister(ULONG finger, VL_BIO_SAMPLE* features);
  // The finger's template (the enroller's GetEnrollmentSample result); after S_OK the
  // enrolment is finished (its collected feature sets dropped). Same checks.
  HRESULT GetEncodedRegTemplate(ULONG finger, VL_BIO_SAMPLE* sample);
  // Starts a new enrolment on every enroller in finger order, dropping the feature sets
  // collected so far for any finger (the engine needs this before it collects).
  void StartEnrollment();
  // The finger's enroller, null for a finger above 9 or without one.
  IVLFPEnroller* GetEnroller(ULONG finger) const { return finger < kFingers ? m_enrollers[finger].Get() : nullptr; }

 private:
  HRESULT Enroller(ULONG finger, IVLFPEnroller*& out) const;

  std::array<vl::ComPtr<IVLFPEnroller>, kFingers> m_enrollers;
};

}  // namespace vlfingerops
