// The window station: how top-level windows of one process are found and messaged
// from other processes of the same user.
//
// Layout: the folder "windows" in the state folder (state_folder.h), mode 0700,
// created when missing. Each process with at least one findable window keeps there,
// named by its process id:
//   <pid>.lock  held with a write lock (fcntl) for as long as the process is
//               registered; the kernel drops the lock when the process dies, which is
//               how others tell a live registration from a stale one;
//   <pid>.sock  the listening socket of the process's station thread;
//   <pid>.rec   the record of its findable windows (handle, class, title), rewritten
//               whole (write and rename) on every change.
// Files of a process whose lock is free are stale: whoever meets them removes them
// (after taking the lock itself) and otherwise ignores them.
//
// Messages: a sender connects to the receiver's socket and writes one request
// (station_wire.h). The receiver's station thread validates it and hands it to the
// queue of the window's owning thread; it never runs a window procedure. A post is
// acknowledged at once; a send is answered when the window procedure has returned,
// and the sender waits for that at most its time-out (ERROR_TIMEOUT), running the
// messages sent to its own thread meanwhile unless told not to. WM_COPYDATA's bytes
// travel with the request and are handed to the receiver in its own memory.
//
// Threads: the publishing calls run on the threads that create and destroy windows;
// the sender calls on any thread; the station thread is started with the first
// registration and stopped (and the files removed) when the last one is released.
#pragma once

#include "platform/win32/message_queue.h"

#include <string>
#include <vector>

namespace kalix::win32 {

// ---- This process's registration ----
// Registers the process (folder, lock, socket, station thread) unless it is already;
// each success is balanced by ReleaseStation. Errors: ERROR_PATH_NOT_FOUND or
// ERROR_ACCESS_DENIED (the folder cannot be made or used), ERROR_NO_SYSTEM_RESOURCES
// (descriptors, socket, thread).
DWORD AcquireStation();
void ReleaseStation();
// Adds or updates a findable window in the record (after AcquireStation). Returns 0
// or the error of writing the record.
DWORD PublishWindow(HWND window, std::u16string_view className, std::u16string_view title);
void WithdrawWindow(HWND window);

// ---- Windows of other processes ----
struct ForeignWindow {
    HWND handle = nullptr;
    std::u16string className;
    std::u16string title;
};

// Findable windows of the other live processes (ordered by process id, each
// process's newest first); stale registrations met on the way are removed.
std::vector<ForeignWindow> ForeignWindows();
// The window of another process when that process lives and publishes it.
bool LookupForeignWindow(HWND window, ForeignWindow* found);
// Returns 0 once the receiving process has queued the message, or
// ERROR_INVALID_WINDOW_HANDLE, ERROR_NOT_ENOUGH_QUOTA, ERROR_TIMEOUT.
DWORD PostToForeignWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Returns 0 with the window procedure's result in *result, or
// ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_PARAMETER (WM_COPYDATA larger than
// kMaxCopyDataBytes or with a null data pointer), ERROR_TIMEOUT.
DWORD SendToForeignWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs,
                          bool runSentWhileWaiting, LRESULT* result);

// ---- Receiving side (messages.cpp), called by the station thread ----
// Both accept only a live findable window of this process and messages that carry
// no pointer (WM_COPYDATA only as a CopyData payload). Return 0 or the error for the
// sender; DeliverStationSend completes `message` in every case.
DWORD DeliverStationPost(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
DWORD DeliverStationSend(std::unique_ptr<SentMessage> message);

} // namespace kalix::win32
