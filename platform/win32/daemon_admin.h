// The daemon's admin channel, client side: one admin command (host/admin_commands.h)
// sent to kalix16d at KxDaemonSocketPath() and its reply. Any thread; one connection
// per call.
#pragma once

#include <string>
#include <vector>

// Returns false with *error ("cannot reach kalix16d at <path>: <reason>") when the
// daemon cannot be reached or the connection breaks; otherwise true with the reply's
// status (0 success) and text.
bool KxDaemonAdminCommand(const std::vector<std::string>& args, int* status, std::string* text,
                          std::string* error);
