// The X11 back end: each visible top-level window is an X window of the same place
// and size showing the window's surface (frame included). Pointer, key, focus,
// expose and close events become the layer's input and messages. One thread reads the
// display; it also notices windows shown, hidden or destroyed since its last look.
#include "platform/gui/headless_backend.h"
#include "platform/gui/input_injection.h"
#include "platform/gui/non_client.h"
#include "platform/gui/text_fonts.h"
#include "platform/gui/window_state.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace kalix::gui {
namespace {

// The X window that mirrors one top-level window, and the values last sent to it. Sync compares
// each look against these and sends only what changed.
struct Shown {
    ::Window x = 0;
    bool mapped = false;
    bool iconic = false;
    bool menuPopup = false;
    // True only when both the pointer and keyboard grabs succeeded for a menu popup. Cleared on
    // unmap so the next map grabs again.
    bool grabbed = false;
    LONG left = 0;
    LONG top = 0;
    LONG width = 0;
    LONG height = 0;
    std::u16string title;
};

// Frame drawing goes through a window DC, whose release reports a change again.
thread_local bool drawingFrame = false;

// Maps a keysym to a virtual-key code, or 0 when there is none. Lowercase letters map to the
// uppercase code, so XK_a (0x61) gives 'A' (0x41). Uppercase letters and digits already equal
// their virtual-key codes.
UINT VirtualKeyOf(KeySym symbol) {
    if (symbol >= XK_a && symbol <= XK_z) {
        return static_cast<UINT>(symbol - XK_a + 'A');
    }
    if ((symbol >= XK_A && symbol <= XK_Z) || (symbol >= XK_0 && symbol <= XK_9)) {
        return static_cast<UINT>(symbol);
    }
    switch (symbol) {
    case XK_Return:
    case XK_KP_Enter:
        return VK_RETURN;
    case XK_Escape:
        return VK_ESCAPE;
    case XK_Tab:
        return VK_TAB;
    case XK_BackSpace:
        return VK_BACK;
    case XK_space:
        return VK_SPACE;
    case XK_Delete:
        return VK_DELETE;
    case XK_Left:
        return VK_LEFT;
    case XK_Right:
        return VK_RIGHT;
    case XK_Up:
        return VK_UP;
    case XK_Down:
        return VK_DOWN;
    case XK_Home:
        return VK_HOME;
    case XK_End:
        return VK_END;
    case XK_Prior:
        return VK_PRIOR;
    case XK_Next:
        return VK_NEXT;
    case XK_Shift_L:
    case XK_Shift_R:
        return VK_SHIFT;
    case XK_Control_L:
    case XK_Control_R:
        return VK_CONTROL;
    case XK_Alt_L:
    case XK_Alt_R:
        return VK_MENU;
    default:
        return 0;
    }
}

class X11Backend : public Backend {
public:
    // reader_ is declared last, so the reading thread starts only after the display, the atom, the
    // flag, the mutex and both maps are constructed.
    explicit X11Backend(Display* display)
        : display_(display), deleteAtom_(XInternAtom(display, "WM_DELETE_WINDOW", False)),
          reader_([this] { Read(); }) {
        // A display that goes away ends the back end's work, not the program.
        XSetIOErrorExitHandler(display, &X11Backend::DisplayLost, this);
    }
    // The back end lives until the process ends; its reader with it.
    ~X11Backend() override = default;

    const char* Name() const override { return "x11"; }
    bool Interactive() const override { return true; }
    void ScreenSize(LONG* width, LONG* height) const override {
        *width = DisplayWidth(display_, DefaultScreen(display_));
        *height = DisplayHeight(display_, DefaultScreen(display_));
    }
    // Skipped on a thread that is drawing a frame, because releasing that window DC reports a
    // change again and would otherwise re-enter Sync.
    void WindowChanged(HWND topLevel) override {
        if (drawingFrame) {
            return;
        }
        Sync(topLevel, true);
    }
    void WindowDestroyed(HWND topLevel) override {
        // Once the display is lost, no further X calls are made.
        if (lost_.load()) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        Forget(topLevel);
    }

private:
    // Runs when the display connection fails. From then on every loop and every Sync stops at
    // lost_.
    static void DisplayLost(Display*, void* self) { static_cast<X11Backend*>(self)->lost_.store(true); }

    // A snapshot of one window taken under WindowLock, so the X work can happen without holding
    // that lock.
    struct Facts {
        bool exists = false;
        bool visible = false;
        bool topLevel = false;
        bool iconic = false;
        bool menuPopup = false;
        LONG left = 0;
        LONG top = 0;
        LONG width = 0;
        LONG height = 0;
        std::u16string title;
        std::shared_ptr<Surface> surface;
    };

    // The window is found before WindowLock is taken. A missing window leaves exists false, which
    // Sync treats as gone. The surface is fetched, and made or resized, only for a visible window,
    // meaning alive, top-level, visible with all its ancestors and of positive size.
    static Facts Look(HWND handle) {
        Facts facts;
        const auto window = win32::FindLocalWindow(handle);
        if (window == nullptr) {
            return facts;
        }
        auto lock = win32::WindowLock();
        facts.exists = window->life == win32::WindowLife::Alive;
        facts.topLevel = (window->style & WS_CHILD) == 0 && window->parent != HWND_MESSAGE;
        facts.visible = facts.exists && facts.topLevel && EffectivelyVisibleLocked(*window) &&
                        window->width > 0 && window->height > 0;
        facts.left = window->x;
        facts.top = window->y;
        facts.width = window->width;
        facts.height = window->height;
        facts.title = window->title;
        const int show = window->showCommand;
        // Any of the three minimised show commands counts as iconic.
        facts.iconic = show == SW_SHOWMINIMIZED || show == SW_MINIMIZE || show == SW_SHOWMINNOACTIVE;
        facts.menuPopup = StateLocked(*window).menuPopup;
        if (facts.visible) {
            facts.surface = SurfaceLocked(*window);
        }
        return facts;
    }

    // With mutex_ held.
    void Forget(HWND handle) {
        // Removes the window from both maps and destroys its X window, then flushes so the server
        // drops it at once.
        const auto found = shown_.find(handle);
        if (found != shown_.end()) {
            byX_.erase(found->second.x);
            XDestroyWindow(display_, found->second.x);
            XFlush(display_);
            shown_.erase(found);
        }
    }

    // Brings the X window in line with the window; draws the surface when `present`.
    void Sync(HWND handle, bool present) {
        if (lost_.load()) {
            return;
        }
        // The look and the frame drawing happen before mutex_ is taken. drawingFrame keeps the
        // frame's own change report from entering Sync again.
        Facts facts = Look(handle);
        if (facts.visible && present) {
            drawingFrame = true;
            DrawNonClient(handle);
            drawingFrame = false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A window that is gone, or is now a child or message-only, loses its X window.
        if (!facts.exists || !facts.topLevel) {
            Forget(handle);
            return;
        }
        auto found = shown_.find(handle);
        if (found == shown_.end()) {
            // An X window is made only for a window that is visible now. A hidden window not seen
            // before gets none.
            if (!facts.visible) {
                return;
            }
            Shown made;
            made.x = XCreateSimpleWindow(display_, DefaultRootWindow(display_), facts.left, facts.top,
                                         static_cast<unsigned>(facts.width),
                                         static_cast<unsigned>(facts.height), 0, 0, 0);
            XSelectInput(display_, made.x,
                         ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                             KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
            // Registering WM_DELETE_WINDOW makes the window manager's close arrive as a
            // ClientMessage, which Handle turns into SC_CLOSE.
            XSetWMProtocols(display_, made.x, &deleteAtom_, 1);
            // override_redirect is set before the first map, which is when a window manager
            // decides whether to manage the window.
            if (facts.menuPopup) {
                // A menu is placed and stacked by us alone, like the system's own menus.
                XSetWindowAttributes attributes{};
                attributes.override_redirect = True;
                XChangeWindowAttributes(display_, made.x, CWOverrideRedirect, &attributes);
                made.menuPopup = true;
            }
            // Placed where the window says, not where a window manager would like.
            XSizeHints hints{};
            // USPosition marks the position as given by the user, so window managers keep it
            // instead of placing the window themselves.
            hints.flags = PPosition | USPosition | PSize;
            hints.x = facts.left;
            hints.y = facts.top;
            hints.width = facts.width;
            hints.height = facts.height;
            XSetWMNormalHints(display_, made.x, &hints);
            made.left = facts.left;
            made.top = facts.top;
            made.width = facts.width;
            made.height = facts.height;
            byX_[made.x] = handle;
            found = shown_.emplace(handle, made).first;
        }
        Shown& shown = found->second;
        // The title is sent at the first sync and on every change, and again on each sync while
        // the window is unmapped.
        if (facts.title != shown.title || !shown.mapped) {
            XStoreName(display_, shown.x, ToUtf8(facts.title).c_str());
            shown.title = facts.title;
        }
        if (facts.left != shown.left || facts.top != shown.top || facts.width != shown.width ||
            facts.height != shown.height) {
            // X does not accept zero-size windows, so width and height are raised to at least 1.
            // The stored values stay as given, so a later real size still counts as a change.
            XMoveResizeWindow(display_, shown.x, facts.left, facts.top,
                              static_cast<unsigned>(std::max<LONG>(1, facts.width)),
                              static_cast<unsigned>(std::max<LONG>(1, facts.height)));
            shown.left = facts.left;
            shown.top = facts.top;
            shown.width = facts.width;
            shown.height = facts.height;
        }
        // Mapping follows visibility. Unmapping also clears grabbed, because the server drops
        // grabs on a window that stops being viewable.
        if (facts.visible != shown.mapped) {
            if (facts.visible) {
                XMapRaised(display_, shown.x);
            } else {
                XUnmapWindow(display_, shown.x);
                shown.grabbed = false;
            }
            shown.mapped = facts.visible;
        }
        if (shown.mapped && facts.iconic != shown.iconic) {
            // The window manager (if any) hides it; restoring maps it again.
            if (facts.iconic) {
                XIconifyWindow(display_, shown.x, DefaultScreen(display_));
            } else {
                XMapRaised(display_, shown.x);
            }
            shown.iconic = facts.iconic;
        }
        if (shown.mapped && shown.menuPopup && !shown.grabbed) {
            // A tracked menu sees every press, also outside our windows (to close), and
            // every key. Tried again at the next look until the server grants it.
            const int pointer =
                XGrabPointer(display_, shown.x, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                             GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
            const int keyboard =
                XGrabKeyboard(display_, shown.x, True, GrabModeAsync, GrabModeAsync, CurrentTime);
            // Counts as grabbed only when both grabs succeed; otherwise the attempt repeats at the
            // next Sync.
            shown.grabbed = pointer == GrabSuccess && keyboard == GrabSuccess;
        }
        // The surface is copied only on a presenting sync. The reader's regular looks pass false
        // and only adjust the X window.
        if (facts.visible && present && facts.surface != nullptr) {
            Draw(shown, *facts.surface);
        }
        XFlush(display_);
    }

    // With mutex_ held.
    void Draw(const Shown& shown, Surface& surface) {
        Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
        // A cairo surface is wrapped around the X window for each draw and destroyed afterwards.
        // The flush pushes the drawing to the server.
        cairo_surface_t* target = cairo_xlib_surface_create(
            display_, shown.x, visual, std::max<LONG>(1, shown.width), std::max<LONG>(1, shown.height));
        // GdiLock guards the surface's image while it is read.
        auto lock = GdiLock();
        if (surface.Valid()) {
            cairo_t* cr = cairo_create(target);
            cairo_set_source_surface(cr, surface.Image(), 0, 0);
            // SOURCE replaces the window's pixels with the surface's, alpha included, instead of
            // blending over what was there.
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cr);
            cairo_destroy(cr);
        }
        cairo_surface_flush(target);
        cairo_surface_destroy(target);
    }

    // Gives null for an X window that is not, or no longer, mapped to one of ours; Handle ignores
    // events for such windows.
    HWND HandleOf(::Window x) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = byX_.find(x);
        return found == byX_.end() ? nullptr : found->second;
    }

    // X event positions are relative to the X window, which sits at the window's rectangle, so
    // adding the rectangle's corner gives screen coordinates. A corner at (100, 50) and an event
    // at (5, 7) give (105, 57).
    POINT ScreenPoint(HWND handle, int x, int y) {
        RECT place{};
        GetWindowRect(handle, &place);
        return POINT{place.left + x, place.top + y};
    }

    void Handle(XEvent& event) {
        const HWND handle = HandleOf(event.xany.window);
        if (handle == nullptr) {
            return;
        }
        switch (event.type) {
        case Expose:
            // count is the number of Expose events still to come, so waiting for 0 redraws once
            // per series.
            if (event.xexpose.count == 0) {
                Sync(handle, true);
            }
            break;
        case ButtonPress:
        case ButtonRelease: {
            const POINT at = ScreenPoint(handle, event.xbutton.x, event.xbutton.y);
            const bool down = event.type == ButtonPress;
            const auto time = static_cast<DWORD>(event.xbutton.time);
            switch (event.xbutton.button) {
            case Button1:
                InjectMouseButton(MouseButton::Left, down, at, time);
                break;
            case Button2:
                InjectMouseButton(MouseButton::Middle, down, at, time);
                break;
            case Button3:
                InjectMouseButton(MouseButton::Right, down, at, time);
                break;
            // Buttons 4 and 5 are the wheel and send a press and a release for each notch. Only
            // the press becomes one WHEEL_DELTA step, up for button 4 and down for button 5.
            case Button4:
            case Button5:
                if (down) {
                    InjectMouseWheel(at, event.xbutton.button == Button4 ? WHEEL_DELTA : -WHEEL_DELTA, time);
                }
                break;
            default:
                break;
            }
            break;
        }
        case MotionNotify:
            InjectMouseMove(ScreenPoint(handle, event.xmotion.x, event.xmotion.y),
                            static_cast<DWORD>(event.xmotion.time));
            break;
        case KeyPress:
        case KeyRelease: {
            char text[16] = {};
            KeySym symbol = 0;
            // One byte is kept free so text stays NUL-terminated. count is the number of bytes
            // produced.
            const int count = XLookupString(&event.xkey, text, sizeof text - 1, &symbol, nullptr);
            if (const UINT key = VirtualKeyOf(symbol); key != 0) {
                InjectKey(key, event.type == KeyPress, static_cast<DWORD>(event.xkey.time));
            }
            if (event.type == KeyPress) {
                for (int i = 0; i < count; ++i) {
                    const auto c = static_cast<unsigned char>(text[i]);
                    // Control characters are dropped except CR, tab and backspace. Each byte
                    // becomes one WCHAR, so bytes from 0x20 upward are taken as Latin-1.
                    if (c >= 0x20 || c == '\r' || c == '\t' || c == '\b') {
                        InjectChar(static_cast<WCHAR>(c), static_cast<DWORD>(event.xkey.time));
                    }
                }
            }
            break;
        }
        // When X gives the window focus, the window becomes active. Keyboard focus moves to it
        // unless focus is already on it or one of its children.
        case FocusIn:
            if (GetActiveWindow() != handle) {
                SetActiveWindow(handle);
            }
            if (const HWND focus = GetFocus();
                focus == nullptr || (focus != handle && !IsChild(handle, focus))) {
                SetFocus(handle);
            }
            break;
        case ClientMessage:
            if (static_cast<Atom>(event.xclient.data.l[0]) == deleteAtom_) {
                // The window manager's close request is posted as SC_CLOSE, so the window handles
                // it the way it handles a close command from its system menu.
                PostMessageW(handle, WM_SYSCOMMAND, SC_CLOSE, 0);
            }
            break;
        default:
            break;
        }
    }

    // Holds the display lock only around XPending and XNextEvent, so Handle, which calls Xlib
    // itself, runs without it. After draining, each window that already has an X window is looked
    // at again, catching changes that sent no WindowChanged. A window gets its first X window only
    // through WindowChanged. poll then waits up to 50 ms for more input.
    void Read() {
        const int fd = ConnectionNumber(display_);
        while (!lost_.load()) {
            while (!lost_.load()) {
                XLockDisplay(display_);
                if (XPending(display_) == 0) {
                    XUnlockDisplay(display_);
                    break;
                }
                XEvent event{};
                XNextEvent(display_, &event);
                XUnlockDisplay(display_);
                Handle(event);
            }
            // Windows shown, hidden or gone without a paint since the last look.
            std::vector<HWND> known;
            {
                // The handles are copied out so that Sync, which takes mutex_ itself, is called
                // without it held.
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& [handle, shown] : shown_) {
                    known.push_back(handle);
                }
            }
            for (HWND handle : known) {
                Sync(handle, false);
            }
            pollfd wait{fd, POLLIN, 0};
            poll(&wait, 1, 50);
        }
    }

    Display* display_;
    Atom deleteAtom_;
    std::atomic<bool> lost_{false};
    std::mutex mutex_;
    std::map<HWND, Shown> shown_;
    std::map<::Window, HWND> byX_;
    std::thread reader_;
};

} // namespace

std::unique_ptr<Backend> MakeX11Backend() {
    // Called before any other Xlib call, because the reader thread and the callers' threads share
    // the display.
    XInitThreads();
    // Xlib's own handler ends the program when the display goes; ours returns, and the
    // back end's exit handler then stops its work instead.
    XSetIOErrorHandler([](Display*) { return 0; });
    Display* display = XOpenDisplay(nullptr);
    // When no display can be opened, the result is null and there is no X11 back end.
    if (display == nullptr) {
        return nullptr;
    }
    return std::make_unique<X11Backend>(display);
}

} // namespace kalix::gui
