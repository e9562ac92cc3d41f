// The card-event subscriber table: one record per subscription, the deliveries to them
// and the bookkeeping of dead subscribers.
//
// The table's lock is held across every delivery, so callbacks are called one at a time
// in table order. It is recursive: a delivery runs under it and the exclusive-group
// check delivers a ping from inside an add.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlcommon/datacallback.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/cards.h"
#include "vlplatform/comptr.h"
#include "vlplatform/types.h"

namespace vlcardsvc {

// What a delivery answers for a subscriber of a suspended session, and for a dead one.
constexpr HRESULT kWrongSession = static_cast<HRESULT>(0x8032000C);  // FWP_E_WRONG_SESSION
constexpr HRESULT kPresumedDead = static_cast<HRESULT>(0x80071B80);
constexpr HRESULT kGroupExists = static_cast<HRESULT>(0x80070526);   // ERROR_GROUP_EXISTS

using vlcards::CardEventText;

struct CNotificator {
  vl::ComPtr<IUnknown> callback;
  ULONG cookie = 0;
  ULONG processId = 0;
  ULONG sessionId = 0;
  ULONG group = 0;
  bool ignoreSession = false;
  DWORD lastContact = 0;
  bool dead = false;
  // Who subscribed: the caller's uid, -1 for an in-process caller.
  uid_t ownerUid = static_cast<uid_t>(-1);

  ULONG GetClientGroup() const { return group; }
};

class CNotificatorArray {
 public:
  // The silence after which a ping is sent (tests shorten it).
  static DWORD SilentMs();
  static void SetSilentMs(DWORD ms);

  // S_OK with the new cookie, or kGroupExists (the table unchanged).
  HRESULT Add(IUnknown* callback, ULONG processId, ULONG group, ULONG session, uid_t ownerUid, ULONG* cookie);
  // Removes the first record with the cookie when allowed(record) holds.
  template <class Allowed>
  bool Remove(ULONG cookie, Allowed&& allowed, bool& refused) {
    std::lock_guard<std::recursive_mutex> g(m_cs);
    refused = false;
    for (auto it = m_aT.begin(); it != m_aT.end(); ++it) {
      if ((*it)->cookie != cookie) continue;
      if (!allowed(**it)) {
        refused = true;
        return false;
      }
      m_aT.erase(it);
      return true;
    }
    return false;
  }
  size_t Size();
  void Clear();

  int Broadcast(LONG event, std::u16string_view reader, std::u16string_view card, ULONG options);
  bool SendToCookie(ULONG cookie, LONG event, std::u16string_view reader, std::u16string_view card, ULONG options);
  int SendToGroup(ULONG group, LONG event, std::u16string_view reader, std::u16string_view card, ULONG options,
                  bool firstOnly);
  bool SendToProcess(ULONG processId, LONG event, std::u16string_view reader, std::u16string_view card,
                     ULONG options);
  int SendToSession(ULONG session, LONG event, std::u16string_view reader, std::u16string_view card, ULONG options);
  int IgnoreSession(ULONG session, bool flag);
  // Pings silent subscribers and removes the dead: the number removed.
  int PingAndCleanUp();

 private:
  HRESULT AddMessage(CNotificator& n, LONG event, std::u16string_view reader, std::u16string_view card,
                     ULONG options);
  bool ExclusiveExists(ULONG group, ULONG session);
  int Ping();
  int CleanUp();

  std::recursive_mutex m_cs;
  std::vector<std::unique_ptr<CNotificator>> m_aT;
  ULONG m_cookies = 0;
};

}  // namespace vlcardsvc
