// The driver database (hardware id -> service and device class) and the registry keys
// of each enumerated device: its Enum instance key and its driver key in the class.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/nt/pnp_internal.h"

namespace kalix::nt::pnp {

namespace {

// Appended to a node's instancePath, this gives the node's Enum instance key.
constexpr const char* kEnumKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr const char* kClassKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
// StorePath replaces kMachinePrefix with this prefix, turning "\Registry\Machine\SYSTEM\X" into
// "HKLM\SYSTEM\X".
constexpr const char* kStorePrefix = "HKLM\\";
constexpr const char* kMachinePrefix = "\\Registry\\Machine\\";

// Keeps the UTF-16 text alive beside the UNICODE_STRING whose Buffer points into it. Each name is
// therefore used only in the scope that built it.
struct WideName {
    std::u16string text;
    UNICODE_STRING string{};
    explicit WideName(const std::string& narrow) : text(Widen(narrow)) {
        string.Buffer = text.data();
        string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        string.MaximumLength = string.Length;
    }
};

// Without create, the key is opened for reading and a missing key fails. With create, a
// non-volatile key is opened or created with full access.
NTSTATUS OpenKey(const std::string& path, bool create, PHANDLE key) {
    WideName name(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    if (!create) {
        return ZwOpenKey(key, KEY_READ, &attributes);
    }
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

// Creates the key and every missing key above it below "\Registry\Machine".
NTSTATUS CreateKeyPath(const std::string& path, PHANDLE key) {
    // Opens or creates each prefix past the root in turn: for "\Registry\Machine\A\B" it does
    // "…\A", then "…\A\B". Every handle but the last is closed. The path must start with
    // kMachinePrefix.
    const size_t rootLength = std::strlen(kMachinePrefix);
    size_t next = rootLength;
    while (true) {
        const size_t separator = path.find('\\', next);
        const std::string prefix = separator == std::string::npos ? path : path.substr(0, separator);
        HANDLE handle = nullptr;
        const NTSTATUS status = OpenKey(prefix, true, &handle);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (separator == std::string::npos) {
            *key = handle;
            return STATUS_SUCCESS;
        }
        ZwClose(handle);
        next = separator + 1;
    }
}

// The value includes a terminating zero, so "abc" is stored as 4 code units, 8 bytes.
NTSTATUS SetString(HANDLE key, const char* valueName, const std::string& data) {
    WideName name(valueName);
    std::u16string wide = Widen(data);
    wide.push_back(0);
    return ZwSetValueKey(key, &name.string, 0, REG_SZ, wide.data(),
                         static_cast<ULONG>(wide.size() * sizeof(WCHAR)));
}

// Each item ends with a zero and the list ends with one more: {"a", "bc"} becomes a, 0, b, c, 0,
// 0, which is 12 bytes. An empty list stores a single zero.
NTSTATUS SetMultiString(HANDLE key, const char* valueName, const std::vector<std::string>& items) {
    WideName name(valueName);
    std::u16string wide;
    for (const std::string& item : items) {
        wide += Widen(item);
        wide.push_back(0);
    }
    wide.push_back(0);
    return ZwSetValueKey(key, &name.string, 0, REG_MULTI_SZ, wide.data(),
                         static_cast<ULONG>(wide.size() * sizeof(WCHAR)));
}

bool QueryString(HANDLE key, const char* valueName, std::string* value) {
    WideName name(valueName);
    ULONG needed = 0;
    // The first query, with no buffer, only reports the size. A size of zero means the value could
    // not be read.
    ZwQueryValueKey(key, &name.string, KeyValuePartialInformation, nullptr, 0, &needed);
    if (needed == 0) {
        return false;
    }
    // ULONGLONG elements align the info structure, and the count rounds up: 13 bytes needed gives
    // 2 elements, which is 16 bytes.
    std::vector<ULONGLONG> buffer((needed + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG));
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    if (!NT_SUCCESS(ZwQueryValueKey(key, &name.string, KeyValuePartialInformation, info, needed, &needed)) ||
        info->Type != REG_SZ) {
        return false;
    }
    std::u16string text(info->DataLength / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), info->Data, text.size() * sizeof(WCHAR));
    while (!text.empty() && text.back() == 0) {
        text.pop_back();
    }
    *value = Narrow(text.data(), text.size());
    return true;
}

// Backslashes become '#' so that an id names one key below the database rather than a path of
// keys: "A\B" becomes "A#B".
std::string DatabaseKeyOf(const std::string& id) {
    std::string name = id;
    for (char& c : name) {
        if (c == '\\') {
            c = '#';
        }
    }
    return std::string(kKxDriverDatabaseKey) + "\\" + name;
}

// The path must begin with kMachinePrefix, because only that prefix's length is cut off; the text
// itself is not checked.
std::string StorePath(const std::string& ntPath) {
    return kStorePrefix + ntPath.substr(std::strlen(kMachinePrefix));
}

bool KeyExists(const std::string& path) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenKey(path, false, &key))) {
        return false;
    }
    ZwClose(key);
    return true;
}

} // namespace

// Each byte is zero-extended to one code unit, so a byte above 0x7F becomes the code unit with the
// same number.
std::u16string Widen(const std::string& text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
    }
    return wide;
}

// Code units from 0x80 up become '?', so Widen followed by Narrow gives back only ASCII text
// unchanged.
std::string Narrow(const WCHAR* text, size_t length) {
    std::string narrow;
    narrow.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        narrow.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    }
    return narrow;
}

std::string FormatGuid(const GUID& guid, bool upperCase) {
    char text[40];
    std::snprintf(text, sizeof(text),
                  upperCase ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                            : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// Nothing matches without a registry store. Hardware ids are tried before compatible ids, each in
// listed order. The first database key with a non-empty Service wins, and a missing ClassGUID
// leaves classGuid empty.
bool MatchDriver(const DeviceNode& node, std::string* service, std::string* classGuid) {
    if (KxKernelRegistryStore() == nullptr) {
        return false;
    }
    std::vector<std::string> ids = node.hardwareIds;
    ids.insert(ids.end(), node.compatibleIds.begin(), node.compatibleIds.end());
    for (const std::string& id : ids) {
        HANDLE key = nullptr;
        if (!NT_SUCCESS(OpenKey(DatabaseKeyOf(id), false, &key))) {
            continue;
        }
        const bool found = QueryString(key, "Service", service) && !service->empty();
        if (found && !QueryString(key, "ClassGUID", classGuid)) {
            classGuid->clear();
        }
        ZwClose(key);
        if (found) {
            return true;
        }
    }
    return false;
}

// Creates the Enum instance key, chooses a driver key in the class, writes the identity values and
// hands both store paths to the PDO. Returns STATUS_INSUFFICIENT_RESOURCES when no number is free.
NTSTATUS PrepareDeviceKeys(DeviceNode* node, const std::string& classGuid) {
    const std::string instanceKey = kEnumKey + node->instancePath;
    HANDLE key = nullptr;
    NTSTATUS status = CreateKeyPath(instanceKey, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A device seen before keeps its driver key, and with it the settings its driver saved.
    std::string driverName;
    const std::string deviceClass =
        classGuid.empty() ? std::string("{00000000-0000-0000-0000-000000000000}") : classGuid;
    const std::string classKey = kClassKey + deviceClass;
    // rfind at position 0 is a prefix test, so a saved Driver value under another class is not
    // reused.
    if (!QueryString(key, "Driver", &driverName) || driverName.rfind(deviceClass + "\\", 0) != 0) {
        driverName.clear();
        // The lowest free four-digit number is taken: with 0000 and 0001 present, the driver key
        // becomes "<class>\0002".
        for (unsigned index = 0; index <= 9999; ++index) {
            char number[8];
            std::snprintf(number, sizeof(number), "%04u", index);
            if (!KeyExists(classKey + "\\" + number)) {
                driverName = deviceClass + "\\" + number;
                break;
            }
        }
    }
    if (driverName.empty()) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HANDLE driverKey = nullptr;
    // The values are written in order and the first failure skips the rest. The instance key is
    // closed on every path.
    status = CreateKeyPath(kClassKey + driverName, &driverKey);
    if (NT_SUCCESS(status)) {
        ZwClose(driverKey);
        status = SetString(key, "Driver", driverName);
    }
    if (NT_SUCCESS(status)) {
        status = SetString(key, "Service", node->service);
    }
    if (NT_SUCCESS(status) && !classGuid.empty()) {
        status = SetString(key, "ClassGUID", classGuid);
    }
    if (NT_SUCCESS(status)) {
        status = SetMultiString(key, "HardwareID", node->hardwareIds);
    }
    if (NT_SUCCESS(status) && !node->compatibleIds.empty()) {
        status = SetMultiString(key, "CompatibleIDs", node->compatibleIds);
    }
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Both paths go to the PDO in store form; the parameters path is the instance key's "Device
    // Parameters" subkey.
    node->driverKey = StorePath(kClassKey + driverName);
    return KxSetDeviceRegistryPaths(node->pdo, node->driverKey.c_str(),
                                    StorePath(instanceKey + "\\Device Parameters").c_str());
}

} // namespace kalix::nt::pnp

// Runs at passive level only. A null or empty id or service is rejected. Otherwise the database
// key for the id is created along with any missing parents, and the service and the upper-case
// class GUID are stored in it.
NTSTATUS KxPnpAddDriverDatabaseEntry(const char* hardwareId, const char* serviceName, const GUID& classGuid) {
    KxAssertPassive("KxPnpAddDriverDatabaseEntry");
    using namespace kalix::nt::pnp;
    if (hardwareId == nullptr || hardwareId[0] == '\0' || serviceName == nullptr || serviceName[0] == '\0') {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE key = nullptr;
    NTSTATUS status = CreateKeyPath(DatabaseKeyOf(hardwareId), &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SetString(key, "Service", serviceName);
    if (NT_SUCCESS(status)) {
        status = SetString(key, "ClassGUID", FormatGuid(classGuid, true));
    }
    ZwClose(key);
    return status;
}
