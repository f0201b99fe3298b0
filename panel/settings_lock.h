// The window station's settings-record mutex, held while the panel reads the device's
// settings record, changes it and writes it back, so that a change another program
// (Kalix16Cmd) makes meanwhile is not lost.
#pragma once

#include "platform/win32/station_mutex.h"

#include <memory>

namespace kalix::panel {

// The held mutex; null when another holder kept it longer than the panel waits.
std::unique_ptr<KxStationMutex> HoldSettingsRecord();

} // namespace kalix::panel
