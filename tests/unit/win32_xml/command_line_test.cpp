/*
 * Checks CommandLineToArgvW against a table of command lines and the arguments each should split
 * into, and also checks the empty line and a missing count pointer. Split turns each result into
 * UTF-8 strings, so the vectors compare directly and scoped traces print as plain text.
 */
#include "platform/win32/command_line.h"

#include "platform/win32/last_error.h"
#include "platform/win32/win_errors.h"

#include "tests/unit/win32_xml/win32_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalix::testing {
namespace {

// Narrows every argument to UTF-8. A null result records a test failure and gives an empty list.
// The array must end with a null entry after the last argument, and is released with LocalFree
// only after that check.
std::vector<std::string> Split(const std::u16string& line) {
    int count = -1;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::string> arguments;
    if (argv == nullptr) {
        ADD_FAILURE() << "no argument list";
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Narrow(argv[i]));
    }
    EXPECT_EQ(argv[count], nullptr);
    LocalFree(argv);
    return arguments;
}

// The first token, the program name, ends at the first whitespace and takes backslashes and a
// quote inside it literally. So leading spaces give an empty program name, and a trailing
// backslash stays.
TEST(CommandLineToArgvW, WindowsQuotingAndBackslashRules) {
    using Args = std::vector<std::string>;
    // Worked cases: a, three backslashes, a quote becomes a\"b, since an odd run before a quote
    // gives one backslash per pair plus a literal quote. Four backslashes and a quote give two
    // backslashes, and the quote opens a quoted run, so the result is a\\b c. A doubled quote
    // inside a quoted run gives a literal quote.
    const struct {
        std::u16string line;
        Args expected;
    } cases[] = {
        {u"Kalix16Cmd.exe VOL 1 127", {"Kalix16Cmd.exe", "VOL", "1", "127"}},
        {u"cmd \t SAVE\tXML   a.xml  ", {"cmd", "SAVE", "XML", "a.xml"}},
        {u"\"C:\\Program Files\\QEL\\cmd.exe\" LOAD", {"C:\\Program Files\\QEL\\cmd.exe", "LOAD"}},
        {u"C:\\dir\\\"cmd a", {"C:\\dir\\\"cmd", "a"}},
        {u"cmd \"a b c\" d e", {"cmd", "a b c", "d", "e"}},
        {u"cmd \"ab\\\"c\" \"\\\\\" d", {"cmd", "ab\"c", "\\", "d"}},
        {u"cmd a\\\\\\b d\"e f\"g h", {"cmd", "a\\\\\\b", "de fg", "h"}},
        {u"cmd a\\\\\\\"b c d", {"cmd", "a\\\"b", "c", "d"}},
        {u"cmd a\\\\\\\\\"b c\" d e", {"cmd", "a\\\\b c", "d", "e"}},
        {u"cmd a\"b\"\" c d", {"cmd", "ab\"", "c", "d"}},
        {u"cmd \"\" x", {"cmd", "", "x"}},
        {u"cmd \"unterminated arg", {"cmd", "unterminated arg"}},
        {u"cmd trailing\\", {"cmd", "trailing\\"}},
        {u"  cmd a", {"", "cmd", "a"}},
        {u"cmd \"\u00E9t\u00E9\"", {"cmd", "\xC3\xA9t\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.line.c_str()));
        EXPECT_EQ(Split(c.line), c.expected);
    }
}

// An empty line yields only the running program's own path, recognized here by the test binary's
// name.
TEST(CommandLineToArgvW, EmptyLineGivesTheRunningProgram) {
    const std::vector<std::string> arguments = Split(u"");
    ASSERT_EQ(arguments.size(), 1u);
    EXPECT_NE(arguments[0].find("win32_xml_test"), std::string::npos) << arguments[0];
}

TEST(CommandLineToArgvW, MissingCountIsRefused) {
    // Clearing the last error first means the check only sees a value set by this call.
    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(u"cmd", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

} // namespace
} // namespace kalix::testing
