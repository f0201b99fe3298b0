/*
 * Keeps the process's registry of window classes in Windows().classes and serves the class API
 * over it. Register checks the request and builds the entry without the lock. Under WindowLock it
 * then rejects duplicates, hands out the next atom and publishes the entry. Every lookup goes
 * through FindClassLocked, which takes a string name (compared case-insensitively by EqualNames)
 * or an integer atom and needs the lock already held.
 */
#include "platform/win32/window_object.h"

#include <algorithm>

namespace kalix::win32 {
namespace {

// Counted in UTF-16 units: a 256-unit name is accepted, 257 is rejected.
constexpr size_t kMaxClassNameLength = 256;
constexpr int kMaxExtraBytes = 4096;

// With WindowLock held.
std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR className) {
    // A null name matches no class, so callers report the class as missing.
    if (className == nullptr) {
        return nullptr;
    }
    auto& classes = Windows().classes;
    auto found =
        std::find_if(classes.begin(), classes.end(), [&](const std::shared_ptr<WindowClass>& candidate) {
            // An atom argument compares atoms only; a string argument compares names, so "myclass"
            // finds a class registered as "MyClass".
            return IsIntegerAtom(className) ? candidate->atom == AtomOf(className)
                                            : EqualNames(candidate->name, NameView(className));
        });
    return found != classes.end() ? *found : nullptr;
}

// All checks that need no shared state come first, so invalid requests fail without taking the
// lock. An atom in lpszClassName is refused because a new class needs a string name.
ATOM Register(const WNDCLASSEXW& request) {
    if (request.lpfnWndProc == nullptr || request.lpszClassName == nullptr ||
        IsIntegerAtom(request.lpszClassName) || request.cbClsExtra < 0 ||
        request.cbClsExtra > kMaxExtraBytes || request.cbWndExtra < 0 ||
        request.cbWndExtra > kMaxExtraBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view name = NameView(request.lpszClassName);
    if (name.empty() || name.size() > kMaxClassNameLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The entry is invisible to other threads until push_back below, so filling it needs no lock.
    auto entry = std::make_shared<WindowClass>();
    entry->name = name;
    entry->style = request.style;
    entry->windowProc = request.lpfnWndProc;
    entry->classExtraBytes = request.cbClsExtra;
    entry->windowExtraBytes = request.cbWndExtra;
    entry->instance = request.hInstance;
    entry->icon = request.hIcon;
    entry->smallIcon = request.hIconSm;
    entry->cursor = request.hCursor;
    entry->background = request.hbrBackground;
    if (request.lpszMenuName != nullptr) {
        // An integer menu resource is kept as the pointer value; a string menu name is copied.
        if (IsIntegerAtom(request.lpszMenuName)) {
            entry->menuNameResource = request.lpszMenuName;
        } else {
            entry->menuName = NameView(request.lpszMenuName);
        }
    }

    // The duplicate check and the atom assignment share one lock hold, so two threads registering
    // the same name cannot both succeed.
    auto lock = WindowLock();
    WindowManager& manager = Windows();
    if (FindClassLocked(request.lpszClassName) != nullptr) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Atoms of unregistered classes are not handed out again.
    if (manager.nextAtom == 0xFFFF) {
        // nextAtom starts at 0xC000, so atoms 0xC000 to 0xFFFE (16383 registrations) are handed
        // out before this error.
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return 0;
    }
    entry->atom = manager.nextAtom++;
    manager.classes.push_back(entry);
    return entry->atom;
}

} // namespace

std::shared_ptr<WindowClass> FindClass(LPCWSTR className) {
    auto lock = WindowLock();
    return FindClassLocked(className);
}

// Only a to z are folded; any other unit must match exactly, so 'é' and 'É' differ.
bool EqualNames(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto fold = [](char16_t c) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    };
    return std::equal(a.begin(), a.end(), b.begin(),
                      [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

std::u16string_view NameView(LPCWSTR name) {
    return name == nullptr ? std::u16string_view() : std::u16string_view(name);
}

} // namespace kalix::win32

using namespace kalix::win32;

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    // cbSize must equal the structure size exactly.
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Register(*windowClass);
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
    if (windowClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Widened with hIconSm set to null, so both entry points share Register's checks.
    const WNDCLASSEXW extended{
        sizeof(WNDCLASSEXW),       windowClass->style,         windowClass->lpfnWndProc,
        windowClass->cbClsExtra,   windowClass->cbWndExtra,    windowClass->hInstance,
        windowClass->hIcon,        windowClass->hCursor,       windowClass->hbrBackground,
        windowClass->lpszMenuName, windowClass->lpszClassName, nullptr};
    return Register(extended);
}

// The instance is ignored: the class is found by name or atom alone.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    (void)instance;
    auto lock = WindowLock();
    const std::shared_ptr<WindowClass> entry = FindClassLocked(className);
    if (entry == nullptr) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // A class still counted as used by live windows stays registered.
    if (entry->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    std::erase(Windows().classes, entry);
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* windowClass) {
    (void)instance;
    if (windowClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto lock = WindowLock();
    const std::shared_ptr<WindowClass> entry = FindClassLocked(className);
    if (entry == nullptr) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    windowClass->style = entry->style;
    windowClass->lpfnWndProc = entry->windowProc;
    windowClass->cbClsExtra = entry->classExtraBytes;
    windowClass->cbWndExtra = entry->windowExtraBytes;
    windowClass->hInstance = entry->instance;
    windowClass->hIcon = entry->icon;
    windowClass->hCursor = entry->cursor;
    windowClass->hbrBackground = entry->background;
    // An integer resource wins; otherwise the string is returned, or null when it is empty.
    windowClass->lpszMenuName = entry->menuNameResource != nullptr ? entry->menuNameResource
                                : entry->menuName.empty()          ? nullptr
                                                                   : entry->menuName.c_str();
    // Points into the registry entry's own string rather than a copy.
    windowClass->lpszClassName = entry->name.c_str();
    windowClass->hIconSm = entry->smallIcon;
    return TRUE;
}

int GetClassNameW(HWND window, LPWSTR className, int maxCount) {
    if (className == nullptr || maxCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto lock = WindowLock();
    const std::shared_ptr<Window> target = FindLocalWindowLocked(window);
    if (target == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const std::u16string& name = target->windowClass->name;
    // One unit is kept for the terminator: "Button" with maxCount 4 copies "But" and returns 3.
    const size_t count = std::min(name.size(), static_cast<size_t>(maxCount - 1));
    std::copy_n(name.begin(), count, className);
    className[count] = u'\0';
    return static_cast<int>(count);
}
