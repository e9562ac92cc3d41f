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
// Policy reads apply their defaults when the value cannot be read: "NetworkSupport" 1,
// "StandaloneMode" 0, "CredentialsRoaming" and "CredentialsCaching" 1, "FalseAcceptRate"
// 0 (level 100000).
//
// Concurrency: Authenticate runs on the caller's thread, calls for different users at
// once; CVLTemplatesCompare's lock covers matcher creation and level changes only.
#pragma once
#include <mutex>
#include <string>

#include "eventlogging.h"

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

// Storage modes (GetStorageMode).
constexpr LONG VL_STORAGE_SERVER_AND_CACHE = 0;
constexpr LONG VL_STORAGE_SERVER_ONLY = 1;
constexpr LONG VL_STORAGE_LOCAL_ONLY = 2;

// No server could be reached for a check that needed one.
constexpr HRESULT VL_E_NO_SERVER = static_cast<HRESULT>(0x8007051Fu);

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
  HRESULT IdentifyUser(ULONG credential, LPCWSTR user, ULONG nameType) override;
  HRESULT Identify(ULONG credential, WCHAR** user, int* nameType) override;

  // The local verification of one encoded feature set with the server decision.
  // payload receives the user's payload on success.
  HRESULT InternalMatch(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features, int* matched,
                        CHeapBlob& payload);

  // True when both name the same user (types equal: case-insensitive; else name 2
  // translated into type 1).
  static bool CompareUserNames(LPCWSTR name1, ULONG type1, LPCWSTR name2, ULONG type2);
  // True for a user whose credentials never involve a server.
  static bool IsLocalUser(LPCWSTR user, ULONG nameType);
  // 0 server and local cache, 1 server only, 2 local only.
  static LONG GetStorageMode();

  CVLTemplatesCompare& Compare() { return m_compare; }

 protected:
  // ---- server check and identification (background check, event log) -------------
  // The server step of a failed local verification: the server check run at once with
  // the locally-matched flag false. S_OK with the server's payload; VL_E_NO_SERVER when
  // no server is reachable; the check's failure.
  HRESULT ServerVerify(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features, CHeapBlob& payload);
  // Starts the background check after a local success: S_OK, S_FALSE when one runs, or
  // the failure to start.
  HRESULT StartBackgroundCheck(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features);

 public:
  // The background check's work item: AuthenticateRemotely with the pending check and
  // the locally-matched flag set; its payload is dropped.
  void UserWorkItemCallback();
  // The server's verification of features (an encoded feature set as the capture stored
  // it). On a rejection: purge the user's cached fingerprints for a user deleted,
  // locked, disabled or without fingerprints on the server, count a rejection of
  // locally matched fingerprints; on success refresh the cached key, symmetric key,
  // payload and templates. VL_E_NO_SERVER when no server can be asked; NTE_BAD_DATA
  // when a rejected user's server key differs from the cached one; otherwise the
  // server's result, or the failure of a refresh step.
  HRESULT AuthenticateRemotely(bool matchedLocally, LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features,
                               CHeapBlob& payload);
  // S_OK when the server's key of the user equals the cached one; NTE_BAD_DATA (after
  // resetting the user's cached data) when not; a failure of the calls.
  HRESULT CheckRemotePayload(LPCWSTR user, ULONG nameType, IUnknown* userObject, IUnknown* server);
  // One more server rejection of locally matched fingerprints; the third purges the
  // cached fingerprints, logs it and clears the counter.
  HRESULT IncrementFailedAuthCounter(LPCWSTR user, ULONG nameType, IUnknown* userObject);
  static HRESULT ClearFailedAuthCounter(IUnknown* userObject);
  // Drops the user's cached fingerprints and tells the user cache.
  HRESULT PurgeLocalTemplates(LPCWSTR user, ULONG nameType);
  // Waits up to ms for a running background check; true when none runs (any more).
  bool WaitForBackgroundCheck(DWORD ms);
  CVLFpEventLog& EventLog() { return m_eventLog; }

 protected:
  // The pending check: set when a check starts, unchanged until it ends (starts are
  // serialised by m_pendingLock; the running check reads it without the lock).
  std::mutex m_pendingLock;
  std::u16string m_pendingUser;
  ULONG m_pendingNameType = 0;
  CHeapBlob m_pendingFeatures;
  CVLFpEventLog m_eventLog;
  // Declared after what the running check uses, so it is destroyed first: its
  // destructor waits for the running check (past its idle time-out, with a trace).
  CVLUserWorkItemQueue<CVLAuthenticateOp> m_checkQueue{this};
  // ---- end of server check and identification -------------------------------------

 private:
  HRESULT AuthenticateCredential(const CVLCredential& credential, LPCWSTR user, ULONG nameType, int* matched,
                                 CHeapBlob& payload);
  // InternalMatch's steps; internal failures are thrown.
  HRESULT MatchAndDecide(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features, int* matched,
                         CHeapBlob& payload);
  // The user's templates in finger order and the comparison; the local result.
  HRESULT LocalMatch(LPCWSTR user, ULONG nameType, VL_BIO_SAMPLE& features, bool local, LONG mode, int* matched,
                     CHeapBlob& payload);

  CVLTemplatesCompare m_compare;
};

}  // namespace vlfingerops
