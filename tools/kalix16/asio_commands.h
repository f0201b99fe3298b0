// "kalix16 asio ...": the ASIO host commands for people and scripts (info, play, record).
#pragma once

#include <string>
#include <vector>

namespace kalix::tool {

// Runs "asio" with the words after it; returns the exit status (0, 1 failure, 2 usage).
int RunAsioCommand(const std::vector<std::string>& args);

} // namespace kalix::tool
