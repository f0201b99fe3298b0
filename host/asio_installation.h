// What an installer writes for the ASIO driver on the real platform, done by the machine
// at boot (kalix16d, tests): the driver's COM class with the module's path (the
// InprocServer32 entry) and the entry of the hosts' ASIO driver list.
#pragma once

#include <string>

#include "platform/registry/registry_store.h"

namespace kalix::host {

// The driver list's sub-key and description for Kalix16Asio.
inline constexpr const char* kAsioDriverListEntry = "QEL KALIX16 ASIO";

// Writes both entries for the module at `modulePath` (an absolute path). False with
// `error` naming the key when the store refuses.
bool InstallAsioDriver(registry::Store& store, const std::string& modulePath, std::string& error);

// Kalix16Asio beside the running program's install ("lib/Kalix16Asio.so" next to its
// "bin/"); empty when it is not there.
std::string InstalledAsioModulePath();

} // namespace kalix::host
