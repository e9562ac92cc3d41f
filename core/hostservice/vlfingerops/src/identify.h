// CVLIdentification: which user a captured fingerprint belongs to (Identify), and
// whether it belongs to a named user (IdentifyUser), through the host's identification
// service, for the verification component. The credential is read, never consumed;
// every outcome is logged. A named user the service does not match is asked of the
// server unless the user is local or the storage mode is local only.
//
// It keeps no state of its own and has no lock; the server check and the event log are
// the verification's.
#pragma once
#include "eventlogging.h"
#include "servercheck.h"

namespace vlfingerops {

class CVLIdentification {
 public:
  CVLIdentification(CVLServerCheck& serverCheck, CVLFpEventLog& eventLog)
      : m_serverCheck(serverCheck), m_eventLog(eventLog) {}
  CVLIdentification(const CVLIdentification&) = delete;
  CVLIdentification& operator=(const CVLIdentification&) = delete;

  // True when both name the same user (types equal: case-insensitive; else name 2
  // translated into type 1).
  static bool CompareUserNames(LPCWSTR name1, ULONG type1, LPCWSTR name2, ULONG type2);

  // IVLAuthenticateOp
  HRESULT IdentifyUser(ULONG credential, LPCWSTR user, ULONG nameType);
  HRESULT Identify(ULONG credential, WCHAR** user, int* nameType);

 private:
  CVLServerCheck& m_serverCheck;
  CVLFpEventLog& m_eventLog;
};

}  // namespace vlfingerops
