// The window manager's own objects: window classes, windows and the table that maps
// handles to them. Used by the window manager's files and by the GUI layer, which
// keeps its per-window drawing state in Window::extension.
//
// Locking: every field of Window and WindowClass that can change after creation is
// read and written under WindowManager::mutex (WindowLock()). Window procedures are
// never called under it, and no message queue lock is taken while it is held.
#pragma once

#include "platform/win32/win_user.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kalix::win32 {

class MessageQueue;

struct WindowClass {
    ATOM atom = 0;
    std::u16string name;
    UINT style = 0;
    WNDPROC windowProc = nullptr;
    int classExtraBytes = 0;
    int windowExtraBytes = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON smallIcon = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    LPCWSTR menuNameResource = nullptr; // an integer resource id as given, else null
    std::u16string menuName;
    int windows = 0; // live windows of the class
};

// Per-window state of a layer above (drawing surfaces, control data); destroyed with
// the window.
class WindowExtension {
public:
    virtual ~WindowExtension() = default;
};

enum class WindowLife {
    Creating,   // WM_NCCREATE / WM_CREATE not yet answered
    Alive,      // created
    Destroying, // DestroyWindow is sending WM_DESTROY / WM_NCDESTROY
};

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> windowClass;
    std::shared_ptr<MessageQueue> ownerQueue; // the owning thread's queue
    WNDPROC windowProc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr; // WS_CHILD windows: the parent; message-only: HWND_MESSAGE
    HWND owner = nullptr;  // top-level windows created with a parent but no WS_CHILD
    HMENU menuOrId = nullptr;
    HINSTANCE instance = nullptr;
    bool findable = false;     // top-level, published in the window station
    int showCommand = SW_HIDE; // the last ShowWindow command (visibility is WS_VISIBLE in style)
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::u16string title;
    LONG_PTR userData = 0;
    std::vector<BYTE> extraBytes;
    WindowLife life = WindowLife::Creating;
    std::unique_ptr<WindowExtension> extension;

    // Set once the window is destroyed (after WM_NCDESTROY, or when its thread ended);
    // readable without the lock by the queues, which drop its messages.
    std::atomic<bool> gone{false};
};

struct WindowManager {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    // Every live window in creation order (FindWindowExW walks it newest first).
    std::vector<HWND> creationOrder;
    std::vector<std::shared_ptr<WindowClass>> classes;
    ATOM nextAtom = 0xC000;
    uint32_t nextHandle = 0;
    HWND foreground = nullptr;
};

// The process's window manager (lives until the process ends).
WindowManager& Windows();
inline std::unique_lock<std::mutex> WindowLock() {
    return std::unique_lock<std::mutex>(Windows().mutex);
}

// A window handle carries the id of the process that owns it in its upper half, so a
// handle found in another process names the same window there.
uint32_t CurrentProcessId();
inline uint32_t HandleProcessId(HWND window) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window) >> 32);
}
inline uint64_t HandleValue(HWND window) {
    return reinterpret_cast<uintptr_t>(window);
}
inline HWND HandleFromValue(uint64_t value) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
}
// A plausible handle of a window of another live process id (not checked for life).
bool IsForeignHandle(HWND window);

// The registered class named by `className` (a name or an atom), or null.
std::shared_ptr<WindowClass> FindClass(LPCWSTR className);

// With WindowLock held: the window of this process (alive or being created or
// destroyed), or null.
std::shared_ptr<Window> FindLocalWindowLocked(HWND window);
// Takes the lock itself.
std::shared_ptr<Window> FindLocalWindow(HWND window);

// Calls the window's procedure (on the calling thread, which the callers make sure is
// the owner) unless the window is gone; returns 0 then.
LRESULT CallWindowProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam,
                            LPARAM lParam);

// Case-insensitive (ASCII letters) comparison of class names and titles.
bool EqualNames(std::u16string_view a, std::u16string_view b);
// An integer atom in a name argument (MAKEINTATOM) rather than a string pointer.
inline bool IsIntegerAtom(LPCWSTR name) {
    return reinterpret_cast<uintptr_t>(name) <= 0xFFFF;
}
inline ATOM AtomOf(LPCWSTR name) {
    return static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
}
std::u16string_view NameView(LPCWSTR name);

// Messages whose parameters are pointers into the caller's memory: they are never
// posted, and only WM_COPYDATA crosses processes (its data copied).
bool CarriesPointer(UINT message);

// Hooks of the drawing layer (platform/gui), set once at its start; both may be called
// on any window thread, never under the window manager's or a queue's lock.
// The paint source: when the calling thread's queue has no posted message and no quit
// mark that pass the filter, it may return a WM_PAINT for a window of that thread.
using PaintMessageSource = bool (*)(HWND filter, UINT filterMin, UINT filterMax, MSG* out);
void SetPaintMessageSource(PaintMessageSource source);
// Default handling of the messages DefWindowProcW does not know itself (painting,
// input, non-client and system commands); returns whether it handled the message.
using DefaultMessageHandler = bool (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       LRESULT* result);
void SetDefaultMessageHandler(DefaultMessageHandler handler);
// Told after ShowWindow changed a window's show state (the previous command and
// visibility), so the drawing layer can send the size messages of minimising and restoring.
using ShowStateObserver = void (*)(HWND window, int previousCommand, bool wasVisible, int command);
void SetShowStateObserver(ShowStateObserver observer);

// Removes a window of a thread that has ended: no messages, just the bookkeeping
// DestroyWindow does after WM_NCDESTROY.
void DiscardWindow(const std::shared_ptr<Window>& window);

} // namespace kalix::win32
