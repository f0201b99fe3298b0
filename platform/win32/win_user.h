// The window manager without drawing: window classes, windows (top-level, hidden,
// message-only, child), per-thread message queues, posted and sent messages, timers,
// and top-level windows that other processes find and message through the window
// station (window_station.h). Painting, input and dialogs are built on top of these
// window objects by the GUI layer.
//
// Threads. A thread gets its message queue at its first call here. A window belongs
// to the thread that created it: its window procedure only ever runs on that thread,
// called directly (SendMessage from the same thread, CreateWindowEx, DestroyWindow) or
// from the thread's own GetMessageW/PeekMessageW/SendMessage* calls, which first run
// the messages other threads and processes have sent to it. When a thread ends, its
// windows are destroyed without further messages and every sender still waiting on
// them is released with a failure.
//
// Handles. An HWND names one window for the life of the process that owns it; handle
// values are never reused by that process, so a stale handle fails cleanly
// (ERROR_INVALID_WINDOW_HANDLE) instead of reaching another window. A handle of a
// top-level window found in another process (FindWindowExW) is valid while that
// process lives and the window exists; PostMessageW, SendMessageW,
// SendMessageTimeoutW, IsWindow, GetWindowTextW and SetForegroundWindow accept it.
//
// Errors. Every failing call returns its failure value and sets the calling thread's
// last error (last_error.h) to a code from win_user_errors.h.
#pragma once

#include "platform/win32/last_error.h"
#include "platform/win32/win_types.h"
#include "platform/win32/win_user_errors.h"

#ifndef CALLBACK
#define CALLBACK
#endif

using ATOM = WORD;
using PDWORD_PTR = DWORD_PTR*;

struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HMENU__;
using HMENU = HMENU__*;

using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void(CALLBACK*)(HWND, UINT, UINT_PTR, DWORD);

constexpr WORD LOWORD(DWORD_PTR value) {
    return static_cast<WORD>(value & 0xFFFF);
}
constexpr WORD HIWORD(DWORD_PTR value) {
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}
constexpr LONG MAKELONG(WORD low, WORD high) {
    return static_cast<LONG>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
// A class atom in place of a class name.
inline LPCWSTR MAKEINTATOM(ATOM atom) {
    return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom));
}

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time; // GetTickCount() when the message was posted or generated
    POINT pt;
};
using LPMSG = MSG*;

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

struct WNDCLASSEXW {
    UINT cbSize; // sizeof(WNDCLASSEXW)
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

// lParam of WM_COPYDATA: the receiver may read cbData bytes at lpData during the call.
struct COPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    PVOID lpData;
};
using PCOPYDATASTRUCT = COPYDATASTRUCT*;

// ---- Messages ----
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_DWMCOLORIZATIONCOLORCHANGED = 0x0320;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// ---- Window and class styles ----
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// Parent of a message-only window: never visible, found only by FindWindowExW with
// HWND_MESSAGE as parent, never reachable from other processes.
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<intptr_t>(-3));

// ---- ShowWindow commands ----
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;
constexpr int SW_SHOWDEFAULT = 10;

// ---- Window data indexes (non-negative indexes address the class's cbWndExtra bytes) ----
constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HINSTANCE = -6;
constexpr int GWLP_HWNDPARENT = -8;
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;

// ---- PeekMessageW ----
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// ---- SendMessageTimeoutW ----
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;
constexpr UINT SMTO_ERRORONEXIT = 0x0020;

// ---- Timers ----
constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// Most messages one thread's queue holds; PostMessageW beyond it fails with
// ERROR_NOT_ENOUGH_QUOTA.
constexpr size_t KX_POSTED_MESSAGE_LIMIT = 10000;

// How long SendMessageW waits for a window of another process to answer before it
// gives up, returns 0 and sets ERROR_TIMEOUT (the time Windows takes to call a
// window hung). A send within the process waits as long as the receiver needs.
constexpr DWORD KX_CROSS_PROCESS_SEND_TIMEOUT_MS = 5000;

// ---- Window classes (window_class.cpp) ----
// Class names are per process and compare without regard to ASCII case; the instance
// handle is kept but does not separate classes. A name of 1 to 256 characters and a
// window procedure are required; cbClsExtra and cbWndExtra are 0..4096.
// Returns the class atom, or 0: ERROR_INVALID_PARAMETER (bad structure),
// ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
// Fails with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while windows of
// the class exist. `className` may be an atom (MAKEINTATOM).
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// Fills `windowClass` (cbSize must be set) with the registered values; the name
// pointers stay valid while the class is registered. ERROR_CLASS_DOES_NOT_EXIST.
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* windowClass);
// Copies the class name of a window of this process (at most maxCount - 1 characters
// and a terminating zero); returns the characters copied, 0 on failure.
int GetClassNameW(HWND window, LPWSTR className, int maxCount);

// ---- Windows (window.cpp) ----
// Creates a window owned by the calling thread. `parent`: null for a top-level window
// (findable by other processes unless the process cannot use its window station, in
// which case creation fails with that error), HWND_MESSAGE for a message-only window,
// or a window of the calling thread: with WS_CHILD the new window is its child,
// without it the new window is a top-level window that it owns. Sends WM_NCCREATE
// (FALSE fails the creation, after WM_NCDESTROY) and WM_CREATE (-1 fails it, after
// WM_DESTROY and WM_NCDESTROY) with a CREATESTRUCTW, then WM_SHOWWINDOW when
// WS_VISIBLE is given. When the window procedure refuses, the last error is what the
// procedure left. Errors: ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_WINDOW_HANDLE
// (parent), ERROR_ACCESS_DENIED (parent of another thread), ERROR_TLW_WITH_WSCHILD,
// and the station's errors (window_station.h) for a findable window.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only by the owning thread (else ERROR_ACCESS_DENIED). Sends WM_DESTROY to the
// window, destroys its children and owned windows the same way (in creation order),
// then sends WM_NCDESTROY to the window, after which its procedure is never called
// again. Kills the timers of each, drops their posted messages, fails the senders
// still waiting on them and withdraws them from the window station. Called again
// while the window is being destroyed, returns TRUE and does nothing.
BOOL DestroyWindow(HWND window);
// Windows of this process, and live top-level windows of other processes.
BOOL IsWindow(HWND window);
// Default handling: WM_NCCREATE -> TRUE; WM_CLOSE destroys the window;
// WM_QUERYENDSESSION -> TRUE; WM_SETTEXT / WM_GETTEXT / WM_GETTEXTLENGTH on the title;
// everything else 0.
LRESULT CALLBACK DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Windows of this process. A failing call returns 0 with ERROR_INVALID_WINDOW_HANDLE
// or ERROR_INVALID_INDEX; a successful one leaves the last error alone, so a caller
// that stored 0 sets the last error to 0 first, as on Windows.
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG GetWindowLongW(HWND window, int index);
LONG SetWindowLongW(HWND window, int index, LONG value);
// State only (nothing is drawn here): returns whether the window was visible before.
// Sends WM_SHOWWINDOW (TRUE/FALSE, 0) when the visibility changes. Windows of this
// process only (a window of another process: ERROR_ACCESS_DENIED).
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
// State only: records the window as the foreground window of this process
// (GetForegroundWindow). A window of another process is accepted while it lives.
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
// The title: WM_SETTEXT / WM_GETTEXT for windows of this process; for a window of
// another process the title it published in the window station.
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR text, int maxCount);
int GetWindowTextLengthW(HWND window);
// parent null: top-level windows, first this process's (newest first), then other
// processes' through the window station; parent HWND_MESSAGE: message-only windows
// of this process; otherwise the children of `parent`. Searches after `childAfter`
// when given (it must be in that sequence, else ERROR_INVALID_WINDOW_HANDLE). Null
// class or title matches any; names compare without regard to ASCII case; a class
// atom matches windows of this process only. Returns null with ERROR_SUCCESS when
// nothing matches.
HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName);
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);

// ---- Messages (messages.cpp) ----
// Order of retrieval: sent messages are run first (never returned), then posted
// messages in order, then WM_QUIT, then WM_TIMER of due timers. `window` filter: null
// = any, (HWND)-1 = thread messages only, else that window of the calling thread.
// min/max 0/0 = all messages. GetMessageW blocks until a message passes the filter;
// returns > 0, 0 for WM_QUIT, -1 on error (ERROR_INVALID_PARAMETER,
// ERROR_INVALID_WINDOW_HANDLE).
BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
// Never blocks; returns TRUE when a message was copied (and removed with PM_REMOVE).
BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// Nothing to translate without a keyboard; returns FALSE.
BOOL TranslateMessage(const MSG* message);
// Calls the window procedure of a window of the calling thread with the message
// (WM_TIMER with a TIMERPROC in lParam calls that procedure when it belongs to a live
// timer of this thread). Returns the procedure's result, 0 for thread messages.
LRESULT DispatchMessageW(const MSG* message);
// Queues the message for the window's thread and returns at once. Null window: a
// thread message for the calling thread. Messages that carry pointers (WM_COPYDATA,
// WM_SETTEXT, WM_GETTEXT, WM_CREATE, WM_NCCREATE, WM_DEVICECHANGE) cannot be posted:
// ERROR_MESSAGE_SYNC_ONLY. Other errors: ERROR_INVALID_WINDOW_HANDLE,
// ERROR_NOT_ENOUGH_QUOTA, ERROR_TIMEOUT (another process did not take the message).
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure on its thread and returns its result. Same thread:
// directly. Another thread: waits, running messages sent to the calling thread
// meanwhile. Another process: waits at most KX_CROSS_PROCESS_SEND_TIMEOUT_MS; only
// WM_COPYDATA's data travel (copied into the receiver), every other message carries
// its two parameters as numbers, and messages with other pointers are refused
// (ERROR_MESSAGE_SYNC_ONLY). Returns 0 with ERROR_INVALID_WINDOW_HANDLE or
// ERROR_TIMEOUT on failure.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// As SendMessageW, waiting at most `timeoutMs` for another thread or process (the
// result goes to *result when given). SMTO_BLOCK: do not run messages sent to the
// calling thread while waiting. The other flags are accepted; the time-out alone
// bounds the wait. Returns nonzero on success, 0 with ERROR_TIMEOUT or another error.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMs, PDWORD_PTR result);
// Marks the calling thread's queue: GetMessageW returns WM_QUIT (wParam = exitCode)
// once no posted message is left.
void PostQuitMessage(int exitCode);

// ---- Timers and ticks (timers.cpp; the clock seam is tick_source.h) ----
// A window timer belongs to a window of the calling thread and is named by
// (window, id); setting it again replaces it. A thread timer (null window) gets a new
// id unless `id` names one of the calling thread's thread timers. `elapseMs` is
// clamped to USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM. A due timer yields one WM_TIMER
// (wParam id, lParam the TIMERPROC or 0) when nothing else is queued; periods missed
// meanwhile are not made up. Returns the timer id (nonzero), or 0 with
// ERROR_INVALID_WINDOW_HANDLE or ERROR_ACCESS_DENIED (window of another thread).
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC timerProc);
// ERROR_INVALID_PARAMETER when no such timer exists.
BOOL KillTimer(HWND window, UINT_PTR id);
// Milliseconds of the tick clock (real monotonic time, or the virtual tick source).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
