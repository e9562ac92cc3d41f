// CVLServerCheck: the server's part in a verification. After a local success it checks
// the user's fingerprints with the server in the background; after a local failure the
// verification asks it at once (ServerVerify). A rejection by the server purges the
// user's cached fingerprints where the server says the user has none (deleted, locked,
// disabled, no fingerprints), and the third rejection of locally matched fingerprints
// does the same; a success refreshes the user's cached key, payload and templates.
//
// Policy reads apply their defaults when the value cannot be read: "NetworkSupport" 1,
// "StandaloneMode" 0, "CredentialsRoaming" and "CredentialsCaching" 1.
//
// Concurrency: one background check runs at a time. Its data (the pending check) is set
// when it starts, under the check's lock, and stays unchanged until it ends; the running
// check reads it without the lock. The event log is the verification's, and outlives
// the check; the destructor waits for a running check.
#pragma once
#include <mutex>
#include <string>

#include "eventlogging.h"
#include "vlcommon/cryptblob.h"
#include "vlcommon/threads.h"
#include "vlinterfaces/fpops.h"

namespace vlfingerops {

// Storage modes (GetStorageMode).
constexpr LONG VL_STORAGE_SERVER_AND_CACHE = 0;
constexpr LONG VL_STORAGE_SERVER_ONLY = 1;
constexpr LONG VL_STORAGE_LOCAL_ONLY = 2;

// No server could be reached for a check that needed one.
constexpr HRESULT VL_E_NO_SERVER = static_cast<HRESULT>(0x8007051Fu);

class CVLServerCheck {
 public:
  explicit CVLServerCheck(CVLFpEventLog& eventLog) : m_eventLog(eventLog) {}
  CVLServerCheck(const CVLServerCheck&) = delete;
  CVLServerCheck& operator=(const CVLServerCheck&) = delete;

  // True for a user whose credentials never involve a server.
  static bool IsLocalUser(LPCWSTR user, ULONG nameType);
  // 0 server and local cache, 1 server only, 2 local only.
  static LONG GetStorageMode();

  // The server step of a failed local verification: the server check run at once with
  // the locally-matched flag false. S_OK with the server's payload; VL_E_NO_SERVER when
  // no server is reachable; the check's failure.
  HRESULT ServerVerify(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features, CHeapBlob& payload);
  // Starts the background check after a local success: S_OK, S_FALSE when one runs, or
  // the failure to start.
  HRESULT StartBackgroundCheck(LPCWSTR user, ULONG nameType, const CRYPTOAPI_BLOB& features);
  // The background check's work item: AuthenticateRemotely with the pending check and
  // the locally-matched flag set; its payload is dropped.
  void UserWorkItemCallback();
  // Waits up to ms for a running background check; true when none runs (any more).
  bool WaitForBackgroundCheck(DWORD ms);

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

 private:
  CVLFpEventLog& m_eventLog;
  // The pending check (starts are serialised by m_pendingLock).
  std::mutex m_pendingLock;
  std::u16string m_pendingUser;
  ULONG m_pendingNameType = 0;
  CHeapBlob m_pendingFeatures;
  // Declared after what the running check uses, so it is destroyed first: its
  // destructor waits for the running check (past its idle time-out, with a trace).
  CVLUserWorkItemQueue<CVLServerCheck> m_checkQueue{this};
};

}  // namespace vlfingerops
