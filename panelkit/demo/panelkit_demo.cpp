// kalix16-panelkit-demo: the control kit on X11 or headless (see the README for
// KALIX16_GUI): both LinkWEAVE routing windows and a strip of the kit's other controls,
// editing one settings record.
//
//   kalix16-panelkit-demo [--png FILE] [--seconds N] [--art FOLDER]
//
// Headless it patches a few cables with injected mouse input, moves the controls and
// writes FILE (default kalix16-panelkit-demo.png) with the control strip, and FILE's
// name with "-linkweave" and "-routing" for the two routing windows; then it ends. On
// X11 it runs until the strip is closed or N seconds passed; with --png it writes the
// pictures when it ends. Every change of the routing is printed as one line.
#include "panelkit/artwork.h"
#include "panelkit/controls.h"
#include "panelkit/kit.h"
#include "panelkit/patch_bay.h"
#include "panelkit/routing_windows.h"
#include "platform/gui/backend.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/input_injection.h"
#include "platform/gui/resources.h"
#include "platform/gui/screen.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace kalix::panelkit;

// Both timers belong to the strip: kStopTimer ends an interactive run after --seconds, and
// kMeterTimer feeds the meters.
constexpr UINT_PTR kStopTimer = 1;
constexpr UINT_PTR kMeterTimer = 2;
// This is the client size; main turns it into the outer window size with AdjustWindowRectEx.
constexpr int kStripWidth = 600;
constexpr int kStripHeight = 262;
// The bay's child id, which also arrives as the low word of its WM_COMMAND notifications.
constexpr int kBayId = 700;
constexpr WORD kShowRoutingCommand = 901;
constexpr WORD kShowOutputsCommand = 902;

// Holds everything StripProc needs: the settings record whose arrays are handed to the bay and the
// routing windows, the handles it sends values to, and the meter tick.
struct Demo {
    kalix::SettingsRecord record{};
    HWND strip = nullptr;
    HWND routing = nullptr;
    HWND outputs = nullptr;
    HWND peaks[2] = {};
    HWND mono = nullptr;
    HWND digits = nullptr;
    unsigned tick = 0;
};
// The window procedure reaches the state only through this pointer; main sets it before creating
// any window.
Demo* demo = nullptr;

// Walks the source columns and prints each connected jack and its cable's end with 1-based
// numbers. An end of kind 0 and index 4 prints "MME IN 5"; any other kind prints "ASIO IN".
void PrintRouting(Demo& state) {
    std::string line = "routing:";
    for (const JackColumn& column : kJackColumns) {
        if (column.side != JackSide::Source) {
            continue;
        }
        for (uint32_t i = 0; i < column.jacks; ++i) {
            const Jack source{column.kind, column.side, i};
            if (const auto end = CableEnd(state.record.linkWeave, source)) {
                line += " " + std::string(column.label) + " " + std::to_string(i + 1) + "->" +
                        (end->kind == 0 ? "MME IN " : "ASIO IN ") + std::to_string(end->index + 1);
            }
        }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Prints one 1-based source per output channel; main's identity setup prints "outputs: 1 2 3 4 5 6
// 7 8".
void PrintOutputs(const Demo& state) {
    std::string line = "outputs:";
    for (int32_t source : state.record.outputSource) {
        line += " " + std::to_string(source + 1);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Paints only the background and the captions; each control paints itself.
void PaintStrip(HWND window) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    HBRUSH back = CreateSolidBrush(RGB(30, 32, 35));
    FillRect(dc, &client, back);
    DeleteObject(reinterpret_cast<HGDIOBJ>(back));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(150, 151, 152));
    SelectObject(dc, reinterpret_cast<HGDIOBJ>(KitFont(0)));
    const struct {
        int x;
        const char16_t* text;
    } captions[] = {{12, u"FADERS"}, {92, u"METERS"}, {160, u"ROTARY"}, {226, u"KNOB"}, {290, u"BUTTONS"}};
    for (const auto& caption : captions) {
        TextOutW(dc, caption.x, 6, caption.text, -1);
    }
    EndPaint(window, &paint);
}

LRESULT CALLBACK StripProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT:
        PaintStrip(window);
        return 0;
    case WM_COMMAND:
        // The routing window and the bay edit the same linkWeave array. A change in either view is
        // printed and repaints the other: the bay for the routing window's command, the routing
        // window for kBayId.
        if (LOWORD(wParam) == kLweaveAdvanceCommand) {
            PrintRouting(*demo);
            InvalidateRect(GetDlgItem(window, kBayId), nullptr, FALSE);
        } else if (LOWORD(wParam) == kOutputRoutingCommand) {
            PrintOutputs(*demo);
        } else if (LOWORD(wParam) == kShowRoutingCommand) {
            ShowWindow(demo->routing, SW_SHOW);
        } else if (LOWORD(wParam) == kShowOutputsCommand) {
            ShowWindow(demo->outputs, SW_SHOW);
        } else if (LOWORD(wParam) == kBayId) {
            PrintRouting(*demo);
            InvalidateRect(demo->routing, nullptr, FALSE);
        }
        return 0;
    case WM_VSCROLL:
    case WM_HSCROLL:
        // Each value control reports its position in the high word, so the readout shows the last
        // control moved; a fader dragged to 64 shows 64.
        SendMessageW(demo->digits, SBM_SETPOS, HIWORD(wParam), 0);
        return 0;
    case WM_TIMER:
        if (wParam == kStopTimer) {
            PostQuitMessage(0); // the pictures are taken before the windows go
        } else if (wParam == kMeterTimer) {
            ++demo->tick;
            // The wave rises by 7 each tick modulo 100 (7, 14, ..., 98, 5, ...). The second peak
            // gets the mirror value, and the mono meter gets the wave scaled to its 0-96 range, so
            // 50 becomes 48.
            const int wave = static_cast<int>((demo->tick * 7) % 100);
            SendMessageW(demo->peaks[0], kSetValueMessage, static_cast<WPARAM>(wave), 0);
            SendMessageW(demo->peaks[1], kSetValueMessage, static_cast<WPARAM>(100 - wave), 0);
            SendMessageW(demo->mono, kSetValueMessage, static_cast<WPARAM>((wave * 96) / 100), 0);
        }
        return 0;
    // Closing the strip quits the loop with the window already gone, so main's IsWindow check then
    // skips saving the pictures.
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The controls get ids 101-114 at fixed positions. The fader setup is reused with only the
// position changed, so the double slider shares its bitmaps and its 0-127 range.
void MakeControls(HINSTANCE instance, Demo& state) {
    const HWND strip = state.strip;
    SliderSetup fader;
    fader.background = u"FADER_BACK";
    fader.knob = u"FADER_KNOB_OFF";
    fader.focusedKnob = u"FADER_KNOB_ON";
    fader.maximum = 127;
    fader.position = 100;
    CreateSlider(instance, strip, 101, 14, 30, fader);
    fader.position = 64;
    CreateDoubleSlider(instance, strip, 102, 38, 30, fader);
    state.peaks[0] = CreatePeakMeter(instance, strip, 103, 96, 30, u"PEAK_BACK", u"PEAK_FORE");
    state.peaks[1] = CreatePeakMeter(instance, strip, 104, 110, 30, u"PEAK_BACK", u"PEAK_FORE");
    state.mono = CreatePeakMonoMeter(instance, strip, 105, 126, 30, 9, 145);
    RotarySetup rotary;
    rotary.position = 250;
    const HWND round = CreateRotary(instance, strip, 106, 156, 30, rotary);
    // BM_SETCHECK 1 lights the rotary's pointer.
    SendMessageW(round, BM_SETCHECK, 1, 0);
    KnobSetup knob;
    knob.background = u"KNOB_BACK";
    knob.knob = u"KNOB_CAP";
    knob.focusedKnob = u"KNOB_CAP_F";
    knob.position = 30;
    CreateKnob(instance, strip, 107, 220, 30, knob);
    DigitSetup digits;
    digits.value = 100;
    state.digits = CreateDigitReadout(instance, strip, 108, 220, 84, digits);
    const LPCWSTR three[3] = {u"BTN_LINK_OFF", u"BTN_LINK_ON", u"BTN_MUTELEFT_ON"};
    CreateState3Button(instance, strip, 109, 292, 30, three);
    const LPCWSTR four[4] = {u"BTN_BAL_OFF", u"BTN_BAL_ON", u"BTN_UNBAL_OFF", u"BTN_UNBAL_ON"};
    CreateState4Indicator(instance, strip, 110, 330, 30, four, 1);
    const HWND toggle =
        CreateToggleButton(instance, strip, 111, 292, 52, u"BTN_MUTERIGHT_ON", u"BTN_MUTERIGHT_OFF");
    // State 1 shows the toggle's first picture, "BTN_MUTERIGHT_ON".
    SendMessageW(toggle, BM_SETCHECK, 1, 0);
    CreateSmallText(instance, strip, 112, 292, 76, 70, 14, RGB(150, 151, 152), RGB(22, 24, 26), u"48.0 KHz");
    TextButtonSetup text;
    text.width = 70;
    text.normalLabel = u"BYPASS";
    text.activeLabel = u"ACTIVE";
    CreateTextButton(instance, strip, 113, 292, 98, text);
    text.activeText = RGB(240, 170, 40);
    // The second button keeps the labels and size; only its active text colour changes, since this
    // class uses the captured strip as its background.
    const HWND bitmapButton = CreateTextBitmapButton(instance, strip, 114, 292, 124, text);
    SendMessageW(bitmapButton, BM_SETCHECK, 1, 0);
    // The bay is given the same linkWeave array that the routing window later edits.
    CreateLweaveBay(instance, strip, kBayId, 374, 30, state.record.linkWeave);
}

// Dispatches everything already queued without waiting. It stops when the queue is empty or at
// WM_QUIT, which it removes and does not act on.
void Pump() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) && message.message != WM_QUIT) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Injected input takes screen positions, while jack centres are client coordinates.
POINT ScreenOf(HWND window, POINT client) {
    ClientToScreen(window, &client);
    return client;
}

// Headless: a person's drag from one jack to another, step by step.
void Drag(HWND window, const Jack& from, const Jack& to) {
    using kalix::gui::InjectMouseButton;
    using kalix::gui::InjectMouseMove;
    using kalix::gui::MouseButton;
    // A press, four moves at quarter steps and a release, each followed by a Pump so the window
    // sees them in order. From (10, 20) to (50, 100) it moves through (20, 40), (30, 60), (40, 80)
    // and (50, 100).
    const POINT start = JackCentre(from);
    const POINT end = JackCentre(to);
    InjectMouseButton(MouseButton::Left, true, ScreenOf(window, start));
    Pump();
    for (int step = 1; step <= 4; ++step) {
        const POINT at{start.x + (end.x - start.x) * step / 4, start.y + (end.y - start.y) * step / 4};
        InjectMouseMove(ScreenOf(window, at));
        Pump();
    }
    InjectMouseButton(MouseButton::Left, false, ScreenOf(window, end));
    Pump();
}

void PlayHeadless(Demo& state) {
    // Jacks are {kind, side, 0-based index}; this first cable joins source index 2 of kind 3 to
    // destination index 4 of kind 0, printed as "MME IN 5".
    const Jack input3{3, JackSide::Source, 2};
    const Jack mmeIn5{0, JackSide::Destination, 4};
    Drag(state.routing, input3, mmeIn5);
    Drag(state.routing, Jack{0, JackSide::Source, 0}, Jack{2, JackSide::Destination, 0});
    Drag(state.routing, Jack{1, JackSide::Source, 3}, Jack{2, JackSide::Destination, 6});
    Drag(state.routing, Jack{2, JackSide::Source, 5}, Jack{0, JackSide::Destination, 8});
    Drag(state.routing, Jack{3, JackSide::Source, 7}, Jack{2, JackSide::Destination, 1});
    // A cable held in the hand when the picture is taken: press and move, no release.
    using kalix::gui::InjectMouseButton;
    using kalix::gui::InjectMouseMove;
    using kalix::gui::MouseButton;
    InjectMouseButton(MouseButton::Left, true,
                      ScreenOf(state.routing, JackCentre(Jack{0, JackSide::Source, 6})));
    Pump();
    InjectMouseMove(ScreenOf(state.routing, POINT{150, 250}));
    Pump();
    InjectMouseMove(ScreenOf(state.routing, POINT{205, 215}));
    Pump();
    // Output channels: link the pairs and move pair 3-4 up one.
    SendMessageW(state.outputs, WM_COMMAND, kStereoLinkButtonId, 0);
    SendMessageW(state.outputs, WM_COMMAND, kIncrementButtonFirstId + 2, 0);
    SendMessageW(state.outputs, WM_COMMAND, kIncrementButtonFirstId + 2, 0);
    // No timer runs headless, so six ticks are sent by hand. They leave the wave at 42: the peaks
    // show 42 and 58, and the mono meter 40 (42 * 96 / 100).
    for (int i = 0; i < 6; ++i) {
        SendMessageW(state.strip, WM_TIMER, kMeterTimer, 0);
    }
    Pump();
}

// Inserts the suffix before the extension: "out/demo.png" with "-routing" gives
// "out/demo-routing.png", and a bare "demo.png" gives "demo-linkweave.png".
std::string WithSuffix(const std::string& path, const std::string& suffix) {
    const std::filesystem::path file = path;
    return (file.parent_path() / (file.stem().string() + suffix + file.extension().string())).string();
}

// The save call comes before && so each picture is attempted even after a failure; the result is
// true only if all three were written.
bool SavePictures(const Demo& state, const std::string& png) {
    bool saved = kalix::gui::SaveWindowPng(state.strip, png);
    saved = kalix::gui::SaveWindowPng(state.routing, WithSuffix(png, "-linkweave")) && saved;
    saved = kalix::gui::SaveWindowPng(state.outputs, WithSuffix(png, "-routing")) && saved;
    std::printf("%s %s\n", saved ? "wrote" : "could not write", png.c_str());
    return saved;
}

// Exit code 2 marks a command-line error; main uses 1 for failures at run time.
int Usage() {
    std::fprintf(stderr, "usage: kalix16-panelkit-demo [--png FILE] [--seconds N] [--art FOLDER]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string png;
    std::string art = KALIX_ARTWORK_DIR;
    long seconds = 0;
    // A flag given last without its value falls through to Usage.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--png" && i + 1 < argc) {
            png = argv[++i];
        } else if (argument == "--art" && i + 1 < argc) {
            art = argv[++i];
        } else if (argument == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtol(argv[++i], &end, 10);
            // `end` must reach the terminator, so "10s" is refused. An empty argument parses as 0
            // and fails the range check.
            if (*end != '\0' || seconds <= 0 || seconds > 86400) {
                std::fprintf(stderr, "kalix16-panelkit-demo: --seconds takes 1..86400\n");
                return 2;
            }
        } else {
            return Usage();
        }
    }
    // The pictures must be registered before any control resolves bitmap names through the cache;
    // an empty folder stops here.
    if (RegisterArtwork(art) == 0) {
        std::fprintf(stderr, "kalix16-panelkit-demo: no pictures in %s (build the kalix_artwork target)\n",
                     art.c_str());
        return 1;
    }
    // A headless run always writes pictures, under a default name when --png is not given.
    const bool interactive = kalix::gui::CurrentBackend().Interactive();
    if (!interactive && png.empty()) {
        png = "kalix16-panelkit-demo.png";
    }
    // The same null instance is passed to Register and to every creation function.
    const HINSTANCE instance = nullptr;
    if (!Register(instance)) {
        std::fprintf(stderr, "kalix16-panelkit-demo: cannot register the kit's classes\n");
        return 1;
    }
    // Static storage keeps the record's arrays at a fixed address for the windows that edit them
    // until the program ends.
    static Demo state;
    demo = &state;
    // Identity routing: output i takes source i.
    for (int32_t i = 0; i < 8; ++i) {
        state.record.outputSource[i] = i;
    }
    // Every LinkWEAVE entry starts with no hardware source.
    for (kalix::LinkWeaveEntry& entry : state.record.linkWeave) {
        entry.hwSourcePort = kalix::kNoHardwareSource;
    }

    WNDCLASSEXW stripClass{};
    stripClass.cbSize = sizeof stripClass;
    stripClass.lpfnWndProc = StripProc;
    stripClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    stripClass.lpszClassName = u"KxPanelKitDemo";
    RegisterClassExW(&stripClass);
    RECT frame{0, 0, kStripWidth, kStripHeight};
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // bMenu is TRUE because the strip has a menu bar, so the outer size leaves a full 600 x 262
    // client area.
    AdjustWindowRectEx(&frame, style, TRUE, 0);
    // The routing windows hide on their close box; this menu brings them back.
    HMENU linkWeave = CreatePopupMenu();
    AppendMenuW(linkWeave, MF_STRING, kShowRoutingCommand, u"Device routing");
    AppendMenuW(linkWeave, MF_STRING, kShowOutputsCommand, u"Output channels");
    HMENU bar = CreateMenu();
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(linkWeave), u"LinkWEAVE");
    state.strip =
        CreateWindowExW(0, u"KxPanelKitDemo", u"Kalix16 control kit", style, 340, 38,
                        frame.right - frame.left, frame.bottom - frame.top, nullptr, bar, instance, nullptr);
    if (state.strip == nullptr) {
        std::fprintf(stderr, "kalix16-panelkit-demo: cannot create the window (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    // Shown and painted first: the bitmap text button takes its background from the strip.
    ShowWindow(state.strip, SW_SHOWNORMAL);
    UpdateWindow(state.strip);
    MakeControls(instance, state);
    // The routing windows are created after the strip's controls, with the strip as their parent.
    state.routing = CreateLweaveAdvanceWindow(instance, state.strip, state.record.linkWeave);
    state.outputs = CreateOutputRoutingWindow(instance, state.strip, state.record.outputSource);
    if (state.routing == nullptr || state.outputs == nullptr) {
        std::fprintf(stderr, "kalix16-panelkit-demo: cannot create the routing windows\n");
        return 1;
    }
    RECT stripFrame{};
    GetWindowRect(state.strip, &stripFrame);
    // The output window is moved to 8 pixels below the strip's frame; its size is kept.
    SetWindowPos(state.outputs, nullptr, stripFrame.left, stripFrame.bottom + 8, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(state.routing, SW_SHOW);
    ShowWindow(state.outputs, SW_SHOW);
    UpdateWindow(state.strip);

    int result = 0;
    if (!interactive) {
        // The first Pump flushes creation and paint messages so the injected drags meet fully
        // painted windows.
        Pump();
        PlayHeadless(state);
        result = SavePictures(state, png) ? 0 : 1;
        // WM_DESTROY posts WM_QUIT, which nothing reads after this point.
        DestroyWindow(state.strip);
    } else {
        // A 50 ms period updates the meters about 20 times a second.
        SetTimer(state.strip, kMeterTimer, 50, nullptr);
        if (seconds > 0) {
            // At most 86400 seconds, so the 86,400,000 ms product fits in UINT.
            SetTimer(state.strip, kStopTimer, static_cast<UINT>(seconds * 1000), nullptr);
        }
        MSG message{};
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // After the stop timer the strip still exists and can be saved; a close has already
        // destroyed it.
        if (IsWindow(state.strip)) {
            if (!png.empty()) {
                result = SavePictures(state, png) ? 0 : 1;
            }
            DestroyWindow(state.strip);
        }
    }
    // Unregisters the classes and frees the cached bitmaps and both fonts, once every window is
    // gone.
    Unregister();
    return result;
}
