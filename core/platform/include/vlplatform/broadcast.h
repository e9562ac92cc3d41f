// Window messages broadcast to the windows of a terminal session (as a broadcast to every
// top-level window does), across processes.
//
// Each receiving window has a datagram socket of mode 0600 in <run>/broadcast/session-<id>/
// (a sticky folder every user may write, like the session namespace of named objects),
// named "<uid>-<pid>-<n>". A broadcast is one datagram to each socket there, sent without
// waiting: a receiver whose queue is full misses it. A receiver takes a datagram only
// from its own account or the system account, by the kernel's credentials
// (SCM_CREDENTIALS), never by anything the sender wrote.
//
// A registered message travels by its name and arrives under the number the receiving
// process registered for it (RegisterWindowMessageW); other messages travel by number
// (below 0xC000). A message without text is posted to the window; a message with text is
// sent to it from the receiver's thread with lParam pointing at the text (UTF-16, NUL
// terminated), valid during the call, as WM_SETTINGCHANGE carries "Policy" or
// "Environment".
//
// Datagram (little-endian): "VLBC", version 1 (16 bits), flags (16 bits: 1 named, 2 text),
// message number (32), wParam (64), lParam (64), then for a named message the name's
// length in UTF-16 units (16) and the units, then for a text its length (32) and the
// units. A datagram that is not exactly that is dropped.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <memory>
#include <string>
#include <string_view>

#include "vlplatform/msgqueue.h"
#include "vlplatform/types.h"

namespace vl {

inline constexpr size_t kMaxBroadcastSize = 8192;

class BroadcastReceiver {
 public:
  // Stops the reader; on the window's thread it runs the sends still waiting meanwhile.
  ~BroadcastReceiver();
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  const std::string& Path() const;

  struct Impl;

 private:
  friend std::unique_ptr<BroadcastReceiver> ReceiveBroadcasts(HWND, DWORD&);
  explicit BroadcastReceiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Receives the broadcasts of the caller's session (CurrentSessionId) for hwnd, a window
// of this process, on a thread of its own. Sockets of the caller's account left behind by
// ended processes are removed. Null and error (a Win32 code) on failure.
std::unique_ptr<BroadcastReceiver> ReceiveBroadcasts(HWND hwnd, DWORD& error);

// Broadcasts to every receiver of the caller's session. ERROR_SUCCESS once the datagram
// went to each receiver that could be reached (none is not an error); ERROR_INVALID_PARAMETER
// for a number of 0xC000 or more, an empty name or a datagram over kMaxBroadcastSize.
// delivered (when given) counts the receivers that got it.
DWORD BroadcastMessage(UINT msg, WPARAM wParam, LPARAM lParam, size_t* delivered = nullptr);
DWORD BroadcastMessage(std::u16string_view registeredName, WPARAM wParam, LPARAM lParam,
                       size_t* delivered = nullptr);
// A message with text: lParam of the receiver's call points at it.
DWORD BroadcastText(UINT msg, WPARAM wParam, std::u16string_view text, size_t* delivered = nullptr);

}  // namespace vl

VL_PLATFORM_API_END
