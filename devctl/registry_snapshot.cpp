/*
 * Stores and loads settings records as fixed-size REG_BINARY values under a per-name key beneath
 * the current user's snapshot root. SnapshotKeyName builds the key path that both SaveSnapshot and
 * LoadSnapshot open, and each call closes its key before returning.
 */
#include "devctl/registry_snapshot.h"

#include "platform/win32/win_errors.h"
#include "platform/win32/win_registry.h"

#include <cstring>

namespace kalix {

// A null name yields the root path followed by a trailing backslash.
std::u16string SnapshotKeyName(LPCWSTR name) {
    std::u16string key = kSnapshotRootKey;
    key += u'\\';
    if (name != nullptr) {
        key += name;
    }
    return key;
}

BOOL SaveSnapshot(LPCWSTR name, const SettingsRecord& record) {
    HKEY hKey = nullptr;
    // RegCreateKeyW also opens an existing key, so saving under a name again overwrites the
    // earlier snapshot.
    if (RegCreateKeyW(HKEY_CURRENT_USER, SnapshotKeyName(name).c_str(), &hKey) != ERROR_SUCCESS) {
        return FALSE;
    }
    // A snapshot whose value could not be written is no snapshot: the write counts.
    const LSTATUS written = RegSetValueExW(hKey, kSnapshotValueName, 0, REG_BINARY,
                                           reinterpret_cast<const BYTE*>(&record), kSettingsRecordSize);
    // The key is closed even when the write failed, so no handle is left open on any path.
    const LSTATUS closed = RegCloseKey(hKey);
    return written == ERROR_SUCCESS && closed == ERROR_SUCCESS;
}

BOOL LoadSnapshot(LPCWSTR name, SettingsRecord& record) {
    HKEY hKey = nullptr;
    if (RegOpenKeyW(HKEY_CURRENT_USER, SnapshotKeyName(name).c_str(), &hKey) != ERROR_SUCCESS) {
        return FALSE;
    }
    // Reading into a local buffer leaves `record` untouched on every failure; a stored value
    // larger than the buffer does not fit, and the query fails.
    BYTE buffer[kSettingsRecordSize];
    DWORD type = REG_NONE;
    DWORD size = sizeof(buffer);
    const LSTATUS read = RegQueryValueExW(hKey, kSnapshotValueName, nullptr, &type, buffer, &size);
    RegCloseKey(hKey);
    // Checked only after the key is closed; a smaller value of the right type still fails the size
    // test.
    if (read != ERROR_SUCCESS || type != REG_BINARY || size != kSettingsRecordSize) {
        return FALSE;
    }
    std::memcpy(&record, buffer, kSettingsRecordSize);
    return TRUE;
}

} // namespace kalix
