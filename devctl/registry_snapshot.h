// Registry snapshots: complete copies of the settings record kept under a name in the
// current user's registry (command-line tool, SAVE/LOAD REG):
// HKEY_CURRENT_USER\Software\QEL\KALIX16_CMD\<name>, value "Mixer", REG_BINARY, exactly
// the record's 1884 bytes. The command-line tool passes the name in upper case.
// Callers: user-mode programs, any thread; each call opens and closes its key.
#pragma once

#include "platform/win32/win_types.h"
#include "shared/settings_record.h"

#include <string>

namespace kalix {

inline constexpr const WCHAR* kSnapshotRootKey = u"Software\\QEL\\KALIX16_CMD";
inline constexpr const WCHAR* kSnapshotValueName = u"Mixer";

// "Software\QEL\KALIX16_CMD\" followed by the name: the key a snapshot lives in.
std::u16string SnapshotKeyName(LPCWSTR name);

// Creates or opens the snapshot's key and stores the record. TRUE only when the key was
// created, the value written and the key closed.
BOOL SaveSnapshot(LPCWSTR name, const SettingsRecord& record);

// TRUE when the snapshot exists and its value is REG_BINARY of exactly 1884 bytes; only
// then is `record` replaced. FALSE leaves it untouched (a missing key or value, another
// type or size, a store failure).
BOOL LoadSnapshot(LPCWSTR name, SettingsRecord& record);

} // namespace kalix
