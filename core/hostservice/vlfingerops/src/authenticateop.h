// CVLAuthenticateOp: the verification component, a system component of the host
// (aggregated by the host object, one instance for every caller). Authenticate reads a
// captured credential from the credential store, matches its feature set against the
// user's cached templates with the engine under the policy's false-accept level, and
// returns the user's payload. A consumed credential is deleted from the store; the call
// succeeds only when its own deletion removed it, so one capture gives one success.
//
// The server decision after the local comparison: local users and the local-only
// storage mode keep the local result; a local success starts the background server
// check; a local failure asks the server at once.
//
// Parts: the component owns the event log, the server check (servercheck.h: the
// background check with its pending data and lock, the failed-authentication counter),
// the identification (identify.h) and the matcher front. The identification is given
// the server check and the event log, the server check the event log; neither calls
// back into the component.
//
// Policy reads apply their defaults when the value cannot be read: "FalseAcceptRate" 0
// (level 100000); the server check's are in its header.
//
// Concurrency: Authenticate runs on the caller's thread, calls for different users at
// once; CVLTemplatesCompare's lock covers matcher creation and level changes only, the
// server check's lock the start of a background check only. No call holds both.
#pragma once
#include <mutex>
#include <string>

#include "eventlogging.h"
#include "identify.h"
#include "servercheck.h"

#include "vlcommon/commodule.h"
#include "vlcommon/cryptblob.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/lock.h"
#include "vlcommon/records.h"
#include "vlcommon/secure.h"
#include "vlcommon/threads.h"
#include "vlinterfaces/fpengine.h"
#include "vlinterfaces/fpops.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/guid.h"

namespace vlfingerops {

inline constexpr CLSID CLSID_VLAuthenticateOp = vl::GuidLiteral("70AA00A8-A98A-4E62-B021-A4319C6D0036");

// The level a FalseAcceptRate of 0 gives, and the level of a new matcher front.
constexpr LONG kDefaultSecurityLevel = 100000;
constexpr LONG kMinimumSecurityLevel = 1000;


// The comparison record CompareMulti fills (zeroed first); only verified is read.
struct VL_COMPARE_RECORD {
  DWORD kind;       // 2
  DWORD verified;
  double score;     // written only when nonzero
  double farPercent;  // 100 / level
  DWORD reserved;
};

// The matcher front: the engine's matcher, made at first use, and its security level.
class CVLTemplatesCompare : public CSimpleLockObject {
 public:
  // S_OK once made now, S_FALSE when one existed; the engine's failure; E_POINTER when
  // the host offers no engine.
  HRESULT EnsureMatcher();
  // Reads "FalseAcceptRate": 0 gives 100000, below 1000 gives 1000. S_FALSE when the
  // level is unchanged (no matcher call); otherwise the matcher's result.
  HRESULT SetSecurityLevel();
  // MatchEx of the features against the templates; the matcher's result.
  HRESULT CompareMulti(ULONG featureCount, ULONG templateCount, VL_BIO_SAMPLE** templates,
                       VL_BIO_SAMPLE* features, int* matched, VL_COMPARE_RECORD* record);
  LONG Level();

 private:
  vl::ComPtr<IVLFPMatcher> m_matcher;
  LONG m_level = kDefaultSecurityLevel;
};

class CVLAuthenticateOp : public vl::ComClass<CVLAuthenticateOp, IVLComponentInit, IVLAuthenticateOp>,
                          public CVLSecureObject {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLAuthenticateOp, u"CVLAuthenticateOp")

  CVLAuthenticateOp();
  ~CVLAuthenticateOp() override;

  HRESULT FinalConstruct();
  void FinalRelease();
  // Administrators, LocalSystem and Principal Self, access mask 2.
  HRESULT CreateDefaultSecurityDescriptor() override;

  // IVLComponentInit
  HRESULT Init() override;
  HRESULT Term() override;

  // IVLAuthenticateOp
  HRESULT Authenticate(ULONG credential, LPCWSTR user, ULONG nameType, int* matched,
                       CRYPTOAPI_BLOB* payload) override;
  HRESULT IdentifyUser(ULONG credential, LPCWSTR user, ULONG nameType) override {
    return m_identification.IdentifyUser(credential, user, nameType);
  }
  HRESULT Identify(ULONG credential, WCHAR** user, int* nameType) override {
    return m_identification.Identify(credential, user, nameType);
  }

  // The local verification of one encoded feature set with the server decision.
  // payload receives the user's payload on success.
  HRESULT InternalMatch(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features, int* matched,
                        CHeapBlob& payload);

  // The identification's and the server check's (servercheck.h, identify.h).
  static bool CompareUserNames(LPCWSTR name1, ULONG type1, LPCWSTR name2, ULONG type2) {
    return CVLIdentification::CompareUserNames(name1, type1, name2, type2);
  }
  static bool IsLocalUser(LPCWSTR user, ULONG nameType) { return CVLServerCheck::IsLocalUser(user, nameType); }
  static LONG GetStorageMode() { return CVLServerCheck::GetStorageMode(); }

  CVLTemplatesCompare& Compare() { return m_compare; }
  CVLFpEventLog& EventLog() { return m_eventLog; }
  CVLServerCheck& ServerCheck() { return m_serverCheck; }

  // The server check's, for tests.
  HRESULT AuthenticateRemotely(bool matchedLocally, LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features,
                               CHeapBlob& payload) {
    return m_serverCheck.AuthenticateRemotely(matchedLocally, user, nameType, features, payload);
  }
  HRESULT CheckRemotePayload(LPCWSTR user, ULONG nameType, IUnknown* userObject, IUnknown* server) {
    return m_serverCheck.CheckRemotePayload(user, nameType, userObject, server);
  }
  bool WaitForBackgroundCheck(DWORD ms) { return m_serverCheck.WaitForBackgroundCheck(ms); }

 private:
  HRESULT AuthenticateCredential(const CVLCredential& credential, LPCWSTR user, ULONG nameType, int* matched,
                                 CHeapBlob& payload);
  // InternalMatch's steps; internal failures are thrown.
  HRESULT MatchAndDecide(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features, int* matched,
                         CHeapBlob& payload);
  // The user's templates in finger order and the comparison; the local result.
  HRESULT LocalMatch(LPCWSTR user, ULONG nameType, VL_BIO_SAMPLE& features, bool local, LONG mode, int* matched,
                     CHeapBlob& payload);

  // Declared before the parts that use it, so it outlives them.
  CVLFpEventLog m_eventLog;
  // Its destructor waits for a running background check.
  CVLServerCheck m_serverCheck{m_eventLog};
  CVLIdentification m_identification{m_serverCheck, m_eventLog};
  CVLTemplatesCompare m_compare;
};

}  // namespace vlfingerops
