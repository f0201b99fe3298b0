// Runs a libFuzzer entry where the compiler has no libFuzzer: the seed files, then
// -runs=N inputs made from them and from earlier inputs by a fixed sequence of
// mutations (byte flips, inserts, deletions, repeated spans, markup tokens, cuts, and
// attribute values replaced by edge values), the same on every run for the same
// -seed=S. Takes libFuzzer's command line: options start with '-' (others are
// ignored), every other argument is a folder (or file) of seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Entry point of the fuzz target linked with this driver; main calls it once for each seed and
// once for each mutant, and ignores what it returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<uint8_t>;

// Mutate cuts every mutant back to this many bytes after each mutation; seeds read from disk are
// passed on at whatever size they have.
constexpr std::size_t kMaxInputSize = 64 * 1024;

// Pieces of markup that random bytes rarely make on their own.
constexpr std::string_view kTokens[] = {
    "<",
    ">",
    "</",
    "/>",
    "=\"",
    "\"",
    "'",
    "&amp;",
    "&e;",
    "&#0;",
    "&#x110000;",
    "<!--",
    "-->",
    "<![CDATA[",
    "]]>",
    "<?pi x?>",
    "<!DOCTYPE d [<!ENTITY e \"x\">]>",
    "<?xml version=\"1.0\"?>",
    "<device ",
    "<port ",
    "name=\"KALIX16\"",
    "id=\"3\"",
    "source_port_id=\"",
    "volume=\"",
    "sample_rate=\"",
    "latency=\"",
    "irp_buffer=\"",
    "99999999999",
    "-1",
    "xmlns:q=\"u\" ",
    "q:",
    "\xC3\xA9",
    "\xFF\xFE",
    "\xEF\xBB\xBF",
};

// Values put between quotes: numbers at and beyond the edges of every range.
constexpr std::string_view kValues[] = {
    "",
    "0",
    "7",
    "8",
    "127",
    "128",
    "-1",
    "+5",
    " 3 ",
    "44100",
    "96000",
    "50000",
    "2",
    "5",
    "1024",
    "4294967296",
    "99999999999999999999",
    "12abc",
    "KALIX16",
    "KALIX8",
};

// One generator supplies every random choice in a run, so the inputs depend on the seed and on the
// exact order of calls to Below and Next: adding or removing a draw anywhere changes every input
// that follows.
class Random {
public:
    // Seed 0 still starts from state 1, because a shift-xor generator whose state is 0 would
    // return 0 for ever.
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // Three shift-xor steps; the new state is also the value returned.
    uint64_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Gives 0 when the bound is 0, so callers can pass the size of an empty input; the modulo
    // makes small results a little more likely than large ones.
    std::size_t Below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(Next() % bound); }

private:
    uint64_t state_;
};

// Replaces the text between one pair of double quotes, keeping the markup intact.
void ReplaceQuotedValue(Input& input, Random& random) {
    // Quotes are paired in order, first with second, third with fourth; a quote left over at the
    // end is never used, and single quotes are not counted.
    std::vector<std::size_t> quotes;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '"') {
            quotes.push_back(i);
        }
    }
    if (quotes.size() < 2) {
        return;
    }
    // Picks a pair's first index. With 5 quotes, Below(2) gives 0 or 1, so the pair starts at
    // quote 0 or quote 2, and the fifth quote is never chosen.
    const std::size_t pair = random.Below(quotes.size() / 2) * 2;
    // The span runs from just after the opening quote up to the closing quote, so both quotes stay
    // where they are; an empty value from kValues leaves two adjacent quotes.
    const std::size_t open = quotes[pair] + 1;
    const std::size_t close = quotes[pair + 1];
    const std::string_view value = kValues[random.Below(std::size(kValues))];
    // Erasing and then inserting at the same offset swaps the old text for the new value, whatever
    // their lengths.
    input.erase(input.begin() + static_cast<std::ptrdiff_t>(open),
                input.begin() + static_cast<std::ptrdiff_t>(close));
    input.insert(input.begin() + static_cast<std::ptrdiff_t>(open), value.begin(), value.end());
}

// Applies one mutation chosen from ten outcomes; outcomes 6 to 9 all replace a quoted value, so
// that mutation is picked four times as often as any other.
void Mutate(Input& input, Random& random) {
    // The position is drawn before the kind of mutation, even for the kinds that ignore it, which
    // keeps the number of draws per call fixed. It can equal the size, which means the end of the
    // input.
    const std::size_t at = random.Below(input.size() + 1);
    switch (random.Below(10)) {
    case 0:
        if (!input.empty()) {
            // Flips one bit of one byte.
            input[random.Below(input.size())] ^= static_cast<uint8_t>(1u << random.Below(8));
        }
        break;
    case 1:
        // Inserts the low byte of a fresh random number.
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random.Next()));
        break;
    case 2: {
        // Clamps the deletion to the bytes that remain. For example, size 10, position 7 and a
        // draw of 12 give length 3; a position at the end gives length 0 and deletes nothing.
        const std::size_t length = std::min(input.size() - std::min(at, input.size()), random.Below(16) + 1);
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + length));
        break;
    }
    case 3: {
        const std::string_view token = kTokens[random.Below(std::size(kTokens))];
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
        break;
    }
    case 4:
        if (!input.empty()) {
            const std::size_t from = random.Below(input.size());
            const std::size_t length = std::min(input.size() - from, random.Below(64) + 1);
            // The span is copied out first, because vector::insert must not be given iterators
            // into the vector it inserts into.
            const Input span(input.begin() + static_cast<std::ptrdiff_t>(from),
                             input.begin() + static_cast<std::ptrdiff_t>(from + length));
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), span.begin(), span.end());
        }
        break;
    case 5:
        // Cuts the input at the position: position 0 empties it, and a position at the end leaves
        // it unchanged.
        input.resize(at);
        break;
    default:
        ReplaceQuotedValue(input, random);
        break;
    }
    if (input.size() > kMaxInputSize) {
        input.resize(kMaxInputSize);
    }
}

// A folder loads its regular files in sorted order, so a given -seed replays the same way whatever
// order the directory lists them in; subfolders are skipped. Any path that is not a folder is read
// as one seed.
void Load(const std::filesystem::path& path, std::vector<Input>& seeds) {
    std::error_code error;
    // Errors are written to the error code rather than thrown; a missing path is not a directory,
    // so it fails the open below.
    if (std::filesystem::is_directory(path, error)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            Load(file, seeds);
        }
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // Any seed that cannot be read ends the whole program with status 2, before any input is run.
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    // Reads the whole file as raw bytes.
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
    long long runs = 1000;
    uint64_t seed = 1;
    std::vector<Input> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("-runs=")) {
            // atoll yields 0 for text that is not a number, and the loop below then runs no
            // mutants; a negative count does the same.
            runs = std::atoll(argv[i] + 6);
        } else if (argument.starts_with("-seed=")) {
            seed = std::strtoull(argv[i] + 6, nullptr, 10);
        } else if (!argument.starts_with("-")) {
            Load(argv[i], seeds);
        }
    }
    // An empty seed keeps seeds non-empty, so seeds[random.Below(seeds.size())] always has an
    // entry to index.
    if (seeds.empty()) {
        seeds.emplace_back();
    }
    // Each seed runs once as it is, before any generator is made, so the seeds alone never depend
    // on -seed.
    for (const Input& input : seeds) {
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    // Mutants are mutated further: a bounded pool of recent inputs, seeds first.
    constexpr std::size_t kPoolSize = 256;
    std::vector<Input> pool = seeds;
    Random random(seed);
    for (long long run = 0; run < runs; ++run) {
        // Half of the time the base is a seed; otherwise it is any pool entry, which may itself be
        // an earlier mutant that then gets mutated again.
        Input input =
            random.Below(2) == 0 ? seeds[random.Below(seeds.size())] : pool[random.Below(pool.size())];
        // Applies between one and four mutations.
        const std::size_t mutations = random.Below(4) + 1;
        for (std::size_t m = 0; m < mutations; ++m) {
            Mutate(input, random);
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        // The pool grows until it holds 256 inputs; after that, each mutant overwrites a random
        // slot past the seed slots at the front, so the seeds stay in the pool.
        if (pool.size() < kPoolSize) {
            pool.push_back(std::move(input));
        } else {
            pool[seeds.size() + random.Below(kPoolSize - seeds.size())] = std::move(input);
        }
    }
    // Prints the count of mutated runs, which does not include the runs over the unmutated seeds.
    std::printf("Done %lld runs over %zu seeds (deterministic driver, seed %llu)\n", runs, seeds.size(),
                static_cast<unsigned long long>(seed));
    return 0;
}
