// Writes a snapshot's "Mixer" value of any type and size, as a damaged or foreign
// registry would hold it (kept apart from the kernel's registry declarations).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalix::cmd::test {

enum class ValueKind { Binary, Dword, Text };

// True when HKCU\Software\QEL\KALIX16_CMD\<name>\Mixer now holds `bytes` as `kind`.
bool WriteSnapshotValue(const std::u16string& name, ValueKind kind, const std::vector<uint8_t>& bytes);

} // namespace kalix::cmd::test
