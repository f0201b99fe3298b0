// A stand-in for a newer engine driver: it registers the engine's device interface on
// its device and answers QueryInterfaceVersion with 1.1 (every other request fails). It
// counts the creates and closes of its device, so a test sees that a caller closed
// what it opened. Installed for the Kalix16's hardware id in place of Kalix16Drv.
#pragma once

#include "platform/nt/ntkernel.h"

namespace kalix::devctl::test {

extern const KxDriverModule kVersionOneOneModule; // service "KXVERSION11"
inline constexpr GUID kVersionOneOneSetupClass = {
    0x3D1E7A52, 0x0B6C, 0x4F3A, {0x8E, 0x21, 0x4B, 0x58, 0x00, 0x16, 0x01, 0x01}};

struct VersionOneOneCounts {
    long creates;
    long closes;
};
VersionOneOneCounts VersionOneOneOpens();

} // namespace kalix::devctl::test
