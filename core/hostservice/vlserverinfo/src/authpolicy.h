// CAuthPolicy: the authentication policies of the provider: the logon and session rule
// lists of a user or of the caller, the administrator test with its registry cache, the
// kiosk tests and the anti-theft agent's lock. The policy values come from the machine
// chain (and the caller's own key for the session policy) under the provider's object
// lock.
#pragma once
#include <cstdint>
#include <mutex>

#include "notifier.h"
#include "query.h"
#include "resolver.h"
#include "vlinterfaces/authpolicy.h"
#include "vlinterfaces/serverinfo.h"

namespace vlsi {

class CAuthPolicy {
 public:
  CAuthPolicy(std::recursive_mutex& lock, CPolicyNotifier& notifier, CPolicyResolver& resolver, CPolicyQuery& query)
      : m_lock(lock), m_notifier(notifier), m_resolver(resolver), m_query(query) {}
  CAuthPolicy(const CAuthPolicy&) = delete;
  CAuthPolicy& operator=(const CAuthPolicy&) = delete;

  // IVLAuthenticationPolicyEx.
  HRESULT GetUserLogonPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules);
  HRESULT GetSessionPolicyList(DWORD* count, uint64_t** rules);
  HRESULT GetUserSessionPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules);
  HRESULT IsAdmin(const WCHAR* userName, DWORD nameType);

 private:
  // Each fills value and returns the lookup's status.
  HRESULT GetUserLogonPolicy(const WCHAR* userName, DWORD nameType, VL_SERVER_VALUE* value);
  HRESULT GetSessionPolicy(VL_SERVER_VALUE* value);
  HRESULT GetUserSessionPolicy(const WCHAR* userName, DWORD nameType, VL_SERVER_VALUE* value);
  // One name through the machine chain (the merged map, the local and default keys).
  HRESULT LookupMachine(const WCHAR* name, VL_SERVER_VALUE* value);
  // The machine value for administrators or for users, once the common value is absent.
  HRESULT LookupByRole(bool admin, const WCHAR* adminName, const WCHAR* userName, VL_SERVER_VALUE* value);

  std::recursive_mutex& m_lock;
  CPolicyNotifier& m_notifier;
  CPolicyResolver& m_resolver;
  CPolicyQuery& m_query;
};

}  // namespace vlsi
