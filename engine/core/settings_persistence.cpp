/*
 * Stores the settings record as one REG_BINARY value under the device's registry key and reads it
 * back. FormatSettingsValueName builds the value name from a fixed prefix followed by three
 * numbers written as decimal text. Both load and save open the key through SettingsKey, whose
 * destructor closes the handle on every return path.
 */
#include "engine/core/settings_persistence.h"

namespace {

constexpr WCHAR kValuePrefix[] = u"MixerKALIX16";
// Each number is appended with no separator, so the name ends in the digits 1, 6 and 0.
constexpr LONG kValueNumbers[3] = {1, 6, 0};

// Appends one character while room for the terminating zero remains.
struct NameWriter {
    PWCHAR buffer;
    ULONG capacity; // characters, including the terminating zero
    ULONG length;

    void Put(WCHAR c) {
        // Keeping length + 1 below capacity leaves one slot for the terminating zero. With a
        // capacity of 1 nothing is written and the name is empty.
        if (length + 1 < capacity) {
            buffer[length++] = c;
        }
    }
    void PutDecimal(LONG value) {
        WCHAR digits[11];
        ULONG count = 0;
        // Widening to 64 bits before negating keeps the most negative LONG representable. Its 10
        // digits fit in the 11 slots.
        auto magnitude = static_cast<ULONGLONG>(value < 0 ? -static_cast<LONGLONG>(value) : value);
        // Digits come out least significant first and are written back in reverse. For -42 the
        // loop stores 2 then 4, and the output is '-', 4, 2.
        do {
            digits[count++] = static_cast<WCHAR>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            Put(u'-');
        }
        while (count > 0) {
            Put(digits[--count]);
        }
    }
};

struct SettingsKey {
    HANDLE handle = nullptr;
    ~SettingsKey() {
        if (handle != nullptr) {
            ZwClose(handle);
        }
    }
};

} // namespace

ULONG FormatSettingsValueName(PCWSTR prefix, LONG first, LONG second, LONG third, PWCHAR buffer,
                              ULONG bufferBytes) {
    const ULONG capacity = bufferBytes / sizeof(WCHAR);
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    NameWriter writer{buffer, capacity, 0};
    for (PCWSTR c = prefix; c != nullptr && *c != 0; ++c) {
        writer.Put(*c);
    }
    writer.PutDecimal(first);
    writer.PutDecimal(second);
    writer.PutDecimal(third);
    // length never exceeds capacity - 1, so the terminator always lands inside the buffer.
    buffer[writer.length] = 0;
    return writer.length;
}

ULONG BuildSettingsValueName(WCHAR (&buffer)[SETTINGS_VALUE_NAME_CHARS]) {
    return FormatSettingsValueName(kValuePrefix, kValueNumbers[0], kValueNumbers[1], kValueNumbers[2], buffer,
                                   sizeof buffer);
}

NTSTATUS LoadSettingsRecord(PDEVICE_OBJECT physicalDeviceObject, kalix::SettingsRecord* record,
                            ULONG capacity) {
    *record = kalix::DefaultSettingsRecord();
    // The record already holds defaults at this point. Every failure therefore returns defaults,
    // and a stored value shorter than the record overwrites only its leading bytes.
    if (capacity > sizeof(kalix::SettingsRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (physicalDeviceObject == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    WCHAR name[SETTINGS_VALUE_NAME_CHARS];
    BuildSettingsValueName(name);
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);

    SettingsKey key;
    NTSTATUS status = IoOpenDeviceRegistryKey(physicalDeviceObject, SETTINGS_KEY_TYPE, KEY_READ, &key.handle);
    if (!NT_SUCCESS(status)) {
        // Clearing the handle keeps the destructor from closing a handle that was never opened.
        key.handle = nullptr;
        return status;
    }
    // The full-information result carries a header and the value name ahead of the data, so the
    // buffer is made larger than capacity.
    const ULONG queryBytes = capacity + SETTINGS_QUERY_OVERHEAD;
    auto* information = static_cast<KEY_VALUE_FULL_INFORMATION*>(
        ExAllocatePoolWithTag(PagedPool, queryBytes, ENGINE_BUFFER_TAG));
    if (information == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG resultLength = 0;
    status = ZwQueryValueKey(key.handle, &valueName, KeyValueFullInformation, information, queryBytes,
                             &resultLength);
    if (NT_SUCCESS(status)) {
        const ULONG offset = information->DataOffset;
        const ULONG length = information->DataLength;
        if (length > capacity) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else if (length > 0 && (offset > queryBytes || length > queryBytes - offset)) {
            status = STATUS_BUFFER_OVERFLOW;
        } else if (length > 0) {
            RtlCopyMemory(record, reinterpret_cast<const UCHAR*>(information) + offset, length);
        }
    }
    ExFreePoolWithTag(information, ENGINE_BUFFER_TAG);
    return status;
}

NTSTATUS SaveSettingsRecord(PDEVICE_OBJECT physicalDeviceObject, const kalix::SettingsRecord* record,
                            ULONG length) {
    if (record == nullptr || length > sizeof(kalix::SettingsRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (physicalDeviceObject == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    WCHAR name[SETTINGS_VALUE_NAME_CHARS];
    BuildSettingsValueName(name);
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);

    SettingsKey key;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(physicalDeviceObject, SETTINGS_KEY_TYPE, KEY_WRITE, &key.handle);
    if (!NT_SUCCESS(status)) {
        key.handle = nullptr;
        return status;
    }
    // const_cast is needed because ZwSetValueKey takes a non-const data pointer. The call's status
    // is returned as the function's result.
    return ZwSetValueKey(key.handle, &valueName, 0, REG_BINARY, const_cast<kalix::SettingsRecord*>(record),
                         length);
}
