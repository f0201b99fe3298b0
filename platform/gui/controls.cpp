/*
 * Implements the Button and Static window classes through their window procedures and registers
 * both once. A button keeps its check state and its held-down flag in its window extra bytes.
 * Mouse, keyboard and BM_ messages change those bytes and invalidate the button, and Click toggles
 * auto check boxes and reports BN_CLICKED to the parent through WM_COMMAND. Painting asks the
 * parent for a background brush with WM_CTLCOLORBTN or WM_CTLCOLORSTATIC, while owner-drawn
 * buttons leave all drawing to the parent through WM_DRAWITEM. RegisterStandardControls must run
 * before a window of either class is made; InitCommonControls forwards to it.
 */
#include "platform/gui/controls.h"
#include "platform/gui/dialogs.h"

#include <mutex>
#include <string>

namespace kalix::gui {
namespace {

// Window bytes of a button: the check state, then whether it is held down.
constexpr int kCheckSlot = 0;
// Offset 8 leaves room for a pointer-sized value of up to 8 bytes at slot 0; with 16 extra bytes
// both slots fit.
constexpr int kPressedSlot = 8;

DWORD ButtonType(HWND button) {
    return static_cast<DWORD>(GetWindowLongW(button, GWL_STYLE)) & BS_TYPEMASK;
}

std::u16string TitleOf(HWND window) {
    // Room for the terminator is allocated, then the string is cut to the length GetWindowTextW
    // reports, so the result holds no trailing null.
    std::u16string text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, u'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The WPARAM packs the control ID in the low word and the code in the high word; a control without
// a parent notifies no one.
void Notify(HWND control, WORD code) {
    const HWND parent = GetParent(control);
    if (parent != nullptr) {
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code),
                     reinterpret_cast<LPARAM>(control));
    }
}

void PaintButton(HWND button) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(button, &paint);
    RECT client{};
    GetClientRect(button, &client);
    const bool pressed = GetWindowLongPtrW(button, kPressedSlot) != 0;
    const HWND parent = GetParent(button);
    if (ButtonType(button) == BS_OWNERDRAW) {
        // The owner-draw state mirrors the button: selected while held, focused when it has the
        // keyboard focus, disabled when the window is disabled.
        const UINT state = (pressed ? ODS_SELECTED : 0u) | (GetFocus() == button ? ODS_FOCUS : 0u) |
                           (IsWindowEnabled(button) ? 0u : ODS_DISABLED);
        // Fields in order: control type, ID, item 0, draw the whole item, state, window, DC,
        // client rectangle, no item data.
        DRAWITEMSTRUCT draw{
            ODT_BUTTON, static_cast<UINT>(GetDlgCtrlID(button)), 0, ODA_DRAWENTIRE, state, button, dc, client,
            0};
        if (parent != nullptr) {
            SendMessageW(parent, WM_DRAWITEM, draw.CtlID, reinterpret_cast<LPARAM>(&draw));
        }
        EndPaint(button, &paint);
        return;
    }
    HBRUSH brush =
        parent != nullptr
            ? reinterpret_cast<HBRUSH>(SendMessageW(parent, WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc),
                                                    reinterpret_cast<LPARAM>(button)))
            : nullptr;
    // With no parent, or a parent that returns no brush, the button uses the system face colour.
    if (brush == nullptr) {
        brush = GetSysColorBrush(COLOR_BTNFACE);
    }
    HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageW(button, WM_GETFONT, 0, 0));
    // The previous font is put back before EndPaint, so the DC's selection is restored.
    HGDIOBJ previousFont = SelectObject(dc, font != nullptr ? font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(IsWindowEnabled(button) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    const std::u16string text = TitleOf(button);
    const DWORD type = ButtonType(button);
    if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX) {
        FillRect(dc, &client, brush);
        const LONG box = 12;
        // The 12-pixel box is centred vertically, e.g. a 20-pixel-high client gives top 4. A
        // checked box gets an inner square inset by 3 on each side, 6 pixels across, and the label
        // starts 4 pixels right of the box.
        const LONG top = (client.bottom - box) / 2;
        const RECT square{0, top, box, top + box};
        FillRect(dc, &square, GetSysColorBrush(COLOR_WINDOW));
        FrameRect(dc, &square, GetSysColorBrush(COLOR_BTNSHADOW));
        if (GetWindowLongPtrW(button, kCheckSlot) == BST_CHECKED) {
            RECT mark = square;
            InflateRect(&mark, -3, -3);
            FillRect(dc, &mark, GetSysColorBrush(COLOR_BTNTEXT));
        }
        RECT label{box + 4, 0, client.right, client.bottom};
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &label, DT_SINGLELINE | DT_VCENTER);
    } else {
        // A default push button is framed in the window-frame colour and other buttons in the
        // shadow colour; while held, the label moves one pixel right and down.
        FillRect(dc, &client, brush);
        FrameRect(dc, &client,
                  GetSysColorBrush(type == BS_DEFPUSHBUTTON ? COLOR_WINDOWFRAME : COLOR_BTNSHADOW));
        RECT label = client;
        if (pressed) {
            OffsetRect(&label, 1, 1);
        }
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &label,
                  DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
    SelectObject(dc, previousFont);
    EndPaint(button, &paint);
}

// Only BS_AUTOCHECKBOX toggles itself; a plain BS_CHECKBOX keeps its state until BM_SETCHECK
// changes it.
void Click(HWND button) {
    if (ButtonType(button) == BS_AUTOCHECKBOX) {
        const bool checked = GetWindowLongPtrW(button, kCheckSlot) == BST_CHECKED;
        SetWindowLongPtrW(button, kCheckSlot, checked ? BST_UNCHECKED : BST_CHECKED);
        InvalidateRect(button, nullptr, FALSE);
    }
    Notify(button, BN_CLICKED);
}

LRESULT CALLBACK ButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT:
        PaintButton(button);
        return 0;
    case WM_ERASEBKGND:
        return 1; // the paint covers everything
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // Capture keeps the matching WM_LBUTTONUP coming to this button even if the mouse leaves
        // it.
        SetFocus(button);
        SetCapture(button);
        SetWindowLongPtrW(button, kPressedSlot, 1);
        InvalidateRect(button, nullptr, FALSE);
        return 0;
    case WM_LBUTTONUP: {
        // Without capture, the release did not follow a press on this button, so it is ignored.
        if (GetCapture() != button) {
            return 0;
        }
        ReleaseCapture();
        SetWindowLongPtrW(button, kPressedSlot, 0);
        InvalidateRect(button, nullptr, FALSE);
        RECT client{};
        GetClientRect(button, &client);
        // A click counts only when the release lands inside the client area, so dragging off
        // before releasing cancels it.
        if (PtInRect(&client, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})) {
            Click(button);
        }
        return 0;
    }
    case WM_KEYUP:
        // Space clicks on key release only.
        if (wParam == VK_SPACE) {
            Click(button);
        }
        return 0;
    case BM_CLICK:
        Click(button);
        return 0;
    case BM_GETCHECK:
        return GetWindowLongPtrW(button, kCheckSlot);
    case BM_SETCHECK:
        // Values above BST_CHECKED are ignored and leave the state unchanged.
        if (wParam <= BST_CHECKED) {
            SetWindowLongPtrW(button, kCheckSlot, static_cast<LONG_PTR>(wParam));
            InvalidateRect(button, nullptr, FALSE);
        }
        return 0;
    case BM_GETSTATE:
        // The check state and the held-down flag are merged into one reply, with the flag as a
        // separate bit.
        return GetWindowLongPtrW(button, kCheckSlot) |
               (GetWindowLongPtrW(button, kPressedSlot) != 0 ? 0x0004 : 0);
    case BM_SETSTATE:
        SetWindowLongPtrW(button, kPressedSlot, wParam != 0 ? 1 : 0);
        InvalidateRect(button, nullptr, FALSE);
        return 0;
    case WM_GETDLGCODE:
        // Push and owner-drawn buttons also say whether they are the default push button; other
        // types report only that they are buttons.
        switch (ButtonType(button)) {
        case BS_DEFPUSHBUTTON:
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_PUSHBUTTON:
        case BS_OWNERDRAW:
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        default:
            return DLGC_BUTTON;
        }
    case WM_SETTEXT:
    case WM_ENABLE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
        // Text, enablement and focus all show in the paint, so the default handling is followed by
        // a repaint.
        const LRESULT result = DefWindowProcW(button, message, wParam, lParam);
        InvalidateRect(button, nullptr, FALSE);
        return result;
    }
    default:
        return DefWindowProcW(button, message, wParam, lParam);
    }
}

LRESULT CALLBACK StaticProc(HWND label, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(label, &paint);
        RECT client{};
        GetClientRect(label, &client);
        const HWND parent = GetParent(label);
        HBRUSH brush = parent != nullptr
                           ? reinterpret_cast<HBRUSH>(SendMessageW(parent, WM_CTLCOLORSTATIC,
                                                                   reinterpret_cast<WPARAM>(dc),
                                                                   reinterpret_cast<LPARAM>(label)))
                           : nullptr;
        FillRect(dc, &client, brush != nullptr ? brush : GetSysColorBrush(COLOR_BTNFACE));
        HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0));
        HGDIOBJ previous = SelectObject(dc, font != nullptr ? font : GetStockObject(DEFAULT_GUI_FONT));
        SetBkMode(dc, TRANSPARENT);
        const DWORD style = static_cast<DWORD>(GetWindowLongW(label, GWL_STYLE));
        // The low two style bits choose the alignment; any value other than centre or right gives
        // left.
        const UINT align = (style & 0x3) == SS_CENTER  ? DT_CENTER
                           : (style & 0x3) == SS_RIGHT ? DT_RIGHT
                                                       : DT_LEFT;
        const std::u16string text = TitleOf(label);
        // DT_WORDBREAK wraps long text within the client rectangle.
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &client, align | DT_WORDBREAK);
        SelectObject(dc, previous);
        EndPaint(label, &paint);
        return 0;
    }
    case WM_ERASEBKGND:
        return 1;
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case WM_SETTEXT: {
        const LRESULT result = DefWindowProcW(label, message, wParam, lParam);
        // New text needs a repaint to show.
        InvalidateRect(label, nullptr, TRUE);
        return result;
    }
    default:
        return DefWindowProcW(label, message, wParam, lParam);
    }
}

} // namespace

void RegisterStandardControls() {
    static std::once_flag registered;
    // call_once turns later calls, from each dialog or from InitCommonControls, into no-ops.
    std::call_once(registered, [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        // CS_DBLCLKS lets buttons receive WM_LBUTTONDBLCLK, which they treat like a press.
        windowClass.style = CS_GLOBALCLASS | CS_DBLCLKS;
        windowClass.lpfnWndProc = ButtonProc;
        // The 16 extra bytes hold the two button slots.
        windowClass.cbWndExtra = 16;
        windowClass.lpszClassName = u"Button";
        RegisterClassExW(&windowClass);
        // The same structure is reused for Static, so every field that differs is reset.
        windowClass.style = CS_GLOBALCLASS;
        windowClass.lpfnWndProc = StaticProc;
        windowClass.cbWndExtra = 0;
        windowClass.lpszClassName = u"Static";
        RegisterClassExW(&windowClass);
    });
}

} // namespace kalix::gui

void InitCommonControls() {
    kalix::gui::RegisterStandardControls();
}
