// Per-thread message queues, windows, thread timers and registered message numbers.
//
// A thread gets its queue at its first GetMessageW or PeekMessageW (PeekMessageW with
// PM_NOREMOVE is the usual way to make one before telling others the thread runs);
// PostThreadMessageW to a thread without a queue fails with ERROR_INVALID_THREAD_ID.
// The queue goes away with its thread. The queues, the windows and the registered
// message numbers live in libvlplatform.so, so every module of a process sees the same.
//
// Windows: vl::CreateMessageWindow makes a window owned by the calling thread, with a
// window procedure and a context pointer. A handle is the process id in the high half
// and a per-process counter in the low half, so handles are unique on the machine
// without coordination; only windows of the own process can be reached (IsWindow knows
// only those, a send or post to another process's window fails with ERROR_ACCESS_DENIED;
// GetWindowThreadProcessId also answers the windows other processes published in the
// session's window table, vlplatform/desktop.h). A thread's windows are destroyed when
// it ends.
//
// SendMessageW on the owner thread calls the procedure directly. From another thread
// the message is queued as a sent message and the sender blocks until the owner runs it
// in GetMessageW, PeekMessageW or after MsgWaitForMultipleObjects; while it blocks, the
// sender runs messages sent to its own thread, so two threads that send to each other
// both complete. A window that is gone when its turn comes runs nothing: the send
// returns 0 with ERROR_INVALID_WINDOW_HANDLE. So does a send whose owner thread ends.
//
// Retrieval order: sent messages are run first (they are never returned), then posted
// messages (thread messages and those posted to the thread's windows), then WM_QUIT from
// PostQuitMessage, then WM_TIMER of due timers. A non-null hwnd filter takes only
// messages posted to that window. Timers are thread timers: SetTimer needs a null hwnd;
// SetTimer(nullptr, id, ...) with a non-zero id that is already a timer of this thread
// changes that timer (a thread timer id is otherwise new).
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstdint>

#include "vlplatform/sync.h"
#include "vlplatform/types.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using UINT_PTR = uintptr_t;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
// Queue-status kinds (MsgWaitForMultipleObjects, and PM_QS_* = kind << 16 for PeekMessageW).
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr UINT PM_QS_POSTMESSAGE = (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_TIMER) << 16;
constexpr UINT PM_QS_SENDMESSAGE = QS_SENDMESSAGE << 16;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
// The most messages one queue holds; posting past it fails with ERROR_NOT_ENOUGH_QUOTA.
constexpr size_t kMaxQueuedMessages = 10000;

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// FALSE and GetLastError() on failure.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs sent messages, then waits for a message in [filterMin, filterMax] (0, 0: any).
// 0 for WM_QUIT, -1 on error, otherwise non-zero.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Non-blocking: runs the sent messages, then TRUE when a posted message was there
// (removed with PM_REMOVE). With PM_QS_SENDMESSAGE alone it only runs the sent messages
// and returns FALSE.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// WM_TIMER with a timer procedure calls it; a message posted to a window of the calling
// thread goes to its procedure; everything else is returned as 0.
LRESULT DispatchMessageW(const MSG* msg);
// The calling thread's next GetMessageW returns WM_QUIT with this code once the posted
// messages are taken.
void PostQuitMessage(int exitCode);
// A timer of the calling thread: WM_TIMER every ms (at least 10) milliseconds.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);
// A number from 0xC000 to 0xFFFF, the same for the same name (case-insensitive) in the
// whole process; 0 on failure.
UINT RegisterWindowMessageW(const WCHAR* name);

// A message to a window; see the file comment. 0 and GetLastError() when it fails.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues a message for the window's thread; FALSE and GetLastError() on failure.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// From the owner thread only (else ERROR_ACCESS_DENIED): the procedure gets WM_DESTROY,
// then the handle is dead; sent messages still queued for it run nothing.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// The owner thread (0 when hwnd is not a window of this process); *processId (when
// given) gets the process.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
// Waits for one of count objects (waitAll FALSE only, count up to
// MAXIMUM_WAIT_OBJECTS - 1) or for input of the wakeMask kinds in the calling thread's
// queue: WAIT_OBJECT_0 + count while such input is there (it is not taken: sent messages
// are run by the next PeekMessageW or GetMessageW).
DWORD MsgWaitForMultipleObjects(DWORD count, vl::Waitable* const* objs, BOOL waitAll, DWORD ms, DWORD wakeMask);

namespace vl {
// Whether the thread has a message queue now.
bool ThreadHasQueue(DWORD threadId);
// A window of the calling thread; proc gets every message, context is kept for
// WindowContext. Null and GetLastError() on failure.
HWND CreateMessageWindow(WNDPROC proc, void* context = nullptr);
// The context given at creation; null for a handle that is not a window of this process.
void* WindowContext(HWND hwnd);
// Waits for obj like WaitForSingleObject while running the messages sent to the calling
// thread.
DWORD WaitRunningSentMessages(Waitable* obj, DWORD ms);
// The calling thread's queue descriptor (made when missing), for another event loop to
// watch: readable after a post, a send, PostQuitMessage or a timer change. PeekMessageW
// drains it before it looks, so a loop that peeks until FALSE each time it is readable
// misses nothing and does not spin. Owned by the queue: never read or close it.
int QueueWakeFd();
// Milliseconds until the calling thread's next timer is due (0: one is due now); -1 when
// it has none.
int NextTimerDueMs();
}  // namespace vl

VL_PLATFORM_API_END
