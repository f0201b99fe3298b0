// A small application framework for the panel over the window system: a window object
// reached from its handle whose messages go to one virtual handler, a dialog object
// created from a template in the same way, and the application's profile (binary and
// integer values under HKEY_CURRENT_USER\Software\<company>\<application>\<section>).
//
// Objects outlive their windows; a window is detached from its object when destroyed.
// All on the thread that owns the windows.
#pragma once

#include "platform/gui/dialogs.h"

#include <cstddef>
#include <optional>
#include <string>

namespace kalix::panel {

class Window {
public:
    virtual ~Window();
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    HWND Handle() const { return handle_; }
    // Registers a class whose windows route their messages to the object given as the
    // creation parameter (lpParam of CreateWindowExW). An existing class is accepted.
    static bool RegisterWindowClass(LPCWSTR name, UINT style);
    // Creates a window of such a class bound to this object.
    bool Create(LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int width, int height,
                HWND parent);
    void Destroy();

protected:
    // Every message of the window; DefWindowProcW for what a subclass leaves.
    virtual LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND handle_ = nullptr;
};

class Dialog {
public:
    virtual ~Dialog();
    Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    HWND Handle() const { return handle_; }
    // Modeless, from a dialog resource; false when it could not be made.
    bool Create(LPCWSTR templateName, HWND owner);
    // Modal; the value given to EndDialog, -1 when it could not be made.
    INT_PTR RunModal(LPCWSTR templateName, HWND owner);
    void Destroy();

protected:
    virtual BOOL OnInitDialog() { return TRUE; }
    // A message of the dialog; nothing for the default dialog handling.
    virtual std::optional<INT_PTR> OnMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

private:
    static INT_PTR CALLBACK Procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    HWND handle_ = nullptr;
};

class Profile {
public:
    Profile(std::u16string company, std::u16string application, std::u16string section);

    // True only when the value is binary data of exactly `size` bytes; `data` is left
    // alone otherwise.
    bool ReadBinary(LPCWSTR entry, void* data, std::size_t size) const;
    bool WriteBinary(LPCWSTR entry, const void* data, std::size_t size) const;
    // The stored integer, or `fallback` when there is none.
    int ReadInt(LPCWSTR entry, int fallback) const;
    bool WriteInt(LPCWSTR entry, int value) const;

    const std::u16string& KeyPath() const { return keyPath_; }

private:
    std::u16string keyPath_;
};

} // namespace kalix::panel
