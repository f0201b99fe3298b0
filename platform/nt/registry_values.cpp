// Registry values: query, enumerate, set and delete, in the Windows layouts.
#include <algorithm>
#include <vector>

#include "platform/nt/registry_internal.h"

using kalix::registry::RegStatus;
using kalix::registry::RegType;
using kalix::registry::RegValue;
using kalix::registry::Store;
using namespace kalix::nt::registry;

namespace {

// Written as DataOffset for a value without data, in which case no data position is reserved after
// the name.
constexpr ULONG kNoDataOffset = 0xFFFFFFFFu;

// Relies on the five classes being the contiguous values 0 to 4.
bool KnownClass(KEY_VALUE_INFORMATION_CLASS informationClass) {
    return informationClass >= KeyValueBasicInformation &&
           informationClass <= KeyValuePartialInformationAlign64;
}

// The alignment must be a power of two. For example, AlignUp(28, 8) is 32 and AlignUp(28, 4) is
// 28.
constexpr ULONG AlignUp(ULONG value, ULONG alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Copies as much of [source, source + bytes) as fits in the buffer from `offset` on;
// false when not all of it fit.
bool CopyWhatFits(UCHAR* buffer, ULONG length, ULONG offset, const void* source, ULONG bytes) {
    // With length 30, offset 28 and 4 bytes, room is 2, so 2 bytes are copied and the result is
    // false. An offset at or past length copies nothing.
    const ULONG room = length > offset ? length - offset : 0;
    const ULONG copied = std::min(room, bytes);
    if (copied > 0) {
        std::memcpy(buffer + offset, source, copied);
    }
    return copied == bytes;
}

// Writing through memcpy means the caller's buffer need not be aligned for ULONG.
void PutUlong(UCHAR* buffer, ULONG offset, ULONG value) {
    std::memcpy(buffer + offset, &value, sizeof value);
}

// Writes `value` in the layout of `informationClass` (see registry.h for the rules).
NTSTATUS FillValueInformation(const RegValue& value, KEY_VALUE_INFORMATION_CLASS informationClass,
                              PVOID information, ULONG length, PULONG resultLength) {
    // The stored name is UTF-8, but NameLength and the copied name are in UTF-16 bytes; for
    // example, "Port" is 8 bytes.
    const std::u16string name = Utf8ToUtf16(value.name);
    const auto nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    const auto dataBytes = static_cast<ULONG>(value.data.size());
    const auto type = static_cast<ULONG>(value.type);
    auto* out = static_cast<UCHAR*>(information);
    bool complete = true;

    switch (informationClass) {
    case KeyValueBasicInformation: {
        constexpr ULONG fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        *resultLength = fixed + nameBytes;
        if (length < fixed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        PutUlong(out, offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
        PutUlong(out, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), type);
        PutUlong(out, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
        complete = CopyWhatFits(out, length, fixed, name.data(), nameBytes);
        break;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        constexpr ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        const ULONG nameEnd = fixed + nameBytes;
        const ULONG alignment = informationClass == KeyValueFullInformationAlign64 ? 8 : 4;
        // For the name "Port" with 4 data bytes, nameEnd is 20 + 8 = 28. The plain class keeps
        // data at 28 and needs 32 bytes; Align64 moves data to 32 and needs 36. With no data, only
        // the name is counted.
        const ULONG dataOffset = dataBytes > 0 ? AlignUp(nameEnd, alignment) : kNoDataOffset;
        *resultLength = dataBytes > 0 ? dataOffset + dataBytes : nameEnd;
        if (length < fixed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, Type), type);
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
        complete = CopyWhatFits(out, length, fixed, name.data(), nameBytes);
        if (dataBytes > 0) {
            // The data copy is placed before the &&, so it always runs, even when the name was
            // already cut short.
            complete = CopyWhatFits(out, length, dataOffset, value.data.data(), dataBytes) && complete;
        }
        break;
    }
    case KeyValuePartialInformation: {
        constexpr ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        *resultLength = fixed + dataBytes;
        if (length < fixed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
        PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), type);
        PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
        complete = CopyWhatFits(out, length, fixed, value.data.data(), dataBytes);
        break;
    }
    case KeyValuePartialInformationAlign64: {
        // The Align64 partial layout has no TitleIndex, so its fixed part is only 8 bytes.
        constexpr ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data);
        *resultLength = fixed + dataBytes;
        if (length < fixed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Type), type);
        PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, DataLength), dataBytes);
        complete = CopyWhatFits(out, length, fixed, value.data.data(), dataBytes);
        break;
    }
    }
    // STATUS_BUFFER_OVERFLOW means the fixed part is valid but the name or data is truncated.
    return complete ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// A store failure on an open key: the key itself having gone is STATUS_KEY_DELETED.
NTSTATUS StatusOnOpenKey(RegStatus status) {
    // The handle keeps the key's path, not the key itself. If the key has since been removed, the
    // store answers KeyNotFound, which becomes STATUS_KEY_DELETED; a missing value still gives
    // STATUS_OBJECT_NAME_NOT_FOUND.
    return status == RegStatus::KeyNotFound ? STATUS_KEY_DELETED : StatusOf(status);
}

// Common start of every value service: the key behind the handle and the value name.
struct ValueCall {
    KeyObject* key = nullptr;
    std::string name;
    ~ValueCall() {
        if (key != nullptr) {
            ObDereferenceObject(key);
        }
    }
};

// The handle is checked before the name, so a bad handle takes precedence over a bad name.
NTSTATUS BeginValueCall(HANDLE keyHandle, PUNICODE_STRING valueName, ValueCall& call) {
    NTSTATUS status = ReferenceKey(keyHandle, &call.key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return NameFromUnicodeString(valueName, call.name);
}

} // namespace

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS informationClass, PVOID information, ULONG length,
                         PULONG resultLength) {
    KxAssertPassive("ZwQueryValueKey");
    // A null buffer is allowed only with length 0. Such a call fails with STATUS_BUFFER_TOO_SMALL
    // but reports the needed size in *resultLength.
    if (resultLength == nullptr || (information == nullptr && length > 0) || !KnownClass(informationClass)) {
        return STATUS_INVALID_PARAMETER;
    }
    ValueCall call;
    NTSTATUS status = BeginValueCall(keyHandle, valueName, call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Store* store = KxKernelRegistryStore();
    if (store == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    RegValue value;
    {
        std::lock_guard<std::mutex> lock(StoreLock());
        const RegStatus result = store->QueryValue(call.key->path, call.name, value);
        if (result != RegStatus::Ok) {
            return StatusOnOpenKey(result);
        }
    }
    return FillValueInformation(value, informationClass, information, length, resultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS informationClass,
                             PVOID information, ULONG length, PULONG resultLength) {
    KxAssertPassive("ZwEnumerateValueKey");
    if (resultLength == nullptr || (information == nullptr && length > 0) || !KnownClass(informationClass)) {
        return STATUS_INVALID_PARAMETER;
    }
    ValueCall call;
    // Enumeration has no value name; a null name converts to the empty string, which is not used.
    NTSTATUS status = BeginValueCall(keyHandle, nullptr, call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Store* store = KxKernelRegistryStore();
    if (store == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The whole list is read under the lock on every call and indexed after the lock is released.
    // Values created or deleted between calls can shift which value an index returns.
    std::vector<RegValue> values;
    {
        std::lock_guard<std::mutex> lock(StoreLock());
        const RegStatus result = store->EnumValues(call.key->path, values);
        if (result != RegStatus::Ok) {
            return StatusOnOpenKey(result);
        }
    }
    // With three values, index 3 or more returns STATUS_NO_MORE_ENTRIES.
    if (index >= values.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    return FillValueInformation(values[index], informationClass, information, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize) {
    (void)titleIndex;
    KxAssertPassive("ZwSetValueKey");
    // Null data with size 0 stores a value with no data.
    if (data == nullptr && dataSize > 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ValueCall call;
    NTSTATUS status = BeginValueCall(keyHandle, valueName, call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Store* store = KxKernelRegistryStore();
    if (store == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The data are copied before the lock is taken. The type is passed through unchecked, so a
    // type the store refuses comes back as STATUS_INVALID_PARAMETER.
    const std::vector<uint8_t> content(bytes, bytes + dataSize);
    std::lock_guard<std::mutex> lock(StoreLock());
    return StatusOnOpenKey(store->SetValue(call.key->path, call.name, static_cast<RegType>(type), content));
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
    KxAssertPassive("ZwDeleteValueKey");
    ValueCall call;
    NTSTATUS status = BeginValueCall(keyHandle, valueName, call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Store* store = KxKernelRegistryStore();
    if (store == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::lock_guard<std::mutex> lock(StoreLock());
    // Deleting a missing value gives STATUS_OBJECT_NAME_NOT_FOUND; a key that has gone gives
    // STATUS_KEY_DELETED.
    return StatusOnOpenKey(store->DeleteValue(call.key->path, call.name));
}
