// "Windows Audio Settings" on this system: what `kalix16 wave list` prints about the
// wave devices, when the kalix16 program is installed beside the panel.
#pragma once

#include <string>

namespace kalix::panel {

struct AudioSettingsReport {
    bool available = false; // the program was found and ran
    std::u16string text;    // its output, or why there is none
};

// Runs `<folder>/kalix16 wave list` (folder empty: the panel's own folder) and waits for
// it. Output beyond a limit is cut with a note saying so.
AudioSettingsReport ReadAudioSettings(const std::string& folder);

} // namespace kalix::panel
