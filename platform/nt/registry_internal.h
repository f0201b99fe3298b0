// Internal to the kernel's registry services: paths, text conversion, key objects
// and the lock around the store.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/nt/io_internal.h"
#include "platform/registry/registry_store.h"

namespace kalix::nt::registry {

// Serialises every use of the kernel's Store object (it is not thread-safe by itself).
std::mutex& StoreLock();

NTSTATUS StatusOf(kalix::registry::RegStatus status);

// UTF-16 <-> UTF-8. False for ill-formed UTF-16 (a lone surrogate).
bool Utf16ToUtf8(std::u16string_view text, std::string& out);
std::u16string Utf8ToUtf16(std::string_view text);
// A counted string as UTF-8: STATUS_OBJECT_NAME_INVALID when it is malformed (odd
// length, no buffer, ill-formed UTF-16, an embedded zero); nullptr is the empty name.
NTSTATUS NameFromUnicodeString(PCUNICODE_STRING name, std::string& out);

// An NT path ("\Registry\Machine\...") or store path ("HKLM\...") as a store path:
// hive "HKLM" or "HKU", then non-empty components. STATUS_OBJECT_NAME_INVALID when it
// is malformed, STATUS_OBJECT_NAME_NOT_FOUND for a root other than the two hives.
NTSTATUS StorePathOf(std::string_view path, std::string& storePath);
// True for "HKLM" and "HKU" themselves.
bool IsHiveRoot(const std::string& storePath);

// Creates the key and missing parents. Takes the store lock.
NTSTATUS EnsureKey(const std::string& storePath);

// The body of a key object (behind a kernel handle).
struct KeyObject {
    std::string path; // store path
    ACCESS_MASK access = 0;
};

// A referenced key object for `handle` (ObDereferenceObject it).
NTSTATUS ReferenceKey(HANDLE handle, KeyObject** key);

} // namespace kalix::nt::registry
