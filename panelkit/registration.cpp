// Registration of the sixteen classes, the fonts and the kit's process state.
#include "panelkit/kit_state.h"
#include "platform/gui/resources.h"

namespace kalix::panelkit {
namespace detail {

KitState& Kit() {
    // One state per process, built on the first call and shared by all sixteen classes.
    static KitState state;
    return state;
}

namespace {

struct ClassRow {
    const char16_t* name;
    WNDPROC procedure;
    bool doubleClicks;
};

// The four dragged value controls get CS_DBLCLKS, so their double clicks arrive as
// WM_LBUTTONDBLCLK; the other classes see two single clicks.
const ClassRow kClasses[kClassCount] = {
    {kToggleClass, ToggleProc, false},
    {kSmallTextClass, SmallTextProc, false},
    {kLweaveAdvanceClass, LweaveAdvanceProc, false},
    {kOutputRoutingClass, OutputRoutingProc, false},
    {kLweaveClass, LweaveProc, false},
    {kSliderClass, SliderProc, true},
    {kDoubleSliderClass, DoubleSliderProc, true},
    {kRotaryClass, RotaryProc, true},
    {kKnobClass, KnobProc, true},
    {kDigitClass, DigitProc, false},
    {kPeakClass, PeakProc, false},
    {kPeakMonoClass, PeakMonoProc, false},
    {kState3Class, State3Proc, false},
    {kState4Class, State4Proc, false},
    {kTextButtonClass, TextButtonProc, false},
    {kTextBitmapButtonClass, TextBitmapButtonProc, false},
};

HFONT MakeArial() {
    return CreateFontW(14, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, u"Arial");
}

void DeleteFonts() {
    for (HFONT& font : Kit().fonts) {
        // Each handle is nulled after deletion, so a later call made by Register or Unregister
        // deletes nothing twice.
        if (font != nullptr) {
            DeleteObject(reinterpret_cast<HGDIOBJ>(font));
            font = nullptr;
        }
    }
}

} // namespace
} // namespace detail

BOOL Register(HINSTANCE instance) {
    using namespace detail;
    KitState& kit = Kit();
    kit.instance = instance;
    for (std::size_t i = 0; i < kClassCount; ++i) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.style =
            CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW | (kClasses[i].doubleClicks ? CS_DBLCLKS : 0);
        windowClass.lpfnWndProc = kClasses[i].procedure;
        windowClass.cbWndExtra = 4;
        windowClass.hInstance = instance;
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
        windowClass.lpszClassName = kClasses[i].name;
        if (RegisterClassExW(&windowClass) == 0) {
            // The error is saved before the classes already registered are undone, since those
            // calls may replace it. On failure, no font is made and the cache is not cleared.
            const DWORD error = GetLastError();
            for (std::size_t j = 0; j < i; ++j) {
                UnregisterClassW(kClasses[j].name, instance);
            }
            SetLastError(error);
            return FALSE;
        }
    }
    ClearCache();
    // Fonts from an earlier Register are deleted before two separate Arial handles replace them.
    DeleteFonts();
    kit.fonts[0] = MakeArial();
    kit.fonts[1] = MakeArial();
    return TRUE;
}

void Unregister() {
    using namespace detail;
    for (const ClassRow& row : kClasses) {
        UnregisterClassW(row.name, Kit().instance);
    }
    ClearCache();
    DeleteFonts();
}

HFONT KitFont(int which) {
    // Any index but 0 or 1 gives null, as does a slot with no font made yet.
    return which == 0 || which == 1 ? detail::Kit().fonts[which] : nullptr;
}

} // namespace kalix::panelkit
