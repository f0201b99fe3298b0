// The fixed English texts of Kalix16Cmd: the usage text and the messages it prints on
// its output (standard output in the program). Callers: the command's run, one thread.
#pragma once

#include <cstdio>

namespace kalix::cmd {

// The program name the usage text shows.
inline constexpr const char* kProgramName = "Kalix16Cmd.exe";

// Writes the usage text, 29 lines, each ended with "\n".
void PrintUsage(std::FILE* out);

} // namespace kalix::cmd
