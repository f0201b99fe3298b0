// The kalix16 tool's help: the whole text and one block per command.
#pragma once

#include <string>

namespace kalix::tool {

// The overview (`kalix16 --help`); `defaultStateFolder` is shown as the default.
std::string OverviewText(const std::string& defaultStateFolder);
// The usage of one command ("up", "sim", ...); empty for an unknown command.
std::string CommandUsage(const std::string& command);

} // namespace kalix::tool
