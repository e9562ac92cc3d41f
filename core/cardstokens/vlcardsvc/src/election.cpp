// The exclusive receiver election of the reader manager: who gets "card ready
// (exclusive)" for a presented card, and the periodic ping of silent subscribers.
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "managers.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace vlcardsvc {

namespace {
// Timeout in milliseconds (300000 is five minutes) that CreateWinnerEvent passes to
// RegisterWaitForSingleObject. It is read once when the wait is registered, so a later
// SetWinnerWaitMs does not change a wait that is already registered.
std::atomic<DWORD> g_winnerWaitMs{300000};
}

DWORD CVLReaderManager::WinnerWaitMs() { return g_winnerWaitMs.load(); }
void CVLReaderManager::SetWinnerWaitMs(DWORD ms) { g_winnerWaitMs = ms; }

// The event "<base name>_Winner" is the engine account's alone (others can neither set
// nor reset it); one that another account made first is not used, and an unnamed event
// serves in its place.
void CVLReaderManager::CreateWinnerEvent() {
  VL_TRACE_SCOPE("CVLReaderManager::CreateWinnerEvent");
  const std::u16string name = vlcards::EngineBaseName() + u"_Winner";
  auto ev = vl::NamedEvent::Create(name, true, false, vl::ObjectAccess::OwnerOnly);
  // The event is kept only when its owner uid equals this process's effective uid. The reset
  // clears any signal left on a reused event, so the wait registered below does not start an
  // election at once.
  if (ev && ev->OwnerUid() == geteuid()) {
    ev->Reset();
    m_namedWinner = std::move(ev);
  } else {
    _vlScope.TraceW(0, "Winner event %ls not usable, an unnamed one serves.", name.c_str());
    m_localWinner = std::make_unique<vl::Event>(true, false);
  }
  // Exactly one of the two events exists after the branches above, and the wait is placed on that
  // one.
  vl::Waitable* w = m_namedWinner ? static_cast<vl::Waitable*>(m_namedWinner.get()) : m_localWinner.get();
  // WinnerWaitProc runs with timedOut false when SetWinner signals the event, which starts an
  // election. It runs with timedOut true when WinnerWaitMs passes in silence, which pings the
  // subscribers.
  if (!RegisterWaitForSingleObject(&m_hWinnerWait, w, &WinnerWaitProc, this, WinnerWaitMs(), WT_EXECUTEINWAITTHREAD))
    _vlScope.Trace(0, "RegisterWaitForSingleObject() failed, error %d", static_cast<int>(GetLastError()));
}

// The process is stored under m_csWinnerValues before the event is signalled, so RunElection,
// which copies the values after it wakes, sees the new process.
HRESULT CVLReaderManager::SetWinner(ULONG processId) {
  VL_TRACE_SCOPE("IVLCMux::SetWinner");
  {
    std::lock_guard<std::mutex> g(m_csWinnerValues);
    m_ulWinnerProcess = processId;
  }
  if (m_namedWinner) m_namedWinner->Set();
  if (m_localWinner) m_localWinner->Set();
  return S_OK;
}

// Does not signal the event; the value waits for the next RunElection. A null BSTR stores an empty
// name, which turns off the branch for the LOW group in RunElection.
HRESULT CVLReaderManager::SetWinnerReader(BSTR reader) {
  std::lock_guard<std::mutex> g(m_csWinnerValues);
  m_bsWinnerReader.assign(reader ? std::u16string_view(reader, SysStringLen(reader)) : std::u16string_view());
  return S_OK;
}

// False for a reader not in the table, and for a reader whose card name is empty.
bool CVLReaderManager::ReaderHoldsCard(const std::u16string& reader) {
  std::lock_guard<std::recursive_mutex> g(m_csReaders);
  const ReaderEntry* e = FindReader(reader);
  return e && !e->card.empty();
}

// Delivery cascade. Every HIGH subscriber is tried and any success ends it. Otherwise the reader
// is queued, without duplicates, and the first NORMAL subscriber that accepts gets
// VL_eCE_INT_EVENT_1; the queue is kept for RunElection. Failing that, the first PASSIVE
// subscriber that accepts gets the message. If nobody accepts, the whole queue is dropped,
// including readers queued earlier, and every LOW subscriber is told.
void CVLReaderManager::NotifyWinners(const std::u16string& reader) {
  VL_TRACE_SCOPE("NotifyWinners");
  if (m_subscribers.SendToGroup(VL_SUB_GROUP_HIGH, VL_eCE_CARD_READY_EXCLUSIVE, reader, {}, 0, false) > 0) {
    _vlScope.Trace(0, "Exclusive message dispatched to HIGH priority subscriber");
    return;
  }
  std::unique_lock<std::mutex> lock(m_csWinner);
  if (std::find(m_aExclusiveReaders.begin(), m_aExclusiveReaders.end(), reader) == m_aExclusiveReaders.end())
    m_aExclusiveReaders.push_back(reader);
  _vlScope.TraceW(0, "Reader %ls needs exclusive message...", reader.c_str());
  if (m_subscribers.SendToGroup(VL_SUB_GROUP_NORMAL, VL_eCE_INT_EVENT_1, reader, {}, 0, true) > 0) {
    _vlScope.Trace(0, "... VL_eCE_INT_EVENT_1 sent, waiting...");
    return;
  }
  if (m_subscribers.SendToGroup(VL_SUB_GROUP_PASSIVE, VL_eCE_CARD_READY_EXCLUSIVE, reader, {}, 0, true) > 0) {
    _vlScope.Trace(0, "Exclusive message dispatched to passive subscriber");
    return;
  }
  m_aExclusiveReaders.clear();
  // The lock is released before the LOW group is sent to, since the queue is no longer needed.
  lock.unlock();
  if (m_subscribers.SendToGroup(VL_SUB_GROUP_LOW, VL_eCE_CARD_READY_EXCLUSIVE, reader, {}, 0, false) > 0)
    _vlScope.Trace(0, "Exclusive message dispatched to LOW priority subscriber");
}

void CVLReaderManager::WinnerWaitProc(void* context, BOOLEAN timedOut) {
  auto* self = static_cast<CVLReaderManager*>(context);
  vl::Guard([&]() -> HRESULT {
    if (timedOut) {
      // An empty table is not pinged. OnFirstLastReceiver(false) is reached only when this sweep
      // removes the last subscriber.
      if (self->m_subscribers.Size() == 0) return S_OK;
      VL_TRACE_SCOPE("_WinnerWaitProc - ping subscribers");
      self->m_subscribers.PingAndCleanUp();
      if (self->m_subscribers.Size() == 0) self->OnFirstLastReceiver(false);
      return S_OK;
    }
    self->RunElection();
    return S_OK;
  });
}

void CVLReaderManager::RunElection() {
  // Events are reset first so a SetWinner arriving during this election signals a new one.
  if (m_namedWinner) m_namedWinner->Reset();
  if (m_localWinner) m_localWinner->Reset();
  std::lock_guard<std::mutex> lock(m_csWinner);
  ULONG process = 0;
  std::u16string named;
  {
    std::lock_guard<std::mutex> g(m_csWinnerValues);
    process = m_ulWinnerProcess;
    named = m_bsWinnerReader;
  }
  // A reader name with no winner process sends that reader to every LOW subscriber and clears the
  // name. The queue and m_ulWinnerProcess are left as they are.
  if (!named.empty() && process == 0) {
    VL_TRACE_SCOPE("_WinnerWaitProc - return from Silent Group");
    if (m_subscribers.SendToGroup(VL_SUB_GROUP_LOW, VL_eCE_CARD_READY_EXCLUSIVE, named, {}, 0, false) > 0)
      _vlScope.Trace(0, "Exclusive message dispatched to LOW priority subscriber");
    std::lock_guard<std::mutex> g(m_csWinnerValues);
    m_bsWinnerReader.clear();
    return;
  }
  VL_TRACE_SCOPE("_WinnerWaitProc - winner elections");
  if (m_aExclusiveReaders.empty()) return;
  // One pass over the waiting readers that still hold a card; true when one was delivered.
  auto pass = [&](auto&& send, const char* failure) {
    int delivered = 0;
    for (const std::u16string& r : m_aExclusiveReaders) {
      if (!ReaderHoldsCard(r)) continue;
      if (!send(r)) {
        if (failure) _vlScope.Trace(0, "%s", failure);
        break;
      }
      ++delivered;
    }
    return delivered > 0;
  };
  if (process != 0) {
    _vlScope.Trace(0, "... got the NORMAL priority winner process: %x", static_cast<unsigned>(process));
    if (pass([&](const std::u16string& r) {
          // SendToProcess reaches only the NORMAL-group subscription of that process.
          return m_subscribers.SendToProcess(process, VL_eCE_CARD_READY_EXCLUSIVE, r, {}, 0);
        }, "... could not send the message to the winner process.")) {
      m_aExclusiveReaders.clear();
      return;
    }
  }
  _vlScope.Trace(0, "... no winner in Normal group.");
  _vlScope.Trace(0, "... exclusive message to Silent subscribers:");
  if (pass([&](const std::u16string& r) {
        return m_subscribers.SendToGroup(VL_SUB_GROUP_PASSIVE, VL_eCE_CARD_READY_EXCLUSIVE, r, {}, 0, false) > 0;
      }, "... could not send the message to the Silent subscriber.")) {
    m_aExclusiveReaders.clear();
    return;
  }
  _vlScope.Trace(0, "... no winner in Silent group.");
  _vlScope.Trace(0, "... exclusive message to LOW priority subscriber:");
  pass([&](const std::u16string& r) {
    return m_subscribers.SendToGroup(VL_SUB_GROUP_LOW, VL_eCE_CARD_READY_EXCLUSIVE, r, {}, 0, false) > 0;
  }, nullptr);
  // The queue is emptied whether or not a LOW subscriber took the message.
  m_aExclusiveReaders.clear();
}

}  // namespace vlcardsvc
