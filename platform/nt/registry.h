// The kernel's registry services over the machine's registry store
// (platform/registry/registry_store.h, handed to the kernel with
// KxKernelSetRegistryStore).
//
// Paths are NT paths: "\Registry\Machine\..." is the store's "HKLM\...",
// "\Registry\User\..." its "HKU\...". Key and value names compare without regard to
// case. An open key is a kernel object behind a kernel handle; ZwClose closes it like
// any kernel handle. Access masks are recorded, not enforced (kernel callers are not
// access-checked, as on Windows).
//
// Results: STATUS_OBJECT_NAME_NOT_FOUND for a missing key or value (and when no store
// was handed to the kernel); STATUS_OBJECT_NAME_INVALID for a malformed path or name
// (empty component, not UTF-16, relative without a root key);
// STATUS_OBJECT_TYPE_MISMATCH / STATUS_INVALID_HANDLE for a handle that is not an open
// key; STATUS_KEY_DELETED when the key of an open handle no longer exists; store
// failures: busy STATUS_DEVICE_BUSY, damaged STATUS_REGISTRY_CORRUPT,
// unreadable or unwritable STATUS_IO_DEVICE_ERROR, refused arguments (a type the store
// does not keep) STATUS_INVALID_PARAMETER.
//
// Every service here runs at PASSIVE_LEVEL (a bugcheck otherwise) and needs a running
// kernel. Calls are serialised on one lock around the store.
#pragma once

#include <string>

#include "platform/nt/object.h"

// ---- Object attributes ----

constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_PERMANENT = 0x00000010;
constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory; // an open key: ObjectName is then relative to it
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags,
                                       HANDLE root, PVOID securityDescriptor) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = securityDescriptor;
    attributes->SecurityQualityOfService = nullptr;
}

// ---- Key access rights ----

constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
constexpr ACCESS_MASK KEY_READ = 0x00020019;
constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
constexpr ACCESS_MASK KEY_EXECUTE = KEY_READ;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

// ---- Value types ----

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_DWORD_LITTLE_ENDIAN = 4;
constexpr ULONG REG_DWORD_BIG_ENDIAN = 5;
constexpr ULONG REG_LINK = 6;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_RESOURCE_LIST = 8;
constexpr ULONG REG_FULL_RESOURCE_DESCRIPTOR = 9;
constexpr ULONG REG_RESOURCE_REQUIREMENTS_LIST = 10;
constexpr ULONG REG_QWORD = 11;
constexpr ULONG REG_QWORD_LITTLE_ENDIAN = 11;

// ZwCreateKey options and dispositions.
constexpr ULONG REG_OPTION_NON_VOLATILE = 0x00000000;
constexpr ULONG REG_OPTION_VOLATILE = 0x00000001;
constexpr ULONG REG_CREATED_NEW_KEY = 0x00000001;
constexpr ULONG REG_OPENED_EXISTING_KEY = 0x00000002;

// ---- Value information layouts ----

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
    KeyValueFullInformationAlign64 = 3,
    KeyValuePartialInformationAlign64 = 4,
};

struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength; // bytes
    WCHAR Name[1];    // not zero-terminated
};
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;

// The data start DataOffset bytes from the start of the structure, after the name
// (aligned to 4 bytes; 8 for the Align64 class). DataOffset is 0xFFFFFFFF for a value
// without data.
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength; // bytes
    WCHAR Name[1];
};
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

struct KEY_VALUE_PARTIAL_INFORMATION_ALIGN64 {
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION_ALIGN64 = KEY_VALUE_PARTIAL_INFORMATION_ALIGN64*;

static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data) == 8);

// ---- Keys ----

// Opens an existing key. STATUS_OBJECT_NAME_NOT_FOUND when it does not exist.
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
// Opens the key, creating it when its parent exists (a missing parent is
// STATUS_OBJECT_NAME_NOT_FOUND, as on Windows). disposition (optional) receives
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. titleIndex and keyClass are ignored;
// REG_OPTION_VOLATILE keys are kept like the others (the store has no volatile keys).
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition);

// ---- Values ----
//
// The query and enumerate services fill `information` in the chosen layout and set
// *resultLength to the size the complete answer needs:
//  - length below the fixed part of the layout: STATUS_BUFFER_TOO_SMALL, nothing
//    written;
//  - room for the fixed part but not for all of the name and data:
//    STATUS_BUFFER_OVERFLOW, the fixed part and as much of the name and data as fits;
//  - otherwise STATUS_SUCCESS.
// An unknown information class is STATUS_INVALID_PARAMETER. An empty or null value
// name is the key's default value.

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS informationClass, PVOID information, ULONG length,
                         PULONG resultLength);
// Values in the order they were created; STATUS_NO_MORE_ENTRIES past the last one.
NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS informationClass,
                             PVOID information, ULONG length, PULONG resultLength);
// Writes the value in one transaction (readers see the old or the new value).
// titleIndex is ignored.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);

// ---- Device keys ----

constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// Records the registry keys of a PDO, for whoever creates PDOs (the bus): the driver
// key (the device's software key in the device class) and the device key (its
// "Device Parameters" key under Enum). Either may be nullptr. Paths are NT paths
// ("\Registry\Machine\...") or store paths ("HKLM\..."). STATUS_OBJECT_NAME_INVALID for
// a path outside the hives. PASSIVE_LEVEL.
NTSTATUS KxSetDeviceRegistryPaths(PDEVICE_OBJECT physicalDeviceObject, const char* driverKey,
                                  const char* deviceKey);

// Opens (creating when missing) the PDO's driver key (PLUGPLAY_REGKEY_DRIVER) or device
// key (PLUGPLAY_REGKEY_DEVICE); with PLUGPLAY_REGKEY_CURRENT_HWPROFILE, the same key
// under "\Registry\Machine\System\CurrentControlSet\Hardware Profiles\Current". A
// device without recorded paths (not a PDO) is STATUS_INVALID_DEVICE_REQUEST; a key
// type that is neither or both is STATUS_INVALID_PARAMETER.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT physicalDeviceObject, ULONG devInstKeyType,
                                 ACCESS_MASK desiredAccess, PHANDLE devInstRegKey);

// The store path ("HKLM\...") of an open key handle, for tests and reports; false
// when the handle is not an open key.
bool KxRegistryKeyPath(HANDLE keyHandle, std::string* path);
