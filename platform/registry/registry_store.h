// The registry store: one SQLite database per machine ("registry.db" in the state
// folder) holding every hive. The kernel's registry services and the user-mode Reg*
// calls are thin layers over this class.
//
// Keys are full paths such as "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\...";
// a path is compared without regard to case (ASCII letters), as on Windows, and is kept
// with the spelling it was created with. Value names compare the same way; the empty
// name is the key's default value. Value data are raw bytes (REG_SZ data are UTF-16LE
// with their terminating zero, exactly as Windows stores them).
//
// Concurrency: any number of Store objects, in any number of threads and processes,
// may use one database at once. Each value write is one transaction, so a reader sees
// either the old or the new value, never a mix. A Store object itself is not shared
// between threads without the caller's own serialisation.
//
// Errors never throw and never crash: every call returns a RegStatus, and LastMessage()
// says what went wrong in words (which file, which key, which cause).
//
// Callers: user-mode code and kernel code at PASSIVE_LEVEL only; every call may block
// on file I/O and on another writer's lock (up to the busy timeout).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalix::registry {

enum class RegType : uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    MultiSz = 7,
    Qword = 11,
};

enum class RegStatus {
    Ok,
    KeyNotFound,     // the key (or a parent, for createKey never) does not exist
    ValueNotFound,   // the key exists, the value does not
    InvalidArgument, // empty or malformed path, name too long, unknown type
    Busy,            // the database stayed locked beyond the busy timeout
    Corrupt,         // the file is not a registry database or is damaged
    IoError,         // the folder or file cannot be read or written
};

const char* ToString(RegStatus status);

struct RegValue {
    std::string name;
    RegType type = RegType::None;
    std::vector<uint8_t> data;
};

// Longest key name (one path component) and value name, in bytes.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

struct OpenOptions {
    // How long a call waits for another writer before it gives up with Busy.
    std::chrono::milliseconds busyTimeout{5000};
};

class Store {
public:
    // Opens (creating when missing) the database at `path`. On failure returns null
    // and sets `status` and a message that names the file and the cause:
    // IoError when the file or its folder cannot be opened, created or written,
    // Corrupt when the file is not a registry database (garbage, another program's
    // database, or one written by a newer schema), Busy when another process held it
    // locked beyond the timeout. An older schema is migrated in place.
    static std::unique_ptr<Store> Open(const std::string& path, RegStatus& status, std::string& message);
    static std::unique_ptr<Store> Open(const std::string& path, const OpenOptions& options, RegStatus& status,
                                       std::string& message);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A key path is names joined by '\\'; a name is 1..kMaxKeyNameLength bytes without
    // '\\' or NUL, so an empty path or an empty name (leading, trailing or doubled
    // separator) is InvalidArgument. A value name is 0..kMaxValueNameLength bytes
    // without NUL. Case is folded for ASCII letters only.

    // Creates the key and every missing parent; existing keys are left as they are
    // (and keep their spelling).
    RegStatus CreateKey(const std::string& path);
    // False also when the path is malformed or the database fails (see LastMessage).
    bool KeyExists(const std::string& path);
    // Deletes the key with its values; fails with InvalidArgument while it has subkeys.
    RegStatus DeleteKey(const std::string& path);
    // Direct subkey names (their stored spelling), sorted case-insensitively (by the
    // upper-case form, as Windows orders them).
    RegStatus EnumSubkeys(const std::string& path, std::vector<std::string>& names);

    // One UPSERT in its own transaction. The key must exist. The type must be one of
    // RegType; the data are stored as given, whatever their length. Overwriting keeps
    // the name's first spelling and its place in the enumeration order.
    RegStatus SetValue(const std::string& key, const std::string& name, RegType type,
                       const std::vector<uint8_t>& data);
    RegStatus QueryValue(const std::string& key, const std::string& name, RegValue& value);
    RegStatus DeleteValue(const std::string& key, const std::string& name);
    // Values in creation order (a value deleted and written again counts as new).
    RegStatus EnumValues(const std::string& key, std::vector<RegValue>& values);

    // Read-modify-write inside BEGIN IMMEDIATE: `change` receives the current value
    // (null when there is none) and returns the value to store, or nullopt to leave it.
    // The value is stored under `name` (the returned name is ignored). The write lock
    // is held while `change` runs: keep it short, and do not call this Store from it.
    // An exception thrown by `change` rolls the transaction back and propagates.
    RegStatus Update(const std::string& key, const std::string& name,
                     const std::function<std::optional<RegValue>(const RegValue* current)>& change);

    // What the last call that did not return Ok ran into; empty after a success.
    const std::string& LastMessage() const;

private:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kalix::registry
