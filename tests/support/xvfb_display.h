// An X server of the test's own for the X11 system tests: Xvfb on the first free
// display number of a range, so tests running side by side never share a screen.
#pragma once

#include <string>
#include <sys/types.h>

namespace kalix::test {

// Starts Xvfb (1024x768x24, no TCP) on the first display in [first, end) with neither a
// socket nor a lock file, waits for its socket and points DISPLAY at it. The server's
// process id, or 0 when none came up.
pid_t StartXvfb(int first, int end);
// Ends a server StartXvfb started (0: nothing to do).
void StopXvfb(pid_t server);

// A fresh private folder from `pattern` (ending in XXXXXX) made the state folder
// (KALIX16_STATE); empty when it could not be made.
std::string MakeStateFolder(std::string pattern);
// Removes the folder MakeStateFolder gave, ignoring errors (empty: nothing to do).
void RemoveStateFolder(const std::string& folder);

// True when `program` is on the PATH.
bool Installed(const char* program);
// What `command` writes to its standard output (empty when it could not run).
std::string Shell(const std::string& command);

} // namespace kalix::test
