// CPolicyNotifier: subscribers, the Group Policy refresh wait and the notices after
// every rebuild and local write.
//
// Walks over the subscribers run over a snapshot that holds a reference to each callback,
// so a subscriber may register or unregister (itself or others) from inside
// OnInfoChanged; one unregistered during the walk is not called any more. The final
// release ends the refresh wait without the object lock and waits for a running
// callback, which takes that lock, before anything is freed.
#include "notifier.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "vlcommon/trace.h"
#include "vlplatform/error.h"

namespace vlsi {

namespace {

std::atomic<DWORD> g_cookies{0};

DWORD NextCookie() {
  DWORD c;
  do {
    c = g_cookies.fetch_add(1) + 1;
  } while (c == 0);
  return c;
}

WCHAR* TaskString(std::u16string_view s) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  if (!s.empty()) std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
  p[s.size()] = 0;
  return p;
}

// Both arrays of a change record; frees every name and value it holds.
struct ChangeRecord {
  std::vector<VL_SERVER_INFO_EX> previous, current;
  ~ChangeRecord() {
    for (auto* list : {&previous, &current})
      for (auto& e : *list) {
        CoTaskMemFree(const_cast<WCHAR*>(e.name));
        VlFreeServerValue(e.value);
      }
  }
  // Appends an entry to both arrays with the names set and empty values.
  void Add(std::u16string_view name) {
    previous.reserve(previous.size() + 1);
    current.reserve(current.size() + 1);
    previous.push_back({TaskString(name), kNotSupported, {}});
    current.push_back({TaskString(name), kNotFound, {}});
  }
};

}  // namespace

bool FilterMatches(std::u16string_view filter, std::u16string_view name) {
  if (filter.empty()) return true;
  if (filter.size() == name.size()) return vl::EqualsNoCase(filter, name);
  std::u16string_view shorter = filter.size() < name.size() ? filter : name;
  std::u16string_view longer = filter.size() < name.size() ? name : filter;
  return longer[shorter.size()] == u'\\' && vl::EqualsNoCase(longer.substr(0, shorter.size()), shorter);
}

HRESULT CPolicyNotifier::CNotificationSubscriber::Notify(DWORD count, VL_SERVER_INFO_EX* previous,
                                                         VL_SERVER_INFO_EX* current) const {
  VL_TRACE_SCOPE("CServerInfo::CNotificationSubscriber::Notify");
  HRESULT hr = callback->OnInfoChanged(count, previous, current);
  if (FAILED(hr)) vl::ThrowHr(hr);
  return hr;
}

std::vector<CPolicyNotifier::CNotificationSubscriber> CPolicyNotifier::SubscriberSnapshot() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<CNotificationSubscriber> out;
  out.reserve(m_subscribers.size());
  for (const auto& [cookie, s] : m_subscribers) out.push_back(s);
  return out;
}

void CPolicyNotifier::Initialize(bool loadAndNotify) {
  VL_TRACE_SCOPE("CServerInfo::Initialize");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  bool boundNow = m_store.BindGroupPolicy();
  if (!boundNow && m_initialized) {
    _vlScope.Trace(0, "Already initialized!");
    return;
  }
  if (loadAndNotify) {
    _vlScope.Trace(0, "Calling LoadAll...");
    m_store.LoadMachineAll(false);
  }
  if (!m_subscribed) m_subscribed = Subscribe();
  m_initialized = true;
  if (loadAndNotify) {
    _vlScope.Trace(0, "Calling NotifyAll...");
    NotifyAllSubscribers();
  }
}

HRESULT CPolicyNotifier::RebuildAndNotify(bool enterCriticalSection) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_store.LoadMachineAll(enterCriticalSection);
  return NotifyAllSubscribers();
}

void CPolicyNotifier::Term() {
  std::map<DWORD, CNotificationSubscriber> dropped;  // released after the lock
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_terminating = true;
  dropped.swap(m_subscribers);
}

void CPolicyNotifier::StopRefresh() {
  if (m_subscribed) Unsubscribe();
}

HRESULT CPolicyNotifier::RegisterNotification(const WCHAR* filter, IVLInfoChangeCallback* callback, DWORD* cookie) {
  VL_TRACE_SCOPE("CServerInfo::RegisterNotification");
  if (!filter || !callback || !cookie) return E_INVALIDARG;
  *cookie = 0;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_terminating) return kCallRejected;
    CNotificationSubscriber s;
    s.filter = filter;
    s.callback = callback;
    s.cookie = NextCookie();
    m_subscribers.emplace(s.cookie, s);
    *cookie = s.cookie;
    _vlScope.TraceW(0, "Cookie %u for '%ls'", static_cast<unsigned>(s.cookie), filter);
    return NotifySubscriber(s);
  });
  _vlScope.TraceResult("RegisterNotification", hr);
  return hr;
}

HRESULT CPolicyNotifier::UnregisterNotification(DWORD cookie) {
  VL_TRACE_SCOPE("CServerInfo::UnregisterNotification");
  return vl::Guard([&]() -> HRESULT {
    CNotificationSubscriber dropped;  // released after the lock
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_subscribers.find(cookie);
    if (it == m_subscribers.end()) return m_terminating ? S_FALSE : E_INVALIDARG;
    dropped = std::move(it->second);
    m_subscribers.erase(it);
    return S_OK;
  });
}

HRESULT CPolicyNotifier::NotifySubscriber(const CNotificationSubscriber& subscriber) {
  VL_TRACE_SCOPE("CServerInfo::NotifySubscriber");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ChangeRecord rec;
    for (const auto& [name, previous] : m_store.Changes()) {
      if (!FilterMatches(subscriber.filter, name)) continue;
      rec.Add(name);
      VL_SERVER_INFO_EX& prev = rec.previous.back();
      if (SUCCEEDED(CopyValue(previous, prev.value))) {
        prev.hr = S_OK;
      } else {
        VlFreeServerValue(prev.value);
        prev.hr = kNotSupported;
      }
      m_resolver.LookUpCurrent(rec.current.back().name, rec.current.back());
    }
    if (rec.previous.empty()) return S_OK;
    _vlScope.Trace(0, "Cookie %u: %d changes", static_cast<unsigned>(subscriber.cookie),
                   static_cast<int>(rec.previous.size()));
    return subscriber.Notify(static_cast<DWORD>(rec.previous.size()), rec.previous.data(), rec.current.data());
  });
  if (FAILED(hr)) _vlScope.TraceResult("Notify", hr);
  return hr;
}

HRESULT CPolicyNotifier::NotifyAllSubscribers() {
  VL_TRACE_SCOPE("CServerInfo::NotifyAllSubscribers");
  return vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const auto& s : SubscriberSnapshot()) {
      if (!m_subscribers.count(s.cookie)) continue;  // unregistered during the walk
      NotifySubscriber(s);
    }
    return S_OK;
  });
}

HRESULT CPolicyNotifier::NotifyLocalPolicyChange(const WCHAR* name) {
  VL_TRACE_SCOPE("CServerInfo::NotifyLocalPolicyChange");
  _vlScope.TraceW(0, "%ls", name);
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ChangeRecord rec;
    rec.Add(name);
    HRESULT found = m_resolver.LookUpCurrent(name, rec.current[0]);
    if (FAILED(found)) return found;
    for (const auto& s : SubscriberSnapshot()) {
      if (!FilterMatches(s.filter, name) || !m_subscribers.count(s.cookie)) continue;
      HRESULT one = vl::Guard([&] { return s.Notify(1, rec.previous.data(), rec.current.data()); });
      if (FAILED(one)) _vlScope.TraceResult("Notify", one);
    }
    return S_OK;
  });
  _vlScope.TraceResult("NotifyLocalPolicyChange", hr);
  return hr;
}

// ---- The Group Policy refresh ---------------------------------------------------------

bool CPolicyNotifier::Subscribe() {
  VL_TRACE_SCOPE("CServerInfo::Subscribe");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_store.Gpo().RegisterGPNotification) {
    m_gpoEvent.reset();
    return false;
  }
  auto event = std::make_unique<vl::Event>(false, false);
  if (!m_store.Gpo().RegisterGPNotification(event.get(), TRUE)) {
    _vlScope.Trace(0, "RegisterGPNotification failed: %u", static_cast<unsigned>(GetLastError()));
    return false;
  }
  m_gpoEvent = std::move(event);
  if (m_gpoWait) UnregisterWaitEx(std::exchange(m_gpoWait, nullptr), nullptr);
  BOOL ok = RegisterWaitForSingleObject(&m_gpoWait, m_gpoEvent.get(), GPOWaitCallback, this, INFINITE,
                                        WT_EXECUTELONGFUNCTION);
  _vlScope.Trace(0, "RegisterWaitForSingleObject(GPO) = %d", ok ? 1 : 0);
  if (!ok) {
    // Nothing would wait on the event, and nothing would unregister it at release.
    m_gpoWait = nullptr;
    if (m_store.Gpo().UnregisterGPNotification) m_store.Gpo().UnregisterGPNotification(m_gpoEvent.get());
    m_gpoEvent.reset();
  }
  return ok;
}

void CPolicyNotifier::Unsubscribe() {
  VL_TRACE_SCOPE("CServerInfo::Unsubscribe");
  WAIT_HANDLE wait = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const GpoPointers& gpo = m_store.Gpo();
    if (m_gpoEvent && gpo.UnregisterGPNotification) gpo.UnregisterGPNotification(m_gpoEvent.get());
    wait = std::exchange(m_gpoWait, nullptr);
  }
  // Without the lock: a running callback needs it to finish.
  if (wait) UnregisterWaitEx(wait, VL_WAIT_FOR_CALLBACKS);
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_gpoEvent.reset();
  m_subscribed = false;
  _vlScope.Trace(0, "Completed.");
}

void CPolicyNotifier::GPOWaitCallback(void* context, BOOLEAN) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
  try {
    static_cast<CPolicyNotifier*>(context)->GPOThreadProc();
  } catch (...) {
  }
  CoUninitialize();
}

void CPolicyNotifier::GPOThreadProc() {
  VL_TRACE_SCOPE("CServerInfo::GPOThreadProc");
  HRESULT hr = vl::Guard([&] { return RebuildAndNotify(true); });
  _vlScope.TraceResult("GPOThreadProc", hr);
}

}  // namespace vlsi
