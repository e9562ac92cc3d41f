#include "registration.h"

#include "hostservices.h"
#include "vlcommon/trace.h"

namespace vlfingerops {

CVLRegistration::CVLRegistration() {
  VL_TRACE_SCOPE("CVLRegistration::CVLRegistration");
  _vlScope.Trace(0, "CVLRegistration constructor");
  vl::ComPtr<IVLFPEngine> engine;
  HRESULT hr = HostInterface(engine);
  if (FAILED(hr)) {
    _vlScope.TraceResult("cannot get the engine", hr);
    return;
  }
  for (ULONG finger = 0; finger < kFingers; ++finger) {
    hr = engine->CreateEnroller(m_enrollers[finger].ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      m_enrollers[finger] = nullptr;
      _vlScope.Trace(0, "CreateEnroller for finger %u failed: 0x%X", static_cast<unsigned>(finger),
                     static_cast<unsigned>(hr));
      return;
    }
  }
}

CVLRegistration::~CVLRegistration() {
  VL_TRACE_SCOPE("CVLRegistration::~CVLRegistration");
  _vlScope.Trace(0, "CVLRegistration destructor");
  for (auto& e : m_enrollers) e = nullptr;
}

void CVLRegistration::StartEnrollment() {
  VL_TRACE_SCOPE("CVLRegistration::StartEnrollment");
  for (ULONG finger = 0; finger < kFingers; ++finger) {
    if (!m_enrollers[finger]) continue;
    HRESULT hr = m_enrollers[finger]->StartEnrollment();
    if (FAILED(hr))
      _vlScope.Trace(0, "StartEnrollment of finger %u: 0x%X", static_cast<unsigned>(finger), static_cast<unsigned>(hr));
  }
}

HRESULT CVLRegistration::Enroller(ULONG finger, IVLFPEnroller*& out) const {
  out = nullptr;
  if (finger >= kFingers) return E_INVALIDARG;
  out = m_enrollers[finger].Get();
  return out ? S_OK : E_UNEXPECTED;
}

HRESULT CVLRegistration::AddToRegister(ULONG finger, VL_BIO_SAMPLE* features) {
  VL_TRACE_SCOPE("CVLRegistration::AddToRegister");
  IVLFPEnroller* enroller = nullptr;
  HRESULT hr = Enroller(finger, enroller);
  if (SUCCEEDED(hr)) hr = enroller->AddToEnrollment(features);
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLRegistration::GetEncodedRegTemplate(ULONG finger, VL_BIO_SAMPLE* sample) {
  VL_TRACE_SCOPE("CVLRegistration::GetEncodedRegTemplate");
  IVLFPEnroller* enroller = nullptr;
  HRESULT hr = Enroller(finger, enroller);
  if (SUCCEEDED(hr)) {
    hr = enroller->GetEnrollmentSample(sample);
    if (hr == S_OK) enroller->FinishEnrollment();
  }
  _vlScope.TraceResult("", hr);
  return hr;
}

}  // namespace vlfingerops
