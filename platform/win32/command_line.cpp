/*
 * Splits a Windows-style command line into an argv array. Split takes the program name with
 * SplitProgramName, then skips spaces and tabs and hands each following argument to SplitArgument,
 * which applies the backslash and quote rules. CommandLineToArgvW copies the results into one
 * malloc block, which LocalFree releases with free. An empty or null line yields only the running
 * program's path, read from /proc/self/exe.
 */
#include "platform/win32/command_line.h"

#include "platform/text/utf.h"
#include "platform/win32/last_error.h"
#include "platform/win32/win_errors.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

bool IsSeparator(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string RunningProgramPath() {
    std::string path(PATH_MAX, '\0');
    // readlink writes no terminator, so the string is cut to the returned length; a failure leaves
    // it empty.
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    std::u16string wide;
    // When the bytes are not valid UTF-8, each byte is widened to one UTF-16 unit instead.
    if (!KxUtf8ToUtf16(path, wide)) {
        wide = std::u16string(path.begin(), path.end());
    }
    return wide;
}

// The program name: no backslash rules, a leading quote runs to the next quote.
std::size_t SplitProgramName(std::u16string_view line, std::u16string& name) {
    std::size_t i = 0;
    if (!line.empty() && line[0] == u'"') {
        // Example: "C:\a b\x.exe" -v gives the name C:\a b\x.exe and the index just past the
        // closing quote; without a closing quote the rest of the line is the name.
        const std::size_t close = line.find(u'"', 1);
        const std::size_t end = close == std::u16string_view::npos ? line.size() : close;
        name.assign(line.substr(1, end - 1));
        return close == std::u16string_view::npos ? line.size() : close + 1;
    }
    // A line starting with a space or tab stops at once, giving an empty name and index 0.
    while (i < line.size() && !IsSeparator(line[i])) {
        ++i;
    }
    name.assign(line.substr(0, i));
    return i;
}

std::size_t SplitArgument(std::u16string_view line, std::size_t i, std::u16string& argument) {
    bool quoted = false;
    while (i < line.size()) {
        const char16_t c = line[i];
        if (IsSeparator(c) && !quoted) {
            break;
        }
        if (c == u'\\') {
            // Counts the whole backslash run: three backslashes then a quote give one backslash
            // and a literal quote, consuming the quote; two then a quote give one backslash and
            // leave the quote to toggle quoting.
            std::size_t count = 0;
            while (i + count < line.size() && line[i + count] == u'\\') {
                ++count;
            }
            const bool beforeQuote = i + count < line.size() && line[i + count] == u'"';
            argument.append(beforeQuote ? count / 2 : count, u'\\');
            i += count;
            if (beforeQuote && count % 2 == 1) {
                argument += u'"';
                ++i;
            }
            continue;
        }
        if (c == u'"') {
            // Example: "a""b" gives a"b: the first quote opens, the doubled quote adds a literal
            // one and closes, and the last quote opens again until the line ends.
            if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                argument += u'"';
                quoted = false;
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        argument += c;
        ++i;
    }
    return i;
}

std::vector<std::u16string> Split(std::u16string_view line) {
    std::vector<std::u16string> arguments(1);
    if (line.empty()) {
        arguments[0] = RunningProgramPath();
        return arguments;
    }
    std::size_t i = SplitProgramName(line, arguments[0]);
    for (;;) {
        // Trailing white space adds no argument, while "" still yields an empty one, because an
        // argument is started before it is split.
        while (i < line.size() && IsSeparator(line[i])) {
            ++i;
        }
        if (i == line.size()) {
            return arguments;
        }
        arguments.emplace_back();
        i = SplitArgument(line, i, arguments.back());
    }
}

} // namespace

LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
    if (pNumArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::vector<std::u16string> arguments =
        Split(lpCmdLine != nullptr ? std::u16string_view(lpCmdLine) : std::u16string_view());
    if (arguments.size() > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // One block: the pointer table, then the strings it points to.
    const std::size_t table = (arguments.size() + 1) * sizeof(LPWSTR);
    std::size_t size = table;
    for (const std::u16string& argument : arguments) {
        size += (argument.size() + 1) * sizeof(WCHAR);
    }
    // The pointer table comes first so the pointers stay aligned; each string follows with its
    // terminator, and argv[n] is null.
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + table);
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        argv[k] = text;
        std::memcpy(text, arguments[k].c_str(), (arguments[k].size() + 1) * sizeof(WCHAR));
        text += arguments[k].size() + 1;
    }
    argv[arguments.size()] = nullptr;
    *pNumArgs = static_cast<int>(arguments.size());
    return argv;
}

// Matches the malloc in CommandLineToArgvW; free accepts null.
HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
