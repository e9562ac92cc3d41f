// CServerInfo: the policy provider, a system component aggregated by the host object.
//
// Values are answered from the calling user's own policy key (three per-user names), then
// from the merged value map (Group Policy under HKLM SOFTWARE\Policies\Veltrane\Ostrel,
// the workgroup documents and the cache file), then from HKLM
// SOFTWARE\Veltrane\Policies, then from its Default subkey. The map is loaded lazily by the
// first GetInfo. Writes go to the local machine key and are audited through the event log.
//
// Linux choices: the caller's policy key is SOFTWARE\Policies\Veltrane\Ostrel below
// HKEY_USERS\<caller SID> (the registry's HKEY_CURRENT_USER is the process's own user); the
// Group Policy entry points are the platform's machine policy section and refresh
// notification (vlplatform/grouppolicy.h).
//
// The COM object keeps the life cycle, the security descriptor and the access checks; its
// interface methods forward to its parts, each of which reaches only parts above it here:
//   CPolicyStore     the merged value map, the change map, the cache file, the sources
//   CPolicyResolver  one request through the caller's key, the map and the machine keys
//   CPolicyNotifier  the first use, the change subscribers and the Group Policy refresh
//   CPolicyQuery     GetInfo and the typed single-value reads
//   CPolicyWriter    the local writes and their audit events
//   CAuthPolicy      the authentication-policy rule lists and the administrator test
//
// Lock: one lock, the object's own critical section (recursive), serves the object and
// every part (each holds a reference to it): the first use, a rebuild with its notices,
// registration and the refresh callback nest inside one another under it. Only the
// audit log has a lock of its own (CPolicyWriter).
#pragma once
#include <string>

// With the headers of the free functions: code of the provider's users includes this one.
#include "authpolicy.h"
#include "cache.h"
#include "gpo.h"
#include "notifier.h"
#include "query.h"
#include "resolver.h"
#include "store.h"
#include "values.h"
#include "vlcommon/commodule.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/secure.h"
#include "vlinterfaces/authpolicy.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/comobj.h"
#include "writer.h"

namespace vlsi {

class CServerInfo : public CVLSecureObject,
                    public vl::ComClass<CServerInfo, IVLComponentInit, IVLServerInfo2, IVLServerInfoExt,
                                        IVLAuthenticationPolicyEx, IVLServerInfoNotify> {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_ServerInfo, u"CServerInfo")

  CServerInfo();
  ~CServerInfo() override;

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT CreateDefaultSecurityDescriptor() override;

  // IVLComponentInit
  HRESULT Init() override;
  HRESULT Term() override;
  // IVLServerInfo
  HRESULT GetInfo(DWORD count, VL_SERVER_INFO_EX* items) override;
  HRESULT GetItemLong(const WCHAR* name, LONG* value) override;
  HRESULT GetItemString(const WCHAR* name, WCHAR** value) override;
  HRESULT SetItemLong(const WCHAR* name, LONG value) override;
  HRESULT SetItemString(const WCHAR* name, const WCHAR* value) override;
  // IVLServerInfo2
  HRESULT DeleteItem(const WCHAR* name) override;
  HRESULT SetItem(const WCHAR* name, const VL_SERVER_VALUE* value) override;
  // IVLServerInfoNotify
  HRESULT RegisterNotification(const WCHAR* filter, IVLInfoChangeCallback* callback, DWORD* cookie) override;
  HRESULT UnregisterNotification(DWORD cookie) override;
  // IVLServerInfoExt
  HRESULT SetWorkgroupPolicies(DWORD reserved, IUnknown* reservedContext) override;
  HRESULT CopyWorkgroupPoliciesLocally(const WCHAR* xml) override;
  // IVLAuthenticationPolicyEx
  HRESULT GetUserLogonPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules) override;
  HRESULT GetSessionPolicyList(DWORD* count, uint64_t** rules) override;
  HRESULT GetUserSessionPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules) override;
  HRESULT IsAdmin(const WCHAR* userName, DWORD nameType) override;

 private:
  // In the order of their layers: each is built from those before it.
  CPolicyStore m_store;
  CPolicyResolver m_resolver;
  CPolicyNotifier m_notifier;
  CPolicyQuery m_query;
  CPolicyWriter m_writer;
  CAuthPolicy m_auth;
  std::u16string m_computerName;
};

}  // namespace vlsi
