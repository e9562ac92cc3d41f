// CPolicyWriter: the writes of local machine values (SetItem*, DeleteItem and the copy of
// the workgroup settings into the local key), each checked against the provider's
// descriptor, and their audit events. A write that changes the value the machine chain
// answers is told to the subscribers.
//
// Lock: the audit log's own (m_logLock), taken only around the event-log call; reads and
// notices take the provider's object lock inside the query and the notifier.
#pragma once
#include <mutex>

#include "notifier.h"
#include "query.h"
#include "vlcommon/eventlog.h"
#include "vlcommon/secure.h"
#include "vlinterfaces/serverinfo.h"

namespace vlsi {

class CPolicyWriter {
 public:
  CPolicyWriter(CVLSecureObject& security, CPolicyQuery& query, CPolicyNotifier& notifier)
      : m_security(security), m_query(query), m_notifier(notifier) {}
  CPolicyWriter(const CPolicyWriter&) = delete;
  CPolicyWriter& operator=(const CPolicyWriter&) = delete;

  HRESULT SetItemLong(const WCHAR* name, LONG value);
  HRESULT SetItemString(const WCHAR* name, const WCHAR* value);
  HRESULT SetItem(const WCHAR* name, const VL_SERVER_VALUE* value);
  HRESULT DeleteItem(const WCHAR* name);
  // The settings of a workgroup document (xml, else the PluginData file) written to the
  // local key.
  HRESULT CopyWorkgroupPoliciesLocally(const WCHAR* xml);

 private:
  void LogServerInfoResult(HRESULT hr, const WCHAR* name, DWORD oldValue, DWORD newValue);
  void LogServerInfoResult2(HRESULT hr, DWORD okId, DWORD failId, const WCHAR* name, const WCHAR* oldText,
                            const WCHAR* newText);
  HRESULT ReadOld(const WCHAR* name, VL_SERVER_VALUE& out, HRESULT& status);

  CVLSecureObject& m_security;
  CPolicyQuery& m_query;
  CPolicyNotifier& m_notifier;
  std::mutex m_logLock;  // the event-log client keeps per-call state: one event at a time
  CVLLogEx m_log;
};

}  // namespace vlsi
