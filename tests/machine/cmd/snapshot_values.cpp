/*
 * Writes raw bytes into the snapshot value under the per-snapshot key in HKEY_CURRENT_USER, with a
 * registry type chosen from ValueKind, so tests can plant a value of any type and length.
 */
#include "tests/machine/cmd/snapshot_values.h"

#include "devctl/registry_snapshot.h"
#include "platform/win32/win_registry.h"

namespace kalix::cmd::test {

bool WriteSnapshotValue(const std::u16string& name, ValueKind kind, const std::vector<uint8_t>& bytes) {
    // Binary maps to REG_BINARY, Dword to REG_DWORD and Text to REG_SZ. The byte count goes to the
    // registry unchanged, so a short DWORD or text without a terminator is stored as given.
    const DWORD type = kind == ValueKind::Binary ? REG_BINARY : kind == ValueKind::Dword ? REG_DWORD : REG_SZ;
    HKEY key = nullptr;
    // RegCreateKeyW opens the key, or creates it if it is missing. If that fails, nothing is
    // written and the result is false.
    if (RegCreateKeyW(HKEY_CURRENT_USER, SnapshotKeyName(name.c_str()).c_str(), &key) != ERROR_SUCCESS) {
        return false;
    }
    const LSTATUS written =
        RegSetValueExW(key, kSnapshotValueName, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    // The key is closed whether or not the write succeeded.
    RegCloseKey(key);
    return written == ERROR_SUCCESS;
}

} // namespace kalix::cmd::test
