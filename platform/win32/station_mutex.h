// Named mutexes of the window station: one holder at a time among the programs of one
// state folder, as a named mutex of a Windows session is. A holder that ends (or is
// killed) lets the mutex go with it. Each object is a lock file in the station folder's
// "objects" folder, held with flock, so two objects of one name in one process also
// exclude each other.
#pragma once

#include <memory>
#include <string>

#include "platform/win32/win_types.h"

class KxStationMutex {
public:
    // Opens (making it when missing) the mutex `name` of this process's window station;
    // null with *error (a Win32 error) when the station folder or the object cannot be
    // made or opened.
    static std::unique_ptr<KxStationMutex> Open(const std::u16string& name, DWORD* error);
    ~KxStationMutex(); // lets go when held

    KxStationMutex(const KxStationMutex&) = delete;
    KxStationMutex& operator=(const KxStationMutex&) = delete;

    // WAIT_OBJECT_0 once this object holds the mutex; WAIT_TIMEOUT when another holder
    // kept it for dwMilliseconds (INFINITE: no limit).
    DWORD Acquire(DWORD dwMilliseconds);
    void Release();

private:
    explicit KxStationMutex(int descriptor) : descriptor_(descriptor) {}

    int descriptor_;
    bool held_ = false;
};
