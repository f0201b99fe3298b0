/*
 * Writes the registry entries that make the ASIO driver loadable: the COM class key holding the
 * driver name, module path and threading model, and the ASIO driver-list entry holding the class
 * identifier and description. It also finds the module installed beside the running program, by
 * resolving /proc/self/exe and looking in the sibling lib folder.
 */
#include "host/asio_installation.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace kalix::host {
namespace {

// The driver's class identifier, in the text form the registry keeps.
constexpr const char* kDriverClsidText = "{D6A21E30-B70F-4629-8891-FEF26466B80D}";
constexpr const char* kDriverName = "QEL UKALIX16 ASIO DRIVER";
constexpr const char* kModuleFileName = "Kalix16Asio.so";

// A REG_SZ value: UTF-16LE with its terminating zero (the texts here are ASCII).
std::vector<uint8_t> TextValue(const std::string& text) {
    // For example, "AB" becomes 41 00 42 00 00 00. Each char is taken as one code unit, which
    // holds only for ASCII text.
    std::vector<uint8_t> bytes;
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

bool Write(registry::Store& store, const std::string& key, const std::string& name, const std::string& text,
           std::string& error) {
    // The key is created before its value is set. An empty name writes the key's default value,
    // and the error message then names only the key.
    registry::RegStatus status = store.CreateKey(key);
    if (status == registry::RegStatus::Ok) {
        status = store.SetValue(key, name, registry::RegType::Sz, TextValue(text));
    }
    if (status != registry::RegStatus::Ok) {
        error = "cannot write " + key + (name.empty() ? "" : " value " + name) + ": " +
                registry::ToString(status);
        return false;
    }
    return true;
}

} // namespace

bool InstallAsioDriver(registry::Store& store, const std::string& modulePath, std::string& error) {
    const std::string classKey = std::string("HKLM\\SOFTWARE\\Classes\\CLSID\\") + kDriverClsidText;
    const std::string listKey = std::string("HKLM\\SOFTWARE\\ASIO\\") + kAsioDriverListEntry;
    // The && chain stops at the first refused write, and the error names that write. Entries
    // written before it stay in the store.
    return Write(store, classKey, "", kDriverName, error) &&
           Write(store, classKey + "\\InprocServer32", "", modulePath, error) &&
           Write(store, classKey + "\\InprocServer32", "ThreadingModel", "Apartment", error) &&
           Write(store, listKey, "CLSID", kDriverClsidText, error) &&
           Write(store, listKey, "Description", kAsioDriverListEntry, error);
}

std::string InstalledAsioModulePath() {
    char exe[PATH_MAX];
    // readlink does not add a terminating zero, and one byte is kept spare; the path is built from
    // n alone. A failed or empty read gives an empty result.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(exe, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    char resolved[PATH_MAX];
    // For example, /opt/k/bin/kalix16d gives /opt/k/bin/../lib/Kalix16Asio.so. realpath turns that
    // into /opt/k/lib/Kalix16Asio.so, which must exist and be a regular file.
    const std::string candidate = path.substr(0, slash) + "/../lib/" + kModuleFileName;
    struct stat status {};
    if (realpath(candidate.c_str(), resolved) == nullptr || stat(resolved, &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        return {};
    }
    return resolved;
}

} // namespace kalix::host
