// kalix16-gui-demo: a window with a menu bar, text, a Bézier curve and a button that
// opens a message box, on X11 or headless (see the README for KALIX16_GUI).
//
//   kalix16-gui-demo [--png FILE] [--seconds N]
//
// Headless it paints, clicks its own button (the message box answers from the modal
// script: its default button), writes FILE (default kalix16-gui-demo.png) and ends.
// On X11 it runs until closed, "E&xit" is chosen or N seconds passed; with --png it
// writes the window's picture when it ends.
#include "platform/gui/backend.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/input_injection.h"
#include "platform/gui/modal_script.h"
#include "platform/gui/screen.h"
#include "platform/wire/state_folder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The button and menu IDs arrive in the low word of WM_COMMAND's WPARAM; the timer ID marks the
// stop timer in WM_TIMER.
constexpr WORD kButtonId = 1001;
constexpr WORD kShowCommand = 2001;
constexpr WORD kExitCommand = 2002;
constexpr UINT_PTR kStopTimer = 1;

void Paint(HWND window) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    // Each GDI object made while painting is deselected and deleted before the paint ends.
    HBRUSH background = CreateSolidBrush(RGB(221, 221, 221));
    FillRect(dc, &client, background);
    DeleteObject(reinterpret_cast<HGDIOBJ>(background));

    // A negative height asks for a character height of 16 pixels, not a cell height.
    HFONT font = CreateFontW(-16, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    HGDIOBJ previousFont = SelectObject(dc, reinterpret_cast<HGDIOBJ>(font));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(47, 47, 47));
    // TA_CENTER makes the x given to TextOutW the middle of the text, so client.right / 2 centres
    // it.
    SetTextAlign(dc, TA_CENTER | TA_TOP);
    TextOutW(dc, client.right / 2, 12, u"Kalix16 window system", -1);
    SelectObject(dc, previousFont);
    DeleteObject(reinterpret_cast<HGDIOBJ>(font));

    const LOGBRUSH cable{BS_SOLID, RGB(200, 40, 40), 0};
    // A geometric pen, 4 pixels wide with round caps, taking its colour from the LOGBRUSH.
    HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_BEVEL, 4, &cable, 0, nullptr);
    HGDIOBJ previousPen = SelectObject(dc, reinterpret_cast<HGDIOBJ>(pen));
    const POINT curve[] = {{30, 150}, {90, 50}, {230, 250}, {290, 120}};
    // Four points make one cubic Bézier: start, two control points, end.
    PolyBezier(dc, curve, 4);
    SelectObject(dc, previousPen);
    DeleteObject(reinterpret_cast<HGDIOBJ>(pen));
    EndPaint(window, &paint);
}

LRESULT CALLBACK DemoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT:
        Paint(window);
        return 0;
    case WM_COMMAND:
        // The button and the "Show message" item share one action; unknown commands are swallowed.
        switch (LOWORD(wParam)) {
        case kButtonId:
        case kShowCommand:
            MessageBoxW(window, u"Hello from the Kalix16 window system.", u"Kalix16",
                        MB_OK | MB_ICONINFORMATION);
            return 0;
        case kExitCommand:
            DestroyWindow(window);
            return 0;
        default:
            return 0;
        }
    case WM_TIMER:
        if (wParam == kStopTimer) {
            // The timer closes through DestroyWindow too, so WM_DESTROY posts the quit message
            // just as "Exit" does.
            DestroyWindow(window);
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

int Usage() {
    std::fprintf(stderr, "usage: kalix16-gui-demo [--png FILE] [--seconds N]\n");
    return 2;
}

void Pump() {
    MSG message{};
    // Drains the queue without blocking, stopping when it is empty or at the first WM_QUIT.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) && message.message != WM_QUIT) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string png;
    long seconds = 0;
    // Each option needs a value after it; an option at the end of the list or an unknown argument
    // prints usage and returns 2.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--png" && i + 1 < argc) {
            png = argv[++i];
        } else if (argument == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtol(argv[++i], &end, 10);
            // The whole value must be a number: "5s" leaves end on 's' and is rejected. The upper
            // bound keeps seconds * 1000, at most 86,400,000, within a UINT.
            if (*end != '\0' || seconds <= 0 || seconds > 86400) {
                std::fprintf(stderr, "kalix16-gui-demo: --seconds takes 1..86400\n");
                return 2;
            }
        } else {
            return Usage();
        }
    }
    // The window station lives in the state folder: a private one unless one is set.
    if (std::getenv("KALIX16_STATE") == nullptr) {
        // mkdtemp replaces the six X's in place and creates the folder; setenv then publishes its
        // path before the back end or any window is made.
        char pattern[] = "/tmp/kalix16-gui-demo-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("kalix16-gui-demo: mkdtemp");
            return 1;
        }
        setenv("KALIX16_STATE", pattern, 1);
    }
    // The back end is chosen only now, after KALIX16_STATE is set. A back end that is not
    // interactive counts as headless and forces a PNG name.
    kalix::gui::Backend& backend = kalix::gui::CurrentBackend();
    const bool headless = !backend.Interactive();
    if (headless && png.empty()) {
        png = "kalix16-gui-demo.png";
    }

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DemoProc;
    windowClass.lpszClassName = u"Kalix16GuiDemo";
    // A system colour index plus one stands for that colour's brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_WINDOW + 1));
    if (RegisterClassExW(&windowClass) == 0) {
        std::fprintf(stderr, "kalix16-gui-demo: the window class could not be registered (%u)\n",
                     GetLastError());
        return 1;
    }
    HMENU file = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, kShowCommand, u"&Show message");
    AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(file, MF_STRING, kExitCommand, u"E&xit");
    HMENU bar = CreateMenu();
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), u"&File");
    // AdjustWindowRectEx grows the 320x260 rectangle by the caption, border and menu bar (TRUE),
    // so the client area comes out at 320x260.
    RECT frame{0, 0, 320, 260};
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    AdjustWindowRectEx(&frame, style, TRUE, 0);
    const HWND window =
        CreateWindowExW(0, u"Kalix16GuiDemo", u"Kalix16 GUI demo", style, 60, 60, frame.right - frame.left,
                        frame.bottom - frame.top, nullptr, bar, nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "kalix16-gui-demo: the window could not be made (%u)\n", GetLastError());
        return 1;
    }
    // The Button class must be registered before the button is made.
    InitCommonControls();
    if (CreateWindowExW(0, u"Button", u"Say hello", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 110, 215, 100, 26,
                        window, reinterpret_cast<HMENU>(static_cast<uintptr_t>(kButtonId)), nullptr,
                        nullptr) == nullptr) {
        std::fprintf(stderr, "kalix16-gui-demo: the button could not be made (%u)\n", GetLastError());
        return 1;
    }
    ShowWindow(window, SW_SHOW);
    std::printf("kalix16-gui-demo: %s back end\n", backend.Name());

    if (headless) {
        // The first pump handles the messages queued so far, before the click.
        Pump();
        // The centre of the button in client coordinates: 110 + 100 / 2 and 215 + 26 / 2.
        POINT at{160, 228};
        kalix::gui::ClickClient(window, at);
        // The second pump handles whatever messages the click produced.
        Pump();
        const bool saved = kalix::gui::SaveWindowPng(window, png);
        // Only message-box records are printed; the caption is narrowed by copying each UTF-16
        // unit into a char.
        for (const kalix::gui::ModalRecord& record : kalix::gui::ModalRecords()) {
            if (record.kind == kalix::gui::ModalKind::MessageBox) {
                std::printf("message box \"%s\" answered %lld\n",
                            std::string(record.caption.begin(), record.caption.end()).c_str(),
                            static_cast<long long>(record.result));
            }
        }
        DestroyWindow(window);
        if (!saved) {
            std::fprintf(stderr, "kalix16-gui-demo: %s could not be written\n", png.c_str());
            return 1;
        }
        std::printf("wrote %s\n", png.c_str());
        return 0;
    }
    if (seconds > 0) {
        // Without --seconds there is no timer, so the window runs until it is closed.
        SetTimer(window, kStopTimer, static_cast<UINT>(seconds * 1000), nullptr);
    }
    MSG message{};
    // With no --png there is nothing to save, so saved starts true.
    bool saved = png.empty();
    // GetMessageW returns 0 at WM_QUIT and -1 on error, and both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // The picture is taken when the stop-timer message is fetched, before dispatching it
        // destroys the window.
        if (!saved && message.message == WM_TIMER && message.wParam == kStopTimer) {
            saved = kalix::gui::SaveWindowPng(window, png);
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
