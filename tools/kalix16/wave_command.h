// kalix16 wave: the audio driver's wave devices through kernel streaming, as an
// application reaches them.
#pragma once

#include <string>
#include <vector>

namespace kalix::tool {

// Runs "kalix16 wave ARGS" (the words after "wave"). Returns the exit status; messages
// are printed (usage errors with the command's usage).
int RunWaveCommand(const std::vector<std::string>& args);

} // namespace kalix::tool
