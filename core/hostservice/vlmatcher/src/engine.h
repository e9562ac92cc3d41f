// The engine's COM classes: Cvlmatcher (IVLFPEngine, aggregated into the host as a system
// component, registered under SysComponents only) and the job objects it creates. The
// engine holds the match threads (toolkit.h), made by its first CreateMatcher and lent to
// every matcher it creates; a failed construction leaves none, so the next call tries again. Each
// object has its own recursive object lock; the library wrappers (toolkit.h) hold the
// library handles. Object locks: the engine's four Create methods; the extractor's
// Extract; the matcher's SetSecurityLevel only (the matches run unlocked and in
// parallel); every enroller operation; the identificatore's Init, ReleaseSet and
// SetSecurityLevel (its set operations and searches run unlocked, see identify.h).
#pragma once
#include "identify.h"
#include "toolkit.h"
#include "vlcommon/commodule.h"
#include "vlinterfaces/fpengine.h"
#include "vlplatform/comobj.h"

namespace vlmatcher {

class Cvlmatcher : public vl::ComClass<Cvlmatcher, IVLFPEngine> {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_vlmatcher, u"Cvlmatcher")

  HRESULT GetEngineInfo(VLEngineInfo* info) override;
  HRESULT CreateExtractor(IVLFPExtractor** extractor) override;
  HRESULT CreateMatcher(IVLFPMatcher** matcher) override;
  HRESULT CreateEnroller(IVLFPEnroller** enroller) override;
  HRESULT CreateIdentificatore(IVLFPIdentificatore** identificatore) override;

 private:
  std::shared_ptr<ToolkitEngine::CVLMatchThreads> m_matchThreads;  // under the object lock
};

class CVLFPExtractorVL : public vl::ComClass<CVLFPExtractorVL, IVLFPExtractor>,
                         public ToolkitEngine::CToolkitExtractor {
 public:
  HRESULT FinalConstruct();
  HRESULT Extract(VL_BIO_SAMPLE* image, LONG purpose, VLExtractQuality* quality, VL_BIO_SAMPLE* features) override;
};

class CVLFPMatcherVL : public vl::ComClass<CVLFPMatcherVL, IVLFPMatcher2>, public ToolkitEngine::CToolkitMatcher {
 public:
  explicit CVLFPMatcherVL(std::shared_ptr<ToolkitEngine::CVLMatchThreads> threads) : m_threads(std::move(threads)) {}
  HRESULT FinalConstruct();
  HRESULT SetSecurityLevel(LONG falseAcceptRate) override;
  HRESULT Match(VL_BIO_SAMPLE* first, VL_BIO_SAMPLE* second, LONG* score, LONG* matched) override;
  HRESULT MatchEx(LONG value, LONG count, VL_BIO_SAMPLE** templates, VL_BIO_SAMPLE* features, LONG* score, LONG* index,
                  LONG* matched) override;
  HRESULT MultiMatch(LONG firstCount, VL_BIO_SAMPLE** firstSet, LONG secondCount, VL_BIO_SAMPLE** secondSet,
                     LONG* score, LONG* matched) override;

 private:
  std::shared_ptr<ToolkitEngine::CVLMatchThreads> m_threads;  // until FinalConstruct lends them
};

class CVLFPEnrollerVL : public vl::ComClass<CVLFPEnrollerVL, IVLFPEnroller>, public ToolkitEngine::CToolkitEnroller {
 public:
  HRESULT FinalConstruct();
  HRESULT StartEnrollment() override;
  HRESULT FinishEnrollment() override;
  HRESULT AddToEnrollment(VL_BIO_SAMPLE* features) override;
  HRESULT GetEnrollmentSample(VL_BIO_SAMPLE* sample) override;
};

class CVLFPIdentificatoreVL : public vl::ComClass<CVLFPIdentificatoreVL, IVLFPIdentificatore>,
                              public ToolkitEngine_4_2::CToolkitIdentificatore {
 public:
  HRESULT Init() override;
  HRESULT ReleaseSet() override;
  HRESULT SetSecurityLevel(LONG falseAcceptRate) override;
  HRESULT AddSample(VL_BIO_SAMPLE* sample, VL_BIO_CANDIDATE* identity) override;
  HRESULT AddSampleEx(VL_BIO_CANDIDATE_SAMPLE* sample) override;
  HRESULT Clear(VL_BIO_CANDIDATE* identity) override;
  HRESULT RemoveAll() override;
  HRESULT GetSampeCount(ULONG* count) override;
  HRESULT Identify(ULONG count, VL_BIO_SAMPLE** features, IEnumUnknown** candidates) override;
  HRESULT CheckDuplicate(ULONG count, VL_BIO_CANDIDATE_SAMPLE** templates, IEnumUnknown** duplicates) override;
};

}  // namespace vlmatcher
