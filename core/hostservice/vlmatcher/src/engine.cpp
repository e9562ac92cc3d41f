/*
 * Exposes toolkit extractor, matcher, enroller and identificatore classes as COM objects that the
 * Cvlmatcher engine creates. Each method opens a trace scope, checks pointers where it does, often
 * holds the object's recursive mutex, and runs the toolkit call through Boundary, which turns
 * exceptions into HRESULTs and traces failures. Creation goes through CreateJob, or
 * CreateMatcher's own path, and reports any construction failure as E_OUTOFMEMORY. FinalConstruct
 * of each wrapper initialises its toolkit base through Construct. Matchers from one engine share
 * one CVLMatchThreads object, made by the first CreateMatcher.
 */
#include "engine.h"

#include <mutex>

#include "vlcommon/trace.h"

namespace vlmatcher {

namespace {

using ObjectLock = std::lock_guard<std::recursive_mutex>;

// A method body: delayed-import failures, COM errors and other exceptions as HRESULTs;
// the result traced.
template <class F>
HRESULT Boundary(VLTraceNS::CTraceScope& scope, F&& f) {
  // Callers pass both lambdas that return nothing and lambdas that return an HRESULT. Only a
  // failed result is traced, with an empty message, so successful calls add no result line.
  HRESULT hr = LibHelper::SafeCall(std::forward<F>(f));
  if (FAILED(hr)) scope.TraceResult("", hr);
  return hr;
}

// Wrapper construction inside FinalConstruct: any failure is reported as a failure of
// its own, which the engine turns into E_OUTOFMEMORY.
template <class F>
HRESULT Construct(const char* name, F&& f) {
  // The scope is named after the FinalConstruct being run, so a failure trace shows which wrapper
  // failed.
  VL_TRACE_SCOPE(name);
  return Boundary(_vlScope, std::forward<F>(f));
}

template <class T, class I>
HRESULT CreateJob(std::recursive_mutex& lock, I** out, const char* name) {
  VL_TRACE_SCOPE(name);
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  ObjectLock l(lock);
  HRESULT hr = vl::CreateComInstance<T>(nullptr, vl::IidOf<I>(), reinterpret_cast<void**>(out));
  if (FAILED(hr)) {
    _vlScope.TraceResult("Construction failed", hr);
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

// ---- Engine ---------------------------------------------------------------------------

HRESULT Cvlmatcher::GetEngineInfo(VLEngineInfo* info) {
  VL_TRACE_SCOPE("Cvlmatcher::GetEngineInfo");
  if (!info) return E_INVALIDARG;
  // Fixed values; no toolkit call is made.
  info->BioType = VL_BIO_TYPE_FINGERPRINT;
  info->VendorID = VL_BIO_FORMAT_OWNER;
  info->Reserved = 0;
  return S_OK;
}

HRESULT Cvlmatcher::CreateExtractor(IVLFPExtractor** extractor) {
  return CreateJob<CVLFPExtractorVL>(m_critsec, extractor, "Cvlmatcher::CreateExtractor");
}

HRESULT Cvlmatcher::CreateMatcher(IVLFPMatcher** matcher) {
  VL_TRACE_SCOPE("Cvlmatcher::CreateMatcher");
  if (!matcher) return E_INVALIDARG;
  *matcher = nullptr;
  ObjectLock l(m_critsec);
  HRESULT hr = S_OK;
  // The thread object is created once, under the lock, so concurrent first calls make only one,
  // and every later matcher shares it.
  if (!m_matchThreads)
    hr = LibHelper::SafeCall([&] { m_matchThreads = std::make_shared<ToolkitEngine::CVLMatchThreads>(); });
  vl::ComObject<CVLFPMatcherVL>* p = nullptr;
  // The engine keeps its own shared_ptr, and the new matcher receives one that refers to the same
  // object.
  if (SUCCEEDED(hr)) hr = vl::ComObject<CVLFPMatcherVL>::CreateInstance(&p, m_matchThreads);
  if (SUCCEEDED(hr)) {
    // The extra reference keeps the object alive across QueryInterface. If that call fails,
    // Release drops the last reference and nothing is left for the caller to free.
    p->AddRef();
    hr = p->QueryInterface(vl::IidOf<IVLFPMatcher>(), reinterpret_cast<void**>(matcher));
    p->Release();
  }
  if (FAILED(hr)) {
    _vlScope.TraceResult("Construction failed", hr);
    *matcher = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT Cvlmatcher::CreateEnroller(IVLFPEnroller** enroller) {
  return CreateJob<CVLFPEnrollerVL>(m_critsec, enroller, "Cvlmatcher::CreateEnroller");
}

HRESULT Cvlmatcher::CreateIdentificatore(IVLFPIdentificatore** identificatore) {
  return CreateJob<CVLFPIdentificatoreVL>(m_critsec, identificatore, "Cvlmatcher::CreateIdentificatore");
}

// ---- Extractor ------------------------------------------------------------------------

HRESULT CVLFPExtractorVL::FinalConstruct() {
  return Construct("CVLFPExtractorVL::FinalConstruct", [&] { Init(); });
}

HRESULT CVLFPExtractorVL::Extract(VL_BIO_SAMPLE* image, LONG purpose, VLExtractQuality* quality,
                                  VL_BIO_SAMPLE* features) {
  VL_TRACE_SCOPE("CVLFPExtractorVL::Extract");
  ObjectLock l(m_critsec);
  return Boundary(_vlScope, [&] { return CToolkitExtractor::Extract(image, purpose, quality, features); });
}

// ---- Matcher --------------------------------------------------------------------------

HRESULT CVLFPMatcherVL::FinalConstruct() {
  // Moves the shared thread pointer given at creation into the toolkit Init, which leaves
  // m_threads empty afterwards.
  return Construct("CVLFPMatcherVL::FinalConstruct", [&] { Init(std::move(m_threads)); });
}

HRESULT CVLFPMatcherVL::SetSecurityLevel(LONG falseAcceptRate) {
  VL_TRACE_SCOPE_L("CVLFPMatcherVL::SetSecurityLevel", 10);
  ObjectLock l(m_critsec);
  return Boundary(_vlScope, [&] {
    // Anything the toolkit call returns is not used; the result is S_OK unless the call throws.
    CToolkitMatcher::SetSecurityLevel(falseAcceptRate);
    return S_OK;
  });
}

HRESULT CVLFPMatcherVL::Match(VL_BIO_SAMPLE* first, VL_BIO_SAMPLE* second, LONG* score, LONG* matched) {
  VL_TRACE_SCOPE_L("CVLFPMatcherVL::Match", 10);
  // All four pointers must be non-null. The two samples are wrapped into one-element arrays, and
  // the toolkit's MultiMatch is called with counts 1 and 1.
  if (!first || !second || !score || !matched) return E_INVALIDARG;
  VL_BIO_SAMPLE* firstSet[1] = {first};
  VL_BIO_SAMPLE* secondSet[1] = {second};
  return Boundary(_vlScope, [&] { return CToolkitMatcher::MultiMatch(1, firstSet, 1, secondSet, score, matched); });
}

HRESULT CVLFPMatcherVL::MatchEx(LONG value, LONG count, VL_BIO_SAMPLE** templates, VL_BIO_SAMPLE* features,
                                LONG* score, LONG* index, LONG* matched) {
  VL_TRACE_SCOPE_L("CVLFPMatcherVL::MatchEx", 10);
  // value and count go to IdentifyMatch unchecked; only the pointers are tested here.
  if (!templates || !features || !score || !index || !matched) return E_INVALIDARG;
  return Boundary(_vlScope,
                  [&] { return CToolkitMatcher::IdentifyMatch(value, count, templates, features, score, index, matched); });
}

HRESULT CVLFPMatcherVL::MultiMatch(LONG firstCount, VL_BIO_SAMPLE** firstSet, LONG secondCount,
                                   VL_BIO_SAMPLE** secondSet, LONG* score, LONG* matched) {
  VL_TRACE_SCOPE_L("CVLFPMatcherVL::MultiMatch", 10);
  // The counts are not checked against the arrays here; only the four pointers are tested.
  if (!firstSet || !secondSet || !score || !matched) return E_INVALIDARG;
  return Boundary(_vlScope, [&] {
    return CToolkitMatcher::MultiMatch(firstCount, firstSet, secondCount, secondSet, score, matched);
  });
}

// ---- Enroller -------------------------------------------------------------------------

HRESULT CVLFPEnrollerVL::FinalConstruct() {
  return Construct("CVLFPEnrollerVL::FinalConstruct", [&] { Init(); });
}

HRESULT CVLFPEnrollerVL::StartEnrollment() {
  VL_TRACE_SCOPE("CVLFPEnrollerVL::StartEnrollment");
  ObjectLock l(m_critsec);
  return Boundary(_vlScope, [&] { return CToolkitEnroller::StartEnrollment(); });
}

HRESULT CVLFPEnrollerVL::FinishEnrollment() {
  VL_TRACE_SCOPE("CVLFPEnrollerVL::FinishEnrollment");
  ObjectLock l(m_critsec);
  return Boundary(_vlScope, [&] { return CToolkitEnroller::FinishEnrollment(); });
}

HRESULT CVLFPEnrollerVL::AddToEnrollment(VL_BIO_SAMPLE* features) {
  VL_TRACE_SCOPE("CVLFPEnrollerVL::AddToEnrollment");
  ObjectLock l(m_critsec);
  return Boundary(_vlScope, [&] { return CToolkitEnroller::AddToEnrollment(features); });
}

HRESULT CVLFPEnrollerVL::GetEnrollmentSample(VL_BIO_SAMPLE* sample) {
  VL_TRACE_SCOPE("CVLFPEnrollerVL::GetEnrollmentSample");
  ObjectLock l(m_critsec);
  return Boundary(_vlScope, [&] { return CToolkitEnroller::GetEnrollmentSample(sample); });
}

// ---- Identificatore -------------------------------------------------------------------

using ToolkitEngine_4_2::CToolkitIdentificatore;

// Unlike the other wrappers, this one is initialised through this method rather than through
// FinalConstruct; CreateJob does not call it.
HRESULT CVLFPIdentificatoreVL::Init() {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::Init");
  ObjectLock l(m_critsec);
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::Init(); });
}

HRESULT CVLFPIdentificatoreVL::ReleaseSet() {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::ReleaseSet");
  ObjectLock l(m_critsec);
  // Forwards to the toolkit's Release, not to a method of the same name.
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::Release(); });
}

HRESULT CVLFPIdentificatoreVL::SetSecurityLevel(LONG falseAcceptRate) {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::SetSecurityLevel");
  ObjectLock l(m_critsec);
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::SetSecurityLevel(falseAcceptRate); });
}

HRESULT CVLFPIdentificatoreVL::AddSample(VL_BIO_SAMPLE* sample, VL_BIO_CANDIDATE* identity) {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::AddSample");
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::AddSample(sample, identity); });
}

HRESULT CVLFPIdentificatoreVL::AddSampleEx(VL_BIO_CANDIDATE_SAMPLE* sample) {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::AddSampleEx");
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::AddSampleEx(sample); });
}

HRESULT CVLFPIdentificatoreVL::Clear(VL_BIO_CANDIDATE* identity) {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::Clear");
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::Clear(identity); });
}

HRESULT CVLFPIdentificatoreVL::RemoveAll() {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::RemoveAll");
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::RemoveAll(); });
}

// count is passed to the toolkit unchecked.
HRESULT CVLFPIdentificatoreVL::GetSampeCount(ULONG* count) {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::GetSampeCount");
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::GetSampeCount(count); });
}

HRESULT CVLFPIdentificatoreVL::Identify(ULONG count, VL_BIO_SAMPLE** features, IEnumUnknown** candidates) {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::Identify");
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::Identify(count, features, candidates); });
}

HRESULT CVLFPIdentificatoreVL::CheckDuplicate(ULONG count, VL_BIO_CANDIDATE_SAMPLE** templates,
                                              IEnumUnknown** duplicates) {
  VL_TRACE_SCOPE("CVLFPIdentificatoreVL::CheckDuplicate");
  return Boundary(_vlScope, [&] { return CToolkitIdentificatore::CheckDuplicate(count, templates, duplicates); });
}

}  // namespace vlmatcher
