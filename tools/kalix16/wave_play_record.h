// kalix16 wave play and wave record: an audio file streamed to a wave device's render
// pin, or a capture pin recorded into a WAV file.
#pragma once

#include <string>
#include <vector>

namespace kalix::tool {

// The words after "play" / "record". Return the exit status; messages are printed.
int RunWavePlay(const std::vector<std::string>& args);
int RunWaveRecord(const std::vector<std::string>& args);

} // namespace kalix::tool
