// CRurirodIruSDKHelper: the behaviour-check token's wrapper of the outside scoring service
// (vlbehavioservice/vlbehavioservice.h, created by its class identifier). It feeds the
// service the keystroke captures of a multi-factor credential, keeps the user's behaviour
// record (vlcommon/behaviorjs.h) up to date, turns the service's answers into a training
// score and a match decision, and reads and writes the user's "Behavior" item.
//
// Policies, read afresh at each use through the host's IVLServerInfo::GetItemLong:
//   "BCMatchingThreshold"  1..100: the threshold is v / 100; anything else (0, negative,
//                          above 100) 0.75
//   "BCMinTrainingCount"   the minimal training sessions; 0 means 10
// A capture array holds 1 to kMaxSamples samples: more give NTE_BAD_DATA before any
// sample is scored, so one call cannot carry any number of tries.
// The capture bytes are taken as UTF-8 text.
#pragma once
#include <cstdint>

#include "vlbehavioservice/vlbehavioservice.h"
#include "vlcommon/behaviorjs.h"
#include "vlplatform/bstr.h"
#include "vlplatform/comptr.h"

// Training not complete; behaviour did not match.
constexpr HRESULT SEC_E_INCOMPLETE_CREDENTIALS = MakeHResult(0x80090320);
constexpr HRESULT SEC_E_UNKNOWN_CREDENTIALS = MakeHResult(0x8009030D);
// A capture of an unsupported kind: HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE).
constexpr HRESULT VL_E_UNSUPPORTED_TYPE = MakeHResult(0x8007065E);

class CRurirodIruSDKHelper {
 public:
  static constexpr size_t kMaxSamples = 8;
  static constexpr double kDefaultThreshold = 0.75;
  static constexpr LONG kDefaultMinTrainingCount = 10;

  CRurirodIruSDKHelper() = default;
  virtual ~CRurirodIruSDKHelper() = default;
  CRurirodIruSDKHelper(const CRurirodIruSDKHelper&) = delete;
  CRurirodIruSDKHelper& operator=(const CRurirodIruSDKHelper&) = delete;

  // Creates the service and calls its Init; the outcome is kept in m_hLastError.
  HRESULT Init();
  // Fails with m_hLastError while it is a failure; E_INVALIDARG without score.
  HRESULT Process(BSTR capture, BSTR* userRecord, double* score, LONG* trained);
  // 0 on any failure.
  LONG TrainingCount(BSTR userRecord);

  // These raise their failures as COM errors.
  double _BCsdkGetThreshold();
  LONG _BCsdkGetMinTrainingCount();
  LONG _calculateScore(bool trained, LONG sessions);
  LONG __getTrainingScore(const CRYPTOAPI_BLOB& record);
  bool __isTrained(const CRYPTOAPI_BLOB& record, LONG* score = nullptr);
  bool __isTrained(LONG score);

  // These return HRESULTs and never throw.
  HRESULT _readBCFir(const CVLJsonBioSample& sample, BSTR* capture);
  HRESULT _match(BSTR captureArray, CComBlob& record, bool* update, LONG* score = nullptr);
  HRESULT _train(BSTR captureArray, CComBlob& record, LONG* score = nullptr);
  // The item's read result (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) without one).
  HRESULT _getUserData(const WCHAR* user, ULONG nameType, CComBlob& record, CComBlob& hash);
  // False (nothing written) when the item would exceed kBehaviorItemMaxSize; raises the
  // user store's failures.
  bool __setUserData(const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB& record, const CRYPTOAPI_BLOB& hash);

  HRESULT LastError() const { return m_hLastError; }

 private:
  // The service-result check after Process and GetTrainingCount.
  void CheckServiceResult(HRESULT result);
  // One sample read and scored against userRecord, which the service may replace.
  HRESULT ProcessSample(const Json::Value& sample, vl::Bstr& userRecord, double& score, LONG& trained);
  // The capture array's samples; raises NTE_BAD_DATA for what is no JSON array.
  static void Samples(BSTR captureArray, std::vector<Json::Value>& samples);

  vl::ComPtr<VLBehavioService2> m_cpChecks2;
  HRESULT m_hLastError = E_FAIL;
};
