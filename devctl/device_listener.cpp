/*
 * Turns device-interface broadcasts for one class into owner callbacks. StartDeviceListener stores
 * the callback, creates a hidden window registered for the class's notifications, and runs Rescan
 * once. After that, the window procedure forwards WM_DEVICECHANGE to OnDeviceChange, which filters
 * by class GUID and runs Rescan on arrival or removal. Rescan keeps its own DeviceLink, opens it
 * when empty, and attaches it to the owner with one reference. When nothing can be opened, it
 * reports once, detaches the link and stops the listener. All of this shares the single
 * ListenerState on one thread.
 */
#include "devctl/device_listener.h"

#include "devctl/debug_trace.h"
#include "platform/win32/device_notification.h"
#include "platform/win32/last_error.h"
#include "platform/win32/win_user.h"
#include "shared/device_interface.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace kalix {
namespace {

constexpr WCHAR kListenerClassName[] = u"DeviceListener";

// The process's one listener. Only the owner's thread touches it.
struct ListenerState {
    // Survives a stop; the next successful start unregisters it before storing its own.
    HDEVNOTIFY notification = nullptr;
    // The link that Rescan creates and reopens; null when none exists.
    DeviceLink* ownLink = nullptr;
    HWND window = nullptr;
    GUID interfaceClass{};
    // The link handed to the owner, holding one listener reference; usually the same object as
    // ownLink.
    DeviceLink* attached = nullptr;
    DeviceListenerCallback callback = nullptr;
    void* context = nullptr;
};

ListenerState& State() {
    static ListenerState state;
    return state;
}

// Drops the listener's hold on the attached link; the own link goes with it when they
// are the same object, so that it is never freed twice.
void DetachLink(ListenerState& state) {
    DeviceLink* attached = state.attached;
    if (attached == nullptr) {
        return;
    }
    // Cleared before CloseAll and Release so the state never points at a link that Release may
    // delete.
    state.attached = nullptr;
    if (state.ownLink == attached) {
        state.ownLink = nullptr;
    }
    attached->CloseAll();
    attached->Release();
}

void Rescan(int event) {
    ListenerState& state = State();
    if (state.ownLink == nullptr) {
        // Created with refCount 0; it takes its first reference only when attached.
        state.ownLink = new (std::nothrow) DeviceLink;
        if (state.ownLink == nullptr) {
            return;
        }
    }
    DeviceLink* own = state.ownLink;
    // Only an empty link is reopened; a link still holding handles is reused unchanged, even on a
    // removal event.
    if (own->count == 0) {
        own->count = own->Open(state.interfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor);
    }
    // Nothing opened: the own link is dropped, and an attached link gets one last callback, with
    // the initial scan reported as kDeviceGone, before it is detached and the listener stopped.
    if (own->count == 0) {
        state.ownLink = nullptr;
        // Recorded before DetachLink, which can free own when it was attached, so own is deleted
        // here only when it never was.
        const bool ownAttached = own == state.attached;
        if (DeviceLink* attached = state.attached; attached != nullptr) {
            if (state.callback != nullptr) {
                state.callback(state.context, attached, event == kDeviceInitialScan ? kDeviceGone : event);
            }
            // The callback may already have stopped the listener and detached the link; detaching
            // again is skipped then.
            if (state.attached == attached) {
                DetachLink(state);
            }
            StopDeviceListener();
        }
        if (!ownAttached) {
            delete own;
        }
        return;
    }
    // On the first successful open, the owner gets this link, the listener takes its reference,
    // and requests go to the device opened last.
    if (state.attached == nullptr) {
        state.attached = own;
        own->AddRef();
        own->Select(0);
    }
    if (state.callback != nullptr) {
        // An initial scan is reported as kDeviceInitialScan and then kDevicePresent; any other
        // event is reported twice unchanged.
        state.callback(state.context, own, event);
        // The owner may have stopped the listener from the first call.
        if (state.ownLink == own && state.callback != nullptr) {
            state.callback(state.context, own, event == kDeviceInitialScan ? kDevicePresent : event);
        }
    }
}

const char* TracedChangeName(WPARAM change) {
    switch (change) {
    case DBT_QUERYCHANGECONFIG:
        return "DBT_QUERYCHANGECONFIG";
    case DBT_CONFIGCHANGED:
        return "DBT_CONFIGCHANGED";
    case DBT_CONFIGCHANGECANCELED:
        return "DBT_CONFIGCHANGECANCELED";
    case DBT_DEVICEQUERYREMOVEFAILED:
        return "DBT_DEVICEQUERYREMOVEFAILED";
    case DBT_DEVICEREMOVEPENDING:
        return "DBT_DEVICEREMOVEPENDING";
    case DBT_DEVICETYPESPECIFIC:
        return "DBT_DEVICETYPESPECIFIC";
    case DBT_USERDEFINED:
        return "DBT_USERDEFINED";
    default:
        return nullptr;
    }
}

void OnDeviceChange(WPARAM change, LPARAM broadcast) {
    // lParam points to the broadcast structure; 0 means none is attached.
    if (broadcast == 0) {
        return;
    }
    GUID broadcastClass;
    // The class GUID is copied by byte offset from the device-interface broadcast layout.
    std::memcpy(&broadcastClass,
                reinterpret_cast<const uint8_t*>(broadcast) +
                    offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                sizeof broadcastClass);
    if (broadcastClass != State().interfaceClass) {
        return;
    }
    if (change == DBT_DEVICEARRIVAL) {
        Rescan(kDevicePresent);
    } else if (change == DBT_DEVICEREMOVECOMPLETE) {
        Rescan(kDeviceGone);
    } else if (const char* name = TracedChangeName(change); name != nullptr) {
        DebugTrace("%s\n", name);
    }
}

LRESULT CALLBACK ListenerWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        OnDeviceChange(wParam, lParam);
    }
    // Every message, WM_DEVICECHANGE included, still gets the default procedure's result.
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

DWORD StartDeviceListener(DeviceListenerCallback callback, void* context, const GUID& interfaceClass) {
    ListenerState& state = State();
    // While a live window exists, the new callback, context and class are ignored.
    if (state.window != nullptr && IsWindow(state.window)) {
        return ERROR_SUCCESS;
    }
    // A window handle that no longer names a window is forgotten, and the listener is set up
    // again.
    state.window = nullptr;
    state.callback = callback;
    state.context = context;
    state.interfaceClass = interfaceClass;
    state.attached = nullptr;

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = ListenerWindowProcedure;
    windowClass.lpszClassName = kListenerClassName;
    // ERROR_CLASS_ALREADY_EXISTS is accepted so that a restart in the same process reuses the
    // class.
    if (RegisterClassW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return GetLastError();
    }
    const HWND window =
        CreateWindowExW(0, kListenerClassName, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        return GetLastError();
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    const HDEVNOTIFY notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (notification == nullptr) {
        const DWORD error = GetLastError();
        DestroyWindow(window);
        return error;
    }
    // One registration per process: a restarted listener's replaces the one before.
    if (state.notification != nullptr) {
        UnregisterDeviceNotification(state.notification);
    }
    state.notification = notification;
    state.window = window;
    // Callbacks can run from inside Start, after the window and registration are stored, so the
    // owner may call Stop from them.
    Rescan(kDeviceInitialScan);
    return ERROR_SUCCESS;
}

void StopDeviceListener() {
    ListenerState& state = State();
    if (state.window != nullptr) {
        const HWND window = state.window;
        // Cleared before DestroyWindow so DeviceListenerRunning already reports false during
        // teardown.
        state.window = nullptr;
        DestroyWindow(window);
    }
    DetachLink(state);
    // An own link is either attached or empty; an empty one is not kept.
    delete state.ownLink;
    state.ownLink = nullptr;
}

BOOL DeviceListenerRunning() {
    return State().window != nullptr;
}

} // namespace kalix
