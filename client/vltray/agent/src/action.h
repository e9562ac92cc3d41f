// The one action in progress of the agent's window: what started it, for whom, and the
// client API's authentication it holds.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "vlplatform/guid.h"
#include "vlplatform/types.h"

namespace vltray {

// Credential kinds: 1 password, 2 fingerprint, 4 PKI smart card, 32 contactless card,
// 256 proximity card; 0x124 covers the three card kinds.
inline constexpr uint64_t kCardKinds = 0x124;

struct CCredential {
  uint64_t kind = 0;
  GUID tokenType{};
  DWORD value = 0;  // a fingerprint: the client API's handle of the captured credential
  LONG mark = 0;    // -1 a fingerprint; 3 a contactless tap waiting for the card's removal
};

struct ActionUser {
  std::u16string name;
  DWORD nameType = 0;
};

enum QuickAction : DWORD { kQaNone = 0, kQaZephmark = 1, kQaRapidor = 2, kQaLockWorkstation = 3, kQaFastSwitch = 4 };

class ActionContext {
 public:
  // closeAuthentication ends a client API authentication (VLFPDestroyAuthentication).
  explicit ActionContext(std::function<HRESULT(ULONG)> closeAuthentication = {});
  // Closes the authentication it owns unless it was handed over.
  ~ActionContext();
  ActionContext(const ActionContext&) = delete;
  ActionContext& operator=(const ActionContext&) = delete;

  // A new action: the next number of the process-wide counter (the first is 1), started
  // at now (seconds since 1970). Returns its number.
  DWORD Start(const CCredential& credential, int64_t now);
  // Ends action id when it is the one in progress: credential, keyboard state, quick
  // action and start time cleared. Another id changes nothing.
  void Reset(DWORD id);
  // Started and at most 60 seconds ago.
  bool InProgress(int64_t now) const { return startTime != 0 && now - startTime <= kActionLifeSeconds; }

  // Replaces the authentication; the one before is closed when owned and not handed over.
  void SetAuthentication(ULONG handle, bool owns);
  // Another party took the authentication: it is forgotten, never closed, when the action ends.
  void HandOver() { handedOver = true; }

  static constexpr int64_t kActionLifeSeconds = 60;

  DWORD actionId = 0;
  int64_t startTime = 0;
  CCredential credential;
  ActionUser user;
  DWORD keyboardState = 0;
  DWORD quickAction = kQaNone;
  ULONG authentication = 0;
  bool ownsAuthentication = false;
  bool handedOver = false;

 private:
  void ReleaseAuthentication();
  std::function<HRESULT(ULONG)> close_;
};

}  // namespace vltray
