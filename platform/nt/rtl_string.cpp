/*
 * Counted UTF-16 string helpers over UNICODE_STRING, whose Length and MaximumLength are byte
 * counts and whose Buffer need not be terminated. Init only points the structure at a terminated
 * source, and compare and equality walk the counted units. Copy and append move bytes with memmove
 * and add a terminator only when a whole spare unit remains after the counted data.
 */
#include <algorithm>

#include "platform/nt/bugcheck.h"
#include "platform/nt/ntdef.h"
#include "platform/nt/ntstatus.h"

namespace {

// Case folding covers only a to z; any other unit, accented letters included, compares by its raw
// value.
WCHAR FoldAscii(WCHAR c) {
    return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

size_t Units(PCUNICODE_STRING s) {
    return s->Length / sizeof(WCHAR);
}

} // namespace

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    if (source == nullptr) {
        destination->Length = 0;
        destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    size_t units = 0;
    while (source[units] != 0) {
        ++units;
    }
    // 65535 / 2 - 1 = 32766 units, the most for which MaximumLength, which counts the terminator
    // too, still fits: 32766 units give Length 65532 and MaximumLength 65534.
    constexpr size_t maxUnits = MAXUSHORT / sizeof(WCHAR) - 1;
    if (units > maxUnits) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "RtlInitUnicodeString",
                         "string of %zu characters is longer than a UNICODE_STRING can count (%zu)", units,
                         maxUnits);
    }
    destination->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>((units + 1) * sizeof(WCHAR));
    destination->Buffer = const_cast<WCHAR*>(source);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Ties are broken by length: "ab" against "abc" matches for two units and returns 2 - 3 = -1.
    // Case-insensitive "abc" against "ABD" folds to C and D and returns -1.
    const size_t common = std::min(Units(a), Units(b));
    for (size_t i = 0; i < common; ++i) {
        WCHAR ca = a->Buffer[i];
        WCHAR cb = b->Buffer[i];
        if (caseInsensitive) {
            ca = FoldAscii(ca);
            cb = FoldAscii(cb);
        }
        if (ca != cb) {
            return static_cast<LONG>(ca) - static_cast<LONG>(cb);
        }
    }
    return static_cast<LONG>(Units(a)) - static_cast<LONG>(Units(b));
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // The length test settles most unequal pairs without reading either buffer.
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr) {
        destination->Length = 0;
        return;
    }
    // Truncates to the destination's capacity: with MaximumLength 6 and a 10-byte source, 6 bytes
    // (3 units) are copied and no terminator fits, since 6 + 2 > 6.
    const USHORT bytes = std::min(source->Length, destination->MaximumLength);
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source->Length == 0) {
        return STATUS_SUCCESS;
    }
    // Summed in size_t so that two lengths near 65535 cannot wrap before the capacity test.
    const size_t total = size_t{destination->Length} + source->Length;
    if (total > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memmove(destination->Buffer + Units(destination), source->Buffer, source->Length);
    destination->Length = static_cast<USHORT>(total);
    if (total + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[total / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    if (source == nullptr) {
        return STATUS_SUCCESS;
    }
    size_t units = 0;
    while (source[units] != 0) {
        ++units;
    }
    if (units * sizeof(WCHAR) > MAXUSHORT) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    UNICODE_STRING counted{static_cast<USHORT>(units * sizeof(WCHAR)),
                           static_cast<USHORT>(units * sizeof(WCHAR)), const_cast<WCHAR*>(source)};
    return RtlAppendUnicodeStringToString(destination, &counted);
}
