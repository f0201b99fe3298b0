// Where a user-mode program finds the machine it talks to: the state folder holds the
// registry store (registry.db), the daemon's socket (kalix16d.sock) and the window
// station (windows/). It is the only thing a program chooses about its world.
#pragma once

#include <string>

// $KALIX16_STATE when set and not empty; else "$XDG_STATE_HOME/kalix16"; else
// "$HOME/.local/state/kalix16".
std::string KxStateFolder();
// Overrides the folder for this process (embedded tests); an empty path restores the
// environment's choice.
void KxSetStateFolder(const std::string& folder);

// The daemon's socket in `folder`: "<folder>/kalix16d.sock".
std::string KxDaemonSocketPathIn(const std::string& folder);
// The daemon's socket of this process: KxDaemonSocketPathIn(KxStateFolder()).
std::string KxDaemonSocketPath();

// Whether `folder` may be trusted with this process's files and connections: it must be
// a folder owned by this process's user and not writable by group or others (another
// user could otherwise plant links or a socket of their own in it). False with a message
// that names the folder and the fix.
bool KxCheckStateFolder(const std::string& folder, std::string* problem);
