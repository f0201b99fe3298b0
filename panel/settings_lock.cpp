#include "panel/settings_lock.h"

#include "platform/win32/win_events.h"
#include "shared/panel_identity.h"

namespace kalix::panel {

namespace {
// The UI thread waits no longer than this for another program's change.
constexpr DWORD kSettingsLockWaitMs = 5000;
} // namespace

std::unique_ptr<KxStationMutex> HoldSettingsRecord() {
    DWORD error = 0;
    std::unique_ptr<KxStationMutex> lock = KxStationMutex::Open(kSettingsRecordMutexName, &error);
    if (lock == nullptr || lock->Acquire(kSettingsLockWaitMs) != WAIT_OBJECT_0) {
        return nullptr;
    }
    return lock;
}

} // namespace kalix::panel
