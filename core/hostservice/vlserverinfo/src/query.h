// CPolicyQuery: the provider's read requests. GetInfo answers each request through the
// resolver once the notifier has started (the first use loads the map); GetItemLong and
// GetItemString are one request each that must answer a DWORD or a string.
#pragma once
#include <mutex>

#include "notifier.h"
#include "resolver.h"
#include "vlinterfaces/serverinfo.h"

namespace vlsi {

class CPolicyQuery {
 public:
  CPolicyQuery(std::recursive_mutex& lock, CPolicyNotifier& notifier, CPolicyResolver& resolver)
      : m_lock(lock), m_notifier(notifier), m_resolver(resolver) {}
  CPolicyQuery(const CPolicyQuery&) = delete;
  CPolicyQuery& operator=(const CPolicyQuery&) = delete;

  HRESULT GetInfo(DWORD count, VL_SERVER_INFO_EX* items);
  HRESULT GetItemLong(const WCHAR* name, LONG* value);
  HRESULT GetItemString(const WCHAR* name, WCHAR** value);

 private:
  // One request through GetInfo that must answer the given type; the value is the caller's.
  HRESULT GetTyped(const WCHAR* name, DWORD type, VL_SERVER_VALUE& out);

  std::recursive_mutex& m_lock;
  CPolicyNotifier& m_notifier;
  CPolicyResolver& m_resolver;
};

}  // namespace vlsi
