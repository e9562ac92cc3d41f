// The card-event subscriber table.
#include "notificator.h"

#include <atomic>

#include "vlinterfaces/cards.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace vlcardsvc {

namespace {

// Milliseconds a subscriber may stay silent before Ping sends it a probe.
std::atomic<DWORD> g_silentMs{3000};

std::u16string Text(LONG event) { return vl::W(CardEventText(event)); }

}  // namespace

// Ping reads the value at each comparison, so SetSilentMs applies from the next ping.
DWORD CNotificatorArray::SilentMs() { return g_silentMs.load(); }
void CNotificatorArray::SetSilentMs(DWORD ms) { g_silentMs = ms; }

size_t CNotificatorArray::Size() {
  std::lock_guard<std::recursive_mutex> g(m_cs);
  return m_aT.size();
}

void CNotificatorArray::Clear() {
  // Entries are moved out under the lock and destroyed when gone leaves scope, after the lock is
  // released.
  std::vector<std::unique_ptr<CNotificator>> gone;
  {
    std::lock_guard<std::recursive_mutex> g(m_cs);
    gone.swap(m_aT);
  }
}

// Callers hold m_cs. A subscriber marked dead or set to ignore its session is not called. Only the
// event ID and the reader name reach the callback; the card and options appear only in the trace.
// Any failure, including a callback without IVLDataCallback, marks the subscriber dead for good. A
// success refreshes lastContact.
HRESULT CNotificatorArray::AddMessage(CNotificator& n, LONG event, std::u16string_view reader,
                                      std::u16string_view card, ULONG options) {
  VL_TRACE_SCOPE("CNotificator::AddMessage");
  _vlScope.TraceW(0, "Message %x (%ls) for subscriber %x:", static_cast<unsigned>(event), Text(event).c_str(),
                  static_cast<unsigned>(n.cookie));
  if (n.dead) {
    _vlScope.Trace(0, "... ignored, subscriber presumed dead.");
    return kPresumedDead;
  }
  if (n.ignoreSession) {
    _vlScope.Trace(0, "... ignored, wrong session.");
    return kWrongSession;
  }
  const std::u16string name(reader);
  if (!name.empty())
    _vlScope.TraceW(0, "  Reader %ls, Card %ls, Options %x ...", name.c_str(),
                    card.empty() ? u"<no card>" : std::u16string(card).c_str(), static_cast<unsigned>(options));
  VL_OPER_EVENT header{};
  GetSystemTimeAsFileTime(&header.TimeStamp);
  header.uGroup = EVGROUP_TOKENS;
  header.uType = 0;
  // Only one parameter is sent, and it carries the reader name only when a reader name is given.
  header.SessionID = -1;
  VL_EVPARAM param{};
  param.EvParamID = static_cast<ULONG>(event);
  if (!name.empty()) param.EvValue.SetString(name.c_str());
  vl::ComPtr<IVLDataCallback> cb;
  HRESULT hr = n.callback ? n.callback->QueryInterface(IID_PPV_ARGS(&cb)) : E_NOINTERFACE;
  if (SUCCEEDED(hr) && !cb) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr)) hr = cb->OnEvent(&header, 1, &param);
  if (FAILED(hr)) {
    _vlScope.Trace(0, "... Client not responding, error %x. Presumed dead.", static_cast<unsigned>(hr));
    n.dead = true;
    return hr;
  }
  n.lastContact = GetTickCount();
  _vlScope.Trace(0, "... Message sent.");
  return hr;
}

// Only the first subscriber with the same group and session is checked. A live or wrong-session
// answer counts as an existing exclusive subscriber. A failed probe erases that entry and returns
// false without looking at later entries, which is safe because the loop ends right after the
// erase.
bool CNotificatorArray::ExclusiveExists(ULONG group, ULONG session) {
  VL_TRACE_SCOPE("CNotificatorArray::_ExclusiveExists");
  for (auto it = m_aT.begin(); it != m_aT.end(); ++it) {
    CNotificator& n = **it;
    if (n.group != group || n.sessionId != session) continue;
    const HRESULT hr = AddMessage(n, VL_eCE_INT_EVENT_2, {}, {}, 0);
    if (SUCCEEDED(hr) || hr == kWrongSession) return true;
    _vlScope.Trace(0, "... removed dead subscriber %x", static_cast<unsigned>(n.cookie));
    m_aT.erase(it);
    return false;
  }
  return false;
}

HRESULT CNotificatorArray::Add(IUnknown* callback, ULONG processId, ULONG group, ULONG session, uid_t ownerUid,
                               ULONG* cookie) {
  VL_TRACE_SCOPE("CNotificatorArray::__Add");
  std::lock_guard<std::recursive_mutex> g(m_cs);
  // HIGH, LOW and PASSIVE allow one subscriber per session, while NORMAL does not. Any group
  // allows one subscription per process.
  if ((group == VL_SUB_GROUP_HIGH || group == VL_SUB_GROUP_LOW || group == VL_SUB_GROUP_PASSIVE) &&
      ExclusiveExists(group, session)) {
    _vlScope.TraceResult("!_ExclusiveExists( ulProcessID, ulGroup, dwSessionID )", kGroupExists);
    return kGroupExists;
  }
  for (const auto& n : m_aT)
    if (n->processId == processId && n->GetClientGroup() == group) {
      _vlScope.TraceResult("( m_aT[nIndex]->GetClientGroup() != ulGroup )", kGroupExists);
      return kGroupExists;
    }
  auto n = std::make_unique<CNotificator>();
  n->callback = callback;
  // The counter is incremented before use, so the first cookie is 1. SendToProcess relies on 0
  // meaning no subscriber.
  n->cookie = ++m_cookies;
  n->processId = processId;
  n->sessionId = session;
  n->group = group;
  n->lastContact = GetTickCount();
  n->ownerUid = ownerUid;
  m_aT.push_back(std::move(n));
  *cookie = m_cookies;
  return S_OK;
}

// Returns the number of successful deliveries. Failed subscribers stay in the table until CleanUp.
int CNotificatorArray::Broadcast(LONG event, std::u16string_view reader, std::u16string_view card, ULONG options) {
  VL_TRACE_SCOPE("CNotificatorArray::Broadcast");
  std::lock_guard<std::recursive_mutex> g(m_cs);
  int sent = 0;
  const std::u16string name(reader);
  for (const auto& n : m_aT) {
    if (SUCCEEDED(AddMessage(*n, event, reader, card, options))) {
      ++sent;
      _vlScope.TraceW(0, "... sent message to subscriber %x, from reader %ls", static_cast<unsigned>(n->cookie),
                      name.c_str());
    } else {
      _vlScope.Trace(0, "... message NOT sent, subscriber %x dead!", static_cast<unsigned>(n->cookie));
    }
  }
  _vlScope.Trace(0, "... sent to %dL subscribers", sent);
  return sent;
}

bool CNotificatorArray::SendToCookie(ULONG cookie, LONG event, std::u16string_view reader, std::u16string_view card,
                                     ULONG options) {
  VL_TRACE_SCOPE("CNotificatorArray::SendToCookie");
  std::lock_guard<std::recursive_mutex> g(m_cs);
  // Only the first entry with the cookie is tried.
  for (const auto& n : m_aT) {
    if (n->cookie != cookie) continue;
    if (SUCCEEDED(AddMessage(*n, event, reader, card, options))) {
      _vlScope.TraceW(0, "... sent message to subscriber %x, from reader %ls", static_cast<unsigned>(cookie),
                      std::u16string(reader).c_str());
      return true;
    }
    _vlScope.Trace(0, "... message NOT sent, subscriber %x dead!", static_cast<unsigned>(cookie));
    return false;
  }
  return false;
}

int CNotificatorArray::SendToGroup(ULONG group, LONG event, std::u16string_view reader, std::u16string_view card,
                                   ULONG options, bool firstOnly) {
  VL_TRACE_SCOPE("CNotificatorArray::SendToGroup");
  std::lock_guard<std::recursive_mutex> g(m_cs);
  int sent = 0;
  for (const auto& n : m_aT) {
    if (n->group != group) continue;
    if (SUCCEEDED(AddMessage(*n, event, reader, card, options))) {
      ++sent;
      _vlScope.TraceW(0, "... sent message to subscriber %x of group %x, from reader %ls",
                      static_cast<unsigned>(n->cookie), static_cast<unsigned>(group), std::u16string(reader).c_str());
      // With firstOnly set, failures do not stop the loop; only a success does. Example: for
      // members [dead X, live Y, live Z], X fails, Y succeeds, and 1 is returned while Z is not
      // told.
      if (firstOnly) break;
    } else {
      _vlScope.Trace(0, "... message NOT sent, subscriber %x dead!", static_cast<unsigned>(n->cookie));
    }
  }
  return sent;
}

bool CNotificatorArray::SendToProcess(ULONG processId, LONG event, std::u16string_view reader,
                                      std::u16string_view card, ULONG options) {
  ULONG cookie = 0;
  {
    // The lock is released between finding the cookie and sending to it. A subscriber removed in
    // that gap makes SendToCookie return false.
    std::lock_guard<std::recursive_mutex> g(m_cs);
    for (const auto& n : m_aT)
      if (n->processId == processId && n->group == VL_SUB_GROUP_NORMAL) {
        cookie = n->cookie;
        break;
      }
  }
  return cookie != 0 && SendToCookie(cookie, event, reader, card, options);
}

int CNotificatorArray::SendToSession(ULONG session, LONG event, std::u16string_view reader, std::u16string_view card,
                                     ULONG options) {
  VL_TRACE_SCOPE("CNotificatorArray::SendToSession");
  std::lock_guard<std::recursive_mutex> g(m_cs);
  int sent = 0;
  for (const auto& n : m_aT) {
    if (n->sessionId != session) continue;
    if (SUCCEEDED(AddMessage(*n, event, reader, card, options))) {
      ++sent;
      _vlScope.TraceW(0, "... sent message to subscriber %x of session %x, from reader %ls",
                      static_cast<unsigned>(n->cookie), static_cast<unsigned>(session),
                      std::u16string(reader).c_str());
    } else {
      _vlScope.Trace(0, "... message NOT sent, subscriber %x dead!", static_cast<unsigned>(n->cookie));
    }
  }
  return sent;
}

// Returns how many subscribers were changed. While the flag is set, AddMessage answers
// kWrongSession for them without calling them.
int CNotificatorArray::IgnoreSession(ULONG session, bool flag) {
  VL_TRACE_SCOPE("CNotificatorArray::IgnoreSession");
  std::lock_guard<std::recursive_mutex> g(m_cs);
  int changed = 0;
  for (const auto& n : m_aT)
    if (n->sessionId == session) {
      n->ignoreSession = flag;
      ++changed;
    }
  _vlScope.Trace(0, "... for %dL subscribers of session %x, IgnoreSession is set to %s", changed,
                 static_cast<unsigned>(session), flag ? "Yes" : "No");
  return changed;
}

// Callers hold m_cs. Returns the number of failed pings, and AddMessage has already marked those
// subscribers dead.
int CNotificatorArray::Ping() {
  VL_TRACE_SCOPE("CNotificatorArray::_Ping");
  int pinged = 0, dead = 0;
  for (const auto& n : m_aT) {
    if (n->dead) continue;
    const DWORD now = GetTickCount();
    // A tick count lower than lastContact resets lastContact to now, so the difference is 0 and
    // that subscriber is skipped this round.
    if (now < n->lastContact) n->lastContact = now;
    // Example: with lastContact 1000, now 4500 and SilentMs 3000, the difference is 3500, which is
    // at least 3000, so the subscriber is pinged.
    if (now - n->lastContact < SilentMs()) continue;
    ++pinged;
    const HRESULT hr = AddMessage(*n, VL_eCE_INT_EVENT_2, {}, {}, 0);
    // A wrong-session answer is not counted as dead, and AddMessage does not mark it dead.
    if (FAILED(hr) && hr != kWrongSession) ++dead;
  }
  _vlScope.Trace(0, "... ping sent to %dL sleeping subscribers, %dL of them are dead.", pinged, dead);
  return dead;
}

int CNotificatorArray::CleanUp() {
  VL_TRACE_SCOPE("CNotificatorArray::_CleanUp");
  int found = 0;
  // A table with no dead entries is left untouched.
  for (const auto& n : m_aT) found += n->dead;
  _vlScope.Trace(0, "... found %dL dead subscribers", found);
  if (!found) return 0;
  for (auto it = m_aT.begin(); it != m_aT.end();) {
    if ((*it)->dead) {
      _vlScope.Trace(0, "... removed dead subscriber %x", static_cast<unsigned>((*it)->cookie));
      it = m_aT.erase(it);
    } else {
      ++it;
    }
  }
  _vlScope.Trace(0, "... removed %dL dead subscribers", found);
  return found;
}

// Pinging and removal share one lock hold. Subscribers already marked dead by earlier sends are
// also removed, and the count removed is returned.
int CNotificatorArray::PingAndCleanUp() {
  std::lock_guard<std::recursive_mutex> g(m_cs);
  if (m_aT.empty()) return 0;
  Ping();
  return CleanUp();
}

}  // namespace vlcardsvc
