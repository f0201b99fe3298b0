// Registry keys: paths, key objects and handles, device keys.
#include <new>
#include <vector>

#include "platform/nt/registry_internal.h"
#include "platform/text/utf.h"

using kalix::registry::RegStatus;
using kalix::registry::Store;
using namespace kalix::nt::registry;

namespace {

// IoOpenDeviceRegistryKey puts this in place of the leading "HKLM\" of a device path, so
// "HKLM\System\X" becomes "HKLM\System\CurrentControlSet\Hardware Profiles\Current\System\X".
constexpr std::string_view kHardwareProfilePrefix =
    "HKLM\\System\\CurrentControlSet\\Hardware Profiles\\Current\\";

// Case folding covers only ASCII A-Z. All other bytes, including those of UTF-8 sequences, must
// match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Splits on every backslash and keeps empty pieces, so the result always has at least one element.
// For example, "\Registry\Machine" gives "", "Registry", "Machine"; "A\\B" gives "A", "", "B"; and
// "" gives one empty part.
std::vector<std::string_view> SplitComponents(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('\\', start);
        parts.push_back(
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// An empty part from index `from` on means a doubled or trailing backslash, which StorePathOf and
// ResolveAttributes reject as a malformed name.
bool ComponentsValid(const std::vector<std::string_view>& parts, size_t from) {
    for (size_t i = from; i < parts.size(); ++i) {
        if (parts[i].empty()) {
            return false;
        }
    }
    return true;
}

// Only runs the destructor that matches the placement new in CreateKeyHandle; it is the delete
// routine of the Key type and does not free the body's storage itself.
void DeleteKeyObject(PVOID body) {
    static_cast<KeyObject*>(body)->~KeyObject();
}

// A function-local static, so the Key type is created once on first use, and C++ makes that first
// initialisation thread-safe.
POBJECT_TYPE KeyObjectType() {
    static POBJECT_TYPE type = KxCreateObjectType("Key", KX_TAG("CmKy"), DeleteKeyObject);
    return type;
}

// The body is raw object memory, so a KeyObject is constructed in it with placement new before its
// fields are set.
NTSTATUS CreateKeyHandle(const std::string& path, ACCESS_MASK access, PHANDLE handle) {
    PVOID body = nullptr;
    NTSTATUS status = KxCreateObject(KeyObjectType(), sizeof(KeyObject), &body);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* key = new (body) KeyObject;
    key->path = path;
    key->access = access;
    status = KxCreateKernelHandle(body, access, handle);
    ObDereferenceObject(body); // the handle holds the object now
    return status;
}

// The store path that `attributes` names.
NTSTATUS ResolveAttributes(POBJECT_ATTRIBUTES attributes, std::string& path) {
    // With no root, the name must be an absolute NT path beginning with a backslash. A store-form
    // name such as "HKLM\Software" is refused here, even though StorePathOf would accept it.
    if (attributes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string name;
    NTSTATUS status = NameFromUnicodeString(attributes->ObjectName, name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (attributes->RootDirectory == nullptr) {
        if (name.empty() || name[0] != '\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
        return StorePathOf(name, path);
    }
    // With a root, the root's path is copied and the reference dropped at once, so the result no
    // longer depends on the root handle staying open.
    KeyObject* root = nullptr;
    status = ReferenceKey(attributes->RootDirectory, &root);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    path = root->path;
    ObDereferenceObject(root);
    // An empty relative name opens the root key itself.
    if (name.empty()) {
        return STATUS_SUCCESS;
    }
    // The relative name is appended as written. For example, root "HKLM\Software" with
    // "Vendor\App" gives "HKLM\Software\Vendor\App", while a leading, doubled or trailing
    // backslash leaves an empty component and is refused.
    if (!ComponentsValid(SplitComponents(name), 0)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    path += '\\';
    path += name;
    return STATUS_SUCCESS;
}

} // namespace

namespace kalix::nt::registry {

std::mutex& StoreLock() {
    static std::mutex lock;
    return lock;
}

// A RegStatus outside the listed cases falls through to STATUS_UNSUCCESSFUL.
NTSTATUS StatusOf(RegStatus status) {
    switch (status) {
    case RegStatus::Ok:
        return STATUS_SUCCESS;
    case RegStatus::KeyNotFound:
    case RegStatus::ValueNotFound:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case RegStatus::InvalidArgument:
        return STATUS_INVALID_PARAMETER;
    case RegStatus::Busy:
        return STATUS_DEVICE_BUSY;
    case RegStatus::Corrupt:
        return STATUS_REGISTRY_CORRUPT;
    case RegStatus::IoError:
        return STATUS_IO_DEVICE_ERROR;
    }
    return STATUS_UNSUCCESSFUL;
}

bool Utf16ToUtf8(std::u16string_view text, std::string& out) {
    return KxUtf16ToUtf8(text, out);
}

std::u16string Utf8ToUtf16(std::string_view text) {
    // The store hands back what was written through Utf16ToUtf8, so the input is
    // well-formed; a stray byte becomes U+FFFD rather than being dropped.
    return KxUtf8ToUtf16Lossy(text);
}

// Length counts bytes, so 6 bytes is three UTF-16 code units. A zero code unit anywhere within
// Length is refused rather than ending the name early.
NTSTATUS NameFromUnicodeString(PCUNICODE_STRING name, std::string& out) {
    out.clear();
    if (name == nullptr || name->Length == 0) {
        return STATUS_SUCCESS;
    }
    if (name->Buffer == nullptr || name->Length % sizeof(WCHAR) != 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const std::u16string_view text(name->Buffer, name->Length / sizeof(WCHAR));
    if (text.find(u'\0') != std::u16string_view::npos || !Utf16ToUtf8(text, out)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return STATUS_SUCCESS;
}

// "\Registry\Machine\Software\X" splits into "", "Registry", "Machine", "Software", "X" and
// becomes "HKLM\Software\X". Hive names are normalised to upper case, but the other components
// keep their case.
NTSTATUS StorePathOf(std::string_view path, std::string& storePath) {
    const auto parts = SplitComponents(path);
    size_t rest;
    std::string hive;
    if (!path.empty() && path[0] == '\\') {
        // "\Foo\Bar" names an unknown root, so it is not found. "\" alone leaves parts[1] empty,
        // so it is malformed. "\Registry\Machine" has three parts and becomes the hive root
        // "HKLM".
        if (parts.size() < 3 || !EqualsIgnoringCase(parts[1], "Registry")) {
            return parts.size() >= 2 && !parts[1].empty() ? STATUS_OBJECT_NAME_NOT_FOUND
                                                          : STATUS_OBJECT_NAME_INVALID;
        }
        if (EqualsIgnoringCase(parts[2], "Machine")) {
            hive = "HKLM";
        } else if (EqualsIgnoringCase(parts[2], "User")) {
            hive = "HKU";
        } else {
            return parts[2].empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_NAME_NOT_FOUND;
        }
        rest = 3;
    } else {
        // In store form, any first component other than HKLM or HKU (in any case) is treated as
        // malformed, not as not found.
        if (EqualsIgnoringCase(parts[0], "HKLM")) {
            hive = "HKLM";
        } else if (EqualsIgnoringCase(parts[0], "HKU")) {
            hive = "HKU";
        } else {
            return STATUS_OBJECT_NAME_INVALID;
        }
        rest = 1;
    }
    if (!ComponentsValid(parts, rest)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    storePath = hive;
    for (size_t i = rest; i < parts.size(); ++i) {
        storePath += '\\';
        storePath += parts[i];
    }
    return STATUS_SUCCESS;
}

// Hive roots are never created in or looked up in the store; every caller treats them as always
// existing.
bool IsHiveRoot(const std::string& storePath) {
    return storePath == "HKLM" || storePath == "HKU";
}

// Unlike ZwCreateKey, the store's CreateKey makes any missing parents, so a device key can be
// opened on a fresh store.
NTSTATUS EnsureKey(const std::string& storePath) {
    Store* store = KxKernelRegistryStore();
    if (store == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (IsHiveRoot(storePath)) {
        return STATUS_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(StoreLock());
    return StatusOf(store->CreateKey(storePath));
}

// The type check makes a handle to any other kind of object fail. On failure *key is null, which
// the destructor of ValueCall relies on.
NTSTATUS ReferenceKey(HANDLE handle, KeyObject** key) {
    PVOID body = nullptr;
    const NTSTATUS status = ObReferenceObjectByHandle(handle, 0, KeyObjectType(), KernelMode, &body, nullptr);
    *key = NT_SUCCESS(status) ? static_cast<KeyObject*>(body) : nullptr;
    return status;
}

} // namespace kalix::nt::registry

// *keyHandle is cleared first, so every failure after this check leaves the caller with a null
// handle.
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes) {
    KxAssertPassive("ZwOpenKey");
    if (keyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *keyHandle = nullptr;
    std::string path;
    const NTSTATUS status = ResolveAttributes(objectAttributes, path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Store* store = KxKernelRegistryStore();
    if (store == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    {
        std::lock_guard<std::mutex> lock(StoreLock());
        // The existence check holds the lock, but the handle is made after it is released. A key
        // deleted in between shows up later as STATUS_KEY_DELETED from the value services.
        if (!IsHiveRoot(path) && !store->KeyExists(path)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    return CreateKeyHandle(path, desiredAccess, keyHandle);
}

// The first four arguments after the handle are only used for the new key's path and access.
// Class, title index and options have no effect.
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition) {
    (void)titleIndex;
    (void)keyClass;
    (void)createOptions;
    KxAssertPassive("ZwCreateKey");
    if (keyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *keyHandle = nullptr;
    std::string path;
    NTSTATUS status = ResolveAttributes(objectAttributes, path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Store* store = KxKernelRegistryStore();
    if (store == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    bool existed;
    {
        std::lock_guard<std::mutex> lock(StoreLock());
        existed = IsHiveRoot(path) || store->KeyExists(path);
        if (!existed) {
            // Only one level is created. For "HKLM\Software\New" the parent is "HKLM\Software",
            // and if that is missing the call fails instead of creating it. A non-root path always
            // contains a backslash, so rfind finds one here.
            const std::string parent = path.substr(0, path.rfind('\\'));
            if (!IsHiveRoot(parent) && !store->KeyExists(parent)) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            status = StatusOf(store->CreateKey(path));
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    // The disposition is written only on success and reflects the check made under the lock.
    status = CreateKeyHandle(path, desiredAccess, keyHandle);
    if (NT_SUCCESS(status) && disposition != nullptr) {
        *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    }
    return status;
}

NTSTATUS KxSetDeviceRegistryPaths(PDEVICE_OBJECT physicalDeviceObject, const char* driverKey,
                                  const char* deviceKey) {
    KxAssertPassive("KxSetDeviceRegistryPaths");
    // Both paths are converted before anything is stored, so a bad second path leaves the
    // previously recorded paths unchanged. Any StorePathOf failure, including an unknown root, is
    // reported as a malformed name.
    if (physicalDeviceObject == nullptr || physicalDeviceObject->Type != IO_TYPE_DEVICE) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string driverPath;
    std::string devicePath;
    if (driverKey != nullptr) {
        const NTSTATUS status = StorePathOf(driverKey, driverPath);
        if (!NT_SUCCESS(status)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    if (deviceKey != nullptr) {
        const NTSTATUS status = StorePathOf(deviceKey, devicePath);
        if (!NT_SUCCESS(status)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    // A null argument records an empty path, which IoOpenDeviceRegistryKey reports as
    // STATUS_INVALID_DEVICE_REQUEST. The node's fields are written under StoreLock because
    // IoOpenDeviceRegistryKey reads them under the same lock.
    KxDeviceNode* node = kalix::nt::io::ExtensionOf(physicalDeviceObject)->KxNode;
    std::lock_guard<std::mutex> lock(StoreLock());
    node->driverKey = driverPath;
    node->deviceKey = devicePath;
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT physicalDeviceObject, ULONG devInstKeyType,
                                 ACCESS_MASK desiredAccess, PHANDLE devInstRegKey) {
    KxAssertPassive("IoOpenDeviceRegistryKey");
    if (physicalDeviceObject == nullptr || physicalDeviceObject->Type != IO_TYPE_DEVICE ||
        devInstRegKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *devInstRegKey = nullptr;
    // Exactly one of DEVICE (1) and DRIVER (2) must be set, and nothing outside the three known
    // bits. For example, 6 (DRIVER plus CURRENT_HWPROFILE) is accepted, while 3, 4 alone, or 8 are
    // refused.
    const ULONG which = devInstKeyType & (PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER);
    const ULONG known = PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    if ((which != PLUGPLAY_REGKEY_DEVICE && which != PLUGPLAY_REGKEY_DRIVER) ||
        (devInstKeyType & ~known) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string path;
    {
        const KxDeviceNode* node = kalix::nt::io::ExtensionOf(physicalDeviceObject)->KxNode;
        std::lock_guard<std::mutex> lock(StoreLock());
        path = which == PLUGPLAY_REGKEY_DRIVER ? node->driverKey : node->deviceKey;
    }
    if (path.empty()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if ((devInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) != 0) {
        // The hardware-profile form exists only for HKLM paths. An HKU path is refused, and
        // substr(5) drops the "HKLM\" prefix.
        if (path.rfind("HKLM\\", 0) != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        path = std::string(kHardwareProfilePrefix) + path.substr(5);
    }
    // The key and its parents are created before the handle is made, so opening a device key never
    // fails because it is missing.
    const NTSTATUS status = EnsureKey(path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateKeyHandle(path, desiredAccess, devInstRegKey);
}

// path may be null, which only tests whether the handle is an open key.
bool KxRegistryKeyPath(HANDLE keyHandle, std::string* path) {
    KeyObject* key = nullptr;
    if (!NT_SUCCESS(ReferenceKey(keyHandle, &key))) {
        return false;
    }
    if (path != nullptr) {
        *path = key->path;
    }
    ObDereferenceObject(key);
    return true;
}
