/*
 * Implements the registry calls over connections to the registry Store. An open HKEY is the
 * address of an HKEY__ kept alive by g_openKeys. Every call resolves its key through KeyUse, which
 * checks the table and then holds that key's lock for the call, while a predefined hive gets a
 * fresh connection for that one call. Paths join the parent's path and the UTF-8 sub-key with a
 * backslash, and FromStatus maps store results to Win32 codes.
 */
#include "platform/win32/win_registry.h"

#include "platform/registry/registry_store.h"
#include "platform/text/utf.h"
#include "platform/wire/state_folder.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

using kalix::registry::RegStatus;
using kalix::registry::RegType;
using kalix::registry::RegValue;
using kalix::registry::Store;

// An open key: its store path and its own connection to the store.
struct HKEY__ {
    std::string path;
    std::unique_ptr<Store> store;
    std::mutex lock; // one call at a time on one connection
};

namespace {

constexpr LSTATUS kErrorNoMoreItems = 259; // ERROR_NO_MORE_ITEMS

// The process's table of open keys, as the handle table is on Windows: a closed or
// made-up handle is refused instead of followed.
std::mutex g_keysMutex;
// Maps each handle to the record it points at; the shared_ptr lets a call in progress keep a
// record alive after RegCloseKey erased it.
std::unordered_map<HKEY, std::shared_ptr<HKEY__>> g_openKeys;

// Only the three predefined values name a hive; any other handle, null included, gives nullptr and
// must be found in g_openKeys.
const char* PredefinedHive(HKEY key) {
    if (key == HKEY_CURRENT_USER) {
        return "HKCU";
    }
    if (key == HKEY_LOCAL_MACHINE) {
        return "HKLM";
    }
    return key == HKEY_USERS ? "HKU" : nullptr;
}

LSTATUS FromStatus(RegStatus status) {
    switch (status) {
    case RegStatus::Ok:
        return ERROR_SUCCESS;
    case RegStatus::KeyNotFound:
    case RegStatus::ValueNotFound:
        return ERROR_FILE_NOT_FOUND;
    case RegStatus::InvalidArgument:
        return ERROR_INVALID_PARAMETER;
    case RegStatus::Busy:
        return ERROR_BUSY;
    case RegStatus::Corrupt:
        return ERROR_BADDB;
    case RegStatus::IoError:
        return ERROR_REGISTRY_IO_FAILED;
    }
    // Reached only for a status value outside the listed ones.
    return ERROR_REGISTRY_IO_FAILED;
}

LSTATUS OpenStore(std::unique_ptr<Store>& store) {
    RegStatus status = RegStatus::Ok;
    std::string message;
    // Each call opens a new connection to the same file in the state folder.
    store = Store::Open(KxStateFolder() + "/registry.db", status, message);
    return store != nullptr ? ERROR_SUCCESS : FromStatus(status);
}

// A key for the length of one call: a predefined key gets a connection of its own,
// an open key lends its connection under its lock.
class KeyUse {
public:
    // The predefined test comes first, so those handles never touch the table. For an open key the
    // shared_ptr is copied under g_keysMutex, and that mutex is released before the key's own lock
    // is taken, so a call waiting for a busy key never blocks lookups of other keys.
    LSTATUS Begin(HKEY key) {
        if (const char* hive = PredefinedHive(key); hive != nullptr) {
            path_ = hive;
            predefined_ = true;
            return OpenStore(ownStore_);
        }
        {
            std::lock_guard<std::mutex> lock(g_keysMutex);
            const auto found = g_openKeys.find(key);
            if (found == g_openKeys.end()) {
                return ERROR_INVALID_HANDLE;
            }
            key_ = found->second;
        }
        hold_ = std::unique_lock<std::mutex>(key_->lock);
        path_ = key_->path;
        return ERROR_SUCCESS;
    }

    const std::string& Path() const { return path_; }
    bool Predefined() const { return predefined_; }
    // Valid only after a successful Begin: it lends the open key's connection when there is one,
    // or else the connection Begin opened for a hive.
    Store& Connection() { return key_ != nullptr ? *key_->store : *ownStore_; }

private:
    std::string path_;
    bool predefined_ = false;
    std::unique_ptr<Store> ownStore_;
    std::shared_ptr<HKEY__> key_;
    // Declared last, so it is destroyed first: the key's lock is released before key_ drops its
    // reference.
    std::unique_lock<std::mutex> hold_;
};

// A null name gives an empty string, the same as an empty name; text that does not convert is a
// parameter error.
LSTATUS NameToUtf8(LPCWSTR name, std::string& out) {
    out.clear();
    if (name == nullptr) {
        return ERROR_SUCCESS;
    }
    return KxUtf16ToUtf8(name, out) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

LSTATUS OpenKey(HKEY hKey, LPCWSTR lpSubKey, HKEY* phkResult, bool create) {
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    std::string subKey;
    if (NameToUtf8(lpSubKey, subKey) != ERROR_SUCCESS) {
        return ERROR_INVALID_PARAMETER;
    }
    // An empty sub-key on a hive returns the hive handle itself, which needs no table entry and
    // which RegCloseKey ignores.
    if (subKey.empty() && PredefinedHive(hKey) != nullptr) {
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    std::string path;
    {
        // The parent lives in its own scope, so its lock and connection are given up before the
        // new key's store is opened.
        KeyUse parent;
        const LSTATUS status = parent.Begin(hKey);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        // E.g. parent "HKLM" and sub-key "Software\App" give "HKLM\Software\App"; an empty sub-key
        // under an open key gives a new handle to the same path.
        path = subKey.empty() ? parent.Path() : parent.Path() + "\\" + subKey;
    }
    auto key = std::make_shared<HKEY__>();
    key->path = path;
    LSTATUS status = OpenStore(key->store);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (create) {
        status = FromStatus(key->store->CreateKey(path));
    } else {
        // Asking for the default value tells a missing key from a store failure.
        RegValue ignored;
        const RegStatus found = key->store->QueryValue(path, "", ignored);
        // ValueNotFound means the key exists without a default value; KeyNotFound becomes
        // ERROR_FILE_NOT_FOUND.
        status = found == RegStatus::ValueNotFound ? ERROR_SUCCESS : FromStatus(found);
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // The handle is the record's address. It enters the table only after the key was made or
    // found, so a failed open leaves nothing to close.
    const HKEY handle = key.get();
    {
        std::lock_guard<std::mutex> lock(g_keysMutex);
        g_openKeys.emplace(handle, std::move(key));
    }
    *phkResult = handle;
    return ERROR_SUCCESS;
}

} // namespace

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, HKEY* phkResult) {
    return OpenKey(hKey, lpSubKey, phkResult, true);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, HKEY* phkResult) {
    return OpenKey(hKey, lpSubKey, phkResult, false);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    UNREFERENCED_PARAMETER(Reserved);
    std::string name;
    if (NameToUtf8(lpValueName, name) != ERROR_SUCCESS || (lpData == nullptr && cbData != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyUse key;
    LSTATUS status = key.Begin(hKey);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // A hive always exists on Windows; in the store it is made on first use.
    if (key.Predefined() && (status = FromStatus(key.Connection().CreateKey(key.Path()))) != ERROR_SUCCESS) {
        return status;
    }
    // A null lpData with cbData 0 stores an empty value.
    const std::vector<uint8_t> data(lpData, lpData + cbData);
    return FromStatus(key.Connection().SetValue(key.Path(), name, static_cast<RegType>(dwType), data));
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    UNREFERENCED_PARAMETER(lpReserved);
    std::string name;
    if (NameToUtf8(lpValueName, name) != ERROR_SUCCESS || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyUse key;
    const LSTATUS status = key.Begin(hKey);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    RegValue value;
    const RegStatus found = key.Connection().QueryValue(key.Path(), name, value);
    if (found != RegStatus::Ok) {
        return FromStatus(found);
    }
    // A size that does not fit a DWORD is refused before any output is written.
    if (value.data.size() > UINT32_MAX) {
        return ERROR_INVALID_PARAMETER;
    }
    const auto size = static_cast<DWORD>(value.data.size());
    if (lpType != nullptr) {
        *lpType = static_cast<DWORD>(value.type);
    }
    if (lpcbData == nullptr) {
        return ERROR_SUCCESS;
    }
    // E.g. room 4 for an 8-byte value: *lpcbData becomes 8 and ERROR_MORE_DATA returns with lpData
    // untouched.
    const DWORD room = *lpcbData;
    *lpcbData = size;
    if (lpData == nullptr) {
        return ERROR_SUCCESS;
    }
    if (room < size) {
        return ERROR_MORE_DATA;
    }
    if (size != 0) {
        std::memcpy(lpData, value.data.data(), size);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD index, LPWSTR lpName, DWORD cchName) {
    if (lpName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyUse key;
    const LSTATUS status = key.Begin(hKey);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::vector<std::string> names;
    const RegStatus listed = key.Connection().EnumSubkeys(key.Path(), names);
    // A hive exists implicitly, so a missing hive lists as empty; a missing open key keeps its
    // error.
    if (listed == RegStatus::KeyNotFound && key.Predefined()) {
        return kErrorNoMoreItems; // a hive not made yet has no sub-keys
    }
    if (listed != RegStatus::Ok) {
        return FromStatus(listed);
    }
    if (index >= names.size()) {
        return kErrorNoMoreItems;
    }
    std::u16string name;
    if (!KxUtf8ToUtf16(names[index], name)) {
        return ERROR_INVALID_PARAMETER;
    }
    // The terminating zero counts: a name "Run" needs a cchName of at least 4.
    if (name.size() + 1 > cchName) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (PredefinedHive(hKey) != nullptr) {
        return ERROR_SUCCESS;
    }
    std::shared_ptr<HKEY__> key;
    {
        std::lock_guard<std::mutex> lock(g_keysMutex);
        const auto found = g_openKeys.find(hKey);
        if (found == g_openKeys.end()) {
            return ERROR_INVALID_HANDLE;
        }
        // The record is moved out under the table lock and dropped at return, after that lock is
        // released.
        key = std::move(found->second);
        g_openKeys.erase(found);
    }
    // A call still using the key on another thread keeps it until that call returns.
    return ERROR_SUCCESS;
}
