// The window station's folder (window_station.h): opening it, the registration lock
// of each process, the records, the socket addresses, and the removal of stale
// registrations. Plain file-system helpers: any thread, no window manager locks.
#pragma once

#include "platform/win32/window_station.h"

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace kalix::win32 {

// The Win32 error for a failed file or socket call.
DWORD ErrorFromErrno(int error);

// "<state folder>/windows".
std::string StationFolderPath();

// Opens the folder as a directory descriptor. With `create`, makes the state folder
// and the station folder (0700) when missing and restores mode 0700 on a folder of
// ours; refuses (ERROR_ACCESS_DENIED) a folder owned by another user. Without it, a
// missing folder gives -1 with ERROR_PATH_NOT_FOUND.
int OpenStationFolder(const std::string& path, bool create, DWORD* error);

// "<pid><suffix>" (".lock", ".sock", ".rec").
std::string RegistrationFile(uint32_t pid, const char* suffix);

// Takes the registration lock of `pid` (this process) and returns the descriptor that
// holds it (kept open for as long as the registration lasts), or -1 with an error.
int TakeRegistrationLock(int folder, uint32_t pid, DWORD* error);
// Whether a live process holds the registration lock of `pid`.
bool IsRegistrationAlive(int folder, uint32_t pid);
// Removes every file of `pid` when nobody holds its lock (it takes the lock itself
// while removing, so a process that is just registering is never touched).
void RemoveStaleRegistration(int folder, uint32_t pid);
// Removes this process's own files (its lock last).
void RemoveOwnRegistration(int folder, uint32_t pid);

// Process ids that have files in the folder, ascending.
std::vector<uint32_t> RegisteredProcesses(int folder);

// Writes the record whole (a temporary file renamed over the old one).
DWORD WriteRecord(int folder, uint32_t pid, const std::vector<ForeignWindow>& windows);
// Reads a record; false when it is missing or damaged.
bool ReadRecord(int folder, uint32_t pid, std::vector<ForeignWindow>* windows);

// The address of `pid`'s socket. When the full path does not fit a socket address it
// is reached through the folder descriptor (/proc/self/fd/<folder>/...), which must
// stay open while the address is used.
bool SocketAddress(const std::string& folderPath, int folder, uint32_t pid, sockaddr_un* address,
                   socklen_t* length);

} // namespace kalix::win32
