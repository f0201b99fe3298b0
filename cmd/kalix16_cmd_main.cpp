// Kalix16Cmd's entry. The arguments come from argv as the shell split them (UTF-8),
// converted to wide strings; there is no single command line to split again here.
#include "cmd/kalix16_cmd.h"
#include "platform/text/utf.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::u16string> arguments(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        if (!KxUtf8ToUtf16(argv[i], arguments[static_cast<size_t>(i)])) {
            std::fprintf(stderr, "Invalid argument: %s\n", argv[i]);
            return static_cast<int>(kalix::cmd::CmdExit::WrongArguments);
        }
    }
    std::vector<const WCHAR*> wide;
    wide.reserve(arguments.size() + 1);
    for (const std::u16string& argument : arguments) {
        wide.push_back(argument.c_str());
    }
    wide.push_back(nullptr);
    const int status = kalix::cmd::RunKalix16Cmd(argc, wide.data(), stdout, stderr);
    // Output that could not be written is a file that could not be written.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return status != 0 ? status : static_cast<int>(kalix::cmd::CmdExit::StorageFailed);
    }
    return status;
}
