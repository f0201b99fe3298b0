// The version record of a driver or of the device firmware as the control programs keep
// it: 100 little-endian bytes. The control panel stores two of them inside its
// configuration record, so the layout is fixed.
//
// Texts are 8-bit characters (ASCII), zero-terminated inside their arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/little_endian.h"

namespace kalix {

enum class VersionKind : int32_t {
    Alpha = 1,
    Beta = 2,
    ReleaseCandidate = 3,
    Release = 4,
};

struct VersionRecord {
    int32_t major;
    int32_t minor;
    int32_t kind; // a VersionKind value
    int32_t build;
    char revision;       // revision letter
    char text[64];       // "1.6", "1.02b3": zero-terminated
    char detailText[16]; // zero-terminated
    uint8_t reserved[3];
};

inline constexpr std::size_t kVersionRecordSize = 100;

static_assert(sizeof(VersionRecord) == kVersionRecordSize);
static_assert(offsetof(VersionRecord, major) == 0);
static_assert(offsetof(VersionRecord, minor) == 4);
static_assert(offsetof(VersionRecord, kind) == 8);
static_assert(offsetof(VersionRecord, build) == 12);
static_assert(offsetof(VersionRecord, revision) == 16);
static_assert(offsetof(VersionRecord, text) == 17);
static_assert(offsetof(VersionRecord, detailText) == 81);
static_assert(offsetof(VersionRecord, reserved) == 97);

} // namespace kalix
