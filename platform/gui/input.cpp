// Capture, focus, activation and key state, and the routing of injected input.
#include "platform/gui/input_injection.h"
#include "platform/gui/metrics.h"
#include "platform/gui/window_state.h"

#include <array>
#include <atomic>
#include <mutex>

namespace kalix::gui {

// Route calls this with win32::WindowLock held to find the window under a screen point when no
// window has capture.
std::shared_ptr<win32::Window> WindowAtLocked(POINT screen);
std::shared_ptr<win32::Window> TopLevelAtLocked(POINT screen);

namespace {

using win32::Window;

// The input state of the process (one keyboard and one pointer).
struct InputState {
    // Guards every field below. Each function here releases it before sending any message, so a
    // window procedure run by SendMessageW can call GetFocus, GetKeyState and the like without
    // blocking on it.
    std::mutex mutex;
    // The capture, focus and active slots may still hold handles of destroyed windows; every
    // reader filters them through IsWindow or LiveOrNull, so a dead handle reads as null.
    HWND capture = nullptr;
    HWND focus = nullptr;
    HWND active = nullptr;
    // Pressed state per virtual key, indexed by the key code 0 to 255; injected buttons and keys
    // set it, KeyFlags and GetKeyState read it.
    std::array<bool, 256> keys{};
    // The last press, for double clicks.
    HWND lastWindow = nullptr;
    // The WM_xBUTTONDOWN base of the last client press, stored even when that press was posted as
    // a double click.
    UINT lastMessage = 0;
    DWORD lastTime = 0;
    POINT lastPoint{};
    // True when the last press became a double click, so a third quick press starts a new pair
    // instead of giving another double click.
    bool lastWasDouble = false;
};

InputState& Input() {
    static InputState* state = new InputState; // lives until the process ends
    return *state;
}

HWND LiveOrNull(HWND window) {
    return window != nullptr && IsWindow(window) ? window : nullptr;
}

// Builds the MK_* wParam of mouse messages from the key table; InjectMouseButton stores the new
// button state first, so a left press carries MK_LBUTTON and its release does not.
WPARAM KeyFlags() {
    InputState& input = Input();
    std::lock_guard<std::mutex> lock(input.mutex);
    WPARAM flags = 0;
    if (input.keys[VK_LBUTTON]) {
        flags |= MK_LBUTTON;
    }
    if (input.keys[VK_RBUTTON]) {
        flags |= MK_RBUTTON;
    }
    if (input.keys[VK_MBUTTON]) {
        flags |= MK_MBUTTON;
    }
    if (input.keys[VK_SHIFT]) {
        flags |= MK_SHIFT;
    }
    if (input.keys[VK_CONTROL]) {
        flags |= MK_CONTROL;
    }
    return flags;
}

// A null window counts as failure, which lets the Inject functions return false when there is no
// target.
bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return window != nullptr && PostMessageW(window, message, wParam, lParam) != FALSE;
}

// With WindowLock held: the window and all its ancestors are enabled.
bool EnabledLocked(const std::shared_ptr<Window>& window) {
    // Walks up through parents only while the current window is WS_CHILD, so the chain stops at
    // the first top-level window or at a parent this layer does not know.
    for (auto current = window; current != nullptr;
         current = (current->style & WS_CHILD) != 0 ? win32::FindLocalWindowLocked(current->parent)
                                                    : nullptr) {
        if ((current->style & WS_DISABLED) != 0) {
            return false;
        }
    }
    return true;
}

// Where Route sends a pointer event: the window, the point in its client coordinates, whether the
// point fell outside the client area, and whether the window's class takes double clicks.
struct Target {
    HWND window = nullptr;
    POINT client{};
    bool nonClient = false;
    LRESULT hit = HTCLIENT;
    bool doubleClicks = false;
};

Target Route(POINT screen) {
    Target target;
    // Read before the window lock is taken, so this function never holds the input mutex and the
    // window lock together.
    const HWND capture = LiveOrNull(GetCapture());
    auto lock = win32::WindowLock();
    std::shared_ptr<Window> window =
        capture != nullptr ? win32::FindLocalWindowLocked(capture) : WindowAtLocked(screen);
    // A captured window receives events even when disabled; without capture a disabled window, or
    // one under a disabled ancestor, gets nothing, and the empty target makes the caller return
    // false.
    if (window == nullptr || (capture == nullptr && !EnabledLocked(window))) {
        return target;
    }
    const POINT origin = ClientOriginOnScreenLocked(window);
    target.window = window->handle;
    // Screen point minus the client origin: origin (100,50) and screen (130,70) give (30,20). With
    // capture the result may be negative or past the client size.
    target.client = POINT{screen.x - origin.x, screen.y - origin.y};
    target.doubleClicks = (window->windowClass->style & CS_DBLCLKS) != 0;
    const RECT client = ClientRectLocked(*window);
    // Only an uncaptured event can be non-client; a captured window always gets client messages.
    if (capture == nullptr && !PtInRect(&client, target.client)) {
        target.nonClient = true;
    }
    return target;
}

} // namespace

bool InjectMouseMove(POINT screen, DWORD timeMs) {
    (void)timeMs;
    // The cursor record moves even when no window takes the event.
    SetCursorPosition(screen);
    const Target target = Route(screen);
    if (target.window == nullptr) {
        return false;
    }
    // Outside the client area the window is asked for its hit-test code and gets WM_NCMOUSEMOVE
    // with that code and screen coordinates instead of client ones.
    if (target.nonClient) {
        const LRESULT hit = SendMessageW(target.window, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
        return Post(target.window, WM_NCMOUSEMOVE, static_cast<WPARAM>(hit), MAKELPARAM(screen.x, screen.y));
    }
    return Post(target.window, WM_MOUSEMOVE, KeyFlags(), MAKELPARAM(target.client.x, target.client.y));
}

bool InjectMouseButton(MouseButton button, bool down, POINT screen, DWORD timeMs) {
    // A zero stamp is replaced with the tick count, so double-click timing uses real time unless
    // the caller gives its own stamps.
    if (timeMs == 0) {
        timeMs = GetTickCount();
    }
    SetCursorPosition(screen);
    // Any button that is not Left or Right is treated as the middle one.
    const UINT key = button == MouseButton::Left    ? VK_LBUTTON
                     : button == MouseButton::Right ? VK_RBUTTON
                                                    : VK_MBUTTON;
    // base + 1 is the matching button-up and base + 2 the double-click message, following the
    // layout of the WM_xBUTTON messages.
    const UINT base = button == MouseButton::Left    ? WM_LBUTTONDOWN
                      : button == MouseButton::Right ? WM_RBUTTONDOWN
                                                     : WM_MBUTTONDOWN;
    {
        InputState& input = Input();
        std::lock_guard<std::mutex> lock(input.mutex);
        // The key state is recorded before routing, so it changes even when the event reaches no
        // window.
        input.keys[key] = down;
    }
    const Target target = Route(screen);
    if (target.window == nullptr) {
        return false;
    }
    if (target.nonClient) {
        const LRESULT hit = SendMessageW(target.window, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
        // Right and middle presses on the frame only run the hit test and report success without
        // posting anything.
        if (button != MouseButton::Left) {
            return true;
        }
        return Post(target.window, down ? WM_NCLBUTTONDOWN : WM_NCLBUTTONUP, static_cast<WPARAM>(hit),
                    MAKELPARAM(screen.x, screen.y));
    }
    // A release always posts the plain button-up and leaves the double-click record untouched.
    UINT message = down ? base : base + 1;
    if (down) {
        InputState& input = Input();
        std::lock_guard<std::mutex> lock(input.mutex);
        // Example: a left press at (10,10) at time 1000, then a left press on the same window at
        // (12,11) at 1200, is a double click when 200 is within kDoubleClickMs and both offsets
        // are within kDoubleClickSlop. The DWORD subtraction wraps, so a stamp earlier than the
        // last gives a huge gap and no double click.
        const bool isDouble = target.doubleClicks && !input.lastWasDouble &&
                              input.lastWindow == target.window && input.lastMessage == base &&
                              timeMs - input.lastTime <= kDoubleClickMs &&
                              std::abs(screen.x - input.lastPoint.x) <= kDoubleClickSlop &&
                              std::abs(screen.y - input.lastPoint.y) <= kDoubleClickSlop;
        if (isDouble) {
            message = base + 2;
        }
        // The record is updated on every client press, double or not, so the next press is
        // compared with this one.
        input.lastWasDouble = isDouble;
        input.lastWindow = target.window;
        input.lastMessage = base;
        input.lastTime = timeMs;
        input.lastPoint = screen;
    }
    return Post(target.window, message, KeyFlags(), MAKELPARAM(target.client.x, target.client.y));
}

bool InjectMouseWheel(POINT screen, int delta, DWORD) {
    SetCursorPosition(screen);
    HWND focus = GetFocus();
    const Target target = Route(screen);
    // The wheel goes to the focus window, as on the system; without one, to the window under the pointer.
    const HWND window = focus != nullptr ? focus : target.window;
    // The low word holds the MK flags and the high word the signed delta; the point stays in
    // screen coordinates. With neither a focus window nor a window under the pointer, Post returns
    // false.
    return Post(window, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(KeyFlags()), delta),
                MAKELPARAM(screen.x, screen.y));
}

bool InjectKey(UINT virtualKey, bool down, DWORD) {
    // Codes outside 1 to 255 are rejected so that every accepted code indexes the 256-entry table.
    if (virtualKey == 0 || virtualKey > 0xFF) {
        return false;
    }
    {
        InputState& input = Input();
        std::lock_guard<std::mutex> lock(input.mutex);
        input.keys[virtualKey] = down;
    }
    HWND target = GetFocus();
    if (target == nullptr) {
        target = GetActiveWindow();
    }
    // A press uses repeat count 1; a release also sets bits 30 and 31 of lParam, the
    // previous-state-down and transition flags.
    const LPARAM flags = down ? 1 : static_cast<LPARAM>(0xC0000001);
    // With neither a focus nor an active window nothing is posted and the call returns false,
    // though the key state was already recorded.
    return Post(target, down ? WM_KEYDOWN : WM_KEYUP, virtualKey, flags);
}

bool InjectChar(WCHAR character, DWORD) {
    HWND target = GetFocus();
    if (target == nullptr) {
        target = GetActiveWindow();
    }
    // Posted with repeat count 1; typed characters do not change the key table.
    return Post(target, WM_CHAR, character, 1);
}

bool ClickClient(HWND window, POINT client, MouseButton button, DWORD timeMs) {
    // ClientToScreen converts the point in place; when it fails, no input is injected.
    if (!ClientToScreen(window, &client)) {
        return false;
    }
    // Press and release share one stamp, and the release is sent only if the press reached a
    // window; a second ClickClient at the same point shortly after can produce a double click.
    return InjectMouseButton(button, true, client, timeMs) &&
           InjectMouseButton(button, false, client, timeMs);
}

// Puts `window` in one of the input slots (capture, focus, active) and returns what the
// slot held, when that window still lives.
HWND ExchangeInputWindow(HWND InputState::*slot, HWND window) {
    // The pointer to member picks which slot is exchanged; the swap happens under the mutex and
    // the liveness check after it is released.
    HWND previous = nullptr;
    {
        InputState& input = Input();
        std::lock_guard<std::mutex> lock(input.mutex);
        previous = input.*slot;
        input.*slot = window;
    }
    // A previous handle of a destroyed window reads as null, so callers send it no notification.
    return LiveOrNull(previous);
}

} // namespace kalix::gui

using namespace kalix::gui;

HWND SetCapture(HWND window) {
    // Only windows this layer knows can take capture; for an unknown handle the old capture stays
    // in place.
    if (kalix::win32::FindLocalWindow(window) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const HWND previous = ExchangeInputWindow(&InputState::capture, window);
    // Setting capture again on the window that holds it sends nothing; otherwise the old holder
    // learns the new one through lParam.
    if (previous != nullptr && previous != window) {
        SendMessageW(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(window));
    }
    return previous;
}

// Always succeeds, even with no capture; the old holder gets WM_CAPTURECHANGED with lParam 0 only
// if it still lives.
BOOL ReleaseCapture() {
    HWND previous = nullptr;
    {
        InputState& input = Input();
        std::lock_guard<std::mutex> lock(input.mutex);
        previous = input.capture;
        input.capture = nullptr;
    }
    if (LiveOrNull(previous) != nullptr) {
        SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
    }
    return TRUE;
}

HWND GetCapture() {
    InputState& input = Input();
    std::lock_guard<std::mutex> lock(input.mutex);
    return input.capture != nullptr && IsWindow(input.capture) ? input.capture : nullptr;
}

HWND SetFocus(HWND window) {
    // A null window clears the focus; any other handle must be a window this layer knows.
    if (window != nullptr && kalix::win32::FindLocalWindow(window) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const HWND previous = ExchangeInputWindow(&InputState::focus, window);
    // Focusing the window that already has focus, or clearing an empty focus, sends no messages.
    if (previous == window) {
        return previous;
    }
    // WM_KILLFOCUS goes first, then WM_SETFOCUS, each naming the other window; clearing the focus
    // sends only WM_KILLFOCUS.
    if (previous != nullptr) {
        SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    }
    if (window != nullptr) {
        SendMessageW(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    }
    return previous;
}

HWND GetFocus() {
    InputState& input = Input();
    std::lock_guard<std::mutex> lock(input.mutex);
    return input.focus != nullptr && IsWindow(input.focus) ? input.focus : nullptr;
}

HWND SetActiveWindow(HWND window) {
    // The window must be one this layer knows; on failure the active slot keeps its value.
    if (kalix::win32::FindLocalWindow(window) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const HWND previous = ExchangeInputWindow(&InputState::active, window);
    // The old window gets WA_INACTIVE naming the new one, then the new one gets WA_ACTIVE naming
    // the previous window, which is null if there was none or it died.
    if (previous != window) {
        if (previous != nullptr) {
            SendMessageW(previous, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(window));
        }
        SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(previous));
    }
    return previous;
}

HWND GetActiveWindow() {
    InputState& input = Input();
    std::lock_guard<std::mutex> lock(input.mutex);
    return input.active != nullptr && IsWindow(input.active) ? input.active : nullptr;
}

// Only the down bit 0x8000 is reported; no toggle state is kept, and keys out of range read as up.
short GetKeyState(int key) {
    if (key < 0 || key > 0xFF) {
        return 0;
    }
    InputState& input = Input();
    std::lock_guard<std::mutex> lock(input.mutex);
    return input.keys[static_cast<size_t>(key)] ? static_cast<short>(0x8000) : 0;
}

short GetAsyncKeyState(int key) {
    // No separate asynchronous state is kept; this reads the same table.
    return GetKeyState(key);
}

// The same constant InjectMouseButton compares press stamps against.
UINT GetDoubleClickTime() {
    return kDoubleClickMs;
}
