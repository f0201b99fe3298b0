// kalix16 wave as people and scripts run it: its own process against a kalix16d it
// starts itself (fast pacing), on a state folder of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/wire/admin_json.h"

namespace {

using kalix::wire::JsonValue;

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class WaveToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kalix16-wave-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        state_ = folder_ + "/state";
    }

    void TearDown() override {
        if (std::filesystem::exists(state_ + "/kalix16d.sock")) {
            Run({"down"});
        }
        std::filesystem::remove_all(folder_);
    }

    Outcome Run(const std::vector<std::string>& args) {
        const std::string outPath = folder_ + "/out.txt";
        const std::string errPath = folder_ + "/err.txt";
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            setenv("KALIX16_STATE", state_.c_str(), 1);
            if (chdir(folder_.c_str()) != 0) {
                _exit(126);
            }
            std::vector<char*> argv = {const_cast<char*>(KX_KALIX16_TOOL)};
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(KX_KALIX16_TOOL, argv.data());
            _exit(127);
        }
        Outcome outcome;
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadFile(outPath);
        outcome.err = ReadFile(errPath);
        return outcome;
    }

    std::string folder_;
    std::string state_;
};

const JsonValue* FilterNamed(const JsonValue& filters, const std::string& name) {
    for (const JsonValue& filter : filters.Items()) {
        if (filter.Find("name")->AsString() == name) {
            return &filter;
        }
    }
    return nullptr;
}

TEST_F(WaveToolTest, ListShowsTheTwelveFiltersWithTheirPinsAndConnections) {
    const Outcome down = Run({"wave", "list"});
    EXPECT_EQ(down.exit, 1);
    EXPECT_NE(down.err.find("kalix16d is not running"), std::string::npos) << down.err;

    ASSERT_EQ(Run({"up", "--pacing", "fast"}).exit, 0);
    const Outcome list = Run({"wave", "list", "--json"});
    ASSERT_EQ(list.exit, 0) << list.err;
    std::string error;
    const std::optional<JsonValue> parsed = kalix::wire::ParseJson(list.out, &error);
    ASSERT_TRUE(parsed) << error << ": " << list.out;
    const JsonValue& filters = *parsed->Find("filters");
    ASSERT_EQ(filters.Items().size(), 12u);
    struct Expected {
        int pair;
        const char* endpoint;
        bool renderConnected;  // wave pin 1 -> mixer pin 0
        bool captureConnected; // wave pin 3 <- mixer pin 3
    };
    const Expected expected[] = {{1, "render+capture", true, true}, {2, "render+capture", true, true},
                                 {3, "render+capture", true, true}, {4, "render+capture", true, true},
                                 {5, "capture", false, true},       {6, "render", true, false}};
    for (const Expected& e : expected) {
        const std::string wave = "QEL_Wave" + std::to_string(e.pair);
        const std::string mixer = "QEL_Mixer" + std::to_string(e.pair);
        SCOPED_TRACE(wave);
        const JsonValue* waveFilter = FilterNamed(filters, wave);
        const JsonValue* mixerFilter = FilterNamed(filters, mixer);
        ASSERT_NE(waveFilter, nullptr);
        ASSERT_NE(mixerFilter, nullptr);
        EXPECT_EQ(waveFilter->Find("kind")->AsString(), "wave");
        EXPECT_EQ(waveFilter->Find("endpoint")->AsString(), e.endpoint);
        EXPECT_EQ(mixerFilter->Find("kind")->AsString(), "topology");
        const auto& pins = waveFilter->Find("pins")->Items();
        ASSERT_EQ(pins.size(), 4u);
        EXPECT_EQ(pins[0].Find("dataflow")->AsString(), "in");
        EXPECT_EQ(pins[0].Find("communication")->AsString(), "sink");
        EXPECT_EQ(pins[2].Find("dataflow")->AsString(), "out");
        const JsonValue& range = pins[0].Find("data_ranges")->Items().at(0);
        EXPECT_EQ(range.Find("subtype")->AsString(), "pcm");
        EXPECT_EQ(range.Find("max_channels")->AsNumber(), 8);
        const JsonValue* render = pins[1].Find("physical_connection");
        const JsonValue* capture = pins[3].Find("physical_connection");
        ASSERT_EQ(render != nullptr, e.renderConnected);
        ASSERT_EQ(capture != nullptr, e.captureConnected);
        if (render != nullptr) {
            EXPECT_EQ(render->Find("filter")->AsString(), mixer);
            EXPECT_EQ(render->Find("pin")->AsNumber(), 0);
        }
        if (capture != nullptr) {
            EXPECT_EQ(capture->Find("filter")->AsString(), mixer);
            EXPECT_EQ(capture->Find("pin")->AsNumber(), 3);
        }
    }

    const Outcome text = Run({"wave", "list"});
    ASSERT_EQ(text.exit, 0) << text.err;
    EXPECT_NE(text.out.find("QEL_Wave6  wave, render\n"), std::string::npos) << text.out;

    const Outcome misuse = Run({"wave", "list", "--bogus"});
    EXPECT_EQ(misuse.exit, 2);
    EXPECT_NE(misuse.err.find("kalix16 wave list [--json]"), std::string::npos) << misuse.err;
}

} // namespace
