// CPolicyNotifier: the change subscribers and the Group Policy refresh. The first use
// (Initialize) binds Group Policy, rebuilds the store's map, starts the wait for the
// refresh notification and tells the subscribers; every refresh rebuilds the map and
// tells them again, and a local write tells those whose filter matches its name. Previous
// values come from the store's change map, current ones from the resolver.
//
// What a subscriber may do inside OnInfoChanged and how the final release ends the
// refresh: notifier.cpp.
//
// Lock: the provider's object lock (recursive), the one the store and the COM object use:
// the start, a rebuild and its notices, registration and the refresh callback all hold it.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "resolver.h"
#include "store.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/comptr.h"
#include "vlplatform/threadpool.h"

namespace vlsi {

// Filter F matches name N (case-insensitively) when F is empty, equal to N, or one is a
// key path of the other.
bool FilterMatches(std::u16string_view filter, std::u16string_view name);

class CPolicyNotifier {
 public:
  CPolicyNotifier(std::recursive_mutex& lock, CPolicyStore& store, CPolicyResolver& resolver)
      : m_lock(lock), m_store(store), m_resolver(resolver) {}
  CPolicyNotifier(const CPolicyNotifier&) = delete;
  CPolicyNotifier& operator=(const CPolicyNotifier&) = delete;

  // Binds Group Policy; then, until one call has got through them: the rebuild when
  // loadAndNotify, the refresh wait, and the notices when loadAndNotify.
  void Initialize(bool loadAndNotify);
  // Rebuilds the store's map and notifies every subscriber of what changed.
  HRESULT RebuildAndNotify(bool enterCriticalSection);
  // Tells the subscribers whose filter matches name of its current value.
  HRESULT NotifyLocalPolicyChange(const WCHAR* name);

  // IVLServerInfoNotify.
  HRESULT RegisterNotification(const WCHAR* filter, IVLInfoChangeCallback* callback, DWORD* cookie);
  HRESULT UnregisterNotification(DWORD cookie);
  // Term: the subscribers are dropped and registration is rejected from now on.
  void Term();
  // The final release: ends the refresh wait once a running refresh has finished.
  void StopRefresh();

 private:
  struct CNotificationSubscriber {
    std::u16string filter;
    vl::ComPtr<IVLInfoChangeCallback> callback;
    DWORD cookie = 0;
    HRESULT Notify(DWORD count, VL_SERVER_INFO_EX* previous, VL_SERVER_INFO_EX* current) const;
  };
  bool Subscribe();
  void Unsubscribe();
  static void GPOWaitCallback(void* context, BOOLEAN timedOut);
  void GPOThreadProc();
  HRESULT NotifyAllSubscribers();
  HRESULT NotifySubscriber(const CNotificationSubscriber& subscriber);
  // The subscribers in cookie order, each holding its own reference.
  std::vector<CNotificationSubscriber> SubscriberSnapshot();

  std::recursive_mutex& m_lock;
  CPolicyStore& m_store;
  CPolicyResolver& m_resolver;
  std::map<DWORD, CNotificationSubscriber> m_subscribers;
  std::unique_ptr<vl::Event> m_gpoEvent;
  WAIT_HANDLE m_gpoWait = nullptr;
  bool m_initialized = false;
  bool m_subscribed = false;
  bool m_terminating = false;
};

}  // namespace vlsi
