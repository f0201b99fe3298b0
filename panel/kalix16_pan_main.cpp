// Kalix16Pan: the control panel. One runs at a time; started again it brings the
// running one to the front. "/default" as the only argument asks for factory settings
// at the next device arrival (the installer's switch).
//
// "--screenshot FILE.png" (first) starts the panel, lets it settle for a second (the
// device's arrival, a few meter ticks), writes the main dialog as a PNG and exits; the
// arguments after it are the panel's own.
//
// Settings: KALIX16_ARTWORK_DIR (the pictures; default: where the build drew them),
// KALIX16_SUPPORT_URL (the about box's support page).
#include "devctl/debug_trace.h"
#include "panel/panel_application.h"
#include "panel/panel_identifiers.h"
#include "panel/panel_resources.h"
#include "panelkit/artwork.h"
#include "platform/gui/screen.h"
#include "platform/text/utf.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void PrintTrace(void*, const char* text) {
    std::fprintf(stderr, "%s\n", text);
}

// Runs the panel's messages for `duration` of real time.
void RunFor(kalix::panel::PanelDialog& dialog, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT || IsDialogMessageW(dialog.Handle(), &message)) {
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Screenshot(kalix::panel::PanelApplication& application, const std::string& path) {
    kalix::panel::PanelDialog& dialog = *application.Dialog();
    RunFor(dialog, std::chrono::milliseconds(1000));
    SendMessageW(dialog.Handle(), WM_COMMAND, kalix::panel::kOpenCommand, 0);
    RunFor(dialog, std::chrono::milliseconds(200));
    const bool saved = kalix::gui::SaveWindowPng(dialog.Handle(), path);
    application.Shutdown();
    if (!saved) {
        std::fprintf(stderr, "Kalix16Pan: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* artwork = std::getenv("KALIX16_ARTWORK_DIR");
    const std::string folder = artwork != nullptr ? artwork : KALIX_ARTWORK_DIR;
    if (kalix::panelkit::RegisterArtwork(folder) == 0) {
        std::fprintf(stderr, "Kalix16Pan: no pictures in %s (set KALIX16_ARTWORK_DIR)\n", folder.c_str());
        return 1;
    }
    if (!kalix::panel::AddPanelResources()) {
        std::fprintf(stderr, "Kalix16Pan: cannot add the panel's resources\n");
        return 1;
    }
    kalix::SetDebugTraceListener(PrintTrace, nullptr);
    std::string screenshot;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--screenshot") == 0) {
        if (argc < 3 || argv[2][0] == '\0') {
            std::fprintf(stderr, "Kalix16Pan: --screenshot needs a file name (FILE.png)\n");
            return 2;
        }
        screenshot = argv[2];
        first = 3;
    }
    kalix::panel::PanelOptions options;
    for (int i = first; i < argc; ++i) {
        options.arguments.push_back(KxUtf8ToUtf16Lossy(argv[i]));
    }
    if (const char* url = std::getenv("KALIX16_SUPPORT_URL")) {
        options.supportUrl = KxUtf8ToUtf16Lossy(url);
    }
    kalix::panel::PanelApplication application(std::move(options));
    if (!application.Start()) {
        if (!screenshot.empty()) {
            std::fprintf(stderr, "Kalix16Pan: another panel runs; no screenshot taken\n");
            return 1;
        }
        return 0; // another panel runs (and was brought to the front)
    }
    if (!screenshot.empty()) {
        return Screenshot(application, screenshot);
    }
    return application.Run();
}
