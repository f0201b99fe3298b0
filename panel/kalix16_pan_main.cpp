// Kalix16Pan: the control panel. One runs at a time; started again it brings the
// running one to the front. "/default" as the only argument asks for factory settings
// at the next device arrival (the installer's switch).
//
// Settings: KALIX16_ARTWORK_DIR (the pictures; default: where the build drew them),
// KALIX16_SUPPORT_URL (the about box's support page).
#include "devctl/debug_trace.h"
#include "panel/panel_application.h"
#include "panel/panel_resources.h"
#include "panelkit/artwork.h"
#include "platform/text/utf.h"

#include <cstdio>
#include <cstdlib>

namespace {

void PrintTrace(void*, const char* text) {
    std::fprintf(stderr, "%s\n", text);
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
    kalix::panel::PanelOptions options;
    for (int i = 1; i < argc; ++i) {
        options.arguments.push_back(KxUtf8ToUtf16Lossy(argv[i]));
    }
    if (const char* url = std::getenv("KALIX16_SUPPORT_URL")) {
        options.supportUrl = KxUtf8ToUtf16Lossy(url);
    }
    kalix::panel::PanelApplication application(std::move(options));
    if (!application.Start()) {
        return 0; // another panel runs (and was brought to the front)
    }
    return application.Run();
}
