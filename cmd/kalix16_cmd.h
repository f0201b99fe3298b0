// Kalix16Cmd: one run of the command-line tool, which changes one setting of the device
// (ROUT, VOL) or saves and restores the device settings (SAVE, LOAD) as an XML settings
// document or a named registry snapshot. When the control panel runs, ROUT, VOL and
// LOAD hand the new settings record to the panel instead of touching the device.
//
// Callers: the program's main, and tests in-process (with the kernel transport of an
// embedded machine installed). One thread; one run at a time per process (the panel
// lookup, the device link and the console are the run's own).
#pragma once

#include "platform/win32/win_types.h"

#include <cstdio>

namespace kalix::cmd {

// The exit status of a run. When several things fail, the first one counts.
enum class CmdExit : int {
    Success = 0,
    WrongArguments = 1, // wrong count, unknown command or format word
    NoDevice = 2,
    NumberRefused = 3, // a port, source, channel or volume not a number or out of range
    StorageFailed = 4, // the settings file or registry snapshot cannot be read or written
    RequestFailed = 5, // a device request or the hand-over to the panel failed
};

// Runs the command line argv[0..argc-1] (argv[0] the program name, then the
// arguments, as typed). The fixed texts (usage, messages of the commands and of
// the settings document) go to `out`, each ended with "\n"; what failed beyond them
// (the request, the file) is said on `err` in the same style ("Apply settings
// failed"). A status block that cannot be mapped ends the run before the command.
// Every request result is examined: a run that printed no failure succeeded. Returns
// the exit status as a number.
int RunKalix16Cmd(int argc, const WCHAR* const argv[], std::FILE* out, std::FILE* err);

} // namespace kalix::cmd
