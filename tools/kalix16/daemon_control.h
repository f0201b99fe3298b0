// Starting and stopping kalix16d for the kalix16 tool: "up" runs the daemon, which
// detaches itself once it serves (or says why it cannot), and checks that it answers on
// its admin channel; "down" asks it to shut down and waits until its socket and its pid
// file are gone, that is until the machine has shut down and the folder is free again.
//
// The daemon runs on the state folder given here, so it and the tool see the same
// machine whatever the daemon's environment says. The daemon lives on after the tool
// exits.
//
// One thread; blocks for at most the bounds below.
#pragma once

#include <string>

namespace kalix::tool {

struct DaemonLaunch {
    std::string stateFolder;         // absolute
    int devices = 1;                 // 0..8
    std::string pacing = "realtime"; // realtime or fast
};

enum class DaemonOutcome {
    Done,         // started (up) or stopped (down)
    AlreadyThere, // up: it was running already; down: (never)
    Failed,
};

// Where kalix16d is: next to the running kalix16 program, else on PATH; empty when
// neither has it.
std::string FindDaemonProgram();

// *message tells what happened (for people), success or not.
DaemonOutcome StartDaemon(const DaemonLaunch& launch, std::string* message);
DaemonOutcome StopDaemon(std::string* message);

// True when the daemon's socket is there to connect to.
bool DaemonSocketExists();

} // namespace kalix::tool
