// CServerInfo: object life cycle, security descriptor and the interface methods, which
// forward to the parts.
#include "serverinfo.h"

#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"

namespace vlsi {

CServerInfo::CServerInfo()
    : m_store(m_critsec),
      m_resolver(m_store),
      m_notifier(m_critsec, m_store, m_resolver),
      m_query(m_critsec, m_notifier, m_resolver),
      m_writer(*this, m_query, m_notifier),
      m_auth(m_critsec, m_notifier, m_resolver, m_query) {}

CServerInfo::~CServerInfo() = default;

HRESULT CServerInfo::CreateDefaultSecurityDescriptor() {
  VL_TRACE_SCOPE("CServerInfo::CreateDefaultSecurityDescriptor");
  HRESULT hr = AddAllowedAce(vl::sec::wk::LocalSystem(), 3);
  if (SUCCEEDED(hr)) hr = AddAllowedAce(vl::sec::wk::Administrators(), 3);
  if (SUCCEEDED(hr)) hr = AddAllowedAce(vl::sec::wk::Everyone(), 1);
  return hr;
}

HRESULT CServerInfo::FinalConstruct() {
  VL_TRACE_SCOPE("CServerInfo::FinalConstruct");
  return vl::Guard([&]() -> HRESULT {
    HRESULT hr = InitSecurityDescriptor();
    if (FAILED(hr)) return hr;
    m_computerName = vl::W(vl::paths::MachineName());
    if (m_computerName.size() > 260) m_computerName.resize(260);
    m_store.Load();
    return S_OK;
  });
}

void CServerInfo::FinalRelease() {
  VL_TRACE_SCOPE("CServerInfo::FinalRelease");
  vl::Guard([&]() -> HRESULT {
    m_notifier.StopRefresh();
    CVLObjectLock<CServerInfo> lock(*this);
    m_store.Save();
    HRESULT hr = m_store.WriteCachedInfo();
    _vlScope.TraceResult("CachedInfo", hr);
    return hr;
  });
  m_store.Clear();
}

HRESULT CServerInfo::Init() {
  VL_TRACE_SCOPE("CServerInfo:Init");
  return S_OK;
}

HRESULT CServerInfo::Term() {
  VL_TRACE_SCOPE("CServerInfo:Term");
  m_notifier.Term();
  return S_OK;
}

HRESULT CServerInfo::GetInfo(DWORD count, VL_SERVER_INFO_EX* items) { return m_query.GetInfo(count, items); }
HRESULT CServerInfo::GetItemLong(const WCHAR* name, LONG* value) { return m_query.GetItemLong(name, value); }
HRESULT CServerInfo::GetItemString(const WCHAR* name, WCHAR** value) { return m_query.GetItemString(name, value); }

HRESULT CServerInfo::SetItemLong(const WCHAR* name, LONG value) { return m_writer.SetItemLong(name, value); }
HRESULT CServerInfo::SetItemString(const WCHAR* name, const WCHAR* value) {
  return m_writer.SetItemString(name, value);
}
HRESULT CServerInfo::SetItem(const WCHAR* name, const VL_SERVER_VALUE* value) { return m_writer.SetItem(name, value); }
HRESULT CServerInfo::DeleteItem(const WCHAR* name) { return m_writer.DeleteItem(name); }

HRESULT CServerInfo::RegisterNotification(const WCHAR* filter, IVLInfoChangeCallback* callback, DWORD* cookie) {
  return m_notifier.RegisterNotification(filter, callback, cookie);
}
HRESULT CServerInfo::UnregisterNotification(DWORD cookie) { return m_notifier.UnregisterNotification(cookie); }

HRESULT CServerInfo::SetWorkgroupPolicies(DWORD, IUnknown*) {
  VL_TRACE_SCOPE("CServerInfo::SetWorkgroupPolicies");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLObjectLock<CServerInfo> lock(*this);
    m_notifier.Initialize(false);
    m_notifier.RebuildAndNotify(false);
    return S_OK;
  });
  _vlScope.TraceResult("SetWorkgroupPolicies", hr);
  return hr;
}

HRESULT CServerInfo::CopyWorkgroupPoliciesLocally(const WCHAR* xml) {
  return m_writer.CopyWorkgroupPoliciesLocally(xml);
}

HRESULT CServerInfo::GetUserLogonPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules) {
  return m_auth.GetUserLogonPolicyList(userName, nameType, count, rules);
}
HRESULT CServerInfo::GetSessionPolicyList(DWORD* count, uint64_t** rules) {
  return m_auth.GetSessionPolicyList(count, rules);
}
HRESULT CServerInfo::GetUserSessionPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules) {
  return m_auth.GetUserSessionPolicyList(userName, nameType, count, rules);
}
HRESULT CServerInfo::IsAdmin(const WCHAR* userName, DWORD nameType) { return m_auth.IsAdmin(userName, nameType); }

}  // namespace vlsi
