// The control kit's tests: a headless fixture with the generated pictures registered,
// the kit's classes registered, and a recording owner window; mouse input injected as
// the system would deliver it.
#pragma once

#include "panelkit/artwork.h"
#include "panelkit/kit.h"
#include "panelkit/patch_bay.h"
#include "platform/gui/input_injection.h"
#include "platform/gui/modal_script.h"
#include "platform/gui/resources.h"
#include "tests/unit/gui/gui_test_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kalix::panelkit::testing {

using gui::testing::Pump;
using gui::testing::Recorder;

class KitTest : public gui::testing::GuiTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A visible top-level window that records what the kit posts to it.
    HWND MakeOwner(Recorder& recorder, int width = 400, int height = 300);
    // A solid test picture of that name.
    static void AddSolidBitmap(LPCWSTR name, int width, int height, uint32_t rgb);
    // WM_COMMAND messages the recorder received with this low word of wParam.
    static std::vector<gui::testing::Call> Commands(const Recorder& recorder, WORD id);

    // Mouse input at client points of `window`, each followed by a pump.
    static void Press(HWND window, POINT client);
    static void MoveTo(HWND window, POINT client);
    static void Release(HWND window, POINT client);
    // Press, three moves on the way and release.
    static void Drag(HWND window, POINT from, POINT to);
    static void DragJacks(HWND window, const Jack& from, const Jack& to);
    static void Click(HWND window, POINT client);
    // Lets every window finish painting, then saves the screenshot as a test artefact.
    void Snapshot(HWND window, const std::string& name);
};

} // namespace kalix::panelkit::testing
