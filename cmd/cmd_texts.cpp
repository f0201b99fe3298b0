/*
 * Prints the usage text of the command-line tool: a version line, the four command words, the
 * SAVE/LOAD format rule, the VOL and ROUT ranges, then seven example command lines. The command
 * words, format words and limits are passed as printf arguments instead of being written into the
 * format strings. Each example line begins with kProgramName, so every example follows that one
 * constant.
 */
#include "cmd/cmd_texts.h"

namespace kalix::cmd {

namespace {

// Printed between the ROUT examples, after examples 4, 5 and 6, but not after example 7.
constexpr const char* kExampleSeparator = "--------------------";

} // namespace

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "KALIX16 CMD interface Version 0.9\n");
    std::fprintf(out, "\n");
    std::fprintf(out, "cmd {%s|%s|%s|%s}\n", "ROUT", "VOL", "SAVE", "LOAD");
    std::fprintf(out, "Save and load settings: %s|%s: [XML | REG ] [FILE_NAME | NAME]\n", "SAVE", "LOAD");
    // These ranges are the bounds RunVolume and RunRouting check: volume 0..127, and 1..8 for both
    // the port and the source.
    std::fprintf(out, "Change volume: VOL (min, max) (%d,%d)\n", 0, 127);
    std::fprintf(out, "Change output routing : ROUT (min, max) (%d,%d)\n", 1, 8);
    std::fprintf(out, "\n");
    std::fprintf(out, "Example 1: \n");
    std::fprintf(out, "%s SAVE %s EXAMPLE_FILE.XML\n", kProgramName, "XML");
    std::fprintf(out, "%s LOAD %s EXAMPLE_FILE.XML\n", kProgramName, "XML");
    std::fprintf(out, "\n");
    std::fprintf(out, "Example 2: \n");
    std::fprintf(out, "%s SAVE %s EXAMPLE_NAME\n", kProgramName, "REG");
    std::fprintf(out, "%s LOAD %s EXAMPLE_NAME\n", kProgramName, "REG");
    std::fprintf(out, "\n");
    std::fprintf(out, "Example 3: Set Volume on ch 1 to MAX:\n");
    std::fprintf(out, "%s %s 1 127\n", kProgramName, "VOL");
    std::fprintf(out, "\n");
    std::fprintf(out, "Example 4: Set HW ch 1 play from 5:\n");
    std::fprintf(out, "%s %s 1 5\n", kProgramName, "ROUT");
    std::fprintf(out, "%s\n", kExampleSeparator);
    std::fprintf(out, "Example 5: Set HW ch 2 play from 6:\n");
    std::fprintf(out, "%s %s 2 6\n", kProgramName, "ROUT");
    std::fprintf(out, "%s\n", kExampleSeparator);
    std::fprintf(out, "Example 6: Set HW ch 3 play from 1:\n");
    std::fprintf(out, "%s %s 3 1\n", kProgramName, "ROUT");
    std::fprintf(out, "%s\n", kExampleSeparator);
    std::fprintf(out, "Example 7: Set HW ch 4 play from 2:\n");
    std::fprintf(out, "%s %s 4 2\n", kProgramName, "ROUT");
}

} // namespace kalix::cmd
