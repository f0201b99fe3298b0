/*
 * Validates key paths and value names before any Store call touches the database, and folds their
 * case for lookup. A key path is one or more names separated by backslashes, each non-empty, no
 * longer than kMaxKeyNameLength bytes and free of NUL.
 */
#include "platform/registry/registry_names.h"

#include "platform/registry/registry_store.h"

#include <algorithm>

namespace kalix::registry::detail {

// The names are views into path, so path must outlive them. Names are cleared even on failure. For
// example, "Software\App" gives two names, while "Software\" and "\App" fail on an empty name.
bool SplitKeyPath(std::string_view path, std::vector<std::string_view>& names, std::string& error) {
    names.clear();
    if (path.empty()) {
        error = "empty key path";
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        // When no backslash is left, find returns npos, and min turns it into the path's end.
        const std::size_t end = std::min(path.find('\\', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name.empty()) {
            error = "key path '" + std::string(path) + "' has an empty key name";
            return false;
        }
        if (name.size() > kMaxKeyNameLength) {
            error = "key path '" + std::string(path) + "' has a key name longer than " +
                    std::to_string(kMaxKeyNameLength) + " bytes";
            return false;
        }
        if (name.find('\0') != std::string_view::npos) {
            error = "key path contains a NUL character";
            return false;
        }
        names.push_back(name);
        if (end == path.size()) {
            return true;
        }
        // Skips the backslash just consumed.
        start = end + 1;
    }
}

// Runs the full split only for its checks and discards the names.
bool CheckKeyPath(std::string_view path, std::string& error) {
    std::vector<std::string_view> names;
    return SplitKeyPath(path, names, error);
}

// An empty value name passes. Only its length and NUL bytes are checked.
bool CheckValueName(std::string_view name, std::string& error) {
    if (name.size() > kMaxValueNameLength) {
        error = "value name longer than " + std::to_string(kMaxValueNameLength) + " bytes";
        return false;
    }
    if (name.find('\0') != std::string_view::npos) {
        error = "value name contains a NUL character";
        return false;
    }
    return true;
}

std::string FoldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return folded;
}

} // namespace kalix::registry::detail
