// Checking and case folding of key paths and value names, shared by every Store call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalix::registry::detail {

// The key names of `path` in order, or false with `error` saying what is wrong.
bool SplitKeyPath(std::string_view path, std::vector<std::string_view>& names, std::string& error);
bool CheckKeyPath(std::string_view path, std::string& error);
bool CheckValueName(std::string_view name, std::string& error);

// Upper-cases ASCII letters only; every other byte stays as it is.
std::string FoldCase(std::string_view text);

} // namespace kalix::registry::detail
