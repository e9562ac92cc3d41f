// The input desktop, headless: which session's desktop takes input, the session's
// foreground window and the window tree of every process of a session.
//
// Window table: <run>/desktop/<session>/. The system account (the host) makes
// <run>/desktop (0755) and each session's folder (sticky, 1777), both its own
// (PrepareSession, when a session appears; its own writes make them too); other
// accounts never create them and use them only as the system account keeps them, so a
// process may add and remove only its own entries. Each process publishes its own
// windows in "w.<pid>" (PublishWindows), one line per window:
//   hwnd=0x<handle> thread=<tid> parent=0x<handle|0> order=<n> visible=0|1
// A reader takes a process's file only when it belongs to that process's account (the
// owner of /proc/<pid>), and of it only windows whose handle carries that pid (handles
// are the owner process in the high half, vlplatform/msgqueue.h), so no process can
// publish windows for another. A parent may be a window of another process. Children
// of a window are in ascending order, then handle; top-level windows have parent 0.
// Files of processes that are gone are ignored. A table whose folders do not belong to
// the system account, are reached through a link or can be emptied by others is not
// read at all.
//
// The session's foreground window is in "foreground.<uid>", written by SetForegroundWindow;
// only the files of the session's user and of the system account count, the newer wins.
//
// The input desktop ("Default") can be opened by a process whose own session (the session
// layer's answer for it) is active and not locked; otherwise OpenInputDesktop fails with
// ERROR_ACCESS_DENIED. Every thread starts on the own desktop of its process ("Default",
// GetThreadDesktop); that handle is never closed.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <string>
#include <vector>

#include "vlplatform/clock.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/types.h"

struct HDESK__;
using HDESK = HDESK__*;
using ATOM = WORD;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct GUITHREADINFO {
  DWORD cbSize;
  DWORD flags;
  HWND hwndActive;
  HWND hwndFocus;
  HWND hwndCapture;
  HWND hwndMenuOwner;
  HWND hwndMoveSize;
  HWND hwndCaret;
  RECT rcCaret;
};
static_assert(sizeof(GUITHREADINFO) == 72);

struct WINDOWINFO {
  DWORD cbSize;
  RECT rcWindow;
  RECT rcClient;
  DWORD dwStyle;
  DWORD dwExStyle;
  DWORD dwWindowStatus;
  UINT cxWindowBorders;
  UINT cyWindowBorders;
  ATOM atomWindowType;
  WORD wCreatorVersion;
};
static_assert(sizeof(WINDOWINFO) == 60);

constexpr DWORD DESKTOP_READOBJECTS = 0x0001;
constexpr DWORD DESKTOP_ENUMERATE = 0x0040;
constexpr int UOI_NAME = 2;
constexpr UINT GA_PARENT = 1;
constexpr UINT GA_ROOT = 2;
constexpr DWORD WS_VISIBLE = 0x10000000;

using WNDENUMPROC = BOOL (*)(HWND, LPARAM);

// Null and GetLastError() on failure.
HDESK OpenInputDesktop(DWORD flags, BOOL inherit, DWORD access);
HDESK GetThreadDesktop(DWORD threadId);
// The calling thread only.
BOOL SetThreadDesktop(HDESK desktop);
// The handle of GetThreadDesktop is not closed (TRUE, nothing happens).
BOOL CloseDesktop(HDESK desktop);
// UOI_NAME of a desktop: its name with a terminating zero; *needed gets the bytes it
// takes (ERROR_INSUFFICIENT_BUFFER when length is smaller).
BOOL GetUserObjectInformationW(HDESK object, int index, void* info, DWORD length, DWORD* needed);

// The foreground window of the calling process's session, null when none is set or it
// is not a published window.
HWND GetForegroundWindow();
// Thread 0: the foreground thread, whose active window is the foreground window's root.
// FALSE (ERROR_INVALID_PARAMETER) for another thread, for cbSize other than 72 or when
// there is no foreground window.
BOOL GetGUIThreadInfo(DWORD threadId, GUITHREADINFO* info);
// Every descendant of parent, depth first in child order, until proc returns FALSE.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam);
// The direct child of parent (null: the top-level windows) after childAfter (null: the
// first). Windows have no class or title here: a non-null className or title matches none.
HWND FindWindowExW(HWND parent, HWND childAfter, const WCHAR* className, const WCHAR* title);
// GA_PARENT: the parent, null for a top-level window; GA_ROOT: the top-level window
// above hwnd (hwnd itself when it is one). Null for a window that is not published.
HWND GetAncestor(HWND hwnd, UINT flags);
// dwStyle carries WS_VISIBLE for a visible window; FALSE for a window not published.
BOOL GetWindowInfo(HWND hwnd, WINDOWINFO* info);

namespace vl::desktop {

// One published window of this process.
struct Window {
  HWND hwnd = nullptr;
  DWORD thread = 0;       // the owner thread; 0: the calling thread
  HWND parent = nullptr;  // null: top-level
  DWORD order = 0;        // place among its parent's children
  bool visible = true;
};

// A window as a reader sees it.
struct PublishedWindow : Window {
  DWORD process = 0;
};

// The session whose table this process reads and writes: the session layer's answer for
// this process.
DWORD CurrentSession();
std::string TableDir(DWORD session);
// The system account only (ERROR_ACCESS_DENIED for others): makes the session's folders
// as the header comment says, moves aside a folder another account made there, and
// removes entries that are not what their names claim (a "w.<pid>" of a process that is
// gone or not of that file's owner, a "foreground.<uid>" not of that uid).
DWORD PrepareSession(DWORD session);
// Replaces the windows this process publishes in its session (every handle must be one
// of its own: ERROR_INVALID_PARAMETER otherwise). Win32 error codes.
DWORD PublishWindows(const std::vector<Window>& windows);
DWORD WithdrawWindows();
// Every window of the session's table that passes the checks of the header comment.
std::vector<PublishedWindow> ReadWindows(DWORD session);
// The published window, false when there is none.
bool FindWindow(DWORD session, HWND hwnd, PublishedWindow& out);
// The foreground window of a session; the caller must be the session's user or the
// system account (ERROR_ACCESS_DENIED). Null clears it.
DWORD SetForegroundWindow(DWORD session, HWND hwnd);
HWND ForegroundWindow(DWORD session);

}  // namespace vl::desktop

VL_PLATFORM_API_END
