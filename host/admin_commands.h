// Admin commands: what only the machine knows or does (devices on the bus, their
// engines' figures, the simulated devices' converters), asked for by people through
// the kalix16 tool. The daemon receives them on its admin channel; embedded, a test
// calls RunAdminCommand itself.
//
// A command is a list of words (args[0] the verb: "status", "plug", "unplug", "sleep",
// "wake", "sim", ...); the reply is a status (0 success, otherwise failure) and a text:
// the result (for "status", one JSON object) or, on failure, the message to show.
//
// Runs on the machine's controlling thread or under a lock the caller holds so that no
// two commands run at once (the machine is not re-entered). PASSIVE_LEVEL.
#pragma once

#include <string>
#include <vector>

#include "host/machine.h"

namespace kalix::host {

struct AdminReply {
    int status = 0;   // 0 success
    std::string text; // result, or the failure's message
};

AdminReply RunAdminCommand(Machine& machine, const std::vector<std::string>& args);

} // namespace kalix::host
