/*
 * Implements the panel's window, dialog and profile wrappers. Window and Dialog each tie a system
 * window to its C++ object: the object's address goes in as the creation parameter. The static
 * procedure stores it in the window's user slot on the first message that carries it, and forwards
 * every later message to the virtual OnMessage. On WM_NCDESTROY the slot and handle_ are cleared,
 * so a later Destroy or destructor does nothing. Profile opens its registry key afresh for each
 * read or write and closes it before returning.
 */
#include "panel/app_framework.h"

#include "platform/win32/win_registry.h"

#include <vector>

namespace kalix::panel {

Window::~Window() {
    Destroy();
}

// Only the procedure and name are set. A second registration of the same name counts as success,
// so each window type can call this before every Create.
bool Window::RegisterWindowClass(LPCWSTR name, UINT style) {
    WNDCLASSW windowClass{};
    windowClass.style = style;
    windowClass.lpfnWndProc = Procedure;
    windowClass.lpszClassName = name;
    return RegisterClassW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

bool Window::Create(LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int width, int height,
                    HWND parent) {
    // `this` travels as lpParam and is picked up by Procedure at WM_NCCREATE; false when
    // CreateWindowExW fails.
    return CreateWindowExW(0, className, title, style, x, y, width, height, parent, nullptr, nullptr, this) !=
           nullptr;
}

void Window::Destroy() {
    if (handle_ != nullptr) {
        DestroyWindow(handle_);
        handle_ = nullptr;
    }
}

LRESULT Window::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(handle_, message, wParam, lParam);
}

LRESULT CALLBACK Window::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE is the first message carrying the CREATESTRUCTW, so the object is attached here;
    // any message that comes before it finds no object and goes to DefWindowProcW.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* self = static_cast<Window*>(create->lpCreateParams);
        self->handle_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    const LRESULT result = self->OnMessage(message, wParam, lParam);
    // WM_NCDESTROY is a window's last message; detaching here leaves the object usable and turns
    // its destructor's Destroy into a no-op.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->handle_ = nullptr;
    }
    return result;
}

Dialog::~Dialog() {
    Destroy();
}

bool Dialog::Create(LPCWSTR templateName, HWND owner) {
    return CreateDialogParamW(nullptr, templateName, owner, Procedure, reinterpret_cast<LPARAM>(this)) !=
           nullptr;
}

INT_PTR Dialog::RunModal(LPCWSTR templateName, HWND owner) {
    return DialogBoxParamW(nullptr, templateName, owner, Procedure, reinterpret_cast<LPARAM>(this));
}

void Dialog::Destroy() {
    if (handle_ != nullptr) {
        DestroyWindow(handle_);
        handle_ = nullptr;
    }
}

INT_PTR CALLBACK Dialog::Procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages sent before WM_INITDIALOG find no object and get FALSE, the default handling;
    // OnInitDialog's return decides whether the system sets the default focus.
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<Dialog*>(lParam);
        self->handle_ = dialog;
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        return self->OnInitDialog();
    }
    auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (self == nullptr) {
        return FALSE;
    }
    const std::optional<INT_PTR> answer = self->OnMessage(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(dialog, DWLP_USER, 0);
        self->handle_ = nullptr;
    }
    if (!answer.has_value()) {
        return FALSE;
    }
    // A dialog procedure hands its result back through DWLP_MSGRESULT and returns TRUE to say the
    // message was handled.
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, static_cast<LONG_PTR>(*answer));
    return TRUE;
}

// E.g. company A, application B and section C give the key Software\A\B\C under HKEY_CURRENT_USER.
Profile::Profile(std::u16string company, std::u16string application, std::u16string section)
    : keyPath_(u"Software\\" + company + u"\\" + application + u"\\" + section) {}

bool Profile::ReadBinary(LPCWSTR entry, void* data, std::size_t size) const {
    HKEY key = nullptr;
    if (RegOpenKeyW(HKEY_CURRENT_USER, keyPath_.c_str(), &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = REG_NONE;
    DWORD stored = 0;
    bool read = false;
    // The first query asks only for type and size; the second read goes into a scratch buffer, so
    // `data` is written only after both checks pass.
    if (RegQueryValueExW(key, entry, nullptr, &type, nullptr, &stored) == ERROR_SUCCESS &&
        type == REG_BINARY && stored == size) {
        std::vector<BYTE> bytes(size);
        DWORD length = static_cast<DWORD>(size);
        read = RegQueryValueExW(key, entry, nullptr, &type, bytes.data(), &length) == ERROR_SUCCESS &&
               length == size;
        if (read) {
            std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(data));
        }
    }
    RegCloseKey(key);
    return read;
}

bool Profile::WriteBinary(LPCWSTR entry, const void* data, std::size_t size) const {
    HKEY key = nullptr;
    // RegCreateKeyW makes the key path when it is missing, whereas the reads use RegOpenKeyW and
    // simply fail on a fresh profile.
    if (RegCreateKeyW(HKEY_CURRENT_USER, keyPath_.c_str(), &key) != ERROR_SUCCESS) {
        return false;
    }
    const bool written = RegSetValueExW(key, entry, 0, REG_BINARY, static_cast<const BYTE*>(data),
                                        static_cast<DWORD>(size)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

int Profile::ReadInt(LPCWSTR entry, int fallback) const {
    HKEY key = nullptr;
    if (RegOpenKeyW(HKEY_CURRENT_USER, keyPath_.c_str(), &key) != ERROR_SUCCESS) {
        return fallback;
    }
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD length = sizeof value;
    // Anything but a four-byte REG_DWORD, or a missing key or entry, yields `fallback`.
    const bool read = RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                       &length) == ERROR_SUCCESS &&
                      type == REG_DWORD && length == sizeof value;
    RegCloseKey(key);
    return read ? static_cast<int>(value) : fallback;
}

bool Profile::WriteInt(LPCWSTR entry, int value) const {
    HKEY key = nullptr;
    if (RegCreateKeyW(HKEY_CURRENT_USER, keyPath_.c_str(), &key) != ERROR_SUCCESS) {
        return false;
    }
    // Negative values round-trip through the unsigned DWORD: -1 is stored as 0xFFFFFFFF and
    // ReadInt turns it back into -1.
    const DWORD stored = static_cast<DWORD>(value);
    const bool written = RegSetValueExW(key, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&stored),
                                        sizeof stored) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

} // namespace kalix::panel
