/*
 * Keeps this process's windows in the WindowManager returned by Windows(): a map from handle value
 * to Window plus a creation-order list, both changed only under WindowLock. CreateWindowExW
 * registers a window, sends WM_NCCREATE and WM_CREATE, then publishes top-level windows to the
 * window station. DestroyTree sends WM_DESTROY, destroys dependents recursively and sends
 * WM_NCDESTROY before RemoveWindow drops the bookkeeping. Window procedures are looked up under
 * the lock but run after it is released, through CallWindowProcedure. A handle puts the process id
 * in its upper 32 bits and a per-process counter in its lower 32.
 */
#include "platform/win32/message_queue.h"
#include "platform/win32/window_station.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <unistd.h>

namespace kalix::win32 {
namespace {

// Process ids stay below 2^22 on Linux.
constexpr uint32_t kMaxProcessId = 0x400000;

// Caller holds WindowLock. A nextHandle of 0 means not yet seeded. The seed is a multiple of 16
// with bit 16 set: random 0x12345678 gives 0x00345670 | 0x00010000 = 0x00355670, so handles run
// 0x00355670, 0x00355672, and so on.
HWND NewHandleLocked(WindowManager& manager) {
    if (manager.nextHandle == 0) {
        // A fresh start per process keeps a stale handle of a dead process from naming
        // a window of a later process that got the same id.
        std::random_device random;
        manager.nextHandle = (static_cast<uint32_t>(random()) & 0x00FFFFF0u) | 0x00010000u;
    }
    const uint32_t low = manager.nextHandle;
    // Steps of 2 keep the low half even. When the counter wraps to 0 it restarts at 0x10, because
    // 0 would trigger seeding again.
    manager.nextHandle += 2;
    if (manager.nextHandle == 0) {
        manager.nextHandle = 0x10;
    }
    // The process id in the upper half lets IsForeignHandle tell a window of another process from
    // one of this process.
    return HandleFromValue((static_cast<uint64_t>(CurrentProcessId()) << 32) | low);
}

// Bookkeeping after the last message: the handle stops naming the window.
void RemoveWindow(const std::shared_ptr<Window>& window) {
    // The extension is moved out under the lock but destroyed only when this function returns,
    // after the lock is released.
    std::unique_ptr<WindowExtension> extension;
    {
        auto lock = WindowLock();
        // The gone flag makes removal happen once, so a second call returns here. Once set,
        // CallWindowProcedure also stops calling the procedure.
        if (window->gone.load(std::memory_order_relaxed)) {
            return;
        }
        window->gone.store(true, std::memory_order_release);
        WindowManager& manager = Windows();
        manager.windows.erase(HandleValue(window->handle));
        std::erase(manager.creationOrder, window->handle);
        --window->windowClass->windows;
        if (manager.foreground == window->handle) {
            manager.foreground = nullptr;
        }
        extension = std::move(window->extension);
    }
    // The queue and the station are updated outside WindowLock.
    window->ownerQueue->ForgetWindow(window->handle);
    // Only findable windows acquired the station in CreateWindowExW, so only they withdraw and
    // release it, keeping acquire and release paired.
    if (window->findable) {
        WithdrawWindow(window->handle);
        ReleaseStation();
    }
}

// Windows that go with `window`: its children and the windows it owns.
std::vector<std::shared_ptr<Window>> Dependents(HWND window) {
    // Copies shared pointers under the lock, so the caller can run window procedures after it is
    // released. Windows already Destroying are skipped, so none is destroyed twice.
    std::vector<std::shared_ptr<Window>> found;
    auto lock = WindowLock();
    WindowManager& manager = Windows();
    for (HWND handle : manager.creationOrder) {
        // at() relies on every handle in creationOrder having a map entry, which holds because
        // RemoveWindow erases both together.
        const auto& candidate = manager.windows.at(HandleValue(handle));
        if ((candidate->parent == window || candidate->owner == window) &&
            candidate->life != WindowLife::Destroying) {
            found.push_back(candidate);
        }
    }
    return found;
}

// Marking the window Destroying before WM_DESTROY makes a DestroyWindow call from inside its
// procedure return TRUE at once, and makes Dependents skip it. WS_VISIBLE is cleared at the same
// point.
void DestroyTree(const std::shared_ptr<Window>& window) {
    {
        auto lock = WindowLock();
        window->life = WindowLife::Destroying;
        window->style &= ~WS_VISIBLE;
    }
    CallWindowProcedure(window, WM_DESTROY, 0, 0);
    // Dependents are destroyed depth-first between this window's WM_DESTROY and its WM_NCDESTROY,
    // so its WM_NCDESTROY comes after all of theirs.
    for (const auto& dependent : Dependents(window->handle)) {
        DestroyTree(dependent);
    }
    CallWindowProcedure(window, WM_NCDESTROY, 0, 0);
    RemoveWindow(window);
}

// Returns null with ERROR_ACCESS_DENIED when the handle names another process's window, otherwise
// ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<Window> LocalWindowOrError(HWND handle) {
    std::shared_ptr<Window> window = FindLocalWindow(handle);
    if (window == nullptr) {
        SetLastError(IsForeignHandle(handle) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    }
    return window;
}

bool ReadLong(const Window& window, int index, LONG_PTR* value) {
    switch (index) {
    case GWLP_WNDPROC:
        *value = reinterpret_cast<LONG_PTR>(window.windowProc);
        return true;
    case GWLP_HINSTANCE:
        *value = reinterpret_cast<LONG_PTR>(window.instance);
        return true;
    // Reports the parent for a WS_CHILD window and the owner otherwise.
    case GWLP_HWNDPARENT:
        *value = reinterpret_cast<LONG_PTR>((window.style & WS_CHILD) != 0 ? window.parent : window.owner);
        return true;
    case GWLP_ID:
        *value = reinterpret_cast<LONG_PTR>(window.menuOrId);
        return true;
    case GWL_STYLE:
        *value = static_cast<LONG_PTR>(window.style);
        return true;
    case GWL_EXSTYLE:
        *value = static_cast<LONG_PTR>(window.exStyle);
        return true;
    case GWLP_USERDATA:
        *value = window.userData;
        return true;
    default:
        return false;
    }
}

// GWLP_HWNDPARENT can be read but has no case here, so writing it falls to default and fails.
bool WriteLong(Window& window, int index, LONG_PTR value) {
    switch (index) {
    case GWLP_WNDPROC:
        // A null procedure is refused; SetLongValue reports ERROR_INVALID_PARAMETER for it.
        if (value == 0) {
            return false;
        }
        window.windowProc = reinterpret_cast<WNDPROC>(value);
        return true;
    case GWLP_HINSTANCE:
        window.instance = reinterpret_cast<HINSTANCE>(value);
        return true;
    case GWLP_ID:
        window.menuOrId = reinterpret_cast<HMENU>(value);
        return true;
    case GWL_STYLE:
        window.style = static_cast<DWORD>(value);
        return true;
    case GWL_EXSTYLE:
        window.exStyle = static_cast<DWORD>(value);
        return true;
    case GWLP_USERDATA:
        window.userData = value;
        return true;
    default:
        return false;
    }
}

// Reads or writes `size` bytes of the window's extra bytes at `index`; false when
// they do not lie within them.
bool AccessExtraBytes(Window& window, int index, void* value, size_t size, bool write) {
    // The check uses size_t arithmetic. With 8 extra bytes, a LONG_PTR at index 4 needs 4 + 8 = 12
    // > 8 bytes and fails, while a 4-byte LONG at 4 fits exactly.
    if (index < 0 || static_cast<size_t>(index) + size > window.extraBytes.size()) {
        return false;
    }
    if (write) {
        std::memcpy(window.extraBytes.data() + index, value, size);
    } else {
        std::memcpy(value, window.extraBytes.data() + index, size);
    }
    return true;
}

// Value sets the width: LONG for GetWindowLongW, LONG_PTR for the Ptr form. A non-negative index
// copies that many raw bytes. A negative index reads the field and narrows it to Value. Success
// leaves the last error untouched.
template <typename Value> bool GetLongValue(HWND handle, int index, Value* value) {
    auto lock = WindowLock();
    const std::shared_ptr<Window> window = FindLocalWindowLocked(handle);
    if (window == nullptr) {
        SetLastError(IsForeignHandle(handle) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (index >= 0) {
        if (!AccessExtraBytes(*window, index, value, sizeof *value, false)) {
            SetLastError(ERROR_INVALID_INDEX);
            return false;
        }
        return true;
    }
    LONG_PTR wide = 0;
    if (!ReadLong(*window, index, &wide)) {
        SetLastError(ERROR_INVALID_INDEX);
        return false;
    }
    *value = static_cast<Value>(wide);
    return true;
}

template <typename Value> bool SetLongValue(HWND handle, int index, Value value, Value* previous) {
    auto lock = WindowLock();
    const std::shared_ptr<Window> window = FindLocalWindowLocked(handle);
    if (window == nullptr) {
        SetLastError(IsForeignHandle(handle) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (index >= 0) {
        // The old bytes are read first. This read also checks the range, so a bad index fails with
        // nothing written, and the write that follows cannot fail.
        if (!AccessExtraBytes(*window, index, previous, sizeof *previous, false)) {
            SetLastError(ERROR_INVALID_INDEX);
            return false;
        }
        AccessExtraBytes(*window, index, &value, sizeof value, true);
        return true;
    }
    LONG_PTR old = 0;
    // ReadLong both checks the index and captures the old value before WriteLong changes it.
    // GWLP_HWNDPARENT passes the read and fails the write.
    if (!ReadLong(*window, index, &old) || !WriteLong(*window, index, static_cast<LONG_PTR>(value))) {
        // For GWLP_WNDPROC, the only write failure is a null procedure, hence
        // ERROR_INVALID_PARAMETER.
        SetLastError(index == GWLP_WNDPROC ? ERROR_INVALID_PARAMETER : ERROR_INVALID_INDEX);
        return false;
    }
    *previous = static_cast<Value>(old);
    return true;
}

// Hooks stored atomically so any thread may set them; null means none is installed.
std::atomic<DefaultMessageHandler> defaultHandler{nullptr};
std::atomic<ShowStateObserver> showStateObserver{nullptr};

bool Minimised(int command) {
    return command == SW_SHOWMINIMIZED || command == SW_MINIMIZE || command == SW_SHOWMINNOACTIVE;
}

} // namespace

void SetShowStateObserver(ShowStateObserver observer) {
    showStateObserver.store(observer, std::memory_order_release);
}

void SetDefaultMessageHandler(DefaultMessageHandler handler) {
    defaultHandler.store(handler, std::memory_order_release);
}

// Allocated once and never freed, so it stays usable while static objects are destroyed at exit.
WindowManager& Windows() {
    static auto* manager = new WindowManager;
    return *manager;
}

uint32_t CurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

// True only when the process id from the handle is nonzero and below 2^22, the low half is
// nonzero, and the id is not this process's.
bool IsForeignHandle(HWND window) {
    const uint64_t value = HandleValue(window);
    const uint32_t pid = HandleProcessId(window);
    return pid != 0 && pid < kMaxProcessId && (value & 0xFFFFFFFFu) != 0 && pid != CurrentProcessId();
}

// Caller holds WindowLock. Removed windows are no longer in the map, so their handles return null.
std::shared_ptr<Window> FindLocalWindowLocked(HWND window) {
    auto& windows = Windows().windows;
    auto found = windows.find(HandleValue(window));
    return found != windows.end() ? found->second : nullptr;
}

std::shared_ptr<Window> FindLocalWindow(HWND window) {
    auto lock = WindowLock();
    return FindLocalWindowLocked(window);
}

// The procedure pointer is read under the lock but called without it. User code thus never runs
// with WindowLock held and may call functions here that take it. A window already gone yields 0
// with no call.
LRESULT CallWindowProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam,
                            LPARAM lParam) {
    WNDPROC procedure = nullptr;
    {
        auto lock = WindowLock();
        if (window->gone.load(std::memory_order_relaxed)) {
            return 0;
        }
        procedure = window->windowProc;
    }
    return procedure(window->handle, message, wParam, lParam);
}

// These are the messages whose lParam points into the sender's memory; the header's PostMessageW
// refuses them with ERROR_MESSAGE_SYNC_ONLY.
bool CarriesPointer(UINT message) {
    switch (message) {
    case WM_CREATE:
    case WM_NCCREATE:
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_COPYDATA:
    case WM_DEVICECHANGE:
        return true;
    default:
        return false;
    }
}

// Drops the bookkeeping without calling the window procedure.
void DiscardWindow(const std::shared_ptr<Window>& window) {
    RemoveWindow(window);
}

} // namespace kalix::win32

using namespace kalix::win32;

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    // Null here fails with ERROR_NO_SYSTEM_RESOURCES.
    const std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    if (queue == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    const std::shared_ptr<WindowClass> windowClass = FindClass(className);
    if (windowClass == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // HWND_MESSAGE takes precedence over WS_CHILD, so a message-only window is never a child.
    const bool messageOnly = parent == HWND_MESSAGE;
    const bool child = (style & WS_CHILD) != 0 && !messageOnly;
    if (parent != nullptr && !messageOnly) {
        const std::shared_ptr<Window> parentWindow = FindLocalWindow(parent);
        if (parentWindow == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        if (parentWindow->ownerQueue != queue) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    } else if (child) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }
    // Top-level windows, owned ones included, are findable. The station is acquired before
    // anything is registered, so a failure here leaves nothing to undo.
    const bool findable = !messageOnly && !child;
    if (findable) {
        if (const DWORD error = AcquireStation(); error != ERROR_SUCCESS) {
            SetLastError(error);
            return nullptr;
        }
    }

    auto window = std::make_shared<Window>();
    window->windowClass = windowClass;
    window->ownerQueue = queue;
    window->windowProc = windowClass->windowProc;
    // WS_VISIBLE is held back so the ShowWindow at the end sees a hidden window and sends
    // WM_SHOWWINDOW.
    window->style = style & ~WS_VISIBLE;
    window->exStyle = exStyle;
    window->parent = messageOnly ? HWND_MESSAGE : child ? parent : nullptr;
    window->owner = !messageOnly && !child ? parent : nullptr;
    window->menuOrId = menu;
    window->instance = instance;
    window->findable = findable;
    window->x = x == CW_USEDEFAULT ? 0 : x;
    window->y = y == CW_USEDEFAULT ? 0 : y;
    window->width = width == CW_USEDEFAULT ? 0 : width;
    window->height = height == CW_USEDEFAULT ? 0 : height;
    window->title = NameView(windowName);
    window->extraBytes.assign(static_cast<size_t>(windowClass->windowExtraBytes), 0);
    {
        auto lock = WindowLock();
        WindowManager& manager = Windows();
        // The window is registered before any message, so its procedure can already use the handle
        // during WM_NCCREATE.
        window->handle = NewHandleLocked(manager);
        manager.windows.emplace(HandleValue(window->handle), window);
        manager.creationOrder.push_back(window->handle);
        ++windowClass->windows;
    }
    const HWND handle = window->handle;

    // The structure carries the caller's style, WS_VISIBLE included, and the parent as given.
    CREATESTRUCTW create{param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
                         windowName, className, exStyle};
    // A refused WM_NCCREATE gets WM_NCDESTROY only, never WM_DESTROY. The last error is whatever
    // the procedure left.
    if (CallWindowProcedure(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == FALSE) {
        {
            auto lock = WindowLock();
            window->life = WindowLife::Destroying;
        }
        CallWindowProcedure(window, WM_NCDESTROY, 0, 0);
        RemoveWindow(window);
        return nullptr;
    }
    if (CallWindowProcedure(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyTree(window);
        return nullptr;
    }
    std::u16string title;
    {
        auto lock = WindowLock();
        if (window->life != WindowLife::Creating) {
            // The window destroyed itself while it was being created.
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        window->life = WindowLife::Alive;
        title = window->title;
    }
    // Publishing happens only after the window is Alive, with the title as it stands then.
    // DefWindowProcW republishes on WM_SETTEXT only for Alive windows, so a title set during
    // creation is published just once, here.
    if (findable) {
        if (const DWORD error = PublishWindow(handle, windowClass->name, title); error != ERROR_SUCCESS) {
            DestroyTree(window);
            SetLastError(error);
            return nullptr;
        }
    }
    if ((style & WS_VISIBLE) != 0) {
        ShowWindow(handle, SW_SHOW);
    }
    return handle;
}

BOOL DestroyWindow(HWND handle) {
    const std::shared_ptr<Window> window = LocalWindowOrError(handle);
    if (window == nullptr) {
        return FALSE;
    }
    // A window is destroyed only by the thread whose queue owns it.
    if (!window->ownerQueue->IsCurrentThread()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        auto lock = WindowLock();
        // A call made while the window is already being destroyed returns TRUE without sending
        // messages again.
        if (window->life == WindowLife::Destroying) {
            return TRUE;
        }
    }
    DestroyTree(window);
    return TRUE;
}

// Local windows are checked first; otherwise the window station is asked about another process's
// window.
BOOL IsWindow(HWND handle) {
    if (const std::shared_ptr<Window> window = FindLocalWindow(handle); window != nullptr) {
        return TRUE;
    }
    return LookupForeignWindow(handle, nullptr) ? TRUE : FALSE;
}

LRESULT CALLBACK DefWindowProcW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(handle);
        return 0;
    case WM_SETTEXT: {
        const std::u16string text(NameView(reinterpret_cast<LPCWSTR>(lParam)));
        std::u16string className;
        bool republish = false;
        {
            auto lock = WindowLock();
            const std::shared_ptr<Window> window = FindLocalWindowLocked(handle);
            if (window == nullptr) {
                return FALSE;
            }
            window->title = text;
            // A republish needs a findable window that is already Alive.
            republish = window->findable && window->life == WindowLife::Alive;
            className = window->windowClass->name;
        }
        if (republish) {
            PublishWindow(handle, className, text);
        }
        return TRUE;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
        auto lock = WindowLock();
        const std::shared_ptr<Window> window = FindLocalWindowLocked(handle);
        if (window == nullptr) {
            return 0;
        }
        if (message == WM_GETTEXTLENGTH) {
            return static_cast<LRESULT>(window->title.size());
        }
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        // wParam is the buffer size in characters, the terminator included.
        if (buffer == nullptr || wParam == 0) {
            return 0;
        }
        // With the title "Hello" and wParam 4, this copies 3 characters plus a terminator and
        // returns 3.
        const size_t count = std::min<size_t>(window->title.size(), wParam - 1);
        std::copy_n(window->title.begin(), count, buffer);
        buffer[count] = u'\0';
        return static_cast<LRESULT>(count);
    }
    default:
        // Any other message goes to the hook set with SetDefaultMessageHandler. The hook returns
        // true to supply the result; otherwise the result is 0.
        if (const DefaultMessageHandler handler = defaultHandler.load(std::memory_order_acquire);
            handler != nullptr) {
            LRESULT result = 0;
            if (handler(handle, message, wParam, lParam, &result)) {
                return result;
            }
        }
        return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (procedure == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return procedure(window, message, wParam, lParam);
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    LONG_PTR value = 0;
    return GetLongValue(window, index, &value) ? value : 0;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    LONG_PTR previous = 0;
    return SetLongValue(window, index, value, &previous) ? previous : 0;
}

// A negative index yields its field narrowed to LONG.
LONG GetWindowLongW(HWND window, int index) {
    LONG value = 0;
    return GetLongValue(window, index, &value) ? value : 0;
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
    LONG previous = 0;
    return SetLongValue(window, index, value, &previous) ? previous : 0;
}

BOOL ShowWindow(HWND handle, int command) {
    // Commands outside 0..11 fail before the handle is even looked up.
    if (command < SW_HIDE || command > 11) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::shared_ptr<Window> window = LocalWindowOrError(handle);
    if (window == nullptr) {
        return FALSE;
    }
    const bool show = command != SW_HIDE;
    bool wasVisible = false;
    int previousCommand = SW_HIDE;
    {
        auto lock = WindowLock();
        wasVisible = (window->style & WS_VISIBLE) != 0;
        previousCommand = window->showCommand;
    }
    // Showing a minimised window without restoring it keeps it minimised.
    if (wasVisible && Minimised(previousCommand) && (command == SW_SHOW || command == SW_SHOWNA)) {
        command = previousCommand;
    }
    // WM_SHOWWINDOW is sent only on a change of visibility, and before the style changes, so the
    // procedure still sees the old state.
    if (wasVisible != show) {
        SendMessageW(handle, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    }
    {
        auto lock = WindowLock();
        window->style = show ? (window->style | WS_VISIBLE) : (window->style & ~WS_VISIBLE);
        window->showCommand = command;
    }
    if (const ShowStateObserver observer = showStateObserver.load(std::memory_order_acquire);
        observer != nullptr) {
        // The observer receives the previous command and visibility together with the command
        // finally stored.
        observer(handle, previousCommand, wasVisible, command);
    }
    return wasVisible ? TRUE : FALSE;
}

// Walks up through parents. A window is visible only when it and every ancestor up to the first
// non-child window have WS_VISIBLE, so a visible child of a hidden window gives FALSE. A chain
// that reaches an unknown handle also gives FALSE.
BOOL IsWindowVisible(HWND handle) {
    auto lock = WindowLock();
    for (std::shared_ptr<Window> window = FindLocalWindowLocked(handle); window != nullptr;
         window = FindLocalWindowLocked(window->parent)) {
        if ((window->style & WS_VISIBLE) == 0) {
            return FALSE;
        }
        if ((window->style & WS_CHILD) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL SetForegroundWindow(HWND handle) {
    if (FindLocalWindow(handle) == nullptr && !LookupForeignWindow(handle, nullptr)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    auto lock = WindowLock();
    // The handle is stored as given. RemoveWindow clears it only for a window of this process.
    Windows().foreground = handle;
    return TRUE;
}

HWND GetForegroundWindow() {
    auto lock = WindowLock();
    return Windows().foreground;
}

BOOL SetWindowTextW(HWND handle, LPCWSTR text) {
    // Only windows of this process are accepted; another process's window fails with
    // ERROR_ACCESS_DENIED. The title goes through WM_SETTEXT, so the window procedure sees the
    // change.
    if (LocalWindowOrError(handle) == nullptr) {
        return FALSE;
    }
    return SendMessageW(handle, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0 ? TRUE : FALSE;
}

int GetWindowTextW(HWND handle, LPWSTR text, int maxCount) {
    if (text == nullptr || maxCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The buffer is emptied first, so it holds a valid empty string whenever a later step fails.
    text[0] = u'\0';
    if (FindLocalWindow(handle) != nullptr) {
        return static_cast<int>(
            SendMessageW(handle, WM_GETTEXT, static_cast<WPARAM>(maxCount), reinterpret_cast<LPARAM>(text)));
    }
    ForeignWindow foreign;
    if (!LookupForeignWindow(handle, &foreign)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The title another process published is cut to maxCount - 1 characters, as WM_GETTEXT does
    // for local windows.
    const size_t count = std::min(foreign.title.size(), static_cast<size_t>(maxCount - 1));
    std::copy_n(foreign.title.begin(), count, text);
    text[count] = u'\0';
    return static_cast<int>(count);
}

// Local windows answer WM_GETTEXTLENGTH through their procedure; for another process's window, the
// length of its published title is returned.
int GetWindowTextLengthW(HWND handle) {
    if (FindLocalWindow(handle) != nullptr) {
        return static_cast<int>(SendMessageW(handle, WM_GETTEXTLENGTH, 0, 0));
    }
    ForeignWindow foreign;
    if (!LookupForeignWindow(handle, &foreign)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(foreign.title.size());
}
