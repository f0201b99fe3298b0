// IRP_MN_QUERY_ID of a child device: device id QEL\KALIX16_nn, hardware id
// QEL\KALIX16_nn, instance id nnnn.
#include "engine/driver/child_devices.h"
#include "engine/driver/driver_routines.h"

namespace {

constexpr ULONG kIdChars = 64;

// A wide string being formatted into a fixed buffer. The longest identity
// ("QEL\KALIX16_" and a ten-digit index) is far shorter than the buffer.
struct IdText {
    WCHAR text[kIdChars];
    ULONG length;
};

void AppendChar(IdText* id, char c) {
    if (id->length < kIdChars - 1) {
        id->text[id->length++] = static_cast<WCHAR>(c);
    }
}

void Append(IdText* id, const char* ascii) {
    for (; *ascii != '\0'; ++ascii) {
        AppendChar(id, *ascii);
    }
}

// Decimal, zero-padded to `width` digits (at most 4 here).
void AppendNumber(IdText* id, ULONG value, ULONG width) {
    char reversed[10]; // a ULONG has at most ten digits
    ULONG count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || count < width);
    while (count > 0) {
        AppendChar(id, reversed[--count]);
    }
}

} // namespace

NTSTATUS KalixAnswerChildId(const CHILD_DEVICE_EXTENSION* child, PIRP irp) {
    IdText id{};
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
        Append(&id, "QEL\\KALIX16_");
        AppendNumber(&id, child->childIndex, 2);
        break;
    case BusQueryInstanceID:
        AppendNumber(&id, child->childIndex, 4);
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    // Two terminating zeros: every answer is also a valid one-entry multi-string.
    const SIZE_T units = id.length + 2;
    auto* answer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, units * sizeof(WCHAR), kKalixPnpTag));
    if (answer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(answer, id.text, id.length * sizeof(WCHAR));
    answer[id.length] = 0;
    answer[id.length + 1] = 0;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(answer);
    return STATUS_SUCCESS;
}
